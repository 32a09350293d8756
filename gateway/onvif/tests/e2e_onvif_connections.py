#!/usr/bin/env python3
"""ptzd's ONVIF ports under the connections a site throws at them: idle
connections, the cap on open ones, and what the HTTP layer refuses before
the service sees it.

    e2e_onvif_connections.py --bin BUILD_DIR [--onvif ONVIF_SCHEMA_DIR] CASE
"""
import os
import re
import socket
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import onvif_schema  # noqa: E402
from onvif_schema import PASSWORD, SOAP, USER, Device, body_element, start  # noqa: E402
from e2e_support import check  # noqa: E402
from ptzd_site import DEADLINE, check_idle_crowd, closed_by_peer, idle_connections  # noqa: E402


def case_idle_connections(site):
    """Clients that hold the port without asking, under a low open file
    limit: the camera still answers at once, and ptzd does not spin."""
    gateway, _, device = start(site, nofile=128)

    def ask():
        status, text = device.call("tds", "GetSystemDateAndTime", signed=False)
        return status, text[:200]

    check_idle_crowd(gateway.process.pid, device.port, 100, ask, "ONVIF connections")
    gateway.ok("GET", "/api/lines")


def case_connection_caps(site):
    """[server] max_connections_per_client holds on each camera's port of its
    own: past it there, that client's oldest idle connection goes (logged with
    the camera and the client), a new request is answered at once, and the
    other camera's port is left alone. A request over its own limit is
    logged with the camera too."""
    users = os.path.join(site.work, "onvif-users")
    with open(users, "w") as f:
        f.write(f"{USER}:{PASSWORD}\n")
    os.chmod(users, 0o600)
    gateway = site.ptzd(f"""
[server]
listen = "127.0.0.1:0"
max_connections_per_client = 3
[onvif]
enabled = true
first_port = 0
users = "{users}"
discovery = false
[[line]]
name = "roof"
simulated = true
[[line.camera]]
name = "gate"
address = 1
[[line.camera]]
name = "yard"
address = 2
""")
    ports = {}
    for _ in range(2):
        line = gateway.err.wait_for(lambda l: re.search(r"ONVIF camera \w+ on", l), "a port")
        found = re.search(r"ONVIF camera (\w+) on .*:(\d+)/onvif/", line)
        ports[found.group(1)] = int(found.group(2))
    yard = idle_connections(ports["yard"], 3)
    gate = idle_connections(ports["gate"], 3)
    try:
        check(not any(closed_by_peer(s, 0.2) for s in yard + gate),
              "3 connections to each of two ports went past a cap of 3")
        gate += idle_connections(ports["gate"], 1)
        check(closed_by_peer(gate[0], 2), "a 4th connection to gate kept the oldest one")
        logged = gateway.err.wait_for(lambda l: "closed: over" in l, "the close")
        check(logged == "ptzd: warning: ONVIF camera gate: client 127.0.0.1 closed: over "
              "max_connections_per_client", logged)
        began = time.monotonic()
        status, text = Device(ports["gate"]).call("tds", "GetSystemDateAndTime", signed=False)
        waited = time.monotonic() - began
        check(status == 200 and waited < 2, f"gate at its cap: {status} after {waited:.2f} s: "
              f"{text[:200]}")
        check(closed_by_peer(gate[1], 2), "the request did not close the next oldest")
        check(not any(closed_by_peer(s, 0.2) for s in gate[2:] + yard),
              "a younger connection, or one to yard, was closed")
    finally:
        for s in yard + gate:
            s.close()
    # A request's own limit is logged the same way.
    with socket.create_connection(("127.0.0.1", ports["yard"]), timeout=DEADLINE) as s:
        s.sendall(HTTP_REFUSED[0][0])
        check(s.recv(64).startswith(b"HTTP/1.1 431 "), "a head over the limit")
    logged = gateway.err.wait_for(lambda l: "over the limit" in l, "the head's close")
    check(logged == "ptzd: warning: ONVIF camera yard: client 127.0.0.1 closed: its request "
          "head is over the limit", logged)
    gateway.ok("GET", "/api/lines")


# What the HTTP layer refuses before the service sees it, as the API's does.
HTTP_REFUSED = [
    (b"POST /onvif/device_service HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"a" * 9000 + b"\r\n\r\n",
     431),
    (b"POST /onvif/device_service HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n",
     413),
    (b"POST /onvif/device_service HTTP/1.1\r\nHost: x\r\nContent-Length: -4\r\n\r\n", 400),
    (b"\x16\x03\x01 not HTTP at all\r\n\r\n", 400),
]


def case_http_refused(site):
    gateway, _, device = start(site)
    for request, status in HTTP_REFUSED:
        with socket.create_connection(("127.0.0.1", device.port), timeout=DEADLINE) as s:
            s.sendall(request)
            answer = b""
            while True:
                part = s.recv(65536)
                if not part:
                    break
                answer += part
        head, _, body = answer.partition(b"\r\n\r\n")
        check(head.startswith(f"HTTP/1.1 {status} ".encode()), f"{request[:40]!r}: {head[:80]!r}")
        check(b"Connection: close" in head, f"{request[:40]!r} keeps the connection: {head!r}")
        check(body_element(body.decode()).tag == f"{{{SOAP}}}Fault",
              f"{request[:40]!r}: not a SOAP fault: {body[:200]!r}")
    status, _ = device.call("tds", "GetSystemDateAndTime", signed=False)
    check(status == 200, f"still serving: {status}")
    gateway.ok("GET", "/api/lines")


if __name__ == "__main__":
    sys.exit(onvif_schema.main(globals()))
