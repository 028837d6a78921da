#!/bin/sh
# clang-format (the code follows .clang-format), clang-tidy (.clang-tidy) and
# cppcheck over the program, the sysop's tool and the host-support library;
# fails on any finding.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build="$root/build-static-checks"
cmake -S "$root" -B "$build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DBUILD_TESTING=ON >/dev/null
sources=$(ls src/*.cpp src/admin/*.cpp waffle/*.cpp)
formatted=$(ls src/*.cpp src/*.h src/admin/*.cpp src/admin/*.h waffle/*.cpp waffle/*.h tests/*.cpp tests/*.h \
    fuzz/*.cpp 2>/dev/null)
clang-format --dry-run -Werror $formatted
# Its count of warnings in system headers goes to stderr; findings go to stdout.
# One process a file, eight at a time.
if ! printf '%s\n' $sources | xargs -P 8 -n 1 clang-tidy --quiet -p "$build" 2>"$build/clang-tidy.stderr"; then
    cat "$build/clang-tidy.stderr" >&2
    exit 1
fi
cppcheck --enable=warning,performance,portability --std=c++17 --error-exitcode=1 --inline-suppr --quiet \
    -I src -I src/admin -I waffle src waffle
echo "static checks passed"
