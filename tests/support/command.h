// Running a program of the build from a test.
#ifndef TESTS_SUPPORT_COMMAND_H
#define TESTS_SUPPORT_COMMAND_H

#include <string>

namespace test {

// Runs `command` through the shell and returns its exit status (-1 when it
// did not exit), with what it wrote on standard output in *out.
int run_command(const std::string &command, std::string *out);

}  // namespace test

#endif  // TESTS_SUPPORT_COMMAND_H
