#!/usr/bin/env python3
"""Who may do what on ptzd, end to end: the access token, and users with
roles and priorities over HTTPS sharing a camera through the API, the
event stream and ONVIF, with the audit trail of it all.

    e2e_access.py --bin BUILD_DIR CASE
    e2e_access.py --list   (every case, with what it needs: the CMake list of tests)

Every wait is bounded and ends on an event, never on a guess.
"""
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
from e2e_support import check, needs  # noqa: E402
from ptzd_site import (DEADLINE, SIMULATED, USERS, WebSocket, basic, certificate,  # noqa: E402
                       onvif_port, run_cases, shared_site, signed_ptz_call, site_config,
                       wait_control, write_secret)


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


def refused_credentials(gateway):
    """Plain HTTP on the TLS port, no credentials, wrong ones."""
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


def refused_roles(gateway):
    """What a viewer and an operator may not do."""
    # 403: a viewer reads but does not move; an operator does not store presets.
    check(gateway.call("GET", "/api/cameras/gate", headers=basic("vic"))[0] == 200, "viewer reads")
    status, answer = gateway.call("POST", "/api/cameras/gate/move", {"direction": "left"},
                                  basic("vic"))
    check(status == 403 and "viewer" in answer["error"], f"viewer moves: {status} {answer}")
    for turn in ({"pan": 10}, {"pan": 0.001}):  # a turn too small to send is refused alike
        status, answer = gateway.call("POST", "/api/cameras/gate/relative", turn, basic("vic"))
        check(status == 403 and "viewer" in answer["error"], f"viewer turns {turn}: {status} {answer}")
    status, _ = gateway.call("POST", "/api/cameras/gate/presets/4/store", None, basic("ops"))
    check(status == 403, f"operator stores a preset: {status}")
    status, _ = gateway.call("GET", "/api/audit", headers=basic("ops"))
    check(status == 403, f"operator reads the audit trail: {status}")


def driven_in_turn(gateway, sim, ws, ada):
    """One holder at a time: the same priority refused, a stop from anyone
    carried out, a higher priority taking over, the hold running out."""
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
    status, answer = gateway.call("POST", "/api/cameras/gate/relative", {"pan": -5},
                                  basic("oli"))
    check(status == 409 and answer["holder"] == "ops", f"oli's turn refused: {status} {answer}")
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


def audit_of_turns(gateway, ada):
    """The audit trail of refused_roles and driven_in_turn, newest first."""
    trail = gateway.ok("GET", "/api/audit?camera=gate&limit=100", headers=ada)
    seen = [(e["user"], e["command"], e["outcome"]) for e in reversed(trail)]
    expected = [
        ("vic", "move left", "refused"), ("vic", "turn +10.0/+0.0 degrees", "refused"),
        ("vic", "turn +0.0/+0.0 degrees", "refused"), ("ops", "store preset 4", "refused"),
        ("ops", "move left", "done"), ("oli", "move right", "refused"),
        ("oli", "turn -5.0/+0.0 degrees", "refused"), ("oli", "stop", "done"),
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
    for query, why in [("limit=0", "limit must"), ("camera=gate&camera=yard", "twice"),
                       ("camer=gate", "unknown")]:
        status, answer = gateway.call("GET", "/api/audit?" + query, headers=ada)
        check(status == 400 and why in answer["error"], f"{query}: {status} {answer}")


def tls12_suites(site, gateway):
    """TLS 1.2 with AEAD suites only: a client with CBC and SHA-1 alone is refused."""
    for suites, served in [("ECDHE-RSA-AES128-SHA:AES128-SHA:AES256-SHA:@SECLEVEL=0", False),
                           ("ECDHE-RSA-AES128-GCM-SHA256", True),
                           ("ECDHE-RSA-CHACHA20-POLY1305", True)]:
        client = ssl.create_default_context(cafile=os.path.join(site.work, "cert.pem"))
        client.maximum_version = ssl.TLSVersion.TLSv1_2
        client.set_ciphers(suites)
        try:
            with socket.create_connection(("127.0.0.1", gateway.port), timeout=DEADLINE) as raw:
                with client.wrap_socket(raw, server_hostname="127.0.0.1"):
                    answered = True
        except ssl.SSLError:
            answered = False
        check(answered == served, f"TLS 1.2 with {suites}: {'served' if answered else 'refused'}")


def certificate_reloaded(site, gateway):
    """SIGHUP: the new certificate serves the connections made after it."""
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


@needs("openssl")
def case_sharing(site):
    gateway, sim, tls = shared_site(site)
    refused_credentials(gateway)
    # Sign-in: the panel's token, then who it is.
    status, signed = gateway.call("POST", "/api/session",
                                  {"name": "ada", "password": "admin-pass", "client": "panel"})
    check(status == 201 and len(signed["token"]) == 64, f"sign-in: {status} {signed}")
    ada = {"Authorization": "Bearer " + signed["token"]}
    me = gateway.ok("GET", "/api/session", headers=ada)
    check(me == {"user": "ada", "role": "admin", "priority": 5}, f"session: {me}")

    ws = WebSocket(gateway.port, "/api/events?access_token=" + signed["token"], tls)
    check(ws.message()["type"] == "hello", "the event stream over WSS")
    refused_roles(gateway)
    driven_in_turn(gateway, sim, ws, ada)
    audit_of_turns(gateway, ada)
    # Signed out, the token is refused.
    gateway.ok("DELETE", "/api/session", headers=ada)
    check(gateway.call("GET", "/api/cameras", headers=ada)[0] == 401, "token after sign-out")

    tls12_suites(site, gateway)
    certificate_reloaded(site, gateway)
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
    check(status == 400 and "ter:NotAuthorized" in text and "viewer" in text,
          f"ONVIF viewer moves: {status} {text}")
    status, text = soap(port, "ContinuousMove", left, "ops")
    check(status == 200, f"ONVIF ops moves: {status} {text}")
    check(sim.frame("ops's ONVIF move")["command"] == "CMD_LEFT", "ONVIF move on the wire")
    status, text = soap(port, "ContinuousMove", right, "oli")
    check(status == 400 and "ter:OperationProhibited" in text and "controlled by ops" in text,
          f"ONVIF oli refused: {status} {text}")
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
    check(status == 400 and "ter:OperationProhibited" in text and "controlled by ada" in text,
          f"ONVIF ops after: {status} {text}")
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


def flood(port, requests, connections=4):
    """requests (method, path, body, headers) spread over keep-alive
    connections: the statuses seen, with their counts."""
    statuses = {}
    lock = threading.Lock()

    def send(share):
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=DEADLINE)
        for method, path, body, headers in share:
            connection.request(method, path, body=body, headers=headers)
            response = connection.getresponse()
            response.read()
            with lock:
                statuses[response.status] = statuses.get(response.status, 0) + 1
        connection.close()

    threads = [threading.Thread(target=send, args=(requests[i::connections],))
               for i in range(connections)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    return statuses


def state_size(path):
    return sum(os.path.getsize(path + end) for end in ("", "-wal") if os.path.exists(path + end))


def case_audit_flood(site):
    """20,000 refused viewer moves are one entry of the audit trail with
    their count, and the state file hardly grows; refusals made to differ
    are bounded by audit_rows. /api/audit refuses what it does not take."""
    users = write_secret(os.path.join(site.work, "users.toml"), "".join(
        f'[[user]]\nname = "{name}"\npassword = "{password}"\nrole = "{role}"\n'
        f"priority = {priority}\n" for name, (password, role, priority) in USERS.items()))
    state = os.path.join(site.work, "ptzd.db")
    text = site_config(SIMULATED, server=f'users = "{users}"\naudit_rows = 100')

    def signed_in(gateway):
        """Each user's headers, by a token of their own (tokens end with ptzd)."""
        headers = {}
        for name in ("vic", "ada"):
            status, signed = gateway.call("POST", "/api/session",
                                          {"name": name, "password": USERS[name][0]})
            check(status == 201, f"sign-in of {name}: {status} {signed}")
            headers[name] = {"Authorization": "Bearer " + signed["token"],
                             "Content-Type": "application/json"}
        return headers

    gateway = site.ptzd(text)
    token = signed_in(gateway)
    gateway.ok("POST", "/api/cameras/gate/stop", headers=token["ada"])
    gateway.stop()
    before = state_size(state)

    gateway = site.ptzd(text)
    token = signed_in(gateway)
    move = json.dumps({"direction": "left"})
    started = time.monotonic()
    statuses = flood(gateway.port, [("POST", "/api/cameras/gate/move", move, token["vic"])] * 20000)
    took = time.monotonic() - started
    check(statuses == {403: 20000}, f"the flood's answers: {statuses}")
    trail = gateway.ok("GET", "/api/audit?user=vic", headers=token["ada"])
    check(len(trail) == 1 and trail[0]["repeats"] == 20000 and trail[0]["outcome"] == "refused"
          and trail[0]["last_time"] >= trail[0]["time"],
          f"the flood in {len(trail)} entries of the trail: {trail[:3]}")
    gateway.stop()
    grown = state_size(state) - before
    print(f"audit_flood: 20000 refused moves in {took:.1f} s grew the state file {grown} bytes")
    check(grown < 64 * 1024, f"the state file grew {grown} bytes")

    # Refusals that differ (each preset's goto) merge no more: the trail keeps audit_rows.
    gateway = site.ptzd(text)
    token = signed_in(gateway)
    gotos = [("POST", f"/api/cameras/gate/presets/{n % 255 + 1}/goto", None, token["vic"])
             for n in range(1000)]
    check(flood(gateway.port, gotos) == {403: 1000}, "the gotos refused")
    trail = gateway.ok("GET", "/api/audit?limit=10000", headers=token["ada"])
    check(len(trail) == 100, f"the trail keeps {len(trail)} entries, not 100")

    for query, words in (("?camera=gate&camera=yard", "given twice"),
                         ("?limit=5&since=0&limt=4", 'unknown parameter "limt"'),
                         ("?access_token=x", 'unknown parameter "access_token"')):
        status, answer = gateway.call("GET", "/api/audit" + query, headers=token["ada"])
        check(status == 400 and words in answer["error"], f"{query}: {status} {answer}")
    check(len(gateway.ok("GET", "/api/audit?camera=gate&limit=3&", headers=token["ada"])) == 3,
          "a trailing & refused")


if __name__ == "__main__":
    sys.exit(run_cases(globals()))
