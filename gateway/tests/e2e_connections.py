#!/usr/bin/env python3
"""ptzd's API port under the connections a site throws at it, end to end:
a crowd of idle connections, the open file limit run out, and the caps on
connections in all and per client.

    e2e_connections.py --bin BUILD_DIR CASE
    e2e_connections.py --list   (every case, with what it needs: the CMake list of tests)

Every wait is bounded and ends on an event, never on a guess.
"""
import http.client
import os
import resource
import select
import socket
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
sys.path.insert(0, os.path.join(HERE, "support"))
from e2e_support import check  # noqa: E402
from ptzd_site import (DEADLINE, WebSocket, check_idle_crowd, closed_by_peer,  # noqa: E402
                       cpu_share, idle_connections, one_line, run_cases, wait_until)


def case_idle_flood(site):
    # 200 clients that never ask under an open file limit of 128: each new
    # one takes the place of the oldest idle one, without a spin.
    _, text = one_line(site)
    gateway = site.ptzd(text, nofile=128)

    def ask():
        connection = http.client.HTTPConnection("127.0.0.1", gateway.port, timeout=2)
        connection.request("GET", "/api/lines")
        status = connection.getresponse().status
        connection.close()
        return status, "a new client"

    check_idle_crowd(gateway.process.pid, gateway.port, 200, ask, "connections")
    gateway.ok("GET", "/api/lines")
    code, _ = gateway.stop()
    check(code == 0, f"ptzd exit {code}")


def server_descriptor(pid, port, client):
    """ptzd's descriptor for the connection client (on 127.0.0.1) made to port."""
    peer = f"0100007F:{client.getsockname()[1]:04X}"
    with open("/proc/net/tcp") as table:
        rows = [line.split() for line in table.readlines()[1:]]
    inode = next(row[9] for row in rows if row[1] == f"0100007F:{port:04X}" and row[2] == peer)
    for fd in os.listdir(f"/proc/{pid}/fd"):
        if os.readlink(f"/proc/{pid}/fd/{fd}") == f"socket:[{inode}]":
            return int(fd)
    return None


def case_out_of_descriptors(site):
    """Accept failing for want of descriptors: ptzd pauses (logged) rather than
    spin, and takes the waiting client once one is freed."""
    _, text = one_line(site)
    gateway = site.ptzd(text)
    pid = gateway.process.pid
    with open(f"/proc/{pid}/maps") as f:
        if "libubsan" in f.read():
            # Its vptr check reads a vtable through a pipe, which a process
            # at its limit cannot open: every virtual call then looks bad.
            print("out_of_descriptors: skipped, UBSan cannot check ptzd at its open file limit")
            sys.exit(77)
    # The connection ceiling is read at the first connection, under the full
    # limit: the lower one set below is then met by accept itself.
    gateway.ok("GET", "/api/lines")

    def held_below_limit():
        """Two connections that are not idle, so that no pause can close them
        for room, and the lowest free descriptor as the limit, so that no
        accept can succeed; the one to free (the last) below that limit. A
        descriptor closed after they were made (the first request's, say)
        leaves a hole under them: they are made again then."""
        held = [WebSocket(gateway.port) for _ in range(2)]
        used = {int(fd) for fd in os.listdir(f"/proc/{pid}/fd")}
        lowest_free = next(n for n in range(len(used) + 1) if n not in used)
        held.sort(key=lambda ws: server_descriptor(pid, gateway.port, ws.sock) < lowest_free)
        if server_descriptor(pid, gateway.port, held[-1].sock) < lowest_free:
            return held, lowest_free
        for ws in held:
            ws.close()
        return None

    held, lowest_free = wait_until(held_below_limit, "a connection to free below the limit")
    _, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (lowest_free, hard))
    waiting = socket.create_connection(("127.0.0.1", gateway.port), timeout=DEADLINE)
    try:
        waiting.sendall(b"GET /api/lines HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        paused = gateway.err.wait_for(lambda l: "accepting paused" in l, "the pause")
        check("Too many open files" in paused, paused)
        share = cpu_share(pid, 1.0)
        check(share < 0.3, f"ptzd used {share:.0%} of a core while accept kept failing")
        check(not select.select([waiting], [], [], 0)[0], "answered with no descriptor free")
        held.pop().close()
        check(select.select([waiting], [], [], 2)[0], "not answered once a descriptor was freed")
        answer = waiting.recv(65536)
        check(answer.startswith(b"HTTP/1.1 200"), f"the waiting client: {answer[:80]!r}")
    finally:
        waiting.close()
        for ws in held:
            ws.close()
    gateway.ok("GET", "/api/lines")
    code, _ = gateway.stop()
    check(code == 0, f"ptzd exit {code}")


def case_connection_caps(site):
    # Every client here is 127.0.0.1: one ptzd whose per-client cap binds
    # first, then one whose total cap does.
    def still_open(group, what):
        check(not any(closed_by_peer(s, 0.2) for s in group), what)

    _, text = one_line(site, "max_connections = 100\nmax_connections_per_client = 3")
    gateway = site.ptzd(text)
    first = idle_connections(gateway.port, 3)
    more = idle_connections(gateway.port, 1)
    check(closed_by_peer(first[0], 2), "a client's fourth did not close its oldest")
    still_open(first[1:] + more, "a client's fourth closed a younger one")
    for s in first + more:
        s.close()
    gateway.ok("GET", "/api/lines")
    gateway.stop()

    _, text = one_line(site, "max_connections = 4\nmax_connections_per_client = 64")
    gateway = site.ptzd(text)
    port = gateway.port
    first = idle_connections(port, 4)
    # The fifth in all: the oldest idle one goes.
    last = idle_connections(port, 1)
    check(closed_by_peer(first[0], 2), "the total cap did not close the oldest idle connection")
    still_open(first[1:] + last, "the total cap closed a younger connection")
    # A connection that asks something is the youngest idle one after its answer.
    asked = first[1]
    asked.sendall(b"GET /api/lines HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    check(asked.recv(65536).startswith(b"HTTP/1.1 200"), "an answer on a held connection")
    newest = idle_connections(port, 1)
    check(closed_by_peer(first[2], 2), "the oldest idle connection was spared")
    still_open([asked, first[3]] + last, "a younger connection went before the oldest idle one")
    for s in first + last + newest:
        s.close()
    gateway.ok("GET", "/api/lines")
    gateway.stop()


if __name__ == "__main__":
    sys.exit(run_cases(globals()))
