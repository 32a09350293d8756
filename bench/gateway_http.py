#!/usr/bin/env python3
"""ptzd's HTTP beside nginx (Debian's nginx-light), in one run, with wrk:

  - GET /api/cameras at 100 keep-alive connections: ptzd's answer beside
    nginx serving the same bytes from a file;
  - POST moves (renewals, spread over the cameras) at 100 connections:
    ptzd beside nginx's `return 204`;
  - one client: requests per second and CPU time per request of each server
    (its /proc/PID/stat, user + system, before and after; nginx's master and
    workers summed).

ptzd gets `[server] threads = N` and nginx `worker_processes N`. Where the
machine has the cores, each server runs on the same N cores of its own and
wrk on T others, so that neither server's figures move with where the
scheduler happened to put it and the load beside it. Prints requests per
second and ptzd's ratios to nginx; not a test.

    gateway_http.py BUILD_DIR [--workers N] [--seconds S] [--rounds R] [--wrk-threads T]
                    [--no-threads-key]   (a ptzd from before the key: 2 threads)
                    [--no-caps-key]      (a ptzd from before connection caps)
"""
import argparse
import http.client
import os
import re
import shutil
import statistics
import subprocess
import tempfile

from children import child_setup, connect_when_listening, free_port, start_ptzd, stop_all

CAMERAS = 8
MOVE = '{"direction": "left", "timeout_ms": 60000}'


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])
    return total / os.sysconf("SC_CLK_TCK")


def children_of(pid):
    found = []
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/children") as f:
            found += [int(p) for p in f.read().split()]
    return found


def split_cpus(servers, clients):
    """(the servers' cores, wrk's cores), disjoint; (None, None) where there
    are too few to give each its own."""
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < servers + clients:
        return None, None
    return set(cpus[:servers]), set(cpus[servers:servers + clients])


def wrk(url, threads, connections, seconds, script=None, cpus=None):
    command = ["wrk", "-t", str(threads), "-c", str(connections), "-d", f"{int(seconds)}s"]
    if script:
        command += ["-s", script]
    out = subprocess.run(command + [url], capture_output=True, text=True, check=True,
                         preexec_fn=child_setup(cpus)).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    total = int(re.search(r"(\d+) requests in", out).group(1))
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if bad:
        raise RuntimeError(f"{url}: {bad.group(1)} answers not 2xx:\n{out}")
    return rate, total


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--seconds", type=float, default=2)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--wrk-threads", type=int, default=4)
    parser.add_argument("--no-threads-key", action="store_true")
    parser.add_argument("--no-caps-key", action="store_true")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="ptzd-http-")
    os.chmod(work, 0o755)  # nginx's workers may run as another user
    children = []
    try:
        text = '[server]\nlisten = "127.0.0.1:0"\n'
        # wrk's 100 connections come from one address, over the default cap
        # per client, which would close the oldest idle one at each new one.
        if not args.no_caps_key:
            text += "max_connections_per_client = 256\n"
        if not args.no_threads_key:
            text += f"threads = {args.workers}\n"
        text += '[[line]]\nname = "bench"\nsimulated = true\n'
        for c in range(CAMERAS):
            text += f'[[line.camera]]\nname = "c{c}"\naddress = {c + 1}\n'
        config = os.path.join(work, "site.toml")
        with open(config, "w") as f:
            f.write(text)
        server_cpus, wrk_cpus = split_cpus(args.workers, args.wrk_threads)
        ptzd, ptzd_port = start_ptzd(args.build, config, work, server_cpus)
        children.append(ptzd)

        # The cameras stand still for the GETs; the POSTs come after them
        # (the first move of each camera starts it, the rest are renewals).
        connection = http.client.HTTPConnection("127.0.0.1", ptzd_port, timeout=10)
        connection.request("GET", "/api/cameras")
        cameras = connection.getresponse().read()
        connection.close()
        with open(os.path.join(work, "cameras.json"), "wb") as f:
            f.write(cameras)

        nginx_port = free_port()
        temp = os.path.join(work, "nginx-temp")
        os.mkdir(temp)
        with open(os.path.join(work, "nginx.conf"), "w") as f:
            f.write(f"""
worker_processes {args.workers};
pid {work}/nginx.pid;
error_log {work}/nginx-error.log;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    keepalive_requests 100000000;
    client_body_temp_path {temp}/body;
    proxy_temp_path {temp}/proxy;
    fastcgi_temp_path {temp}/fastcgi;
    server {{
        listen 127.0.0.1:{nginx_port};
        location = /api/cameras {{
            default_type application/json;
            alias {work}/cameras.json;
        }}
        location ~ ^/api/cameras/[^/]+/move$ {{ return 204; }}
    }}
}}
""")
        nginx = subprocess.Popen(["nginx", "-p", work, "-c", os.path.join(work, "nginx.conf"),
                                  "-g", "daemon off;"], stderr=subprocess.DEVNULL,
                                 preexec_fn=child_setup(server_cpus))
        children.append(nginx)
        connect_when_listening(nginx_port, "nginx").close()
        nginx_pids = [nginx.pid] + children_of(nginx.pid)

        script = os.path.join(work, "moves.lua")
        with open(script, "w") as f:
            f.write(f"""
local n = 0
request = function()
    n = n + 1
    return wrk.format("POST", "/api/cameras/c" .. (n % {CAMERAS}) .. "/move",
                      {{["Content-Type"] = "application/json"}}, '{MOVE}')
end
""")
        servers = {"ptzd": (ptzd_port, [ptzd.pid]), "nginx": (nginx_port, nginx_pids)}
        for port, _ in servers.values():
            wrk(f"http://127.0.0.1:{port}/api/cameras", 2, 10, 1, cpus=wrk_cpus)  # warm-up

        def measure(port, pids, path, connections, script):
            before = cpu_seconds(pids)
            rate, total = wrk(f"http://127.0.0.1:{port}{path}",
                              args.wrk_threads if connections > 1 else 1, connections,
                              args.seconds, script, wrk_cpus)
            return rate, (cpu_seconds(pids) - before) / total

        # Each figure in rounds, the two servers back to back in each and the
        # first of them alternating, so that a slow spell of a shared machine
        # lands on both; the ratio is the median of the rounds' own ratios.
        loads = [("GET /api/cameras, 100 connections", "/api/cameras", 100, None),
                 ("GET, one client", "/api/cameras", 1, None),
                 ("POST move, 100 connections", "/api/cameras/c0/move", 100, script),
                 ("POST move, one client", "/api/cameras/c0/move", 1, script)]
        rows = []
        for label, path, connections, lua in loads:
            rounds = []
            for r in range(args.rounds):
                order = ["ptzd", "nginx"] if r % 2 == 0 else ["nginx", "ptzd"]
                rounds.append({name: measure(*servers[name], path, connections, lua)
                               for name in order})
            rows.append((f"{label} (req/s)", [{n: f[0] for n, f in one.items()} for one in rounds],
                         1))
            if connections == 1:
                rows.append((f"{label}: CPU per request (us)",
                             [{n: f[1] for n, f in one.items()} for one in rounds], 1e6))

        threads = "2 (fixed)" if args.no_threads_key else str(args.workers)
        print(f"HTTP, ptzd ({threads} I/O threads, {CAMERAS} cameras; {args.build}) beside nginx "
              f"({args.workers} workers), wrk {args.wrk_threads} threads, {args.rounds} rounds "
              f"of {args.seconds:.0f} s each; GET /api/cameras is {len(cameras)} bytes; "
              + (f"servers on cores {sorted(server_cpus)}, wrk on {sorted(wrk_cpus)}:"
                 if server_cpus else "not pinned (too few cores):"))
        for label, rounds, scale in rows:
            ours = statistics.median(one["ptzd"] for one in rounds) * scale
            theirs = statistics.median(one["nginx"] for one in rounds) * scale
            ratios = sorted(one["ptzd"] / one["nginx"] for one in rounds)
            print(f"  {label:45} ptzd {ours:9.1f}   nginx {theirs:9.1f}   ptzd / nginx "
                  f"{statistics.median(ratios):.2f} (rounds {min(ratios):.2f} to "
                  f"{max(ratios):.2f})")
    finally:
        stop_all(children)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
