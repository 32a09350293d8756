#!/usr/bin/env python3
"""End-to-end runs of ptzctl, the host: the built-in camera, --hex, scripts
and their errors, signals, usage errors and the prompt's keys.

    e2e.py --bin BUILD_DIR [--suffix .exe] [--emulator "wine-run.sh ..."] CASE
    e2e.py --list   (every case, with what it needs: the CMake list of tests)

The links (e2e_links.py) and ptzsim (e2e_sim.py) have scripts of their own.
Every wait is bounded and ends on an event (a line read, a process ending),
never on a guess of how long something takes.
"""
import os
import shlex
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "support"))
from e2e_support import (TOOLS_DEADLINE as DEADLINE, check, events, finish,  # noqa: E402
                          listening_sim, needs, reader, run_tools_case, wait_frames)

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


if __name__ == "__main__":
    run_tools_case(globals())
