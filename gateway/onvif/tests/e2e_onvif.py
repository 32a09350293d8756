#!/usr/bin/env python3
"""ptzd's ONVIF service as a strict client sees it: ptzd on a socat pair with
ptzsim --json on the far end, every reply checked against ONVIF's own
schemas, zeep (which validates what it reads) driving the services, the
nonce memory's boundary, the open operations, HTTP Digest and events.

    e2e_onvif.py --bin BUILD_DIR --onvif ONVIF_SCHEMA_DIR CASE

Exits 77 (skipped) with the reason when the schemas or a Python module are
absent.
"""
import argparse
import base64
import datetime
import hashlib
import http.client
import os
import re
import shutil
import socket
import subprocess
import sys
import time
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tests", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
import onvif_schema  # noqa: E402
from e2e_support import check, run_case_or_list  # noqa: E402
from ptzd_site import (DEADLINE, PRESETS, Site, check_idle_crowd, closed_by_peer,  # noqa: E402
                       idle_connections, line_table, onvif_port, site_config, start_stops,
                       write_secret)

DOCS = os.path.join(HERE, "..", "..", "..", "docs", "onvif.md")
SOAP = "http://www.w3.org/2003/05/soap-envelope"
NS = {
    "tds": "http://www.onvif.org/ver10/device/wsdl",
    "trt": "http://www.onvif.org/ver10/media/wsdl",
    "tptz": "http://www.onvif.org/ver20/ptz/wsdl",
    "tev": "http://www.onvif.org/ver10/events/wsdl",
    "tt": "http://www.onvif.org/ver10/schema",
    "wsnt": "http://docs.oasis-open.org/wsn/b-2",
    "wsa": "http://www.w3.org/2005/08/addressing",
}
SECTIONS = {"Device": "tds", "Media": "trt", "PTZ": "tptz", "Events": "tev",
            "Subscription": "wsnt"}
USER, PASSWORD = "admin", "s3cret"
P = "<tptz:ProfileToken>profile</tptz:ProfileToken>"
SPEED = '<tptz:Speed><tt:PanTilt x="0.4" y="0.4"/></tptz:Speed>'

# Every operation, with a request the schemas accept, in an order that
# leaves each one something to act on.
OPERATIONS = [
    ("tds", "GetSystemDateAndTime", ""),
    ("tds", "GetDeviceInformation", ""),
    ("tds", "GetCapabilities", "<tds:Category>All</tds:Category>"),
    ("tds", "GetServices", "<tds:IncludeCapability>true</tds:IncludeCapability>"),
    ("tds", "GetServiceCapabilities", ""),
    ("tds", "GetScopes", ""),
    ("tds", "GetHostname", ""),
    ("tds", "GetWsdlUrl", ""),
    ("tds", "GetEndpointReference", ""),
    ("tds", "GetNetworkProtocols", ""),
    ("tds", "GetNetworkInterfaces", ""),
    ("trt", "GetServiceCapabilities", ""),
    ("trt", "GetProfiles", ""),
    ("trt", "GetProfile", "<trt:ProfileToken>profile</trt:ProfileToken>"),
    ("trt", "GetVideoSources", ""),
    ("trt", "GetVideoSourceConfigurations", ""),
    ("trt", "GetVideoEncoderConfigurations", ""),
    ("trt", "GetStreamUri", "<trt:StreamSetup><tt:Stream>RTP-Unicast</tt:Stream><tt:Transport>"
     "<tt:Protocol>RTSP</tt:Protocol></tt:Transport></trt:StreamSetup>"
     "<trt:ProfileToken>profile</trt:ProfileToken>"),
    ("trt", "GetSnapshotUri", "<trt:ProfileToken>profile</trt:ProfileToken>"),
    ("tptz", "GetServiceCapabilities", ""),
    ("tptz", "GetNodes", ""),
    ("tptz", "GetNode", "<tptz:NodeToken>ptz_node</tptz:NodeToken>"),
    ("tptz", "GetConfigurations", ""),
    ("tptz", "GetConfiguration", "<tptz:PTZConfigurationToken>ptz_configuration"
     "</tptz:PTZConfigurationToken>"),
    ("tptz", "GetConfigurationOptions", "<tptz:ConfigurationToken>ptz_configuration"
     "</tptz:ConfigurationToken>"),
    ("tptz", "GetPresets", P),
    ("tptz", "SetPreset", P + "<tptz:PresetName>gate lamp</tptz:PresetName>"),
    ("tptz", "GotoPreset", P + "<tptz:PresetToken>1</tptz:PresetToken>" + SPEED),
    ("tptz", "RemovePreset", P + "<tptz:PresetToken>3</tptz:PresetToken>"),
    ("tptz", "SetHomePosition", P),
    ("tptz", "GotoHomePosition", P + SPEED),
    ("tptz", "ContinuousMove", P + '<tptz:Velocity><tt:PanTilt x="0.5" y="0"/></tptz:Velocity>'
     "<tptz:Timeout>PT1S</tptz:Timeout>"),
    ("tptz", "Stop", P + "<tptz:PanTilt>true</tptz:PanTilt><tptz:Zoom>false</tptz:Zoom>"),
    ("tptz", "RelativeMove", P + '<tptz:Translation><tt:PanTilt x="0.01" y="0"/>'
     "</tptz:Translation>" + SPEED),
    ("tptz", "AbsoluteMove", P + '<tptz:Position><tt:PanTilt x="0" y="0"/></tptz:Position>'
     + SPEED),
    ("tptz", "GetStatus", P),
    ("tev", "GetServiceCapabilities", ""),
    ("tev", "GetEventProperties", ""),
    ("tev", "CreatePullPointSubscription", "<tev:InitialTerminationTime>PT1M"
     "</tev:InitialTerminationTime>"),
    ("tev", "PullMessages", "<tev:Timeout>PT1S</tev:Timeout><tev:MessageLimit>10"
     "</tev:MessageLimit>"),
    ("tev", "SetSynchronizationPoint", ""),
    ("wsnt", "Renew", "<wsnt:TerminationTime>PT2M</wsnt:TerminationTime>"),
    ("wsnt", "Unsubscribe", ""),
]
# Addressed to the subscription CreatePullPointSubscription handed out.
OF_SUBSCRIPTION = {"PullMessages", "SetSynchronizationPoint", "Renew", "Unsubscribe"}


def documented_operations():
    """(prefix, operation) for every row of docs/onvif.md's operation tables."""
    found = set()
    section = None
    with open(DOCS) as f:
        for line in f:
            heading = re.match(r"### (\w+) \(`http", line)
            if heading:
                section = SECTIONS.get(heading.group(1))
            elif line.startswith("## "):
                section = None
            elif section and line.startswith("| `"):
                for name in re.findall(r"`(\w+)`", line.split("|")[1]):
                    found.add((section, name))
    return found


def created_now(offset=0):
    at = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=offset)
    return at.strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z"


def security_header(user=USER, password=PASSWORD, nonce=None, created=None):
    nonce = nonce if nonce is not None else os.urandom(16)
    created = created or created_now()
    digest = base64.b64encode(hashlib.sha1(nonce + created.encode() + password.encode())
                              .digest()).decode()
    return (
        '<wsse:Security s:mustUnderstand="1" xmlns:wsse="http://docs.oasis-open.org/wss/2004/01/'
        'oasis-200401-wss-wssecurity-secext-1.0.xsd" xmlns:wsu="http://docs.oasis-open.org/wss/'
        '2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd"><wsse:UsernameToken>'
        f"<wsse:Username>{user}</wsse:Username><wsse:Password Type=\"http://docs.oasis-open.org/"
        "wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest\">"
        f"{digest}</wsse:Password><wsse:Nonce>{base64.b64encode(nonce).decode()}</wsse:Nonce>"
        f"<wsu:Created>{created}</wsu:Created></wsse:UsernameToken></wsse:Security>")


def envelope(prefix, operation, inner="", header=""):
    declared = " ".join(f'xmlns:{p}="{u}"' for p, u in NS.items())
    return (f'<?xml version="1.0" encoding="UTF-8"?><s:Envelope xmlns:s="{SOAP}" {declared}>'
            f"<s:Header>{header}</s:Header><s:Body><{prefix}:{operation}>{inner}"
            f"</{prefix}:{operation}></s:Body></s:Envelope>")


class Device:
    """One camera's ONVIF port."""

    def __init__(self, port):
        self.port = port

    def post(self, text, path="/onvif/device_service", headers=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=DEADLINE)
        connection.request("POST", path, body=text.encode(),
                           headers={"Content-Type": "application/soap+xml", **(headers or {})})
        response = connection.getresponse()
        answer = response.status, response.read().decode(), dict(response.getheaders())
        connection.close()
        return answer

    def call(self, prefix, operation, inner="", signed=True, path="/onvif/device_service",
             **token):
        header = security_header(**token) if signed else ""
        status, body, _ = self.post(envelope(prefix, operation, inner, header), path)
        return status, body


def start(site, tcp_port=None, nofile=None):
    """ptzd with one ONVIF camera on a socat pair, or on a TCP device server
    at tcp_port: (gateway, sim, device); sim None for the TCP one. nofile:
    the open file limit ptzd runs under."""
    users = write_secret(os.path.join(site.work, "onvif-users"),
                         f"{USER}:{PASSWORD}\nviewer:other-secret\n")
    if tcp_port is None:
        a, b = site.pty_pair()
        sim = site.serial_sim(a)
        device = {"serial": b}
    else:
        sim = None
        device = {"tcp": tcp_port}
    gate = ("gate", 1, PRESETS, 'stream_uri = "rtsp://192.0.2.7/stream1"',
            'snapshot_uri = "http://192.0.2.7/still.jpg"')
    gateway = site.ptzd(site_config(line_table("roof", gate, **device), onvif=f'users = "{users}"'),
                        nofile=nofile)
    port = onvif_port(gateway, "gate")
    if sim is not None:
        start_stops(sim, [1])
    return gateway, sim, Device(port)


def body_element(text):
    from lxml import etree
    root = etree.fromstring(text.encode())
    check(root.tag == f"{{{SOAP}}}Envelope", f"not an envelope: {text[:200]}")
    body = root.find(f"{{{SOAP}}}Body")
    check(body is not None and len(body) == 1, f"one element in the body: {text[:300]}")
    return body[0]


def subscription_path(text):
    found = re.search(r"<wsa5:Address>http://[^/]+(/[^<]+)</wsa5:Address>", text)
    check(found, f"no subscription address: {text[:500]}")
    return found.group(1)


def notifications(text):
    """(topic, {item: value}) of each notification in a PullMessagesResponse."""
    from lxml import etree
    found = []
    for message in etree.fromstring(text.encode()).iter(f"{{{NS['wsnt']}}}NotificationMessage"):
        topic = message.find(f"{{{NS['wsnt']}}}Topic").text
        items = {i.get("Name"): i.get("Value") for i in message.iter(f"{{{NS['tt']}}}SimpleItem")}
        found.append((topic, items))
    return found


def puller(device):
    """A new subscription's pull(expect, what): pulls until a notification
    that expect accepts arrives, and returns the ones seen."""
    status, text = device.call("tev", "CreatePullPointSubscription")
    check(status == 200, f"subscribe: {status} {text}")
    path = subscription_path(text)

    def pull(expect, what):
        """Pulls until a notification matching expect arrives; the ones seen."""
        seen = []
        for _ in range(10):
            status, text = device.call("tev", "PullMessages", "<tev:Timeout>PT2S</tev:Timeout>"
                                       "<tev:MessageLimit>20</tev:MessageLimit>", path=path)
            check(status == 200, f"pull: {status} {text}")
            seen += notifications(text)
            if any(expect(topic, items) for topic, items in seen):
                return seen
        check(False, f"never saw {what}: {seen}")

    return path, pull


def case_line(site, onvif_dir):
    """The camera's line lost and back, as its subscribers see it."""
    tower, port = site.tcp_sim()
    _, _, device = start(site, port)
    tower.err.wait_for(lambda l: "connected" in l, "ptzd connecting to the device server")
    _, pull = puller(device)
    pull(lambda t, i: t == "ptzd:Line/Connected" and i.get("Connected") == "true", "line up")
    tower.close()
    pull(lambda t, i: t == "ptzd:Line/Connected" and i.get("Connected") == "false", "line lost")
    site.tcp_sim(port)
    pull(lambda t, i: t == "ptzd:Line/Connected" and i.get("Connected") == "true", "line back")


def case_events(site, onvif_dir):
    """A pull point sees a move start and end, a preset reached and a tour's
    steps, each as the gateway makes them."""
    gateway, sim, device = start(site)
    path, pull = puller(device)
    pull(lambda t, i: i.get("MoveStatus") == "IDLE", "the initial state")
    check(device.call("tptz", "ContinuousMove", P + '<tptz:Velocity><tt:PanTilt x="0.5" y="0"/>'
                      "</tptz:Velocity><tptz:Timeout>PT5S</tptz:Timeout>",
                      path="/onvif/ptz_service")[0] == 200, "move")
    sim.frame("the move")
    pull(lambda t, i: t == "tns1:PTZController/MoveStatus" and i.get("MoveStatus") == "MOVING",
         "the move's start")
    check(device.call("tptz", "Stop", P, path="/onvif/ptz_service")[0] == 200, "stop")
    pull(lambda t, i: i.get("MoveStatus") == "IDLE", "the move's end")
    check(device.call("tptz", "GotoPreset", P + "<tptz:PresetToken>2</tptz:PresetToken>",
                      path="/onvif/ptz_service")[0] == 200, "goto")
    seen = pull(lambda t, i: t == "tns1:PTZController/PTZPresets/Reached", "the preset reached")
    check(("tns1:PTZController/PTZPresets/Reached",
           {"PTZConfigurationToken": "ptz_configuration", "PresetToken": "2"}) in seen,
          f"preset 2 reached: {seen}")
    gateway.ok("POST", "/api/cameras/gate/tour", {"steps": [
        {"preset": 1, "pan": 50, "tilt": 50, "dwell": 1},
        {"preset": 2, "pan": 50, "tilt": 50, "dwell": 1}]})
    seen = pull(lambda t, i: t == "ptzd:Tour/Step" and i.get("Step") == "1", "the tour's second step")
    steps = [i for t, i in seen if t == "ptzd:Tour/Step"]
    check(steps[:2] == [{"PTZConfigurationToken": "ptz_configuration", "Step": "0",
                         "PresetToken": "1"},
                        {"PTZConfigurationToken": "ptz_configuration", "Step": "1",
                         "PresetToken": "2"}], f"steps: {steps}")
    gateway.ok("DELETE", "/api/cameras/gate/tour")
    pull(lambda t, i: i.get("MoveStatus") == "IDLE", "the tour's end")
    check(device.call("wsnt", "Unsubscribe", path=path)[0] == 200, "unsubscribe")
    check(device.call("tev", "PullMessages", "<tev:Timeout>PT1S</tev:Timeout>"
                      "<tev:MessageLimit>1</tev:MessageLimit>", path=path)[0] == 400, "gone")


def case_schema(site, onvif_dir):
    documented = documented_operations()
    sent = {(p, o) for p, o, _ in OPERATIONS}
    check(documented == sent, f"docs/onvif.md and this test differ: documented only "
          f"{sorted(documented - sent)}, sent only {sorted(sent - documented)}")
    schema = onvif_schema.replies_schema(onvif_dir)
    _, _, device = start(site)
    from lxml import etree
    failures = []
    subscription = None
    for prefix, operation, inner in OPERATIONS:
        request = body_element(envelope(prefix, operation, inner))
        for error in schema.iter_errors(etree.tostring(request).decode()):
            failures.append(f"request {prefix}:{operation}: {error.reason} at {error.path}")
        path = subscription if operation in OF_SUBSCRIPTION else "/onvif/device_service"
        status, text = device.call(prefix, operation, inner, path=path)
        if operation == "CreatePullPointSubscription":
            subscription = subscription_path(text)
        if status != 200:
            failures.append(f"{prefix}:{operation}: HTTP {status}: {text[:400]}")
            continue
        reply = body_element(text)
        expected = f"{{{NS[prefix]}}}{operation}Response"
        if reply.tag != expected:
            failures.append(f"{prefix}:{operation}: answered {reply.tag}")
            continue
        for error in schema.iter_errors(etree.tostring(reply).decode()):
            failures.append(f"{prefix}:{operation}: {error.reason} at {error.path}")
    check(not failures, "replies the schemas refuse:\n  " + "\n  ".join(failures))


def zeep_client(device, onvif_dir, wsdl, binding, path):
    import zeep
    from zeep.wsse.username import UsernameToken
    client = zeep.Client(os.path.join(onvif_dir, wsdl), transport=onvif_schema.local_transport(
        onvif_dir), settings=zeep.Settings(strict=True),
        wsse=UsernameToken(USER, PASSWORD, use_digest=True))
    service = client.create_service(binding, f"http://127.0.0.1:{device.port}/onvif/{path}")
    return client, service


def case_zeep(site, onvif_dir):
    """Strict zeep through what a VMS does on first contact and then PTZ."""
    _, sim, device = start(site)
    _, dev = zeep_client(device, onvif_dir, "ver10/device/wsdl/devicemgmt.wsdl",
                         f"{{{NS['tds']}}}DeviceBinding", "device_service")
    check(dev.GetSystemDateAndTime().UTCDateTime.Date.Year >= 2024, "clock")
    check(dev.GetDeviceInformation().SerialNumber == "gate", "device information")
    services = dev.GetServices(IncludeCapability=True)
    check({s.Namespace for s in services} >= {NS["tds"], NS["trt"], NS["tptz"]},
          f"services: {[s.Namespace for s in services]}")
    capabilities = dev.GetCapabilities(Category="All")
    check(capabilities.PTZ.XAddr.endswith("/onvif/ptz_service"), "PTZ address")
    dev.GetServiceCapabilities()
    check(dev.GetHostname().Name == "gate", "hostname")
    check(any(s.ScopeItem.endswith("/name/gate") for s in dev.GetScopes()), "scopes")
    dev.GetNetworkInterfaces()
    dev.GetNetworkProtocols()

    _, media = zeep_client(device, onvif_dir, "ver10/media/wsdl/media.wsdl",
                           f"{{{NS['trt']}}}MediaBinding", "media_service")
    media.GetServiceCapabilities()
    profiles = media.GetProfiles()
    check(len(profiles) == 1 and profiles[0].token == "profile", f"profiles: {profiles}")
    check(profiles[0].VideoEncoderConfiguration.Multicast is not None, "multicast read")
    check(profiles[0].PTZConfiguration.token == "ptz_configuration", "PTZ configuration")
    media.GetProfile(ProfileToken="profile")
    media.GetVideoSources()
    media.GetVideoSourceConfigurations()
    media.GetVideoEncoderConfigurations()
    uri = media.GetStreamUri(StreamSetup={"Stream": "RTP-Unicast", "Transport": {
        "Protocol": "RTSP"}}, ProfileToken="profile")
    check(uri.Uri == "rtsp://192.0.2.7/stream1", f"stream: {uri}")
    snapshot = media.GetSnapshotUri(ProfileToken="profile")
    check(snapshot.Uri == "http://192.0.2.7/still.jpg", f"snapshot: {snapshot}")

    _, ptz = zeep_client(device, onvif_dir, "ver20/ptz/wsdl/ptz.wsdl",
                         f"{{{NS['tptz']}}}PTZBinding", "ptz_service")
    ptz.GetServiceCapabilities()
    check(ptz.GetNodes()[0].token == "ptz_node", "nodes")
    ptz.GetNode(NodeToken="ptz_node")
    ptz.GetConfigurations()
    ptz.GetConfiguration(PTZConfigurationToken="ptz_configuration")
    ptz.GetConfigurationOptions(ConfigurationToken="ptz_configuration")
    names = {p.token: p.Name for p in ptz.GetPresets(ProfileToken="profile")}
    check(names == {"1": "entrance", "2": "car park"}, f"presets: {names}")
    ptz.ContinuousMove(ProfileToken="profile", Velocity={"PanTilt": {"x": 0.5, "y": 0}},
                       Timeout="PT5S")
    check(sim.frame("the move")["command"] == "CMD_RIGHT", "moving right")
    check(ptz.GetStatus(ProfileToken="profile").MoveStatus.PanTilt == "MOVING", "moving")
    ptz.Stop(ProfileToken="profile", PanTilt=True)
    check(sim.frame("the stop")["command"] == "CMD_STOP", "stopped")
    token = ptz.SetPreset(ProfileToken="profile", PresetName="lamp")
    check(token == "3", f"new preset: {token}")
    check(sim.frame("the store")["command"] == "CMD_SET_PRESET", "stored")
    stored = {p.token: p for p in ptz.GetPresets(ProfileToken="profile")}
    check(stored["3"].PTZPosition.PanTilt.x is not None and stored["1"].PTZPosition is None,
          f"positions of the presets the model saw stored: {stored}")
    ptz.GotoPreset(ProfileToken="profile", PresetToken="1")
    check(sim.frame("the goto")["command"] == "CMD_GOTO_PRESET", "goto")
    ptz.RemovePreset(ProfileToken="profile", PresetToken="3")
    ptz.SetHomePosition(ProfileToken="profile")
    sim.frame("the home store")
    ptz.GotoHomePosition(ProfileToken="profile")
    sim.frame("the home goto")
    ptz.RelativeMove(ProfileToken="profile", Translation={"PanTilt": {"x": 0.05, "y": 0}})
    ptz.AbsoluteMove(ProfileToken="profile", Position={"PanTilt": {"x": 0, "y": 0}})
    status = ptz.GetStatus(ProfileToken="profile")
    check(status.Position.PanTilt.x is not None, f"status: {status}")


OPEN = [("tds", "GetSystemDateAndTime"), ("tds", "GetCapabilities"), ("tds", "GetServices"),
        ("tds", "GetServiceCapabilities"), ("tds", "GetWsdlUrl"), ("tds", "GetHostname"),
        ("tds", "GetEndpointReference"), ("trt", "GetServiceCapabilities"),
        ("tptz", "GetServiceCapabilities")]


def case_preauth(site, onvif_dir):
    """What a client asks before it signs answers without credentials; the
    rest is refused with the Digest challenge."""
    _, sim, device = start(site)
    for prefix, operation in OPEN:
        status, text = device.call(prefix, operation, signed=False)
        check(status == 200 and f"{operation}Response" in text, f"{operation}: {status} {text}")
    for prefix, operation, inner in [("tds", "GetDeviceInformation", ""),
                                     ("trt", "GetProfiles", ""), ("tptz", "Stop", P)]:
        status, text, headers = device.post(envelope(prefix, operation, inner))
        check(status == 401 and "ter:NotAuthorized" in text, f"{operation}: {status} {text}")
        check("Digest" in headers.get("WWW-Authenticate", ""), f"challenge: {headers}")
    check(sim.quiet(0.3), "nothing reached the camera")


def case_replay(site, onvif_dir):
    """A captured ContinuousMove replayed byte for byte after more signed
    requests than the nonce memory's limit, many of another user's, moves
    nothing."""
    _, sim, device = start(site)
    captured = envelope("tptz", "ContinuousMove", P + '<tptz:Velocity><tt:PanTilt x="0.5" y="0"/>'
                        "</tptz:Velocity><tptz:Timeout>PT1S</tptz:Timeout>", security_header())
    status, text, _ = device.post(captured, "/onvif/ptz_service")
    check(status == 200, f"the first time: {status} {text}")
    check(sim.frame("the move")["command"] == "CMD_RIGHT", "moved")
    check(device.call("tptz", "Stop", P)[0] == 200, "stop")
    check(sim.frame("the stop")["command"] == "CMD_STOP", "stopped")
    limit = 16384  # kMaxNoncesPerUser
    connection = http.client.HTTPConnection("127.0.0.1", device.port, timeout=DEADLINE)
    refused = 0
    for i in range(limit + 100):
        user, password = ("viewer", "other-secret") if i % 4 else (USER, PASSWORD)
        connection.request("POST", "/onvif/ptz_service", body=envelope(
            "tptz", "GetStatus", P, security_header(user, password)).encode(),
            headers={"Content-Type": "application/soap+xml"})
        response = connection.getresponse()
        response.read()
        refused += response.status != 200
    connection.close()
    # Each user stays under its own limit (the unit tests take one past it).
    check(refused == 0, f"{refused} fillers refused")
    status, text, _ = device.post(captured, "/onvif/ptz_service")
    check(status == 400 and "already used" in text, f"the replay: {status} {text}")
    check(sim.quiet(0.5), "the replay moved the camera")


def digest_header(challenge, method, uri, user=USER, password=PASSWORD, nc="00000001",
                  cnonce="0a4f113b"):
    """An Authorization value worked out here, RFC 7616 qop=auth."""
    fields = dict(re.findall(r'(\w+)="?([^",]*)"?', challenge))
    hash_name = {"MD5": "md5", "SHA-256": "sha256"}[fields["algorithm"]]

    def h(text):
        return hashlib.new(hash_name, text.encode()).hexdigest()

    ha1 = h(f"{user}:{fields['realm']}:{password}")
    ha2 = h(f"{method}:{uri}")
    response = h(f"{ha1}:{fields['nonce']}:{nc}:{cnonce}:auth:{ha2}")
    return (f'Digest username="{user}", realm="{fields["realm"]}", nonce="{fields["nonce"]}", '
            f'uri="{uri}", algorithm={fields["algorithm"]}, qop=auth, nc={nc}, '
            f'cnonce="{cnonce}", response="{response}"')


def case_digest(site, onvif_dir):
    """HTTP Digest with the users of the token: curl --digest, and MD5 and
    SHA-256 responses worked out by hand."""
    _, sim, device = start(site)
    request = envelope("trt", "GetProfiles")
    path = "/onvif/media_service"
    status, _, headers = device.post(request, path)
    check(status == 401, f"unsigned: {status}")
    connection = http.client.HTTPConnection("127.0.0.1", device.port, timeout=DEADLINE)
    connection.request("POST", path, body=request.encode())
    response = connection.getresponse()
    response.read()
    challenges = [v for k, v in response.getheaders() if k.lower() == "www-authenticate"]
    connection.close()
    check([re.search(r"algorithm=([\w-]+)", c).group(1) for c in challenges] == ["SHA-256", "MD5"],
          f"challenges: {challenges}")
    for n, challenge in enumerate(challenges):
        # Both carry one nonce: a count and cnonce used once are not used again.
        good = digest_header(challenge, "POST", path, cnonce=f"c{n}")
        status, text, _ = device.post(request, path, {"Authorization": good})
        check(status == 200 and "GetProfilesResponse" in text, f"{challenge}: {status} {text}")
        status, _, _ = device.post(request, path, {"Authorization": good})
        check(status == 401, f"the same digest again: {status}")
        wrong = digest_header(challenge, "POST", path, password="guess", nc="00000002")
        check(device.post(request, path, {"Authorization": wrong})[0] == 401, "wrong password")
    curl = shutil.which("curl")
    if curl:
        for user, expected in [(f"{USER}:{PASSWORD}", "200"), (f"{USER}:nope", "401")]:
            done = subprocess.run(
                [curl, "-s", "-o", "/dev/null", "-w", "%{http_code}", "--digest", "-u", user,
                 "-H", "Content-Type: application/soap+xml", "--data-binary",
                 envelope("tptz", "ContinuousMove", P + '<tptz:Velocity><tt:PanTilt x="-0.5" '
                          'y="0"/></tptz:Velocity><tptz:Timeout>PT1S</tptz:Timeout>'),
                 f"http://127.0.0.1:{device.port}/onvif/ptz_service"],
                capture_output=True, text=True, timeout=DEADLINE)
            check(done.stdout == expected, f"curl --digest -u {user}: {done.stdout} {done.stderr}")
        check(sim.frame("curl's move")["command"] == "CMD_LEFT", "curl moved the camera")
    else:
        print("curl not found: the curl --digest part is left out")


def case_idle_connections(site, onvif_dir):
    """Clients that hold the port without asking, under a low open file
    limit: the camera still answers at once, and ptzd does not spin."""
    gateway, _, device = start(site, nofile=128)

    def ask():
        status, text = device.call("tds", "GetSystemDateAndTime", signed=False)
        return status, text[:200]

    check_idle_crowd(gateway.process.pid, device.port, 100, ask, "ONVIF connections")
    gateway.ok("GET", "/api/lines")


def case_connection_caps(site, onvif_dir):
    """[server] max_connections_per_client holds on each camera's port of its
    own: past it there, that client's oldest idle connection goes (logged with
    the camera and the client), a new request is answered at once, and the
    other camera's port is left alone. A request over its own limit is
    logged with the camera too."""
    users = os.path.join(site.work, "onvif-users")
    with open(users, "w") as f:
        f.write(f"{USER}:{PASSWORD}\n")
    os.chmod(users, 0o600)
    gateway = site.ptzd(f"""
[server]
listen = "127.0.0.1:0"
max_connections_per_client = 3
[onvif]
enabled = true
first_port = 0
users = "{users}"
discovery = false
[[line]]
name = "roof"
simulated = true
[[line.camera]]
name = "gate"
address = 1
[[line.camera]]
name = "yard"
address = 2
""")
    ports = {}
    for _ in range(2):
        line = gateway.err.wait_for(lambda l: re.search(r"ONVIF camera \w+ on", l), "a port")
        found = re.search(r"ONVIF camera (\w+) on .*:(\d+)/onvif/", line)
        ports[found.group(1)] = int(found.group(2))
    yard = idle_connections(ports["yard"], 3)
    gate = idle_connections(ports["gate"], 3)
    try:
        check(not any(closed_by_peer(s, 0.2) for s in yard + gate),
              "3 connections to each of two ports went past a cap of 3")
        gate += idle_connections(ports["gate"], 1)
        check(closed_by_peer(gate[0], 2), "a 4th connection to gate kept the oldest one")
        logged = gateway.err.wait_for(lambda l: "closed: over" in l, "the close")
        check(logged == "ptzd: warning: ONVIF camera gate: client 127.0.0.1 closed: over "
              "max_connections_per_client", logged)
        began = time.monotonic()
        status, text = Device(ports["gate"]).call("tds", "GetSystemDateAndTime", signed=False)
        waited = time.monotonic() - began
        check(status == 200 and waited < 2, f"gate at its cap: {status} after {waited:.2f} s: "
              f"{text[:200]}")
        check(closed_by_peer(gate[1], 2), "the request did not close the next oldest")
        check(not any(closed_by_peer(s, 0.2) for s in gate[2:] + yard),
              "a younger connection, or one to yard, was closed")
    finally:
        for s in yard + gate:
            s.close()
    # A request's own limit is logged the same way.
    with socket.create_connection(("127.0.0.1", ports["yard"]), timeout=DEADLINE) as s:
        s.sendall(HTTP_REFUSED[0][0])
        check(s.recv(64).startswith(b"HTTP/1.1 431 "), "a head over the limit")
    logged = gateway.err.wait_for(lambda l: "over the limit" in l, "the head's close")
    check(logged == "ptzd: warning: ONVIF camera yard: client 127.0.0.1 closed: its request "
          "head is over the limit", logged)
    gateway.ok("GET", "/api/lines")


# What the HTTP layer refuses before the service sees it, as the API's does.
HTTP_REFUSED = [
    (b"POST /onvif/device_service HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"a" * 9000 + b"\r\n\r\n",
     431),
    (b"POST /onvif/device_service HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n",
     413),
    (b"POST /onvif/device_service HTTP/1.1\r\nHost: x\r\nContent-Length: -4\r\n\r\n", 400),
    (b"\x16\x03\x01 not HTTP at all\r\n\r\n", 400),
]


def case_http_refused(site, onvif_dir):
    gateway, _, device = start(site)
    for request, status in HTTP_REFUSED:
        with socket.create_connection(("127.0.0.1", device.port), timeout=DEADLINE) as s:
            s.sendall(request)
            answer = b""
            while True:
                part = s.recv(65536)
                if not part:
                    break
                answer += part
        head, _, body = answer.partition(b"\r\n\r\n")
        check(head.startswith(f"HTTP/1.1 {status} ".encode()), f"{request[:40]!r}: {head[:80]!r}")
        check(b"Connection: close" in head, f"{request[:40]!r} keeps the connection: {head!r}")
        check(body_element(body.decode()).tag == f"{{{SOAP}}}Fault",
              f"{request[:40]!r}: not a SOAP fault: {body[:200]!r}")
    status, _ = device.call("tds", "GetSystemDateAndTime", signed=False)
    check(status == 200, f"still serving: {status}")
    gateway.ok("GET", "/api/lines")


def main(namespace=None):
    """Runs a case of namespace (this script's by default)."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin")
    parser.add_argument("--onvif", help="ONVIF's ver10 and ver20 folders")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("case", nargs="?")
    args = parser.parse_args()
    status = 0

    def run(case):
        nonlocal status
        absent = onvif_schema.missing(args.onvif or "")
        for module in ("xmlschema", "zeep", "lxml"):
            try:
                __import__(module)
            except ImportError:
                absent = absent or f"python module {module} is not installed ({sys.executable})"
        if absent:
            print(f"skipped: {absent}")
            status = 77
            return
        warnings.simplefilter("ignore")
        site = Site(args.bin)
        try:
            case(site, args.onvif)
        finally:
            site.close()
        print(f"{args.case}: passed")

    run_case_or_list(namespace or globals(), args, run)
    return status


if __name__ == "__main__":
    sys.exit(main())
