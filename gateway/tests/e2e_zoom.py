#!/usr/bin/env python3
"""End-to-end runs of zoom through ptzd: the HTTP API, the event stream's
commands and the dead-man timeout, each checked against the frames ptzsim
--json decodes on the far end of a socat pseudo-terminal pair, the camera
model's zoom and field of view against the configured lens, and the words a
site gives the command1 bits.

    e2e_zoom.py --bin BUILD_DIR CASE
    e2e_zoom.py --list
"""
import math
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
sys.path.insert(0, os.path.join(HERE, "support"))
from e2e_support import check  # noqa: E402
from ptzd_site import WebSocket, line_table, run_cases, site_config, start_stops  # noqa: E402

# A lens of its own on gate, so the model's rate and field of view show it.
LENS = "lens = { hfov_wide = 60.0, hfov_tele = 3.0, zoom_s = 4.0, aspect = 1.5 }"
ZOOM_IN, ZOOM_OUT = "CMD_C2_BIT5", "CMD_C2_BIT6"


def zoom_site(site):
    """gate (with LENS) at address 1 on a socat pair: (gateway, sim)."""
    a, b = site.pty_pair()
    roof = site.serial_sim(a)
    gateway = site.ptzd(site_config(line_table("roof", ("gate", 1, LENS), serial=b)))
    start_stops(roof, [1])
    return gateway, roof


def case_zoom_http(site):
    gateway, roof = zoom_site(site)
    listed = {row["name"]: row for row in gateway.ok("GET", "/api/directions")}
    check(listed["zoom-in"] == {"name": "zoom-in", "pan": 0, "tilt": 0, "zoom": 1}, f"{listed}")
    check(listed["zoom-out"]["zoom"] == -1 and listed["left"]["zoom"] == 0, f"{listed}")

    gate = gateway.ok("GET", "/api/cameras/gate")
    check(gate["lens"] == {"hfov_wide": 60.0, "hfov_tele": 3.0, "zoom_s": 4.0, "aspect": 1.5},
          f"lens from the file: {gate['lens']}")
    check(gate["position"]["zoom"] == 0 and gate["position"]["hfov"] == 60.0, f"{gate}")

    gateway.ok("POST", "/api/cameras/gate/move", {"direction": "zoom-in", "timeout_ms": 60000})
    frame = roof.frame("zoom in")
    check(frame["command"] == ZOOM_IN and frame["hex"].split()[4] == "20", f"{frame}")
    check(frame["words"] == "zoom in, from zoom 0.00", f"ptzsim's words: {frame['words']}")
    gate = gateway.ok("GET", "/api/cameras/gate")
    check(gate["activity"] == "moving" and gate["direction"] == "zoom-in", f"{gate}")

    # One code per frame: the pan supersedes the zoom, which stays where it got.
    time.sleep(0.5)
    gateway.ok("POST", "/api/cameras/gate/move", {"direction": "left", "timeout_ms": 60000})
    pan = roof.frame("the pan after the zoom")
    check(pan["command"] == "CMD_LEFT" and pan["state"]["zoom_direction"] == 0, f"{pan}")
    zoom = pan["state"]["zoom"]
    check(0.08 <= zoom <= 0.3, f"half a second of a 4 s zoom: {zoom}")
    gateway.ok("POST", "/api/cameras/gate/move", {"direction": "zoom-out", "timeout_ms": 60000})
    check(roof.frame("zoom out")["command"] == ZOOM_OUT, "zoom out on the wire")
    gateway.ok("POST", "/api/cameras/gate/stop")
    stop = roof.frame("the stop")
    check(stop["command"] == "CMD_STOP" and stop["words"].startswith("stop at zoom"), f"{stop}")

    gate = gateway.ok("GET", "/api/cameras/gate")
    position = gate["position"]
    check(gate["activity"] == "idle" and 0 <= position["zoom"] <= zoom, f"{gate}")
    # The field of view follows the zoom geometrically.
    hfov = 60.0 * (3.0 / 60.0) ** position["zoom"]
    check(abs(position["hfov"] - hfov) < 1e-6, f"hfov {position['hfov']}, expected {hfov}")
    vfov = 2 * math.degrees(math.atan(math.tan(math.radians(hfov / 2)) / 1.5))
    check(abs(position["vfov"] - vfov) < 1e-6, f"vfov {position['vfov']}, expected {vfov}")

    status, body = gateway.call("POST", "/api/cameras/gate/move", {"direction": "zoom"})
    check(status == 400 and "zoom-in, zoom-out" in body["error"], f"a bad word: {status} {body}")
    code, _ = gateway.stop()
    check(code == 0, f"ptzd exit {code}")


def case_zoom_deadman(site):
    """A zoom that is not renewed stops by itself, as a pan does."""
    gateway, roof = zoom_site(site)
    timeout = 1.0
    start = time.monotonic()
    gateway.ok("POST", "/api/cameras/gate/move",
               {"direction": "zoom-in", "timeout_ms": int(timeout * 1000)})
    check(roof.frame()["command"] == ZOOM_IN, "the zoom")
    stop = roof.frame("the dead-man stop")
    took = time.monotonic() - start
    check(stop["command"] == "CMD_STOP", f"dead-man: {stop}")
    check(timeout <= took <= timeout + 2.0, f"stop {took:.3f} s after the zoom")
    # 1 s of a 4 s run, give or take the delays of the line and the machine.
    check(0.2 <= stop["state"]["zoom"] <= 0.4, f"zoom at the stop: {stop['state']}")
    gate = gateway.ok("GET", "/api/cameras/gate")
    check(gate["activity"] == "idle" and gate["direction"] is None, f"idle after: {gate}")
    check(abs(gate["position"]["zoom"] - stop["state"]["zoom"]) < 0.1,
          f"ptzd's model and the dome agree: {gate['position']} {stop['state']}")
    gateway.stop()


def case_zoom_ws_commands(site):
    """Zoom over /api/events: a move, its renewal, and the stop."""
    gateway, roof = zoom_site(site)
    ws = WebSocket(gateway.port)
    check(ws.message()["type"] == "hello", "hello first")
    move = {"type": "move", "camera": "gate", "direction": "zoom-out", "timeout_ms": 60000}
    ws.send({**move, "id": 1})
    check(ws.reply() == {"type": "reply", "id": 1, "status": 204}, "zoom answered")
    check(roof.frame()["command"] == ZOOM_OUT, "the zoom on the wire")
    ws.send({**move, "id": 2})
    check(ws.reply()["status"] == 204, "renewal answered")
    ws.send({**move, "direction": "zoom-in", "id": 3})
    check(ws.reply()["status"] == 204, "the other way answered")
    check(roof.frame("the turn")["command"] == ZOOM_IN, "a renewal sends nothing; a turn does")
    ws.send({"type": "stop", "camera": "gate", "id": 4})
    check(ws.reply()["status"] == 204, "stop answered")
    check(roof.frame("the stop")["command"] == "CMD_STOP", "the stop")
    ws.close()
    gateway.stop()


def case_named_functions(site):
    """A line's function words, a camera's own table in their place, each a
    held move of its code that a stop ends."""
    a, b = site.pty_pair()
    roof = site.serial_sim(a)
    gateway = site.ptzd(site_config(line_table(
        "roof", ("gate", 1), ("yard", 2, 'functions = { "iris-open" = 10 }'), serial=b,
        keys='functions = { "focus-near" = 13, "focus-far" = 12 }\n')))
    start_stops(roof, [1, 2])
    check(gateway.ok("GET", "/api/cameras/gate")["functions"] ==
          {"focus-near": 13, "focus-far": 12}, "the line's words")
    for camera, word, command in [("gate", "focus-near", "CMD_C1_BIT1"),
                                  ("gate", "focus-far", "CMD_C1_BIT0"),
                                  ("yard", "iris-open", "CMD_C1_BIT4")]:
        gateway.ok("POST", f"/api/cameras/{camera}/move", {"direction": word, "timeout_ms": 60000})
        frame = roof.frame(word)
        check(frame["command"] == command, f"{word}: {frame}")
        state = gateway.ok("GET", f"/api/cameras/{camera}")
        check(state["activity"] == "moving" and state["direction"] == word, f"{state}")
        gateway.ok("POST", f"/api/cameras/{camera}/stop")
        check(roof.frame(f"the stop of {word}")["command"] == "CMD_STOP", "stopped")
    # A word is the camera's own: yard's table replaces the line's.
    status, body = gateway.call("POST", "/api/cameras/yard/move", {"direction": "focus-near"})
    check(status == 400 and body["error"].endswith("zoom-out, iris-open"), f"{status} {body}")
    check(roof.quiet(0.3), "nothing sent for a word the camera lacks")
    # The dead-man stop ends a function as it ends a pan.
    gateway.ok("POST", "/api/cameras/gate/move", {"direction": "focus-far", "timeout_ms": 300})
    check(roof.frame()["command"] == "CMD_C1_BIT0", "the function")
    check(roof.frame("the dead-man stop")["command"] == "CMD_STOP", "the dead-man stop")
    gateway.stop()



def case_relative_turn(site):
    """POST .../relative: checked where it enters, then a timed move planned
    from the model and a stop; the model ends turned by the degrees asked
    and the camera's speed stays its own."""
    gateway, roof = zoom_site(site)
    for body, error in [
            ({}, '"pan" or "tilt" is missing'),
            ({"pan": 180.5}, '"pan" must be a number from -180 to 180'),
            ({"tilt": "up"}, '"tilt" must be a number from -180 to 180'),
            ({"pan": 1, "zoom": 1}, 'unknown field "zoom"')]:
        status, answer = gateway.call("POST", "/api/cameras/gate/relative", body)
        check(status == 400 and answer["error"] == error, f"{body}: {status} {answer}")
    check(roof.quiet(0.3), "nothing sent for a bad turn")
    for body, command in [({"pan": 10.5}, "CMD_RIGHT"), ({"tilt": -4, "pan": 0}, "CMD_DOWN")]:
        gateway.ok("POST", "/api/cameras/gate/relative", body)
        check(roof.frame(f"the turn {body}")["command"] == command, f"{body}: {command}")
        check(roof.frame("its stop")["command"] == "CMD_STOP", f"{body}: then a stop")
        time.sleep(0.2)
    gate = gateway.ok("GET", "/api/cameras/gate")
    check(abs(gate["position"]["pan"] - 10.5) < 0.5 and abs(gate["position"]["tilt"] + 4) < 0.5,
          f"turned as asked: {gate['position']}")
    check((gate["speed"]["pan"], gate["speed"]["tilt"]) == (78, 78), f"speed kept: {gate}")
    gateway.stop()

if __name__ == "__main__":
    sys.exit(run_cases(globals()))
