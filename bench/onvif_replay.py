#!/usr/bin/env python3
"""ptzd's replay memory under one busy ONVIF account, against a built ptzd
with one simulated camera:

  - 20,000 signed GetStatus of one account in a row on one keep-alive
    connection, as fast as they are answered: how many are refused, the rate,
    then whether a fresh request passes and the first one replayed is refused;
  - one account at a steady rate (1,000 signed requests a second) for a
    minute: how many are answered 200, the latency's median and 99th
    percentile, and ptzd's resident memory before and after.

Prints the figures; not a test.

    onvif_replay.py BUILD_DIR [--burst N] [--rate R] [--seconds S]
"""
import argparse
import base64
import datetime
import hashlib
import http.client
import os
import statistics
import tempfile
import time

from children import connect_when_listening, free_port, start_ptzd, stop

USER, PASSWORD = "vms", "a-long-random-password"
SOAP = "http://www.w3.org/2003/05/soap-envelope"
WSSE = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd"
WSU = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd"
DIGEST = ("http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0"
          "#PasswordDigest")


def signed_status():
    nonce = os.urandom(16)
    now = datetime.datetime.now(datetime.timezone.utc)
    created = now.strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z"
    digest = base64.b64encode(hashlib.sha1(nonce + created.encode() + PASSWORD.encode())
                              .digest()).decode()
    return (f'<s:Envelope xmlns:s="{SOAP}"><s:Header><wsse:Security xmlns:wsse="{WSSE}" '
            f'xmlns:wsu="{WSU}"><wsse:UsernameToken><wsse:Username>{USER}</wsse:Username>'
            f'<wsse:Password Type="{DIGEST}">{digest}</wsse:Password><wsse:Nonce>'
            f"{base64.b64encode(nonce).decode()}</wsse:Nonce><wsu:Created>{created}"
            "</wsu:Created></wsse:UsernameToken></wsse:Security></s:Header><s:Body>"
            '<GetStatus xmlns="http://www.onvif.org/ver20/ptz/wsdl"><ProfileToken>profile'
            "</ProfileToken></GetStatus></s:Body></s:Envelope>").encode()


class Client:
    def __init__(self, port):
        self.connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)

    def post(self, body):
        self.connection.request("POST", "/onvif/ptz_service", body=body,
                                headers={"Content-Type": "application/soap+xml"})
        response = self.connection.getresponse()
        text = response.read()
        return response.status, text


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def burst(client, count):
    first = signed_status()
    status, _ = client.post(first)
    refused = status != 200
    start = time.monotonic()
    for _ in range(count - 1):
        status, _ = client.post(signed_status())
        refused += status != 200
    took = time.monotonic() - start
    fresh, _ = client.post(signed_status())
    replay, text = client.post(first)
    print(f"burst: {count} signed requests of one account in a row: {refused} refused, "
          f"{(count - 1) / took:.0f} a second")
    print(f"  then a fresh request: HTTP {fresh}; the first replayed: HTTP {replay} "
          f"({'already used' if b'already used' in text else text[-200:]!r})")


def steady(client, rate, seconds, pid):
    before = resident_kib(pid)
    latencies = []
    answered = refused = late_seconds = 0
    start = time.monotonic()
    for second in range(seconds):
        for i in range(rate):
            due = start + second + i / rate
            pause = due - time.monotonic()
            if pause > 0:
                time.sleep(pause)
            sent = time.monotonic()
            status, _ = client.post(signed_status())
            latencies.append(time.monotonic() - sent)
            answered += status == 200
            refused += status != 200
        late_seconds += time.monotonic() > start + second + 1.05
    took = time.monotonic() - start
    after = resident_kib(pid)
    latencies.sort()
    print(f"steady: {rate} signed requests a second of one account for {seconds} s: "
          f"{answered} answered 200, {refused} refused, {answered / took:.0f} a second achieved "
          f"({late_seconds} seconds fell behind)")
    print(f"  latency median {statistics.median(latencies) * 1000:.2f} ms, 99th percentile "
          f"{latencies[int(len(latencies) * 0.99)] * 1000:.2f} ms; ptzd resident "
          f"{before / 1024:.1f} MiB before, {after / 1024:.1f} MiB after")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--burst", type=int, default=20000)
    parser.add_argument("--rate", type=int, default=1000)
    parser.add_argument("--seconds", type=int, default=60)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="onvif-replay-") as work:
        users = os.path.join(work, "onvif-users")
        with open(users, "w") as f:
            f.write(f"{USER}:{PASSWORD}\n")
        os.chmod(users, 0o600)
        port = free_port()
        config = os.path.join(work, "site.toml")
        with open(config, "w") as f:
            f.write(f'[server]\nlisten = "127.0.0.1:0"\n[onvif]\nenabled = true\n'
                    f'users = "{users}"\ndiscovery = false\n[[line]]\nname = "roof"\n'
                    f'simulated = true\n[[line.camera]]\nname = "gate"\naddress = 1\n'
                    f"onvif_port = {port}\n")
        ptzd, _ = start_ptzd(args.build, config, work)
        try:
            connect_when_listening(port, "the ONVIF port").close()
            client = Client(port)
            burst(client, args.burst)
            steady(client, args.rate, args.seconds, ptzd.pid)
        finally:
            stop(ptzd)


if __name__ == "__main__":
    main()
