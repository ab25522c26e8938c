// The shared option parser: what a program sees of good arguments, and the
// message and exit status of every kind of bad one.
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/options.h"

namespace {

// The newline in the usage text separates two forms, which the help prints after "Usage:" and
// "or:". The last string lists libraries by name only; the version output adds a number to each.
constexpr tools::ProgramInfo kProgram = {
    "prog", "--model MODEL [OPTION]... FILE...\n--list", "Does one thing to each FILE.",
    "A paragraph about it.", "Examples:\n  prog --model m a.png", "libzva, libqmb"};

// The initial values are what a program sees when an option is not given, because the parser
// writes only through the pointers registered for it.
struct Settings {
  std::string model;
  bool quiet = false;
  unsigned id = 2;
  float threshold = 0.5f;
  int width = 0, height = 0;
};

// Everything one parse leaves behind, copied out of the streams so that a test can compare it
// after the parser is gone.
struct Outcome {
  int status;
  std::string out, err;
  std::vector<std::string> operands;
  Settings settings;
};

// Runs the parser on the arguments (after the program's name) and catches
// what it writes.
Outcome parse(std::vector<std::string> args) {
  // The parser keeps pointers into r.settings, so r is declared first and outlives it.
  Outcome r{};
  tools::OptionParser parser(kProgram);
  // A short name of 0 means the option has the long spelling only, as the help text shows for
  // --net-id. The two numbers before a destination are the lowest and highest accepted values,
  // both included.
  parser.flag("quiet", 'q', "say less", &r.settings.quiet)
      .text("model", 'm', "MODEL", "the model", &r.settings.model)
      .integer("net-id", 0, "ID", "network id", 0, 33, &r.settings.id)
      .real("threshold", 0, "SCORE", "lowest score\nof an object", 0, 1, &r.settings.threshold)
      .size("input", 0, "WxH", "input size", 32, 65504, &r.settings.width, &r.settings.height);
  char *out_text = nullptr, *err_text = nullptr;
  size_t out_len = 0, err_len = 0;
  FILE *out = open_memstream(&out_text, &out_len);
  FILE *err = open_memstream(&err_text, &err_len);
  parser.set_streams(out, err);
  // The program name goes in before the pointers are taken, since inserting afterwards would move
  // the strings and leave argv dangling.
  args.insert(args.begin(), "prog");
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  // argv ends with a null pointer as in main, but the count passed on comes from args and leaves
  // it out.
  argv.push_back(nullptr);
  r.status = parser.parse(static_cast<int>(args.size()), argv.data(), &r.operands);
  // A memory stream guarantees its buffer and length only after a flush or close, so both are
  // closed before the text is copied. The buffers then belong to the caller, hence the two calls
  // to free.
  fclose(out);
  fclose(err);
  r.out.assign(out_text, out_len);
  r.err.assign(err_text, err_len);
  free(out_text);
  free(err_text);
  return r;
}

TEST(Options, GoodArgumentsReachTheProgramInEitherSpelling) {
  // Operands may stand between options and keep their order. After "--" everything is an operand,
  // so the last "-q" lands in the list instead of being read as a flag.
  const Outcome r = parse({"a.png", "--model=m.bin", "-q", "--net-id", "7", "--threshold=0.25", "--input",
                           "640x480", "b.png", "--", "--not-an-option", "-q"});
  ASSERT_EQ(r.status, tools::OptionParser::kRun) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.settings.model, "m.bin");
  EXPECT_TRUE(r.settings.quiet);
  EXPECT_EQ(r.settings.id, 7u);
  EXPECT_FLOAT_EQ(r.settings.threshold, 0.25f);
  EXPECT_EQ(r.settings.width, 640);
  EXPECT_EQ(r.settings.height, 480);
  EXPECT_EQ(r.operands, (std::vector<std::string>{"a.png", "b.png", "--not-an-option", "-q"}));
}

TEST(Options, ShortOptionsTakeTheirValueJoinedOrApart) {
  EXPECT_EQ(parse({"-mx.bin"}).settings.model, "x.bin");
  // Short options can share one dash: q takes no value, so m follows it, and as nothing is left
  // after m its value is the next argument.
  EXPECT_EQ(parse({"-qm", "y.bin"}).settings.model, "y.bin");
}

TEST(Options, BadArgumentsAreNamedAndExitTwo) {
  // The message names the option by its long spelling even when "-m" was typed, while an unknown
  // letter in a group is named alone, so "-qz" reports -z. A value starting with a dash, such as
  // "-1", is still taken as the value and fails on its range. " 3" is refused although strtol
  // would skip the space, and the 20-digit number checks that overflow ends in the same range
  // message.
  const struct {
    std::vector<std::string> args;
    const char *message;
  } kCases[] = {
      {{"--bogus"}, "prog: unknown option --bogus\n"},
      {{"--bogus=3"}, "prog: unknown option --bogus\n"},
      {{"-z"}, "prog: unknown option -z\n"},
      {{"-qz"}, "prog: unknown option -z\n"},
      {{"--model"}, "prog: option --model needs a value\n"},
      {{"-m"}, "prog: option --model needs a value\n"},
      {{"--quiet=yes"}, "prog: option --quiet takes no value\n"},
      {{"--help=1"}, "prog: option --help takes no value\n"},
      {{"--threshold", "abc"}, "prog: --threshold: 'abc' is not a number from 0 to 1\n"},
      {{"--threshold", "2"}, "prog: --threshold: '2' is not a number from 0 to 1\n"},
      {{"--threshold", "-1"}, "prog: --threshold: '-1' is not a number from 0 to 1\n"},
      {{"--threshold", "nan"}, "prog: --threshold: 'nan' is not a number from 0 to 1\n"},
      {{"--threshold", "0.5x"}, "prog: --threshold: '0.5x' is not a number from 0 to 1\n"},
      {{"--threshold", ""}, "prog: --threshold: '' is not a number from 0 to 1\n"},
      {{"--net-id", "abc"}, "prog: --net-id: 'abc' is not a whole number from 0 to 33\n"},
      {{"--net-id", "34"}, "prog: --net-id: '34' is not a whole number from 0 to 33\n"},
      {{"--net-id", "-1"}, "prog: --net-id: '-1' is not a whole number from 0 to 33\n"},
      {{"--net-id", " 3"}, "prog: --net-id: ' 3' is not a whole number from 0 to 33\n"},
      {{"--net-id", "99999999999999999999"},
       "prog: --net-id: '99999999999999999999' is not a whole number from 0 to 33\n"},
      {{"--input", "100000x100000"},
       "prog: --input: '100000x100000' is not WIDTHxHEIGHT, each a whole number from 32 to 65504\n"},
      {{"--input", "640"}, "prog: --input: '640' is not WIDTHxHEIGHT, each a whole number from 32 to 65504\n"},
      {{"--input", "640x"}, "prog: --input: '640x' is not WIDTHxHEIGHT, each a whole number from 32 to 65504\n"},
      {{"--input", "x480"}, "prog: --input: 'x480' is not WIDTHxHEIGHT, each a whole number from 32 to 65504\n"},
  };
  for (const auto &c : kCases) {
    std::string joined;
    for (const std::string &a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    const Outcome r = parse(c.args);
    EXPECT_EQ(r.status, tools::kUsageExit);
    // Each case must give exactly one message and the hint, so a second complaint about the same
    // arguments would fail here.
    EXPECT_EQ(r.err, std::string(c.message) + "Try 'prog --help' for more information.\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(Options, HelpGoesToStandardOutputInTheFormHelp2manReads) {
  for (const char *spelling : {"--help", "-h", "--he"}) {
    SCOPED_TRACE(spelling);
    // "--he" checks that an unambiguous beginning of a long name is enough. The "--bogus" behind
    // it must go unreported, because help ends the parse at once.
    const Outcome r = parse({"--model", "m", spelling, "--bogus"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The line break inside the --threshold description continues in the description column, and
    // options are listed in the order they were registered, with the built-in ones last.
    EXPECT_EQ(r.out,
              "Usage: prog --model MODEL [OPTION]... FILE...\n"
              "  or:  prog --list\n"
              "Does one thing to each FILE.\n"
              "\n"
              "A paragraph about it.\n"
              "\n"
              "Options:\n"
              "  -q, --quiet             say less\n"
              "  -m, --model=MODEL       the model\n"
              "      --net-id=ID         network id\n"
              "      --threshold=SCORE   lowest score\n"
              "                          of an object\n"
              "      --input=WxH         input size\n"
              "  -h, --help              print this help and exit\n"
              "      --version           print the version and exit\n"
              "\n"
              "Examples:\n"
              "  prog --model m a.png\n");
  }
}

TEST(Options, VersionNamesTheProgramAndItsLibraries) {
  const Outcome r = parse({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, std::string("prog (" TEST_PROJECT_NAME ") " TEST_PROJECT_VERSION "\nLibraries: libzva ") +
                       TEST_PROJECT_VERSION + ", libqmb " + TEST_PROJECT_VERSION + "\n");
}

TEST(Options, AFailureAfterParsingReadsLikeTheParsersOwn) {
  tools::OptionParser parser(kProgram);
  char *err_text = nullptr;
  size_t err_len = 0;
  FILE *err = open_memstream(&err_text, &err_len);
  parser.set_streams(stdout, err);
  // fail() prints and also returns the exit status, so a program can return its result directly.
  EXPECT_EQ(parser.fail("no FILE given"), tools::kUsageExit);
  fclose(err);
  EXPECT_EQ(std::string(err_text, err_len), "prog: no FILE given\nTry 'prog --help' for more information.\n");
  free(err_text);
}

TEST(Options, NumbersAreTakenOnlyWhole) {
  long long i = 0;
  // A 0x prefix selects base 16, giving 16, whereas a leading zero changes nothing.
  EXPECT_TRUE(tools::parse_integer("0x10", 0, 100, &i));
  EXPECT_EQ(i, 16);
  EXPECT_TRUE(tools::parse_integer("010", 0, 100, &i));
  EXPECT_EQ(i, 10) << "decimal, not octal";
  // A prefix without digits is no number, although its leading 0 alone would be.
  EXPECT_FALSE(tools::parse_integer("0x", 0, 100, &i));
  EXPECT_TRUE(tools::parse_integer("-5", -5, 5, &i));
  EXPECT_EQ(i, -5);
  EXPECT_FALSE(tools::parse_integer("6", -5, 5, &i));
  // Exponents belong to real numbers only; reading just the 1 would silently drop the rest.
  EXPECT_FALSE(tools::parse_integer("1e3", 0, 5000, &i));
  EXPECT_FALSE(tools::parse_integer(nullptr, 0, 5, &i));
  double d = 0;
  EXPECT_TRUE(tools::parse_real("1", 0, 1, &d));
  EXPECT_EQ(d, 1.0);
  // Infinity is refused even with a limit close to the largest double.
  EXPECT_FALSE(tools::parse_real("inf", 0, 1e308, &d));
  int w = 0, h = 0;
  EXPECT_TRUE(tools::parse_size("512x288", 32, 4096, &w, &h));
  EXPECT_EQ(w, 512);
  EXPECT_EQ(h, 288);
  // The whole text must be used up, so a third dimension is an error, and only a small x separates
  // the two.
  EXPECT_FALSE(tools::parse_size("512x288x3", 32, 4096, &w, &h));
  EXPECT_FALSE(tools::parse_size("512X288", 32, 4096, &w, &h));
}

}  // namespace
