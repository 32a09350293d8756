#!/usr/bin/env python3
"""Signing in to ptzd's ONVIF service end to end: the operations open before
sign-in, the nonce memory's boundary against a replayed request, and HTTP
Digest.

    e2e_onvif_sign_in.py --bin BUILD_DIR [--onvif ONVIF_SCHEMA_DIR] CASE
"""
import hashlib
import http.client
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import onvif_schema  # noqa: E402
from onvif_schema import P, PASSWORD, USER, envelope, security_header, start  # noqa: E402
from e2e_support import check  # noqa: E402
from ptzd_site import DEADLINE  # noqa: E402


OPEN = [("tds", "GetSystemDateAndTime"), ("tds", "GetCapabilities"), ("tds", "GetServices"),
        ("tds", "GetServiceCapabilities"), ("tds", "GetWsdlUrl"), ("tds", "GetHostname"),
        ("tds", "GetEndpointReference"), ("trt", "GetServiceCapabilities"),
        ("tptz", "GetServiceCapabilities")]


def case_preauth(site):
    """What a client asks before it signs answers without credentials; the
    rest is refused with the Digest challenge."""
    _, sim, device = start(site)
    for prefix, operation in OPEN:
        status, text = device.call(prefix, operation, signed=False)
        check(status == 200 and f"{operation}Response" in text, f"{operation}: {status} {text}")
    for prefix, operation, inner in [("tds", "GetDeviceInformation", ""),
                                     ("trt", "GetProfiles", ""), ("tptz", "Stop", P)]:
        status, text, headers = device.post(envelope(prefix, operation, inner))
        check(status == 401 and "ter:NotAuthorized" in text, f"{operation}: {status} {text}")
        check("Digest" in headers.get("WWW-Authenticate", ""), f"challenge: {headers}")
    check(sim.quiet(0.3), "nothing reached the camera")


def case_replay(site):
    """A captured ContinuousMove replayed byte for byte after 20,000 signed
    requests of the same account in a row moves nothing, and that account is
    still served: no count of requests locks it out."""
    _, sim, device = start(site)
    captured = envelope("tptz", "ContinuousMove", P + '<tptz:Velocity><tt:PanTilt x="0.5" y="0"/>'
                        "</tptz:Velocity><tptz:Timeout>PT1S</tptz:Timeout>", security_header())
    status, text, _ = device.post(captured, "/onvif/ptz_service")
    check(status == 200, f"the first time: {status} {text}")
    check(sim.frame("the move")["command"] == "CMD_RIGHT", "moved")
    check(device.call("tptz", "Stop", P)[0] == 200, "stop")
    check(sim.frame("the stop")["command"] == "CMD_STOP", "stopped")
    connection = http.client.HTTPConnection("127.0.0.1", device.port, timeout=DEADLINE)
    refused = 0
    for _ in range(20000):
        connection.request("POST", "/onvif/ptz_service", body=envelope(
            "tptz", "GetStatus", P, security_header()).encode(),
            headers={"Content-Type": "application/soap+xml"})
        response = connection.getresponse()
        response.read()
        refused += response.status != 200
    connection.close()
    check(refused == 0, f"{refused} of 20,000 refused")
    check(device.call("tptz", "GetStatus", P)[0] == 200, "a fresh request")
    status, text, _ = device.post(captured, "/onvif/ptz_service")
    check(status == 400 and "already used" in text, f"the replay: {status} {text}")
    check(sim.quiet(0.5), "the replay moved the camera")


def digest_header(challenge, method, uri, user=USER, password=PASSWORD, nc="00000001",
                  cnonce="0a4f113b"):
    """An Authorization value worked out here, RFC 7616 qop=auth."""
    fields = dict(re.findall(r'(\w+)="?([^",]*)"?', challenge))
    hash_name = {"MD5": "md5", "SHA-256": "sha256"}[fields["algorithm"]]

    def h(text):
        return hashlib.new(hash_name, text.encode()).hexdigest()

    ha1 = h(f"{user}:{fields['realm']}:{password}")
    ha2 = h(f"{method}:{uri}")
    response = h(f"{ha1}:{fields['nonce']}:{nc}:{cnonce}:auth:{ha2}")
    return (f'Digest username="{user}", realm="{fields["realm"]}", nonce="{fields["nonce"]}", '
            f'uri="{uri}", algorithm={fields["algorithm"]}, qop=auth, nc={nc}, '
            f'cnonce="{cnonce}", response="{response}"')


def case_digest(site):
    """HTTP Digest with the users of the token: curl --digest, and MD5 and
    SHA-256 responses worked out by hand."""
    _, sim, device = start(site)
    request = envelope("trt", "GetProfiles")
    path = "/onvif/media_service"
    status, _, headers = device.post(request, path)
    check(status == 401, f"unsigned: {status}")
    connection = http.client.HTTPConnection("127.0.0.1", device.port, timeout=DEADLINE)
    connection.request("POST", path, body=request.encode())
    response = connection.getresponse()
    response.read()
    challenges = [v for k, v in response.getheaders() if k.lower() == "www-authenticate"]
    connection.close()
    check([re.search(r"algorithm=([\w-]+)", c).group(1) for c in challenges] == ["SHA-256", "MD5"],
          f"challenges: {challenges}")
    for n, challenge in enumerate(challenges):
        # Both carry one nonce: a count and cnonce used once are not used again.
        good = digest_header(challenge, "POST", path, cnonce=f"c{n}")
        status, text, _ = device.post(request, path, {"Authorization": good})
        check(status == 200 and "GetProfilesResponse" in text, f"{challenge}: {status} {text}")
        status, _, _ = device.post(request, path, {"Authorization": good})
        check(status == 401, f"the same digest again: {status}")
        wrong = digest_header(challenge, "POST", path, password="guess", nc="00000002")
        check(device.post(request, path, {"Authorization": wrong})[0] == 401, "wrong password")
    curl = shutil.which("curl")
    if curl:
        for user, expected in [(f"{USER}:{PASSWORD}", "200"), (f"{USER}:nope", "401")]:
            done = subprocess.run(
                [curl, "-s", "-o", "/dev/null", "-w", "%{http_code}", "--digest", "-u", user,
                 "-H", "Content-Type: application/soap+xml", "--data-binary",
                 envelope("tptz", "ContinuousMove", P + '<tptz:Velocity><tt:PanTilt x="-0.5" '
                          'y="0"/></tptz:Velocity><tptz:Timeout>PT1S</tptz:Timeout>'),
                 f"http://127.0.0.1:{device.port}/onvif/ptz_service"],
                capture_output=True, text=True, timeout=DEADLINE)
            check(done.stdout == expected, f"curl --digest -u {user}: {done.stdout} {done.stderr}")
        check(sim.frame("curl's move")["command"] == "CMD_LEFT", "curl moved the camera")
    else:
        print("curl not found: the curl --digest part is left out")


if __name__ == "__main__":
    sys.exit(onvif_schema.main(globals()))
