#!/usr/bin/env python3
"""End-to-end runs of ptzctl and ptzsim: the built-in camera, --hex, a TCP
link on 127.0.0.1 and a socat pseudo-terminal pair.

    e2e.py --bin BUILD_DIR [--suffix .exe] [--emulator "wine-run.sh ..."] CASE
    e2e.py --list   (every case, with what it needs: the CMake list of tests)

Every wait is bounded and ends on an event (a line read, a process ending),
never on a guess of how long something takes.
"""
import argparse
import json
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import tty

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "support"))
from e2e_support import (LineReader, check, needs, pty_pair, run_case_or_list,  # noqa: E402
                          wait_sim_listening, wait_sim_reading)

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


def reader(stream):
    return LineReader(stream, DEADLINE)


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
    # The hex is every byte read to judge it; the stream is read again from byte 3.
    check(objects[1]["reason"] == "no end byte: 0x31 where 0xAF belongs; read again from the "
          "start byte at byte 3" and objects[1]["hex"] == "A0 42 43 A0 01 01 00 04 31 31 44",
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
                               "goto", "5", "code", "21", "info", "echo", "done")
    check(code == 0, err)
    # Standard output holds frames only; the rest goes to standard error.
    check(out == ["A0 02 01 00 02 31 31 44 FF AF 55", "A0 02 01 00 00 31 31 44 FF AF 57",
                  "A0 02 01 00 07 05 FF FF FF AF F3"], f"{out}")
    check(err[0] == "camera 2: code 21 not handled (result 1)" and err[-1] == "done" and
          any(l.startswith("camera:      address 2") for l in err), f"{err}")
    # The hex output is ptzsim's input.
    code, out, err = tools.run("ptzctl", "--hex", "left", "stop")
    code, sim, err = tools.run("ptzsim", "--hex-input", stdin="\n".join(out) + "\n")
    check(code == 0, err)
    check(len(sim) == 3 and "camera 1: pan left, speed 49" in sim[0] and
          "camera 1: stop at pan" in sim[1], f"{sim}")
    check(sim[-1] == "summary: 2 frames (0 with unknown commands), 0 bad frames, 0 bytes "
                     "skipped; camera 1: 2 frames", sim[-1])


def case_zoom(tools):
    """ptzctl's zoom words are the command2 zoom bits; ptzsim names them and
    says how far the lens has zoomed."""
    code, out, err = tools.run("ptzctl", "--hex", "zoom-in", "stop", "zoom-out", "stop")
    check(code == 0, err)
    check(out == ["A0 01 01 00 20 31 31 44 FF AF 38", "A0 01 01 00 00 31 31 44 FF AF 58",
                  "A0 01 01 00 40 31 31 44 FF AF 18", "A0 01 01 00 00 31 31 44 FF AF 58"],
          f"{out}")
    code, sim, err = tools.run("ptzsim", "--hex-input", stdin="\n".join(out) + "\n")
    check(code == 0, err)
    words = [line.split(": ", 1)[1].rsplit(" A0 ", 1)[0].strip() for line in sim[:4]]
    check(words[0] == "zoom in, from zoom 0.00" and words[2].startswith("zoom out, from zoom"),
          f"{sim}")
    check(words[1].startswith("stop at zoom") and words[3].startswith("stop at zoom"), f"{sim}")
    code, out, err = tools.run("ptzctl", "help")
    check(any("zoom-in, zoom-out" in line for line in out + err), f"help: {out}")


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
    sim.diagnostics = reader(sim.stderr)
    return sim, wait_sim_listening(sim.diagnostics)


def case_tcp(tools):
    sim, port = listening_sim(tools)
    output = reader(sim.stdout)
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
    output = reader(sim.stdout)
    with socket.create_connection(("127.0.0.1", port), timeout=DEADLINE) as link:
        link.sendall(FAULTY_LINE)
    check(finish(sim) == 0, "ptzsim exit")
    check_faults(events(output.rest()))


def expect_line_lost(ctl):
    """More commands after the line went: ptzctl ends with 1, naming the line."""
    ctl.stdin.write("stop\nright\n")
    ctl.stdin.close()
    code = finish(ctl)
    err = ctl.stderr.read()
    check(code == 1, f"exit {code}: {err}")
    check("cannot write to the line" in err, err)


def case_tcp_peer_closes(tools):
    """A device server that goes away mid-session ends the run with exit 1."""
    import socket
    with socket.socket() as server:
        server.bind(("127.0.0.1", 0))
        server.listen(1)
        server.settimeout(DEADLINE)
        ctl = tools.start("ptzctl", "--tcp", f"127.0.0.1:{server.getsockname()[1]}",
                          stdin=subprocess.PIPE)
        peer, _ = server.accept()
        ctl.stdin.write("left\n")
        ctl.stdin.flush()
        peer.settimeout(DEADLINE)
        got = b""
        while len(got) < 11:
            got += peer.recv(11 - len(got))
        check(got == LEFT, got.hex())
        peer.close()
        expect_line_lost(ctl)


def case_script_fails_at_run_time(tools):
    """A script whose command fails stops the camera it left moving."""
    sim, port = listening_sim(tools)
    output = reader(sim.stdout)
    script = tools.file("fails.txt", "left\ncamera 1 77\nright\n")
    code, out, err = tools.run("ptzctl", "--tcp", f"127.0.0.1:{port}", "-f", script)
    check(code == 1, f"exit {code}: {err}")
    check(any("fails.txt:2: camera 1 already has key 1" in l for l in err), f"{err}")
    check(any("camera 1: stopped (was: left)" in l for l in err), f"{err}")
    check(finish(sim) == 0, "ptzsim exit")
    frames = [o["command"] for o in events(output.rest()) if o["event"] == "frame"]
    check(frames == ["CMD_LEFT", "CMD_STOP"], f"{frames}")


@needs("posix")
def case_signals_stop_movement(tools):
    """Ctrl-C, SIGTERM and SIGHUP mid-movement: ptzsim sees the stop, exit 130."""
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        sim, port = listening_sim(tools)
        output = reader(sim.stdout)
        ctl = tools.start("ptzctl", "--tcp", f"127.0.0.1:{port}", "tour", "1:10,10:5",
                          "camera", "2", "right", "wait", "60")
        wait_frames(output, 2)
        ctl.send_signal(number)
        code = finish(ctl)
        err = ctl.stderr.read()
        check(code == 130, f"{number}: exit {code}: {err}")
        check("camera 2: stopped (was: right)" in err and "camera 1: tour stopped" in err, err)
        check(finish(sim) == 0, "ptzsim exit")
        frames = [(o["address"], o["command"]) for o in events(output.rest())
                  if o["event"] == "frame"]
        # The tour thread's first step and camera 2's move race; the stop is last.
        check(sorted(frames[:2]) == [(1, "CMD_GOTO_PRESET"), (2, "CMD_RIGHT")] and
              frames[2:] == [(2, "CMD_STOP")], f"{number}: {frames}")


def case_ends_moving(tools):
    """A run that ends normally leaves the camera moving, and says so."""
    code, out, err = tools.run("ptzctl", "--hex", "left", "camera", "2", "right", "stop")
    check(code == 0 and len(out) == 3, f"{code} {out}")
    check(err == ["ptzctl: camera 1 (left) is still moving; 'stop' ends it"], f"{err}")


def case_usage_errors(tools):
    """Every command-line mistake: exit 2, one line naming the option."""
    cases = [
        (["--address", "300", "left"], "--address: '300' is not a camera address, 0 to 255"),
        (["--address", "-1", "left"], "--address: '-1'"),
        (["--key", "18446744073709551616", "left"], "--key: '18446744073709551616'"),
        (["--key", "-1", "left"], "--key: '-1'"),
        (["--key", "1e3", "left"], "--key: '1e3'"),
        (["--serial", "", "left"], "--serial: needs a device"),
        (["--tcp", "", "left"], "--tcp: needs HOST:PORT"),
        (["--port", "70000"], "--port"),
        (["--data-bits", "9"], "--data-bits"),
        (["--bogus"], "--bogus"),
        (["--timestamps", "--tcp", "127.0.0.1:1"], "--timestamps requires --hex"),
        (["--hex", "--tcp", "127.0.0.1:1"], "--hex excludes --tcp"),
        (["--hex", "camera", "256"], "camera needs an ADDRESS, 0 to 255"),
        (["--hex", "code", "161", "2", "5", "50", "50", "1"], "9 bytes for 2 steps; 5 bytes given"),
        (["--hex", "code", "160", "5"], "code 160 reads 2 bytes, PAN and TILT; 1 byte given"),
    ]
    for args, part in cases:
        code, out, err = tools.run("ptzctl", *args)
        check(code == 2 and out == [] and len(err) == 1 and part in err[0],
              f"{args}: exit {code}, {out}, {err}")
    code, out, err = tools.run("ptzctl", "--version")
    check(code == 0 and out and out[0].startswith("ptzctl "), f"{code} {out}")


def case_script_errors_all_reported(tools):
    script = tools.file("typos.txt", "left\nlef\nstop\nspeed 5\ncamera 300\n")
    code, out, err = tools.run("ptzctl", "--hex", "-f", script)
    check(code == 2 and out == [], f"{code} {out}")
    check([l.split(":")[1] for l in err] == ["2", "4", "5"], f"{err}")
    code, out, err = tools.run("ptzctl", "--hex", "-f", "-", stdin="left\nstop\n")
    check(code == 0 and len(out) == 2, f"-f - reads standard input: {code} {out} {err}")
    code, out, err = tools.run("ptzctl", "--hex", "-f", "-", stdin="left\nlef\n")
    check(code == 2 and out == [] and err == ["stdin:2: unknown command 'lef' (try 'help')"],
          f"{code} {out} {err}")
    code, out, err = tools.run("ptzctl", "--hex", "-f", "missing.txt")
    check(code == 2 and len(err) == 1 and "missing.txt" in err[0] and
          ("No such file" in err[0] or "cannot find" in err[0].lower()), f"{code} {err}")


def connect(port):
    import socket
    link = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
    return link


def case_sim_one_connection_at_a_time(tools):
    """A second host is told it is refused; its bytes never reach the decoder."""
    sim, port = listening_sim(tools)
    diagnostics = sim.diagnostics
    output = reader(sim.stdout)
    first = connect(port)
    diagnostics.wait_for(lambda l: l == "ptzsim: connected", "the first connection")
    first.sendall(LEFT[:4])
    second = connect(port)
    second.sendall(RIGHT_2)
    check(second.recv(100).startswith(b"ptzsim: busy"), "the second host is told")
    diagnostics.wait_for(lambda l: "refused a second connection" in l, "the refusal")
    second.close()
    first.close()
    check(finish(sim) == 0, "ptzsim exit")
    objects = events(output.rest())
    check([o["event"] for o in objects] == ["bad_frame", "summary"], f"{objects}")
    check(objects[0]["reason"] == "input ended inside a frame (4 of 11 bytes)" and
          objects[0]["hex"] == "A0 01 01 00", objects[0])


@needs("posix")
def case_sim_fresh_decoder_per_connection(tools):
    """Half a frame from one connection is reported when it closes, not glued on."""
    sim, port = listening_sim(tools, "--keep-listening")
    output = reader(sim.stdout)
    with connect(port) as link:
        link.sendall(LEFT[:4])
    output.wait_for(lambda l: '"bad_frame"' in l, "the half frame reported")
    with connect(port) as link:
        link.sendall(LEFT[4:] + RIGHT_2)
    wait_frames(output, 1)
    sim.send_signal(signal.SIGINT)
    check(finish(sim) == 130, "ptzsim exit on SIGINT")
    objects = events(output.rest())
    check([o["event"] for o in objects] == ["bad_frame", "skipped", "frame", "summary"],
          f"{objects}")
    check(objects[1]["hex"] == "04 31 31 44 FF AF 54" and objects[2]["address"] == 2, objects)
    check(objects[-1]["cameras"] == {"2": {"frames": 1, "bad_frames": 0, "unknown_commands": 0}},
          objects[-1])


REPLAY_SESSION = "right\nwait 0.3\nspeed 100 100\nwait 0.2\nstop\nset 4\nup\nwait 0.1\nstop\n"


def case_sim_record_replay(tools):
    """A capture replayed gives the frames and camera positions seen live."""
    sim, port = listening_sim(tools, "--record", "line.cap")
    output = reader(sim.stdout)
    code, out, err = tools.run("ptzctl", "--tcp", f"127.0.0.1:{port}", "-q", "-f",
                               tools.file("s.txt", REPLAY_SESSION))
    check(code == 0, f"ptzctl exit {code}: {err}")
    check(finish(sim) == 0, "ptzsim exit")
    live = [o for o in events(output.rest()) if o["event"] == "frame"]
    check(len(live) == 6, f"{live}")
    code, out, err = tools.run("ptzsim", "--replay", "line.cap", "--json")
    check(code == 0, f"replay exit {code}: {err}")
    replayed = [o for o in events(out) if o["event"] == "frame"]
    check([(o["t"], o["hex"], o["state"]) for o in replayed] ==
          [(o["t"], o["hex"], o["state"]) for o in live], f"{replayed} != {live}")
    check(live[3]["state"]["presets"]["4"]["pan"] > 0, live[3])

    # ptzctl writes the same format.
    code, capture, err = tools.run("ptzctl", "--hex", "--timestamps", "-f",
                                   tools.file("s2.txt", REPLAY_SESSION))
    check(code == 0 and len(capture) == 6, f"{code} {capture} {err}")
    code, out, err = tools.run("ptzsim", "--replay", "-", "--json", stdin="\n".join(capture))
    replayed = [o for o in events(out) if o["event"] == "frame"]
    check(code == 0 and [o["command"] for o in replayed] == [o["command"] for o in live],
          f"{code} {replayed} {err}")
    check(abs(replayed[4]["t"] - float(capture[4].split()[0])) < 0.002, "the capture's times")

    code, out, err = tools.run("ptzsim", "--replay", tools.file("bad.cap", "0.1 A0 zz\n"))
    check(code == 1 and err == ["ptzsim: bad.cap:1: '0.1 A0 zz' is not SECONDS HEX...; skipped"],
          f"{code} {err}")


def case_sim_input_options(tools):
    code, out, err = tools.run("ptzsim", "--hex-input",
                               stdin="A0010100043131 44FFAF54\n"
                                     "0xA0,0x02,0x01,0x00,0x02,0x31,0x31,0x44,0xFF,0xAF,0x55\n"
                                     "left \x01\x02\n")
    check(code == 1, f"exit {code}")
    check(err == ["ptzsim: hex input line 3: 'left' is not hex bytes (nor 1 more word); "
                  "dropped"], f"{err}")
    check(out[-1] == "summary: 2 frames (0 with unknown commands), 0 bad frames, 0 bytes "
                     "skipped; camera 1: 1 frame; camera 2: 1 frame", f"{out}")

    line = (LEFT + RIGHT_2 + b"\x13").hex(" ") + "\n"
    code, out, err = tools.run("ptzsim", "--hex-input", "--address", "2", "--json", "--clock",
                               stdin=line)
    objects = events(out)
    check(code == 0 and [o["event"] for o in objects] == ["frame", "summary"], f"{out} {err}")
    check(objects[0]["address"] == 2 and len(objects[0]["clock"]) >= 23, objects[0])
    check(objects[1]["frames"] == 2 and objects[1]["bytes_skipped"] == 1, objects[1])

    for args, part in [(["--module", "nowhere/Quorvale.so"], "nowhere"),
                       (["--address", "256"], "--address: '256'"),
                       (["--serial", ""], "--serial: needs a device"),
                       (["--keep-listening"], "--keep-listening requires --listen")]:
        code, out, err = tools.run("ptzsim", *args, stdin="")
        check(code in (1, 2) and len(err) == 1 and part in err[0], f"{args}: {code} {err}")
    code, out, err = tools.run("ptzsim", "--version")
    check(code == 0 and out[0].startswith("ptzsim "), f"{out}")


class PtyPair:
    """Two linked pseudo-terminals from socat."""

    def __init__(self, tools):
        self.socat, self.a, self.b = pty_pair(tools.work, DEADLINE)

    def close(self):
        self.socat.terminate()
        self.socat.wait(timeout=DEADLINE)


def serial_sim(tools, pair):
    sim = tools.start("ptzsim", "--serial", pair.a, "--json")
    wait_sim_reading(reader(sim.stderr))
    return sim, reader(sim.stdout)


def wait_frames(output, count):
    n = 0

    def counted(line):
        nonlocal n
        n += '"event":"frame"' in line
        return n >= count

    output.wait_for(counted, f"{count} frames")


@needs("posix", "socat")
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
        check(finish(sim, terminate=True) == 130, "ptzsim exit on SIGTERM")
        objects = events(output.rest())
        check_session(objects)
        times = [o["t"] for o in objects if o["event"] == "frame"]
        check(all(b >= a for a, b in zip(times, times[1:])), "frames arrive in order")
    finally:
        pair.close()


@needs("posix", "socat")
def case_serial_line_faults(tools):
    pair = PtyPair(tools)
    try:
        sim, output = serial_sim(tools, pair)
        fd = os.open(pair.b, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(fd)
        os.write(fd, FAULTY_LINE)
        wait_frames(output, 2)
        os.close(fd)
        check(finish(sim, terminate=True) == 130, "ptzsim exit on SIGTERM")
        check_faults(events(output.rest()))
    finally:
        pair.close()


class Terminal:
    """ptzctl at a prompt inside a tmux pane of a server of its own."""

    def __init__(self, tools):
        self.socket = os.path.join(tools.work, "tmux")
        self.home = os.path.join(tools.work, "home")
        os.mkdir(self.home)
        command = " ".join(shlex.quote(a) for a in tools.command("ptzctl"))
        suppressions = os.path.join(os.path.dirname(os.path.abspath(__file__)), "libedit.lsan")
        lsan = shlex.quote(os.environ.get("LSAN_OPTIONS", "") + f":suppressions={suppressions}")
        # The pane's shell starts from tmux's environment, not this one.
        passed = " ".join(f"{name}={shlex.quote(os.environ[name])}" for name in
                          ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS") if name in os.environ)
        self.tmux("new-session", "-d", "-x", "120", "-y", "40", "-c", tools.work,
                  f"env HOME={shlex.quote(self.home)} TERM=screen LSAN_OPTIONS={lsan} {passed} "
                  f"{command}; echo EXIT=$?; sleep 60")

    def tmux(self, *args):
        return subprocess.run(["tmux", "-S", self.socket, "-f", "/dev/null"] + list(args),
                              capture_output=True, text=True, timeout=DEADLINE, check=True).stdout

    def keys(self, *keys):
        self.tmux("send-keys", "-t", "0", *keys)

    def type(self, text):
        # Literal: "right" would otherwise be the arrow key.
        self.tmux("send-keys", "-t", "0", "-l", text)

    def wait_for(self, text):
        end = time.monotonic() + DEADLINE
        while time.monotonic() < end:
            screen = self.tmux("capture-pane", "-p", "-t", "0")
            if text in screen:
                return screen
            time.sleep(0.05)
        raise AssertionError(f"never saw {text!r} on the screen:\n{screen}")

    def wait_for_prompt(self, prompt):
        """Until the cursor waits on an empty prompt: libedit has the terminal
        in raw mode again, so keys typed now are not echoed by the tty."""
        end = time.monotonic() + DEADLINE
        while time.monotonic() < end:
            screen = self.tmux("capture-pane", "-p", "-t", "0").split("\n")
            row, column = (int(v) for v in self.tmux(
                "display-message", "-p", "-t", "0", "#{cursor_y} #{cursor_x}").split())
            if row < len(screen) and screen[row].rstrip() == prompt and column == len(prompt) + 1:
                return
            time.sleep(0.05)
        raise AssertionError(f"never saw an empty {prompt!r} prompt:\n" + "\n".join(screen))

    def wait_for_cursor_below(self, text):
        """Until the line holding text is done with: Enter was taken."""
        end = time.monotonic() + DEADLINE
        while time.monotonic() < end:
            screen = self.tmux("capture-pane", "-p", "-t", "0").split("\n")
            row = int(self.tmux("display-message", "-p", "-t", "0", "#{cursor_y}"))
            if any(text in line for line in screen[:row]):
                # Enter is echoed a moment before the command starts running.
                time.sleep(0.1)
                return
            time.sleep(0.05)
        raise AssertionError(f"Enter after {text!r} never taken")

    def close(self):
        subprocess.run(["tmux", "-S", self.socket, "kill-server"], capture_output=True,
                       timeout=DEADLINE)


@needs("posix", "tmux")
def case_prompt_keys(tools):
    """Home, End, Ctrl-W, Tab, Ctrl-C in a wait, Ctrl-D, and the saved history."""
    term = Terminal(tools)
    try:
        term.wait_for_prompt("ptz 1>")
        term.type("set 7 junk")
        term.keys("C-w", "Enter")
        term.wait_for("camera 1: store preset 7")
        term.wait_for_prompt("ptz 1>")
        term.type("oto 7")
        term.keys("Home")
        term.type("g")
        term.keys("End", "Enter")
        term.wait_for("camera 1: go to preset 7")
        term.wait_for_prompt("ptz 1>")
        term.type("right\r")
        term.wait_for("camera 1: pan right")
        term.wait_for_prompt("ptz 1>")
        term.type("wait 30\r")
        term.wait_for_cursor_below("ptz 1> wait 30")
        term.keys("C-c")
        term.wait_for("camera 1: stopped (was: right)")
        term.wait_for_prompt("ptz 1>")
        term.type("cam")
        term.keys("Tab")
        term.type("2\r")
        term.wait_for_prompt("ptz 2>")
        term.keys("C-d")
        screen = term.wait_for("EXIT=")
        check("EXIT=0" in screen, screen)
        check("~" not in screen and ";5" not in screen, screen)
    finally:
        term.close()
    with open(os.path.join(term.home, ".ptzctl_history")) as f:
        history = f.read()
    check("goto\\0407" in history and "camera\\0402" in history, history)


@needs("posix", "socat")
def case_serial_far_end_killed(tools):
    """The far end of the line goes away mid-session: exit 1."""
    pair = PtyPair(tools)
    ctl = tools.start("ptzctl", "--serial", pair.b, stdin=subprocess.PIPE)
    log = reader(ctl.stdout)
    ctl.stdin.write("left\n")
    ctl.stdin.flush()
    log.wait_for(lambda l: l.startswith("sent camera 1: pan left"), "the first frame sent")
    pair.socat.kill()
    pair.socat.wait(timeout=DEADLINE)
    expect_line_lost(ctl)


def fetch(url):
    import urllib.request
    with urllib.request.urlopen(url, timeout=DEADLINE) as answer:
        return answer.headers.get_content_type(), answer.read()


@needs("picture")
def case_sim_serves_pictures(tools):
    """--picture: each camera's drawn picture, still and as a stream, which
    turns when the camera does."""
    import urllib.error
    sim, port = listening_sim(tools, "--picture", "127.0.0.1:0")
    line = next(l for l in sim.diagnostics.seen if "pictures at" in l)
    base = line.split("pictures at ", 1)[1].rsplit("/cameras/", 1)[0]
    kind, still = fetch(base + "/cameras/1.jpg")
    check(kind == "image/jpeg" and still[:2] == b"\xff\xd8" and still[-2:] == b"\xff\xd9",
          f"a JPEG: {kind}, {still[:4]!r}")
    check(fetch(base + "/cameras/1.jpg")[1] == still, "a camera at rest gives the same picture")
    for bad in ("/cameras/256.jpg", "/cameras/1.png", "/cameras/x.jpg", "/other"):
        try:
            fetch(base + bad)
            check(False, f"{bad} is served")
        except urllib.error.HTTPError as error:
            check(error.code == 404, f"{bad}: {error.code}")
    output = reader(sim.stdout)
    line_link = connect(port)
    line_link.sendall(LEFT)
    output.wait_for(lambda l: '"CMD_LEFT"' in l, "the move reaches the camera")
    check(fetch(base + "/cameras/1.jpg")[1] != still, "the turning camera's picture changes")
    check(fetch(base + "/cameras/2.jpg")[1] == still, "the camera at another address stays")
    import urllib.request
    with urllib.request.urlopen(base + "/cameras/1.mjpeg", timeout=DEADLINE) as stream:
        check(stream.headers.get_content_type() == "multipart/x-mixed-replace",
              stream.headers["Content-Type"])
        boundary = stream.headers.get_param("boundary").encode()
        received = b""
        while received.count(b"--" + boundary) < 3:
            received += stream.read1(65536)
    parts = received.split(b"--" + boundary)[1:3]
    pictures = [part.split(b"\r\n\r\n", 1)[1] for part in parts]
    check(all(p.startswith(b"\xff\xd8") for p in pictures), "each part is a JPEG")
    check(pictures[0] != pictures[1], "the stream follows the turning camera")
    line_link.close()
    check(finish(sim) == 0, "ptzsim exit")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin")
    parser.add_argument("--suffix", default="")
    parser.add_argument("--emulator", default="")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("case", nargs="?")
    args = parser.parse_args()

    def run(case):
        tools = Tools(args)
        try:
            case(tools)
        finally:
            shutil.rmtree(tools.work, ignore_errors=True)
        print(f"{args.case}: ok")

    run_case_or_list(globals(), args, run)


if __name__ == "__main__":
    main()
