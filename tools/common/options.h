// Command-line options of every program of the project, over getopt_long, so
// that all of them follow the same conventions: --help prints the usage to
// standard output and exits 0, --version prints the version of the
// libraries, an unknown option or a bad value is named on standard error and
// exits 2, and "--" ends the options. The help text is laid out the way
// help2man reads it, so the manual pages are generated from it.
#ifndef TOOLS_COMMON_OPTIONS_H
#define TOOLS_COMMON_OPTIONS_H

#include <stdio.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace tools {

// Exit status of a program called the wrong way.
constexpr int kUsageExit = 2;

struct ProgramInfo {
  const char *name;         // as the user types it: "zva-detect"
  const char *usage;        // what follows "Usage: NAME "; one usage per line
  const char *summary;      // one sentence: what the program does
  const char *description;  // paragraphs between the summary and the options, or null
  const char *epilogue;     // sections after the options ("Examples:" ...), or null
  const char *libraries;    // the project's libraries it uses, "libzva, libqmb", or null
};

class OptionParser {
 public:
  // Returned by parse() when the program should go on.
  static constexpr int kRun = -1;

  // Takes a value's text; false with the reason (a phrase: "not a number
  // from 0 to 1") when it is not acceptable.
  using ValueHandler = std::function<bool(const char *text, std::string *why)>;

  explicit OptionParser(const ProgramInfo &info);

  // short_name 0: the option has a long name only. help may hold several
  // lines ("\n"); each is indented under the first.
  OptionParser &flag(const char *name, char short_name, const char *help, bool *set);
  OptionParser &value(const char *name, char short_name, const char *metavar, const char *help,
                      ValueHandler handler);
  OptionParser &text(const char *name, char short_name, const char *metavar, const char *help, std::string *out);
  // A whole number from min to max (decimal, or hexadecimal after 0x).
  template <typename T>
  OptionParser &integer(const char *name, char short_name, const char *metavar, const char *help, long long min,
                        long long max, T *out);
  // A finite decimal number from min to max inclusive.
  OptionParser &real(const char *name, char short_name, const char *metavar, const char *help, double min,
                     double max, float *out);
  // WIDTHxHEIGHT, each from min to max.
  OptionParser &size(const char *name, char short_name, const char *metavar, const char *help, int min, int max,
                     int *width, int *height);

  // Reads the options of argv and puts every other argument, in order, into
  // operands. Returns kRun, or the status to exit with at once: 0 after
  // --help or --version, kUsageExit after a message on the error stream.
  int parse(int argc, char *const *argv, std::vector<std::string> *operands);

  // For what only the program can check (operands, combinations): writes
  // "NAME: message" and the hint to --help, and returns kUsageExit.
  int fail(const std::string &message) const;

  void print_help(FILE *out) const;
  void print_version(FILE *out) const;

  // Where help/version and messages go; standard output and error unless a
  // test catches them.
  void set_streams(FILE *out, FILE *err) {
    out_ = out;
    err_ = err;
  }

 private:
  struct Option {
    std::string name;
    char short_name;
    std::string metavar;  // empty: a flag
    std::string help;
    ValueHandler handler;  // a flag's is called with null text
  };
  OptionParser &add(Option option);
  std::string name_of(int index) const;

  ProgramInfo info_;
  std::vector<Option> options_;
  FILE *out_ = stdout;
  FILE *err_ = stderr;
};

// The checked conversions behind integer(), real() and size(), for values
// that come from elsewhere (operands, lists). The whole text must be the
// number: no blanks, no trailing characters.
bool parse_integer(const char *text, long long min, long long max, long long *out);
bool parse_real(const char *text, double min, double max, double *out);
bool parse_size(const char *text, int min, int max, int *width, int *height);

// "a whole number from 0 to 33"
std::string integer_range(long long min, long long max);

template <typename T>
OptionParser &OptionParser::integer(const char *name, char short_name, const char *metavar, const char *help,
                                    long long min, long long max, T *out) {
  static_assert(std::numeric_limits<T>::is_integer);
  return value(name, short_name, metavar, help, [min, max, out](const char *text, std::string *why) {
    long long v = 0;
    if (!parse_integer(text, min, max, &v)) {
      *why = "not " + integer_range(min, max);
      return false;
    }
    *out = static_cast<T>(v);
    return true;
  });
}

}  // namespace tools

#endif  // TOOLS_COMMON_OPTIONS_H
