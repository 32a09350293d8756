"""What the end-to-end scripts share: a failed check, a stream read on a
thread so that every wait for a line is bounded, a socat pseudo-terminal
pair, the lines ptzsim gives when it is ready, and the tools' scripts'
runner (Tools: ptzctl and ptzsim started from a build folder)."""
import argparse
import json
import os
import queue
import shlex
import shutil
import signal
import subprocess
import tempfile
import threading
import time


def check(condition, message):
    if not condition:
        raise AssertionError(message)


class LineReader:
    """Collects a stream's lines on a thread, so reads can time out."""

    def __init__(self, stream, deadline):
        self.deadline = deadline
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._pump, args=(stream,), daemon=True).start()

    def _pump(self, stream):
        for line in stream:
            self.lines.put(line.rstrip("\r\n"))
        self.lines.put(None)

    def next(self, timeout=None):
        """The next line, None at the stream's end; queue.Empty after timeout."""
        line = self.lines.get(timeout=self.deadline if timeout is None else timeout)
        if line is not None:
            self.seen.append(line)
        return line

    def wait_for(self, predicate, what, timeout=None):
        end = time.monotonic() + (self.deadline if timeout is None else timeout)
        while time.monotonic() < end:
            try:
                line = self.next(max(0.05, end - time.monotonic()))
            except queue.Empty:
                break
            if line is None:
                break
            if predicate(line):
                return line
        raise AssertionError(f"never saw {what}; got {self.seen[-20:]}")

    def rest(self):
        """Every line seen and still to come, up to the stream's end."""
        while self.next() is not None:
            pass
        return list(self.seen)


def pty_pair(work, deadline, started=None):
    """Two linked pseudo-terminals from socat, ttyA and ttyB in work, once it
    carries data: (socat's process, path A, path B). started, when given,
    gets the process before the wait, so a failed wait still ends it."""
    a = os.path.join(work, "ttyA")
    b = os.path.join(work, "ttyB")
    socat = subprocess.Popen(["socat", "-d", "-d", f"pty,raw,echo=0,link={a}",
                              f"pty,raw,echo=0,link={b}"], stderr=subprocess.PIPE, text=True)
    if started is not None:
        started(socat)
    log = LineReader(socat.stderr, deadline)
    log.wait_for(lambda l: "starting data transfer loop" in l, "socat ready")
    return socat, a, b


def wait_sim_reading(diagnostics):
    """Returns once ptzsim --serial reads; diagnostics: a LineReader of its stderr."""
    diagnostics.wait_for(lambda l: l.startswith("ptzsim: reading"), "ptzsim reading")


def wait_sim_listening(diagnostics):
    """The port ptzsim --listen took, once it listens; diagnostics: a
    LineReader of its stderr."""
    line = diagnostics.wait_for(lambda l: "listening on" in l, "ptzsim listening")
    return int(line.rsplit(":", 1)[1])


def needs(*words):
    """Marks a case as runnable only where the build has each of words
    (the CMake list that runs the cases reads them with --list)."""
    def mark(case):
        case.needs = words
        return case
    return mark


def run_case_or_list(namespace, args, run):
    """--list prints every case_* in namespace, one a line with what it
    needs, in the order written; otherwise runs the case args.case."""
    if args.list:
        for name, value in namespace.items():
            if name.startswith("case_") and callable(value):
                print(" ".join([name[len("case_"):], *getattr(value, "needs", ())]))
        return
    if not args.case or not args.bin:
        raise SystemExit("--bin BUILD_DIR and a CASE are needed, or --list")
    run(namespace["case_" + args.case])


# ptzctl and ptzsim, as the tools' scripts run them.
TOOLS_DEADLINE = 60  # seconds any one step may take on a loaded machine
# Two frames: camera 1 left, camera 2 right.
LEFT = bytes.fromhex("A0 01 01 00 04 31 31 44 FF AF 54")
RIGHT_2 = bytes.fromhex("A0 02 01 00 02 31 31 44 FF AF 55")


class Tools:
    def __init__(self, args):
        self.bin = args.bin
        self.suffix = args.suffix
        self.emulator = shlex.split(args.emulator) if args.emulator else []
        self.work = tempfile.mkdtemp(prefix="ptz-e2e-")

    def command(self, name, *args):
        return self.emulator + [os.path.join(self.bin, name + self.suffix)] + list(args)

    def run(self, name, *args, stdin=None):
        done = subprocess.run(self.command(name, *args), input=stdin, capture_output=True,
                              text=True, timeout=TOOLS_DEADLINE, cwd=self.work)
        return done.returncode, lines(done.stdout), lines(done.stderr)

    def start(self, name, *args, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL):
        return subprocess.Popen(self.command(name, *args), stdin=stdin, stdout=stdout,
                                stderr=subprocess.PIPE, text=True, cwd=self.work)

    def file(self, name, text):
        path = os.path.join(self.work, name)
        with open(path, "w") as f:
            f.write(text)
        return name


def lines(text):
    return [line.rstrip("\r") for line in text.splitlines()]


def reader(stream):
    return LineReader(stream, TOOLS_DEADLINE)


def finish(process, *, terminate=False):
    if terminate:
        process.send_signal(signal.SIGTERM)
    try:
        return process.wait(timeout=TOOLS_DEADLINE)
    except subprocess.TimeoutExpired:
        process.kill()
        raise AssertionError(f"{process.args[0]} did not end")


def events(json_lines):
    parsed = []
    for line in json_lines:
        if line.startswith("{"):
            parsed.append(json.loads(line))
    return parsed


def listening_sim(tools, *args):
    sim = tools.start("ptzsim", "--listen", "127.0.0.1:0", "--json", *args)
    sim.diagnostics = reader(sim.stderr)
    return sim, wait_sim_listening(sim.diagnostics)


def wait_frames(output, count):
    n = 0

    def counted(line):
        nonlocal n
        n += '"event":"frame"' in line
        return n >= count

    output.wait_for(counted, f"{count} frames")


def run_tools_case(namespace):
    """The tools' scripts' main: runs one of namespace's case_* with a Tools
    of its own, or lists them."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin")
    parser.add_argument("--suffix", default="")
    parser.add_argument("--emulator", default="")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("case", nargs="?")
    args = parser.parse_args()

    def run(case):
        tools = Tools(args)
        try:
            case(tools)
        finally:
            shutil.rmtree(tools.work, ignore_errors=True)
        print(f"{args.case}: ok")

    run_case_or_list(namespace, args, run)
