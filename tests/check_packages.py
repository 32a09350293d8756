#!/usr/bin/env python3
"""Checks that one list of scripts/packages.txt brings everything a build
uses: the Debian package owning every header the compiler read (ninja's
dependency log) and every library the linker was given must be on the list
or come with it (its Depends, followed to the end).

    check_packages.py --build DIR --list linux PACKAGES_TXT

Fails naming each missing package with a file that needs it, and each file
that no package owns (something installed by hand).
"""
import argparse
import os
import re
import shlex
import subprocess
import sys


def read_list(path, name):
    packages, current = [], None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith("["):
                current = line.strip("[]")
            elif line and not line.startswith("#") and current == name:
                packages.append(line)
    return packages


def used_headers(build):
    """Every file the compiler read outside the source and build trees."""
    out = subprocess.run(["ninja", "-C", build, "-t", "deps"], check=True,
                         capture_output=True, text=True).stdout
    files = set()
    for line in out.splitlines():
        if line.startswith("    "):
            files.add(os.path.normpath(os.path.join(build, line.strip())))
    return files


def used_libraries(build, compiler):
    """Every library on a link line: full paths as given, -lNAME as the
    compiler finds it."""
    files, names = set(), set()
    with open(os.path.join(build, "build.ninja")) as f:
        for line in f:
            line = line.strip()
            if not line.startswith("LINK_LIBRARIES = "):
                continue
            for word in shlex.split(line.split("=", 1)[1]):
                if word.startswith("-l"):
                    names.add(word[2:])
                elif os.path.isabs(word) and re.search(r"\.(so|a)(\.|$)", word):
                    files.add(word)
    for name in sorted(names):
        for suffix in (".so", ".a"):
            found = subprocess.run([compiler, f"-print-file-name=lib{name}{suffix}"],
                                   capture_output=True, text=True).stdout.strip()
            if os.path.isabs(found):
                files.add(os.path.normpath(found))
                break
    return files


def owners(paths):
    """Path -> package, with dpkg -S; a path dpkg knows under another name
    (a merged /usr, a symlinked folder) is tried by its real path too."""
    tries = {}
    for path in paths:
        names = [path, os.path.realpath(path)]
        names += [n[len("/usr"):] for n in list(names) if n.startswith("/usr/lib")]
        tries[path] = list(dict.fromkeys(names))
    wanted = sorted({n for names in tries.values() for n in names})
    found = {}
    for start in range(0, len(wanted), 500):
        run = subprocess.run(["dpkg", "-S", *wanted[start:start + 500]],
                             capture_output=True, text=True)
        for line in run.stdout.splitlines():
            package, _, path = line.partition(": ")
            if path in wanted:
                found.setdefault(path, package.split(",")[0].strip().split(":")[0])
    return {path: next((found[n] for n in names if n in found), None)
            for path, names in tries.items()}


def closure(packages):
    """The packages that apt brings with these: every installed Depends and
    Pre-Depends, alternatives and virtual packages included."""
    seen, todo = set(), [p.split(":")[0] for p in packages]
    while todo:
        package = todo.pop()
        if package in seen:
            continue
        seen.add(package)
        run = subprocess.run(["dpkg-query", "-W", "-f", "${Depends}, ${Pre-Depends}\n", package],
                             capture_output=True, text=True)
        for field in run.stdout.split(","):
            for alternative in field.split("|"):
                name = alternative.strip().split(" ")[0].split(":")[0]
                if name:
                    todo.append(name)
        # A virtual name: whatever installed package provides it.
        if run.returncode != 0:
            provides = subprocess.run(["dpkg-query", "-W", "-f", "${Package} ${Provides}\n"],
                                      capture_output=True, text=True).stdout
            for line in provides.splitlines():
                name, _, provided = line.partition(" ")
                if re.search(rf"(^|[ ,]){re.escape(package)}([ ,(]|$)", provided):
                    todo.append(name)
    return seen


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--list", required=True)
    parser.add_argument("--compiler", default="c++")
    parser.add_argument("packages_txt")
    args = parser.parse_args()

    listed = read_list(args.packages_txt, args.list)
    if not listed:
        print(f"no list [{args.list}] in {args.packages_txt}")
        return 1
    source = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    build = os.path.abspath(args.build)
    outside = [p for p in used_headers(build) | used_libraries(build, args.compiler)
               if not p.startswith((source + os.sep, build + os.sep))]
    owner = owners(outside)
    brought = closure(listed)

    unowned = sorted(p for p, package in owner.items() if package is None)
    missing = {}
    for path, package in sorted(owner.items()):
        if package is not None and package not in brought:
            missing.setdefault(package, path)
    for package, path in sorted(missing.items()):
        print(f"[{args.list}] lacks {package} (for {path})")
    for path in unowned:
        print(f"no Debian package owns {path}")
    used = sorted({p for p in owner.values() if p})
    print(f"{len(outside)} files from {len(used)} packages: {' '.join(used)}")
    return 1 if missing or unowned else 0


if __name__ == "__main__":
    sys.exit(main())
