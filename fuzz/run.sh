#!/usr/bin/env bash
# Builds the fuzz targets (clang, address and undefined sanitizers) and runs
# each for a bounded time. Fails on the first crash, leak, sanitizer report or
# broken invariant; prints libFuzzer's final figures for each target.
#
#   fuzz/run.sh [seconds-per-target] [target...]     (default 60, all targets)
#
# New inputs go to build/fuzz/corpus/<target>, crashes to build/fuzz/artifacts;
# the seeds in fuzz/corpus/<target> are only read.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
shift || true
build="$root/build/fuzz"

if [ ! -f "$build/build.ninja" ]; then
    CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DPTZ_BUILD_FUZZ=ON -DPTZ_SANITIZE="address;undefined" -DBUILD_TESTING=OFF \
        -DPTZ_BUILD_BENCH=OFF >/dev/null
fi
all_targets=$(ninja -C "$build" -t targets all | sed -n 's|^fuzz/\(fuzz_[a-z_]*\): .*|\1|p' | sort -u)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || read -r -a targets <<<"$(echo $all_targets)"
ninja -C "$build" -j"${PTZ_JOBS:-6}" "${targets[@]}" >/dev/null

mkdir -p "$build/artifacts"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
failed=()
for target in "${targets[@]}"; do
    corpus="$build/corpus/$target"
    mkdir -p "$corpus"
    # A fresh folder with no "ini" in it: settings stores write nothing real.
    cwd="$(mktemp -d)"
    log="$build/$target.log"
    echo "=== $target (${seconds}s)"
    if (cd "$cwd" && "$build/fuzz/$target" -max_total_time="$seconds" -timeout=25 \
        -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" \
        "$corpus" "$root/fuzz/corpus/$target") >"$log" 2>&1; then
        grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1 || true
        grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$log" || true
    else
        failed+=("$target")
        tail -40 "$log"
        echo "--- $target FAILED; full log: $log"
    fi
    rm -rf "$cwd"
done

if [ ${#failed[@]} -gt 0 ]; then
    echo "FAILED: ${failed[*]}"
    exit 1
fi
echo "All fuzz targets ran clean: ${targets[*]}"
