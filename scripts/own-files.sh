#!/usr/bin/env bash
# The project's own files whose names match the patterns given ('*.cpp'),
# one a line, from the source root: git's list in a checkout; elsewhere (a
# tree copied onto a system without git) a walk that leaves out build trees,
# node_modules and .git.
set -euo pipefail
cd "$(dirname "$0")/.."
if command -v git >/dev/null && git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files --cached --others --exclude-standard -- "$@"
else
    names=()
    for pattern in "$@"; do names+=(-o -name "$pattern"); done
    find . \( -name build -o -name node_modules -o -name .git \) -prune -o \
        -type f \( "${names[@]:1}" \) -print | sed 's|^\./||' | sort
fi
