#!/usr/bin/env python3
"""ptzsim, the camera simulator, end to end: one connection at a time, a
fresh decoder per connection, a recording replayed, its input options and
the pictures it serves.

    e2e_sim.py --bin BUILD_DIR [--suffix .exe] [--emulator "..."] CASE
    e2e_sim.py --list

Every wait is bounded and ends on an event, never on a guess of how long
something takes.
"""
import os
import signal
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "support"))
from e2e_support import (LEFT, RIGHT_2, TOOLS_DEADLINE as DEADLINE, check, events,  # noqa: E402
                          finish, listening_sim, needs, reader, run_tools_case, wait_frames)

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


if __name__ == "__main__":
    run_tools_case(globals())
