#include "bench/support/vector_target.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <benchmark/benchmark.h>
#include <hwy/targets.h>

#include "zva/image/image_internal.h"

namespace bench {
namespace {

// Set before main, so that no kernel has dispatched yet; an unknown name ends
// the run rather than timing the wrong code.
bool g_narrow = [] {
  const char *want = getenv("ZVA_BENCH_TARGET");
  bool narrow = false;
  if (want && *want) {
    int64_t chosen = 0;
    for (int64_t t : hwy::SupportedAndGeneratedTargets())
      if (strcasecmp(hwy::TargetName(t), want) == 0) chosen = t;
    if (chosen == 0) {
      fprintf(stderr, "ZVA_BENCH_TARGET=%s: not a vector target this build generated and this CPU runs\n", want);
      exit(2);
    }
    narrow = chosen != hwy::SupportedAndGeneratedTargets().front();
    hwy::SetSupportedTargetsForTest(chosen);
  }
  benchmark::AddCustomContext("zva_vector_target", image_vector_target());
  return narrow;
}();

}  // namespace

bool narrow_target() { return g_narrow; }

}  // namespace bench
