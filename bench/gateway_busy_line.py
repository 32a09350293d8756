#!/usr/bin/env python3
"""A fresh move on a busy line. One serial line (a pseudo-terminal, 9600
8N1) of 10 cameras: three operators turn theirs back and forth, each a
change every 25 ms (more than the line carries, so it is never idle), 40
WebSocket clients watch the events and one client polls the camera list
every 100 ms, all from a process of their own. A probe camera, quiet for
50 to 150 ms, is turned the other way: the time from its HTTP move to its
frame at the line's far end is one sample.

The goal is a p99 within two frame times: the frame on the wire, then the
probe's own. Prints median and p99 and how busy the line was; not a test.

    gateway_busy_line.py BUILD_DIR [samples]
"""
import http.client
import json
import multiprocessing
import os
import random
import select
import shutil
import sys
import tempfile
import threading
import time
import traceback

from children import start_ptzd_on_pty, stop_all
from event_socket import EventSocket, take_waiting
from gateway_wire import percentile

CAMERAS = 10
PROBE = "c0"  # at address 1
OPERATORS = ("c1", "c2", "c3")
WATCHERS = 40
TURN_EVERY = 0.025
POLL_EVERY = 0.1
QUIET = (0.05, 0.15)
WARM_UP = 10
FRAME_SIZE = 11
FRAME_TIME = FRAME_SIZE * 10 / 9600  # start, 8 data bits, stop
GOAL = 2 * FRAME_TIME


def move(connection, camera, direction):
    body = json.dumps({"direction": direction, "timeout_ms": 60000})
    connection.request("POST", f"/api/cameras/{camera}/move", body=body)
    reply = connection.getresponse()
    reply.read()
    if reply.status != 204:
        raise RuntimeError(f"move {camera}: {reply.status}")


def operator(port, camera, stop):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    turn = 0
    while not stop.is_set():
        turn ^= 1
        move(connection, camera, ("left", "right")[turn])
        stop.wait(TURN_EVERY)


def watchers(port, stop):
    sockets = [EventSocket(port).sock for _ in range(WATCHERS)]
    while not stop.is_set():
        for sock in select.select(sockets, [], [], 0.1)[0]:
            take_waiting(sock)


def poller(port, stop):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    while not stop.is_set():
        connection.request("GET", "/api/cameras")
        reply = connection.getresponse()
        reply.read()
        if reply.status != 200:
            raise RuntimeError(f"camera list: {reply.status}")
        stop.wait(POLL_EVERY)


def load(port, stop, failed):
    """The other clients, until stop is set; failed is set if one fails."""
    def guarded(work, *args):
        try:
            work(port, *args, stop)
        except Exception:  # pylint: disable=broad-except
            traceback.print_exc()
            failed.set()
            stop.set()

    threads = [threading.Thread(target=guarded, args=(operator, camera)) for camera in OPERATORS]
    threads += [threading.Thread(target=guarded, args=(work,)) for work in (watchers, poller)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


class Wire:
    """The line's far end, read a whole frame at a time."""

    def __init__(self, master):
        self.master = master
        self.pending = b""
        self.frames = 0

    def _take(self, wait):
        if not select.select([self.master], [], [], wait)[0]:
            return []
        self.pending += os.read(self.master, 4096)
        whole = len(self.pending) - len(self.pending) % FRAME_SIZE
        frames = [self.pending[i:i + FRAME_SIZE] for i in range(0, whole, FRAME_SIZE)]
        self.pending = self.pending[whole:]
        if any(frame[0] != 0xA0 for frame in frames):
            raise RuntimeError(f"the wire is out of step: {frames}")
        self.frames += len(frames)
        return frames

    def drain(self):
        while self._take(0):
            pass

    def wait_for(self, address, deadline=5.0):
        """Reads until a frame for address has come (its second byte)."""
        end = time.monotonic() + deadline
        while time.monotonic() < end:
            if any(frame[1] == address for frame in self._take(end - time.monotonic())):
                return
        raise RuntimeError(f"no frame for address {address} within {deadline} s")


def main():
    build = os.path.abspath(sys.argv[1])
    samples = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    work = tempfile.mkdtemp(prefix="ptzd-busy-")
    children = []
    context = multiprocessing.get_context("fork")
    stop, failed = context.Event(), context.Event()
    others = None
    try:
        ptzd, port, master = start_ptzd_on_pty(build, work, "busy", CAMERAS)
        children.append(ptzd)
        wire = Wire(master)
        others = context.Process(target=load, args=(port, stop, failed), daemon=True)
        others.start()
        probe = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        time.sleep(1)  # every client connected and the line full
        wire.drain()
        took = []
        started, frames_before = time.monotonic(), wire.frames
        for k in range(samples + WARM_UP):
            time.sleep(random.uniform(*QUIET))
            wire.drain()
            start = time.perf_counter_ns()
            probe.request("POST", f"/api/cameras/{PROBE}/move",
                          body=json.dumps({"direction": ("left", "right")[k % 2],
                                           "timeout_ms": 60000}))
            wire.wait_for(1)
            if k >= WARM_UP:
                took.append((time.perf_counter_ns() - start) / 1e6)
            reply = probe.getresponse()
            reply.read()
            if reply.status != 204 or failed.is_set():
                raise RuntimeError(f"probe move: {reply.status}, the other clients "
                                   f"{'failed' if failed.is_set() else 'ran'}")
        rate = (wire.frames - frames_before) / (time.monotonic() - started)
        median, p99 = percentile(took, 0.5), percentile(took, 0.99)
        print(f"a fresh move on a busy line, {samples} samples (ptzd from {build}):")
        print(f"  {CAMERAS} cameras at 9600 8N1 ({FRAME_TIME * 1e3:.2f} ms a frame), "
              f"{len(OPERATORS)} operators turning every {TURN_EVERY * 1e3:.0f} ms, "
              f"{WATCHERS} event watchers, the camera list polled every {POLL_EVERY * 1e3:.0f} ms")
        print(f"  line carried {rate:.1f} frames a second, {rate * FRAME_TIME:.0%} of its capacity")
        print(f"  probe's move to the wire: median {median:.2f} ms   p99 {p99:.2f} ms   "
              f"(goal: p99 at most {GOAL * 1e3:.1f} ms: {'met' if p99 <= GOAL * 1e3 else 'missed'})")
    finally:
        stop.set()
        if others is not None:
            others.join(timeout=10)
        stop_all(children)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
