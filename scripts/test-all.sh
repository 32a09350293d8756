#!/usr/bin/env bash
# Builds every target and runs all of its tests: Linux native, the
# profile-guided build a site installs (its ptzd end-to-end, package and
# profile tests; the rest of the suite runs on the native build of the same
# sources), with the address/undefined and thread sanitizers, and both
# Windows builds under Wine;
# then the format, Python and clang-tidy checks, memcheck over the demo and a short
# run of every fuzzer.
#   PTZ_PRESETS="linux win64"  a subset of the presets
#   PTZ_CHECKS=0               skip format, Python, tidy, memcheck and fuzzing
#   PTZ_FUZZ_RUNS=N            executions per fuzz target (default 20000)
#   PTZ_FUZZ_SEED=S            their seed (default 1; 0 draws one)
#   PTZ_JOBS=N                 build and test jobs (default: the cores this
#                              run may use)
# The tidy and memcheck steps reuse the linux preset's tree.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

# A full disk shows up later as odd failures (a Wine prefix that cannot be
# made), so say it first.
free_kib=$(df -Pk . | awk 'NR == 2 { print $4 }')
if [ "${free_kib:-0}" -lt $((7 * 1024 * 1024)) ]; then
    echo "test-all: only $((${free_kib:-0} / 1024)) MiB free here; a whole run writes about 6 GiB" >&2
fi

presets=(${PTZ_PRESETS:-linux linux-release linux-asan linux-tsan win64 win32})
# nproc counts only the cores this process may run on (taskset included).
export PTZ_JOBS=${PTZ_JOBS:-$(nproc)}
failed=()
ran=()
times=()
step() {
    local name=$1
    shift
    ran+=("$name")
    echo "=== $name"
    local start=$SECONDS
    if "$@"; then
        echo "=== $name: passed in $((SECONDS - start)) s"
    else
        echo "=== $name: FAILED after $((SECONDS - start)) s"
        failed+=("$name")
    fi
    times+=("$name $((SECONDS - start)) s")
}
summary=$(mktemp)
trap 'rm -f "$summary"' EXIT
build_and_test() {
    cmake --preset "$1" >/dev/null && cmake --build --preset "$1" -j "$PTZ_JOBS" || return 1
    # The thread sanitizer's shadow memory can collide with a randomised
    # mapping now and then; its programs run without address randomisation.
    local launcher=()
    [ "$1" = linux-tsan ] && launcher=(setarch "$(uname -m)" -R)
    "${launcher[@]}" ctest --preset "$1" -j "$PTZ_JOBS" | tee -a "$summary"
    return "${PIPESTATUS[0]}"
}

if [ "${PTZ_CHECKS:-1}" != 0 ]; then
    step format bash scripts/check-format.sh
    step python bash scripts/check-python.sh
fi
for preset in "${presets[@]}"; do
    step "$preset" build_and_test "$preset"
done
if [ "${PTZ_CHECKS:-1}" != 0 ]; then
    step tidy bash scripts/check-tidy.sh
    step memcheck env PTZ_VALGRIND_BUILD=build/linux bash scripts/valgrind-demo.sh
    # A short run replays the seed corpus and tries a little more. A fixed
    # seed and count try the same inputs on every run of the same code, so
    # a finding here is the code's and never the draw's; long searches
    # belong to fuzz/run.sh run by hand.
    step fuzz env PTZ_FUZZ_RUNS="${PTZ_FUZZ_RUNS:-20000}" PTZ_FUZZ_SEED="${PTZ_FUZZ_SEED:-1}" \
        bash fuzz/run.sh 0
fi
echo "Step times with $PTZ_JOBS jobs, $SECONDS s in all:"
printf '  %s\n' "${times[@]}"

# ctest's closing lines, added up over the presets.
read -r passed failed_tests < <(awk '/tests passed, .* tests failed out of/ {
    total += $NF; bad += $4 } END { print total - bad, bad + 0 }' "$summary")
if [ ${#failed[@]} -gt 0 ]; then
    echo "FAILED steps: ${failed[*]}"
    echo "tests: $passed passed, $failed_tests failed"
    exit 1
fi
echo "All steps passed: ${ran[*]}"
echo "tests: $passed passed, $failed_tests failed"
