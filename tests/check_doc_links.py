#!/usr/bin/env python3
"""Every link between the project's Markdown files, and every docs file and anchor
named in its sources, points at a file that exists and a heading it has
(anchors as GitHub makes them), so a section moved between files leaves no
link behind.

    check_doc_links.py SOURCE_DIR
"""
import os
import re
import subprocess
import sys

LINK = re.compile(r"\]\(([^)\s]+)\)")
# docs/api.md#access in a comment, a page or a script.
NAMED = re.compile(r"\bdocs/([\w.-]+\.md)#([\w-]+)")


def slug(heading):
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


def anchors(path, cache={}):
    if path not in cache:
        found, seen = set(), {}
        inside_code = False
        with open(path, encoding="utf-8") as f:
            for line in f:
                if line.startswith("```"):
                    inside_code = not inside_code
                heading = re.match(r"#+ (.*)", line)
                if heading and not inside_code:
                    base = slug(heading.group(1))
                    count = seen.get(base, 0)
                    seen[base] = count + 1
                    found.add(base if count == 0 else f"{base}-{count}")
        cache[path] = found
    return cache[path]


def problem(target, anchor):
    if not os.path.isfile(target):
        return "no such file"
    if anchor and target.endswith(".md") and anchor not in anchors(target):
        return f"no heading #{anchor}"
    return None


def project_files(root):
    """The checkout's files; in a tree that is no checkout, every file
    outside the build folders."""
    listed = subprocess.run(["git", "ls-files", "-co", "--exclude-standard"], cwd=root,
                            capture_output=True, text=True)
    if listed.returncode == 0:
        return listed.stdout.split()
    files = []
    for folder, subfolders, names in os.walk(root):
        if folder == root:
            subfolders[:] = [s for s in subfolders if s not in ("build", ".git")]
        files += [os.path.relpath(os.path.join(folder, name), root) for name in names]
    return files


def main(root):
    files = project_files(root)
    faults = []
    for name in files:
        path = os.path.join(root, name)
        if "node_modules" in name or not os.path.isfile(path):
            continue
        try:
            with open(path, encoding="utf-8") as f:
                text = f.read()
        except UnicodeDecodeError:
            continue
        if name.endswith(".md"):
            for link in LINK.findall(text):
                if re.match(r"[a-z]+:", link):
                    continue
                file, _, anchor = link.partition("#")
                target = os.path.normpath(os.path.join(os.path.dirname(path), file)) if file \
                    else path
                why = problem(target, anchor)
                if why:
                    faults.append(f"{name}: ({link}): {why}")
        for file, anchor in NAMED.findall(text):
            why = problem(os.path.join(root, "docs", file), anchor)
            if why:
                faults.append(f"{name}: docs/{file}#{anchor}: {why}")
    for fault in faults:
        print(fault)
    print(f"{len(faults)} broken links" if faults else "every link between the docs holds")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
