#!/usr/bin/env python3
"""What sharing costs a request: the same ptzd open on plain HTTP beside one
with users, HTTPS and the audit trail, in one run.

Three requests from a Python client over loopback, each timed alone:
  - GET /api/cameras/gate on a keep-alive connection;
  - PUT /api/cameras/gate/speed on it (the shared gateway writes an audit
    row for it);
  - a new connection and one GET on it (TLS: the RSA-2048 handshake).

The new HTTPS connection is also timed on Debian's nginx serving the same
bytes over TLS with the same certificate: the yardstick for the handshake.

Each round times every request on each server that answers it, back to
back, the order reversed from round to round. Prints each server's median
over all rounds and each figure's ratio: the median of the rounds' ratios,
with the lowest and highest. Needs openssl and nginx; not a test.

    gateway_sharing.py BUILD_DIR [rounds] [requests per round]
"""
import base64
import http.client
import json
import os
import ssl
import statistics
import subprocess
import shutil
import sys
import tempfile
import time

import children

NAME, PASSWORD = "ops", "operator-pass"
SITE = '[[line]]\nname = "roof"\nsimulated = true\n[[line.camera]]\nname = "gate"\naddress = 1\n'


def secret(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o600)
    return path


def shared_config(work):
    cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    os.chmod(key, 0o600)
    users = secret(os.path.join(work, "users.toml"),
                   f'[[user]]\nname = "{NAME}"\npassword = "{PASSWORD}"\nrole = "operator"\n')
    server = (f'[server]\nlisten = "127.0.0.1:0"\nusers = "{users}"\n'
              f'tls_cert = "{cert}"\ntls_key = "{key}"\nstate = "{work}/shared.db"\n')
    return secret(os.path.join(work, "shared.toml"), server + SITE), cert


class Client:
    """One gateway as a client sees it: how to connect, what to send."""

    def __init__(self, port, tls=None, headers=None):
        self.port, self.tls, self.headers = port, tls, headers or {}
        self.keep = self.connect()
        self.speeds_set = 0

    def connect(self):
        if self.tls:
            return http.client.HTTPSConnection("127.0.0.1", self.port, context=self.tls,
                                               timeout=10)
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)

    def request(self, connection, method, path, body=None):
        headers = dict(self.headers)
        if body is not None:
            headers["Content-Type"] = "application/json"
        connection.request(method, path, body=body, headers=headers)
        response = connection.getresponse()
        response.read()
        if response.status >= 300:
            raise RuntimeError(f"{method} {path}: {response.status}")

    def get(self):
        self.request(self.keep, "GET", "/api/cameras/gate")

    def put_speed(self):
        # A speed that differs from the last, so each one is stored.
        self.speeds_set += 1
        body = json.dumps({"pan": 60 + self.speeds_set % 2, "tilt": 60})
        self.request(self.keep, "PUT", "/api/cameras/gate/speed", body)

    def new_connection(self):
        connection = self.connect()
        try:
            self.request(connection, "GET", "/api/cameras/gate")
        finally:
            connection.close()


def timed(call, count):
    samples = []
    for _ in range(count):
        start = time.perf_counter()
        call()
        samples.append(time.perf_counter() - start)
    return samples


def start_nginx(work, cert, key, body):
    """nginx serving body for /api/cameras/gate over TLS: its port."""
    with open(os.path.join(work, "gate.json"), "wb") as f:
        f.write(body)
    temp = os.path.join(work, "nginx-temp")
    os.mkdir(temp)
    port = children.free_port()
    with open(os.path.join(work, "nginx.conf"), "w") as f:
        f.write(f"""
worker_processes 1;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    client_body_temp_path {temp}/body;
    proxy_temp_path {temp}/proxy;
    fastcgi_temp_path {temp}/fastcgi;
    server {{
        listen 127.0.0.1:{port} ssl;
        ssl_certificate {cert};
        ssl_certificate_key {key};
        location = /api/cameras/gate {{
            default_type application/json;
            alias {work}/gate.json;
        }}
    }}
}}
""")
    nginx = subprocess.Popen(["nginx", "-p", work, "-c", os.path.join(work, "nginx.conf"),
                              "-g", "daemon off;"], stderr=subprocess.DEVNULL,
                             preexec_fn=children.child_setup())
    children.connect_when_listening(port, "nginx").close()
    return nginx, port


def main():
    build = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 500
    work = tempfile.mkdtemp(prefix="ptzd-sharing-")
    os.chmod(work, 0o755)  # nginx's workers may run as another user
    processes = []
    try:
        open_config = os.path.join(work, "open.toml")
        with open(open_config, "w") as f:
            f.write(f'[server]\nlisten = "127.0.0.1:0"\nstate = "{work}/open.db"\n' + SITE)
        shared, cert = shared_config(work)
        open_ptzd, open_port = children.start_ptzd(build, open_config, work)
        processes.append(open_ptzd)
        shared_ptzd, shared_port = children.start_ptzd(build, shared, work)
        processes.append(shared_ptzd)
        tls = ssl.create_default_context(cafile=cert)
        basic = base64.b64encode(f"{NAME}:{PASSWORD}".encode()).decode()
        clients = {
            "open": Client(open_port),
            "shared": Client(shared_port, tls, {"Authorization": "Basic " + basic}),
        }
        connection = http.client.HTTPConnection("127.0.0.1", open_port, timeout=10)
        connection.request("GET", "/api/cameras/gate")
        nginx, nginx_port = start_nginx(work, cert, os.path.join(work, "key.pem"),
                                        connection.getresponse().read())
        connection.close()
        processes.append(nginx)
        clients["nginx"] = Client(nginx_port, tls)
        connections = max(10, count // 10)
        # label, what is timed, how many, the servers (ratio: first / second)
        figures = [("GET /api/cameras/gate, keep-alive", "get", count, ("shared", "open")),
                   ("PUT /api/cameras/gate/speed, keep-alive", "put_speed", count,
                    ("shared", "open")),
                   ("a new connection and one GET, plain HTTP", "new_connection", connections,
                    ("open",)),
                   ("a new connection and one GET, HTTPS", "new_connection", connections,
                    ("shared", "nginx"))]
        for _, method, n, names in figures:  # warm-up: credentials, first handshake
            for name in names:
                timed(getattr(clients[name], method), min(n, 20))
        samples = {(figure, name): [] for figure, _, _, names in figures for name in names}
        ratios = {figure: [] for figure, _, _, names in figures if len(names) == 2}
        for r in range(rounds):
            for figure, method, n, names in figures:
                medians = {}
                for name in names if r % 2 == 0 else reversed(names):
                    taken = timed(getattr(clients[name], method), n)
                    samples[(figure, name)] += taken
                    medians[name] = statistics.median(taken)
                if figure in ratios:
                    ratios[figure].append(medians[names[0]] / medians[names[1]])
        print(f"sharing, {rounds} rounds of {count} requests ({connections} new connections) "
              f"each, alternating (ptzd from {build}); open: plain HTTP, no users; shared: "
              f"users, HTTPS, Basic credentials, the audit trail; nginx: HTTPS, same key:")
        for figure, _, _, names in figures:
            row = ", ".join(f"{name} {statistics.median(samples[(figure, name)]) * 1e3:.3f} ms"
                            for name in names)
            print(f"  {figure}: {row}")
            if figure in ratios:
                spread = sorted(ratios[figure])
                print(f"    {names[0]} / {names[1]}: median {statistics.median(spread):.2f} "
                      f"({spread[0]:.2f} to {spread[-1]:.2f})")
    finally:
        children.stop_all(processes)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
