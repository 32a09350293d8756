#!/usr/bin/env python3
"""Fails when a room of the gateway includes a room above it, or its files
include each other in a cycle.

The rooms, from the top: daemon, onvif, http, access, site, picture, then the
files directly in gateway/. A room may include its own files and those of
the rooms below it, never one above. Tests are left out: they may reach any
room. Prints every include that breaks the order, or the cycle.
"""
import pathlib
import re
import sys

ROOMS = ["daemon", "onvif", "http", "access", "site", "picture", ""]  # top first

root = pathlib.Path(sys.argv[1]).resolve()
gateway = root / "gateway"
include = re.compile(r'^\s*#\s*include\s+"(gateway/[^"]+)"', re.M)


def room(path):
    parts = path.relative_to(gateway).parts
    return parts[0] if len(parts) > 1 else ""


def rank(name):
    """0 for the bottom (gateway/ itself); higher is further up."""
    return len(ROOMS) - 1 - ROOMS.index(name)


sources = [
    p
    for p in gateway.rglob("*")
    if p.suffix in (".h", ".cpp")
    and "tests" not in p.relative_to(gateway).parts
    and "node_modules" not in p.relative_to(gateway).parts
]
graph = {}
faults = []
for path in sources:
    if room(path) not in ROOMS:
        faults.append(f"{path.relative_to(root)}: in no known room ({', '.join(r for r in ROOMS if r)})")
        continue
    node = path.with_suffix("")
    targets = graph.setdefault(node, set())
    for name in include.findall(path.read_text(encoding="utf-8", errors="replace")):
        target = root / name
        if not target.is_file():
            continue
        to = room(target)
        if to not in ROOMS or rank(to) > rank(room(path)):
            faults.append(f"{path.relative_to(root)} includes {name}: {to or 'gateway/'} is above "
                          f"{room(path) or 'gateway/'}")
        if target.with_suffix("") != node:
            targets.add(target.with_suffix(""))

state = {}


def cycle_from(node, stack):
    state[node] = "open"
    stack.append(node)
    for nxt in sorted(graph.get(node, ())):
        if state.get(nxt) == "open":
            return stack[stack.index(nxt):] + [nxt]
        if nxt not in state:
            found = cycle_from(nxt, stack)
            if found:
                return found
    stack.pop()
    state[node] = "done"
    return None


for node in sorted(graph):
    if node not in state:
        found = cycle_from(node, [])
        if found:
            faults.append("include cycle: " + " -> ".join(str(p.relative_to(root)) for p in found))
            break

for fault in faults:
    print(fault)
if faults:
    sys.exit(1)
print(f"{len(sources)} gateway files in order ({' > '.join(r or 'gateway/' for r in ROOMS)}), no cycle")
