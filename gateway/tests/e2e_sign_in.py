#!/usr/bin/env python3
"""Signing in to ptzd, end to end: a socket that ends when its user's
standing does, sessions bounded per user, guesses counted per name, hashed
passwords, and holds that a step of the wall clock does not move.

    e2e_sign_in.py --bin BUILD_DIR CASE
    e2e_sign_in.py --list   (every case, with what it needs: the CMake list of tests)

Every wait is bounded and ends on an event, never on a guess.
"""
import base64
import concurrent.futures
import glob
import http.client
import json
import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
sys.path.insert(0, os.path.join(HERE, "support"))
from e2e_support import check, needs  # noqa: E402
from ptzd_site import (DEADLINE, SIMULATED, USERS, WebSocket, basic, onvif_port,  # noqa: E402
                       run_cases, shared_site, signed_ptz_call, site_config, users_text,
                       wait_control, write_secret)


def signed_in(gateway, name, password=None):
    """A token from signing in as name."""
    status, answer = gateway.call("POST", "/api/session",
                                  {"name": name, "password": password or USERS[name][0]})
    check(status == 201, f"{name} signs in: {status} {answer}")
    return answer["token"]


def bearer(token):
    return {"Authorization": "Bearer " + token}


def reload_users(site, gateway, users):
    """The users file rewritten as users and read again (SIGHUP)."""
    write_secret(os.path.join(site.work, "users.toml"), users_text(users))
    gateway.process.send_signal(signal.SIGHUP)
    gateway.err.wait_for(lambda l: "in use, log level" in l, "the reload done")


def driving_socket(gateway, sim, tls, watch, name, direction):
    """A WebSocket signed in as name whose move is on the wire and whose
    control watch has seen: (the socket, its token)."""
    token = signed_in(gateway, name)
    ws = WebSocket(gateway.port, "/api/events?access_token=" + token, tls)
    check(ws.message()["type"] == "hello", f"{name}'s socket")
    ws.send({"type": "move", "camera": "gate", "direction": direction, "timeout_ms": 60000,
             "id": 1})
    check(ws.reply()["status"] == 204, f"{name}'s move answered")
    check(sim.frame(f"{name}'s move")["command"] == "CMD_" + direction.upper(), f"{name}'s move")
    wait_control(watch, name)
    return ws, token


def closed_for(ws, sim, watch, words):
    """ws closed by ptzd with 1008 and words in the reason; its move stopped
    on the wire and its control ended."""
    code, reason = ws.close_frame()
    check(code == 1008 and words in reason, f"closed with {code} {reason!r}, wanted {words!r}")
    check(sim.frame(f"the stop when {words}")["command"] == "CMD_STOP", f"stopped: {words}")
    wait_control(watch, None)
    ws.close()


@needs("openssl")
def case_socket_standing(site):
    """An open WebSocket goes with its user's standing: signed out or removed,
    it is closed with the reason at once (not at its next command), its move
    stopped and its control ended; demoted, its moves end and its commands
    are refused."""
    gateway, sim, tls = shared_site(site)
    watch = WebSocket(gateway.port, "/api/events?access_token=" + signed_in(gateway, "ada"), tls)
    check(watch.message()["type"] == "hello", "ada watches")

    # Another of ops's sessions signed out leaves this one be.
    ops, token = driving_socket(gateway, sim, tls, watch, "ops", "left")
    gateway.ok("DELETE", "/api/session", headers=bearer(signed_in(gateway, "ops")))
    ops.send({"type": "move", "camera": "gate", "direction": "left", "id": 2})
    check(ops.reply()["status"] == 204, "ops's socket after another session's sign-out")
    gateway.ok("DELETE", "/api/session", headers=bearer(token))
    closed_for(ops, sim, watch, "signed out")

    # oli demoted to viewer: its move ends, its control with it, and its
    # next move is refused on the socket, which stays.
    oli, _ = driving_socket(gateway, sim, tls, watch, "oli", "up")
    reload_users(site, gateway, {**USERS, "oli": ("operator-two", "viewer", 1)})
    check(sim.frame("the stop when oli was demoted")["command"] == "CMD_STOP", "oli's move ended")
    wait_control(watch, None)
    oli.send({"type": "move", "camera": "gate", "direction": "up", "id": 3})
    reply = oli.reply()
    check(reply["status"] == 403 and "viewer" in reply["error"], f"oli demoted: {reply}")
    check(sim.quiet(0.3), "a viewer's move reached the wire")

    # ops removed from the file: closed, its token and password refused.
    ops, token = driving_socket(gateway, sim, tls, watch, "ops", "down")
    reload_users(site, gateway, {name: user for name, user in USERS.items() if name != "ops"})
    closed_for(ops, sim, watch, "ops was removed")
    check(gateway.call("GET", "/api/session", headers=bearer(token))[0] == 401, "ops's token")
    check(gateway.call("GET", "/api/session", headers=basic("ops"))[0] == 401, "ops's password")
    oli.close()
    watch.close()
    code, _ = gateway.stop()
    check(code == 0, f"ptzd exit {code}")


@needs("openssl")
def case_sessions_per_user(site):
    """A viewer who signs in 4,100 times signs out only their own oldest."""
    gateway, sim, tls = shared_site(site)
    ada = signed_in(gateway, "ada")
    connection = http.client.HTTPSConnection("127.0.0.1", gateway.port, timeout=DEADLINE,
                                             context=tls)
    body = json.dumps({"name": "vic", "password": USERS["vic"][0]})
    tokens = []
    for _ in range(4100):
        connection.request("POST", "/api/session", body=body,
                           headers={"Content-Type": "application/json"})
        response = connection.getresponse()
        answer = response.read()
        check(response.status == 201, f"vic signs in: {response.status} {answer!r}")
        tokens.append(json.loads(answer)["token"])
    connection.close()
    check(gateway.call("GET", "/api/session", headers=bearer(ada))[0] == 200,
          "ada's token after vic's 4,100 sign-ins")
    check(gateway.call("GET", "/api/session", headers=bearer(tokens[-1]))[0] == 200, "vic's newest")
    check(gateway.call("GET", "/api/session", headers=bearer(tokens[0]))[0] == 401, "vic's oldest")
    gateway.stop()


def timed_call(gateway, path, headers, source, method="GET"):
    """(status, seconds to the answer) of one request from the address source."""
    connection = http.client.HTTPSConnection("127.0.0.1", gateway.port, timeout=DEADLINE,
                                             context=gateway.tls, source_address=(source, 0))
    began = time.monotonic()
    connection.request(method, path, headers=headers)
    status = connection.getresponse().status
    took = time.monotonic() - began
    connection.close()
    return status, took


def guess(name, password="a-guess"):
    return {"Authorization": "Basic " + base64.b64encode(f"{name}:{password}".encode()).decode()}


@needs("openssl")
def case_guess_holds(site):
    """Guesses are held back by the name guessed and by the guessing address,
    never a stop nor another user's right password."""
    gateway, sim, tls = shared_site(site)
    # Made-up names from one address: its failures are held back (the 7th
    # by 1 s, the 8th by 2 s), ada's right password from it is not.
    with concurrent.futures.ThreadPoolExecutor(7) as pool:
        list(pool.map(lambda i: timed_call(gateway, "/api/lines", guess(f"nobody{i}"),
                                           "127.0.0.2"), range(7)))
    status, took = timed_call(gateway, "/api/lines", basic("ada"), "127.0.0.2")
    check(status == 200 and took < 0.5, f"ada from the guessing address: {status} after {took:.2f} s")
    status, took = timed_call(gateway, "/api/lines", guess("vic"), "127.0.0.2")
    check(status == 401 and took >= 1.5, f"the 8th guess: {status} after {took:.2f} s")

    # One name guessed from 20 addresses at once: every answer from the 5th on
    # is held back.
    with concurrent.futures.ThreadPoolExecutor(20) as pool:
        answers = list(pool.map(lambda i: timed_call(gateway, "/api/lines", guess("ops"),
                                                     f"127.0.1.{i + 1}"), range(20)))
    held = sum(took >= 0.24 for _, took in answers)
    check(all(status == 401 for status, _ in answers) and held >= 16,
          f"20 addresses guessing ops: {held} of 20 held back, {answers}")
    gateway.err.wait_for(lambda l: 'failed sign-ins as "ops"' in l, "the guesses of ops logged")
    # ops's stop with the right password is carried out and answered at once.
    status, took = timed_call(gateway, "/api/cameras/gate/stop", basic("ops"), "127.0.2.1",
                              "POST")
    check(status == 204 and took < 1, f"ops's stop: {status} after {took:.2f} s")
    check(sim.frame("ops's stop")["command"] == "CMD_STOP", "ops's stop on the wire")
    gateway.stop()


@needs("openssl")
def case_password_hash(site):
    """A user kept by password_hash (from ptzd --hash-password) signs in and
    drives; ONVIF refuses them and says why."""
    ptzd = site.program("ptzd")

    def hashed(*args, password="hashed-secret\n"):
        return subprocess.run([ptzd, "--hash-password", *args], input=password,
                              capture_output=True, text=True, timeout=DEADLINE)

    made = hashed()
    check(made.returncode == 0 and made.stdout.startswith("$pbkdf2-sha512$210000$"),
          f"--hash-password: {made.returncode} {made.stdout} {made.stderr}")
    scrypt = hashed("--hash-scheme", "scrypt")
    check(scrypt.returncode == 0 and scrypt.stdout.startswith("$scrypt$ln=15,r=8,p=1$"),
          f"--hash-scheme scrypt: {scrypt.stdout} {scrypt.stderr}")
    short = hashed(password="short\n")
    check(short.returncode == 2 and "8 characters" in short.stderr, f"short: {short.stderr}")
    argv = hashed("hashed-secret")
    check(argv.returncode != 0 and not argv.stdout, f"a password in argv: {argv.stdout}")

    hal = (f'[[user]]\nname = "hal"\npassword_hash = "{made.stdout.strip()}"\n'
           'role = "operator"\npriority = 1\n'
           f'[[user]]\nname = "sam"\npassword_hash = "{scrypt.stdout.strip()}"\n'
           'role = "viewer"\n')
    gateway, sim, tls = shared_site(site, onvif=True, more_users=hal)
    gateway.err.wait_for(lambda l: "user hal has only a password_hash" in l, "the ONVIF warning")
    port = onvif_port(gateway, "gate", "https")
    check(signed_in(gateway, "hal", "hashed-secret"), "hal signs in")
    check(signed_in(gateway, "sam", "hashed-secret"), "sam (scrypt) signs in")
    check(gateway.call("GET", "/api/session", headers=guess("hal", "hashed-secret"))[0] == 200,
          "hal by Basic")
    for wrong in ("hashed-secre", made.stdout.strip()):
        check(gateway.call("GET", "/api/session", headers=guess("hal", wrong))[0] == 401,
              f"hal with {wrong!r}")
    gateway.ok("POST", "/api/cameras/gate/move", {"direction": "left"},
               guess("hal", "hashed-secret"))
    check(sim.frame("hal's move")["command"] == "CMD_LEFT", "hal's move on the wire")
    left = '<Velocity><tt:PanTilt x="-0.5" y="0"/></Velocity><Timeout>PT10S</Timeout>'
    status, text = signed_ptz_call(port, "ContinuousMove", left, "hal", "hashed-secret", tls)
    check(status != 200 and "kept only as a hash" in text, f"ONVIF hal: {status} {text}")
    gateway.stop()

    # The example users file is read, and its hashes are of the passwords it names.
    with open(os.path.join(HERE, "..", "examples", "users.toml")) as f:
        example = write_secret(os.path.join(site.work, "example-users.toml"), f.read())
    gateway = site.ptzd(site_config(SIMULATED, server=f'users = "{example}"'))
    check(signed_in(gateway, "ana", "change-me-please"), "ana of the example")
    check(signed_in(gateway, "guard", "watch-only-pass"), "guard of the example")
    gateway.stop()


@needs("openssl", "faketime")
def case_wall_clock_step(site):
    """The system clock stepped back an hour while a user holds a camera: the
    hold still ends control_hold_s after the move, and others may drive."""
    found = glob.glob("/usr/lib/*/faketime/libfaketime.so.1")
    if not found:
        print("wall_clock_step: skipped, no libfaketime.so.1")
        sys.exit(77)
    offset = os.path.join(site.work, "clock-offset")
    with open(offset, "w") as f:
        f.write("+0\n")
    # A sanitizer's runtime must come first in the preload list.
    linked = subprocess.run(["ldd", site.program("ptzd")], capture_output=True, text=True).stdout
    runtimes = [line.split("=>")[1].split()[0] for line in linked.splitlines()
                if "=>" in line and ("libasan" in line or "libtsan" in line)]
    if any("libtsan" in runtime for runtime in runtimes):
        # Both replace the clock and wait functions: a timed wait may then never end.
        print("wall_clock_step: skipped, libfaketime and the thread sanitizer do not compose")
        sys.exit(77)
    # The wall clock alone, read from the file at every call.
    env = {**os.environ, "LD_PRELOAD": " ".join(runtimes + found[:1]),
           "FAKETIME_TIMESTAMP_FILE": offset,
           "FAKETIME_NO_CACHE": "1", "FAKETIME_DONT_FAKE_MONOTONIC": "1"}
    gateway, sim, tls = shared_site(site, env=env)
    watch = WebSocket(gateway.port, "/api/events?access_token=" + signed_in(gateway, "ada"), tls)
    check(watch.message()["type"] == "hello", "ada watches")
    gateway.ok("POST", "/api/cameras/gate/move", {"direction": "left", "timeout_ms": 500},
               basic("ops"))
    check(sim.frame("ops's move")["command"] == "CMD_LEFT", "ops's move on the wire")
    wait_control(watch, "ops")
    with open(offset, "w") as f:
        f.write("-1h\n")
    stepped = time.monotonic()
    check(sim.frame("the dead-man stop")["command"] == "CMD_STOP", "the move's own end")
    # The hold is 3 s after the move's end (its end may be announced as a
    # renewal first): released within the deadline, not an hour.
    wait_control(watch, None, renewing="ops")
    check(time.monotonic() - stepped < 10, "the hold outlasted its 3 s")
    gateway.ok("POST", "/api/cameras/gate/move", {"direction": "right"}, basic("oli"))
    check(sim.frame("oli's move")["command"] == "CMD_RIGHT", "oli drives after the step")
    shown = gateway.ok("GET", "/api/cameras/gate", headers=basic("oli"))["control"]["until"]
    check(shown < time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(time.time() - 3000)),
          f"until shown on ptzd's (stepped) wall clock: {shown}")
    gateway.ok("POST", "/api/cameras/gate/stop", headers=basic("oli"))
    watch.close()
    gateway.stop()


if __name__ == "__main__":
    sys.exit(run_cases(globals()))
