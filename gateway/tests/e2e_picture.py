#!/usr/bin/env python3
"""Each camera's picture through ptzd, end to end: an encoder that wants
credentials (a small HTTP server here) served to a viewer without its
address or secrets ever reaching a client or the log, one fetch shared by
many viewers, a failing encoder shown and told once, a simulated camera's
drawn picture that turns with it, and ptzd against ptzsim --picture.

    e2e_picture.py --bin BUILD_DIR CASE
    e2e_picture.py --list   (every case: the CMake list of tests)

Every wait is bounded and ends on an event, never on a guess.
"""
import base64
import hashlib
import http.client
import http.server
import os
import socket
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
sys.path.insert(0, os.path.join(HERE, "support"))
from e2e_support import check  # noqa: E402
from ptzd_site import (DEADLINE, SIMULATED, line_table, run_cases, site_config,  # noqa: E402
                       start_stops, wait_until, write_secret)

# Not a picture, but as much of one as ptzd looks at: a JPEG's first and last bytes.
PICTURE = b"\xff\xd8\xff\xe0" + b"encoder picture " * 64 + b"\xff\xd9"
USER, PASSWORD = "camuser", "encoder-secret-41"
REALM = "encoder"


class Encoder:
    """An encoder's snapshot address on 127.0.0.1, wanting Digest (MD5,
    qop=auth) or Basic, or failing on purpose; it counts what it serves."""

    def __init__(self, scheme="digest"):
        self.scheme = scheme
        self.fetches = 0
        self.refused = 0
        self.failed = 0
        self.failing = False
        self.lock = threading.Lock()
        encoder = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                encoder.answer(self)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def answer(self, request):
        if not self.authorized(request.headers.get("Authorization", ""), request.path):
            with self.lock:
                self.refused += 1
            request.send_response(401)
            challenge = (f'Digest realm="{REALM}", nonce="{os.urandom(8).hex()}", qop="auth", '
                         'algorithm=MD5' if self.scheme == "digest" else f'Basic realm="{REALM}"')
            request.send_header("WWW-Authenticate", challenge)
            request.send_header("Content-Length", "0")
            request.end_headers()
            return
        if self.failing:
            with self.lock:
                self.failed += 1
            request.send_response(500)
            request.send_header("Content-Length", "0")
            request.end_headers()
            return
        with self.lock:
            self.fetches += 1
        request.send_response(200)
        request.send_header("Content-Type", "image/jpeg")
        request.send_header("Content-Length", str(len(PICTURE)))
        request.end_headers()
        request.wfile.write(PICTURE)

    def authorized(self, header, path):
        if self.scheme == "basic":
            expected = base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
            return header == f"Basic {expected}"
        if not header.startswith("Digest "):
            return False
        fields = {}
        for part in header[len("Digest "):].split(","):
            name, _, value = part.strip().partition("=")
            fields[name] = value.strip('"')
        md5 = lambda text: hashlib.md5(text.encode()).hexdigest()  # noqa: E731
        ha1 = md5(f"{USER}:{REALM}:{PASSWORD}")
        ha2 = md5(f"GET:{fields.get('uri', '')}")
        expected = md5(f"{ha1}:{fields.get('nonce')}:{fields.get('nc')}:{fields.get('cnonce')}:"
                       f"auth:{ha2}")
        return fields.get("username") == USER and fields.get("uri") == path and \
            fields.get("response") == expected

    def close(self):
        self.server.shutdown()


def fetch(gateway, path, headers=None):
    connection = http.client.HTTPConnection("127.0.0.1", gateway.port, timeout=DEADLINE)
    connection.request("GET", path, headers=headers or {})
    response = connection.getresponse()
    body = response.read()
    connection.close()
    return response.status, response.getheader("Content-Type"), body


def stream_parts(port, path, count, seconds=DEADLINE):
    """The first count parts of an MJPEG stream, each a picture's bytes."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
    sock.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
    data, end = b"", time.monotonic() + seconds
    while data.count(b"Content-Length: ") <= count and time.monotonic() < end:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    sock.close()
    head, _, rest = data.partition(b"\r\n\r\n")
    check(b"multipart/x-mixed-replace" in head, f"stream head: {head!r}")
    parts = []
    for part in rest.split(b"--ptzd-part\r\n")[1:]:
        headers, _, body = part.partition(b"\r\n\r\n")
        length = int(headers.split(b"Content-Length: ")[1].split(b"\r\n")[0])
        if len(body) >= length:
            parts.append(body[:length])
    return parts[:count]


def encoder_site(site, encoder, keys, server=""):
    camera = ("gate", 1, f'snapshot_uri = "{keys}"') if isinstance(keys, str) else ("gate", 1,
                                                                                   *keys)
    return site.ptzd(site_config(line_table("roof", camera, simulated=True), server=server))


def case_encoder_with_digest(site):
    """A viewer gets the encoder's picture; the address and the secrets reach
    no client and no log line, the success and the failure alike."""
    encoder = Encoder("digest")
    credentials = write_secret(os.path.join(site.work, "encoder-credentials"),
                               f"{USER}:{PASSWORD}\n")
    users = write_secret(os.path.join(site.work, "users.toml"),
                         '[[user]]\nname = "watcher"\npassword = "watching-only-1"\n'
                         'role = "viewer"\npriority = 1\n')
    gateway = encoder_site(site, encoder, (
        f'snapshot_uri = "http://127.0.0.1:{encoder.port}/snap.jpg"',
        f'snapshot_credentials = "{credentials}"'), server=f'users = "{users}"\n')
    viewer = {"Authorization": "Basic " + base64.b64encode(b"watcher:watching-only-1").decode()}
    status, kind, body = fetch(gateway, "/api/cameras/gate/snapshot", viewer)
    check((status, kind, body) == (200, "image/jpeg", PICTURE), f"{status} {kind} {body[:40]!r}")
    check(encoder.fetches >= 1 and encoder.refused >= 1, "answered the encoder's challenge")
    status, _, _ = fetch(gateway, "/api/cameras/gate/snapshot")
    check(status == 401, f"no credentials, no picture: {status}")
    camera = gateway.ok("GET", "/api/cameras/gate", headers=viewer)
    check(camera["picture"] == {"source": "encoder", "error": None, "stream_page": None},
          f"picture: {camera['picture']}")
    encoder.failing = True
    time.sleep(0.3)  # the feed lingers, and fetches again for the next viewer
    status, _, failed = fetch(gateway, "/api/cameras/gate/snapshot", viewer)
    check(status == 503, f"a failing encoder: {status} {failed!r}")
    shown = [str(gateway.ok("GET", "/api/cameras", headers=viewer)), failed.decode(),
             str(gateway.ok("GET", "/api/cameras/gate", headers=viewer))]
    encoder.close()
    gateway.stop()
    shown.append("\n".join(gateway.err.rest()))
    for text in shown:
        for secret in (str(encoder.port), "snap.jpg", USER, PASSWORD, credentials):
            check(secret not in text, f"{secret!r} shown: {text[:300]}")


def case_encoder_with_basic_in_the_address(site):
    encoder = Encoder("basic")
    gateway = encoder_site(
        site, encoder, f"http://{USER}:{PASSWORD}@127.0.0.1:{encoder.port}/basic.jpg")
    status, kind, body = fetch(gateway, "/api/cameras/gate/snapshot")
    check((status, kind, body) == (200, "image/jpeg", PICTURE), f"{status} {kind} {body[:40]!r}")
    parts = stream_parts(gateway.port, "/api/cameras/gate/stream", 2)
    check(parts == [PICTURE, PICTURE], f"the stream's parts: {[p[:8] for p in parts]}")
    encoder.close()


def case_twenty_viewers_share_the_fetches(site):
    """Twenty streams at once cost the encoder at most picture_fps fetches a second."""
    encoder = Encoder("digest")
    gateway = encoder_site(
        site, encoder, f"http://{USER}:{PASSWORD}@127.0.0.1:{encoder.port}/snap.jpg",
        server="picture_fps = 4\n")
    received = [None] * 20

    def view(i):
        received[i] = stream_parts(gateway.port, "/api/cameras/gate/stream", 6)

    start = time.monotonic()
    viewers = [threading.Thread(target=view, args=(i,)) for i in range(20)]
    for viewer in viewers:
        viewer.start()
    for viewer in viewers:
        viewer.join(DEADLINE)
    took = time.monotonic() - start
    check(all(r is not None and len(r) == 6 for r in received),
          f"every viewer got its pictures: {[len(r or []) for r in received]}")
    check(encoder.fetches <= 4 * took + 2,
          f"{encoder.fetches} fetches in {took:.1f} s for 20 viewers")
    encoder.close()


def case_failing_encoder_told_once(site):
    """A failing encoder shows in the camera's picture and is logged once per
    episode; its return is told too."""
    encoder = Encoder("basic")
    encoder.failing = True
    gateway = encoder_site(
        site, encoder, f"http://{USER}:{PASSWORD}@127.0.0.1:{encoder.port}/snap.jpg")
    status, _, body = fetch(gateway, "/api/cameras/gate/snapshot")
    check(status == 503 and b"HTTP 500" in body, f"{status} {body!r}")
    wait_until(lambda: gateway.ok("GET", "/api/cameras/gate")["picture"]["error"] ==
               "the encoder answered HTTP 500", "the picture's error shown")
    stream = socket.create_connection(("127.0.0.1", gateway.port), timeout=DEADLINE)
    stream.sendall(b"GET /api/cameras/gate/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    wait_until(lambda: encoder.failed >= 3, "the encoder failing again, retried")
    encoder.failing = False
    wait_until(lambda: gateway.ok("GET", "/api/cameras/gate")["picture"]["error"] is None,
               "the picture back")
    stream.close()
    gateway.stop()
    log = gateway.err.rest()
    told = [line for line in log if "no picture" in line]
    check(len(told) == 1 and "the encoder answered HTTP 500" in told[0], f"told: {told}")
    check(sum("picture is back" in line for line in log) == 1, f"log: {log}")
    encoder.close()


def case_drawn_picture_turns(site):
    """A simulated camera has a drawn picture without any setting, and it
    turns when the camera does."""
    gateway = site.ptzd(site_config(SIMULATED))
    check(gateway.ok("GET", "/api/cameras/gate")["picture"]["source"] == "drawn", "drawn")
    status, kind, before = fetch(gateway, "/api/cameras/gate/snapshot")
    check(status == 200 and kind == "image/jpeg" and before[:2] == b"\xff\xd8", f"{status} {kind}")
    gateway.ok("POST", "/api/cameras/gate/move", {"direction": "right", "timeout_ms": 300})
    wait_until(lambda: gateway.ok("GET", "/api/cameras/gate")["activity"] == "idle", "stopped")
    time.sleep(0.3)  # newer than the feed's last picture
    _, _, after = fetch(gateway, "/api/cameras/gate/snapshot")
    check(after != before, "the picture turned with the camera")
    status, _, _ = fetch(gateway, "/api/cameras/nobody/snapshot")
    check(status == 404, f"an unknown camera: {status}")


def case_against_ptzsim_pictures(site):
    """ptzd on a line to ptzsim, each camera's picture from ptzsim --picture."""
    sim, port = site.tcp_sim(0, "127.0.0.1", "--picture", "127.0.0.1:0")
    line = next(l for l in sim.err.seen if "pictures at" in l)
    base = line.split("pictures at ", 1)[1].rsplit("/cameras/", 1)[0]
    gateway = site.ptzd(site_config(line_table(
        "tower", ("mast", 7, f'snapshot_uri = "{base}/cameras/7.jpg"'), tcp=port)))
    start_stops(sim, [7])
    status, _, before = fetch(gateway, "/api/cameras/mast/snapshot")
    check(status == 200 and before[:2] == b"\xff\xd8", f"{status}")
    gateway.ok("POST", "/api/cameras/mast/move", {"direction": "up", "timeout_ms": 300})
    check(sim.frame()["command"] == "CMD_UP", "mast moves up")
    check(sim.frame("the dead-man stop")["command"] == "CMD_STOP", "mast stopped")
    time.sleep(0.3)
    _, _, after = fetch(gateway, "/api/cameras/mast/snapshot")
    check(after != before, "ptzsim's picture turned with the camera")


if __name__ == "__main__":
    run_cases(globals())
