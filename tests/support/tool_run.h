// Runs one of the project's programs as a child process, for tests of the
// command-line tools: no shell, so arguments need no quoting.
#ifndef TESTS_SUPPORT_TOOL_RUN_H
#define TESTS_SUPPORT_TOOL_RUN_H

#include <string>
#include <vector>

namespace test_support {

struct ToolRun {
  int exit_code;  // -1 when the program did not exit normally (a signal)
  std::string out;
  std::string err;
};

// Runs `program` with `args`, stdin from /dev/null, in the folder `dir`
// (empty: the caller's), and waits for it.
ToolRun run_tool(const std::string &program, const std::vector<std::string> &args, const std::string &dir = "");

}  // namespace test_support

#endif  // TESTS_SUPPORT_TOOL_RUN_H
