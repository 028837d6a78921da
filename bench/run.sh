#!/bin/sh
# Builds kelvora and kelvora-admin for speed and runs the benchmark; the
# table goes to stdout.
#   bench/run.sh [--no-simd] [--sizes 1000,10000] [--reps 3] [--only Delete]
# --no-simd measures the list reader's scalar path (in build-bench-no-simd/).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-bench"
simd=OFF
if [ "${1:-}" = --no-simd ]; then
    build="$root/build-bench-no-simd"
    simd=ON
    shift
fi
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKELVORA_NO_SIMD=$simd -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target kelvora kelvora-admin >/dev/null
exec python3 "$root/bench/run.py" --kelvora "$build/kelvora" --admin "$build/kelvora-admin" "$@"
