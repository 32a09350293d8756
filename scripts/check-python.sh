#!/usr/bin/env bash
# pyflakes over the project's Python (the end-to-end scripts, the benches):
# a name used but never defined only fails when its line runs, and some of
# those lines run only on a failure or a rare path.
set -euo pipefail
cd "$(dirname "$0")/.."
flakes="$(command -v pyflakes3 || command -v pyflakes || true)"
if [ -z "$flakes" ]; then
    echo "check-python: no pyflakes3 (Debian's pyflakes3; scripts/install-deps.sh installs it)" >&2
    exit 1
fi
mapfile -t files < <(bash scripts/own-files.sh '*.py')
"$flakes" "${files[@]}"
echo "check-python: ${#files[@]} files clean"
