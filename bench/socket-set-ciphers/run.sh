#!/usr/bin/env bash
# Builds the cipher benchmark in Release and runs it beside `openssl speed`
# in the same run, for the same message sizes.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMV_BENCH=ON -DMV_TESTS=OFF >/dev/null
cmake --build "$build" --target bench_ciphers >/dev/null
"$build/bench/socket-set-ciphers/bench_ciphers" --benchmark_min_time=1
for cipher in chacha20-poly1305 aes-128-gcm; do
  openssl speed -evp "$cipher" -bytes 16384 -seconds 2 2>/dev/null | tail -1
done
