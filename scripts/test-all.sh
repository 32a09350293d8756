#!/usr/bin/env bash
# Builds every target and runs all of its tests: Linux native, with the
# address/undefined and thread sanitizers, and both Windows builds under Wine;
# then the format and clang-tidy checks, memcheck over the demo and a short
# run of every fuzzer.
#   PTZ_PRESETS="linux win64"  a subset of the presets
#   PTZ_CHECKS=0               skip format, tidy, memcheck and fuzzing
#   PTZ_FUZZ_SECONDS=N         seconds per fuzz target (default 30)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

presets=(${PTZ_PRESETS:-linux linux-asan linux-tsan win64 win32})
failed=()
ran=()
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
}
summary=$(mktemp)
trap 'rm -f "$summary"' EXIT
build_and_test() {
    cmake --preset "$1" >/dev/null && cmake --build --preset "$1" || return 1
    # The thread sanitizer's shadow memory can collide with a randomised
    # mapping now and then; its programs run without address randomisation.
    local launcher=()
    [ "$1" = linux-tsan ] && launcher=(setarch "$(uname -m)" -R)
    "${launcher[@]}" ctest --preset "$1" | tee -a "$summary"
    return "${PIPESTATUS[0]}"
}

if [ "${PTZ_CHECKS:-1}" != 0 ]; then
    step format bash scripts/check-format.sh
fi
for preset in "${presets[@]}"; do
    step "$preset" build_and_test "$preset"
done
if [ "${PTZ_CHECKS:-1}" != 0 ]; then
    step tidy bash scripts/check-tidy.sh
    step memcheck bash scripts/valgrind-demo.sh
    step fuzz bash fuzz/run.sh "${PTZ_FUZZ_SECONDS:-30}"
fi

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
