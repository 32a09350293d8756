#!/usr/bin/env python3
"""bench/summarize_rounds.py, which the performance page's figures come
from: runs lined up number by number, their median and range; lines that
differ in words, or tell a time of day, shown as the first run has them."""
import os
import subprocess
import sys
import tempfile

RUNS = [
    "2027-01-03T21:41:02+00:00\n"
    "ptzd: running on http://127.0.0.1:41001\n"
    "  ptzd / nginx 0.82, p99    1.10 us, 1,000 drivers\n"
    "  saturated: 259 frames\n"
    "  from /tmp/ptzd-a1\n",
    "2027-01-03T21:42:05+00:00\n"
    "ptzd: running on http://127.0.0.1:41002\n"
    "  ptzd / nginx 0.79, p99   12.30 us, 1,000 drivers\n"
    "  saturated: 259 frames\n"
    "  from /tmp/ptzd-b2\n",
    "2027-01-03T21:43:12+00:00\n"
    "ptzd: running on http://127.0.0.1:41003\n"
    "  ptzd / nginx 0.84, p99    1.20 us, 1,000 drivers\n"
    "  saturated: 259 frames\n"
    "  from /tmp/ptzd-c3\n",
]
EXPECTED = (
    "3 runs: the median of each figure (lowest to highest)\n"
    "~ 2027-01-03T21:41:02+00:00\n"
    "  ptzd / nginx 0.82 (0.79 to 0.84), p99    1.20 (1.10 to 12.30) us, 1,000 drivers\n"
    "  saturated: 259 frames\n"
    "~   from /tmp/ptzd-a1\n"
)


def main():
    script = os.path.join(sys.argv[1], "bench", "summarize_rounds.py")
    with tempfile.TemporaryDirectory() as work:
        paths = []
        for i, text in enumerate(RUNS):
            paths.append(os.path.join(work, f"run.{i}.txt"))
            with open(paths[-1], "w") as f:
                f.write(text)
        out = subprocess.run([sys.executable, script, *paths], capture_output=True, text=True,
                             check=True).stdout
        # A run cut short: its missing lines are the first run's, marked.
        with open(paths[2], "w") as f:
            f.write(RUNS[2].split("  saturated")[0])
        cut = subprocess.run([sys.executable, script, *paths], capture_output=True, text=True,
                             check=True).stdout
    if out != EXPECTED:
        sys.exit(f"expected:\n{EXPECTED}\ngot:\n{out}")
    if "~   saturated: 259 frames" not in cut:
        sys.exit(f"a run cut short:\n{cut}")
    print("summarize_rounds: as expected")


if __name__ == "__main__":
    main()
