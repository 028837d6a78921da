#!/bin/sh
# Builds kelvora three times (plain; with AddressSanitizer and
# UndefinedBehaviorSanitizer; with the list reader's scalar path in place of
# SSE2) and runs every test in each build; then the static checks, and each
# fuzz target for a few seconds, the list reader's on both of its paths.
# KELVORA_JOBS sets the parallel jobs (default: the number of processors).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${KELVORA_JOBS:-$(nproc)}
export KELVORA_JOBS="$jobs"
for variant in plain sanitize no-simd; do
    dir="$root/build-tests-$variant"
    sanitize=OFF
    simd=OFF
    [ "$variant" = sanitize ] && sanitize=ON
    [ "$variant" = no-simd ] && simd=ON
    cmake -S "$root" -B "$dir" -DKELVORA_SANITIZE=$sanitize -DKELVORA_NO_SIMD=$simd -DBUILD_TESTING=ON >/dev/null
    cmake --build "$dir" -j "$jobs"
    # Without GoogleTest the build skips the tests; here that is a failure.
    for binary in kelvora_list_tests waffle_tests kelvora_tests kelvora_admin_tests; do
        [ -x "$dir/$binary" ] || { echo "$binary was not built: is GoogleTest installed?" >&2; exit 1; }
    done
    ASAN_OPTIONS=detect_leaks=1 ctest --test-dir "$dir" -j "$jobs" --output-on-failure --no-tests=error
done
"$root/scripts/static-checks.sh"
# Each fuzz target for a short, bounded time; scripts/fuzz.sh 3600 runs longer.
"$root/scripts/fuzz.sh" "${KELVORA_FUZZ_SECONDS:-10}"
"$root/scripts/fuzz.sh" --no-simd "${KELVORA_FUZZ_SECONDS:-10}" list_reader
echo "all tests passed in the three builds; static checks and fuzzing passed"
