#!/usr/bin/env python3
"""ptzd against hostile and careless input: text that is not UTF-8 or holds
control characters, refused where it enters (the API, ONVIF, the state file)
while the gateway keeps serving; and requests from a web page that is not
the gateway's own, refused by Origin, Content-Type and Host.

    e2e_input.py --bin BUILD_DIR CASE
"""
import os
import socket
import sqlite3
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
sys.path.insert(0, os.path.join(HERE, "support"))
from e2e_support import check  # noqa: E402
from ptzd_site import (DEADLINE, VMS, WebSocket, one_line, onvif_port,  # noqa: E402
                       run_cases, signed_ptz_call, start_stops, write_secret)


def check_still_moves(gateway, roof, what):
    """ptzd outlived what it was sent: it answers, and a move goes out."""
    time.sleep(1.5)  # the abort it used to meet came within this
    if gateway.process.poll() is not None:
        check(False, f"ptzd ended after {what}: {gateway.err.rest()}")
    gateway.ok("POST", "/api/cameras/gate/move", {"direction": "right", "timeout_ms": 60000})
    check(roof.frame(f"the move after {what}")["command"] == "CMD_RIGHT", f"move after {what}")
    gateway.ok("POST", "/api/cameras/gate/stop")
    check(roof.frame(f"the stop after {what}")["command"] == "CMD_STOP", f"stop after {what}")


def preset_names(gateway):
    return gateway.ok("GET", "/api/cameras/gate")["presets"]


def case_onvif_text(site):
    """A preset name over ONVIF that is no UTF-8 once decoded, or in an
    encoding ptzd does not read, is a fault; Latin-1 is converted."""
    users = write_secret(os.path.join(site.work, "users"), f"{VMS[0]}:{VMS[1]}\n")
    roof, text = one_line(site, onvif=f'users = "{users}"')
    gateway = site.ptzd(text)
    port = onvif_port(gateway, "gate")
    start_stops(roof, [1])

    def set_preset(name, encoding="UTF-8"):
        return signed_ptz_call(port, "SetPreset", f"<PresetName>{name}</PresetName>", *VMS,
                               encoding=encoding)

    refused = [
        ("x&#x110000;", "UTF-8", "past U+10FFFF"),
        ("x&#xD800;", "UTF-8", "a surrogate"),
        ("a\x1bb", "UTF-8", "a control character"),
        ("a&#x85;b", "UTF-8", "a C1 control character"),
        ("cafe", "Shift_JIS", "an encoding not read"),
    ]
    for name, encoding, what in refused:
        status, answer = set_preset(name, encoding)
        check(status == 400 and "Fault" in answer, f"{what}: {status} {answer[:300]}")
    check(preset_names(gateway) == {}, f"a refused name was kept: {preset_names(gateway)}")
    # Latin-1 bytes as they came: 0xE9 for the é.
    status, answer = set_preset("caf\u00e9", "ISO-8859-1")
    check(status == 200, f"Latin-1: {status} {answer[:300]}")
    check(roof.frame("the stored preset")["command"] == "CMD_SET_PRESET", "the store went out")
    check(list(preset_names(gateway).values()) == ["caf\u00e9"], f"{preset_names(gateway)}")
    check_still_moves(gateway, roof, "the ONVIF names")
    code, _ = gateway.stop()
    check(code == 0, f"ptzd exit {code}")


def case_api_text(site):
    """A preset name with a control character, or a body that is not UTF-8,
    is a 400 over HTTP; a WebSocket command naming such a camera is refused
    on the socket."""
    roof, text = one_line(site)
    gateway = site.ptzd(text)
    start_stops(roof, [1])
    json_type = {"Content-Type": "application/json"}
    for body, what in [('{"name": "a\\u0007b"}', "BEL"), ('{"name": "a\\u009bb"}', "CSI"),
                       (b'{"name": "caf\xe9"}', "Latin-1 bytes"),
                       (b'{"name": "x\xf4\x90\x80\x80"}', "past U+10FFFF")]:
        status, answer = gateway.call("PUT", "/api/cameras/gate/presets/3", body, json_type)
        check(status == 400 and "error" in answer, f"{what}: {status} {answer}")
    check(preset_names(gateway) == {}, f"a refused name was kept: {preset_names(gateway)}")
    gateway.ok("PUT", "/api/cameras/gate/presets/3", {"name": "caf\u00e9 \u2192 gate"})
    check(preset_names(gateway) == {"3": "caf\u00e9 \u2192 gate"}, f"{preset_names(gateway)}")
    events = WebSocket(gateway.port)
    events.send({"type": "stop", "camera": "ga\u0000te", "id": 1})
    reply = events.reply()
    check(reply["status"] in (400, 404) and reply["id"] == 1, f"the socket's reply: {reply}")
    events.close()
    check_still_moves(gateway, roof, "the API's names")
    gateway.stop()


def case_state_file_bad_row(site):
    """A row of the state file that holds no valid name is left out at start
    with a warning; the good rows and the camera carry on."""
    roof, text = one_line(site)
    gateway = site.ptzd(text)
    start_stops(roof, [1])
    gateway.ok("PUT", "/api/cameras/gate/presets/5", {"name": "kept"})
    gateway.stop()
    with sqlite3.connect(os.path.join(site.work, "ptzd.db")) as db:
        for number, hex_name in [(4, "78F4908080"), (6, "610762"), (7, "E9")]:
            db.execute("INSERT INTO preset(camera, number, name) "
                       f"VALUES ('gate', ?, CAST(X'{hex_name}' AS TEXT))", (number,))
    db.close()
    again = site.ptzd(text)
    for number in (4, 6, 7):
        warning = again.err.wait_for(lambda line, n=number: f"preset {n} skipped" in line,
                                     f"the warning for row {number}")
        check("camera gate" in warning, warning)
    start_stops(roof, [1], "the restart")
    check(preset_names(again) == {"5": "kept"}, f"after the restart: {preset_names(again)}")
    check_still_moves(again, roof, "a start with bad rows")
    code, _ = again.stop()
    check(code == 0, f"ptzd exit {code}")


def upgrade_status(port, host, origin):
    """The status line's code of a WebSocket upgrade with these headers."""
    with socket.create_connection(("127.0.0.1", port), timeout=DEADLINE) as s:
        s.sendall((f"GET /api/events HTTP/1.1\r\nHost: {host}\r\nOrigin: {origin}\r\n"
                   "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                   "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        return int(s.recv(64).split(b" ")[1])


def case_foreign_pages(site):
    """On the default gateway (loopback, no users), a page from elsewhere the
    operator visits cannot move a camera: its cross-origin POST, its
    WebSocket and its rebound name are refused; the gateway's own page is
    served, and its JSON calls and WebSocket work."""
    roof, text = one_line(site)
    gateway = site.ptzd(text)
    start_stops(roof, [1])
    own = f"127.0.0.1:{gateway.port}"
    move = '{"direction": "right", "timeout_ms": 60000}'
    refused = [
        ({"Origin": "http://evil.example", "Content-Type": "text/plain"}, 403),
        ({"Origin": "null", "Content-Type": "application/json"}, 403),
        ({"Origin": f"http://{own}", "Content-Type": "text/plain"}, 415),
        ({"Content-Type": "application/x-www-form-urlencoded"}, 415),
        ({"Host": f"evil.example:{gateway.port}", "Origin": f"http://evil.example:{gateway.port}",
          "Content-Type": "application/json"}, 421),
    ]
    for headers, status in refused:
        got, answer = gateway.call("POST", "/api/cameras/gate/move", move, headers)
        check(got == status and "error" in answer, f"{headers}: {got} {answer}")
    check(roof.quiet(0.5), "a refused move reached the camera")
    for path in ("/", "/api/cameras"):
        got, _ = gateway.call("GET", path, headers={"Host": f"rebound.example:{gateway.port}"})
        check(got == 421, f"GET {path} under a rebound name: {got}")
    check(upgrade_status(gateway.port, own, "http://evil.example") == 403, "a foreign socket")
    # The page as a browser loads it and calls from it.
    for host in (own, f"localhost:{gateway.port}"):
        got, page = gateway.call("GET", "/", headers={"Host": host})
        check(got == 200 and "<html" in page.lower(), f"the page from {host}: {got}")
    check(upgrade_status(gateway.port, own, f"http://{own}") == 101, "the page's socket")
    gateway.ok("POST", "/api/cameras/gate/move", move,
               {"Origin": f"http://{own}", "Content-Type": "application/json"})
    check(roof.frame("the page's move")["command"] == "CMD_RIGHT", "the page's move")
    gateway.stop()


def case_behind_a_proxy(site):
    """Behind a reverse proxy named in [server] origins and hostnames, the
    page and its socket work whether the proxy passes its Host on or not."""
    roof, text = one_line(site, server='origins = ["https://cams.example.com"]\n'
                                       'hostnames = ["cams.example.com"]')
    gateway = site.ptzd(text)
    start_stops(roof, [1])
    page = "https://cams.example.com"
    for host in ("cams.example.com", f"127.0.0.1:{gateway.port}"):
        got, _ = gateway.call("GET", "/", headers={"Host": host})
        check(got == 200, f"the page for Host {host}: {got}")
        check(upgrade_status(gateway.port, host, page) == 101, f"the socket for Host {host}")
        gateway.ok("POST", "/api/cameras/gate/stop", "{}",
                   {"Host": host, "Origin": page, "Content-Type": "application/json"})
        check(roof.frame(f"the stop for Host {host}")["command"] == "CMD_STOP", host)
    got, _ = gateway.call("GET", "/", headers={"Host": "other.example.com"})
    check(got == 421, f"a name not listed: {got}")
    check(upgrade_status(gateway.port, "cams.example.com", "https://other.example.com") == 403,
          "an origin not listed")
    gateway.stop()


if __name__ == "__main__":
    sys.exit(run_cases(globals()))
