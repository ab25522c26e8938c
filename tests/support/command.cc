/*
 * Reads a shell command's output through a pipe to its end, then has pclose wait and decodes the
 * status it returns.
 */
#include "support/command.h"

#include <stdio.h>
#include <sys/wait.h>

namespace test {

int run_command(const std::string &command, std::string *out) {
  out->clear();
  FILE *p = popen(command.c_str(), "r");
  if (p == nullptr) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
  const int status = pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace test
