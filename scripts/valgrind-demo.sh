#!/usr/bin/env bash
# valgrind memcheck over the host tool's demo (scripts/demo.sh: ptzctl loading
# the module and driving the built-in simulated camera, a tour included).
# Every ptzctl run of the demo goes through memcheck; any leak (definite,
# indirect or possible) or invalid access fails it.
#   scripts/valgrind-demo.sh           the demo
#   scripts/valgrind-demo.sh --tests   the demo, then test_driver too
#   PTZ_VALGRIND_BUILD=DIR             an existing RelWithDebInfo tree (such as
#                                      build/linux) instead of its own
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${PTZ_VALGRIND_BUILD:-$root/build/valgrind}"

if [ -z "${PTZ_VALGRIND_BUILD:-}" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPTZ_BUILD_BENCH=OFF \
        >/dev/null
fi
cmake --build "$build" -j "${PTZ_JOBS:-6}" --target ptzctl test_driver >/dev/null
build="$(cd "$build" && pwd)"

# --keep-debuginfo: the module is unloaded before the leak check runs.
memcheck=(valgrind --tool=memcheck --quiet --leak-check=full
    --show-leak-kinds=definite,indirect,possible --errors-for-leak-kinds=definite,indirect,possible
    --track-origins=yes --keep-debuginfo=yes --error-exitcode=1
    --suppressions="$root/scripts/valgrind.supp")

# demo.sh runs "$PTZ_DEMO_BUILD/ptzctl": here, memcheck around the real one,
# which still finds the module beside itself.
wrapper="$(mktemp -d)"
trap 'rm -rf "$wrapper"' EXIT
{
    echo '#!/usr/bin/env bash'
    printf 'exec'
    printf ' %q' "${memcheck[@]}" "$build/ptzctl"
    echo ' "$@"'
} >"$wrapper/ptzctl"
chmod +x "$wrapper/ptzctl"

status=0
echo "=== memcheck: scripts/demo.sh"
PTZ_DEMO_BUILD="$wrapper" bash "$root/scripts/demo.sh" || status=1
if [ "${1:-}" = --tests ]; then
    echo "=== memcheck: test_driver"
    (cd "$wrapper" && "${memcheck[@]}" "$build/test_driver" --gtest_brief=1) || status=1
fi
if [ "$status" = 0 ]; then
    echo "memcheck: clean"
else
    echo "memcheck: FAILED"
fi
exit "$status"
