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
export WINEDEBUG=${PTZ_WINEDEBUG:--all}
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

# Debian's wineserver quits the moment its last program ends, so every test
# program would start a server and its system services anew (about 1.5 s, and
# now and then a program meets a server that is shutting down). One server
# per prefix, kept for a while after the last program, serves a whole test
# run instead. It and its services are started here with no test's output
# attached: they outlive the program, and a pipe they held open would keep
# the test waiting until they end.
server=$(dirname "$loader")/wineserver
linger_seconds=60
start_server() {
    exec 9>"$prefix.lock"
    flock 9
    # 0: a new server, whose services start with its first program, which is
    # then a detached wineboot; 2: one is running already.
    if "$server" -p"$linger_seconds" </dev/null >/dev/null 2>&1 9>&-; then
        "$loader" wineboot </dev/null >/dev/null 2>&1 9>&- || true
    fi
    flock -u 9
    exec 9>&-
}

# Two starts are made again, and no others:
# - one refused before it ran, as when it meets a server shutting down
#   ("wine client error:... Connection reset by peer" as its first words);
# - a test program that had passed whole (GoogleTest's "[  PASSED  ]" summary
#   and no "[  FAILED  ]" line) when the loader itself died of SIGSEGV. The
#   32-bit loader of Wine 8.0 now and then does so in its own exit, after a
#   program that never loads the module; a fault in the program's code, even
#   at exit, is a Windows exception that Wine reports, never this signal.
errors=$(mktemp)
output=$(mktemp)
trap 'rm -f "$errors" "$output"' EXIT
passed_whole() {
    grep -q '^\[  PASSED  \]' "$output" && ! grep -q '^\[  FAILED  \]' "$output"
}
status=0
for attempt in 1 2 3 4 5; do
    start_server
    : >"$output"
    # Its errors pass on as they come (a test may wait for one), and are kept.
    set +e
    # Without address randomisation: now and then a randomised mapping takes
    # the fixed address of Wine's shared user data, and the loader gives up
    # before the program runs ("failed to map the shared user data", exit 1,
    # unseen under WINEDEBUG=-all).
    if [ -t 1 ]; then
        { setarch "$(uname -m)" -R "$loader" "$@" 2>&1 1>&3 3>&- | tee "$errors" >&2 3>&-; } 3>&1
        status=${PIPESTATUS[0]}
    else
        # Its output also passes on as it comes, and is kept; a terminal
        # (the prompt) is left as it is.
        { setarch "$(uname -m)" -R "$loader" "$@" 2>&1 1>&3 3>&- | tee "$errors" >&2 3>&-; } \
            3> >(tee "$output")
        status=${PIPESTATUS[0]}
        wait $!
    fi
    set -e
    if [ "$status" -ne 0 ] && head -c 64 "$errors" | grep -q '^wine client error'; then
        echo "wine-run.sh: the Wine server refused the start; trying again ($attempt)" >&2
        sleep 0.2
        continue
    fi
    if [ "$status" -eq 139 ] && passed_whole; then
        echo "wine-run.sh: the Wine loader died of SIGSEGV after the program passed;" \
            "trying again ($attempt)" >&2
        continue
    fi
    break
done
exit "$status"
