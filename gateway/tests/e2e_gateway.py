#!/usr/bin/env python3
"""End-to-end runs of ptzd's API: a line on a socat pseudo-terminal pair and
a line on a TCP device server, both with ptzsim --json on the far end;
every call checked against the frames ptzsim decodes. Moves, the dead-man
timeout, commands over the event stream, a line lost and back, bad input,
the page's files, RFC 2217 and IPv6 device servers. Connection limits are
in e2e_connections.py.

    e2e_gateway.py --bin BUILD_DIR CASE
    e2e_gateway.py --list   (every case, with what it needs: the CMake list of tests)

Every wait is bounded and ends on an event, never on a guess.
"""
import http.client
import os
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
sys.path.insert(0, os.path.join(HERE, "support"))
from e2e_support import check, needs  # noqa: E402
from ptzd_site import (DEADLINE, SIMULATED, WebSocket, free_port, line_table,  # noqa: E402
                       one_line, run_cases, site_config, start_stops, two_lines, wait_until)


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
    while len(events) < 3:
        event = ws.message()
        about = event.get("camera")
        if (about["name"] if isinstance(about, dict) else about) == "gate":
            events.append(event)
    types = sorted(e["type"] for e in events)
    check(types == ["camera", "control", "frame"], f"live events: {events}")
    # Without users the socket's page controls the camera under its own name.
    control = next(e for e in events if e["type"] == "control")["control"]
    check(control["user"] == "panel " + hello["session"][:8], f"control {control}")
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
    # Quiet commands that are done get no reply: the next reply is the
    # failure's, then the loud stop's.
    ws.send({**move, "quiet": True, "id": "q1"})
    check(roof.frame("a quiet move")["command"] == "CMD_LEFT", "the quiet move on the wire")
    ws.send({**move, "camera": "nope", "quiet": True, "id": "q2"})
    ws.send({"type": "stop", "camera": "gate", "id": "q3"})
    check(ws.reply()["id"] == "q2", "a quiet failure is answered, a quiet success not")
    check(ws.reply() == {"type": "reply", "id": "q3", "status": 204}, "the stop after them")
    check(roof.frame("the stop")["command"] == "CMD_STOP", "the stop of the quiet move")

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


if __name__ == "__main__":
    sys.exit(run_cases(globals()))
