"""What the end-to-end scripts share: a failed check, and a stream read on a
thread so that every wait for a line is bounded."""
import queue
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
