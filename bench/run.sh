#!/bin/sh
# Builds kelvora for speed and runs the benchmark; the table goes to stdout.
#   bench/run.sh [--sizes 1000,10000] [--reps 3] [--only Delete]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cmake -S "$root" -B "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$root/build-bench" -j "$(nproc)" --target kelvora >/dev/null
exec python3 "$root/bench/run.py" --kelvora "$root/build-bench/kelvora" "$@"
