#!/bin/sh
# clang-format (the code follows .clang-format), clang-tidy (.clang-tidy, in
# parallel) and cppcheck over the program, the sysop's tool, the list
# library and the host-support library; and the layering: the list library,
# src/base and waffle/ include nothing of the door, and the sysop's tool
# nothing of it either. Fails on any finding.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${KELVORA_JOBS:-$(nproc)}
build="$root/build-static-checks"
cmake -S "$root" -B "$build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DBUILD_TESTING=ON >/dev/null

# Neither the list library nor the host-support library may reach the console.
if grep -nE '#include *[<"](door/|console)' src/list/* src/base/* waffle/*; then
    echo "the list library, src/base and waffle/ must not include the door or its console" >&2
    exit 1
fi
if grep -nE '#include *[<"](door/|console|admin/|wrapper/)' src/config/*; then
    echo "the configuration's rules stand below the door, the wrapper and kelvora-admin: they include none of them" >&2
    exit 1
fi
if grep -nE '#include *[<"](door/|console|wrapper/)' src/admin/*; then
    echo "kelvora-admin stands on the list library and the configuration's rules: it must not include the door" >&2
    exit 1
fi

sources=$(ls src/*/*.cpp waffle/*.cpp)
formatted=$(ls src/*/*.cpp src/*/*.h waffle/*.cpp waffle/*.h tests/*/*.cpp tests/*/*.h fuzz/*.cpp fuzz/*.h)
clang-format --dry-run -Werror $formatted

# Its count of warnings in system headers goes to stderr; findings go to stdout.
log="$build/clang-tidy.log"
if command -v run-clang-tidy >/dev/null 2>&1; then
    if ! run-clang-tidy -quiet -j "$jobs" -p "$build" "^$root/(src|waffle)/.*\.cpp\$" >"$log" 2>&1; then
        grep -vE '^(clang-tidy|Running|[0-9]+ warnings? generated|Suppressed|Use -header-filter)' "$log" >&2 || true
        exit 1
    fi
elif ! printf '%s\n' $sources | xargs -P "$jobs" -n 2 clang-tidy --quiet -p "$build" >"$log" 2>"$log.stderr"; then
    cat "$log" "$log.stderr" >&2
    exit 1
fi

cppcheck --enable=warning,performance,portability --std=c++17 --error-exitcode=1 --inline-suppr --quiet \
    -I src -I . src waffle
echo "static checks passed"
