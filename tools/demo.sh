#!/usr/bin/env bash
# Builds everything and runs the most complete host program there is.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup-deps.sh
cmake -S . -B build/demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZVA_BUILD_TESTS=OFF -DZVA_BUILD_BENCH=OFF >/dev/null
cmake --build build/demo -j "$(nproc)"
exec build/demo/tools/engine_demo/zva-engine-demo "$@"
