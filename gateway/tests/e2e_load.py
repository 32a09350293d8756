#!/usr/bin/env python3
"""ptzd under load end to end, bounded in count and time: many clients on
two lines with every frame accounted for, a full queue that still takes a
stop, and a flooded camera that leaves its line's other cameras their share.

    e2e_load.py --bin BUILD_DIR CASE
    e2e_load.py --list   (every case, with what it needs: the CMake list of tests)

Every wait is bounded and ends on an event, never on a guess.
"""
import http.client
import json
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
sys.path.insert(0, os.path.join(HERE, "support"))
from e2e_support import check  # noqa: E402
from ptzd_site import (DEADLINE, SIMULATED, line_table, run_cases, site_config,  # noqa: E402
                       start_stops, wait_until)


def case_load(site):
    """50 clients x 200 commands to 6 cameras on 2 lines."""
    a, b = site.pty_pair()
    roof = site.serial_sim(a)
    tower, port = site.tcp_sim()
    cameras = [("c%d" % i, "roof" if i < 3 else "tower", i % 3 + 1) for i in range(6)]
    fast = "baud = 115200\nqueue_limit = 256\n"
    gateway = site.ptzd(site_config(*(
        line_table(name, *[(camera, address) for camera, on, address in cameras if on == name],
             keys=fast, **device) for name, device in (("roof", {"serial": b}),
                                                       ("tower", {"tcp": port})))))
    tower.err.wait_for(lambda l: "connected" in l, "ptzd connecting")
    clients, commands = 50, 200
    # Client k is the slot-th client of its camera and owns presets slot*25+1 to slot*25+25,
    # called in turn, so its calls can be told apart on the wire.
    done = {}
    busy = [0]
    lock = threading.Lock()

    def client(k):
        name = cameras[k % 6][0]
        slot = k // 6
        connection = http.client.HTTPConnection("127.0.0.1", gateway.port, timeout=DEADLINE)
        issued = []
        directions = ["left", "right", "up", "down"]
        for i in range(commands):
            if i % 2 == 0:
                preset = slot * 25 + len(issued) % 25 + 1
                path, body = f"/api/cameras/{name}/presets/{preset}/goto", None
            elif i % 4 == 1:
                path = f"/api/cameras/{name}/move"
                body = json.dumps({"direction": directions[(i // 4 + k) % 4], "timeout_ms": 5000})
            else:
                path, body = f"/api/cameras/{name}/stop", None
            connection.request("POST", path, body=body)
            response = connection.getresponse()
            response.read()
            if response.status == 204:
                if i % 2 == 0:
                    issued.append(preset)
            elif response.status == 503:
                with lock:
                    busy[0] += 1
            else:
                raise AssertionError(f"{path}: {response.status}")
        connection.close()
        with lock:
            done[k] = issued

    threads = [threading.Thread(target=client, args=(k,)) for k in range(clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    check(len(done) == clients, f"{clients - len(done)} clients failed")
    wait_until(lambda: not any(l["queue_depth"] for l in gateway.ok("GET", "/api/lines")),
               "the queues drained", 0.05)
    lines = gateway.ok("GET", "/api/lines")
    wire = {}
    for line, sim in zip(lines, (roof, tower)):
        check(line["frames_queued"] == line["frames_sent"] + line["frames_superseded"],
              f"frames unaccounted for: {line}")
        frames = [sim.frame(f"{line['name']} frame {i + 1}") for i in range(line["frames_sent"])]
        check(sim.quiet(0.2), f"{line['name']}: more frames than sent")
        other = [l for l in sim.out.seen if l.startswith("{") and '"event":"frame"' not in l]
        check(not other, f"{line['name']}: broken frames on the wire: {other[:3]}")
        wire[line["name"]] = frames
    for name, on, address in cameras:
        gotos = [f["hex"] for f in wire[on] if f["address"] == address and
                 f["command"] == "CMD_GOTO_PRESET"]
        presets = [int(h.split()[5], 16) for h in gotos]
        for k, issued in done.items():
            if cameras[k % 6][0] != name:
                continue
            slot = k // 6
            mine = [p for p in presets if slot * 25 < p <= slot * 25 + 25]
            check(mine == issued, f"client {k} on {name}: order lost")
    print(f"load: {sum(l['frames_sent'] for l in lines)} frames sent, "
          f"{sum(l['frames_superseded'] for l in lines)} superseded, {busy[0]} answered 503")
    gateway.stop()


def case_full_queue_stop(site):
    # A slow line with a short queue, filled by calls to other cameras: a
    # stop for the moving camera is still taken and reaches the line.
    a, b = site.pty_pair()
    sim = site.serial_sim(a)
    cameras = [(f"c{n}", n) for n in range(1, 13)]
    gateway = site.ptzd(site_config(line_table("slow", *cameras, serial=b,
                                         keys="baud = 1200\nqueue_limit = 8\n")))
    start_stops(sim, list(range(1, 13)))
    gateway.ok("POST", "/api/cameras/c1/move", {"direction": "left", "timeout_ms": 60000})
    check(sim.frame("the move")["command"] == "CMD_LEFT", "c1 moves")
    refused = 0
    for n in range(2, 13):
        status, _ = gateway.call("POST", f"/api/cameras/c{n}/presets/1/goto")
        refused += status == 503
    check(refused > 0, "the queue never filled")
    status, answer = gateway.call("POST", "/api/cameras/c1/stop")
    check(status == 204, f"a stop refused on a full queue: {status} {answer}")
    end = time.monotonic() + DEADLINE
    while True:
        frame = sim.frame("c1's stop")
        if frame["address"] == 1:
            check(frame["command"] == "CMD_STOP", f"c1's next frame: {frame}")
            break
        check(time.monotonic() < end, "c1's stop never reached the line")
    gateway.stop()
    full = [line for line in gateway.err.rest() if "is full" in line]
    check(len(full) == 1 and 'line "slow" is full' in full[0],
          f"{refused} refusals in one burst, logged: {full}")


def case_fair_share(site):
    """Four clients flooding one camera with preset calls: the moves of the
    other camera on the line still go through, every one of them."""
    a, b = site.pty_pair()
    sim = site.serial_sim(a)
    gateway = site.ptzd(site_config(line_table("slow", ("busy", 1), ("other", 2), serial=b,
                                         keys="baud = 1200\nqueue_limit = 16\n")))
    start_stops(sim, [1, 2])
    flooding = threading.Event()
    stop = threading.Event()
    refused = [0]
    lock = threading.Lock()

    def flood():
        connection = http.client.HTTPConnection("127.0.0.1", gateway.port, timeout=DEADLINE)
        n = 0
        while not stop.is_set():
            connection.request("POST", f"/api/cameras/busy/presets/{n % 255 + 1}/goto")
            response = connection.getresponse()
            response.read()
            n += 1
            if response.status == 503:
                with lock:
                    refused[0] += 1
                flooding.set()
        connection.close()

    threads = [threading.Thread(target=flood) for _ in range(4)]
    for thread in threads:
        thread.start()
    try:
        check(flooding.wait(DEADLINE), "the flood never filled the busy camera's share")
        answers = []
        for i in range(10):
            direction = "left" if i % 2 == 0 else "right"
            answers.append(gateway.call("POST", "/api/cameras/other/move",
                                        {"direction": direction, "timeout_ms": 5000})[0])
        answers.append(gateway.call("POST", "/api/cameras/other/stop")[0])
    finally:
        stop.set()
        for thread in threads:
            thread.join(timeout=DEADLINE)
    check(answers == [204] * 11, f"the other camera's calls: {answers}")
    check(refused[0] > 0, "the busy camera was never refused")
    gateway.stop()


def case_threads_on_two_cpus(site):
    """ptzd confined to two CPUs (as taskset -c 0,1 does) starts no more
    threads by default than with threads = 2, however many the machine has."""
    def task_count(threads_key):
        gateway = site.ptzd(site_config(SIMULATED, server=threads_key))
        gateway.ok("GET", "/api/cameras")  # served: every I/O thread is running
        count = len(os.listdir(f"/proc/{gateway.process.pid}/task"))
        gateway.stop()
        return count

    allowed = sorted(os.sched_getaffinity(0))
    os.sched_setaffinity(0, allowed[:2])  # what ptzd inherits
    try:
        by_default, with_two = task_count(""), task_count("threads = 2\n")
    finally:
        os.sched_setaffinity(0, allowed)
    check(by_default <= with_two,
          f"on CPUs {allowed[:2]}: {by_default} threads by default, {with_two} with threads = 2")


if __name__ == "__main__":
    sys.exit(run_cases(globals()))
