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
import os
import signal
import socket
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
sys.path.insert(0, os.path.join(HERE, "support"))
from e2e_support import check, needs, run_case_or_list  # noqa: E402
from ptzd_site import DEADLINE, Gateway, Site, line_table, site_config  # noqa: E402

SKIP = 77
TOKEN = "a-token-of-some-length-42"
BEARER = {"Authorization": f"Bearer {TOKEN}"}
# A uid that is not this process's: the owner of a file the service did not write.
STRANGER = 65534
# The page's files, as the checkout has them: the package must hold each one.
WEB = os.path.join(HERE, "..", "web")


class Work(Site):
    """A case's folder, its files and the ptzd processes it starts."""

    def __init__(self, bin_dir):
        super().__init__(bin_dir, "ptzd-service-")
        self.dir = self.work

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
        """A simulated line of two cameras, gate and yard; more: text after it."""
        roof = line_table("roof", ("gate", 1), ("yard", 2), simulated=True)
        return self.write("site.toml", site_config(roof, server=server) + more + "\n")

    def run(self, *args, env=None, program=None):
        return subprocess.run([program or os.path.join(self.bin, "ptzd"), *args],
                              capture_output=True, text=True, timeout=DEADLINE, cwd=self.dir,
                              env=env)

    def start(self, config, env=None, program=None):
        """ptzd (this build's, or program) on the file config, once it listens."""
        return Gateway(program or self.program("ptzd"), config, self.dir, self.children, env=env)


def stop(gateway):
    code, _ = gateway.stop()
    check(code == 0, f"ptzd exit {code}: {gateway.err.rest()}")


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
    gateway = work.start(unplugged)
    status, lines = gateway.call("GET", "/api/lines")
    check(status == 200 and "mast" in [l["name"] for l in lines],
          f"served without the adapter: {status} {lines}")
    stop(gateway)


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
    gateway = work.start(config, env=service)
    check(gateway.call("GET", "/api/cameras")[0] == 401, "no token")
    status, cameras = gateway.call("GET", "/api/cameras", headers=BEARER)
    check(status == 200 and "gate" in [c["name"] for c in cameras],
          f"the credential's token: {status} {cameras}")
    stop(gateway)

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
        gateway = work.start(work.config(), env=dict(os.environ, NOTIFY_SOCKET=path))
        message = listener.recv(4096).decode()
        check(message.split("\n") == ["READY=1"], f"first message: {message!r}")
        check(gateway.call("GET", "/api/cameras")[0] == 200, "ready means serving")
        gateway.process.send_signal(signal.SIGTERM)
        message = listener.recv(4096).decode()
        check(message.split("\n") == ["STOPPING=1"], f"on SIGTERM: {message!r}")
        code = gateway.process.wait(timeout=DEADLINE)
        check(code == 0, f"exit {code}")
    finally:
        listener.close()
    # Without NOTIFY_SOCKET nothing is sent and nothing fails.
    env = {k: v for k, v in os.environ.items() if k != "NOTIFY_SOCKET"}
    gateway = work.start(work.config(), env=env)
    check(gateway.call("GET", "/api/cameras")[0] == 200, "serving without systemd")
    stop(gateway)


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
    description = subprocess.run(["dpkg-deb", "-f", debs[0], "Description"], check=True,
                                 capture_output=True, text=True).stdout
    check(";" not in description and "KR-3170V" in description, f"Description: {description}")
    depends = {d.strip().split(" ")[0] for d in fields.split("Depends:", 1)[1].split(",")}
    for needed in ("libc6", "libstdc++6", "libsystemd0", "libssl3", "libpugixml1v5"):
        check(needed in depends, f"Depends lacks {needed}: {fields}")
    root = work.path("root")
    subprocess.run(["dpkg-deb", "-x", debs[0], root], check=True, timeout=DEADLINE)
    listed = subprocess.run(["dpkg-deb", "-c", debs[0]], check=True, capture_output=True,
                            text=True).stdout
    for path in ("./usr/bin/ptzd", "./usr/lib/quorvale/Quorvale.so",
                 "./usr/share/quorvale/web/index.html", "./usr/lib/systemd/system/ptzd.service",
                 "./usr/share/doc/quorvale/api.md", "./usr/share/doc/quorvale/examples/ptzd.toml",
                 "./usr/share/doc/quorvale/copyright", "./usr/share/doc/quorvale/running.md",
                 "./usr/share/doc/quorvale/configuration.md", "./usr/share/man/man8/ptzd.8",
                 "./usr/share/man/man5/ptzd.toml.5"):
        check(path in listed, f"{path} not in the package")
    page_files = sorted(os.listdir(WEB))
    for name in page_files:
        check(f"./usr/share/quorvale/web/{name}" in listed, f"the page's {name} not in the package")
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
    gateway = work.start(config, program=program)
    with open(f"/proc/{gateway.process.pid}/maps") as f:
        maps = f.read()
    module = os.path.join(root, "usr/lib/quorvale/Quorvale.so")
    check(module in maps, "the package's module is the one loaded")
    status, answer = gateway.call("POST", "/api/cameras/gate/move",
                                  {"direction": "left", "timeout_ms": 2000})
    check(status in (200, 204), f"move: {status} {answer}")
    status, gate = gateway.call("GET", "/api/cameras/gate")
    check(status == 200 and gate["activity"] != "idle", f"gate: {status} {gate}")
    status, text = gateway.call("GET", "/")
    check(status == 200 and "<!-- from the package -->" in text, f"page: {status} {text[:200]}")
    # Every other file of the page, each module the page imports among them.
    for name in page_files:
        if name == "index.html":
            continue
        with open(os.path.join(root, "usr/share/quorvale/web", name)) as f:
            packaged = f.read()
        status, text = gateway.call("GET", f"/{name}")
        check(status == 200 and text == packaged, f"{name} from the package: {status}")
    stop(gateway)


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
