#!/usr/bin/env bash
# Builds every target and runs all of its tests: Linux native, with the
# address/undefined and thread sanitizers, and both Windows builds under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

presets=(${PTZ_PRESETS:-linux linux-asan linux-tsan win64 win32})
failed=()
for preset in "${presets[@]}"; do
    echo "=== $preset"
    if cmake --preset "$preset" >/dev/null && cmake --build --preset "$preset" &&
        ctest --preset "$preset"; then
        :
    else
        failed+=("$preset")
    fi
done

if [ ${#failed[@]} -gt 0 ]; then
    echo "FAILED presets: ${failed[*]}"
    exit 1
fi
echo "All presets passed: ${presets[*]}"
