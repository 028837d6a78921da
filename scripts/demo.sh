#!/bin/sh
# Builds kelvora and runs it as the caller "sam" on a small demo host:
# demo/run/ gets a copy of demo/host/ (list file, users directory) and a
# static file whose "user" line names that users directory.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
# A build of its own, without the package and the sysop's tool, so that the
# door runs on a machine with no more than a compiler and CMake.
build="$root/build-demo"
cmake -S "$root" -B "$build" -DBUILD_TESTING=OFF -DKELVORA_PACKAGE=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target kelvora >/dev/null
run="$root/demo/run"
if [ ! -d "$run" ]; then
    mkdir -p "$run"
    cp -R "$root/demo/host/." "$run/"
    printf '# demo static file\r\nuser : %s/users\r\n\r\n' "$run" > "$run/static"
fi
cd "$run"
WAFFLE="$run/static" exec "$build/kelvora" "$run/list" "${1:-sam}"
