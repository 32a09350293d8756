#!/usr/bin/env python3
"""The run that an instrumented ptzd learns its busy paths from, for the
build's profile-guided compile: moves over HTTP and the WebSocket on an idle
line (each frame written by the request's own thread, as on a site), stops,
and the camera list, on a pseudo-terminal line. ptzd writes its counts when
it stops. Exits non-zero if ptzd does not answer as it should, so that a
broken instrumented build is not mistaken for a profile.

    profile_training.py BUILD_DIR [rounds]
"""
import json
import os
import select
import shutil
import socket
import sys
import tempfile
import time

from children import start_ptzd_on_pty, stop_all
from event_socket import EventSocket, take_waiting

IDLE = 0.013  # > the 11.46 ms wire time of a frame at 9600 8N1


def http_call(sock, request):
    """One request on a keep-alive connection; its status."""
    sock.sendall(request)
    reply = b""
    while b"\r\n\r\n" not in reply:
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("ptzd closed the connection")
        reply += chunk
    head, _, rest = reply.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(rest) < length:
        rest += sock.recv(65536)
    return int(head.split(b" ")[1])


def post(path, body):
    data = json.dumps(body).encode()
    return (f"POST {path} HTTP/1.1\r\nHost: training\r\nContent-Length: {len(data)}\r\n\r\n"
            .encode() + data)


def main():
    build = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 150
    work = tempfile.mkdtemp(prefix="ptzd-training-")
    children = []
    try:
        ptzd, port, master = start_ptzd_on_pty(build, work, "training")
        children.append(ptzd)
        http = socket.create_connection(("127.0.0.1", port), timeout=10)
        http.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        events = EventSocket(port)
        failures = []
        directions = ("left", "right", "up", "down")
        for k in range(rounds):
            direction = directions[k % len(directions)]
            status = http_call(http, post("/api/cameras/c0/move",
                                          {"direction": direction, "timeout_ms": 60000}))
            if status != 204:
                raise RuntimeError(f"move: {status}")
            time.sleep(IDLE)
            events.drain(failures)
            events.send(json.dumps({"type": "move", "camera": "c0", "direction": direction,
                                    "timeout_ms": 60000, "quiet": True}))
            time.sleep(IDLE)
            if k % 5 == 4:
                if http_call(http, post("/api/cameras/c0/stop", {})) != 204:
                    raise RuntimeError("stop refused")
                time.sleep(IDLE)
                if http_call(http, b"GET /api/cameras HTTP/1.1\r\nHost: training\r\n\r\n") != 200:
                    raise RuntimeError("camera list refused")
            # The far end reads what the line carries, as a dome would.
            while select.select([master], [], [], 0)[0]:
                os.read(master, 4096)
        events.drain(failures)
        take_waiting(http)
        if failures:
            raise RuntimeError(f"WebSocket move: {failures[0]!r}")
        http.close()
        events.close()
    finally:
        stop_all(children)
        shutil.rmtree(work, ignore_errors=True)
    if ptzd.returncode != 0:
        raise RuntimeError(f"ptzd exited {ptzd.returncode}")


if __name__ == "__main__":
    main()
