#!/usr/bin/env python3
"""CPU and memory of a running ptzd with 256 cameras on 8 simulated lines:
idle, then with every camera held moving (a move renewed every 250 ms, as a
panel does while a button is held).

    gateway_load.py BUILD_DIR [seconds]

Prints figures; not a test.
"""
import http.client
import json
import os
import sys
import tempfile
import threading
import time

import children

LINES, PER_LINE = 8, 32


def proc_figures(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    status = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            status[key] = value.strip()
    return cpu, int(status["VmRSS"].split()[0]), int(status["VmHWM"].split()[0]), \
        int(status["Threads"])


def main():
    build = os.path.abspath(sys.argv[1])
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10
    work = tempfile.mkdtemp(prefix="ptzd-load-")
    text, names = children.simulated_site(LINES, PER_LINE)
    config = os.path.join(work, "site.toml")
    with open(config, "w") as f:
        f.write(text)
    ptzd, port = children.start_ptzd(build, config, work)
    time.sleep(1)
    cpu0, _, _, threads0 = proc_figures(ptzd.pid)
    time.sleep(seconds / 2)
    cpu1, rss_idle, _, _ = proc_figures(ptzd.pid)
    idle_cpu = (cpu1 - cpu0) / (seconds / 2)

    stop = threading.Event()
    sent = [0]
    lock = threading.Lock()

    def client(mine):
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        directions = ["left", "right", "up", "down"]
        while not stop.is_set():
            start = time.monotonic()
            for i, name in enumerate(mine):
                body = json.dumps({"direction": directions[i % 4], "timeout_ms": 1000})
                connection.request("POST", f"/api/cameras/{name}/move", body=body)
                connection.getresponse().read()
            with lock:
                sent[0] += len(mine)
            stop.wait(max(0.0, 0.25 - (time.monotonic() - start)))
        connection.close()

    threads = [threading.Thread(target=client, args=(names[i::16],)) for i in range(16)]
    for thread in threads:
        thread.start()
    time.sleep(1)
    cpu2, _, _, _ = proc_figures(ptzd.pid)
    sent_before = sent[0]
    time.sleep(seconds)
    cpu3, rss_busy, hwm, threads1 = proc_figures(ptzd.pid)
    requests = sent[0] - sent_before
    stop.set()
    for thread in threads:
        thread.join()
    code = children.stop(ptzd)
    busy_cpu = (cpu3 - cpu2) / seconds
    print(f"ptzd, {LINES * PER_LINE} cameras on {LINES} simulated lines, {threads0} threads:")
    print(f"  idle: CPU {idle_cpu * 100:.1f}% of one core, RSS {rss_idle / 1024:.1f} MiB")
    print(f"  every camera held moving ({requests / seconds:.0f} requests/s over {seconds:.0f} s):"
          f" CPU {busy_cpu * 100:.1f}% of one core, RSS {rss_busy / 1024:.1f} MiB, "
          f"peak RSS {hwm / 1024:.1f} MiB")
    print(f"  exit {code} on SIGTERM")


if __name__ == "__main__":
    main()
