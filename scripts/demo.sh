#!/usr/bin/env bash
# A few seconds of what the module does: ptzctl loads it as a surveillance
# host would and drives the built-in simulated camera through a move, a stop,
# presets, a speed change and a two-step preset tour. It builds the linux
# preset first if needed. PTZ_DEMO_BUILD=DIR uses another build tree instead.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${PTZ_DEMO_BUILD:-}"
if [ -z "$build" ]; then
    build="$root/build/linux"
    cd "$root"
    bash scripts/install-deps.sh linux
    [ -f "$build/build.ninja" ] || cmake --preset linux >/dev/null
    cmake --build --preset linux --target ptzctl >/dev/null
fi
ptzctl="$(cd "$build" && pwd)/ptzctl"

# A scratch folder: the module would keep the speed in ./ini/PTZ.ini if there were one.
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"

"$ptzctl" info
echo
echo "Each line: seconds since start, what camera 1 does with the frame, the frame itself."
"$ptzctl" --address 1 <<'SCRIPT'
echo -- pan left for a second, then stop
left
wait 1
stop
echo -- remember this spot as preset 1, turn right, and speed up while turning
set 1
right
wait 1
speed 100 100
wait 1
stop
set 2
echo -- back to preset 1
goto 1
echo -- a tour: preset 1 for 2 s at speed 50/50, preset 2 for 2 s at 100/100, in a loop
tour 1:50,50:2 2:100,100:2
wait 4.5
tour stop
echo -- done; try: ptzctl --help
SCRIPT
