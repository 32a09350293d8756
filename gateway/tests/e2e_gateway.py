#!/usr/bin/env python3
"""End-to-end runs of ptzd: a line on a socat pseudo-terminal pair and a line
on a TCP device server, both with ptzsim --json on the far end; every call
checked against the frames ptzsim decodes.

    e2e_gateway.py --bin BUILD_DIR CASE
    e2e_gateway.py --list   (every case, with what it needs: the CMake list of tests)

Every wait is bounded and ends on an event, never on a guess.
"""
import argparse
import base64
import http.client
import json
import os
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
sys.path.insert(0, os.path.join(HERE, "support"))
from ptzd_site import (DEADLINE, PRESETS, Site, WebSocket, check_idle_crowd,  # noqa: E402
                       closed_by_peer, free_port, idle_connections, line_table, onvif_port,
                       signed_ptz_call, site_config, start_stops, wait_until, write_secret)
from e2e_support import check, needs, run_case_or_list  # noqa: E402


def config(serial_device, tcp_port):
    return site_config(
        line_table("roof", ("gate", 1, PRESETS), ("yard", 2), serial=serial_device),
        line_table("tower", ("mast", 7, "key = 70"), tcp=tcp_port))


def one_line(site, server="", onvif=None):
    """ptzsim on a socat pair and the configuration of its line, roof, with
    one camera, gate at address 1: (the sim, the text)."""
    a, b = site.pty_pair()
    roof = site.serial_sim(a)
    return roof, site_config(line_table("roof", ("gate", 1), serial=b), server=server, onvif=onvif)


# A line of one simulated camera, for the cases that need no wire.
SIMULATED = line_table("roof", ("gate", 1), simulated=True)

# The ONVIF user of the cases that drive a camera as a video-management system does.
VMS = ("vms", "a-long-random-password")


def onvif_call(port, operation, inner, user, password):
    """A signed PTZ call that must succeed: the answer's text."""
    status, text = signed_ptz_call(port, operation, inner, user, password)
    check(status == 200, f"ONVIF {operation}: {status} {text[:400]}")
    return text


def two_lines(site):
    a, b = site.pty_pair()
    roof = site.serial_sim(a)
    tower, port = site.tcp_sim()
    gateway = site.ptzd(config(b, port))
    tower.err.wait_for(lambda l: "connected" in l, "ptzd connecting to the device server")
    start_stops(roof, [1, 2])
    start_stops(tower, [7])
    return gateway, roof, tower, port


def case_api(site):
    gateway, roof, tower, _ = two_lines(site)
    cameras = gateway.ok("GET", "/api/cameras")
    check([c["name"] for c in cameras] == ["gate", "yard", "mast"], f"order: {cameras}")
    check(cameras[2]["line"] == "tower" and cameras[2]["key"] == 70, f"mast: {cameras[2]}")
    check(cameras[0]["presets"] == {"1": "entrance", "2": "car park"}, "presets from the file")

    # Each call and the frames ptzsim decodes for it.
    calls = [
        ("POST", "/api/cameras/gate/move", {"direction": "left", "timeout_ms": 5000}, roof,
         ["CMD_LEFT"]),
        ("POST", "/api/cameras/gate/stop", None, roof, ["CMD_STOP"]),
        ("POST", "/api/cameras/yard/move",
         {"direction": "up-right", "pan_speed": 100, "tilt_speed": 50}, roof, ["CMD_UP_RIGHT"]),
        ("POST", "/api/cameras/yard/stop", None, roof, ["CMD_STOP"]),
        ("POST", "/api/cameras/mast/presets/3/store", {"name": "mast top"}, tower,
         ["CMD_SET_PRESET"]),
        ("POST", "/api/cameras/mast/presets/3/goto", None, tower, ["CMD_GOTO_PRESET"]),
        ("PUT", "/api/cameras/mast/speed", {"pan": 120, "tilt": 30}, tower, []),
        ("POST", "/api/cameras/mast/aux/14", {"on": True}, tower, ["CMD_AUX14_ON"]),
        ("POST", "/api/cameras/mast/aux/13", {"on": False}, tower, ["CMD_AUX13_OFF"]),
        ("POST", "/api/cameras/gate/tour", {"steps": [{"preset": 1, "pan": 50, "tilt": 50, "dwell": 1},
                                                      {"preset": 2, "pan": 50, "tilt": 50, "dwell": 1}]}, roof,
         ["CMD_GOTO_PRESET", "CMD_GOTO_PRESET"]),
    ]
    # Every direction the API names reaches the wire as its own move.
    for direction in ("up", "down", "left", "right", "up-left", "up-right", "down-left",
                      "down-right"):
        calls.insert(0, ("POST", "/api/cameras/gate/move", {"direction": direction}, roof,
                         ["CMD_" + direction.upper().replace("-", "_")]))
    for method, path, body, sim, expected in calls:
        gateway.ok(method, path, body)
        got = sim.commands(len(expected))
        check(got == expected, f"{method} {path}: {got}, expected {expected}")

    yard = tower_frame = None
    gate = gateway.ok("GET", "/api/cameras/gate")
    check(gate["activity"] == "touring" and gate["tour"]["step"] in (0, 1), f"tour: {gate}")
    gateway.ok("DELETE", "/api/cameras/gate/tour")
    gate = gateway.ok("GET", "/api/cameras/gate")
    check(gate["activity"] == "idle" and gate["tour"] is None, f"tour stopped: {gate}")
    # The operator's speed, not the last step's, after a tour.
    check((gate["speed"]["pan"], gate["speed"]["tilt"]) == (78, 78), f"speed after the tour: {gate}")

    # Speeds reach the wire scaled: 100 -> 63, 50 -> 31.
    yard = gateway.ok("GET", "/api/cameras/yard")
    check(yard["speed"] == {"pan": 100, "tilt": 50, "pan_byte": 63, "tilt_byte": 31},
          f"yard speed: {yard}")
    mast = gateway.ok("GET", "/api/cameras/mast")
    check(mast["speed"] == {"pan": 120, "tilt": 30, "pan_byte": 75, "tilt_byte": 18},
          f"mast speed: {mast}")
    check(mast["presets"].get("3") == "mast top", f"stored name: {mast}")
    gateway.ok("POST", "/api/cameras/mast/move", {"direction": "down", "timeout_ms": 5000})
    frame = tower.frame("mast down")
    check(frame["command"] == "CMD_DOWN" and frame["address"] == 7, f"mast: {frame}")
    check(frame["hex"].split()[6] == "12", f"tilt 30 scales to 0x12: {frame}")
    gateway.ok("POST", "/api/cameras/mast/stop")
    check(tower.frame()["command"] == "CMD_STOP", "mast stop")

    gateway.ok("PUT", "/api/cameras/gate/presets/2", {"name": "drive"})
    gateway.ok("DELETE", "/api/cameras/gate/presets/1")
    check(gateway.ok("GET", "/api/cameras/gate")["presets"] == {"2": "drive"}, "renamed, removed")

    lines = gateway.ok("GET", "/api/lines")
    check([l["name"] for l in lines] == ["roof", "tower"], f"lines: {lines}")
    check(all(l["state"] == "up" for l in lines), f"lines up: {lines}")
    check(lines[0]["bytes_sent"] == 11 * lines[0]["frames_sent"], f"bytes: {lines[0]}")
    status, metrics = gateway.call("GET", "/metrics")
    check(status == 200 and 'ptzd_line_frames_sent_total{line="tower"}' in metrics, "metrics")
    code, took = gateway.stop()
    check(code == 0, f"ptzd exit {code}")


def case_deadman(site):
    gateway, roof, tower, _ = two_lines(site)
    # Wide enough that a loaded machine still renews in time, short enough
    # that a lost stop shows.
    timeout = 1.0
    move = {"direction": "left", "timeout_ms": int(timeout * 1000)}
    start = time.monotonic()
    gateway.ok("POST", "/api/cameras/yard/move", move)
    check(roof.frame()["command"] == "CMD_LEFT", "the move")
    sent = start
    # Renewed twice: the stop comes a timeout after the last renewal.
    for _ in range(2):
        time.sleep(0.25)
        late = time.monotonic() - sent
        check(late < timeout, f"renewal {late:.3f} s after the last: machine too slow")
        sent = time.monotonic()
        gateway.ok("POST", "/api/cameras/yard/move", move)
        renewed = time.monotonic()
    stop = roof.frame("the dead-man stop")
    stopped = time.monotonic()
    check(stop["command"] == "CMD_STOP", f"dead-man: {stop}")
    # The server took the renewal between sent and renewed.
    check(stopped - sent >= timeout, f"stop {stopped - sent:.3f} s after the last renewal")
    check(stopped - renewed <= timeout + 2.0, f"stop {stopped - renewed:.3f} s after the last renewal")
    check(stopped - start >= timeout + 0.5, "renewals extended the move")
    check(gateway.ok("GET", "/api/cameras/yard")["activity"] == "idle", "idle after")

    # A move tied to a WebSocket stops when the socket closes.
    ws = WebSocket(gateway.port)
    hello = ws.message()
    check(hello["type"] == "hello" and hello["session"], f"hello: {hello}")
    snapshot = [ws.message() for _ in range(5)]
    check([m["type"] for m in snapshot] == ["camera"] * 3 + ["line"] * 2, f"snapshot {snapshot}")
    gateway.ok("POST", "/api/cameras/gate/move", {"direction": "right", "timeout_ms": 60000},
               {"X-Ptz-Session": hello["session"]})
    check(roof.frame()["command"] == "CMD_RIGHT", "session move")
    # The yard's stop may still be on its way to this new socket.
    events = []
    while len(events) < 2:
        event = ws.message()
        about = event.get("camera")
        if (about["name"] if isinstance(about, dict) else about) == "gate":
            events.append(event)
    types = sorted(e["type"] for e in events)
    check(types == ["camera", "frame"], f"live events: {events}")
    frame = next(e for e in events if e["type"] == "frame")
    check(frame["camera"] == "gate" and frame["hex"].startswith("A0 01"), f"frame event {frame}")
    ws.close()
    check(roof.frame("stop at close")["command"] == "CMD_STOP", "stop when the socket closed")
    gateway.stop()


def case_ws_commands(site):
    """Moves, renewals and stops over /api/events, answered on the socket."""
    gateway, roof, tower, _ = two_lines(site)
    ws = WebSocket(gateway.port)
    check(ws.message()["type"] == "hello", "hello first")
    move = {"type": "move", "camera": "gate", "direction": "left", "timeout_ms": 60000}
    ws.send({**move, "id": 1})
    check(ws.reply() == {"type": "reply", "id": 1, "status": 204}, "move answered")
    check(roof.frame()["command"] == "CMD_LEFT", "the move on the wire")
    # A renewal sends nothing: the next frame is the stop.
    ws.send({**move, "id": "renew"})
    check(ws.reply() == {"type": "reply", "id": "renew", "status": 204}, "renewal answered")
    ws.send({"type": "stop", "camera": "gate", "id": 3})
    check(ws.reply()["status"] == 204, "stop answered")
    check(roof.frame("the stop")["command"] == "CMD_STOP", "the stop after the renewal")
    check(gateway.ok("GET", "/api/cameras/gate")["activity"] == "idle", "idle after the stop")

    # Bad commands get a reply with the problem named, and the socket stays.
    for message, status, words in [
        ("not json", 400, "JSON object"),
        ([1, 2], 400, "JSON object"),
        ({"camera": "gate", "id": 4}, 400, "type"),
        ({"type": "jump", "camera": "gate", "id": 5}, 400, "move or stop"),
        ({"type": "move", "direction": "left", "id": 6}, 400, "camera"),
        ({"type": "move", "camera": "nope", "direction": "left", "id": 7}, 404, "nope"),
        ({"type": "move", "camera": "gate", "direction": "sideways", "id": 8}, 400, "direction"),
        ({"type": "move", "camera": "gate", "direction": "up", "timeout_ms": 0, "id": 9}, 400,
         "timeout_ms"),
        ({"type": "move", "camera": "gate", "direction": "up", "session": "x", "id": 10}, 400,
         "session"),
        ({"type": "stop", "camera": "gate", "speed": 1, "id": 11}, 400, "speed"),
        ({"type": "stop", "camera": "gate", "id": [1]}, 400, "id"),
    ]:
        ws.send(message)
        reply = ws.reply()
        check(reply["status"] == status and words in reply.get("error", ""),
              f"{message!r}: {reply}")
        if isinstance(message, dict) and isinstance(message.get("id"), int):
            check(reply.get("id") == message["id"], f"{message!r}: id {reply}")
    check(gateway.ok("GET", "/api/cameras/gate")["activity"] == "idle", "no bad command moved")

    # A move over the socket is the socket's: it stops when the socket closes.
    ws.send({**move, "camera": "yard", "direction": "up", "id": 12})
    check(ws.reply()["status"] == 204, "yard's move answered")
    check(roof.frame("yard up")["command"] == "CMD_UP", "yard's move on the wire")
    ws.close()
    check(roof.frame("stop at close")["command"] == "CMD_STOP", "stop when the socket closed")
    gateway.stop()


def case_reconnect(site):
    gateway, roof, tower, port = two_lines(site)
    gateway.ok("POST", "/api/cameras/mast/move", {"direction": "up", "timeout_ms": 60000})
    check(tower.frame()["command"] == "CMD_UP", "move before the drop")
    tower.close()
    # The line goes down: commands fail at once with the reason.
    wait_until(lambda: gateway.ok("GET", "/api/lines")[1]["state"] != "up", "the line down")
    status, answer = gateway.call("POST", "/api/cameras/mast/presets/1/goto")
    check(status == 503 and "tower" in answer["error"], f"error names the line: {answer}")
    check(gateway.ok("GET", "/api/cameras/mast")["activity"] == "moving", "still moving")
    # The other line is not affected.
    gateway.ok("POST", "/api/cameras/gate/presets/1/goto")
    check(roof.frame()["command"] == "CMD_GOTO_PRESET", "roof still works")

    tower, _ = site.tcp_sim(port)
    first = tower.frame("the first frame after the reconnect")
    check(first["command"] == "CMD_STOP" and first["address"] == 7, f"stop first: {first}")
    wait_until(lambda: gateway.ok("GET", "/api/lines")[1]["state"] == "up", "the line back", 0.05)
    line = gateway.ok("GET", "/api/lines")[1]
    check(line["reconnects"] >= 1 and line["errors"] >= 1, f"counted: {line}")
    check(line["last_error"] is None, f"an error of the past shown as now: {line}")
    gateway.ok("POST", "/api/cameras/mast/presets/1/goto")
    check(tower.frame()["command"] == "CMD_GOTO_PRESET", "commands work again")
    gateway.stop()


def case_sigterm(site):
    gateway, roof, tower, _ = two_lines(site)
    gateway.ok("POST", "/api/cameras/gate/move", {"direction": "down", "timeout_ms": 60000})
    gateway.ok("POST", "/api/cameras/mast/tour", {"steps": [{"preset": 1, "dwell": 5}]})
    check(roof.frame()["command"] == "CMD_DOWN", "gate moving")
    check(tower.frame()["command"] == "CMD_GOTO_PRESET", "mast touring")
    code, took = gateway.stop()
    check(code == 0, f"exit {code}")
    check(took < 2.0, f"took {took:.2f} s")
    check(roof.frame("the stop at SIGTERM")["command"] == "CMD_STOP", "gate stopped")
    check(tower.frame("the tour's stop at SIGTERM")["command"] == "CMD_STOP", "mast stopped")
    check(tower.quiet(0.3), "no tour frame after SIGTERM")


def case_stop_after_other(site):
    """A stop reaches the wire even when the last command of a move was no move:
    an aux switch, a preset stored, a preset never stored called."""
    a, b = site.pty_pair()
    roof = site.serial_sim(a)
    gateway = site.ptzd(site_config(line_table("roof", ("gate", 1), serial=b),
                                    line_table("model", ("dock", 3), simulated=True)))
    start_stops(roof, [1])
    # The module's own stop, to hold the gateway's against.
    gateway.ok("POST", "/api/cameras/gate/move", {"direction": "left", "timeout_ms": 60000})
    check(roof.frame()["command"] == "CMD_LEFT", "the first move")
    gateway.ok("POST", "/api/cameras/gate/stop")
    module_stop = roof.frame("the module's stop")["hex"]
    between = [("/api/cameras/gate/aux/13", {"on": True}, "CMD_AUX13_ON"),
               ("/api/cameras/gate/presets/4/store", None, "CMD_SET_PRESET")]
    for path, body, command in between:
        for end in ("stop", "dead-man"):
            timeout = 60000 if end == "stop" else 400
            gateway.ok("POST", "/api/cameras/gate/move", {"direction": "left", "timeout_ms": timeout})
            check(roof.frame()["command"] == "CMD_LEFT", f"{command}, {end}: the move")
            gateway.ok("POST", path, body)
            check(roof.frame()["command"] == command, f"{command}, {end}: the command between")
            if end == "stop":
                gateway.ok("POST", "/api/cameras/gate/stop")
            stop = roof.frame(f"the stop after {command} ({end})")
            check(stop["hex"] == module_stop, f"{command}, {end}: {stop}, want {module_stop}")
            check(gateway.ok("GET", "/api/cameras/gate")["activity"] == "idle", "idle")
    # A preset never stored leaves a dome turning: the move ends first.
    gateway.ok("POST", "/api/cameras/gate/move", {"direction": "left", "timeout_ms": 60000})
    check(roof.frame()["command"] == "CMD_LEFT", "the move before the call")
    gateway.ok("POST", "/api/cameras/gate/presets/9/goto")
    got = [roof.frame() for _ in range(2)]
    check([f["command"] for f in got] == ["CMD_STOP", "CMD_GOTO_PRESET"], f"goto: {got}")
    check(gateway.ok("GET", "/api/cameras/gate")["activity"] == "idle", "idle after the call")
    # A stop is a stop, for a camera seen idle too.
    gateway.ok("POST", "/api/cameras/gate/stop")
    check(roof.frame("a stop while idle")["hex"] == module_stop, "stop while idle")

    # The simulated line: its camera model stops turning.
    def done(line):  # every frame taken in is on the wire or superseded
        return line["frames_sent"] + line["frames_superseded"]

    before = done(gateway.ok("GET", "/api/lines")[1])
    gateway.ok("POST", "/api/cameras/dock/move", {"direction": "left", "timeout_ms": 60000})
    gateway.ok("POST", "/api/cameras/dock/aux/14", {"on": True})
    gateway.ok("POST", "/api/cameras/dock/stop")
    wait_until(lambda: done(gateway.ok("GET", "/api/lines")[1]) >= before + 3,
               "the simulated line's three frames done")
    held = gateway.ok("GET", "/api/cameras/dock")["position"]
    time.sleep(0.3)
    now = gateway.ok("GET", "/api/cameras/dock")["position"]
    check(now == held, f"the model still turns: {held} then {now}")
    gateway.stop()


def case_restart(site):
    """A ptzd killed while a camera moves: the next one stops every camera
    before it serves a client, on a line up at start and on one that comes
    up later."""
    tower, port = site.tcp_sim(0, "127.0.0.1", "--keep-listening")
    late_port = free_port()
    text = site_config(line_table("tower", ("mast", 7), ("pole", 8), tcp=port),
                       line_table("late", ("far", 3), tcp=late_port))
    gateway = site.ptzd(text)
    start_stops(tower, [7, 8])
    gateway.ok("POST", "/api/cameras/mast/move", {"direction": "up", "timeout_ms": 60000})
    check(tower.frame()["command"] == "CMD_UP", "mast moves up")
    gateway.process.kill()
    gateway.process.wait(timeout=DEADLINE)
    again = site.ptzd(text)
    # The stops went out before the address was printed; a call now comes after them.
    again.ok("POST", "/api/cameras/pole/presets/1/goto")
    start_stops(tower, [7, 8], "the restart")
    check(tower.frame()["command"] == "CMD_GOTO_PRESET", "the call after the stops")
    check(again.ok("GET", "/api/cameras/mast")["activity"] == "idle", "mast idle")
    # A line down at start: its camera is stopped first thing when it comes up.
    late, _ = site.tcp_sim(late_port)
    start_stops(late, [3], "the late line")
    again.stop()


def case_speed_kept(site):
    """The operator's speed is the speed: after a tour, and after an ONVIF
    move with its own velocity, the next move goes out at it, and GET says so."""
    users = write_secret(os.path.join(site.work, "users"), f"{VMS[0]}:{VMS[1]}\n")
    roof, text = one_line(site, onvif=f'users = "{users}"')
    gateway = site.ptzd(text)
    port = onvif_port(gateway, "gate")
    start_stops(roof, [1])
    gateway.ok("PUT", "/api/cameras/gate/speed", {"pan": 100, "tilt": 50})
    operator = {"pan": 100, "tilt": 50, "pan_byte": 63, "tilt_byte": 31}

    def next_move_at_operator_speed(after):
        check(gateway.ok("GET", "/api/cameras/gate")["speed"] == operator, f"GET after {after}")
        gateway.ok("POST", "/api/cameras/gate/move", {"direction": "right", "timeout_ms": 60000})
        frame = roof.frame(f"the move after {after}")
        check(frame["command"] == "CMD_RIGHT", f"after {after}: {frame}")
        check(frame["hex"].split()[5:7] == ["3F", "1F"], f"speed after {after}: {frame}")
        gateway.ok("POST", "/api/cameras/gate/stop")
        check(roof.frame()["command"] == "CMD_STOP", f"stop after {after}")

    gateway.ok("POST", "/api/cameras/gate/tour",
               {"steps": [{"preset": 1, "pan": 20, "tilt": 20, "dwell": 1}]})
    check(roof.frame("the tour's step")["command"] == "CMD_GOTO_PRESET", "the tour ran")
    gateway.ok("DELETE", "/api/cameras/gate/tour")
    next_move_at_operator_speed("a tour")

    onvif_call(port, "ContinuousMove",
               '<Velocity><tt:PanTilt x="-0.2" y="0"/></Velocity><Timeout>PT10S</Timeout>', *VMS)
    frame = roof.frame("the ONVIF move")
    check(frame["command"] == "CMD_LEFT" and frame["hex"].split()[5] != "3F", f"ONVIF: {frame}")
    check(gateway.ok("GET", "/api/cameras/gate")["speed"] == operator, "GET during the ONVIF move")
    onvif_call(port, "Stop", "<PanTilt>true</PanTilt><Zoom>true</Zoom>", *VMS)
    check(roof.frame("the ONVIF stop")["command"] == "CMD_STOP", "ONVIF stop")
    next_move_at_operator_speed("an ONVIF move")
    gateway.stop()


def case_signals(site):
    """Every signal that would end ptzd ends it as SIGTERM does: the moving
    camera stopped first, exit 0 within 2 s."""
    for number in (signal.SIGINT, signal.SIGQUIT, signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM,
                   signal.SIGPIPE, signal.SIGRTMIN + 3):
        roof, text = one_line(site)
        gateway = site.ptzd(text)
        start_stops(roof, [1])
        gateway.ok("POST", "/api/cameras/gate/move", {"direction": "up", "timeout_ms": 60000})
        check(roof.frame()["command"] == "CMD_UP", "gate moving")
        name = signal.Signals(number).name if number in signal.Signals._value2member_map_ \
            else f"signal {number}"
        start = time.monotonic()
        gateway.process.send_signal(number)
        if number == signal.SIGPIPE:
            # Ignored: a closed socket or pipe is an error where it is written.
            check(gateway.process.poll() is None and roof.quiet(0.3), "SIGPIPE ended ptzd")
            gateway.ok("GET", "/api/cameras")
            code, took = gateway.stop()
        else:
            code = gateway.process.wait(timeout=DEADLINE)
            took = time.monotonic() - start
        check(code == 0, f"{name}: exit {code}")
        check(took < 2.0, f"{name}: took {took:.2f} s")
        check(roof.frame(f"the stop at {name}")["command"] == "CMD_STOP", f"{name}: stopped")


def case_reload(site):
    """SIGHUP: the file read again; what changed is stopped and made anew,
    what did not is left alone; a file with errors changes nothing."""
    a, b = site.pty_pair()
    roof = site.serial_sim(a)
    tower, port = site.tcp_sim()
    token_file = write_secret(os.path.join(site.work, "token"), "the-first-token-0123456789\n")
    server = f'token_file = "{token_file}"'
    gateway = site.ptzd(site_config(line_table("roof", ("gate", 1, PRESETS), ("yard", 2), serial=b),
                                    line_table("tower", ("mast", 7), tcp=port), server=server))
    tower.err.wait_for(lambda l: "connected" in l, "ptzd connecting to the tower")
    start_stops(roof, [1, 2])
    start_stops(tower, [7])
    first = {"Authorization": "Bearer the-first-token-0123456789"}
    gateway.ok("PUT", "/api/cameras/gate/presets/5", {"name": "by a client"}, first)
    gateway.ok("POST", "/api/cameras/gate/move", {"direction": "left", "timeout_ms": 60000}, first)
    gateway.ok("POST", "/api/cameras/yard/move", {"direction": "up", "timeout_ms": 60000}, first)
    check(sorted(roof.commands(2)) == ["CMD_LEFT", "CMD_UP"], "gate and yard moving")
    # ptzsim may print a frame before ptzd has counted it.
    def settled():
        roof_line = gateway.ok("GET", "/api/lines", None, first)[0]
        done = roof_line["frames_sent"] + roof_line["frames_superseded"]
        return roof_line if done == roof_line["frames_queued"] else None

    sent_before = wait_until(settled, "the roof line settled")["frames_sent"]

    new_tower, new_port = site.tcp_sim()
    renamed = 'presets = { 1 = "entrance", 2 = "drive", 3 = "gate post" }'
    after = site_config(line_table("roof", ("gate", 1, renamed), ("post", 3), serial=b),
                        line_table("tower", ("mast", 7), tcp=new_port),
                        line_table("model", ("extra", 4), simulated=True), server=server)
    with open(os.path.join(site.work, "site.toml"), "w") as f:
        f.write(after)
    write_secret(token_file, "the-second-token-0123456789\n")
    gateway.process.send_signal(signal.SIGHUP)
    gateway.err.wait_for(lambda l: "in use" in l, "the reload done")
    second = {"Authorization": "Bearer the-second-token-0123456789"}
    check(gateway.call("GET", "/api/cameras", None, first)[0] == 401, "the old token still works")
    cameras = gateway.ok("GET", "/api/cameras", None, second)
    check([c["name"] for c in cameras] == ["gate", "post", "mast", "extra"], f"cameras: {cameras}")
    # yard stopped as it went, post stopped as it came; gate left turning.
    frames = [roof.frame(f"roof frame {i + 1} of 2") for i in range(2)]
    check(sorted((f["command"], f["address"]) for f in frames) ==
          [("CMD_STOP", 2), ("CMD_STOP", 3)], f"roof at the reload: {frames}")
    check(roof.quiet(0.3), "more on the roof line than the two stops")
    gate = gateway.ok("GET", "/api/cameras/gate", None, second)
    check(gate["activity"] == "moving", f"gate touched: {gate}")
    check(gate["presets"] == {"1": "entrance", "2": "drive", "3": "gate post", "5": "by a client"},
          f"preset names: {gate['presets']}")
    end = time.monotonic() + DEADLINE
    while True:
        lines = gateway.ok("GET", "/api/lines", None, second)
        if lines[0]["frames_sent"] >= sent_before + 2 or time.monotonic() > end:
            break
        time.sleep(0.02)
    check([l["name"] for l in lines] == ["roof", "tower", "model"], f"lines: {lines}")
    check(lines[0]["frames_sent"] == sent_before + 2 and lines[0]["reconnects"] == 0,
          f"the roof line was reopened: {lines[0]}")
    # mast's line changed: its old line got a stop, its new one one at start.
    check(tower.frame("mast's stop on the old line")["command"] == "CMD_STOP", "old tower")
    new_tower.err.wait_for(lambda l: "connected" in l, "ptzd connecting to the new tower")
    start_stops(new_tower, [7], "the new tower")
    check(gateway.call("GET", "/api/cameras/yard", None, second)[0] == 404, "yard still there")
    gateway.ok("POST", "/api/cameras/post/presets/1/goto", None, second)
    check(roof.frame()["command"] == "CMD_GOTO_PRESET", "post works")
    gateway.ok("POST", "/api/cameras/extra/move", {"direction": "up"}, second)

    # A file with errors: named with its line, and nothing changes.
    with open(os.path.join(site.work, "site.toml"), "w") as f:
        f.write(after.replace("address = 3", "address = 300"))
    gateway.process.send_signal(signal.SIGHUP)
    error = gateway.err.wait_for(lambda l: "address must be" in l, "the error in the file")
    check("site.toml:" in error, f"no place in {error!r}")
    gateway.err.wait_for(lambda l: "in use is kept" in l, "the old configuration kept")
    cameras = gateway.ok("GET", "/api/cameras", None, second)
    check([c["name"] for c in cameras] == ["gate", "post", "mast", "extra"], "changed by a bad file")
    check(gateway.ok("GET", "/api/cameras/gate", None, second)["activity"] == "moving", "gate")
    code, took = gateway.stop()
    check(code == 0 and took < 2.0, f"exit {code} after {took:.2f} s")
    check(roof.frame("gate's stop at the end")["command"] == "CMD_STOP", "gate stopped at the end")


def case_state(site):
    """What clients told ptzd survives a crash: preset names and stored
    presets, the ONVIF home, the resting position, aux switches, the speed;
    a state file that cannot be used stops the start with a clear error."""
    tower, port = site.tcp_sim(0, "127.0.0.1", "--keep-listening")
    users = write_secret(os.path.join(site.work, "users"), f"{VMS[0]}:{VMS[1]}\n")
    text = site_config(line_table("tower", ("mast", 7, PRESETS), tcp=port),
                       onvif=f'users = "{users}"')
    login = VMS

    def start(config):
        gateway = site.ptzd(config)
        onvif = onvif_port(gateway, "mast")
        start_stops(tower, [7])
        return gateway, onvif

    gateway, onvif = start(text)
    gateway.ok("POST", "/api/cameras/mast/presets/4/store")
    check(gateway.ok("GET", "/api/cameras/mast")["presets"].get("4") == "",
          "a preset stored without a name is listed at once")
    gateway.ok("POST", "/api/cameras/mast/presets/5/store", {"name": "dock"})
    gateway.ok("PUT", "/api/cameras/mast/presets/1", {"name": "front"})
    gateway.ok("DELETE", "/api/cameras/mast/presets/2")
    onvif_call(onvif, "SetHomePosition", "", *login)
    gateway.ok("POST", "/api/cameras/mast/aux/14", {"on": True})
    gateway.ok("PUT", "/api/cameras/mast/speed", {"pan": 120, "tilt": 40})
    gateway.ok("POST", "/api/cameras/mast/move", {"direction": "up-right", "timeout_ms": 60000})
    time.sleep(0.3)
    gateway.ok("POST", "/api/cameras/mast/stop")
    commands = tower.commands(5)
    check(commands == ["CMD_SET_PRESET", "CMD_SET_PRESET", "CMD_SET_PRESET", "CMD_AUX14_ON",
                       "CMD_UP_RIGHT"], f"before the crash: {commands}")
    check(tower.frame("the stop")["command"] == "CMD_STOP", "the stop")
    # The model is at rest once the stop is on the wire; its place is kept off the hot path.
    def at_rest():
        mast = gateway.ok("GET", "/api/cameras/mast")
        time.sleep(0.1)
        return mast if gateway.ok("GET", "/api/cameras/mast")["position"] == mast["position"] \
            else None

    mast = wait_until(at_rest, "the model at rest", 0)
    time.sleep(0.2)
    gateway.process.kill()
    gateway.process.wait(timeout=DEADLINE)
    check(gateway.process.returncode == -signal.SIGKILL, "killed")

    gateway, onvif = start(text)
    again = gateway.ok("GET", "/api/cameras/mast")
    check(again["presets"] == {"1": "front", "4": "", "5": "dock", "255": "home"},
          f"presets after the crash: {again['presets']}")
    check(again["aux"] == {"13": False, "14": True, "15": False}, f"aux: {again['aux']}")
    check(again["speed"]["pan"] == 120 and again["speed"]["tilt"] == 40, f"speed: {again}")
    for axis in ("pan", "tilt"):
        check(abs(again["position"][axis] - mast["position"][axis]) < 0.01,
              f"position: {again['position']}, was {mast['position']}")
    check(mast["position"]["tilt"] > 1, f"the move did not show: {mast}")
    # ONVIF: a new preset takes a number the dome does not hold; home is still there.
    answer = onvif_call(onvif, "SetPreset", "<PresetName>new</PresetName>", *login)
    token = int(answer.split("PresetToken>")[1].split("<")[0])
    check(token not in (1, 4, 5, 255), f"SetPreset reused {token}")
    check(tower.frame()["hex"].split()[5] == f"{token:02X}", "the new preset stored")
    onvif_call(onvif, "GotoHomePosition", "", *login)
    home = tower.frame("the home call")
    check(home["command"] == "CMD_GOTO_PRESET" and home["hex"].split()[5] == "FF", f"home: {home}")
    # The next move at the kept speed: 120 scales to 0x4B.
    gateway.ok("POST", "/api/cameras/mast/move", {"direction": "right", "timeout_ms": 60000})
    frame = tower.frame("the move at the kept speed")
    check(frame["command"] == "CMD_RIGHT" and frame["hex"].split()[5] == "4B", f"speed: {frame}")
    gateway.stop()

    # A name the file changes while ptzd is down follows the file; the others stay.
    gateway, _ = start(text.replace('2 = "car park"', '2 = "car park", 3 = "roof"')
                       .replace('1 = "entrance"', '1 = "main"'))
    presets = gateway.ok("GET", "/api/cameras/mast")["presets"]
    check(presets == {"1": "main", "3": "roof", "4": "", "5": "dock", "255": "home",
                      str(token): "new"}, f"after the file changed: {presets}")
    gateway.stop()

    # A state file that cannot be used: a clear error, no start.
    with open(os.path.join(site.work, "junk.db"), "w") as f:
        f.write("not a database at all, just text that is long enough to be a header" * 20)
    for state, words in (("missing/ptzd.db", "does not exist"),
                         ("junk.db", "cannot be read as a database")):
        path = os.path.join(site.work, "bad.toml")
        with open(path, "w") as f:
            f.write(site_config(line_table("tower", ("mast", 7, PRESETS), tcp=port),
                                server=f'state = "{state}"', onvif=f'users = "{users}"'))
        run = subprocess.run([site.program("ptzd"), "--config", path], cwd=site.work,
                             capture_output=True, text=True, timeout=DEADLINE)
        check(run.returncode == 1 and words in run.stderr and state in run.stderr,
              f"{state}: exit {run.returncode}, {run.stderr!r}")


def case_state_kill(site):
    """kill -9 while ptzd writes its state, over and over: the file always
    opens, and every change answered before the kill is there after it."""
    text = site_config(line_table("model", ("dock", 1), simulated=True))
    import random
    import sqlite3
    chance = random.Random(int(os.environ.get("PTZ_KILL_SEED", "1")))
    rounds = int(os.environ.get("PTZ_KILL_ROUNDS", "12"))
    answered = {}  # preset to the last name answered with 204
    in_flight = {}
    writes = [0]
    end = time.monotonic() + 60
    for round in range(rounds):
        check(time.monotonic() < end, f"out of time after {round} rounds")
        gateway = site.ptzd(text)
        presets = gateway.ok("GET", "/api/cameras/dock")["presets"]
        for number, name in answered.items():
            check(presets.get(str(number)) in (name, in_flight.get(number)),
                  f"round {round}: preset {number} is {presets.get(str(number))!r}, "
                  f"answered {name!r}")
        stop = threading.Event()

        def write():
            connection = http.client.HTTPConnection("127.0.0.1", gateway.port, timeout=DEADLINE)
            n = 0
            try:
                while not stop.is_set():
                    number = n % 20 + 1
                    name = f"r{round}-{n}"
                    in_flight[number] = name
                    if n % 3 == 2:
                        connection.request("POST", f"/api/cameras/dock/aux/{13 + n % 3}",
                                           body=json.dumps({"on": n % 2 == 0}))
                    else:
                        connection.request("PUT", f"/api/cameras/dock/presets/{number}",
                                           body=json.dumps({"name": name}))
                    response = connection.getresponse()
                    response.read()
                    if response.status == 204:
                        writes[0] += 1
                        if n % 3 != 2:
                            answered[number] = name
                    n += 1
            except (OSError, http.client.HTTPException):
                pass  # killed mid-call

        writer = threading.Thread(target=write)
        writer.start()
        time.sleep(chance.uniform(0.05, 0.3))
        gateway.process.kill()
        gateway.process.wait(timeout=DEADLINE)
        stop.set()
        writer.join(timeout=DEADLINE)
        db = sqlite3.connect(os.path.join(site.work, "ptzd.db"))
        check(db.execute("PRAGMA integrity_check").fetchone()[0] == "ok", f"round {round}")
        db.close()
    print(f"state_kill: {rounds} kills during writes, {writes[0]} writes answered, "
          f"{len(answered)} presets checked after each restart")


MALFORMED = [
    # method, path, body, headers, status, words in the error
    ("GET", "/api/cameras/nobody", None, {}, 404, "nobody"),
    ("POST", "/api/cameras/gate/move", "{", {}, 400, "not valid JSON"),
    ("POST", "/api/cameras/gate/move", "[1]", {}, 400, "JSON object"),
    ("POST", "/api/cameras/gate/move", {}, {}, 400, "direction"),
    ("POST", "/api/cameras/gate/move", {"direction": "north"}, {}, 400, "direction"),
    ("POST", "/api/cameras/gate/move", {"direction": "up", "pan_speed": 256}, {}, 400,
     "pan_speed"),
    ("POST", "/api/cameras/gate/move", {"direction": "up", "pan_speed": -1}, {}, 400, "pan_speed"),
    ("POST", "/api/cameras/gate/move", {"direction": "up", "tilt_speed": 1.5}, {}, 400,
     "tilt_speed"),
    ("POST", "/api/cameras/gate/move", {"direction": "up", "timeout_ms": 60001}, {}, 400,
     "timeout_ms"),
    ("POST", "/api/cameras/gate/move", {"direction": "up", "timeout_ms": 0}, {}, 400,
     "timeout_ms"),
    ("POST", "/api/cameras/gate/move", {"direction": "up", "timeout_ms": 5e99}, {}, 400,
     "timeout_ms"),
    ("POST", "/api/cameras/gate/move", {"direction": "up", "pan_speed": -1e300}, {}, 400,
     "pan_speed"),
    ("POST", "/api/cameras/gate/move", {"direction": "up", "pan_speed": 18446744073709551615},
     {}, 400, "pan_speed"),
    ("POST", "/api/cameras/gate/move", {"direction": "up", "speed": 3}, {}, 400, "speed"),
    ("POST", "/api/cameras/gate/move", {"direction": 5}, {}, 400, "direction"),
    ("GET", "/api/cameras/gate/move", None, {}, 405, "POST"),
    ("DELETE", "/api/cameras", None, {}, 405, "GET"),
    ("POST", "/api/cameras/gate/presets/0/goto", None, {}, 404, "1 to 255"),
    ("POST", "/api/cameras/gate/presets/256/goto", None, {}, 404, "1 to 255"),
    ("POST", "/api/cameras/gate/presets/x/goto", None, {}, 404, "1 to 255"),
    ("PUT", "/api/cameras/gate/presets/1", {"name": 7}, {}, 400, "name"),
    ("PUT", "/api/cameras/gate/presets/1", {"name": "x" * 65}, {}, 400, "longer"),
    ("PUT", "/api/cameras/gate/speed", {"pan": 1}, {}, 400, "tilt"),
    ("POST", "/api/cameras/gate/tour", {"steps": []}, {}, 400, "steps"),
    ("POST", "/api/cameras/gate/tour", {"steps": [{"preset": 300}]}, {}, 400, "preset"),
    ("POST", "/api/cameras/gate/tour", {"steps": [{"dwell": 2}]}, {}, 400, "preset"),
    ("POST", "/api/cameras/gate/tour", {"steps": [{"preset": 1, "dwell": 0}]}, {}, 400, "dwell"),
    ("POST", "/api/cameras/gate/aux/12", {"on": True}, {}, 404, "13, 14 or 15"),
    ("POST", "/api/cameras/gate/aux/13", {"on": "yes"}, {}, 400, "on"),
    ("POST", "/api/cameras/gate/stop/extra", None, {}, 404, "no such"),
    ("GET", "/api/nothing", None, {}, 404, "no such"),
    ("GET", "/api/cameras/%zz", None, {}, 400, "path"),
    ("GET", "/api/cameras/a%2Fb", None, {}, 400, "path"),
    ("POST", "/api/cameras/gate/move", "x" * 70000, {}, 413, "larger"),
    ("GET", "/api/cameras", None, {"X-Big": "y" * 9000}, 431, "larger"),
    ("GET", "/api/events", None, {}, 426, "WebSocket"),
]


def case_malformed(site):
    roof, text = one_line(site)
    gateway = site.ptzd(text)
    for method, path, body, headers, status, words in MALFORMED:
        got, answer = gateway.call(method, path, body, headers)
        check(got == status, f"{method} {path} {str(body)[:60]}: {got} {answer}, want {status}")
        check(isinstance(answer, dict) and words in answer.get("error", ""),
              f"{method} {path}: error {answer!r} should name {words!r}")
    # None of it reached the line (only the stop at start), and the daemon still serves.
    start_stops(roof, [1])
    check(gateway.ok("GET", "/api/lines")[0]["frames_sent"] == 1, "nothing sent")
    gateway.ok("POST", "/api/cameras/gate/presets/1/goto")
    check(roof.frame()["command"] == "CMD_GOTO_PRESET", "still serving")
    gateway.stop()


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
    asked.sendall(b"GET /api/lines HTTP/1.1\r\nHost: x\r\n\r\n")
    check(asked.recv(65536).startswith(b"HTTP/1.1 200"), "an answer on a held connection")
    newest = idle_connections(port, 1)
    check(closed_by_peer(first[2], 2), "the oldest idle connection was spared")
    still_open([asked, first[3]] + last, "a younger connection went before the oldest idle one")
    for s in first + last + newest:
        s.close()
    gateway.ok("GET", "/api/lines")
    gateway.stop()


def case_usage(site):
    """Option mistakes: exit 2 and one line naming the option, as the line tools do."""
    for args, part in [(["--bogus"], "--bogus"), (["--config"], "--config"),
                       (["--config", "a", "--check", "b"], "excludes"), ([], "--config FILE")]:
        run = subprocess.run([site.program("ptzd"), *args], capture_output=True, text=True,
                             timeout=DEADLINE)
        lines = run.stderr.splitlines()
        check(run.returncode == 2 and len(lines) == 1 and part in lines[0] and not run.stdout,
              f"{args}: exit {run.returncode}, {run.stdout!r}, {lines}")
    run = subprocess.run([site.program("ptzd"), "--version"], capture_output=True, text=True,
                         timeout=DEADLINE)
    check(run.returncode == 0 and run.stdout.startswith("ptzd "), f"--version: {run}")


def case_auth(site):
    token = os.path.join(site.work, "token")
    with open(token, "w") as f:
        f.write("s3cret-token-of-some-length\n")
    os.chmod(token, 0o644)
    path = os.path.join(site.work, "site.toml")
    base = site_config(SIMULATED, server=f'token_file = "{token}"')
    with open(path, "w") as f:
        f.write(base)
    refused = subprocess.run([site.program("ptzd"), "--config", path], capture_output=True,
                             text=True, timeout=DEADLINE)
    check(refused.returncode != 0 and "chmod 600" in refused.stderr, f"loose token file: "
          f"{refused.returncode} {refused.stderr}")
    with open(path, "w") as f:
        f.write(base.replace('listen = "127.0.0.1:0"\ntoken_file', 'listen = "0.0.0.0:0"\n#'))
    refused = subprocess.run([site.program("ptzd"), "--config", path], capture_output=True,
                             text=True, timeout=DEADLINE)
    check(refused.returncode != 0 and "token_file" in refused.stderr, f"open without a token: "
          f"{refused.stderr}")
    os.chmod(token, 0o600)
    gateway = site.ptzd(base)
    status, answer = gateway.call("GET", "/api/cameras")
    check(status == 401 and "token" in answer["error"], f"no token: {status} {answer}")
    status, _ = gateway.call("GET", "/metrics", headers={"Authorization": "Bearer wrong"})
    check(status == 401, "wrong token")
    good = {"Authorization": "Bearer s3cret-token-of-some-length"}
    check(gateway.call("GET", "/api/cameras", headers=good)[0] == 200, "right token")
    check(gateway.call("GET", "/metrics", headers=good)[0] == 200, "metrics with token")
    try:
        WebSocket(gateway.port)
        check(False, "WebSocket without a token")
    except AssertionError as failure:
        check("401" in str(failure), f"WebSocket refused: {failure}")
    ws = WebSocket(gateway.port, "/api/events?access_token=s3cret-token-of-some-length")
    check(ws.message()["type"] == "hello", "WebSocket with access_token")
    ws.close()
    gateway.stop()


def version(site):
    run = subprocess.run([site.program("ptzd"), "--version"], capture_output=True, text=True,
                         timeout=DEADLINE)
    return run.stdout.split()[1]


def case_log_start_stop(site):
    """The start names the version and the address served; the stop is logged."""
    gateway = site.ptzd(site_config(SIMULATED))
    started = gateway.err.wait_for(lambda l: "starting" in l, "the start line")
    path = os.path.join(site.work, "site.toml")
    check(started == f"ptzd: version {version(site)} starting from {path}", started)
    running = gateway.err.wait_for(lambda l: "running" in l, "the running line")
    check(running.endswith(f" on http://127.0.0.1:{gateway.port}") and version(site) in running,
          running)
    code, _ = gateway.stop()
    lines = gateway.err.rest()
    check(code == 0 and lines[-2:] == ["ptzd: Terminated: stopping every camera",
                                       f"ptzd: version {version(site)} stopped"], f"{lines}")


def case_log_line_lost(site):
    """A device server gone: one line says so, however often ptzd tries
    again; one says it is back, and /api/lines forgets the old error."""
    tower, port = site.tcp_sim()
    gateway = site.ptzd(site_config(line_table("tower", ("mast", 7), tcp=port)))
    start_stops(tower, [7])
    tower.close()
    lost = gateway.err.wait_for(lambda l: "tower" in l, "the line lost")
    check(lost == 'ptzd: warning: line "tower" lost: the far end closed the connection', lost)
    # Several seconds of attempts (100 ms, doubling, up to 5 s between them).
    time.sleep(7)
    line = gateway.ok("GET", "/api/lines")[0]
    check(line["state"] == "reconnecting" and line["errors"] >= 5 and line["last_error"],
          f"attempts made: {line}")
    check(gateway.err.lines.empty(), f"a line per attempt: {list(gateway.err.lines.queue)}")
    tower, _ = site.tcp_sim(port)
    back = gateway.err.wait_for(lambda l: "tower" in l, "the line back")
    check(back.startswith('ptzd: line "tower" back after ') and back.endswith(" attempts"), back)
    attempts = int(back.split()[-2])
    # Every attempt counted: the loss and the failures so far are errors.
    check(attempts >= line["errors"], f"{back}: {line}")
    line = wait_until(lambda: next((l for l in gateway.ok("GET", "/api/lines")
                                    if l["state"] == "up"), None), "the line back", 0.05)
    check(line["last_error"] is None, f"the old error still shown: {line}")
    gateway.stop()


def case_log_auth(site):
    """A refused token names the client's address, never the token tried."""
    token = write_secret(os.path.join(site.work, "token"), "the-right-token-0123456789\n")
    gateway = site.ptzd(site_config(SIMULATED, server=f'token_file = "{token}"'))
    status, _ = gateway.call("GET", "/api/cameras?access_token=a-wrong-one",
                             headers={"Authorization": "Bearer wrong-guess"})
    check(status == 401, f"refused: {status}")
    refused = gateway.err.wait_for(lambda l: "authentication" in l, "the refusal")
    check(refused == "ptzd: warning: client 127.0.0.1: authentication failed for GET /api/cameras",
          refused)
    try:
        WebSocket(gateway.port, "/api/events?access_token=wrong")
        check(False, "WebSocket with a wrong token")
    except AssertionError as failure:
        check("401" in str(failure), f"WebSocket refused: {failure}")
    refused = gateway.err.wait_for(lambda l: "authentication" in l, "the WebSocket's refusal")
    check("client 127.0.0.1:" in refused and "WebSocket" in refused, refused)
    gateway.stop()
    check(not any("wrong" in l for l in gateway.err.rest()), "a token tried is in the log")


def case_log_limits(site):
    """A client closed for a request over a limit is named in the log."""
    gateway = site.ptzd(site_config(SIMULATED))
    for part, request in [("head", b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 9000 +
                           b"\r\n\r\n"),
                          ("body", b"POST /api/cameras/gate/move HTTP/1.1\r\nHost: x\r\n"
                           b"Content-Length: 70000\r\n\r\n" + b"{" * 70000)]:
        with socket.create_connection(("127.0.0.1", gateway.port), timeout=DEADLINE) as sock:
            try:
                sock.sendall(request)
            except OSError:
                pass  # closed before all of it went: the answer is still there
            answer = sock.recv(64)
        check(answer.startswith(b"HTTP/1.1 431" if part == "head" else b"HTTP/1.1 413"),
              f"{part}: {answer!r}")
        closed = gateway.err.wait_for(lambda l: "over the limit" in l, f"the {part} closed")
        check(closed == f"ptzd: warning: client 127.0.0.1 closed: its request {part} is over "
              "the limit", closed)
    gateway.stop()


def case_log_level(site):
    """--log-level wins over [server] log_level; each shows its level and
    the ones above it."""
    token = write_secret(os.path.join(site.work, "token"), "the-right-token-0123456789\n")
    text = site_config(SIMULATED, server=f'token_file = "{token}"\nlog_level = "debug"')
    for option, shown, hidden in [((), "client 127.0.0.1: GET /api/cameras: 200", None),
                                  (("--log-level", "warn"), "authentication failed", "running"),
                                  (("--log-level", "error"), None, "authentication failed")]:
        gateway = site.ptzd(text, *option)
        check(gateway.call("GET", "/api/cameras")[0] == 401, "refused")
        good = {"Authorization": "Bearer the-right-token-0123456789"}
        check(gateway.call("GET", "/api/cameras", headers=good)[0] == 200, "served")
        gateway.stop()
        lines = gateway.err.rest()
        check(shown is None or any(shown in l for l in lines), f"{option}: no {shown!r}: {lines}")
        check(hidden is None or not any(hidden in l for l in lines), f"{option}: {lines}")
        check(option != ("--log-level", "error") or not lines, f"{option}: {lines}")


def case_log_reload(site):
    """SIGHUP is logged, a changed log_level applies at once, and a file
    with errors is named and kept out."""
    path = os.path.join(site.work, "site.toml")
    gateway = site.ptzd(site_config(SIMULATED))
    gateway.ok("GET", "/api/cameras")
    with open(path, "w") as f:
        f.write(site_config(SIMULATED, server='log_level = "debug"'))
    gateway.process.send_signal(signal.SIGHUP)
    gateway.err.wait_for(lambda l: l == f"ptzd: SIGHUP: reading {path} again", "the reload")
    gateway.err.wait_for(lambda l: l == f"ptzd: {path} in use, log level debug", "applied")
    gateway.ok("GET", "/api/cameras")
    gateway.err.wait_for(lambda l: l == "ptzd: client 127.0.0.1: GET /api/cameras: 200", "debug")
    with open(path, "w") as f:
        f.write(site_config(SIMULATED, server='log_level = "loud"'))
    gateway.process.send_signal(signal.SIGHUP)
    error = gateway.err.wait_for(lambda l: "log_level" in l, "the file's error")
    check(error.startswith(f"ptzd: error: {path}:3: "), error)
    gateway.err.wait_for(lambda l: l == f"ptzd: error: {path} has errors: the configuration in "
                         "use is kept", "kept")
    gateway.ok("GET", "/api/cameras")
    gateway.err.wait_for(lambda l: "GET /api/cameras: 200" in l, "still at debug")
    gateway.stop()


def case_log_journal(site):
    """Under systemd ($JOURNAL_STREAM names standard error) each line starts
    with its syslog priority; with another stream's numbers, plain text."""
    path = os.path.join(site.work, "site.toml")
    with open(path, "w") as f:
        f.write(site_config(line_table("tower", ("mast", 7), tcp=1)))
    for matching in (True, False):
        log = os.path.join(site.work, f"log-{matching}")
        with open(log, "w") as err:
            info = os.fstat(err.fileno())
            env = dict(os.environ, JOURNAL_STREAM=f"{info.st_dev}:{info.st_ino + (not matching)}")
            process = subprocess.Popen([site.program("ptzd"), "--config", path], cwd=site.work,
                                       stdout=subprocess.PIPE, stderr=err, text=True, env=env)
            site.children.append(process)
            check(process.stdout.readline().startswith("ptzd listening"), "serving")
            process.send_signal(signal.SIGTERM)
            check(process.wait(timeout=DEADLINE) == 0, "stopped")
        with open(log) as f:
            lines = f.read().splitlines()
        if matching:
            want = ["<6>version", "<4>line \"tower\" down", "<6>version", "<6>Terminated",
                    "<6>version"]
        else:
            want = ["ptzd: version", "ptzd: warning: line \"tower\" down", "ptzd: version",
                    "ptzd: Terminated", "ptzd: version"]
        check(len(lines) == len(want) and all(l.startswith(w) for l, w in zip(lines, want)),
              f"JOURNAL_STREAM {'matching' if matching else 'another'}: {lines}")


def case_static(site):
    web = os.path.join(site.work, "web")
    os.makedirs(os.path.join(web, "sub"))
    with open(os.path.join(web, "index.html"), "w") as f:
        f.write("<title>panel</title>")
    with open(os.path.join(web, "sub", "app.js"), "w") as f:
        f.write("export {};")
    with open(os.path.join(site.work, "secret.txt"), "w") as f:
        f.write("secret")
    os.symlink(os.path.join(site.work, "secret.txt"), os.path.join(web, "link.txt"))
    gateway = site.ptzd(site_config(SIMULATED, server=f'web_root = "{web}"'))
    connection = http.client.HTTPConnection("127.0.0.1", gateway.port, timeout=DEADLINE)
    for path, status, kind in [("/", 200, "text/html"), ("/sub/app.js", 200, "text/javascript"),
                               ("/../secret.txt", 404, None), ("/%2e%2e/secret.txt", 404, None),
                               ("/sub/..%2f..%2fsecret.txt", 404, None),
                               ("/link.txt", 404, None), ("/.hidden", 404, None),
                               ("/missing.css", 404, None)]:
        connection.request("GET", path)
        response = connection.getresponse()
        body = response.read()
        check(response.status == status, f"{path}: {response.status}")
        check(b"secret" not in body, f"{path} leaked")
        if kind:
            check(response.getheader("Content-Type").startswith(kind), f"{path}: type")
    gateway.stop()


def case_load(site):
    """50 clients x 200 commands to 6 cameras on 2 lines."""
    a, b = site.pty_pair()
    roof = site.serial_sim(a)
    tower, port = site.tcp_sim()
    cameras = [("c%d" % i, "roof" if i < 3 else "tower", i % 3 + 1) for i in range(6)]
    fast = "baud = 115200\nqueue_limit = 256\n"
    gateway = site.ptzd(site_config(*(
        line_table(name, *[(camera, address) for camera, on, address in cameras if on == name],
             keys=fast, **device) for name, device in (("roof", {"serial": b}),
                                                       ("tower", {"tcp": port})))))
    tower.err.wait_for(lambda l: "connected" in l, "ptzd connecting")
    clients, commands = 50, 200
    # Client k is the slot-th client of its camera and owns presets slot*25+1 to slot*25+25,
    # called in turn, so its calls can be told apart on the wire.
    done = {}
    busy = [0]
    lock = threading.Lock()

    def client(k):
        name = cameras[k % 6][0]
        slot = k // 6
        connection = http.client.HTTPConnection("127.0.0.1", gateway.port, timeout=DEADLINE)
        issued = []
        directions = ["left", "right", "up", "down"]
        for i in range(commands):
            if i % 2 == 0:
                preset = slot * 25 + len(issued) % 25 + 1
                path, body = f"/api/cameras/{name}/presets/{preset}/goto", None
            elif i % 4 == 1:
                path = f"/api/cameras/{name}/move"
                body = json.dumps({"direction": directions[(i // 4 + k) % 4], "timeout_ms": 5000})
            else:
                path, body = f"/api/cameras/{name}/stop", None
            connection.request("POST", path, body=body)
            response = connection.getresponse()
            response.read()
            if response.status == 204:
                if i % 2 == 0:
                    issued.append(preset)
            elif response.status == 503:
                with lock:
                    busy[0] += 1
            else:
                raise AssertionError(f"{path}: {response.status}")
        connection.close()
        with lock:
            done[k] = issued

    threads = [threading.Thread(target=client, args=(k,)) for k in range(clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    check(len(done) == clients, f"{clients - len(done)} clients failed")
    wait_until(lambda: not any(l["queue_depth"] for l in gateway.ok("GET", "/api/lines")),
               "the queues drained", 0.05)
    lines = gateway.ok("GET", "/api/lines")
    wire = {}
    for line, sim in zip(lines, (roof, tower)):
        check(line["frames_queued"] == line["frames_sent"] + line["frames_superseded"],
              f"frames unaccounted for: {line}")
        frames = [sim.frame(f"{line['name']} frame {i + 1}") for i in range(line["frames_sent"])]
        check(sim.quiet(0.2), f"{line['name']}: more frames than sent")
        other = [l for l in sim.out.seen if l.startswith("{") and '"event":"frame"' not in l]
        check(not other, f"{line['name']}: broken frames on the wire: {other[:3]}")
        wire[line["name"]] = frames
    for name, on, address in cameras:
        gotos = [f["hex"] for f in wire[on] if f["address"] == address and
                 f["command"] == "CMD_GOTO_PRESET"]
        presets = [int(h.split()[5], 16) for h in gotos]
        for k, issued in done.items():
            if cameras[k % 6][0] != name:
                continue
            slot = k // 6
            mine = [p for p in presets if slot * 25 < p <= slot * 25 + 25]
            check(mine == issued, f"client {k} on {name}: order lost")
    print(f"load: {sum(l['frames_sent'] for l in lines)} frames sent, "
          f"{sum(l['frames_superseded'] for l in lines)} superseded, {busy[0]} answered 503")
    gateway.stop()


def case_full_queue_stop(site):
    # A slow line with a short queue, filled by calls to other cameras: a
    # stop for the moving camera is still taken and reaches the line.
    a, b = site.pty_pair()
    sim = site.serial_sim(a)
    cameras = [(f"c{n}", n) for n in range(1, 13)]
    gateway = site.ptzd(site_config(line_table("slow", *cameras, serial=b,
                                         keys="baud = 1200\nqueue_limit = 8\n")))
    start_stops(sim, list(range(1, 13)))
    gateway.ok("POST", "/api/cameras/c1/move", {"direction": "left", "timeout_ms": 60000})
    check(sim.frame("the move")["command"] == "CMD_LEFT", "c1 moves")
    refused = 0
    for n in range(2, 13):
        status, _ = gateway.call("POST", f"/api/cameras/c{n}/presets/1/goto")
        refused += status == 503
    check(refused > 0, "the queue never filled")
    status, answer = gateway.call("POST", "/api/cameras/c1/stop")
    check(status == 204, f"a stop refused on a full queue: {status} {answer}")
    end = time.monotonic() + DEADLINE
    while True:
        frame = sim.frame("c1's stop")
        if frame["address"] == 1:
            check(frame["command"] == "CMD_STOP", f"c1's next frame: {frame}")
            break
        check(time.monotonic() < end, "c1's stop never reached the line")
    gateway.stop()
    full = [line for line in gateway.err.rest() if "is full" in line]
    check(len(full) == 1 and 'line "slow" is full' in full[0],
          f"{refused} refusals in one burst, logged: {full}")


def case_fair_share(site):
    """Four clients flooding one camera with preset calls: the moves of the
    other camera on the line still go through, every one of them."""
    a, b = site.pty_pair()
    sim = site.serial_sim(a)
    gateway = site.ptzd(site_config(line_table("slow", ("busy", 1), ("other", 2), serial=b,
                                         keys="baud = 1200\nqueue_limit = 16\n")))
    start_stops(sim, [1, 2])
    flooding = threading.Event()
    stop = threading.Event()
    refused = [0]
    lock = threading.Lock()

    def flood():
        connection = http.client.HTTPConnection("127.0.0.1", gateway.port, timeout=DEADLINE)
        n = 0
        while not stop.is_set():
            connection.request("POST", f"/api/cameras/busy/presets/{n % 255 + 1}/goto")
            response = connection.getresponse()
            response.read()
            n += 1
            if response.status == 503:
                with lock:
                    refused[0] += 1
                flooding.set()
        connection.close()

    threads = [threading.Thread(target=flood) for _ in range(4)]
    for thread in threads:
        thread.start()
    try:
        check(flooding.wait(DEADLINE), "the flood never filled the busy camera's share")
        answers = []
        for i in range(10):
            direction = "left" if i % 2 == 0 else "right"
            answers.append(gateway.call("POST", "/api/cameras/other/move",
                                        {"direction": direction, "timeout_ms": 5000})[0])
        answers.append(gateway.call("POST", "/api/cameras/other/stop")[0])
    finally:
        stop.set()
        for thread in threads:
            thread.join(timeout=DEADLINE)
    check(answers == [204] * 11, f"the other camera's calls: {answers}")
    check(refused[0] > 0, "the busy camera was never refused")
    gateway.stop()


@needs("ser2net")
def case_rfc2217(site):
    """ptzd and ptzctl through Debian's ser2net in telnet(rfc2217) mode."""
    a, b = site.pty_pair()
    roof = site.serial_sim(b)
    port = free_port()
    yaml = os.path.join(site.work, "ser2net.yaml")
    with open(yaml, "w") as f:
        f.write(f"connection: &roof\n  accepter: telnet(rfc2217),tcp,127.0.0.1,{port}\n"
                f"  connector: serialdev,{a},9600n81,local\n")
    ser2net = subprocess.Popen(["ser2net", "-n", "-u", "-P", os.path.join(site.work, "pid"),
                                "-c", yaml], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               text=True)
    site.children.append(ser2net)
    end = time.monotonic() + DEADLINE
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            check(ser2net.poll() is None and time.monotonic() < end,
                  f"ser2net did not start: {ser2net.stderr.read() if ser2net.poll() else ''}")
            time.sleep(0.05)
    # ptzctl: the frame's 0xFF bytes arrive whole, and ser2net set the port to 4800 8E1.
    # ser2net flushes the device when a client leaves; on a pseudo-terminal that
    # drops what socat has not read yet, so ptzctl stays until the stop is seen.
    ctl = subprocess.Popen([site.program("ptzctl"), "--tcp", f"rfc2217://127.0.0.1:{port}",
                            "--baud", "4800", "--parity", "E", "--address", "255"],
                           stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, text=True, cwd=site.work)
    site.children.append(ctl)
    ctl.stdin.write("left\nwait 0.2\nstop\n")
    ctl.stdin.flush()
    for expected in ("CMD_LEFT", "CMD_STOP"):
        frame = roof.frame(expected)
        check(frame["command"] == expected and frame["address"] == 255, f"ptzctl: {frame}")
        check(frame["hex"].startswith("A0 FF 01"), f"0xFF doubled and undone: {frame}")
    ctl.stdin.close()
    check(ctl.wait(timeout=DEADLINE) == 0, f"ptzctl: {ctl.returncode} {ctl.stderr.read()}")
    gateway = site.ptzd(site_config(line_table("roof", ("gate", 255),
                                         keys=f'rfc2217 = "127.0.0.1:{port}"\nbaud = 2400\n')))
    wait_until(lambda: gateway.ok("GET", "/api/lines")[0]["state"] == "up",
               "the RFC 2217 line up", 0.05)
    start_stops(roof, [255])
    gateway.ok("POST", "/api/cameras/gate/move", {"direction": "up-left", "timeout_ms": 5000})
    check(roof.frame()["command"] == "CMD_UP_LEFT", "ptzd's move")
    gateway.ok("POST", "/api/cameras/gate/presets/255/goto")
    got = [roof.frame() for _ in range(2)]
    check([f["command"] for f in got] == ["CMD_STOP", "CMD_GOTO_PRESET"], f"ptzd: {got}")
    check(got[1]["hex"].startswith("A0 FF 01 00 07 FF"), f"preset 255 whole: {got[1]}")
    stty = subprocess.run(["stty", "-F", a], capture_output=True, text=True, timeout=DEADLINE)
    check("speed 2400 baud" in stty.stdout, f"ser2net's port speed: {stty.stdout}")
    check(not [l for l in roof.out.seen if '"event":"frame"' not in l and l.startswith("{")],
          f"broken frames: {roof.out.seen}")
    gateway.stop()


def case_ipv6(site):
    """A bracketed IPv6 host reaches the resolver without its brackets."""
    try:
        with socket.socket(socket.AF_INET6) as probe:
            probe.bind(("::1", 0))
    except OSError:
        print("ipv6: skipped, this host has no IPv6 loopback")
        sys.exit(77)
    tower, port = site.tcp_sim(host="::1")  # bare, so only ptzd reads brackets
    gateway = site.ptzd(site_config(line_table("tower", ("mast", 7), tcp=f"[::1]:{port}")))
    tower.err.wait_for(lambda l: "connected" in l, "ptzd connecting to [::1]")
    start_stops(tower, [7])
    gateway.ok("POST", "/api/cameras/mast/presets/3/goto")
    frame = tower.frame("mast goto")
    check(frame["command"] == "CMD_GOTO_PRESET" and frame["address"] == 7, f"mast: {frame}")
    code, _ = gateway.stop()
    check(code == 0, f"ptzd exit {code}")


USERS = {  # name: (password, role, priority)
    "vic": ("viewer-pass", "viewer", 0),
    "ops": ("operator-one", "operator", 1),
    "oli": ("operator-two", "operator", 1),
    "ada": ("admin-pass", "admin", 5),
}


def basic(name):
    pair = f"{name}:{USERS[name][0]}".encode()
    return {"Authorization": "Basic " + base64.b64encode(pair).decode()}


def certificate(site, name):
    """A self-signed certificate for 127.0.0.1 and its owner-only key."""
    cert = os.path.join(site.work, f"cert{name}.pem")
    key = os.path.join(site.work, f"key{name}.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                    "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                    "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True,
                   timeout=DEADLINE)
    os.chmod(key, 0o600)
    return cert, key


def shared_site(site, onvif=False):
    """ptzd over HTTPS with the four users, a camera on a socat pair with
    ptzsim; a certificate made here for 127.0.0.1."""
    cert, key = certificate(site, "")
    users = write_secret(os.path.join(site.work, "users.toml"), "".join(
        f'[[user]]\nname = "{name}"\npassword = "{password}"\nrole = "{role}"\n'
        f"priority = {priority}\n" for name, (password, role, priority) in USERS.items()))
    tls = ssl.create_default_context(cafile=cert)
    sim, text = one_line(site, f'users = "{users}"\ntls_cert = "{cert}"\ntls_key = "{key}"\n'
                         f'control_hold_s = 3\nstate = "{os.path.join(site.work, "state.db")}"',
                         "tls = true" if onvif else None)
    gateway = site.ptzd(text, tls=tls)
    start_stops(sim, [1])
    return gateway, sim, tls


def wait_control(ws, user):
    """The next control event, skipping frames and camera updates."""
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end:
        event = ws.message()
        if event["type"] == "control":
            holder = event["control"]["user"] if event["control"] else None
            check(holder == user, f"control announced: {event}, wanted {user}")
            return event
    check(False, f"no control event for {user}")


@needs("openssl")
def case_sharing(site):
    gateway, sim, tls = shared_site(site)
    # Plain HTTP is not served on a TLS listener at all.
    plain = http.client.HTTPConnection("127.0.0.1", gateway.port, timeout=DEADLINE)
    try:
        plain.request("GET", "/api/cameras")
        plain.getresponse()
        check(False, "plain HTTP answered on the HTTPS port")
    except (http.client.HTTPException, ConnectionError, OSError):
        pass
    plain.close()

    # 401: nobody, a wrong password, a made-up token.
    status, answer = gateway.call("GET", "/api/cameras")
    check(status == 401, f"no credentials: {status} {answer}")
    wrong = {"Authorization": "Basic " + base64.b64encode(b"ops:operator-two").decode()}
    check(gateway.call("GET", "/api/cameras", headers=wrong)[0] == 401, "wrong password")
    check(gateway.call("GET", "/api/cameras", headers={"Authorization": "Bearer 00"})[0] == 401,
          "made-up token")
    status, answer = gateway.call("POST", "/api/session", {"name": "ops", "password": "nope"})
    check(status == 401, f"sign-in with a wrong password: {status} {answer}")

    # Sign-in: the panel's token, then who it is.
    status, signed = gateway.call("POST", "/api/session",
                                  {"name": "ada", "password": "admin-pass", "client": "panel"})
    check(status == 201 and len(signed["token"]) == 64, f"sign-in: {status} {signed}")
    ada = {"Authorization": "Bearer " + signed["token"]}
    me = gateway.ok("GET", "/api/session", headers=ada)
    check(me == {"user": "ada", "role": "admin", "priority": 5}, f"session: {me}")

    ws = WebSocket(gateway.port, "/api/events?access_token=" + signed["token"], tls)
    check(ws.message()["type"] == "hello", "the event stream over WSS")

    # 403: a viewer reads but does not move; an operator does not store presets.
    check(gateway.call("GET", "/api/cameras/gate", headers=basic("vic"))[0] == 200, "viewer reads")
    status, answer = gateway.call("POST", "/api/cameras/gate/move", {"direction": "left"},
                                  basic("vic"))
    check(status == 403 and "viewer" in answer["error"], f"viewer moves: {status} {answer}")
    status, _ = gateway.call("POST", "/api/cameras/gate/presets/4/store", None, basic("ops"))
    check(status == 403, f"operator stores a preset: {status}")
    status, _ = gateway.call("GET", "/api/audit", headers=basic("ops"))
    check(status == 403, f"operator reads the audit trail: {status}")

    # ops drives; oli, of the same priority, is refused with ops named.
    gateway.ok("POST", "/api/cameras/gate/move", {"direction": "left", "timeout_ms": 10000},
               basic("ops"))
    check(sim.frame("ops's move")["command"] == "CMD_LEFT", "ops's move on the wire")
    event = wait_control(ws, "ops")
    shown = gateway.ok("GET", "/api/cameras/gate", headers=basic("vic"))
    check(shown["control"]["user"] == "ops" and shown["control"]["until"] ==
          event["control"]["until"], f"control shown: {shown['control']} {event}")
    status, answer = gateway.call("POST", "/api/cameras/gate/move", {"direction": "right"},
                                  basic("oli"))
    check(status == 409 and answer["holder"] == "ops" and "until" in answer,
          f"oli refused: {status} {answer}")
    check(sim.quiet(0.3), "oli's refused move reached the wire")

    # A stop from oli, who does not hold the camera, is carried out; ops keeps control.
    gateway.ok("POST", "/api/cameras/gate/stop", headers=basic("oli"))
    check(sim.frame("oli's stop")["command"] == "CMD_STOP", "oli's stop on the wire")
    check(gateway.ok("GET", "/api/cameras/gate", headers=ada)["control"]["user"] == "ops",
          "a stop takes no control")

    # ada, of a higher priority, takes over at once; ops is refused next.
    gateway.ok("POST", "/api/cameras/gate/presets/2/goto", headers=ada)
    check(sim.frame("ada's goto")["command"] == "CMD_GOTO_PRESET", "ada's goto on the wire")
    wait_control(ws, "ada")
    status, answer = gateway.call("POST", "/api/cameras/gate/move", {"direction": "left"},
                                  basic("ops"))
    check(status == 409 and answer["holder"] == "ada", f"ops after the takeover: {status} {answer}")

    # The hold runs out (3 s here) and is announced; then oli may drive.
    wait_control(ws, None)
    check(gateway.ok("GET", "/api/cameras/gate", headers=ada)["control"] is None, "control ended")
    gateway.ok("POST", "/api/cameras/gate/move", {"direction": "up"}, basic("oli"))
    check(sim.frame("oli's move")["command"] == "CMD_UP", "oli's move on the wire")
    gateway.ok("POST", "/api/cameras/gate/stop", headers=basic("oli"))
    ws.close()

    # The audit trail lists each of them, newest first.
    trail = gateway.ok("GET", "/api/audit?camera=gate&limit=100", headers=ada)
    seen = [(e["user"], e["command"], e["outcome"]) for e in reversed(trail)]
    expected = [
        ("vic", "move left", "refused"), ("ops", "store preset 4", "refused"),
        ("ops", "move left", "done"), ("oli", "move right", "refused"), ("oli", "stop", "done"),
        ("ada", "goto preset 2", "done"), ("ops", "move left", "refused"),
        ("oli", "move up", "done"), ("oli", "stop", "done"),
    ]
    check(seen == expected, f"audit trail: {seen}")
    check(all(e["address"] == "127.0.0.1" and e["camera"] == "gate" for e in trail),
          f"addresses: {trail}")
    check(trail[3]["interface"] == "panel" and trail[0]["interface"] == "api", "interfaces")
    check("controlled by ada" in trail[2]["reason"], f"the reason named: {trail[2]}")
    refused = [e for e in trail if e["outcome"] == "refused"]
    check(all(e["reason"] for e in refused), f"every refusal has its reason: {refused}")
    by_user = gateway.ok("GET", "/api/audit?user=oli&limit=2", headers=ada)
    check([e["command"] for e in by_user] == ["stop", "move up"], f"by user: {by_user}")
    later = gateway.ok("GET", "/api/audit?since=" + trail[1]["time"], headers=ada)
    check(len(later) >= 2 and all(e["time"] >= trail[1]["time"] for e in later), f"since: {later}")
    status, _ = gateway.call("GET", "/api/audit?limit=0", headers=ada)
    check(status == 400, "a bad limit")

    # Signed out, the token is refused.
    gateway.ok("DELETE", "/api/session", headers=ada)
    check(gateway.call("GET", "/api/cameras", headers=ada)[0] == 401, "token after sign-out")

    # SIGHUP: the new certificate serves the connections made after it.
    new_cert, new_key = certificate(site, "-new")
    os.replace(new_cert, os.path.join(site.work, "cert.pem"))
    os.replace(new_key, os.path.join(site.work, "key.pem"))
    gateway.process.send_signal(signal.SIGHUP)
    gateway.err.wait_for(lambda l: "certificate loaded again" in l, "the certificate reloaded")
    try:
        gateway.call("GET", "/api/session", headers=basic("vic"))
        check(False, "the old certificate still served")
    except ssl.SSLError:
        pass
    gateway.tls = ssl.create_default_context(cafile=os.path.join(site.work, "cert.pem"))
    check(gateway.call("GET", "/api/session", headers=basic("vic"))[0] == 200,
          "the new certificate served")
    code, _ = gateway.stop()
    check(code == 0, f"ptzd exit {code}")


@needs("openssl")
def case_sharing_onvif(site):
    gateway, sim, tls = shared_site(site, onvif=True)
    port = onvif_port(gateway, "gate", "https")

    def soap(port, operation, inner, name):
        return signed_ptz_call(port, operation, inner, name, USERS[name][0], tls)

    left = '<Velocity><tt:PanTilt x="-0.5" y="0"/></Velocity><Timeout>PT10S</Timeout>'
    right = '<Velocity><tt:PanTilt x="0.5" y="0"/></Velocity><Timeout>PT10S</Timeout>'

    status, text = soap(port, "ContinuousMove", left, "vic")
    check(status != 200 and "viewer" in text, f"ONVIF viewer moves: {status} {text}")
    status, text = soap(port, "ContinuousMove", left, "ops")
    check(status == 200, f"ONVIF ops moves: {status} {text}")
    check(sim.frame("ops's ONVIF move")["command"] == "CMD_LEFT", "ONVIF move on the wire")
    status, text = soap(port, "ContinuousMove", right, "oli")
    check(status != 200 and "controlled by ops" in text, f"ONVIF oli refused: {status} {text}")
    # The same camera through the API: the ONVIF holder holds it there too.
    status, answer = gateway.call("POST", "/api/cameras/gate/move", {"direction": "right"},
                                  basic("oli"))
    check(status == 409 and answer["holder"] == "ops", f"API oli: {status} {answer}")
    status, text = soap(port, "Stop", "", "oli")
    check(status == 200, f"ONVIF stop from oli: {status} {text}")
    check(sim.frame("oli's ONVIF stop")["command"] == "CMD_STOP", "ONVIF stop on the wire")
    status, text = soap(port, "ContinuousMove", right, "ada")
    check(status == 200, f"ONVIF ada takes over: {status} {text}")
    check(sim.frame("ada's ONVIF move")["command"] == "CMD_RIGHT", "ada's move on the wire")
    status, text = soap(port, "ContinuousMove", left, "ops")
    check(status != 200 and "controlled by ada" in text, f"ONVIF ops after: {status} {text}")
    soap(port, "Stop", "", "ada")

    trail = gateway.ok("GET", "/api/audit?camera=gate", headers=basic("ada"))
    seen = [(e["user"], e["command"], e["outcome"], e["interface"]) for e in reversed(trail)]
    expected = [
        ("vic", "move left", "refused", "onvif"), ("ops", "move left", "done", "onvif"),
        ("oli", "move right", "refused", "onvif"), ("oli", "move right", "refused", "api"),
        ("oli", "stop", "done", "onvif"), ("ada", "move right", "done", "onvif"),
        ("ops", "move left", "refused", "onvif"), ("ada", "stop", "done", "onvif"),
    ]
    check(seen == expected, f"audit trail: {seen}")
    code, _ = gateway.stop()
    check(code == 0, f"ptzd exit {code}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("case", nargs="?")
    args = parser.parse_args()

    def run(case):
        site = Site(args.bin)
        try:
            case(site)
        finally:
            site.close()
        print(f"{args.case}: passed")

    run_case_or_list(globals(), args, run)


if __name__ == "__main__":
    sys.exit(main())
