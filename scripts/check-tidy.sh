#!/usr/bin/env bash
# clang-tidy (the repo's .clang-tidy) over the project's own sources. Fails on
# any finding.
#   scripts/check-tidy.sh [path-regex]   (default: all of the project's own code)
# The compile commands are the linux preset's (built here if it is not, so
# generated sources exist), plus the fuzz targets' from a clang tree that is
# only configured: the fuzzers build with clang alone, and nothing else is
# built twice for this check.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
linux="$root/build/linux"
fuzz="$root/build/tidy-fuzz"
work="$root/build/tidy"
tidy="$(command -v clang-tidy-14 || command -v clang-tidy)"
runner="$(command -v run-clang-tidy-14 || command -v run-clang-tidy)"
jobs="${PTZ_JOBS:-$(nproc)}"

cd "$root"
[ -f "$linux/build.ninja" ] || cmake --preset linux >/dev/null
# A compile error is not this script's verdict to give: clang-tidy reports it
# below anyway.
cmake --build --preset linux >/dev/null 2>&1 || true
# Configured every time: a tree configured before a change to the fuzzers'
# CMake lists would hand clang-tidy stale include paths.
CC=clang CXX=clang++ cmake -S "$root" -B "$fuzz" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DPTZ_BUILD_FUZZ=ON -DBUILD_TESTING=OFF -DPTZ_BUILD_TOOLS=ON -DPTZ_BUILD_BENCH=OFF \
    >/dev/null
mkdir -p "$work"
python3 - "$linux/compile_commands.json" "$fuzz/compile_commands.json" \
    "$work/compile_commands.json" "$root/fuzz/" <<'EOF'
import json, re, sys
linux, fuzz, out, fuzz_dir = sys.argv[1:]
entries = json.load(open(linux))
# GCC's profile-guided flags: clang would read GCC's counts as a profile of its own.
gcc_profile = re.compile(r" -(fprofile-(use|prefix-path)=\S+|fprofile-partial-training"
                         r"|Wno-missing-profile|Wno-coverage-mismatch)(?=\s)")
for entry in entries:
    entry["command"] = gcc_profile.sub("", entry["command"])
entries += [e for e in json.load(open(fuzz)) if e["file"].startswith(fuzz_dir)]
json.dump(entries, open(out, "w"), indent=1)
EOF

# Our own code only: not googletest, not generated files under build/.
own="^$root/(driver|module|platform/posix|lib|tools|gateway|tests/support|fuzz|bench)/"
filter="${1:-$own}"
log="$work/tidy.log"
status=0
# The linux preset builds without assertions; they are analysed all the same.
"$runner" -clang-tidy-binary "$tidy" -p "$work" -j "$jobs" -quiet -extra-arg=-UNDEBUG \
    "$filter" >"$log.raw" 2>&1 || status=$?
# run-clang-tidy always asks for colour; the log is for reading.
sed 's/\x1b\[[0-9;]*m//g' "$log.raw" >"$log"
findings=$(grep -cE '(warning|error): ' "$log" || true)
if [ "$status" != 0 ] || [ "$findings" != 0 ]; then
    grep -E -A3 '(warning|error): ' "$log" || tail -30 "$log"
    echo "clang-tidy: $findings finding(s); full log: $log"
    exit 1
fi
echo "clang-tidy: no findings"
