#!/usr/bin/env bash
# Writes gateway/hot-path.order: the functions of ptzd's own binary that
# run while it serves the wire bench's moves (HTTP and WebSocket), busiest
# first, for the linker to lay side by side. Run it on the linux preset's
# build (profile-guided: a profile renames some functions, such as the
# copies it specialises) after the request path changes; a name that no
# longer exists is passed over.
#   hot_path_order.sh BUILD_DIR [samples]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
samples=${2:-40}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The bench starts BUILD_DIR/ptzd: here, ptzd under callgrind, counting
# only what its I/O threads run once they serve.
cat >"$work/ptzd" <<WRAPPER
#!/bin/sh
exec valgrind --tool=callgrind --log-file="$work/valgrind.log" --demangle=no --collect-atstart=no \
    --toggle-collect='_ZN5boost4asio6detail9scheduler3run*' \
    --callgrind-out-file="$work/callgrind.out" "$build/ptzd" "\$@"
WRAPPER
chmod +x "$work/ptzd"
python3 "$root/bench/gateway_wire.py" "$work" "$samples" >/dev/null 2>"$work/bench.log" ||
    { cat "$work/bench.log" >&2; exit 1; }

callgrind_annotate --threshold=100 "$work/callgrind.out" 2>/dev/null |
    sed -n "s|^ *[0-9,]* ([ 0-9.]*%)  [^ ]*:\([^ ]*\) \[$build/ptzd\]\$|\1|p" |
    sed "s/'[0-9]*\$//" | awk '!seen[$0]++' >"$root/gateway/hot-path.order"
echo "hot_path_order: $(wc -l <"$root/gateway/hot-path.order") functions in gateway/hot-path.order"
