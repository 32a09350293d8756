#!/usr/bin/env bash
# valgrind memcheck over the host tool's demo: ptzctl loading the module and
# driving the built-in simulated camera, a tour included. Fails on any leak
# (definite, indirect or possible) or invalid access.
#   scripts/valgrind-demo.sh           the demo
#   scripts/valgrind-demo.sh --tests   the demo, then test_driver too
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/valgrind"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPTZ_BUILD_BENCH=OFF \
    >/dev/null
cmake --build "$build" -j "${PTZ_JOBS:-6}" >/dev/null

memcheck=(valgrind --tool=memcheck --quiet --leak-check=full --show-leak-kinds=definite,indirect,possible
    --errors-for-leak-kinds=definite,indirect,possible --track-origins=yes --keep-debuginfo=yes --error-exitcode=1)

# A folder of its own with an "ini" folder, so the speed store writes a file.
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/ini"

run() {
    echo "=== memcheck: $*"
    (cd "$work" && "${memcheck[@]}" "$@")
}

status=0
if [ -x "$build/ptzctl" ]; then
    run "$build/ptzctl" --module "$build/Quorvale.so" --address 1 \
        info up wait 0.1 stop left "speed 25 50" wait 0.1 stop "aux 13 on" "aux 13 off" \
        set 5 goto 5 "tour 5:25,50:1 7:78,78:1" wait 1.2 "tour stop" "code 99" || status=1
else
    echo "ptzctl is not built; falling back to test_driver"
    run "$build/test_driver" --gtest_brief=1 || status=1
fi
if [ "${1:-}" = --tests ]; then
    run "$build/test_driver" --gtest_brief=1 || status=1
fi
[ "$status" = 0 ] && echo "memcheck: clean" || echo "memcheck: FAILED"
exit "$status"
