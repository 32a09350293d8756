#!/usr/bin/env python3
"""ptzd's log end to end: its start and stop, a line lost and back, refused
tokens, clients over a limit, the log level, reloads and the journal's
priorities.

    e2e_log.py --bin BUILD_DIR CASE
    e2e_log.py --list   (every case, with what it needs: the CMake list of tests)

Every wait is bounded and ends on an event, never on a guess.
"""
import os
import signal
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
sys.path.insert(0, os.path.join(HERE, "support"))
from e2e_support import check  # noqa: E402
from ptzd_site import (DEADLINE, SIMULATED, WebSocket, closed_by_peer,  # noqa: E402
                       idle_connections, line_table, run_cases, site_config, start_stops,
                       wait_until, write_secret)


def version(site):
    run = subprocess.run([site.program("ptzd"), "--version"], capture_output=True, text=True,
                         timeout=DEADLINE)
    return run.stdout.split()[1]


def case_log_start_stop(site):
    """The start names the version and the address served; the stop is logged."""
    gateway = site.ptzd(site_config(SIMULATED))
    started = gateway.err.wait_for(lambda l: "starting" in l, "the start line")
    path = os.path.join(site.work, "site.toml")
    check(started == f"ptzd: version {version(site)} starting from {path}", started)
    running = gateway.err.wait_for(lambda l: "running" in l, "the running line")
    check(running.endswith(f" on http://127.0.0.1:{gateway.port}") and version(site) in running,
          running)
    code, _ = gateway.stop()
    lines = gateway.err.rest()
    check(code == 0 and lines[-2:] == ["ptzd: SIGTERM: stopping every camera",
                                       f"ptzd: version {version(site)} stopped"], f"{lines}")


def case_log_line_lost(site):
    """A device server gone: one line says so, however often ptzd tries
    again; one says it is back, and /api/lines forgets the old error."""
    tower, port = site.tcp_sim()
    gateway = site.ptzd(site_config(line_table("tower", ("mast", 7), tcp=port)))
    start_stops(tower, [7])
    tower.close()
    lost = gateway.err.wait_for(lambda l: "tower" in l, "the line lost")
    check(lost == 'ptzd: warning: line "tower" lost: the far end closed the connection', lost)
    # Several seconds of attempts (100 ms, doubling, up to 5 s between them).
    time.sleep(7)
    line = gateway.ok("GET", "/api/lines")[0]
    check(line["state"] == "reconnecting" and line["errors"] >= 5 and line["last_error"],
          f"attempts made: {line}")
    check(gateway.err.lines.empty(), f"a line per attempt: {list(gateway.err.lines.queue)}")
    tower, _ = site.tcp_sim(port)
    back = gateway.err.wait_for(lambda l: "tower" in l, "the line back")
    check(back.startswith('ptzd: line "tower" back after ') and back.endswith(" attempts"), back)
    attempts = int(back.split()[-2])
    # Every attempt counted: the loss and the failures so far are errors.
    check(attempts >= line["errors"], f"{back}: {line}")
    line = wait_until(lambda: next((l for l in gateway.ok("GET", "/api/lines")
                                    if l["state"] == "up"), None), "the line back", 0.05)
    check(line["last_error"] is None, f"the old error still shown: {line}")
    gateway.stop()


def case_log_auth(site):
    """A refused token names the client's address, never the token tried."""
    token = write_secret(os.path.join(site.work, "token"), "the-right-token-0123456789\n")
    gateway = site.ptzd(site_config(SIMULATED, server=f'token_file = "{token}"'))
    status, _ = gateway.call("GET", "/api/cameras?access_token=a-wrong-one",
                             headers={"Authorization": "Bearer wrong-guess"})
    check(status == 401, f"refused: {status}")
    refused = gateway.err.wait_for(lambda l: "authentication" in l, "the refusal")
    check(refused == "ptzd: warning: client 127.0.0.1: authentication failed for GET /api/cameras",
          refused)
    try:
        WebSocket(gateway.port, "/api/events?access_token=wrong")
        check(False, "WebSocket with a wrong token")
    except AssertionError as failure:
        check("401" in str(failure), f"WebSocket refused: {failure}")
    refused = gateway.err.wait_for(lambda l: "authentication" in l, "the WebSocket's refusal")
    check("client 127.0.0.1:" in refused and "WebSocket" in refused, refused)
    gateway.stop()
    check(not any("wrong" in l for l in gateway.err.rest()), "a token tried is in the log")


def case_log_limits(site):
    """A client closed for a request over a limit is named in the log."""
    gateway = site.ptzd(site_config(SIMULATED))
    for part, request in [("head", b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + b"a" * 9000 +
                           b"\r\n\r\n"),
                          ("body", b"POST /api/cameras/gate/move HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           b"Content-Length: 70000\r\n\r\n" + b"{" * 70000)]:
        with socket.create_connection(("127.0.0.1", gateway.port), timeout=DEADLINE) as sock:
            try:
                sock.sendall(request)
            except OSError:
                pass  # closed before all of it went: the answer is still there
            answer = sock.recv(64)
        check(answer.startswith(b"HTTP/1.1 431" if part == "head" else b"HTTP/1.1 413"),
              f"{part}: {answer!r}")
        closed = gateway.err.wait_for(lambda l: "over the limit" in l, f"the {part} closed")
        check(closed == f"ptzd: warning: client 127.0.0.1 closed: its request {part} is over "
              "the limit", closed)
    gateway.stop()


def case_log_caps(site):
    """A client that keeps opening connections over its cap is logged once,
    then once in a while with a count, never once per connection."""
    gateway = site.ptzd(site_config(SIMULATED, server="max_connections_per_client = 2"))
    held = idle_connections(gateway.port, 100)
    # Each connection past the cap closed the oldest: 98 closes.
    wait_until(lambda: sum(closed_by_peer(s, 0) for s in held) >= 98, "the closes")
    gateway.ok("GET", "/api/lines")  # one more, and everything before it is logged
    for s in held:
        s.close()
    code, _ = gateway.stop()
    lines = [line for line in gateway.err.rest() if "closed: over" in line]
    check(code == 0 and 1 <= len(lines) <= 3, f"{len(lines)} lines: {lines[:4]}")
    check(lines[0] == "ptzd: warning: client 127.0.0.1 closed: over max_connections_per_client",
          lines[0])
    check(all("more since the last line" in line for line in lines[1:]), f"{lines}")


def case_log_level(site):
    """--log-level wins over [server] log_level; each shows its level and
    the ones above it."""
    token = write_secret(os.path.join(site.work, "token"), "the-right-token-0123456789\n")
    text = site_config(SIMULATED, server=f'token_file = "{token}"\nlog_level = "debug"')
    for option, shown, hidden in [((), "client 127.0.0.1: GET /api/cameras: 200", None),
                                  (("--log-level", "warn"), "authentication failed", "running"),
                                  (("--log-level", "error"), None, "authentication failed")]:
        gateway = site.ptzd(text, *option)
        check(gateway.call("GET", "/api/cameras")[0] == 401, "refused")
        good = {"Authorization": "Bearer the-right-token-0123456789"}
        check(gateway.call("GET", "/api/cameras", headers=good)[0] == 200, "served")
        gateway.stop()
        lines = gateway.err.rest()
        check(shown is None or any(shown in l for l in lines), f"{option}: no {shown!r}: {lines}")
        check(hidden is None or not any(hidden in l for l in lines), f"{option}: {lines}")
        check(option != ("--log-level", "error") or not lines, f"{option}: {lines}")


def case_log_reload(site):
    """SIGHUP is logged, a changed log_level applies at once, and a file
    with errors is named and kept out."""
    path = os.path.join(site.work, "site.toml")
    gateway = site.ptzd(site_config(SIMULATED))
    gateway.ok("GET", "/api/cameras")
    with open(path, "w") as f:
        f.write(site_config(SIMULATED, server='log_level = "debug"'))
    gateway.process.send_signal(signal.SIGHUP)
    gateway.err.wait_for(lambda l: l == f"ptzd: SIGHUP: reading {path} again", "the reload")
    gateway.err.wait_for(lambda l: l == f"ptzd: {path} in use, log level debug", "applied")
    gateway.ok("GET", "/api/cameras")
    gateway.err.wait_for(lambda l: l == "ptzd: client 127.0.0.1: GET /api/cameras: 200", "debug")
    with open(path, "w") as f:
        f.write(site_config(SIMULATED, server='log_level = "loud"'))
    gateway.process.send_signal(signal.SIGHUP)
    error = gateway.err.wait_for(lambda l: "log_level" in l, "the file's error")
    check(error.startswith(f"ptzd: error: {path}:3: "), error)
    gateway.err.wait_for(lambda l: l == f"ptzd: error: {path} has errors: the configuration in "
                         "use is kept", "kept")
    gateway.ok("GET", "/api/cameras")
    gateway.err.wait_for(lambda l: "GET /api/cameras: 200" in l, "still at debug")
    gateway.stop()


def case_log_journal(site):
    """Under systemd ($JOURNAL_STREAM names standard error) each line starts
    with its syslog priority; with another stream's numbers, plain text."""
    path = os.path.join(site.work, "site.toml")
    with open(path, "w") as f:
        f.write(site_config(line_table("tower", ("mast", 7), tcp=1)))
    for matching in (True, False):
        log = os.path.join(site.work, f"log-{matching}")
        with open(log, "w") as err:
            info = os.fstat(err.fileno())
            env = dict(os.environ, JOURNAL_STREAM=f"{info.st_dev}:{info.st_ino + (not matching)}")
            process = subprocess.Popen([site.program("ptzd"), "--config", path], cwd=site.work,
                                       stdout=subprocess.PIPE, stderr=err, text=True, env=env)
            site.children.append(process)
            check(process.stdout.readline().startswith("ptzd listening"), "serving")
            process.send_signal(signal.SIGTERM)
            check(process.wait(timeout=DEADLINE) == 0, "stopped")
        with open(log) as f:
            lines = f.read().splitlines()
        if matching:
            want = ["<6>version", "<4>line \"tower\" down", "<6>version", "<6>SIGTERM",
                    "<6>version"]
        else:
            want = ["ptzd: version", "ptzd: warning: line \"tower\" down", "ptzd: version",
                    "ptzd: SIGTERM", "ptzd: version"]
        check(len(lines) == len(want) and all(l.startswith(w) for l, w in zip(lines, want)),
              f"JOURNAL_STREAM {'matching' if matching else 'another'}: {lines}")


if __name__ == "__main__":
    sys.exit(run_cases(globals()))
