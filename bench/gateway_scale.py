#!/usr/bin/env python3
"""ptzd at a thousand cameras: 1,024 cameras on 32 simulated lines.

  - idle CPU with 1 line of 32 cameras beside 32 lines of 32 (the writers
    and the dead-man watcher asleep);
  - every camera held moving, its move renewed every 300 ms (about 3,400
    renewals a second): ptzd's CPU per 100 renewals a second, once with
    each renewal an HTTP request and once a command on the WebSocket
    (/api/events, the web panel's way), 16 connections either way, each
    renewal answered before the next is sent; then over the WebSocket as a
    client holding many cameras does it: each connection's 64 renewals in
    one write, "quiet" (no reply when done, so any reply is a failure).

CPU is ptzd's time on a processor over the interval, summed over its
threads from /proc/PID/task/*/schedstat (nanoseconds: /proc/PID/stat counts
in 10 ms ticks, too coarse for an idle daemon).
Prints figures; not a test.

    gateway_scale.py BUILD_DIR [seconds]
"""
import json
import os
import socket
import sys
import tempfile
import threading
import time

import children
from event_socket import EventSocket

PER_LINE = 32
RENEW = 0.3
CLIENTS = 16


def cpu_seconds(pid):
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except FileNotFoundError:  # a thread that just ended
            pass
    return total / 1e9


def start(build, work, lines):
    text, names = children.simulated_site(lines, PER_LINE)
    config = os.path.join(work, f"site{lines}.toml")
    with open(config, "w") as f:
        f.write(text)
    ptzd, port = children.start_ptzd(build, config, work)
    return ptzd, port, names


def stop(ptzd):
    return children.stop(ptzd, timeout=20)


def idle_cpu(ptzd, seconds):
    time.sleep(1)
    before = cpu_seconds(ptzd.pid)
    time.sleep(seconds)
    return (cpu_seconds(ptzd.pid) - before) / seconds


def renewals(port, names, seconds, over):
    """CPU share and renewals per second while every camera is held moving,
    each renewal over "http" or "websocket"."""
    stop_event = threading.Event()
    sent = [0] * CLIENTS
    failures = []

    def websocket_client(k):
        mine = names[k::CLIENTS]
        events = EventSocket(port)
        commands = [json.dumps({"type": "move", "camera": n, "direction": "left",
                                "timeout_ms": 1000, "id": i}) for i, n in enumerate(mine)]
        while not stop_event.is_set():
            begun = time.monotonic()
            for command in commands:
                events.send(command)
                answer = events.reply()
                if answer.get("status") != 204:
                    failures.append(answer)
                sent[k] += 1
            stop_event.wait(max(0.0, RENEW - (time.monotonic() - begun)))
        events.close()

    def quiet_client(k):
        mine = names[k::CLIENTS]
        events = EventSocket(port)
        burst = b"".join(events.frame(json.dumps({"type": "move", "camera": n, "direction": "left",
                                                  "timeout_ms": 1000, "quiet": True}))
                         for n in mine)
        while not stop_event.is_set():
            begun = time.monotonic()
            events.sock.sendall(burst)
            sent[k] += len(mine)
            events.drain(failures)
            stop_event.wait(max(0.0, RENEW - (time.monotonic() - begun)))
        events.close()

    def http_client(k):
        mine = names[k::CLIENTS]
        sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        body = b'{"direction": "left", "timeout_ms": 1000}'
        requests = [(f"POST /api/cameras/{n}/move HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     f"Content-Length: {len(body)}\r\n\r\n").encode() + body for n in mine]
        pending = b""
        while not stop_event.is_set():
            begun = time.monotonic()
            for request in requests:
                sock.sendall(request)
                while b"\r\n\r\n" not in pending:
                    pending += sock.recv(4096)
                head, _, pending = pending.partition(b"\r\n\r\n")
                if not head.startswith(b"HTTP/1.1 204"):
                    failures.append(head)
                sent[k] += 1
            stop_event.wait(max(0.0, RENEW - (time.monotonic() - begun)))
        sock.close()

    client = {"http": http_client, "websocket": websocket_client, "quiet": quiet_client}[over]
    threads = [threading.Thread(target=client, args=(k,)) for k in range(CLIENTS)]
    for thread in threads:
        thread.start()
    time.sleep(2)  # every camera moving, the renewals steady
    cpu0, count0, t0 = cpu_seconds(pid_of[port]), sum(sent), time.monotonic()
    time.sleep(seconds)
    cpu1, count1, t1 = cpu_seconds(pid_of[port]), sum(sent), time.monotonic()
    stop_event.set()
    for thread in threads:
        thread.join()
    if failures:
        raise RuntimeError(f"{len(failures)} renewals failed: {failures[0]!r}")
    return (cpu1 - cpu0) / (t1 - t0), (count1 - count0) / (t1 - t0)


pid_of = {}


def main():
    build = os.path.abspath(sys.argv[1])
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10
    work = tempfile.mkdtemp(prefix="ptzd-scale-")

    small, _, _ = start(build, work, 1)
    idle_one = idle_cpu(small, seconds)
    stop(small)

    big, port, names = start(build, work, 32)
    pid_of[port] = big.pid
    idle_many = idle_cpu(big, seconds)
    cpu, rate = renewals(port, names, seconds, "http")
    time.sleep(2)  # the moves run out and their stops reach the lines
    ws_cpu, ws_rate = renewals(port, names, seconds, "websocket")
    time.sleep(2)
    quiet_cpu, quiet_rate = renewals(port, names, seconds, "quiet")
    code = stop(big)

    print(f"ptzd at scale ({build}), {seconds:.0f} s per figure:")
    print(f"  idle, 1 line of {PER_LINE} cameras:    {idle_one * 100:.3f}% of one core")
    print(f"  idle, 32 lines, {32 * PER_LINE} cameras: {idle_many * 100:.3f}% of one core "
          f"(ratio to 1 line: {idle_many / idle_one if idle_one else float('inf'):.1f})")
    for over, share, per in (("HTTP", cpu, rate), ("WebSocket", ws_cpu, ws_rate),
                             ("WebSocket, quiet, 64 a write", quiet_cpu, quiet_rate)):
        print(f"  {len(names)} cameras held moving, renewed over {over}, {per:.0f} renewals/s: "
              f"{share * 100:.2f}% of one core, {share * 100 / (per / 100):.3f}% per 100 renewals/s")
    print(f"  exit {code} on SIGTERM")


if __name__ == "__main__":
    main()
