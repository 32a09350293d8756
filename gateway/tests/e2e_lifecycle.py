#!/usr/bin/env python3
"""ptzd's life end to end: the stops at a start and at every signal that
ends it, SIGHUP's reload, and what clients told it (presets, the speed,
aux switches, the position) kept across a crash.

    e2e_lifecycle.py --bin BUILD_DIR CASE
    e2e_lifecycle.py --list   (every case, with what it needs: the CMake list of tests)

Every wait is bounded and ends on an event, never on a guess.
"""
import errno
import http.client
import json
import os
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
sys.path.insert(0, os.path.join(HERE, "support"))
from e2e_support import check  # noqa: E402
from ptzd_site import (DEADLINE, PRESETS, VMS, WebSocket, free_port, line_table,  # noqa: E402
                       one_line, onvif_call, onvif_port, run_cases, site_config, start_stops,
                       two_lines, wait_until, write_secret)

SMALL_DISK = 512 * 1024
# What a full disk must leave as it was.
KEPT = ("presets", "speed", "aux", "tours")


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


def case_socket_at_shutdown(site):
    """Commands on a WebSocket while ptzd stops: none is answered with a
    refusal, which the page would show as a fault; the socket closes with
    1001 and ptzd's reason, which the page reads as the gateway gone."""
    # The signal is handled on the first I/O thread, which stops serving
    # while the cameras are stopped; connections go to the threads in turn,
    # so a first request puts the socket on the second. On a slow line the
    # stopping lasts while the frame on the wire and then the stop go out
    # (92 ms each).
    a, b = site.pty_pair()
    roof = site.serial_sim(a)
    gateway = site.ptzd(site_config(line_table("roof", ("gate", 1), serial=b, keys="baud = 1200\n"),
                                    server="threads = 2"))
    start_stops(roof, [1])
    gateway.ok("GET", "/api/cameras")
    ws = WebSocket(gateway.port)
    check(ws.message()["type"] == "hello", "the socket")
    ws.send({"type": "move", "camera": "gate", "direction": "left", "timeout_ms": 60000, "id": 0})
    check(ws.reply()["status"] == 204, "the move")
    check(roof.frame("the move")["command"] == "CMD_LEFT", "gate moving")
    done = threading.Event()

    def renew():
        # A turn the other way, then its renewals, closer together than a
        # page sends them.
        for n in range(1, 2000):
            if done.is_set():
                return
            try:
                ws.send({"type": "move", "camera": "gate", "direction": "right",
                         "timeout_ms": 60000, "id": n})
            except OSError:
                return
            time.sleep(0.002)

    sender = threading.Thread(target=renew)
    sender.start()
    time.sleep(0.01)  # the turn's frame on the wire
    gateway.process.send_signal(signal.SIGTERM)
    replies, closed = 0, None
    try:
        while (frame := ws.frame_or_end()) is not None:
            opcode, data = frame
            if opcode == 8:
                closed = (int.from_bytes(data[:2], "big"), data[2:].decode())
                break
            message = json.loads(data.decode())
            if message["type"] == "reply":
                check(message["status"] == 204, f"a renewal while ptzd stops: {message}")
                replies += 1
    finally:
        done.set()
        sender.join()
    check(replies > 0, "a renewal answered before SIGTERM")
    check(closed == (1001, "ptzd is shutting down"), f"closed with {closed}")
    check(gateway.process.wait(timeout=DEADLINE) == 0, "ptzd's exit")
    # The turn, unless the stop took its place in the queue; then the stop.
    last = roof.frame("the stop at SIGTERM")["command"]
    if last == "CMD_RIGHT":
        last = roof.frame("the stop at SIGTERM")["command"]
    check(last == "CMD_STOP", f"gate stopped: {last}")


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
    # Signed in a later second than the last request before the crash, which
    # a restart refuses.
    time.sleep(1)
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
        check(run.returncode == 2 and words in run.stderr and state in run.stderr,
              f"{state}: exit {run.returncode}, {run.stderr!r}")
        # --check refuses it too, and makes nothing.
        run = subprocess.run([site.program("ptzd"), "--check", path], cwd=site.work,
                             capture_output=True, text=True, timeout=DEADLINE)
        check(run.returncode == 2 and words in run.stderr and state in run.stderr,
              f"--check with {state}: exit {run.returncode}, {run.stderr!r}")
    check(not os.path.exists(os.path.join(site.work, "missing")), "--check made a folder")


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


def run_ptzd(site, *args):
    """ptzd run to its end (or for DEADLINE): its exit status and standard error."""
    run = subprocess.run([site.program("ptzd"), *args], cwd=site.work, capture_output=True,
                         text=True, timeout=DEADLINE)
    return run.returncode, run.stderr


def case_state_lock(site):
    """A second ptzd on the state file another holds refuses to start and
    names it; the first goes on and keeps its changes; once it ends the
    file is free."""
    text = site_config(line_table("model", ("dock", 1), simulated=True))
    first = site.ptzd(text)
    first.ok("PUT", "/api/cameras/dock/presets/3", {"name": "first"})
    code, err = run_ptzd(site, "--config", os.path.join(site.work, "site.toml"))
    check(code == 1 and "in use by another ptzd" in err and str(first.process.pid) in err
          and "ptzd.db" in err, f"the second ptzd: exit {code}, {err!r}")
    first.ok("PUT", "/api/cameras/dock/presets/3", {"name": "second"})
    first.stop()
    again = site.ptzd(text)
    check(again.ok("GET", "/api/cameras/dock")["presets"].get("3") == "second", "kept")
    again.stop()


def case_camera_names(site):
    """A camera name the API's paths cannot carry is refused by --check, at
    the start and at a reload (which keeps what runs), named with its line."""
    good = site_config(line_table("roof", ("gate", 1), simulated=True))
    path = os.path.join(site.work, "bad.toml")
    for name in ("a/b", "gate 1", "50%", "what?", "#3", "..", "tab\\t", "x" * 65):
        with open(path, "w") as f:
            f.write(good.replace('name = "gate"', f'name = "{name}"'))
        for option, status in (("--check", 2), ("--config", 2)):
            code, err = run_ptzd(site, option, path)
            check(code == status and "cannot be used in the API's paths" in err and
                  "bad.toml:" in err, f"{option} with camera {name!r}: exit {code}, {err!r}")
    gateway = site.ptzd(good.replace('"gate"', '"Gate-2.b_c~"'))
    gateway.ok("POST", "/api/cameras/Gate-2.b_c~/stop")
    with open(os.path.join(site.work, "site.toml"), "w") as f:
        f.write(good.replace('name = "gate"', 'name = "a/b"'))
    gateway.process.send_signal(signal.SIGHUP)
    gateway.err.wait_for(lambda l: "cannot be used in the API's paths" in l, "the name refused")
    gateway.err.wait_for(lambda l: "in use is kept" in l, "the old configuration kept")
    check([c["name"] for c in gateway.ok("GET", "/api/cameras")] == ["Gate-2.b_c~"], "cameras")
    gateway.stop()


def case_state_key(site):
    """A camera renamed in the file loses nothing when its state_key names
    the old name; a state row that no camera claims is named in the log,
    at the start and at a reload."""
    def config(camera, *keys):
        return site_config(line_table("roof", (camera, 1, PRESETS, *keys), simulated=True))

    gateway = site.ptzd(config("gate"))
    gateway.ok("PUT", "/api/cameras/gate/presets/5", {"name": "dock"})
    gateway.ok("PUT", "/api/cameras/gate/speed", {"pan": 120, "tilt": 40})
    gateway.ok("POST", "/api/cameras/gate/aux/14", {"on": True})
    gateway.stop()

    gateway = site.ptzd(config("entry"))
    gateway.err.wait_for(lambda l: '"gate"' in l and 'state_key = "gate"' in l,
                         "the row no camera claims named at the start")
    check("5" not in gateway.ok("GET", "/api/cameras/entry")["presets"], "kept without a key")

    with open(os.path.join(site.work, "site.toml"), "w") as f:
        f.write(config("entry", 'state_key = "gate"'))
    gateway.process.send_signal(signal.SIGHUP)
    gateway.err.wait_for(lambda l: '"entry"' in l and "state_key" in l,
                         "the row left by the new name named at the reload")
    gateway.err.wait_for(lambda l: "in use" in l, "the reload done")
    entry = gateway.ok("GET", "/api/cameras/entry")
    check(entry["presets"] == {"1": "entrance", "2": "car park", "5": "dock"},
          f"presets under the new name: {entry['presets']}")
    check(entry["speed"]["pan"] == 120 and entry["aux"]["14"], f"speed and aux: {entry}")
    gateway.stop()
    # Two cameras on one key would overwrite each other: refused.
    with open(os.path.join(site.work, "two.toml"), "w") as f:
        f.write(site_config(line_table("roof", ("gate", 1), ("entry", 2, 'state_key = "gate"'),
                                       simulated=True)))
    code, err = run_ptzd(site, "--check", os.path.join(site.work, "two.toml"))
    check(code == 2 and 'the same state key "gate"' in err, f"one key twice: {code} {err!r}")


def fill(folder):
    """Fills the filesystem of folder to its last byte: the filler's path."""
    path = os.path.join(folder, "filler")
    with open(path, "wb", buffering=0) as f:
        for size in (65536, 4096, 1):
            try:
                while True:
                    f.write(b"\0" * size)
            except OSError as error:
                check(error.errno == errno.ENOSPC, f"filling: {error}")
    return path


def small_disk(site):
    """A filesystem of SMALL_DISK bytes in the site's folder (tmpfs), or exit
    77 where none can be mounted."""
    folder = os.path.join(site.work, "small")
    os.mkdir(folder)
    try:
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={SMALL_DISK}", "tmpfs",
                                  folder], capture_output=True, text=True, timeout=DEADLINE)
    except OSError as error:
        mounted = subprocess.CompletedProcess([], 1, "", str(error))
    if mounted.returncode != 0:
        print(f"skipped: no small filesystem can be mounted here ({mounted.stderr.strip()})")
        sys.exit(77)
    return folder


def case_state_full_disk(site):
    """On a full disk every change the state file cannot keep (renames,
    stores, speeds, aux, tours, deletes) is answered 507 with the reason and shown
    as it was; the log says so once; what was answered 204 is there after
    a restart, and nothing else."""
    folder = small_disk(site)
    try:
        state = os.path.join(folder, "ptzd.db")
        text = site_config(line_table("model", ("dock", 1, PRESETS), simulated=True),
                           server=f'state = "{state}"')
        gateway = site.ptzd(text)
        gateway.ok("PUT", "/api/cameras/dock/tours/before", {"steps": [{"preset": 1}]})
        shown = gateway.ok("GET", "/api/cameras/dock")
        kept = {key: shown[key] for key in KEPT}
        filler = fill(folder)
        refused = {}

        def change(method, path, body, apply):
            status, answer = gateway.call(method, path, body)
            check(status in (204, 507), f"{method} {path}: {status} {answer}")
            if status == 204:
                apply()
            else:
                check("full" in answer["error"], f"the reason: {answer}")
                refused[path.split("/")[4]] = refused.get(path.split("/")[4], 0) + 1
            now = gateway.ok("GET", "/api/cameras/dock")
            shown = {key: now[key] for key in KEPT}
            check(shown == kept, f"after {method} {path} ({status}): {shown}, kept {kept}")

        for n in range(200):
            number = str(n % 20 + 1)
            change("PUT", f"/api/cameras/dock/presets/{number}", {"name": f"n{n}"},
                   lambda: kept["presets"].__setitem__(number, f"n{n}"))
        for number in ("30", "31"):
            change("POST", f"/api/cameras/dock/presets/{number}/store", None,
                   lambda: kept["presets"].__setitem__(number, ""))
        for pan in (10, 20):
            change("PUT", "/api/cameras/dock/speed", {"pan": pan, "tilt": 30},
                   lambda: kept["speed"].update(gateway.ok("GET", "/api/cameras/dock")["speed"]))
        for aux in ("13", "15"):
            change("POST", f"/api/cameras/dock/aux/{aux}", {"on": True},
                   lambda: kept["aux"].__setitem__(aux, True))
        change("DELETE", "/api/cameras/dock/presets/2", None,
               lambda: kept["presets"].pop("2", None))
        for name in ("new", "before"):
            change("PUT", f"/api/cameras/dock/tours/{name}", {"steps": [{"preset": 2}] * 200},
                   lambda: kept["tours"].update(gateway.ok("GET", "/api/cameras/dock")["tours"]))
        change("DELETE", "/api/cameras/dock/tours/before", None,
               lambda: kept["tours"].pop("before", None))
        check(refused.get("presets", 0) >= 190 and all(refused.get(kind) for kind in
                                                       ("speed", "aux", "tours")),
              f"refused on the full disk: {refused}")
        # A move is never held back by the disk.
        gateway.ok("POST", "/api/cameras/dock/move", {"direction": "left", "pan_speed": 99})
        gateway.ok("POST", "/api/cameras/dock/stop")

        os.remove(filler)
        change("PUT", "/api/cameras/dock/presets/7", {"name": "after"},
               lambda: kept["presets"].__setitem__("7", "after"))
        check(kept["presets"].get("7") == "after", "the disk freed, a rename is still refused")
        gateway.stop()
        log = gateway.err.rest()
        told = [line for line in log if f"state file {state} cannot be written" in line]
        check(len(told) == 1, f"the full disk told {len(told)} times: {told[:3]}")
        check(sum(f"state file {state} is written again" in line for line in log) == 1,
              f"the end of it: {log[-10:]}")

        again = site.ptzd(text)
        now = again.ok("GET", "/api/cameras/dock")
        check({key: now[key] for key in KEPT} == kept,
              f"after the restart: {now}, answered {kept}")
        again.stop()
    finally:
        site.close_children()
        subprocess.run(["umount", "-l", folder], capture_output=True, timeout=DEADLINE)


if __name__ == "__main__":
    sys.exit(run_cases(globals()))
