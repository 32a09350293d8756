"""ptzd's end-to-end sites: ptzsim on the far end of each line (a socat
pseudo-terminal pair or a TCP device server), ptzd on a configuration made
for the case, a WebSocket client, signed ONVIF calls, and the waits and
probes the cases share. Every wait is bounded."""
import argparse
import base64
import hashlib
import http.client
import json
import os
import resource
import select
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "tests", "support"))
from e2e_support import (LineReader, check, pty_pair, run_case_or_list,  # noqa: E402
                         wait_sim_listening, wait_sim_reading)

DEADLINE = 20


def reader(stream):
    return LineReader(stream, DEADLINE)


def start_stops(sim, addresses, what="ptzd's start"):
    """The stop each camera gets when ptzd starts, in any order."""
    frames = [sim.frame(f"{what}: stop {i + 1} of {len(addresses)}") for i in range(len(addresses))]
    check(all(f["command"] == "CMD_STOP" for f in frames), f"{what}: {frames}")
    check(sorted(f["address"] for f in frames) == sorted(addresses), f"{what}: {frames}")
    return frames


class Sim:
    """ptzsim --json on one end of a line; its frames as parsed objects."""

    def __init__(self, site, *args):
        self.process = subprocess.Popen([site.program("ptzsim"), "--json", *args],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        site.children.append(self.process)
        self.out = reader(self.process.stdout)
        self.err = reader(self.process.stderr)

    def frame(self, what="a frame", timeout=DEADLINE):
        line = self.out.wait_for(lambda l: '"event":"frame"' in l, what, timeout)
        return json.loads(line)

    def commands(self, count):
        return [self.frame(f"frame {i + 1} of {count}")["command"] for i in range(count)]

    def quiet(self, seconds):
        """True when no frame arrives for this long."""
        try:
            self.out.wait_for(lambda l: '"event":"frame"' in l, "", seconds)
        except AssertionError:
            return True
        return False

    def close(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=DEADLINE)


class Site:
    """A case's folder and every process it starts, ended by close()."""

    def __init__(self, bin_dir, prefix="ptzd-e2e-"):
        self.bin = bin_dir
        self.work = tempfile.mkdtemp(prefix=prefix)
        self.children = []

    def program(self, name):
        return os.path.join(self.bin, name)

    def pty_pair(self):
        _, a, b = pty_pair(self.work, DEADLINE, self.children.append)
        return a, b

    def serial_sim(self, device):
        sim = Sim(self, "--serial", device)
        wait_sim_reading(sim.err)
        return sim

    def tcp_sim(self, port=0, host="127.0.0.1", *args):
        sim = Sim(self, "--listen", f"{host}:{port}", *args)
        return sim, wait_sim_listening(sim.err)

    def ptzd(self, config, *args, tls=None, nofile=None, env=None):
        """args: more options; nofile: the open file limit ptzd runs under (soft
        and hard); env: its environment."""
        path = os.path.join(self.work, "site.toml")
        with open(path, "w") as f:
            f.write(config)
        gateway = Gateway(self.program("ptzd"), path, self.work, self.children, tls, args,
                          nofile, env)
        return gateway

    def close(self):
        """Ends every process the case started, whether it passed or not."""
        self.close_children()
        shutil.rmtree(self.work, ignore_errors=True)

    def close_children(self):
        """Ends every process the case started so far."""
        for child in reversed(self.children):
            if child.poll() is None:
                child.terminate()
                try:
                    child.wait(timeout=DEADLINE)
                except subprocess.TimeoutExpired:
                    child.kill()
                    child.wait()


class Gateway:
    """ptzd on config, once it listens. tls: the client's ssl.SSLContext when
    ptzd speaks HTTPS; args: more options; env: its environment."""

    def __init__(self, program, config, work, children, tls=None, args=(), nofile=None,
                 env=None):
        def limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

        self.process = subprocess.Popen([program, "--config", config, *args], cwd=work,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                        env=env, preexec_fn=limit if nofile else None)
        children.append(self.process)
        self.err = reader(self.process.stderr)
        self.tls = tls
        first = reader(self.process.stdout).next()
        scheme = "https" if tls else "http"
        # No first line: ptzd ended, and its standard error says why.
        check(first is not None and first.startswith(f"ptzd listening on {scheme}://"),
              f"first line: {first!r}, stderr: {self.err.rest() if first is None else ''}")
        self.port = int(first.strip().rsplit(":", 1)[1])

    def call(self, method, path, body=None, headers=None):
        if self.tls:
            connection = http.client.HTTPSConnection("127.0.0.1", self.port, timeout=DEADLINE,
                                                     context=self.tls)
        else:
            connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=DEADLINE)
        data = body if isinstance(body, (bytes, str)) or body is None else json.dumps(body)
        connection.request(method, path, body=data, headers=headers or {})
        response = connection.getresponse()
        text = response.read().decode()
        connection.close()
        return response.status, (json.loads(text) if text.startswith(("{", "[")) else text)

    def ok(self, method, path, body=None, headers=None):
        status, answer = self.call(method, path, body, headers)
        check(status in (200, 204), f"{method} {path}: {status} {answer}")
        return answer

    def stop(self):
        start = time.monotonic()
        self.process.send_signal(signal.SIGTERM)
        code = self.process.wait(timeout=DEADLINE)
        return code, time.monotonic() - start


class WebSocket:
    """Just enough of a WebSocket client for text messages both ways."""

    def __init__(self, port, path="/api/events", tls=None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
        if tls:
            self.sock = tls.wrap_socket(self.sock, server_hostname="127.0.0.1")
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += self.sock.recv(1)
        check(head.startswith(b"HTTP/1.1 101"), f"upgrade: {head!r}")

    def _exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            check(chunk, "WebSocket closed")
            data += chunk
        return data

    def _frame(self):
        """The next frame from ptzd: (opcode, payload)."""
        first, second = self._exact(2)
        length = second & 0x7F
        if length == 126:
            length = int.from_bytes(self._exact(2), "big")
        elif length == 127:
            length = int.from_bytes(self._exact(8), "big")
        return first & 0x0F, self._exact(length)

    def frame_or_end(self):
        """The next frame, (opcode, payload), or None once ptzd has closed
        the connection."""
        try:
            return self._frame()
        except (AssertionError, ConnectionError):
            return None

    def message(self):
        opcode, data = self._frame()
        check(opcode == 1, f"a text message, not frame {opcode}: {data!r}")
        return json.loads(data.decode())

    def close_frame(self):
        """ptzd's close frame, (code, reason); the messages before it skipped."""
        while True:
            opcode, data = self._frame()
            if opcode == 8:
                return int.from_bytes(data[:2], "big"), data[2:].decode()

    def send(self, message):
        """One masked text frame: an object as JSON, or text as it is."""
        data = (message if isinstance(message, str) else json.dumps(message)).encode()
        head = bytes([0x81])
        if len(data) < 126:
            head += bytes([0x80 | len(data)])
        else:
            head += bytes([0x80 | 126]) + len(data).to_bytes(2, "big")
        mask = os.urandom(4)
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def reply(self):
        """The next reply to a command; events before it are skipped."""
        while True:
            message = self.message()
            if message["type"] == "reply":
                return message

    def close(self):
        self.sock.close()


def line_table(name, *cameras, serial=None, tcp=None, simulated=False, keys=""):
    """One [[line]] table: on the device serial, on the device server tcp (a
    port on 127.0.0.1 or "host:port"), or simulated; keys, more of its keys.
    Each camera is (name, address, more keys...)."""
    text = f'[[line]]\nname = "{name}"\n'
    if serial is not None:
        text += f'serial = "{serial}"\n'
    if tcp is not None:
        text += f'tcp = "{tcp if isinstance(tcp, str) else f"127.0.0.1:{tcp}"}"\n'
    if simulated:
        text += "simulated = true\n"
    text += keys
    for camera_name, address, *more in cameras:
        text += f'[[line.camera]]\nname = "{camera_name}"\naddress = {address}\n'
        text += "".join(f"{key}\n" for key in more)
    return text


PRESETS = 'presets = { 1 = "entrance", 2 = "car park" }'


def site_config(*lines, server="", onvif=None):
    """A configuration that listens on 127.0.0.1:0: server, more [server]
    keys; onvif, the keys of an [onvif] table (on every camera, on ports the
    OS picks, without discovery) when given; then the lines."""
    text = f'[server]\nlisten = "127.0.0.1:0"\n{server}\n'
    if onvif is not None:
        text += f"[onvif]\nenabled = true\nfirst_port = 0\ndiscovery = false\n{onvif}\n"
    return text + "".join(lines)


def write_secret(path, text):
    """A file only its owner reads, as ptzd wants its tokens and users."""
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o600)
    return path


def onvif_port(gateway, camera, scheme="http"):
    """The port of camera's ONVIF device, from ptzd's log."""
    found = gateway.err.wait_for(lambda l: f"ONVIF camera {camera} on {scheme}://" in l,
                                 f"the ONVIF address of {camera}")
    return int(found.rsplit(":", 1)[1].split("/")[0])


def wait_until(condition, what, pause=0.02):
    """condition()'s first true value, asked every pause seconds until the deadline."""
    end = time.monotonic() + DEADLINE
    while True:
        value = condition()
        if value:
            return value
        check(time.monotonic() < end, f"never: {what}")
        time.sleep(pause)


def signed_ptz_call(port, operation, inner, user, password, tls=None, encoding="UTF-8"):
    """One request to the PTZ service of the ONVIF device on port, signed
    with a UsernameToken digest as ONVIF clients sign, in the encoding it
    declares: (status, text)."""
    nonce = os.urandom(16)
    created = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
    digest = base64.b64encode(hashlib.sha1(nonce + created.encode() + password.encode())
                              .digest()).decode()
    wsse = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd"
    wsu = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd"
    kind = ("http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0"
            "#PasswordDigest")
    envelope = (
        f'<?xml version="1.0" encoding="{encoding}"?>'
        '<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"><s:Header>'
        f'<Security s:mustUnderstand="1" xmlns="{wsse}"><UsernameToken>'
        f'<Username>{user}</Username><Password Type="{kind}">{digest}</Password>'
        f'<Nonce>{base64.b64encode(nonce).decode()}</Nonce>'
        f'<Created xmlns="{wsu}">{created}</Created></UsernameToken></Security>'
        '</s:Header><s:Body>'
        f'<{operation} xmlns="http://www.onvif.org/ver20/ptz/wsdl" '
        'xmlns:tt="http://www.onvif.org/ver10/schema"><ProfileToken>profile</ProfileToken>'
        f'{inner}</{operation}></s:Body></s:Envelope>')
    if tls:
        connection = http.client.HTTPSConnection("127.0.0.1", port, timeout=DEADLINE, context=tls)
    else:
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=DEADLINE)
    connection.request("POST", "/onvif/ptz_service", body=envelope.encode(encoding),
                       headers={"Content-Type": "application/soap+xml"})
    response = connection.getresponse()
    text = response.read().decode()
    connection.close()
    return response.status, text


def cpu_share(pid, seconds):
    """The share of one core pid used over the next seconds, from /proc/PID/stat."""
    def ticks():
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # utime and stime
    before = ticks()
    time.sleep(seconds)
    return (ticks() - before) / os.sysconf("SC_CLK_TCK") / seconds


def idle_connections(port, count):
    """count connections that ask nothing, each once connected."""
    held = []
    for _ in range(count):
        s = socket.socket()
        s.settimeout(DEADLINE)
        s.connect(("127.0.0.1", port))
        held.append(s)
    return held


def closed_by_peer(s, timeout):
    """True once the far end has closed s, within timeout; False while it stays open."""
    ready, _, _ = select.select([s], [], [], timeout)
    if not ready:
        return False
    try:
        return s.recv(1) == b""
    except ConnectionResetError:
        return True


def check_idle_crowd(pid, port, count, ask, what):
    """count clients on port that never ask anything: ptzd (pid) stays under
    a fifth of a core, a new client's ask() (its status and what to show)
    is answered 200 within 2 s, and the oldest idle connection made way for
    it while the youngest stays."""
    held = idle_connections(port, count)
    try:
        share = cpu_share(pid, 2.0)
        check(share < 0.2, f"ptzd used {share:.0%} of a core with {count} idle {what}")
        began = time.monotonic()
        status, shown = ask()
        waited = time.monotonic() - began
        check(status == 200 and waited < 2, f"with {count} idle {what}: {status} after "
              f"{waited:.2f} s: {shown}")
        check(closed_by_peer(held[0], 1), "the oldest idle connection is still open")
        check(not closed_by_peer(held[-1], 0.2), "the youngest idle connection was closed")
    finally:
        for s in held:
            s.close()


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def two_line_config(serial_device, tcp_port):
    """roof on serial_device with gate (its presets named) and yard; tower on
    the device server at tcp_port with mast, key 70."""
    return site_config(
        line_table("roof", ("gate", 1, PRESETS), ("yard", 2), serial=serial_device),
        line_table("tower", ("mast", 7, "key = 70"), tcp=tcp_port))


def two_lines(site):
    """The two lines of two_line_config with their sims, once every camera had
    its stop: (gateway, roof, tower, the device server's port)."""
    a, b = site.pty_pair()
    roof = site.serial_sim(a)
    tower, port = site.tcp_sim()
    gateway = site.ptzd(two_line_config(b, port))
    tower.err.wait_for(lambda l: "connected" in l, "ptzd connecting to the device server")
    start_stops(roof, [1, 2])
    start_stops(tower, [7])
    return gateway, roof, tower, port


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


# A site shared by users of each role over HTTPS, as the access scripts run it.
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


def users_text(users):
    """The users file of users, a dict as USERS."""
    return "".join(f'[[user]]\nname = "{name}"\npassword = "{password}"\nrole = "{role}"\n'
                   f"priority = {priority}\n" for name, (password, role, priority) in users.items())


def shared_site(site, onvif=False, more_users="", env=None):
    """ptzd over HTTPS with the four users (and more_users, the text of more
    [[user]] tables), a camera on a socat pair with ptzsim; a certificate
    made here for 127.0.0.1. env: ptzd's environment."""
    cert, key = certificate(site, "")
    users = write_secret(os.path.join(site.work, "users.toml"), users_text(USERS) + more_users)
    tls = ssl.create_default_context(cafile=cert)
    sim, text = one_line(site, f'users = "{users}"\ntls_cert = "{cert}"\ntls_key = "{key}"\n'
                         f'control_hold_s = 3\nstate = "{os.path.join(site.work, "state.db")}"',
                         "tls = true" if onvif else None)
    gateway = site.ptzd(text, tls=tls, env=env)
    start_stops(sim, [1])
    return gateway, sim, tls


def wait_control(ws, user, renewing=None):
    """The next control event, skipping frames and camera updates (and the
    renewals of renewing's hold, where it holds on until then)."""
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end:
        event = ws.message()
        if event["type"] == "control":
            holder = event["control"]["user"] if event["control"] else None
            if renewing is not None and holder == renewing:
                continue
            check(holder == user, f"control announced: {event}, wanted {user}")
            return event
    check(False, f"no control event for {user}")



def run_cases(namespace):
    """A script of cases: --list names them (what CMake reads), --bin
    BUILD_DIR CASE runs one in a site of its own."""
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

    run_case_or_list(namespace, args, run)
