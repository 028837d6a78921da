#!/bin/sh
# Builds kelvora twice (plain, and with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test in both builds; then the
# static checks, and each fuzz target for a few seconds.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
for variant in plain sanitize; do
    dir="$root/build-tests-$variant"
    sanitize=OFF
    [ "$variant" = sanitize ] && sanitize=ON
    cmake -S "$root" -B "$dir" -DKELVORA_SANITIZE=$sanitize -DBUILD_TESTING=ON >/dev/null
    cmake --build "$dir" -j "$jobs"
    ASAN_OPTIONS=detect_leaks=1 ctest --test-dir "$dir" -j "$jobs" --output-on-failure
done
"$root/scripts/static-checks.sh"
# Each fuzz target for a short, bounded time; scripts/fuzz.sh 3600 runs longer.
"$root/scripts/fuzz.sh" "${KELVORA_FUZZ_SECONDS:-10}"
echo "all tests passed in both builds; static checks and fuzzing passed"
