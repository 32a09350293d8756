#!/usr/bin/env python3
"""ptzd as a site runs it: --check against --config, the unit's secrets from
a credentials folder, systemd's readiness messages, and the Debian package
unpacked and run on its own.

    e2e_service.py --bin BUILD_DIR [--cpack CPACK] CASE
    e2e_service.py --list   (every case, with what it needs: the CMake list of tests)

No systemd is needed: the cases set CREDENTIALS_DIRECTORY and NOTIFY_SOCKET
as systemd would, and listen on the notification socket themselves.
"""
import argparse
import glob
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "support"))
from e2e_support import LineReader, check, needs, run_case_or_list  # noqa: E402

DEADLINE = 20
SKIP = 77
TOKEN = "a-token-of-some-length-42"
# A uid that is not this process's: the owner of a file the service did not write.
STRANGER = 65534

SIMULATED = """
[server]
listen = "127.0.0.1:0"
{server}
[[line]]
name = "roof"
simulated = true
[[line.camera]]
name = "gate"
address = 1
[[line.camera]]
name = "yard"
address = 2
{more}
"""


class Work:
    def __init__(self, bin_dir):
        self.bin = bin_dir
        self.dir = tempfile.mkdtemp(prefix="ptzd-service-")
        self.children = []

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def write(self, name, text, mode=0o600):
        path = self.path(name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def config(self, server="", more=""):
        return self.write("site.toml", SIMULATED.format(server=server, more=more))

    def run(self, *args, env=None, program=None):
        return subprocess.run([program or os.path.join(self.bin, "ptzd"), *args],
                              capture_output=True, text=True, timeout=DEADLINE, cwd=self.dir,
                              env=env)

    def start(self, config, env=None, program=None):
        process = subprocess.Popen([program or os.path.join(self.bin, "ptzd"), "--config", config],
                                   cwd=self.dir, env=env, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
        self.children.append(process)
        first = LineReader(process.stdout, DEADLINE).next()
        check(first is not None and first.startswith("ptzd listening on http://"),
              f"first line: {first!r}, stderr {process.stderr.read() if first is None else ''}")
        return process, int(first.strip().rsplit(":", 1)[1])

    def close(self):
        for child in self.children:
            if child.poll() is None:
                child.kill()
            child.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def call(port, method, path, body=None, token=None):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=DEADLINE)
    headers = {"Authorization": f"Bearer {token}"} if token else {}
    connection.request(method, path, body=None if body is None else json.dumps(body),
                       headers=headers)
    response = connection.getresponse()
    text = response.read().decode()
    connection.close()
    return response.status, text


def stop(process):
    process.send_signal(signal.SIGTERM)
    code = process.wait(timeout=DEADLINE)
    check(code == 0, f"ptzd exit {code}: {process.stderr.read()}")


def case_check(work):
    """--check and --config refuse the same files, with the same words; a
    serial device that is not there yet only warns."""
    token = work.write("token", TOKEN + "\n")
    short = work.write("short", "too-short\n")
    loose = work.write("loose", TOKEN + "\n", 0o644)
    users = work.write("users", "admin:secret\n")
    loose_users = work.write("loose-users", "admin:secret\n", 0o640)
    empty_users = work.write("empty-users", "# nobody yet\n")
    onvif = '[onvif]\nenabled = true\nfirst_port = 0\ndiscovery = false\nusers = "{}"'
    refused = [
        ("missing token", f'token_file = "{work.path("absent")}"', "", "cannot read the token"),
        ("short token", f'token_file = "{short}"', "", "shorter than 16"),
        ("readable token", f'token_file = "{loose}"', "", "chmod 600"),
        ("token is a folder", f'token_file = "{work.dir}"', "", "cannot read the token"),
        ("missing users", "", onvif.format(work.path("absent")), "cannot be read"),
        ("readable users", "", onvif.format(loose_users), "chmod 600"),
        ("no users", "", onvif.format(empty_users), "no users"),
        ("host name", f'token_file = "{token}"', "", "not an IP address"),
        ("web root", f'web_root = "{work.path("no-such-web")}"', "", "no-such-web"),
        ("unknown key", "colour = 3", "", "unknown key"),
    ]
    for what, server, more, words in refused:
        path = work.config(server, more)
        if what == "host name":
            with open(path) as f:
                text = f.read().replace("127.0.0.1:0", "cameras.invalid:8080")
            with open(path, "w") as f:
                f.write(text)
        checked = work.run("--check", path)
        check(checked.returncode == 2 and words in checked.stderr and "good" not in checked.stdout,
              f"--check, {what}: exit {checked.returncode}, {checked.stdout!r} {checked.stderr!r}")
        started = work.run("--config", path)
        check(started.returncode == 2 and words in started.stderr and not started.stdout,
              f"--config, {what}: exit {started.returncode}, {started.stdout!r} "
              f"{started.stderr!r}")

    good = work.config(f'token_file = "{token}"', onvif.format(users))
    checked = work.run("--check", good)
    check(checked.returncode == 0 and checked.stdout == f"{good}: good\n" and not checked.stderr,
          f"good file: {checked}")

    unplugged = work.config("", f'[[line]]\nname = "mast"\nserial = "{work.path("ttyUSB9")}"\n'
                                '[[line.camera]]\nname = "top"\naddress = 3')
    checked = work.run("--check", unplugged)
    check(checked.returncode == 0 and "good" in checked.stdout and "warning" in checked.stderr and
          "ttyUSB9" in checked.stderr, f"unplugged adapter: {checked}")
    process, port = work.start(unplugged)
    status, text = call(port, "GET", "/api/lines")
    check(status == 200 and '"mast"' in text, f"served without the adapter: {status} {text}")
    stop(process)


def case_credentials(work):
    """The unit's secrets: root's files in a folder only the service opens,
    read in place of the configured paths."""
    if os.geteuid() != 0:
        print("a file of another owner needs root to make: skipped")
        return SKIP
    credentials = work.path("credentials")
    os.makedirs(credentials, mode=0o500)
    token = work.write("credentials/token", TOKEN + "\n", 0o440)
    users = work.write("credentials/onvif-users", "admin:secret\n", 0o400)
    for path in (token, users):
        os.chown(path, STRANGER, STRANGER)
    # The configured paths name the root-owned files of /etc, which the
    # service cannot read; the credentials take their place.
    config = work.config('token_file = "/nonexistent/ptzd/token"',
                         '[onvif]\nenabled = true\nfirst_port = 0\ndiscovery = false\n'
                         'users = "/nonexistent/ptzd/onvif-users"')
    service = dict(os.environ, CREDENTIALS_DIRECTORY=credentials)

    checked = work.run("--check", config, env=service)
    check(checked.returncode == 0, f"--check with credentials: {checked}")
    process, port = work.start(config, env=service)
    check(call(port, "GET", "/api/cameras")[0] == 401, "no token")
    status, text = call(port, "GET", "/api/cameras", token=TOKEN)
    check(status == 200 and '"gate"' in text, f"the credential's token: {status} {text}")
    stop(process)

    # The same file outside a credentials folder is another user's: refused.
    outside = work.config(f'token_file = "{token}"')
    for env in (None, dict(os.environ, CREDENTIALS_DIRECTORY=work.path("elsewhere"))):
        refused = work.run("--check", outside, env=env)
        check(refused.returncode == 2 and "must belong to this user" in refused.stderr,
              f"another user's token outside the credentials: {refused}")
    # A credential that is there still has to be a good token.
    with open(token, "w") as f:
        f.write("short\n")
    refused = work.run("--config", config, env=service)
    check(refused.returncode == 2 and "shorter than 16" in refused.stderr, f"short: {refused}")


def case_notify(work):
    """READY=1 once the API answers, STOPPING=1 on SIGTERM, to the socket
    systemd names in NOTIFY_SOCKET."""
    path = work.path("notify")
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    listener.bind(path)
    listener.settimeout(DEADLINE)
    try:
        process, port = work.start(work.config(), env=dict(os.environ, NOTIFY_SOCKET=path))
        message = listener.recv(4096).decode()
        check(message.split("\n") == ["READY=1"], f"first message: {message!r}")
        check(call(port, "GET", "/api/cameras")[0] == 200, "ready means serving")
        process.send_signal(signal.SIGTERM)
        message = listener.recv(4096).decode()
        check(message.split("\n") == ["STOPPING=1"], f"on SIGTERM: {message!r}")
        code = process.wait(timeout=DEADLINE)
        check(code == 0, f"exit {code}")
    finally:
        listener.close()
    # Without NOTIFY_SOCKET nothing is sent and nothing fails.
    env = {k: v for k, v in os.environ.items() if k != "NOTIFY_SOCKET"}
    process, port = work.start(work.config(), env=env)
    check(call(port, "GET", "/api/cameras")[0] == 200, "serving without systemd")
    stop(process)


@needs("dpkg-shlibdeps", "file")
def case_package(work):
    """cpack -G DEB, then the package's own ptzd, module and page, unpacked
    with dpkg-deb -x and run from there."""
    cpack, build = work.cpack, work.bin
    out = work.path("out")
    made = subprocess.run([cpack, "-G", "DEB", "-B", out, "--config",
                           os.path.join(build, "CPackConfig.cmake")],
                          capture_output=True, text=True, timeout=300, cwd=build)
    check(made.returncode == 0, f"cpack: {made.stdout} {made.stderr}")
    debs = glob.glob(os.path.join(out, "*.deb"))
    check(len(debs) == 1, f"packages: {debs}")
    fields = subprocess.run(["dpkg-deb", "-f", debs[0], "Package", "Depends"], check=True,
                            capture_output=True, text=True).stdout
    depends = {d.strip().split(" ")[0] for d in fields.split("Depends:", 1)[1].split(",")}
    for needed in ("libc6", "libstdc++6", "libsystemd0", "libssl3", "libpugixml1v5"):
        check(needed in depends, f"Depends lacks {needed}: {fields}")
    root = work.path("root")
    subprocess.run(["dpkg-deb", "-x", debs[0], root], check=True, timeout=DEADLINE)
    listed = subprocess.run(["dpkg-deb", "-c", debs[0]], check=True, capture_output=True,
                            text=True).stdout
    for path in ("./usr/bin/ptzd", "./usr/lib/quorvale/Quorvale.so",
                 "./usr/share/quorvale/web/index.html", "./usr/lib/systemd/system/ptzd.service",
                 "./usr/share/doc/quorvale/api.md", "./usr/share/doc/quorvale/examples/ptzd.toml"):
        check(path in listed, f"{path} not in the package")
    check(os.path.join(build, "") not in listed and "test_" not in listed, "only what a site runs")
    with open(os.path.join(root, "usr/lib/systemd/system/ptzd.service")) as f:
        unit = f.read()
    check("ExecStart=/usr/bin/ptzd --config /etc/ptzd/ptzd.toml" in unit, "the unit's program")

    # The unpacked page, marked, so that its answer shows which page it is.
    page = os.path.join(root, "usr/share/quorvale/web/index.html")
    with open(page, "a") as f:
        f.write("<!-- from the package -->\n")
    program = os.path.join(root, "usr/bin/ptzd")
    example = os.path.join(root, "usr/share/doc/quorvale/examples/simulated.toml")
    with open(example) as f:
        text = f.read().replace("127.0.0.1:8080", "127.0.0.1:0")
    config = work.write("site.toml", text)
    check(work.run("--check", config, program=program).returncode == 0, "--check the example")
    process, port = work.start(config, program=program)
    with open(f"/proc/{process.pid}/maps") as f:
        maps = f.read()
    module = os.path.join(root, "usr/lib/quorvale/Quorvale.so")
    check(module in maps, "the package's module is the one loaded")
    status, text = call(port, "POST", "/api/cameras/gate/move",
                        {"direction": "left", "timeout_ms": 2000})
    check(status in (200, 204), f"move: {status} {text}")
    status, text = call(port, "GET", "/api/cameras/gate")
    check(status == 200 and json.loads(text)["activity"] != "idle", f"gate: {status} {text}")
    status, text = call(port, "GET", "/")
    check(status == 200 and "<!-- from the package -->" in text, f"page: {status} {text[:200]}")
    stop(process)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin")
    parser.add_argument("--cpack")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("case", nargs="?")
    args = parser.parse_args()
    status = 0

    def run(case):
        nonlocal status
        work = Work(args.bin)
        work.cpack = args.cpack
        try:
            result = case(work)
        finally:
            work.close()
        if result == SKIP:
            status = SKIP
        else:
            print(f"{args.case}: passed")

    run_case_or_list(globals(), args, run)
    return status


if __name__ == "__main__":
    sys.exit(main())
