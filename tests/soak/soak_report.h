// Figures of the soak, fault and fuzz runs. A run adds its figures while it
// goes; the test program prints them after every test has finished, so they
// are the last lines of its output whatever the test framework prints.
#ifndef TESTS_SOAK_SOAK_REPORT_H
#define TESTS_SOAK_SOAK_REPORT_H

#include <stdint.h>

#include <string>

namespace soak {

// Long form: ZVA_SOAK=long in the environment, or a build configured with
// -DZVA_SOAK_LONG=ON.
bool long_form();

// Counts of a run in the short and the long form.
uint64_t scaled(uint64_t short_count, uint64_t long_count);

// Resident memory of this process in KiB (0 when it cannot be read).
long rss_kib();

// One figure line, "<run>: <text>", kept in the order added.
void figure(const std::string &run, const std::string &text);

}  // namespace soak

#endif  // TESTS_SOAK_SOAK_REPORT_H
