#!/usr/bin/env bash
# The settings benchmark here and through the win64 DLL under Wine, with ratios:
#   bench/settings_compare.sh [LINUX_BUILD_DIR] [WIN64_BUILD_DIR]
# The win64 preset builds settings_bench.exe for this.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Relative build folders name the same folders from anywhere: Wine needs its
# prefix as an absolute path.
absolute() { (cd "$1" 2>/dev/null && pwd) || { echo "no build folder $1" >&2; exit 2; }; }
linux=$(absolute "${1:-$root/build/linux}")
win64=$(absolute "${2:-$root/build/win64}")
cmake --build "$linux" --target settings_bench
if ! cmake --build "$win64" --target settings_bench 2>/dev/null; then
    echo "no win64 settings_bench in $win64: timing this build only" >&2
    exec "$linux/settings_bench"
fi
exec "$linux/settings_bench" --against \
    "$root/cmake/wine-run.sh /usr/lib/wine/wine64 $win64/.wine $win64/settings_bench.exe"
