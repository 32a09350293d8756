#!/usr/bin/env python3
"""Command to wire on an idle line, ptzd beside ser2net, in one run:

  - ptzd: an HTTP move on a keep-alive connection until its frame reaches
    the far end of a pseudo-terminal (the line is ptzd's serial device);
    then the same move as a quiet command on the WebSocket (/api/events),
    the web panel's way;
  - ser2net (Debian's): the same 11 bytes from a TCP client to the far end
    of a pseudo-terminal it forwards to;
  - the floor: the same 11 bytes written straight to a pseudo-terminal.

Samples alternate between the four, one at a time, each after the line
has been idle longer than a frame's wire time. Each client first reads,
without waiting, what its connection has received (the WebSocket's events,
nothing for the others), as the WebSocket client must: that look at its
socket just before the timed write saved the WebSocket path 14 to 24 us of
a cold client's send, so every path now starts alike. Prints median and
p99 of each, and each ptzd path's ratios to the other two; not a test.

    gateway_wire.py BUILD_DIR [samples]
"""
import json
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from children import (child_setup, connect_when_listening, free_port, raw_pty, start_ptzd_on_pty,
                      stop_all)
from event_socket import EventSocket, take_waiting

IDLE = 0.03  # > the 11.46 ms wire time of a frame at 9600 8N1


def read_exactly(fd, n, deadline=5.0):
    data = b""
    end = time.monotonic() + deadline
    while len(data) < n:
        if not select.select([fd], [], [], max(0.0, end - time.monotonic()))[0]:
            raise RuntimeError(f"{len(data)} of {n} bytes arrived")
        data += os.read(fd, n - len(data))
    return data


def percentile(samples, fraction):
    ordered = sorted(samples)
    return ordered[int(fraction * (len(ordered) - 1))]


def main():
    build = os.path.abspath(sys.argv[1])
    samples = int(sys.argv[2]) if len(sys.argv) > 2 else 500
    work = tempfile.mkdtemp(prefix="ptzd-wire-")
    children = []
    try:
        ptzd, port, ptzd_master = start_ptzd_on_pty(build, work, "bench")
        children.append(ptzd)

        ser_master, _ser_slave, ser_device = raw_pty()
        ser_port = free_port()
        yaml = os.path.join(work, "ser2net.yaml")
        with open(yaml, "w") as f:
            f.write(f"connection: &bench\n  accepter: tcp,127.0.0.1,{ser_port}\n"
                    f"  connector: serialdev,{ser_device},9600n81,local\n")
        ser2net = subprocess.Popen(["ser2net", "-n", "-d", "-u", "-c", yaml],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   preexec_fn=child_setup())
        children.append(ser2net)
        tcp = connect_when_listening(ser_port, "ser2net")
        tcp.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

        direct_master, direct_slave, _ = raw_pty()

        http = socket.create_connection(("127.0.0.1", port), timeout=5)
        http.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        moves = []
        for direction in ("left", "right"):
            body = f'{{"direction": "{direction}", "timeout_ms": 60000}}'.encode()
            moves.append(b"POST /api/cameras/c0/move HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                         b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
        reply = b""
        turns = [0]  # moves alternate left and right, whichever path sends them

        def next_turn():
            turns[0] += 1
            return turns[0] % 2

        def http_move(_k):
            nonlocal reply
            reply += take_waiting(http)
            start = time.perf_counter_ns()
            http.sendall(moves[next_turn()])
            frame = read_exactly(ptzd_master, 11)
            took = time.perf_counter_ns() - start
            while b"\r\n\r\n" not in reply:
                reply += http.recv(4096)
            head, _, reply = reply.partition(b"\r\n\r\n")
            if not head.startswith(b"HTTP/1.1 204"):
                raise RuntimeError(f"move: {head!r}")
            return took, frame

        events = EventSocket(port)
        commands = [EventSocket.frame(json.dumps(
            {"type": "move", "camera": "c0", "direction": direction, "timeout_ms": 60000,
             "quiet": True})) for direction in ("left", "right")]

        def websocket_move(_k):
            failures = []
            events.drain(failures)  # the last move's events; a reply is a failure
            if failures:
                raise RuntimeError(f"move: {failures[0]!r}")
            start = time.perf_counter_ns()
            events.sock.sendall(commands[next_turn()])
            frame = read_exactly(ptzd_master, 11)
            return time.perf_counter_ns() - start, frame

        # The speed frame of a first move, then the bytes the anchors carry.
        _, frame = http_move(0)
        time.sleep(IDLE)
        while select.select([ptzd_master], [], [], IDLE)[0]:
            os.read(ptzd_master, 4096)

        def forwarded(_k):
            take_waiting(tcp)
            start = time.perf_counter_ns()
            tcp.sendall(frame)
            read_exactly(ser_master, 11)
            return time.perf_counter_ns() - start, None

        def written(_k):
            start = time.perf_counter_ns()
            os.write(direct_slave, frame)
            read_exactly(direct_master, 11)
            return time.perf_counter_ns() - start, None

        paths = [("ptzd, HTTP move", http_move), ("ptzd, WebSocket", websocket_move),
                 ("ser2net, TCP", forwarded), ("direct pty write", written)]
        results = {name: [] for name, _ in paths}
        for k in range(1, samples + 21):
            for name, run in paths:
                took, _ = run(k)
                if k > 20:  # warm-up left out
                    results[name].append(took / 1000)
                time.sleep(IDLE)

        print(f"command to wire, idle line, {samples} samples each, interleaved "
              f"(ptzd from {build}):")
        figures = {}
        for name, values in results.items():
            figures[name] = (percentile(values, 0.5), percentile(values, 0.99))
            print(f"  {name:18} median {figures[name][0]:7.1f} us   p99 {figures[name][1]:7.1f} us")
        for ours in ("ptzd, HTTP move", "ptzd, WebSocket"):
            for anchor in ("ser2net, TCP", "direct pty write"):
                print(f"  {ours:15} / {anchor:16}: median "
                      f"{figures[ours][0] / figures[anchor][0]:.2f}, "
                      f"p99 {figures[ours][1] / figures[anchor][1]:.2f}")
    finally:
        stop_all(children)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
