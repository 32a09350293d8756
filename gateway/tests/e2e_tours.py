#!/usr/bin/env python3
"""The tours a camera keeps by name, end to end: stored, listed, announced
to every watcher, kept across a crash, started on the wire, refused with a
clear answer, and only for those whose role lets them.

    e2e_tours.py --bin BUILD_DIR CASE
    e2e_tours.py --list   (every case, with what it needs: the CMake list of tests)
"""
import base64
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
sys.path.insert(0, os.path.join(HERE, "support"))
from e2e_support import check  # noqa: E402
from ptzd_site import (DEADLINE, PRESETS, SIMULATED, WebSocket, line_table,  # noqa: E402
                       run_cases, site_config, start_stops, write_secret)

FOUR = [{"preset": 3, "pan": 10, "tilt": 20, "dwell": 1},
        {"preset": 4, "pan": 30, "tilt": 40, "dwell": 1},
        {"preset": 1, "pan": 50, "tilt": 60, "dwell": 2},
        {"preset": 2, "pan": 70, "tilt": 80, "dwell": 3}]
NIGHT = "/api/cameras/mast/tours/night%20round"


def tours_event(ws, name):
    """The next camera event for mast that lists a tour called name."""
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end:
        event = ws.message()
        if event["type"] == "camera" and event["camera"]["name"] == "mast" and \
                name in event["camera"]["tours"]:
            return event["camera"]["tours"]
    check(False, f"no camera event with the tour {name}")


def goto_presets(sim, count):
    """The preset bytes of the next count goto-preset frames on the wire."""
    presets = []
    while len(presets) < count:
        frame = sim.frame(f"goto {len(presets) + 1} of {count}")
        if frame["command"] == "CMD_GOTO_PRESET":
            presets.append(int(frame["hex"].split()[5], 16))
    return presets


def case_tours(site):
    """A four-step tour stored under a name is listed (camera and list),
    announced on the event stream, kept across a crash and started by its
    name on the wire; a stored one is replaced or forgotten."""
    tower, port = site.tcp_sim(0, "127.0.0.1", "--keep-listening")
    text = site_config(line_table("tower", ("mast", 7, PRESETS), ("pole", 8), tcp=port))
    gateway = site.ptzd(text)
    start_stops(tower, [7, 8])
    ws = WebSocket(gateway.port)
    check(ws.message()["type"] == "hello", "the event stream")
    check(gateway.ok("GET", "/api/cameras/mast")["tours"] == {}, "no tours at first")

    # A step that names no speed keeps the camera's as it is now.
    gateway.ok("PUT", "/api/cameras/mast/speed", {"pan": 90, "tilt": 91})
    gateway.ok("PUT", NIGHT, {"steps": FOUR[:3] + [{"preset": 2, "dwell": 3}]})
    stored = {"night round": {"steps": FOUR[:3] + [{"preset": 2, "pan": 90, "tilt": 91,
                                                     "dwell": 3}]}}
    check(tours_event(ws, "night round") == stored, "announced")
    gateway.ok("PUT", NIGHT, {"steps": FOUR})
    gateway.ok("PUT", "/api/cameras/mast/tours/gone", {"steps": FOUR[:1]})
    gateway.ok("DELETE", "/api/cameras/mast/tours/gone")
    check(tower.quiet(0.3), "keeping a tour sent something to the camera")
    listed = {camera["name"]: camera["tours"] for camera in gateway.ok("GET", "/api/cameras")}
    check(listed == {"mast": {"night round": {"steps": FOUR}}, "pole": {}}, f"listed: {listed}")

    gateway.process.kill()
    gateway.process.wait(timeout=DEADLINE)
    gateway = site.ptzd(text)
    start_stops(tower, [7, 8], "the restart")
    mast = gateway.ok("GET", "/api/cameras/mast")
    check(mast["tours"] == {"night round": {"steps": FOUR}}, f"after the crash: {mast['tours']}")

    gateway.ok("POST", NIGHT + "/start")
    check(goto_presets(tower, 2) == [3, 4], "the kept tour's first two steps on the wire")
    mast = gateway.ok("GET", "/api/cameras/mast")
    check(mast["activity"] == "touring" and mast["tour"]["steps"] == FOUR, f"touring: {mast}")
    gateway.ok("DELETE", "/api/cameras/mast/tour")
    check(gateway.ok("GET", "/api/cameras/mast")["activity"] == "idle", "the tour stopped")
    gateway.stop()


def case_tours_refused(site):
    """What cannot be kept is refused with a reason, and nothing changes."""
    gateway = site.ptzd(site_config(SIMULATED))
    base = "/api/cameras/gate/tours"
    gateway.ok("PUT", f"{base}/kept", {"steps": FOUR})
    cases = [
        ("PUT", f"{base}/bell%07", {"steps": FOUR}, 400, "control character"),
        ("PUT", f"{base}/{'x' * 65}", {"steps": FOUR}, 400, "longer than 64 bytes"),
        ("PUT", f"{base}/bad%FF", {"steps": FOUR}, 400, "UTF-8"),
        ("PUT", f"{base}/kept", {"steps": []}, 400, "steps"),
        ("PUT", f"{base}/kept", {"steps": [{"preset": 1}] * 256}, 400, "steps"),
        ("PUT", f"{base}/kept", {"steps": [{"preset": 0}]}, 400, "preset"),
        ("PUT", f"{base}/kept", {"steps": [{"preset": 1, "dwell": 0}]}, 400, "dwell"),
        ("PUT", f"{base}/kept", {"steps": FOUR, "loop": True}, 400, "loop"),
        ("POST", f"{base}/never/start", None, 404, "no tour"),
        ("DELETE", f"{base}/never", None, 404, "no tour"),
        ("GET", f"{base}/kept", None, 405, "PUT, DELETE"),
        ("PUT", "/api/cameras/nobody/tours/kept", {"steps": FOUR}, 404, "no camera"),
    ]
    for method, path, body, status, words in cases:
        answered, answer = gateway.call(method, path, body)
        check(answered == status and words in str(answer),
              f"{method} {path}: {answered} {answer}, wanted {status} with {words!r}")
    # 64 bytes of a name are one: 32 letters of two bytes each.
    gateway.ok("PUT", f"{base}/" + "%D8%A8" * 32, {"steps": FOUR[:1]})
    for n in range(30):
        gateway.ok("PUT", f"{base}/t{n}", {"steps": FOUR[:1]})
    answered, answer = gateway.call("PUT", f"{base}/one-too-many", {"steps": FOUR})
    check(answered == 400 and "at most 32" in answer["error"], f"the 33rd: {answered} {answer}")
    gateway.ok("PUT", f"{base}/t0", {"steps": FOUR})  # one kept is replaced still
    tours = gateway.ok("GET", "/api/cameras/gate")["tours"]
    check(len(tours) == 32 and tours["kept"]["steps"] == FOUR and tours["t0"]["steps"] == FOUR,
          f"after the refusals: {sorted(tours)}")
    gateway.stop()


USERS = {"vic": ("viewer-pass", "viewer"), "ops": ("operator-one", "operator"),
         "ada": ("admin-pass", "admin")}


def basic(name):
    pair = f"{name}:{USERS[name][0]}".encode()
    return {"Authorization": "Basic " + base64.b64encode(pair).decode()}


def case_tours_roles(site):
    """A viewer may list tours but not keep, forget or start one; an
    operator may; the audit trail names each tour."""
    users = write_secret(os.path.join(site.work, "users.toml"), "".join(
        f'[[user]]\nname = "{name}"\npassword = "{password}"\nrole = "{role}"\n'
        for name, (password, role) in USERS.items()))
    gateway = site.ptzd(site_config(SIMULATED, server=f'users = "{users}"'))
    base = "/api/cameras/gate/tours"
    for method, path, body in (("PUT", f"{base}/round", {"steps": FOUR}),
                               ("DELETE", f"{base}/round", None),
                               ("POST", f"{base}/round/start", None)):
        status, answer = gateway.call(method, path, body, basic("vic"))
        check(status == 403 and "viewer" in answer["error"], f"viewer {method}: {status} {answer}")
    gateway.ok("PUT", f"{base}/round", {"steps": FOUR}, basic("ops"))
    check("round" in gateway.ok("GET", "/api/cameras/gate", headers=basic("vic"))["tours"],
          "a viewer lists the tours")
    gateway.ok("POST", f"{base}/round/start", None, basic("ops"))
    gateway.ok("DELETE", "/api/cameras/gate/tour", None, basic("ops"))
    gateway.ok("DELETE", f"{base}/round", None, basic("ops"))
    trail = gateway.ok("GET", "/api/audit?camera=gate&limit=10", headers=basic("ada"))
    seen = [(entry["user"], entry["command"], entry["outcome"]) for entry in reversed(trail)]
    check(seen == [("vic", "keep tour round of 4 steps", "refused"),
                   ("vic", "forget tour round", "refused"),
                   ("vic", "start tour round", "refused"),
                   ("ops", "keep tour round of 4 steps", "done"),
                   ("ops", "start tour round", "done"),
                   ("ops", "stop tour", "done"),
                   ("ops", "forget tour round", "done")], f"audit trail: {seen}")
    gateway.stop()


if __name__ == "__main__":
    sys.exit(run_cases(globals()))
