"""What the end-to-end scripts share: a failed check, a stream read on a
thread so that every wait for a line is bounded, a socat pseudo-terminal
pair, and the lines ptzsim gives when it is ready."""
import os
import queue
import subprocess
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
