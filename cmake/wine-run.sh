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

# One server kept alive across the run: a client that starts just as an idle
# server shuts down is refused ("wine client error ... Connection reset by
# peer"). Starting it when one is already running does nothing.
"$(dirname "$loader")/wineserver" -p30 >/dev/null 2>&1 || true

exec "$loader" "$@"
