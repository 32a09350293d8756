#!/usr/bin/env python3
"""ptzd's PTZ service as the clients sites run see it: stored presets and
the home whose positions survive a restart, a move refused because another
user controls the camera, the aux switches as auxiliary commands, and
replays of the calls Frigate and Home Assistant make with their defaults.
ptzsim is on the far end of the line; every reply that changed is checked
against ONVIF's own schemas (zeep in strict mode, or xmlschema).

    e2e_onvif_ptz.py --bin BUILD_DIR --onvif ONVIF_SCHEMA_DIR CASE
"""
import os
import sqlite3
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import onvif_schema as onvif  # noqa: E402
from onvif_schema import NS, P, USER, PASSWORD, Device, zeep_client  # noqa: E402
from e2e_support import check  # noqa: E402
from ptzd_site import (DEADLINE, PRESETS, line_table, onvif_port, site_config,  # noqa: E402
                       start_stops, wait_until, write_secret)

FAST = {"PanTilt": {"x": 1, "y": 1}}
# A timed move is as exact as its timing: at the top speed a little over
# one degree; the fault it guards against was off by tens of degrees.
TOLERANCE = 3.0


def turn(a, b):
    return (a - b + 180.0) % 360.0 - 180.0


def near(position, pan, tilt):
    return abs(turn(position["pan"], pan)) <= TOLERANCE and abs(position["tilt"] - tilt) <= TOLERANCE


def rest(sim, what):
    """The camera's position (ptzsim's) once the move under way has stopped."""
    for _ in range(10):
        frame = sim.frame(what)
        if frame["command"] == "CMD_STOP":
            return frame["state"]
    check(False, f"no stop ending {what}")


def ptz_client(device, onvif_dir):
    return zeep_client(device, onvif_dir, "ver20/ptz/wsdl/ptz.wsdl", f"{{{NS['tptz']}}}PTZBinding",
                       "ptz_service")[1]


def site_on_tower(site):
    """ptzd's configuration for one ONVIF camera on a device server that
    outlives ptzd, and that server: (text, tower)."""
    users = write_secret(os.path.join(site.work, "onvif-users"),
                         f"{USER}:{PASSWORD}\nviewer:other-secret\n")
    tower, port = site.tcp_sim(0, "127.0.0.1", "--keep-listening")
    text = site_config(line_table("roof", ("gate", 1, PRESETS), tcp=port),
                       onvif=f'users = "{users}"')
    return text, tower


def started(site, text, tower, what):
    gateway = site.ptzd(text)
    device = Device(onvif_port(gateway, "gate"))
    start_stops(tower, [1], what)
    return gateway, device


def case_positions_kept(site, onvif_dir):
    """A preset and the home stored, ptzd killed and started again:
    GetPresets lists their positions, calling them puts the model where the
    dome goes (from ONVIF and from the API), so AbsoluteMove(0, 0) ends at
    0, 0 on the wire."""
    text, tower = site_on_tower(site)
    gateway, device = started(site, text, tower, "the first start")
    ptz = ptz_client(device, onvif_dir)
    ptz.AbsoluteMove(ProfileToken="profile", Position={"PanTilt": {"x": 0.5, "y": 0.3}},
                     Speed=FAST)
    check(near(rest(tower, "the move to the preset"), 90, 27), "at the preset's place")
    token = ptz.SetPreset(ProfileToken="profile", PresetName="lamp")
    check(tower.frame("the store")["command"] == "CMD_SET_PRESET", "stored")
    ptz.AbsoluteMove(ProfileToken="profile", Position={"PanTilt": {"x": -0.25, "y": -0.2}},
                     Speed=FAST)
    check(near(rest(tower, "the move home"), 315, -18), "at the home's place")
    ptz.SetHomePosition(ProfileToken="profile")
    check(tower.frame("the home store")["command"] == "CMD_SET_PRESET", "home stored")
    ptz.AbsoluteMove(ProfileToken="profile", Position={"PanTilt": {"x": 0, "y": 0}}, Speed=FAST)
    check(near(rest(tower, "the move to the origin"), 0, 0), "at the origin")
    # Killed, not stopped, once the state file holds both positions: they are
    # written when the camera comes to rest after the store.
    def kept(number):
        with sqlite3.connect(f"file:{os.path.join(site.work, 'ptzd.db')}?mode=ro",
                             uri=True) as db:
            return db.execute("SELECT count(*) FROM preset_position WHERE camera = 'gate' AND "
                              "number = ?", (number,)).fetchone()[0] == 1
    wait_until(lambda: kept(int(token)) and kept(255), "both positions in the state file")
    gateway.process.kill()
    gateway.process.wait(timeout=DEADLINE)

    gateway, device = started(site, text, tower, "the restart")
    # Signed in a later second than the service's start, as a restart
    # refuses every Created from before it.
    time.sleep(1)
    ptz = ptz_client(device, onvif_dir)
    listed = {p.token: p for p in ptz.GetPresets(ProfileToken="profile")}
    for number, x, y in [(token, 0.5, 0.3), ("255", -0.25, -0.2)]:
        position = listed[number].PTZPosition
        check(position is not None and abs(position.PanTilt.x - x) < 0.02
              and abs(position.PanTilt.y - y) < 0.04, f"preset {number} kept: {listed[number]}")
    for call, x, y in [(lambda: ptz.GotoPreset(ProfileToken="profile", PresetToken=token), 0.5,
                        0.3),
                       (lambda: ptz.GotoHomePosition(ProfileToken="profile"), -0.25, -0.2)]:
        call()
        check(tower.frame("the preset call")["command"] == "CMD_GOTO_PRESET", "called")
        status = ptz.GetStatus(ProfileToken="profile").Position.PanTilt
        check(abs(status.x - x) < 0.02 and abs(status.y - y) < 0.04, f"the model: {status}")
        ptz.AbsoluteMove(ProfileToken="profile", Position={"PanTilt": {"x": 0, "y": 0}},
                         Speed=FAST)
        at = rest(tower, "the move back to the origin")
        check(near(at, 0, 0), f"AbsoluteMove(0, 0) ended at {at['pan']}, {at['tilt']}")
    gateway.ok("POST", f"/api/cameras/gate/presets/{token}/goto")
    check(tower.frame("the API's call")["command"] == "CMD_GOTO_PRESET", "called through the API")
    check(near(gateway.ok("GET", "/api/cameras/gate")["position"], 90, 27), "the API's model")


def case_held(site, onvif_dir):
    """A move while another user controls the camera: a sender fault that
    names the holder, as a strict client reads it, and nothing on the wire."""
    import zeep.exceptions
    text, tower = site_on_tower(site)
    _, device = started(site, text, tower, "the start")
    ptz = ptz_client(device, onvif_dir)
    ptz.ContinuousMove(ProfileToken="profile", Velocity={"PanTilt": {"x": 0.5, "y": 0}},
                       Timeout="PT10S")
    check(tower.frame("admin's move")["command"] == "CMD_RIGHT", "admin moves")
    status, body = device.call("tptz", "ContinuousMove", P + '<tptz:Velocity><tt:PanTilt x="-0.5"'
                               ' y="0"/></tptz:Velocity>', path="/onvif/ptz_service",
                               user="viewer", password="other-secret")
    fault = onvif.body_element(body)
    values = [v.text for v in fault.iter("{http://www.w3.org/2003/05/soap-envelope}Value")]
    check(status == 400 and values == ["s:Sender", "ter:OperationProhibited"],
          f"refused as the sender's: {status} {values} {body}")
    check("gate is controlled by admin until" in body, f"the holder named: {body}")
    check(tower.quiet(0.3), "the refused move reached the camera")
    # The holder itself goes on (a renewal: nothing new on the wire), and a
    # stop from anyone is carried out.
    try:
        ptz.ContinuousMove(ProfileToken="profile", Velocity={"PanTilt": {"x": 0.5, "y": 0}})
    except zeep.exceptions.Fault as error:
        check(False, f"the holder refused: {error}")
    status, _ = device.call("tptz", "Stop", P, path="/onvif/ptz_service", user="viewer",
                            password="other-secret")
    check(status == 200 and tower.frame("the stop")["command"] == "CMD_STOP", "stopped")


def case_aux(site, onvif_dir):
    """The aux switches through SendAuxiliaryCommand under the names GetNode
    lists; an unknown command switches nothing."""
    import zeep.exceptions
    _, sim, device = onvif.start(site)
    ptz = ptz_client(device, onvif_dir)
    commands = ptz.GetNode(NodeToken="ptz_node").AuxiliaryCommands
    check(commands == ["tt:Wiper|On", "tt:Wiper|Off", "tt:Washer|On", "tt:Washer|Off",
                       "tt:Light|On", "tt:Light|Off"], f"listed: {commands}")
    for command, frame in [("tt:Wiper|On", "CMD_AUX13_ON"), ("tt:Washer|On", "CMD_AUX14_ON"),
                           ("tt:Light|Off", "CMD_AUX15_OFF"), ("tt:Wiper|Off", "CMD_AUX13_OFF")]:
        answer = ptz.SendAuxiliaryCommand(ProfileToken="profile", AuxiliaryData=command)
        check(answer == command, f"{command}: answered {answer}")
        check(sim.frame(command)["command"] == frame, f"{command} on the wire")
    try:
        ptz.SendAuxiliaryCommand(ProfileToken="profile", AuxiliaryData="tt:IRLamp|Auto")
        check(False, "an unknown command accepted")
    except zeep.exceptions.Fault as error:
        check("no such auxiliary command" in error.message, f"refused: {error.message}")
    check(sim.quiet(0.3), "the unknown command reached the camera")


def case_frigate(site, onvif_dir):
    """Frigate's calls with its defaults: the profile it picks, its presets
    by lower-cased name, and autotracking's return_preset "home" found and
    called before and after a home is stored."""
    _, sim, device = onvif.start(site)
    _, media = zeep_client(device, onvif_dir, "ver10/media/wsdl/media.wsdl",
                           f"{{{NS['trt']}}}MediaBinding", "media_service")
    profile = next(p for p in media.GetProfiles()
                   if p.VideoEncoderConfiguration and p.VideoEncoderConfiguration.Encoding == "H264"
                   and p.PTZConfiguration
                   and p.PTZConfiguration.DefaultContinuousPanTiltVelocitySpace is not None)
    ptz = ptz_client(device, onvif_dir)
    ptz.ContinuousMove(ProfileToken=profile.token, Velocity={"PanTilt": {"x": -0.5, "y": 0}})
    check(sim.frame("Frigate's move")["command"] == "CMD_LEFT", "moving left")
    ptz.Stop(ProfileToken=profile.token, PanTilt=True, Zoom=True)
    check(sim.frame("Frigate's stop")["command"] == "CMD_STOP", "stopped")

    def presets():
        return {(p.Name or f"preset {p.token}").lower(): p.token
                for p in ptz.GetPresets(ProfileToken=profile.token)}

    check("home" in presets(), f"return_preset home listed: {presets()}")
    ptz.GotoPreset(ProfileToken=profile.token, PresetToken=presets()["home"])
    at = rest(sim, "the return home, none stored")
    check(near(at, 0, 0), f"home unstored is the origin: {at}")
    ptz.SetHomePosition(ProfileToken=profile.token)
    check(sim.frame("the home store")["command"] == "CMD_SET_PRESET", "home stored")
    check(presets()["home"] == "255", f"the stored home: {presets()}")
    ptz.GotoPreset(ProfileToken=profile.token, PresetToken=presets()["home"])
    check(sim.frame("the return home")["command"] == "CMD_GOTO_PRESET", "called home")
    check(ptz.GetStatus(ProfileToken=profile.token).MoveStatus.PanTilt == "IDLE", "idle")


def case_home_assistant(site, onvif_dir):
    """Home Assistant's events with its defaults: the push subscription
    refused with a fault (so it falls back), then a pull point for ten
    minutes, synchronised, pulled for up to a minute and 100 messages,
    renewed for ten minutes and ended; every reply against the schemas. A
    preset reached names a token GetPresets lists, the home's included."""
    from lxml import etree
    schema = onvif.replies_schema(onvif_dir)
    _, sim, device = onvif.start(site)

    def answered(prefix, operation, inner="", path="/onvif/event_service"):
        status, text = device.call(prefix, operation, inner, path=path)
        check(status == 200, f"{operation}: {status} {text}")
        errors = [e.reason for e in schema.iter_errors(
            etree.tostring(onvif.body_element(text)).decode())]
        check(not errors, f"{operation}: the schemas refuse {errors}")
        return text

    status, text = device.call("wsnt", "Subscribe", "<wsnt:ConsumerReference><wsa:Address>"
                               "http://127.0.0.1:1/webhook</wsa:Address></wsnt:ConsumerReference>",
                               path="/onvif/event_service")
    check(status in (400, 500) and "Fault" in text, f"push refused: {status} {text}")
    path = onvif.subscription_path(answered(
        "tev", "CreatePullPointSubscription",
        "<tev:InitialTerminationTime>PT10M</tev:InitialTerminationTime>"))
    answered("tev", "SetSynchronizationPoint", path=path)
    pull = "<tev:Timeout>PT1M</tev:Timeout><tev:MessageLimit>100</tev:MessageLimit>"
    seen = onvif.notifications(answered("tev", "PullMessages", pull, path))
    check(any(i.get("MoveStatus") == "IDLE" for _, i in seen), f"the present state: {seen}")
    answered("tptz", "SetHomePosition", P, "/onvif/ptz_service")
    sim.frame("the home store")
    answered("tptz", "GotoHomePosition", P, "/onvif/ptz_service")
    sim.frame("the home call")
    reached = []
    for _ in range(5):
        reached += [i["PresetToken"] for t, i in onvif.notifications(
            answered("tev", "PullMessages", pull, path))
            if t == "tns1:PTZController/PTZPresets/Reached"]
        if reached:
            break
    listed = onvif.body_element(answered("tptz", "GetPresets", P, "/onvif/ptz_service"))
    tokens = [p.get("token") for p in listed]
    check(reached == ["255"] and "255" in tokens, f"reached {reached}, listed {tokens}")
    answered("wsnt", "Renew", "<wsnt:TerminationTime>PT10M</wsnt:TerminationTime>", path)
    answered("wsnt", "Unsubscribe", path=path)


if __name__ == "__main__":
    sys.exit(onvif.main(globals()))
