#!/bin/sh
# Builds the libFuzzer targets with clang++ (AddressSanitizer, UBSan and
# LeakSanitizer on) and runs each for a bounded time from its seeds.
#   scripts/fuzz.sh [--no-simd] [seconds per target, default 20] [target ...]
# --no-simd builds the list reader's scalar path (in build-fuzz-no-simd/).
# Fails when any target finds a crash, leak, sanitizer report or time-out;
# the input that did it is kept in <build>/artifacts/<target>/.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
simd=OFF
if [ "${1:-}" = --no-simd ]; then
    build="$root/build-fuzz-no-simd"
    simd=ON
    shift
fi
seconds=${1:-20}
[ $# -gt 0 ] && shift
targets=${*:-list_reader static_file user_file dialogue}

cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DKELVORA_FUZZ=ON -DKELVORA_NO_SIMD=$simd \
    -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j "${KELVORA_JOBS:-$(nproc)}"

work=$(mktemp -d "${TMPDIR:-/tmp}/kelvora-fuzz-run-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
failed=""
for target in $targets; do
    corpus="$work/$target"
    artifacts="$build/artifacts/$target"
    mkdir -p "$corpus" "$artifacts"
    echo "== fuzz_$target for ${seconds}s"
    if ASAN_OPTIONS="detect_leaks=1:${ASAN_OPTIONS:-}" "$build/fuzz/fuzz_$target" \
        -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 -print_final_stats=1 \
        -artifact_prefix="$artifacts/" "$corpus" "$root/fuzz/seeds/$target" \
        >"$work/$target.log" 2>&1; then
        grep -E '^(stat::number_of_executed_units|Done)' "$work/$target.log" || true
    else
        tail -n 60 "$work/$target.log"
        failed="$failed $target"
    fi
done
if [ -n "$failed" ]; then
    echo "fuzzing found faults in:$failed (inputs in $build/artifacts/)" >&2
    exit 1
fi
echo "every fuzz target ran clean"
