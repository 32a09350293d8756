#!/usr/bin/env python3
"""The same bench's output from several runs as one: each line of the first
run, with every number in it replaced by the median of that number over the
runs and, where they differ, their lowest and highest: "0.96 (0.91 to
0.99)". A line that does not have the same words in every run (a port, a
temporary folder, a log line), or a time of day, is shown as the first run
has it, marked "~".

    summarize_rounds.py RUN.txt [RUN.txt ...]
"""
import re
import statistics
import sys

NUMBER = re.compile(r"\d[\d,]*(?:\.\d+)?")
TIMESTAMP = re.compile(r"\d{4}-\d\d-\d\dT\d\d:")  # when a run began: not a figure


def numbers(line):
    return [float(n.replace(",", "")) for n in NUMBER.findall(line)]


def shown(values, template):
    if min(values) == max(values):
        return template
    template = template.replace(",", "")
    digits = len(template.split(".")[1]) if "." in template else 0
    fmt = f"{{:.{digits}f}}"
    middle = fmt.format(statistics.median(values))
    low, high = fmt.format(min(values)), fmt.format(max(values))
    return middle if low == high else f"{middle} ({low} to {high})"


def merged(lines):
    if TIMESTAMP.match(lines[0]):
        return "~ " + lines[0]
    # Numbers of other widths pad their columns differently.
    words = [" ".join(NUMBER.sub("#", line).split()) for line in lines]
    if any(w != words[0] for w in words):
        return "~ " + lines[0]
    columns = list(zip(*(numbers(line) for line in lines)))
    templates = NUMBER.findall(lines[0])
    pieces = iter(shown(list(c), t) for c, t in zip(columns, templates))
    return NUMBER.sub(lambda _: next(pieces), lines[0])


def main():
    runs = []
    for path in sys.argv[1:]:
        with open(path) as f:
            runs.append([line.rstrip("\n") for line in f if not line.startswith("ptzd: ")])
    if not runs:
        sys.exit("summarize_rounds.py RUN.txt [RUN.txt ...]")
    print(f"{len(runs)} runs: the median of each figure (lowest to highest)")
    for i, line in enumerate(runs[0]):
        lines = [run[i] for run in runs if i < len(run)]
        print(merged(lines) if len(lines) == len(runs) else "~ " + line)


if __name__ == "__main__":
    main()
