#!/bin/sh
# Builds kelvora and kelvora-admin for speed and runs the benchmark; the
# table goes to stdout.
#   bench/run.sh [--sizes 1000,10000] [--reps 3] [--only Delete]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cmake -S "$root" -B "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$root/build-bench" -j 8 --target kelvora kelvora-admin >/dev/null
exec python3 "$root/bench/run.py" --kelvora "$root/build-bench/kelvora" --admin "$root/build-bench/kelvora-admin" "$@"
