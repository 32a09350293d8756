#!/usr/bin/env python3
"""Fails when the project's own components include each other in a cycle.

A component is a header and its source file (PresetTour.h and .cpp). Reads
every quoted #include of the files under the given folders, resolves it the
way the build does (beside the file, then from the source root, lib/ and
include/), and looks for a cycle among the components reached, so that
A.cpp including B.h while B.cpp includes A.h counts. Prints the cycle.
"""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1]).resolve()
folders = sys.argv[2:] or ["driver"]
include = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def resolve(source, name):
    for base in (source.parent, root, root / "lib", root / "include"):
        candidate = (base / name).resolve()
        if candidate.is_file():
            return candidate
    return None


def component(path):
    return path.with_suffix("")


graph = {}
pending = [p.resolve() for f in folders for p in (root / f).rglob("*") if p.suffix in (".h", ".cpp")]
seen = set()
while pending:
    path = pending.pop()
    if path in seen:
        continue
    seen.add(path)
    targets = graph.setdefault(component(path), set())
    for name in include.findall(path.read_text(encoding="utf-8", errors="replace")):
        target = resolve(path, name)
        if target is None:
            continue
        if component(target) != component(path):
            targets.add(component(target))
        pending.append(target)
        for sibling in (target.with_suffix(".cpp"), target.with_suffix(".h")):
            if sibling.is_file():
                pending.append(sibling)

state = {}
stack = []


def visit(node):
    state[node] = "open"
    stack.append(node)
    for nxt in graph.get(node, []):
        if state.get(nxt) == "open":
            cycle = stack[stack.index(nxt):] + [nxt]
            print("include cycle: " + " -> ".join(str(p.relative_to(root)) for p in cycle))
            sys.exit(1)
        if nxt not in state:
            visit(nxt)
    stack.pop()
    state[node] = "done"


for node in list(graph):
    if node not in state:
        visit(node)
print(f"no include cycle among {len(graph)} components reached from {', '.join(folders)}")
