#!/usr/bin/env python3
"""What a site meets after the first hour, end to end: a signed request
replayed across a restart, pull points that belong to their user, one
hardware address per camera, and headers checked as SOAP requires; every
changed reply checked against ONVIF's own schemas.

    e2e_onvif_security.py --bin BUILD_DIR --onvif ONVIF_SCHEMA_DIR CASE

Exits 77 (skipped) with the reason when what a case needs is absent: the
schemas only for the cases that read them.
"""
import datetime
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import onvif_schema  # noqa: E402
from onvif_schema import (P, SOAP, Device, body_element, created_now, envelope,  # noqa: E402
                          security_header)
from e2e_support import check  # noqa: E402
from ptzd_site import (PRESETS, line_table, onvif_port, site_config,  # noqa: E402
                       start_stops, write_secret)

MOVE = P + ('<tptz:Velocity><tt:PanTilt x="0.5" y="0"/></tptz:Velocity>'
            "<tptz:Timeout>PT1S</tptz:Timeout>")
# [server] users, whose roles ONVIF follows.
USERS = {"ana": ("viewer", "ana-password"), "olaf": ("operator", "olaf-password"),
         "adam": ("admin", "adam-password")}
PULL = "<tev:Timeout>PT0S</tev:Timeout><tev:MessageLimit>10</tev:MessageLimit>"


def schema_errors(schema, text):
    from lxml import etree
    return [f"{e.reason} at {e.path}" for e in
            schema.iter_errors(etree.tostring(body_element(text)).decode())]


def gateway_with(site, *cameras, state="ptzd.db"):
    """ptzd with cameras ((name, address, keys...)) on one socat line, the
    [server] USERS signing in: (config text, sim)."""
    a, b = site.pty_pair()
    sim = site.serial_sim(a)
    users = write_secret(os.path.join(site.work, "users.toml"), "".join(
        f'[[user]]\nname = "{name}"\npassword = "{password}"\nrole = "{role}"\n'
        for name, (role, password) in USERS.items()))
    config = site_config(line_table("roof", *cameras, serial=b),
                         server=f'users = "{users}"\nstate = "{state}"', onvif="")
    return config, sim


def signed(device, user, prefix, operation, inner="", path="/onvif/device_service"):
    return device.call(prefix, operation, inner, path=path, user=user, password=USERS[user][1])


def case_restart_replay(site):
    """A signed move refused as a replay before a restart is refused after
    it too, however soon ptzd is back: what was accepted is kept beside the
    state file."""
    config, sim = gateway_with(site, ("gate", 1, PRESETS))
    first = site.ptzd(config)
    device = Device(onvif_port(first, "gate"))
    start_stops(sim, [1])
    captured = envelope("tptz", "ContinuousMove", MOVE,
                        security_header("olaf", USERS["olaf"][1]))
    status, text, _ = device.post(captured, "/onvif/ptz_service")
    check(status == 200, f"the first time: {status} {text}")
    check(sim.frame("the move")["command"] == "CMD_RIGHT", "moved")
    status, text, _ = device.post(captured, "/onvif/ptz_service")
    check(status == 400 and "already used" in text, f"the replay before: {status} {text}")
    first.stop()
    sim.frame("the stop at the end")
    again = site.ptzd(config)
    device = Device(onvif_port(again, "gate"))
    start_stops(sim, [1], "the restart")
    status, text, _ = device.post(captured, "/onvif/ptz_service")
    check(status == 400 and "before the service started" in text,
          f"the replay after the restart: {status} {text}")
    check(sim.quiet(0.5), "the replay moved the camera")
    # What the last run accepted is refused up to its whole second.
    status, text = device.call("tptz", "Stop", P, path="/onvif/ptz_service", user="olaf",
                               password=USERS["olaf"][1], created=created_now(1.5))
    check(status == 200, f"a fresh request after the restart: {status} {text}")


def subscribe(device, user, inner=""):
    status, text = signed(device, user, "tev", "CreatePullPointSubscription", inner)
    return status, text


def subscription_path(text):
    return re.search(r"<wsa5:Address>http://[^/]+(/[^<]+)</wsa5:Address>", text).group(1)


def case_pull_points(site, onvif_dir):
    """A pull point answers its creator and the admins only, at an address
    nobody can guess; each user has pull points of its own; a long life is
    shortened to the cap."""
    schema = onvif_schema.replies_schema(onvif_dir)
    config, sim = gateway_with(site, ("gate", 1))
    gateway = site.ptzd(config)
    device = Device(onvif_port(gateway, "gate"))
    status, text = subscribe(device, "ana", "<tev:InitialTerminationTime>P1D"
                             "</tev:InitialTerminationTime>")
    check(status == 200, f"subscribe: {status} {text}")
    check(not schema_errors(schema, text), f"the reply: {schema_errors(schema, text)}")
    path = subscription_path(text)
    token = path.rsplit("/", 1)[1]
    check(re.fullmatch(r"[0-9a-f]{32}", token), f"the address's token: {token}")
    current = re.search(r"<wsnt:CurrentTime>([^<]+)<", text).group(1)
    ends = re.search(r"<wsnt:TerminationTime>([^<]+)<", text).group(1)
    lifetime = (datetime.datetime.fromisoformat(ends.replace("Z", "+00:00"))
                - datetime.datetime.fromisoformat(current.replace("Z", "+00:00")))
    check(lifetime <= datetime.timedelta(minutes=15), f"a day asked, {lifetime} given")
    for prefix, operation, inner in [("tev", "PullMessages", PULL),
                                     ("tev", "SetSynchronizationPoint", ""),
                                     ("wsnt", "Renew", "<wsnt:TerminationTime>PT2M"
                                      "</wsnt:TerminationTime>"),
                                     ("wsnt", "Unsubscribe", "")]:
        status, text = signed(device, "olaf", prefix, operation, inner, path)
        check(status == 400 and "ter:NoSubscription" in text,
              f"another user's {operation}: {status} {text}")
    status, text = signed(device, "ana", "tev", "PullMessages", PULL, path)
    check(status == 200, f"the creator's pull: {status} {text}")
    check(not schema_errors(schema, text), f"the pull: {schema_errors(schema, text)}")
    status, text = signed(device, "adam", "tev", "PullMessages", PULL, path)
    check(status == 200, f"an admin's pull: {status} {text}")
    for i in range(7):
        check(subscribe(device, "ana")[0] == 200, f"the viewer's pull point {i + 2}")
    status, text = subscribe(device, "ana")
    check(status == 500 and "ter:TooManySubscriptions" in text, f"past the share: {status}")
    status, text = subscribe(device, "olaf")
    check(status == 200, f"the operator's own, with the viewer's share taken: {status} {text}")
    status, text = signed(device, "adam", "wsnt", "Unsubscribe", "", path)
    check(status == 200, f"an admin's unsubscribe: {status} {text}")
    check(signed(device, "ana", "tev", "PullMessages", PULL, path)[0] == 400, "gone")


def hardware_address(device, schema, ahead):
    # Signed ahead after a quick restart, past what the last run accepted.
    status, text = device.call("tds", "GetNetworkInterfaces", user="ana",
                               password=USERS["ana"][1], created=created_now(ahead))
    check(status == 200, f"interfaces: {status} {text}")
    check(not schema_errors(schema, text), f"the reply: {schema_errors(schema, text)}")
    return re.search(r"<tt:HwAddress>([^<]+)<", text).group(1)


def case_hardware_address(site, onvif_dir):
    """Each camera has a hardware address of its own, locally administered
    unicast and the same after a restart; hw_address sets one."""
    schema = onvif_schema.replies_schema(onvif_dir)
    config, sim = gateway_with(site, ("gate", 1), ("yard", 2),
                               ("dock", 3, 'hw_address = "02:00:5E:10:00:01"'))
    addresses = []
    for ahead in (0, 1.5):
        gateway = site.ptzd(config)
        found = {name: hardware_address(Device(onvif_port(gateway, name)), schema, ahead)
                 for name in ("gate", "yard", "dock")}
        addresses.append(found)
        gateway.stop()
    check(addresses[0] == addresses[1], f"changed across a restart: {addresses}")
    found = addresses[0]
    check(found["dock"] == "02:00:5e:10:00:01", f"the one set: {found}")
    check(len(set(found.values())) == 3, f"not distinct: {found}")
    for name in ("gate", "yard"):
        first = int(found[name][:2], 16)
        check(re.fullmatch(r"([0-9a-f]{2}:){5}[0-9a-f]{2}", found[name]) and first & 3 == 2,
              f"{name}: {found[name]} is not locally administered unicast")


def case_headers(site):
    """An unknown header that must be understood gets the MustUnderstand
    fault; a second Security header or UsernameToken is refused; nothing of
    either reaches the camera."""
    from lxml import etree
    config, sim = gateway_with(site, ("gate", 1))
    gateway = site.ptzd(config)
    device = Device(onvif_port(gateway, "gate"))
    start_stops(sim, [1])
    token = security_header("olaf", USERS["olaf"][1])
    unknown = '<x:Trace xmlns:x="urn:example:trace" s:mustUnderstand="true">1</x:Trace>'
    status, text, _ = device.post(envelope("tptz", "ContinuousMove", MOVE, token + unknown),
                                  "/onvif/ptz_service")
    check(status == 500, f"must understand: {status} {text}")
    root = etree.fromstring(text.encode())
    value = root.find(f".//{{{SOAP}}}Fault/{{{SOAP}}}Code/{{{SOAP}}}Value")
    check(value is not None and value.text == "s:MustUnderstand", f"the fault's code: {text}")
    block = root.find(f"{{{SOAP}}}Header/{{{SOAP}}}NotUnderstood")
    check(block is not None and block.get("qname").endswith(":Trace")
          and block.nsmap.get(block.get("qname").split(":")[0]) == "urn:example:trace",
          f"the header not understood: {text}")
    optional = '<x:Trace xmlns:x="urn:example:trace">1</x:Trace>'
    status, text, _ = device.post(envelope(
        "tptz", "GetStatus", P, security_header("olaf", USERS["olaf"][1]) + optional),
        "/onvif/ptz_service")
    check(status == 200, f"an optional unknown header: {status} {text}")
    second = security_header("ana", USERS["ana"][1])
    inner_token = second[second.index("<wsse:UsernameToken>"):second.index("</wsse:Security>")]
    two_tokens = security_header("olaf", USERS["olaf"][1]).replace(
        "</wsse:Security>", inner_token + "</wsse:Security>")
    for what, header in [("two Security headers", security_header("olaf", USERS["olaf"][1])
                          + second), ("two UsernameTokens", two_tokens)]:
        status, text, _ = device.post(envelope("tptz", "ContinuousMove", MOVE, header),
                                      "/onvif/ptz_service")
        check(status == 400 and "ter:NotAuthorized" in text and "more than one" in text,
              f"{what}: {status} {text}")
    check(sim.quiet(0.5), "a refused request moved the camera")


if __name__ == "__main__":
    sys.exit(onvif_schema.main(globals()))
