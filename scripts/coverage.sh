#!/usr/bin/env bash
# One command for a coverage report: builds with -DPTZ_COVERAGE=ON in
# build/coverage, runs the Linux tests, writes an lcov HTML report to
# build/coverage/html and prints line and branch coverage of module/, driver/
# and platform/ (and of everything of ours together). PTZ_BUILD_TOOLS=OFF
# leaves the tools and their tests out.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/coverage"
jobs="${PTZ_JOBS:-6}"

# Atomic counters: tours and stress tests run the driver on many threads.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPTZ_COVERAGE=ON \
    -DCMAKE_CXX_FLAGS=-fprofile-update=atomic -DCMAKE_C_FLAGS=-fprofile-update=atomic \
    -DPTZ_BUILD_BENCH=OFF -DPTZ_BUILD_TOOLS="${PTZ_BUILD_TOOLS:-ON}" >/dev/null
cmake --build "$build" -j "$jobs"

# Branches that only an exception takes are left out of the branch figures.
rc=(--rc lcov_branch_coverage=1 --rc geninfo_no_exception_branch=1)
lcov "${rc[@]}" --quiet --zerocounters --directory "$build"
# Failing tests still leave their counts; the report says what ran.
test_status=0
(cd "$build" && ctest -j "$jobs" --output-on-failure --timeout 600) || test_status=$?

lcov "${rc[@]}" --quiet --capture --directory "$build" --base-directory "$root" \
    --output-file "$build/all.info" 2>/dev/null
lcov "${rc[@]}" --quiet --extract "$build/all.info" "$root/module/*" "$root/driver/*" \
    "$root/platform/*" "$root/include/*" "$root/lib/*" "$root/tools/*" --output-file "$build/ours.info"
genhtml "${rc[@]}" --quiet --legend --title "Quorvale coverage" \
    --output-directory "$build/html" "$build/ours.info"

summary() {
    local name="$1" info="$2"
    lcov "${rc[@]}" --summary "$info" 2>&1 |
        awk -v name="$name" '/lines\.*:/ {sub(/.*: */, ""); l=$0}
            /branches\.*:/ {sub(/.*: */, ""); b=$0}
            END {printf "%-10s lines %-28s branches %s\n", name, l, b}'
}
echo "=== coverage (report: $build/html/index.html)"
for dir in module driver platform; do
    lcov "${rc[@]}" --quiet --extract "$build/ours.info" "$root/$dir/*" \
        --output-file "$build/$dir.info" 2>/dev/null || continue
    summary "$dir/" "$build/$dir.info"
done
summary "all ours" "$build/ours.info"
if [ "$test_status" != 0 ]; then
    echo "coverage: some tests failed (ctest exit $test_status); figures cover what ran"
    exit "$test_status"
fi
