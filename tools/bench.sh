#!/usr/bin/env bash
# Builds and runs the benchmarks, each beside its peer in the same run, and
# prints for every case the time of ours divided by the fastest peer's
# (below 1.0: ours is faster). Installs the peer libraries the image
# image and warp benchmarks compare against (libyuv, OpenCV core and imgproc); the tests do
# not need them. Usage: tools/bench.sh [benchmark filter regex]
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup-deps.sh libyuv-dev libopencv-core-dev libopencv-imgproc-dev

dir=build/bench
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DZVA_BUILD_TESTS=OFF -DZVA_BUILD_BENCH=ON >/dev/null
cmake --build "$dir" -j "$(nproc)"

filter=${1:-.}
for b in "$dir"/bench/*_bench "$dir"/bench/*/*_bench; do
  [ -x "$b" ] || continue
  echo "=== $(basename "$b")"
  out=$("$b" --benchmark_filter="$filter" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true)
  echo "$out" | grep -v "_mean\|_stddev\|_cv"
  # Cases named <case>_<library>: ratio of our median to the fastest peer's.
  echo "$out" | awk '
    $1 ~ /_median$/ && $1 ~ /_(zva|libyuv|opencv)_median$/ {
      name = $1; sub(/_median$/, "", name); sub(/^[^\/]*\//, "", name)
      lib = name; sub(/.*_/, "", lib); kase = name; sub(/_[^_]*$/, "", kase)
      t = $4; unit = $5; if (unit == "us") t *= 1000; else if (unit == "ms") t *= 1e6
      if (lib == "zva") ours[kase] = t
      else if (!(kase in best) || t < best[kase]) { best[kase] = t; peer[kase] = lib }
      order[kase] = 1
    }
    END {
      for (k in order)
        if ((k in ours) && (k in best))
          printf "ratio %-26s zva / %-7s = %.2f\n", k, peer[k], ours[k] / best[k]
    }' | sort
done
