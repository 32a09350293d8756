#!/usr/bin/env bash
# clang-tidy (the repo's .clang-tidy) over the project's own sources, from a
# clang build's compile_commands.json in build/tidy. Fails on any finding.
#   scripts/check-tidy.sh [path-regex]   (default: all of the project's own code)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/tidy"
tidy="$(command -v clang-tidy-14 || command -v clang-tidy)"
runner="$(command -v run-clang-tidy-14 || command -v run-clang-tidy)"

if [ ! -f "$build/build.ninja" ]; then
    CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
        -DPTZ_BUILD_FUZZ=ON >/dev/null
fi
# Generated sources must exist before they can be analysed. A compile error
# is not this script's verdict to give: clang-tidy reports it below anyway.
ninja -C "$build" -k 0 -j"${PTZ_JOBS:-6}" >/dev/null 2>&1 || true

# Our own code only: not googletest, not generated files under build/.
own="^$root/(driver|module|platform/posix|tools|tests/support|fuzz|bench)/"
filter="${1:-$own}"
log="$build/tidy.log"
status=0
"$runner" -clang-tidy-binary "$tidy" -p "$build" -j "${PTZ_JOBS:-6}" -quiet "$filter" \
    >"$log.raw" 2>&1 || status=$?
# run-clang-tidy always asks for colour; the log is for reading.
sed 's/\x1b\[[0-9;]*m//g' "$log.raw" >"$log"
findings=$(grep -cE '(warning|error): ' "$log" || true)
if [ "$status" != 0 ] || [ "$findings" != 0 ]; then
    grep -E -A3 '(warning|error): ' "$log" || tail -30 "$log"
    echo "clang-tidy: $findings finding(s); full log: $log"
    exit 1
fi
echo "clang-tidy: no findings"
