#!/usr/bin/env python3
"""End-to-end runs of ptzctl and ptzsim: the built-in camera, --hex, a TCP
link on 127.0.0.1 and a socat pseudo-terminal pair.

    e2e.py --bin BUILD_DIR [--suffix .exe] [--emulator "wine-run.sh ..."] CASE

Every wait is bounded and ends on an event (a line read, a process ending),
never on a guess of how long something takes.
"""
import argparse
import json
import os
import queue
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import tty

DEADLINE = 60  # seconds any one step may take on a loaded machine

# Moves, stop, presets, a speed change that re-issues a move, a two-step tour.
SESSION = """\
# a scripted session
set 1
right
wait 0.3
speed 100 100
stop
set 2
left
stop
goto 1
tour 1:50,50:1 2:100,100:3
wait 2
tour stop
aux 14 on
"""
# What the camera sees: the speed change re-sends "right" at the new speed,
# and the tour's two steps show as goto frames.
SESSION_COMMANDS = [
    "CMD_SET_PRESET", "CMD_RIGHT", "CMD_RIGHT", "CMD_STOP", "CMD_SET_PRESET", "CMD_LEFT",
    "CMD_STOP", "CMD_GOTO_PRESET", "CMD_GOTO_PRESET", "CMD_GOTO_PRESET", "CMD_AUX14_ON",
]

LEFT = bytes.fromhex("A0 01 01 00 04 31 31 44 FF AF 54")
RIGHT_2 = bytes.fromhex("A0 02 01 00 02 31 31 44 FF AF 55")


class Tools:
    def __init__(self, args):
        self.bin = args.bin
        self.suffix = args.suffix
        self.emulator = shlex.split(args.emulator) if args.emulator else []
        self.work = tempfile.mkdtemp(prefix="ptz-e2e-")

    def command(self, name, *args):
        return self.emulator + [os.path.join(self.bin, name + self.suffix)] + list(args)

    def run(self, name, *args, stdin=None):
        done = subprocess.run(self.command(name, *args), input=stdin, capture_output=True,
                              text=True, timeout=DEADLINE, cwd=self.work)
        return done.returncode, lines(done.stdout), lines(done.stderr)

    def start(self, name, *args, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL):
        return subprocess.Popen(self.command(name, *args), stdin=stdin, stdout=stdout,
                                stderr=subprocess.PIPE, text=True, cwd=self.work)

    def file(self, name, text):
        path = os.path.join(self.work, name)
        with open(path, "w") as f:
            f.write(text)
        return name


def lines(text):
    return [line.rstrip("\r") for line in text.splitlines()]


def check(condition, message):
    if not condition:
        raise AssertionError(message)


class LineReader:
    """Collects a stream's lines on a thread, so reads can time out."""

    def __init__(self, stream):
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._pump, args=(stream,), daemon=True).start()

    def _pump(self, stream):
        for line in stream:
            self.lines.put(line.rstrip("\r\n"))
        self.lines.put(None)

    def wait_for(self, predicate, what):
        end = time.monotonic() + DEADLINE
        while time.monotonic() < end:
            try:
                line = self.lines.get(timeout=max(0.1, end - time.monotonic()))
            except queue.Empty:
                break
            if line is None:
                break
            self.seen.append(line)
            if predicate(line):
                return line
        raise AssertionError(f"never saw {what}; got {self.seen}")

    def rest(self):
        out = []
        while True:
            line = self.lines.get(timeout=DEADLINE)
            if line is None:
                return self.seen + out
            out.append(line)


def finish(process, *, terminate=False):
    if terminate:
        process.send_signal(signal.SIGTERM)
    try:
        return process.wait(timeout=DEADLINE)
    except subprocess.TimeoutExpired:
        process.kill()
        raise AssertionError(f"{process.args[0]} did not end")


def events(json_lines):
    parsed = []
    for line in json_lines:
        if line.startswith("{"):
            parsed.append(json.loads(line))
    return parsed


def check_session(objects):
    frames = [o for o in objects if o["event"] == "frame"]
    for o in frames:
        for field in ("t", "address", "command", "hex", "checksum_ok", "state"):
            check(field in o, f"{field} missing in {o}")
        check(o["checksum_ok"] is True and o["address"] == 1, f"bad frame event {o}")
    commands = [o["command"] for o in frames]
    check(commands == SESSION_COMMANDS, f"commands {commands}")
    right, faster = frames[1], frames[2]
    check(right["state"]["pan_speed"] == 49 and faster["state"]["pan_speed"] == 63,
          "the speed change re-issues the move at speed 63 (host 100)")
    check(faster["hex"] == "A0 01 01 00 02 3F 3F 44 FF AF 3A", faster["hex"])
    stop = frames[3]
    check(stop["state"]["motion"] == "stopped" and stop["state"]["pan"] > 0,
          f"moved right, then stopped: {stop['state']}")
    check(set(stop["state"]["presets"]) == {"1"}, "preset 1 stored before moving")
    back = frames[7]["state"]
    check(back["pan"] == back["presets"]["1"]["pan"], f"goto 1 goes back: {back}")
    tour = frames[8:10]
    check([t["hex"][15:17] for t in tour] == ["01", "02"], f"tour steps {tour}")
    check(tour[1]["t"] - tour[0]["t"] > 0.5, "the first step dwells before the second")
    check(frames[10]["state"]["aux"] == {"14": True}, "aux 14 on")
    summary = objects[-1]
    check(summary["event"] == "summary", f"last line {summary}")
    check((summary["frames"], summary["bad_frames"], summary["bytes_skipped"]) ==
          (len(SESSION_COMMANDS), 0, 0), f"summary {summary}")


def check_faults(objects):
    kinds = [(o["event"], o.get("reason", "")[:11]) for o in objects]
    check([k for k, _ in kinds] == ["skipped", "bad_frame", "bad_frame", "frame", "frame",
                                    "summary"], f"events {kinds}")
    check(objects[0]["bytes"] == 3 and objects[0]["hex"] == "00 13 FF", objects[0])
    check(objects[1]["reason"].startswith("no end byte") and objects[1]["hex"] == "A0 42 43",
          objects[1])
    check(objects[2]["reason"] == "checksum 0x55, expected 0x54" and
          objects[2]["checksum_ok"] is False and objects[2]["address"] == 1, objects[2])
    check(objects[3]["command"] == "CMD_LEFT" and objects[3]["address"] == 1, objects[3])
    check(objects[4]["command"] == "CMD_RIGHT" and objects[4]["address"] == 2, objects[4])
    summary = objects[-1]
    check((summary["frames"], summary["bad_frames"], summary["bytes_skipped"]) == (2, 2, 3),
          f"summary {summary}")


# Garbage, a false start byte, a frame with a bad checksum, then good frames.
FAULTY_LINE = (bytes.fromhex("00 13 FF") + bytes.fromhex("A0 42 43") +
               LEFT[:-1] + b"\x55" + LEFT + RIGHT_2)


def case_builtin(tools):
    code, out, err = tools.run("ptzctl", "left", "stop", "set", "3", "speed", "25", "50", "up",
                               "speed", "100", "100", "tour", "3:10,10:1", "4:10,10:1",
                               "wait", "1.5", "tour", "stop", "aux", "15", "on")
    check(code == 0, f"exit {code}: {err}")
    words = [" ".join(line.split()[1:]) for line in out]
    expected = [
        "camera 1: pan left, speed 49 A0 01 01 00 04 31 31 44 FF AF 54",
        "camera 1: stop at pan",
        "camera 1: store preset 3",
        "camera 1: tilt up, speed 31 A0 01 01 00 08 0F 1F 44 FF AF 84",
        "camera 1: tilt up, speed 63",
        "camera 1: go to preset 3",
        "camera 1: go to preset 4",
        "camera 1: aux 15 on A0 01 01 80 01 0F 01 FF FF AF 6E",
    ]
    check(len(words) == len(expected), f"output {out}")
    for got, want in zip(words, expected):
        check(got.startswith(want), f"{got!r} should start with {want!r}")

    code, out, err = tools.run("ptzctl", "info")
    check(code == 0 and any(l.startswith("serial line: 9600 bit/s, no parity, 8 data bits, "
                                         "1 stop bit") for l in out), f"info: {out} {err}")
    check(any(l.startswith("connection:  serial line (type 1)") for l in out), f"info: {out}")

    # Two cameras on one session, each with its own driver and stop rule.
    code, out, err = tools.run("ptzctl", "--address", "1", "left", "camera", "2", "right",
                               "stop", "camera", "1", "stop")
    check(code == 0, err)
    check([l.split()[1:3] for l in out] ==
          [["camera", "1:"], ["camera", "2:"], ["camera", "2:"], ["camera", "1:"]], f"{out}")


def case_hex(tools):
    code, out, err = tools.run("ptzctl", "--hex", "--address", "2", "right", "stop", "stop",
                               "goto", "5", "code", "21")
    check(code == 0, err)
    check(out == ["A0 02 01 00 02 31 31 44 FF AF 55", "A0 02 01 00 00 31 31 44 FF AF 57",
                  "A0 02 01 00 07 05 FF FF FF AF F3", "camera 2: code 21 not handled (result 1)"],
          f"{out}")
    # The hex output is ptzsim's input.
    code, out, err = tools.run("ptzctl", "--hex", "left", "stop")
    code, sim, err = tools.run("ptzsim", "--hex-input", stdin="\n".join(out) + "\n")
    check(code == 0, err)
    check(len(sim) == 3 and "camera 1: pan left, speed 49" in sim[0] and
          "camera 1: stop at pan" in sim[1], f"{sim}")
    check(sim[-1].startswith("summary: 2 frames") and sim[-1].endswith(
        "0 bad frames, 0 bytes skipped"), sim[-1])


def case_stdin_script_errors(tools):
    script = tools.file("typo.txt", "left\nstop\nlef\nright\n")
    code, out, err = tools.run("ptzctl", "--hex", "-f", script)
    check(code == 2 and out == [], f"a script with a bad line sends nothing: {code} {out}")
    check(err == ["typo.txt:3: unknown command 'lef' (try 'help')"], f"{err}")

    code, out, err = tools.run("ptzctl", "--hex", stdin="left\nstop\n\n# note\nspeed 5\nright\n")
    check(code == 2, f"exit {code}")
    check(len(out) == 2, f"standard input runs up to the bad line: {out}")
    check(err == ["stdin:5: speed needs PAN and TILT, each 0 to 255"], f"{err}")

    code, out, err = tools.run("ptzctl", "--hex", "left", "goto", "x")
    check(code == 2 and out == [] and "'goto x'" in err[0], f"{code} {out} {err}")

    code, out, err = tools.run("ptzctl", "--module", "nowhere/Quorvale.so", "left")
    check(code == 1 and out == [] and err, f"{code} {out} {err}")


def listening_sim(tools, *args):
    sim = tools.start("ptzsim", "--listen", "127.0.0.1:0", "--json", *args)
    diagnostics = LineReader(sim.stderr)
    line = diagnostics.wait_for(lambda l: "listening on" in l, "ptzsim listening")
    return sim, int(line.rsplit(":", 1)[1])


def case_tcp(tools):
    sim, port = listening_sim(tools)
    output = LineReader(sim.stdout)
    script = tools.file("session.txt", SESSION)
    code, out, err = tools.run("ptzctl", "--tcp", f"127.0.0.1:{port}", "-f", script)
    check(code == 0, f"ptzctl exit {code}: {err}")
    check(len(out) == len(SESSION_COMMANDS) and all(l.startswith("sent ") for l in out),
          f"ptzctl lists each frame as it goes out: {out}")
    # ptzctl closed the connection: ptzsim's input ends and it sums up.
    check(finish(sim) == 0, "ptzsim exit")
    check_session(events(output.rest()))


def case_tcp_line_faults(tools):
    import socket
    sim, port = listening_sim(tools)
    output = LineReader(sim.stdout)
    with socket.create_connection(("127.0.0.1", port), timeout=DEADLINE) as link:
        link.sendall(FAULTY_LINE)
    check(finish(sim) == 0, "ptzsim exit")
    check_faults(events(output.rest()))


class PtyPair:
    """Two linked pseudo-terminals from socat."""

    def __init__(self, tools):
        self.a = os.path.join(tools.work, "ttyA")
        self.b = os.path.join(tools.work, "ttyB")
        self.socat = subprocess.Popen(
            ["socat", "-d", "-d", f"pty,raw,echo=0,link={self.a}",
             f"pty,raw,echo=0,link={self.b}"], stderr=subprocess.PIPE, text=True)
        log = LineReader(self.socat.stderr)
        log.wait_for(lambda l: "starting data transfer loop" in l, "socat ready")

    def close(self):
        self.socat.terminate()
        self.socat.wait(timeout=DEADLINE)


def serial_sim(tools, pair):
    sim = tools.start("ptzsim", "--serial", pair.a, "--json")
    LineReader(sim.stderr).wait_for(lambda l: l.startswith("ptzsim: reading"), "ptzsim reading")
    return sim, LineReader(sim.stdout)


def wait_frames(output, count):
    n = 0

    def counted(line):
        nonlocal n
        n += '"event":"frame"' in line
        return n >= count

    output.wait_for(counted, f"{count} frames")


def case_serial(tools):
    pair = PtyPair(tools)
    try:
        sim, output = serial_sim(tools, pair)
        script = tools.file("session.txt", SESSION)
        code, out, err = tools.run("ptzctl", "--serial", pair.b, "-f", script)
        check(code == 0, f"ptzctl exit {code}: {err}")
        check(any("9600 bit/s, no parity, 8 data bits, 1 stop bit" in l for l in err),
              f"opened with the module's parameters: {err}")
        wait_frames(output, len(SESSION_COMMANDS))
        check(finish(sim, terminate=True) == 0, "ptzsim exit on SIGTERM")
        objects = events(output.rest())
        check_session(objects)
        times = [o["t"] for o in objects if o["event"] == "frame"]
        check(all(b >= a for a, b in zip(times, times[1:])), "frames arrive in order")
    finally:
        pair.close()


def case_serial_line_faults(tools):
    pair = PtyPair(tools)
    try:
        sim, output = serial_sim(tools, pair)
        fd = os.open(pair.b, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(fd)
        os.write(fd, FAULTY_LINE)
        wait_frames(output, 2)
        os.close(fd)
        check(finish(sim, terminate=True) == 0, "ptzsim exit on SIGTERM")
        check_faults(events(output.rest()))
    finally:
        pair.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--suffix", default="")
    parser.add_argument("--emulator", default="")
    parser.add_argument("case")
    args = parser.parse_args()
    tools = Tools(args)
    try:
        globals()["case_" + args.case](tools)
    finally:
        shutil.rmtree(tools.work, ignore_errors=True)
    print(f"{args.case}: ok")


if __name__ == "__main__":
    main()
