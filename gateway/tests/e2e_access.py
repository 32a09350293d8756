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
import os
import signal
import socket
import ssl
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
sys.path.insert(0, os.path.join(HERE, "support"))
from e2e_support import check, needs  # noqa: E402
from ptzd_site import (DEADLINE, SIMULATED, WebSocket, one_line, onvif_port,  # noqa: E402
                       run_cases, signed_ptz_call, site_config, start_stops, write_secret)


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
    for query, why in [("limit=0", "limit must"), ("camera=gate&camera=yard", "twice"),
                       ("camer=gate", "unknown"), ("user=oli&limit", "no value"),
                       ("camera=gate&", "no value")]:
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


if __name__ == "__main__":
    sys.exit(run_cases(globals()))
