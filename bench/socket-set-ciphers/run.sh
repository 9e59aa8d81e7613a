#!/usr/bin/env bash
# Builds the cipher benchmark in Release and runs it beside OpenSSL in the
# same run: the bench's own EVP loop (what `openssl speed -evp` times) and
# `openssl speed` itself, for 16 KiB messages. Repetitions are interleaved
# and the best of each is compared, so a busy machine hurts all alike.
#   bench/socket-set-ciphers/run.sh [repetitions]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${MV_BENCH_BUILD:-$root/build/bench}"
reps="${1:-15}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMV_BENCH=ON -DMV_TESTS=OFF >/dev/null
cmake --build "$build" --target bench_ciphers >/dev/null
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
"$build/bench/socket-set-ciphers/bench_ciphers" --benchmark_repetitions="$reps" \
  --benchmark_enable_random_interleaving=true --benchmark_min_time=0.1 \
  --benchmark_out="$out" --benchmark_out_format=json >/dev/null
speed=()
for cipher in chacha20-poly1305 aes-128-gcm; do
  for direction in "" -decrypt -aead; do
    # The 16384-byte column of the last line, in thousands of bytes per second.
    # -aead times OpenSSL's own per-message sequence (IV, AAD, data, tag).
    value="$(openssl speed -evp "$cipher" $direction -bytes 16384 -seconds 1 2>/dev/null | tail -1 | awk '{print $NF}')"
    speed+=("$cipher${direction:+_${direction#-}}=${value%k}")
  done
done
python3 - "$out" "${speed[@]}" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
best = {}
for r in runs:
    if r.get("run_type") != "iteration":
        continue
    name = r["run_name"]
    best[name] = max(best.get(name, 0), r["bytes_per_second"])
speed = {k: float(v) * 1000 for k, v in (a.split("=") for a in sys.argv[2:])}
rows = [("chacha20_poly1305", "encrypt", "BM_SealFrame", "BM_Seal", "chacha20-poly1305"),
        ("chacha20_poly1305", "decrypt", "BM_OpenFrame", "BM_Open", "chacha20-poly1305_decrypt"),
        ("aes_128_gcm", "encrypt", "BM_SealFrame", "BM_Seal", "aes-128-gcm"),
        ("aes_128_gcm", "decrypt", "BM_OpenFrame", "BM_Open", "aes-128-gcm_decrypt")]
print("16 KiB messages, best of each, GB/s (ratio to the EVP loop; to openssl speed -evp)")
for cipher, direction, frame, alloc, cli in rows:
    anchor = best[f"BM_OpenSSL/{cipher}_{direction}/16384"]
    message = best[f"BM_OpenSSLMessage/{cipher}_{direction}/16384"]
    print(f"  {cipher:18} {'seal' if direction == 'encrypt' else 'open':4} OpenSSL per message {message / 1e9:5.2f}"
          f"  EVP loop {anchor / 1e9:5.2f} ({message / anchor:.2f}x): the most a framing on EVP can reach")
    cli_speed = speed.get(cli, 0)
    for label, name in (("in place", f"{frame}/{cipher}/16384"), ("allocating", f"{alloc}/{cipher}/16384")):
        ours = best[name]
        print(f"  {cipher:18} {'seal' if direction == 'encrypt' else 'open':4} {label:10} {ours / 1e9:5.2f}"
              f"  EVP loop {anchor / 1e9:5.2f} ({ours / anchor:.2f}x)"
              f"  openssl speed {cli_speed / 1e9:5.2f} ({ours / cli_speed if cli_speed else 0:.2f}x)")
for cli in ("chacha20-poly1305_aead", "aes-128-gcm_aead"):
    print(f"  openssl speed -evp {cli.replace('_aead', '')} -aead (per-message IV, AAD, tag): {speed.get(cli, 0) / 1e9:5.2f}")
PY
