#!/usr/bin/env python3
"""ptzd's ONVIF service as a strict client sees it: ptzd on a socat pair with
ptzsim --json on the far end, every documented operation's reply checked
against ONVIF's own schemas, zeep (which validates what it reads) driving the
services, and the events a pull point sees.

    e2e_onvif.py --bin BUILD_DIR --onvif ONVIF_SCHEMA_DIR CASE

Exits 77 (skipped) with the reason when what a case needs is absent: the
schemas and zeep only for the cases that read them.
"""
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import onvif_schema  # noqa: E402
from onvif_schema import (NS, P, SPEED, body_element, envelope, puller, start,  # noqa: E402
                          subscription_path, zeep_client)
from e2e_support import check  # noqa: E402


DOCS = os.path.join(HERE, "..", "..", "..", "docs", "onvif.md")
SECTIONS = {"Device": "tds", "Media": "trt", "PTZ": "tptz", "Events": "tev",
            "Subscription": "wsnt"}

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
    ("tptz", "SendAuxiliaryCommand", P + "<tptz:AuxiliaryData>tt:Wiper|On</tptz:AuxiliaryData>"),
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
    check(names == {"1": "entrance", "2": "car park", "255": "home"}, f"presets: {names}")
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


def case_line(site):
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


def case_events(site):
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


if __name__ == "__main__":
    sys.exit(onvif_schema.main(globals()))
