/*
 * Gathers text lines from running tests under one mutex and prints them once RUN_ALL_TESTS has
 * returned, then main hands back the test status.
 */
#include "soak/soak_report.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include <gtest/gtest.h>

namespace soak {
namespace {

std::mutex figures_mutex;
// The list is built on first use, and callers hold figures_mutex for as long as they touch it.
std::vector<std::string> &figures() {
  static std::vector<std::string> lines;
  return lines;
}

}  // namespace

bool long_form() {
#ifdef ZVA_SOAK_LONG_BUILD
  return true;
#endif
  const char *mode = getenv("ZVA_SOAK");
  return mode != nullptr && strcmp(mode, "long") == 0;
}

uint64_t scaled(uint64_t short_count, uint64_t long_count) { return long_form() ? long_count : short_count; }

long rss_kib() {
  FILE *f = fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  long pages = 0, resident = 0;
  if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  fclose(f);
  // The second statm field counts pages: 256 resident pages of 4096 bytes give 256 * 4 = 1024 KiB.
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void figure(const std::string &run, const std::string &text) {
  std::lock_guard<std::mutex> lock(figures_mutex);
  figures().push_back(run + ": " + text);
}

}  // namespace soak

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  fflush(stdout);
  std::lock_guard<std::mutex> lock(soak::figures_mutex);
  for (const std::string &line : soak::figures()) printf("%s\n", line.c_str());
  fflush(stdout);
  return status;
}
