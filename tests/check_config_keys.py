#!/usr/bin/env python3
"""Every key ptzd reads from its settings and users files (the OnlyKeys lists
of gateway/site/Config.cpp, the user table's keys in gateway/access/Users.cpp)
is in the configuration reference (docs/configuration.md's tables) and in
ptzd.toml(5), and neither names a key ptzd does not read: a key added to the
code and left out of the docs fails here.

    check_config_keys.py SOURCE_DIR
"""
import os
import re
import sys


def read(root, path):
    with open(os.path.join(root, path), encoding="utf-8") as f:
        return f.read()


def keys_read(root):
    keys = set()
    for listed in re.findall(r"OnlyKeys\(\s*\*?\w+,\s*\{([^}]*)\}", read(root, "gateway/site/Config.cpp")):
        keys |= set(re.findall(r'"(\w+)"', listed))
    keys |= set(re.findall(r'name != "(\w+)"', read(root, "gateway/access/Users.cpp")))
    keys -= {"server", "onvif", "line", "camera"}  # the tables themselves
    return keys


def documented(root):
    """Keys in the first column of the reference's tables, and the lens's
    keys in its Type column."""
    keys = set()
    text = read(root, "docs/configuration.md").split("## Every key", 1)[1].split("\n## ", 1)[0]
    for row in re.findall(r"^\| (.*)$", text, re.M):
        cells = [c.strip() for c in row.split("|")]
        if cells[0] in ("Key", "---"):
            continue
        keys |= set(re.findall(r"`(\w+)`", cells[0]))
        if cells[0] == "`lens`":
            keys |= set(re.findall(r"`(\w+)`", cells[1]))
    return keys


def in_man_page(root, keys):
    page = read(root, "docs/man/ptzd.toml.5").replace("\\-", "-").replace("\\e", "\\")
    return {k for k in keys if re.search(rf"\\fB{k}\\fR|^{k}\b|[ ,]{k}\b", page, re.M)}


def main(root):
    read_keys = keys_read(root)
    doc_keys = documented(root)
    man_keys = in_man_page(root, read_keys)
    faults = []
    if len(read_keys) < 40:
        faults.append(f"found only {sorted(read_keys)} in the sources: has the code moved?")
    faults += [f"docs/configuration.md leaves out {k}" for k in sorted(read_keys - doc_keys)]
    faults += [f"docs/configuration.md names {k}, which ptzd does not read"
               for k in sorted(doc_keys - read_keys)]
    faults += [f"ptzd.toml(5) leaves out {k}" for k in sorted(read_keys - man_keys)]
    for fault in faults:
        print(fault)
    print(f"{len(read_keys)} keys, " + ("some undocumented" if faults else "each documented"))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
