#!/usr/bin/env bash
# Builds the Cast RTP benchmark in Release and runs it beside
# `openssl speed -evp aes-128-ctr` in the same run.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMV_BENCH=ON -DMV_TESTS=OFF >/dev/null
cmake --build "$build" --target bench-rtp >/dev/null
"$build/bench/rtp/bench-rtp" --benchmark_min_time=1
openssl speed -evp aes-128-ctr -bytes 16384 -seconds 2 2>/dev/null | tail -1
