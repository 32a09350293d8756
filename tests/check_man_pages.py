#!/usr/bin/env python3
"""Each man page renders without a warning: groff's man macros with every
warning on, and man-db's own check where man is installed. Both exit 0
whatever they warn about, so any text on standard error fails here.

    check_man_pages.py PAGE...
"""
import shutil
import subprocess
import sys


def warnings(command):
    done = subprocess.run(command, capture_output=True, text=True, timeout=60)
    return done.stderr.strip() or (f"exit status {done.returncode}" if done.returncode else "")


def main(pages):
    renderers = [["groff", "-man", "-z", "-ww"]]
    if shutil.which("man"):
        renderers.append(["man", "-l", "--warnings=w"])
    faults = []
    for page in pages:
        for renderer in renderers:
            said = warnings(renderer + [page])
            if said:
                faults.append(f"{' '.join(renderer)} {page}:\n{said}")
    for fault in faults:
        print(fault)
    print(f"{len(faults)} pages with warnings" if faults else f"{len(pages)} pages render cleanly")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
