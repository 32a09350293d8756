#!/usr/bin/env python3
"""The run that an instrumented ptzd learns its busy paths from, for the
build's profile-guided compile: moves over HTTP and the WebSocket on an idle
line (each frame written by the request's own thread, as on a site), stops,
and the camera list, on a pseudo-terminal line. ptzd writes its counts when
it stops. Exits non-zero if ptzd does not answer as it should, so that a
broken instrumented build is not mistaken for a profile.

    profile_training.py BUILD_DIR [rounds]
"""
import http.client
import json
import os
import select
import shutil
import sys
import tempfile
import time

from children import start_ptzd_on_pty, stop_all
from event_socket import EventSocket

IDLE = 0.013  # > the 11.46 ms wire time of a frame at 9600 8N1


def call(connection, method, path, body=None):
    """One request on the keep-alive connection: its status, the reply read."""
    connection.request(method, path, body=None if body is None else json.dumps(body),
                       headers={"Content-Type": "application/json"} if body is not None else {})
    reply = connection.getresponse()
    reply.read()
    return reply.status


def main():
    build = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 150
    work = tempfile.mkdtemp(prefix="ptzd-training-")
    children = []
    try:
        ptzd, port, master = start_ptzd_on_pty(build, work, "training")
        children.append(ptzd)
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        events = EventSocket(port)
        failures = []
        directions = ("left", "right", "up", "down")
        for k in range(rounds):
            direction = directions[k % len(directions)]
            status = call(connection, "POST", "/api/cameras/c0/move",
                          {"direction": direction, "timeout_ms": 60000})
            if status != 204:
                raise RuntimeError(f"move: {status}")
            time.sleep(IDLE)
            events.drain(failures)
            events.send(json.dumps({"type": "move", "camera": "c0", "direction": direction,
                                    "timeout_ms": 60000, "quiet": True}))
            time.sleep(IDLE)
            if k % 5 == 4:
                if call(connection, "POST", "/api/cameras/c0/stop") != 204:
                    raise RuntimeError("stop refused")
                time.sleep(IDLE)
                if call(connection, "GET", "/api/cameras") != 200:
                    raise RuntimeError("camera list refused")
            # The far end reads what the line carries, as a dome would.
            while select.select([master], [], [], 0)[0]:
                os.read(master, 4096)
        events.drain(failures)
        if failures:
            raise RuntimeError(f"WebSocket move: {failures[0]!r}")
        connection.close()
        events.close()
    finally:
        stop_all(children)
        shutil.rmtree(work, ignore_errors=True)
    if ptzd.returncode != 0:
        raise RuntimeError(f"ptzd exited {ptzd.returncode}")


if __name__ == "__main__":
    main()
