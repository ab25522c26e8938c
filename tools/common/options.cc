/*
 * Turns a table of options into the input of getopt_long and runs a handler for each option found.
 * The registration methods all end in add(), which stores a handler that checks the text and
 * writes the result through a captured pointer, so the targets must outlive parse(). An option is
 * known by its position in options_; parse() maps what getopt_long returns back to that position.
 * Handlers run in command-line order, so a repeated option overwrites the earlier value, and
 * targets already written stay written when a later option fails.
 */
#include "common/options.h"

#include <ctype.h>
#include <errno.h>
#include <getopt.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <utility>

#ifndef TOOLS_PROJECT_NAME
#define TOOLS_PROJECT_NAME "zva_camera"
#endif
#ifndef TOOLS_PROJECT_VERSION
#define TOOLS_PROJECT_VERSION "unknown"
#endif

namespace tools {

namespace {

// getopt_long's value for options without a short name; above every char.
constexpr int kLongOnlyBase = 256;
// Help texts start after this many characters; a left part longer than 24 leaves no gap of two and
// sends its help to the next line.
constexpr int kHelpColumn = 26;

// strtoll and strtod skip leading blanks and take a sign; a value must be
// the number itself.
bool starts_like_number(const char *text) {
  // The cast matters for bytes above 127: isspace is undefined for a negative char.
  return text != nullptr && *text != '\0' && !isspace(static_cast<unsigned char>(*text));
}

// "%g" keeps the bounds in messages short: 0.5 reads "0.5", where std::to_string would give
// "0.500000".
std::string number_text(double v) {
  char buf[32];
  snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

}  // namespace

bool parse_integer(const char *text, long long min, long long max, long long *out) {
  if (!starts_like_number(text)) return false;
  // Decimal, or hexadecimal after "0x"; a leading zero is not octal, which
  // would surprise anyone typing "010".
  const bool hex = (text[0] == '0' && (text[1] == 'x' || text[1] == 'X'));
  char *end = nullptr;
  // strtoll reports overflow only through errno and does not clear it on success, so an old error
  // would otherwise reject a good number.
  errno = 0;
  const long long v = strtoll(text, &end, hex ? 16 : 10);
  // Stopping before the end refuses "12abc", a lone "+" and "0x" without digits. *out is written
  // only after every check has passed.
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

bool parse_real(const char *text, double min, double max, double *out) {
  if (!starts_like_number(text)) return false;
  char *end = nullptr;
  errno = 0;
  const double v = strtod(text, &end);
  // strtod also accepts "inf" and "nan". The finite check is needed for nan, since both range
  // comparisons are false for it.
  if (errno != 0 || *end != '\0' || !isfinite(v) || v < min || v > max) return false;
  *out = v;
  return true;
}

bool parse_size(const char *text, int min, int max, int *width, int *height) {
  if (text == nullptr) return false;
  const char *x = strchr(text, 'x');
  if (x == nullptr) return false;
  // The split is at the first 'x': "640x480" gives "640" and "480". The height may therefore be
  // hexadecimal ("640x0x1e0" is 640 by 480) but the width may not. Both parts are checked before
  // either output is written.
  const std::string w(text, x);
  long long wv = 0, hv = 0;
  if (!parse_integer(w.c_str(), min, max, &wv) || !parse_integer(x + 1, min, max, &hv)) return false;
  *width = static_cast<int>(wv);
  *height = static_cast<int>(hv);
  return true;
}

std::string integer_range(long long min, long long max) {
  return "a whole number from " + std::to_string(min) + " to " + std::to_string(max);
}

// The struct is copied but its members are plain pointers, so the strings they point to must
// outlive the parser.
OptionParser::OptionParser(const ProgramInfo &info) : info_(info) {}

OptionParser &OptionParser::add(Option option) {
  options_.push_back(std::move(option));
  return *this;
}

OptionParser &OptionParser::flag(const char *name, char short_name, const char *help, bool *set) {
  // The empty metavar is what makes this a flag, both for getopt_long and in the help.
  return add({name, short_name, "", help, [set](const char *, std::string *) {
                *set = true;
                return true;
              }});
}

OptionParser &OptionParser::value(const char *name, char short_name, const char *metavar, const char *help,
                                  ValueHandler handler) {
  // metavar must not be empty here, or the option would take no value and the handler would get
  // null text.
  return add({name, short_name, metavar, help, std::move(handler)});
}

OptionParser &OptionParser::text(const char *name, char short_name, const char *metavar, const char *help,
                                 std::string *out) {
  return value(name, short_name, metavar, help, [out](const char *text, std::string *) {
    *out = text;
    return true;
  });
}

OptionParser &OptionParser::real(const char *name, char short_name, const char *metavar, const char *help,
                                 double min, double max, float *out) {
  return value(name, short_name, metavar, help, [min, max, out](const char *text, std::string *why) {
    double v = 0;
    // The range is checked in double, before the value is narrowed to float.
    if (!parse_real(text, min, max, &v)) {
      *why = "not a number from " + number_text(min) + " to " + number_text(max);
      return false;
    }
    *out = static_cast<float>(v);
    return true;
  });
}

OptionParser &OptionParser::size(const char *name, char short_name, const char *metavar, const char *help, int min,
                                 int max, int *width, int *height) {
  return value(name, short_name, metavar, help, [min, max, width, height](const char *text, std::string *why) {
    if (!parse_size(text, min, max, width, height)) {
      *why = "not WIDTHxHEIGHT, each " + integer_range(min, max);
      return false;
    }
    return true;
  });
}

// Valid only for the program's own options; --help and --version have indexes past the end of
// options_.
std::string OptionParser::name_of(int index) const { return "--" + options_[static_cast<size_t>(index)].name; }

int OptionParser::fail(const std::string &message) const {
  fprintf(err_, "%s: %s\nTry '%s --help' for more information.\n", info_.name, message.c_str(), info_.name);
  return kUsageExit;
}

int OptionParser::parse(int argc, char *const *argv, std::vector<std::string> *operands) {
  // The two built-in options take the indexes just after the program's own: with three options,
  // help is 3 and version 4, returned by getopt_long as 259 and 260.
  const int help_index = static_cast<int>(options_.size());
  const int version_index = help_index + 1;
  std::vector<option> longs;
  std::string shorts = ":";  // a missing value reported as ':', not '?'
  for (size_t i = 0; i < options_.size(); ++i) {
    const Option &o = options_[i];
    const int has_arg = o.metavar.empty() ? no_argument : required_argument;
    // With a short name, both forms return the same character, so one lookup serves "-o" and its
    // long form.
    const int val = o.short_name != 0 ? o.short_name : kLongOnlyBase + static_cast<int>(i);
    // The table keeps pointers into the names in options_, which must not change during the scan.
    longs.push_back({o.name.c_str(), has_arg, nullptr, val});
    if (o.short_name != 0) shorts += std::string(1, o.short_name) + (o.metavar.empty() ? "" : ":");
  }
  longs.push_back({"help", no_argument, nullptr, kLongOnlyBase + help_index});
  longs.push_back({"version", no_argument, nullptr, kLongOnlyBase + version_index});
  // getopt_long finds the end of the table by this zero entry.
  longs.push_back({nullptr, 0, nullptr, 0});
  shorts += "h";

  auto index_of = [&](int val) -> int {
    // Tested before the program's short names, so 'h' is reserved for help.
    if (val == 'h') return help_index;
    if (val >= kLongOnlyBase) return val - kLongOnlyBase;
    for (size_t i = 0; i < options_.size(); ++i)
      if (options_[i].short_name == val) return static_cast<int>(i);
    return -1;
  };
  auto display = [&](int index) {
    return index == help_index ? std::string("--help") : index == version_index ? "--version" : name_of(index);
  };

  // glibc starts a fresh scan (permuting, so options may follow operands)
  // when optind is 0; the messages are ours.
  optind = 0;
  opterr = 0;
  for (;;) {
    const int c = getopt_long(argc, argv, shorts.c_str(), longs.data(), nullptr);
    if (c == -1) break;
    if (c == ':') return fail("option " + display(index_of(optopt)) + " needs a value");
    if (c == '?') {
      // optopt is 0 for an unknown long option. A known option here is a long one given a value it
      // does not take, as in "--help=x"; otherwise optopt is the unknown short letter.
      const int known = optopt != 0 ? index_of(optopt) : -1;
      if (known >= 0) return fail("option " + display(known) + " takes no value");
      if (optopt != 0) return fail(std::string("unknown option -") + static_cast<char>(optopt));
      // getopt_long has already stepped past the bad argument. Cutting at '=' names "--colour" for
      // "--colour=red".
      std::string given = argv[optind - 1];
      given = given.substr(0, given.find('='));
      return fail("unknown option " + given);
    }
    const int index = index_of(c);
    if (index == help_index) {
      // Help ends the scan at once: later arguments are not checked and operands stays unfilled.
      print_help(out_);
      return 0;
    }
    if (index == version_index) {
      print_version(out_);
      return 0;
    }
    const Option &o = options_[static_cast<size_t>(index)];
    std::string why;
    if (!o.handler(o.metavar.empty() ? nullptr : optarg, &why))
      return fail(display(index) + ": '" + optarg + "' is " + why);
  }
  // The scan has moved the operands behind the options, so they are what remains from optind on,
  // including everything after "--".
  for (int i = optind; i < argc; ++i) operands->push_back(argv[i]);
  return kRun;
}

void OptionParser::print_help(FILE *out) const {
  // Usage lines the way help2man reads them: "Usage: NAME ..." then
  // "  or:  NAME ..." for every further form.
  const std::string usage = info_.usage;
  size_t start = 0;
  // "<=" lets an empty usage still print one line; after the last form, start is past the size and
  // the loop ends.
  for (bool first = true; start <= usage.size(); first = false) {
    size_t end = usage.find('\n', start);
    if (end == std::string::npos) end = usage.size();
    fprintf(out, "%s %s %s\n", first ? "Usage:" : "  or: ", info_.name, usage.substr(start, end - start).c_str());
    start = end + 1;
  }
  fprintf(out, "%s\n\n", info_.summary);
  if (info_.description != nullptr) fprintf(out, "%s\n\n", info_.description);
  fputs("Options:\n", out);
  auto print_option = [out](char short_name, const std::string &name, const std::string &metavar,
                            const std::string &help) {
    // Six blanks are as wide as "  -o, ", so long names line up with or without a short one.
    std::string left = short_name != 0 ? std::string("  -") + short_name + ", " : std::string("      ");
    left += "--" + name + (metavar.empty() ? "" : "=" + metavar);
    fputs(left.c_str(), out);
    size_t column = left.size();
    size_t start = 0;
    for (;;) {
      // "  -o, --output=FILE" is 19 wide, so 7 blanks follow and the help stays on that line.
      // Later help lines start from column 0 and get the full indent.
      if (column + 2 > kHelpColumn) {
        fputc('\n', out);
        column = 0;
      }
      fprintf(out, "%*s", static_cast<int>(kHelpColumn - column), "");
      size_t end = help.find('\n', start);
      fprintf(out, "%s\n", help.substr(start, end == std::string::npos ? end : end - start).c_str());
      if (end == std::string::npos) break;
      start = end + 1;
      column = 0;
    }
  };
  for (const Option &o : options_) print_option(o.short_name, o.name, o.metavar, o.help);
  // These two are not in options_, so they are listed by hand, after the program's own.
  print_option('h', "help", "", "print this help and exit");
  print_option(0, "version", "", "print the version and exit");
  if (info_.epilogue != nullptr) fprintf(out, "\n%s\n", info_.epilogue);
}

void OptionParser::print_version(FILE *out) const {
  fprintf(out, "%s (%s) %s\n", info_.name, TOOLS_PROJECT_NAME, TOOLS_PROJECT_VERSION);
  if (info_.libraries == nullptr) return;
  // "libzva, libqmb" -> "Libraries: libzva 2.0.0, libqmb 2.0.0"
  std::string line = "Libraries:";
  const std::string names = info_.libraries;
  for (size_t start = 0; start < names.size();) {
    size_t end = names.find(',', start);
    if (end == std::string::npos) end = names.size();
    std::string name = names.substr(start, end - start);
    name.erase(0, name.find_first_not_of(' '));
    // Each library is shown with the project's single version; the blank after a comma in the list
    // has been dropped above.
    line += (start == 0 ? " " : ", ") + name + " " + TOOLS_PROJECT_VERSION;
    start = end + 1;
  }
  fprintf(out, "%s\n", line.c_str());
}

}  // namespace tools
