#!/usr/bin/env python3
"""Checks that the Linux settings layer and the Windows profile functions (the
Windows build's, under Wine) agree on the settings file, both ways round.

    check_settings_agreement.py --linux-probe PATH --windows-probe PATH -- RUNNER...

RUNNER is the command that starts a Windows program (cmake/wine-run.sh with
its loader and prefix). PTZ_LINUX_PROBE in the environment overrides
--linux-probe. Exit code 77 (a skip) when there is no Linux probe.

For each starting file: the Linux probe stores a sequence of entries, then both
probes read every key; and the Windows probe stores the same sequence into
another copy, which both probes read. The two must agree on every key and give
what was stored; after the Linux stores, keys no store touched must also give
what they held before (Wine rewrites the whole file, so it is not held to that).
"""
import argparse
import concurrent.futures
import os
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
DEFAULT = 20046
U64_MAX = "18446744073709551615"
STARTED_LINE = "settings_probe started"

# New keys, a replaced key, keys past 32 bits, the values at the ends.
STORES = [
    (U64_MAX, "65535"),
    ("0", "12825"),
    ("4294967301", "0"),
    ("4294967301", "12825"),
    ("1", "0"),
]
# The stored keys, the keys the files hold, and one none of them holds.
READ_KEYS = ["0", "1", "5", "00", "7", "4294967301", U64_MAX]


def utf16(text, big_endian):
    return (b"\xfe\xff" + text.encode("utf-16-be")) if big_endian else (
        b"\xff\xfe" + text.encode("utf-16-le"))


MIB = 1 << 20
# None: no file at all.
STARTING_FILES = [
    ("absent", None),
    ("empty", b""),
    ("crlf", b"[Quorvale]\r\n0=100\r\n1=200\r\n"),
    ("other sections around",
     b"[Other]\r\n0=1\r\n5=1\r\n\r\n[Quorvale]\r\n5=55\r\n0=100\r\n\r\n[Last]\r\n1=9\r\n"),
    ("lf with comments", b"; top\n\n[Quorvale]\n  0 = 100\n5=55\n\n[Last]\ny=2\n"),
    ("padding, quotes, key without '='",
     b'[Quorvale]\r\n  0  =  "100"  \r\n\t5\t=\t55\t\r\n 1 \r\n'),
    ("cr only", b"[Quorvale]\r0=100\r5=55\r[Other]\r1=1\r"),
    ("cr inside an lf file", b"[Quorvale]\r\n5=55\r0=100\r\n1=200\n"),
    ("utf-8 bom", b"\xef\xbb\xbf[Quorvale]\r\n0=100\r\n5=55\r\n"),
    ("utf-16le bom", utf16("[Quorvale]\r\n0=100\r\n5=55\r\n", False)),
    ("utf-16be bom", utf16("[Other]\r\n1=1\r\n[Quorvale]\r\n5=55\r\n", True)),
    ("nul inside a line", b"[Quorvale]\r\n0=100\0junk=1\r\n5=55\r\n"),
    ("nul inside keys", b'[Quorvale]\r\n0\0x=100\r\n5 \0=55\r\n1\0\r\n00="5" \0\r\n'),
    ("nul inside headers", b"[Other]\r\n[Quorvale\0x]\r\n0=100\r\n[Oth\0er]\r\n1=1\r\n"),
    ("binary bytes before the section", b"\x01\x80\xff\0\x7f\r\n[Quorvale]\r\n0=100\r\n"),
    ("duplicate sections", b"[Quorvale]\r\n1=200\r\n[Other]\r\n[QUORVALE]\r\n0=2\r\n5=3\r\n"),
    ("duplicate keys", b"[Quorvale]\r\n0=100\r\n0=2\r\n5=\r\n5=3\r\n"),
    ("long lines",
     b"[Quorvale]\r\n;" + b"x" * MIB + b"\r\n" + b"k" * MIB + b"=1\r\n5=" + b"1" * MIB +
     b"\r\n0=100\r\n"),
    ("no final newline", b"[Quorvale]\r\n0=100\r\n5=55"),
    ("no final newline, other section", b"[Other]\r\na=b"),
    ("header is the last line", b"[Other]\na=b\n[Quorvale]"),
    ("keys before any section", b"0=1\r\n5=5\r\n[Quorvale]\r\n1=200\r\n"),
    ("ctrl-z at the end", b"[Quorvale]\r\n0=100\r\n\x1a"),
    ("unclosed header", b"[Other]\r\n[Quorvale\r\n0=1\r\n"),
    ("text after the header", b"[ Quorvale ] ;c\r\n0=100\r\n"),
    ("key 00 beside 0", b"[Quorvale]\r\n00=5\r\n"),
    ("keys past 32 bits", b"[Quorvale]\r\n4294967301=9\r\n" + U64_MAX.encode() + b"=1\r\n"),
]


class ProbeFailed(Exception):
    pass


class ProbeNeverRan(ProbeFailed):
    pass


class Probe:
    def __init__(self, name, command):
        self.name = name
        self.command = command
        self.starts = 0
        self._counting = threading.Lock()

    def run(self, folder, args):
        with self._counting:
            self.starts += 1
        done = subprocess.run(self.command + args, cwd=folder, capture_output=True, timeout=300)
        # The probe's first line says it ran: without it, the program never
        # started, which is the runner's fault, not a store's.
        started, _, output = done.stdout.decode(errors="replace").partition("\n")
        errors = done.stderr.decode(errors="replace").strip()
        if started.rstrip("\r") != STARTED_LINE:
            raise ProbeNeverRan("%s probe %s never ran: exit code %d, %s" % (
                self.name, " ".join(args), done.returncode, errors))
        if done.returncode != 0:
            raise ProbeFailed("%s probe %s ran and failed: exit code %d, %s" % (
                self.name, " ".join(args), done.returncode, errors))
        return output

    def write(self, folder, key, value):
        self.run(folder, ["write", key, value])

    def read(self, folder, keys):
        lines = self.run(folder, ["read"] + keys).split()
        if len(lines) != len(keys):
            raise ProbeFailed("%s probe read %d values for %d keys" % (
                self.name, len(lines), len(keys)))
        return dict(zip(keys, map(int, lines)))


def settings_file(folder):
    return os.path.join(folder, "ini", "PTZ.ini")


def fresh_folder(content):
    folder = tempfile.TemporaryDirectory(prefix="ptz-agree-")
    os.mkdir(os.path.join(folder.name, "ini"))
    if content is not None:
        with open(settings_file(folder.name), "wb") as f:
            f.write(content)
    return folder


def shown(content, limit=160):
    if content is None:
        return "(no file)"
    if len(content) <= limit:
        return repr(content)
    return "%r...%r (%d bytes)" % (content[:limit // 2], content[-limit // 4:], len(content))


def expected_after_stores(before):
    expected = dict(before)
    for key, value in STORES:
        expected[key] = int(value)
    return expected


STORED = expected_after_stores({})


def compare(problems, case, step, content, reads, keys=READ_KEYS):
    """reads: [(who, {key: value})]; the first is what the others must give."""
    (want_who, want), others = reads[0], reads[1:]
    for key in keys:
        for who, got in others:
            if got[key] != want[key]:
                problems.append(
                    "%s, %s: key %s: %s %d, %s %d\n    file %s" %
                    (case, step, key, want_who, want[key], who, got[key], shown(content)))


def check_file(case, content, linux, windows):
    problems = []
    # Linux stores; both read.
    with fresh_folder(content) as folder:
        before = linux.read(folder, READ_KEYS)
        compare(problems, case, "starting file", content,
                [("Linux reads", before), ("Wine reads", windows.read(folder, READ_KEYS))])
        expected = expected_after_stores(before)
        for key, value in STORES:
            linux.write(folder, key, value)
        with open(settings_file(folder), "rb") as f:
            written = f.read()
        compare(problems, case, "after Linux stores", written,
                [("expected", expected), ("Linux reads", linux.read(folder, READ_KEYS)),
                 ("Wine reads", windows.read(folder, READ_KEYS))])
    # Wine stores; both read.
    with fresh_folder(content) as folder:
        for key, value in STORES:
            windows.write(folder, key, value)
        with open(settings_file(folder), "rb") as f:
            written = f.read()
        wine_reads = windows.read(folder, READ_KEYS)
        linux_reads = linux.read(folder, READ_KEYS)
        # Wine writes back the whole file from what it parsed, so an entry it
        # did not store can change (a blank before a NUL goes): only the
        # stored ones are held to a value, the rest to agreement.
        compare(problems, case, "after Wine stores", written,
                [("stored", STORED), ("Wine reads", wine_reads)], STORED.keys())
        compare(problems, case, "after Wine stores", written,
                [("Wine reads", wine_reads), ("Linux reads", linux_reads)])
    return problems


def check_missing_folder(linux, windows):
    """Neither side makes the folder, so neither store lands anywhere."""
    problems = []
    for probe in (linux, windows):
        with tempfile.TemporaryDirectory(prefix="ptz-agree-") as folder:
            try:
                probe.write(folder, "0", "5")
                problems.append("no ini folder: the %s store succeeded" % probe.name)
            except ProbeNeverRan as failure:
                problems.append("no ini folder: %s" % failure)
            except ProbeFailed:
                pass
            if os.listdir(folder):
                problems.append("no ini folder: the %s store left %s" %
                                (probe.name, os.listdir(folder)))
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--linux-probe", required=True)
    parser.add_argument("--windows-probe", required=True)
    parser.add_argument("runner", nargs="+")
    args = parser.parse_args()
    # The probes run in folders of their own.
    linux_path = os.path.abspath(os.environ.get("PTZ_LINUX_PROBE") or args.linux_probe)
    if not os.access(linux_path, os.X_OK):
        print("no Linux settings_probe at %s: build the linux preset first" % linux_path)
        return SKIP

    linux = Probe("Linux", [linux_path])
    windows = Probe("Wine", args.runner + [os.path.abspath(args.windows_probe)])
    started = time.monotonic()
    # The runner makes the Wine prefix on first use; once, before the rest.
    problems = check_missing_folder(linux, windows)
    # Each Wine start mostly waits on the server, so a few at once save time.
    with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
        futures = [(case, pool.submit(check_file, case, content, linux, windows))
                   for case, content in STARTING_FILES]
        for case, future in futures:
            try:
                problems += future.result()
            except (ProbeFailed, subprocess.TimeoutExpired) as failure:
                problems.append("%s: %s" % (case, failure))

    for problem in problems:
        print("DISAGREE " + problem)
    print("%d starting files, %d Linux and %d Wine starts, %.1f s" % (
        len(STARTING_FILES), linux.starts, windows.starts, time.monotonic() - started))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
