// Every host program follows the same conventions: --help on standard output
// with exit 0, --version naming the libraries, an unknown option named with
// exit 2; and its help makes a manual page through help2man.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run_tool.h"

namespace {

using tools_test::run_tool;
using tools_test::ToolRun;

// `name` is the text the checks expect in the output and as the stem of the manual page's file
// name; `path` is what gets executed. They are kept apart because the location of the executable
// never enters a comparison.
struct Program {
  const char *name;
  const char *path;
};

// Each row runs through every Conventions test. Names must stay distinct even after '-' has become
// '_', since googletest needs unique test names; BadValues below has a table of its own and does
// not read this one.
constexpr Program kPrograms[] = {
    {"zva-detect", ZVA_DETECT},       {"zva-make-network", ZVA_MAKE_NETWORK}, {"qmb", QMB_TOOL},
    {"monitor-log", MONITOR_LOG},     {"zva-demo-main", DEMO_MAIN},
};

class Conventions : public testing::TestWithParam<Program> {};

TEST_P(Conventions, HelpGoesToStandardOutputAndExitsZero) {
  for (const char *spelling : {"--help", "-h"}) {
    const ToolRun r = run_tool(GetParam().path, {spelling});
    EXPECT_EQ(r.exit_code, 0) << spelling;
    EXPECT_EQ(r.err, "") << spelling;
    // rfind with start position 0 can match only at offset 0, so this is a "starts with" check:
    // any other place gives npos, not 0.
    EXPECT_EQ(r.out.rfind(std::string("Usage: ") + GetParam().name + " ", 0), 0u) << r.out;
    // The leading line breaks pin each heading to the start of a line, and the last part also
    // demands that the first example follows its heading directly, indented and with a "$ "
    // prompt.
    for (const char *part : {"\nOptions:\n", "  -h, --help ", "      --version ", "\nExit status:\n", "\nExamples:\n  $ "})
      EXPECT_NE(r.out.find(part), std::string::npos) << part << " in\n" << r.out;
  }
}

TEST_P(Conventions, VersionNamesTheProgramAndItsLibraries) {
  const ToolRun r = run_tool(GetParam().path, {"--version"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  // TEST_PROJECT_NAME and TEST_PROJECT_VERSION are string literals that the compiler joins to
  // their neighbours. Only the start of the output is compared, up to the end of the first line.
  EXPECT_EQ(r.out.rfind(std::string(GetParam().name) + " (" TEST_PROJECT_NAME ") " TEST_PROJECT_VERSION "\n", 0), 0u)
      << r.out;
}

TEST_P(Conventions, AnUnknownOptionIsNamedAndExitsTwo) {
  for (const char *option : {"--bogus", "--bogus=1", "-Z"}) {
    const ToolRun r = run_tool(GetParam().path, {option});
    EXPECT_EQ(r.exit_code, 2) << option;
    EXPECT_EQ(r.out, "") << option;
    // The message names the option without its value: "--bogus=1" is cut to "--bogus". For "-Z"
    // find gives npos, and substr then keeps the whole text.
    const std::string shown = std::string(option).substr(0, std::string(option).find('='));
    EXPECT_EQ(r.err, std::string(GetParam().name) + ": unknown option " + shown + "\nTry '" + GetParam().name +
                         " --help' for more information.\n");
  }
}

TEST_P(Conventions, Help2manMakesAManualPageOfTheHelp) {
  // The process id keeps test processes running at the same time out of each other's directory.
  // Programs tested within one process share the name, which is why the directory is removed at
  // the end.
  const std::string dir = testing::TempDir() + "/conventions_man_" + std::to_string(getpid());
  // The shell splits MAKE_MAN_PAGES into words, while the directory and the program path are in
  // single quotes and so may hold spaces but no single quote.
  const ToolRun r = run_tool("/bin/sh", {"-c", std::string(MAKE_MAN_PAGES) + " '" + dir + "' '" + GetParam().path + "'"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::ifstream in(dir + "/" + GetParam().name + ".1");
  std::stringstream page;
  page << in.rdbuf();
  const std::string text = page.str();
  // In roff source a literal minus is written "\-", hence the doubled backslashes here and in the
  // bold "--help" below.
  EXPECT_NE(text.find(".SH NAME\n" + std::string(GetParam().name) + " \\- "), std::string::npos) << text;
  for (const char *section : {".SH SYNOPSIS\n", ".SH DESCRIPTION\n", ".SH OPTIONS\n", ".SH EXAMPLES\n"})
    EXPECT_NE(text.find(section), std::string::npos) << section << " in\n" << text;
  EXPECT_NE(text.find("\\fB\\-\\-help\\fR"), std::string::npos) << text;
  // "manual page for" is the text help2man puts into the NAME section when it is given no
  // description, so finding it means that the program's own description did not arrive.
  EXPECT_EQ(text.find("manual page for"), std::string::npos) << "a real NAME line\n" << text;
  system(("rm -rf '" + dir + "'").c_str());
}

TEST(BadValues, AreNamedWithWhatIsExpectedAndExitTwo) {
  // `message` is the whole diagnostic between the "name: " prefix and the "Try" line. It is
  // compared for equality, so a changed limit or wording in a tool has to be changed here too.
  const struct {
    const char *name, *path;
    std::vector<std::string> args;
    const char *message;
  } kCases[] = {
      {"zva-demo-main", DEMO_MAIN, {"--frames", "0"}, "--frames: '0' is not a whole number from 1 to 1000000000"},
      {"zva-demo-main", DEMO_MAIN, {"--frames", "ten"}, "--frames: 'ten' is not a whole number from 1 to 1000000000"},
      {"zva-demo-main", DEMO_MAIN, {"--interval-ms", "-1"}, "--interval-ms: '-1' is not a whole number from 0 to 3600000"},
      {"zva-demo-main", DEMO_MAIN, {"--bus-id", "abc"}, "--bus-id: 'abc' is not a whole number from 1 to 4294967295"},
      {"zva-demo-main", DEMO_MAIN, {"--png"}, "option --png needs a value"},
      {"monitor-log", MONITOR_LOG, {"extra"}, "unexpected argument extra"},
      {"monitor-log", MONITOR_LOG, {"--follow=1"}, "option --follow takes no value"},
      {"qmb", QMB_TOOL, {}, "no command (peers, listen or send)"},
      {"qmb", QMB_TOOL, {"--timeout", "abc", "peers"}, "--timeout: 'abc' is not a whole number from 0 to 4294967295"},
      {"qmb", QMB_TOOL, {"--id", "-1", "peers"}, "--id: '-1' is not a whole number from 0 to 4294967295"},
      {"qmb", QMB_TOOL, {"listen", "3"}, "bad MID 3 (33-65535)"},
      {"qmb", QMB_TOOL, {"send", "70000", "00"}, "bad MID 70000"},
      {"qmb", QMB_TOOL, {"send", "80", "abc"}, "HEX must be pairs of hex digits, at most 8192 bytes"},
      {"qmb", QMB_TOOL, {"frob"}, "unknown command frob"},
      {"qmb", QMB_TOOL, {"peers", "--to", "5"}, "--to is for send"},
  };
  for (const auto &c : kCases) {
    // The joined command line only labels a failure; the program gets `args` as separate words, so
    // no quoting is involved.
    std::string joined = c.name;
    for (const std::string &a : c.args) joined += " " + a;
    SCOPED_TRACE(joined);
    const ToolRun r = run_tool(c.path, c.args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string(c.name) + ": " + c.message + "\nTry '" + c.name + " --help' for more information.\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, Conventions, testing::ValuesIn(kPrograms),
                         [](const testing::TestParamInfo<Program> &info) {
                           // googletest allows only letters, digits and underscores in a
                           // parameter's name, so "zva-make-network" becomes "zva_make_network".
                           std::string name = info.param.name;
                           for (char &c : name)
                             if (c == '-') c = '_';
                           return name;
                         });

}  // namespace
