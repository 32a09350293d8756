#!/usr/bin/env bash
# clang-format (the repo's .clang-format) over the project's own sources:
# fails on any difference and names the files. "--fix" rewrites them instead.
set -euo pipefail
cd "$(dirname "$0")/.."
format="$(command -v clang-format-14 || command -v clang-format)"

# A tree copied without git (or onto a system without it) is checked too.
list_sources() {
    if command -v git >/dev/null && git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git ls-files --cached --others --exclude-standard -- '*.cpp' '*.h' '*.hpp' '*.cc'
    else
        find . \( -name build -o -name node_modules -o -name .git \) -prune -o \
            -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.hpp' -o -name '*.cc' \) -print |
            sed 's|^\./||' | sort
    fi
}
mapfile -t files < <(list_sources | grep -vE '^(build|third_party)/' || true)
if [ ${#files[@]} -eq 0 ]; then
    echo "check-format: no sources found"
    exit 1
fi
if [ "${1:-}" = --fix ]; then
    "$format" -i "${files[@]}"
    echo "check-format: formatted ${#files[@]} files"
    exit 0
fi
bad=()
for f in "${files[@]}"; do
    [ -f "$f" ] || continue
    "$format" --dry-run -Werror "$f" >/dev/null 2>&1 || bad+=("$f")
done
if [ ${#bad[@]} -gt 0 ]; then
    printf '%s\n' "${bad[@]}" | sed 's/^/needs clang-format: /'
    echo "check-format: ${#bad[@]} of ${#files[@]} files differ (scripts/check-format.sh --fix)"
    exit 1
fi
echo "check-format: ${#files[@]} files clean"
