// Runs one of the project's programs as a child process and collects what it
// writes, for the tests of the host tools.
#ifndef TESTS_TOOLS_RUN_TOOL_H
#define TESTS_TOOLS_RUN_TOOL_H

#include <string>
#include <vector>

namespace tools_test {

struct ToolRun {
  int exit_code;  // -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Runs `program` with exactly these arguments (no shell between).
ToolRun run_tool(const std::string &program, const std::vector<std::string> &args);

}  // namespace tools_test

#endif  // TESTS_TOOLS_RUN_TOOL_H
