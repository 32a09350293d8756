#!/usr/bin/env python3
"""ptzctl and ptzsim on a line: a TCP link on 127.0.0.1 and a socat
pseudo-terminal pair, a whole session, a faulty line, and a far end that
closes or is killed.

    e2e_links.py --bin BUILD_DIR [--suffix .exe] [--emulator "..."] CASE
    e2e_links.py --list

Every wait is bounded and ends on an event, never on a guess of how long
something takes.
"""
import os
import subprocess
import sys
import tty

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "support"))
from e2e_support import (LEFT, RIGHT_2, TOOLS_DEADLINE as DEADLINE, check, events,  # noqa: E402
                          finish, listening_sim, needs, pty_pair, reader, run_tools_case,
                          wait_frames, wait_sim_reading)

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


if __name__ == "__main__":
    run_tools_case(globals())
