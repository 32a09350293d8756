#!/usr/bin/env bash
# clang-format (the repo's .clang-format) over the project's own sources:
# fails on any difference and names the files. "--fix" rewrites them instead.
set -euo pipefail
cd "$(dirname "$0")/.."
format="$(command -v clang-format-14 || command -v clang-format)"

mapfile -t files < <(bash scripts/own-files.sh '*.cpp' '*.h' '*.hpp' '*.cc' |
    grep -vE '^(build|third_party)/' || true)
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
