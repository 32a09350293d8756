#!/usr/bin/env bash
# Runs a Windows program under Wine without a display or a user:
#   wine-run.sh LOADER PREFIX PROGRAM [ARG...]
# LOADER is /usr/lib/wine/wine64 or /usr/lib/wine/wine; PREFIX is the build
# tree's own Wine prefix, made here on first use. Several ctest jobs may start
# at once, so the first one makes the prefix under a lock and the rest wait.
set -euo pipefail

loader=$1
prefix=$2
shift 2

export WINEPREFIX=$prefix
export WINEDEBUG=-all
# No Mono or Gecko installer, no desktop window.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
case "$loader" in
*/wine64) export WINEARCH=win64 ;;
*) export WINEARCH=win32 ;;
esac
export WINELOADER=$loader
ready=$prefix/.ptz-ready

if [ ! -e "$ready" ]; then
    mkdir -p "$(dirname "$prefix")"
    exec 9>"$prefix.lock"
    flock 9
    if [ ! -e "$ready" ]; then
        rm -rf "$prefix"
        # Made in the C locale, whatever locale the first test asks for.
        LC_ALL=C LANG=C "$loader" wineboot -i >/dev/null 2>&1 || true
        # wineboot returns before the prefix is written out; the server's exit
        # means the registry files are complete.
        "$(dirname "$loader")/wineserver" -w
        [ -e "$prefix/system.reg" ] || {
            echo "wine-run.sh: could not make the Wine prefix $prefix" >&2
            exit 1
        }
        touch "$ready"
    fi
    flock -u 9
    exec 9>&-
fi

# A client that starts just as an idle server shuts down is refused before
# the program runs ("wine client error:... Connection reset by peer"): only
# such a start, one whose first words are that error, is made again.
errors=$(mktemp)
trap 'rm -f "$errors"' EXIT
status=0
for attempt in 1 2 3; do
    # Its errors pass on as they come (a test may wait for one), and are kept.
    set +e
    { "$loader" "$@" 2>&1 1>&3 3>&- | tee "$errors" >&2 3>&-; } 3>&1
    status=${PIPESTATUS[0]}
    set -e
    if [ "$status" -ne 0 ] && head -c 64 "$errors" | grep -q '^wine client error'; then
        echo "wine-run.sh: the Wine server refused the start; trying again ($attempt)" >&2
        continue
    fi
    break
done
exit "$status"
