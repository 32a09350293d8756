#!/usr/bin/env bash
# Every figure of docs/performance.md, taken in rounds: each round runs each
# bench once, in turn, so a spell of load from elsewhere lands on one round of
# all of them rather than on every run of one. Writes NAME.ROUND.txt files
# and the load average before each round into OUT, then prints each bench's
# figures as the median of the rounds with their lowest and highest.
#   bench/rounds.sh BUILD_DIR OUT_DIR [rounds] [bench ...]
# The benches: wire busy http scale load gateway sharing control tour settings
# (default: all). Needs what scripts/install-deps.sh installs.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "$1" && pwd)"
mkdir -p "$2"
out="$(cd "$2" && pwd)"
rounds=${3:-5}
shift $(($# < 3 ? $# : 3))
benches=("$@")
[ ${#benches[@]} -gt 0 ] ||
    benches=(wire busy http scale load gateway sharing control tour settings)

run() {
    # Each from a scratch folder: a driver reads ./ini/PTZ.ini where there is one.
    local scratch
    scratch="$(mktemp -d)"
    (cd "$scratch" && case $1 in
        wire) python3 "$here/gateway_wire.py" "$build" 500 ;;
        busy) python3 "$here/gateway_busy_line.py" "$build" 300 ;;
        http) python3 "$here/gateway_http.py" "$build" --workers 2 ;;
        scale) python3 "$here/gateway_scale.py" "$build" 10 ;;
        load) python3 "$here/gateway_load.py" "$build" 10 ;;
        gateway) "$build/gateway_bench" ;;
        sharing) python3 "$here/gateway_sharing.py" "$build" 5 500 ;;
        # GetDrvInfo in a locale whose text is converted (GBK), not the C locale.
        control) LC_ALL=zh_CN.GBK "$build/bench_control" ;;
        tour) "$build/bench_tour" ;;
        settings) "$build/settings_bench" ;;
        *) echo "no bench named $1" >&2; return 2 ;;
    esac)
    rm -rf "$scratch"
}

for round in $(seq 1 "$rounds"); do
    echo "round $round $(date -u +%FT%TZ) load $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$out/rounds.txt"
    for bench in "${benches[@]}"; do
        run "$bench" >"$out/$bench.$round.txt" 2>&1 || echo "$bench, round $round: exit $?" | tee -a "$out/rounds.txt"
    done
done
echo "done $(date -u +%FT%TZ) load $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$out/rounds.txt"
for bench in "${benches[@]}"; do
    echo "== $bench"
    python3 "$here/summarize_rounds.py" "$out/$bench".*.txt
done
