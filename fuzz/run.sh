#!/usr/bin/env bash
# Builds the fuzz targets twice with clang: a fast build (undefined-behaviour
# sanitizer only) that fuzzes, and an address-sanitizer build that then
# replays everything the fast run kept, seeds included. Fails on the first
# crash, leak, sanitizer report or broken invariant in either; prints
# libFuzzer's final figures for each target.
#
#   fuzz/run.sh [seconds-per-target] [target...]     (default 60, all targets)
#   PTZ_FUZZ_RUNS=N fuzz/run.sh 0 [target...]        (N executions instead of a time)
#   PTZ_FUZZ_SEED=S ...                              (libFuzzer's -seed; 0, the
#                                                     default, draws one)
#
# PTZ_FUZZ_TIMEOUT (seconds per input, default 25; raise it for long runs on
# a loaded machine) and PTZ_FUZZ_MAX_LEN (bytes per input, default 1024:
# enough for ninety frames or a settings file of fifty lines, and it keeps
# the executions per second from falling as inputs grow) tune both runs;
# PTZ_FUZZ_FORK=N fuzzes in N worker processes (libFuzzer's -fork), for a
# target whose inputs wait on threads rather than on the processor.
#
# New inputs go to build/fuzz/corpus/<target>, crashes to build/fuzz/artifacts;
# the seeds in fuzz/corpus/<target> are only read.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
shift || true
fast="$root/build/fuzz"
checked="$root/build/fuzz-asan"

configure() {  # build-dir sanitizers; again each time, so an older tree gets them
    CC=clang CXX=clang++ cmake -S "$root" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DPTZ_BUILD_FUZZ=ON -DPTZ_SANITIZE="$2" -DBUILD_TESTING=OFF -DPTZ_BUILD_BENCH=OFF >/dev/null
}
configure "$fast" "undefined"
configure "$checked" "address;undefined"
all_targets=$(ninja -C "$fast" -t targets all | sed -n 's|^fuzz/\(fuzz_[a-z_]*\): .*|\1|p' | sort -u)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || read -r -a targets <<<"$(echo $all_targets)"
ninja -C "$fast" -j"${PTZ_JOBS:-6}" "${targets[@]}" >/dev/null
ninja -C "$checked" -j"${PTZ_JOBS:-6}" "${targets[@]}" >/dev/null

mkdir -p "$fast/artifacts"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
timeout="${PTZ_FUZZ_TIMEOUT:-25}"
max_len="${PTZ_FUZZ_MAX_LEN:-1024}"
if [ -n "${PTZ_FUZZ_RUNS:-}" ]; then
    limit=(-runs="$PTZ_FUZZ_RUNS")
else
    limit=(-max_total_time="$seconds")
fi
[ -z "${PTZ_FUZZ_FORK:-}" ] || limit+=(-fork="$PTZ_FUZZ_FORK")
limit+=(-seed="${PTZ_FUZZ_SEED:-0}")
failed=()
for target in "${targets[@]}"; do
    corpus="$fast/corpus/$target"
    mkdir -p "$corpus"
    # A fresh folder with no "ini" in it: settings stores write nothing real.
    cwd="$(mktemp -d)"
    log="$fast/$target.log"
    replay="$fast/$target.replay.log"
    echo "=== $target (${PTZ_FUZZ_RUNS:-${seconds}s} fast, then replayed with the address sanitizer)"
    if (cd "$cwd" && "$fast/fuzz/$target" "${limit[@]}" -timeout="$timeout" \
        -max_len="$max_len" -print_final_stats=1 -artifact_prefix="$fast/artifacts/$target-" \
        "$corpus" "$root/fuzz/corpus/$target") >"$log" 2>&1; then
        grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1 || true
        grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$log" || true
    else
        failed+=("$target")
        tail -40 "$log"
        echo "--- $target FAILED; full log: $log"
        rm -rf "$cwd"
        continue
    fi
    # -runs=0: every input of both folders once, nothing new.
    if (cd "$cwd" && "$checked/fuzz/$target" -runs=0 -timeout="$timeout" \
        -artifact_prefix="$fast/artifacts/$target-asan-" \
        "$corpus" "$root/fuzz/corpus/$target") >"$replay" 2>&1; then
        grep -E '^#[0-9]+[[:space:]]+INITED' "$replay" | tail -1 | sed 's/^/replay: /' || true
    else
        failed+=("$target")
        tail -40 "$replay"
        echo "--- $target FAILED its replay with the address sanitizer; full log: $replay"
    fi
    rm -rf "$cwd"
done

if [ ${#failed[@]} -gt 0 ]; then
    echo "FAILED: ${failed[*]}"
    exit 1
fi
echo "All fuzz targets ran clean: ${targets[*]}"
