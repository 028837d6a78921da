#!/bin/sh
# Builds kelvora and runs it as the caller "sam" on a small demo host:
# demo/run/ gets a copy of demo/host/ (list file, users directory) and a
# static file whose "user" line names that users directory.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cmake -S "$root" -B "$root/build" -DBUILD_TESTING=OFF >/dev/null
cmake --build "$root/build" -j "$(nproc)" --target kelvora >/dev/null
run="$root/demo/run"
if [ ! -d "$run" ]; then
    mkdir -p "$run"
    cp -R "$root/demo/host/." "$run/"
    printf '# demo static file\r\nuser : %s/users\r\n\r\n' "$run" > "$run/static"
fi
cd "$run"
WAFFLE="$run/static" exec "$root/build/kelvora" "$run/list" "${1:-sam}"
