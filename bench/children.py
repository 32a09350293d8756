"""The child processes of a benchmark run: ptzd on a configuration file and
the servers it is measured beside, started and stopped the same way by
every script here."""
import ctypes
import os
import signal
import socket
import subprocess
import time
import tty


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def simulated_site(lines, per_line):
    """A configuration of lines simulated lines of per_line cameras each, and
    the cameras' names: l0c0, l0c1, ..."""
    text = '[server]\nlisten = "127.0.0.1:0"\n'
    names = []
    for l in range(lines):
        text += f'[[line]]\nname = "line{l}"\nsimulated = true\nqueue_limit = 256\n'
        for c in range(per_line):
            names.append(f"l{l}c{c}")
            text += f'[[line.camera]]\nname = "l{l}c{c}"\naddress = {c + 1}\n'
    return text, names


def raw_pty():
    """A pseudo-terminal in raw mode, as a serial line is: (master, slave,
    the slave's device name)."""
    master, slave = os.openpty()
    tty.setraw(slave)
    tty.setraw(master)
    return master, slave, os.ttyname(slave)


PR_SET_PDEATHSIG = 1


def child_setup(cpus=None):
    """A preexec_fn: the child is sent SIGTERM when the bench ends, however it
    ends (a child left behind keeps its pseudo-terminal's number, which the
    next run's tests may be given), and it and all it starts stay on cpus
    (None: anywhere)."""
    libc = ctypes.CDLL(None, use_errno=True)

    def setup():
        libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
        if cpus:
            os.sched_setaffinity(0, cpus)
    return setup


def start_ptzd(build, config, cwd, cpus=None):
    """ptzd from the build folder on config, once it listens: (process, port).
    Its first line names the port the OS gave it."""
    ptzd = subprocess.Popen([os.path.join(os.path.abspath(build), "ptzd"), "--config", config],
                            cwd=cwd, stdout=subprocess.PIPE, text=True,
                            preexec_fn=child_setup(cpus))
    line = ptzd.stdout.readline()
    if not line:
        raise RuntimeError(f"ptzd ended (exit {ptzd.wait()}) before it listened")
    return ptzd, int(line.strip().rsplit(":", 1)[1])


def start_ptzd_on_pty(build, cwd, line, cameras=1):
    """ptzd on cameras c0, c1, ... at addresses 1, 2, ..., whose line is a
    fresh raw pseudo-terminal: (process, port, the master: the line's far
    end)."""
    master, _slave, device = raw_pty()
    config = os.path.join(cwd, "site.toml")
    with open(config, "w") as f:
        f.write(f'[server]\nlisten = "127.0.0.1:0"\n[[line]]\nname = "{line}"\n'
                f'serial = "{device}"\n')
        for c in range(cameras):
            f.write(f'[[line.camera]]\nname = "c{c}"\naddress = {c + 1}\n')
    ptzd, port = start_ptzd(build, config, cwd)
    return ptzd, port, master


def connect_when_listening(port, what, attempts=100):
    """A TCP connection to 127.0.0.1:port, once a server just started takes it."""
    for _ in range(attempts):
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=5)
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"{what} did not listen on port {port}")


def stop(child, timeout=10):
    """SIGTERM, then SIGKILL after timeout seconds: the exit code of the first."""
    child.send_signal(signal.SIGTERM)
    try:
        return child.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        child.kill()
        child.wait()
        return None


def stop_all(children, timeout=10):
    """Every child told at once, then each waited for."""
    for child in children:
        if child.poll() is None:
            child.send_signal(signal.SIGTERM)
    for child in children:
        try:
            child.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()
