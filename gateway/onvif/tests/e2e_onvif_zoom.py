#!/usr/bin/env python3
"""Zoom over ONVIF with ptzsim --json at the far end of a socat pair: the
calls Frigate's ONVIF client makes at start and while autotracking, and
Home Assistant's zoom calls, replayed with strict zeep; and field-of-view
relative moves landing where the picture's edge was, at two zoom levels.

    e2e_onvif_zoom.py --bin BUILD_DIR --onvif ONVIF_SCHEMA_DIR CASE
"""
import math
import sys

import onvif_schema
from e2e_support import check
from onvif_schema import NS, start, zeep_client

FOV = "http://www.onvif.org/ver10/tptz/PanTiltSpaces/TranslationSpaceFov"
ZOOM_IN, ZOOM_OUT = "CMD_C2_BIT5", "CMD_C2_BIT6"
HFOV_WIDE, HFOV_TELE, ASPECT = 58.0, 2.6, 1.778  # the default lens


def ptz_service(device, onvif_dir):
    return zeep_client(device, onvif_dir, "ver20/ptz/wsdl/ptz.wsdl",
                       f"{{{NS['tptz']}}}PTZBinding", "ptz_service")


def hfov(zoom):
    return HFOV_WIDE * (HFOV_TELE / HFOV_WIDE) ** zoom


def vfov(zoom):
    return 2 * math.degrees(math.atan(math.tan(math.radians(hfov(zoom) / 2)) / ASPECT))


def timed(sim, command, what):
    """A timed move's frame and the stop that ends it: (start, stop) states."""
    frame = sim.frame(what)
    check(frame["command"] == command, f"{what}: {frame}")
    stop = sim.frame(f"the end of {what}")
    check(stop["command"] == "CMD_STOP", f"{what} ends: {stop}")
    return frame["state"], stop["state"]


def frigate_features(ptz, media):
    """What Frigate's start-up reads, and the features it would find."""
    profile = next(p for p in media.GetProfiles() if p.PTZConfiguration is not None)
    configs = profile.PTZConfiguration
    options = ptz.GetConfigurationOptions(ConfigurationToken=configs.token)
    ptz.GetServiceCapabilities()
    status = ptz.GetStatus(ProfileToken=profile.token)
    spaces = options.Spaces
    features = set()
    if configs.DefaultContinuousPanTiltVelocitySpace:
        features.add("pt")
    if configs.DefaultContinuousZoomVelocitySpace:
        features.add("zoom")
    if configs.DefaultRelativePanTiltTranslationSpace:
        features.add("pt-r")
        if any(s.URI == FOV for s in spaces.RelativePanTiltTranslationSpace):
            features.add("pt-r-fov")
    if configs.DefaultRelativeZoomTranslationSpace and spaces.RelativeZoomTranslationSpace:
        features.add("zoom-r")
    if configs.DefaultAbsoluteZoomPositionSpace and status.Position.Zoom is not None:
        features.add("zoom-a")
    return profile.token, features, status


def case_frigate(site, onvif_dir):
    _, sim, device = start(site)
    _, media = zeep_client(device, onvif_dir, "ver10/media/wsdl/media.wsdl",
                           f"{{{NS['trt']}}}MediaBinding", "media_service")
    _, ptz = ptz_service(device, onvif_dir)
    token, features, status = frigate_features(ptz, media)
    check(features == {"pt", "pt-r", "pt-r-fov", "zoom", "zoom-r", "zoom-a"}, f"{features}")
    check(status.Position.Zoom.x == 0 and status.MoveStatus.Zoom == "IDLE", f"{status}")

    # Tracking: a zoom-only continuous move, the stop of both axes.
    ptz.ContinuousMove(ProfileToken=token, Velocity={"Zoom": {"x": 0.5}})
    check(sim.frame("a continuous zoom")["command"] == ZOOM_IN, "zooming in")
    check(ptz.GetStatus(ProfileToken=token).MoveStatus.Zoom == "MOVING", "the zoom moving")
    ptz.Stop(ProfileToken=token, PanTilt=True, Zoom=True)
    check(sim.frame("the stop")["command"] == "CMD_STOP", "stopped")
    # An absolute zoom as Frigate sends it: the pan and tilt where they are.
    at = ptz.GetStatus(ProfileToken=token).Position
    ptz.AbsoluteMove(ProfileToken=token, Position={
        "PanTilt": {"x": at.PanTilt.x, "y": at.PanTilt.y}, "Zoom": {"x": 0.5}},
        Speed={"PanTilt": {"x": 1, "y": 1}, "Zoom": {"x": 1}})
    _, end = timed(sim, ZOOM_IN, "the absolute zoom")
    check(abs(end["zoom"] - 0.5) < 0.05, f"zoomed to 0.5: {end}")
    # A relative move in the field-of-view space with Frigate's speeds.
    ptz.RelativeMove(ProfileToken=token, Translation={
        "PanTilt": {"x": 0.2, "y": 0, "space": FOV}, "Zoom": {"x": 0}},
        Speed={"PanTilt": {"x": 0.5, "y": 0.5}, "Zoom": {"x": 0.5}})
    begin, end = timed(sim, "CMD_RIGHT", "the field-of-view move")
    check(end["pan"] > begin["pan"], f"turned right: {begin} {end}")
    ptz.RelativeMove(ProfileToken=token, Translation={"Zoom": {"x": -0.25}})
    _, end = timed(sim, ZOOM_OUT, "the relative zoom")
    check(abs(end["zoom"] - 0.25) < 0.05, f"zoomed out to 0.25: {end}")
    # Both at once: one code a frame, so the pan, then the zoom, then a stop.
    ptz.RelativeMove(ProfileToken=token, Translation={
        "PanTilt": {"x": -0.2, "y": 0, "space": FOV}, "Zoom": {"x": 0.25}},
        Speed={"PanTilt": {"x": 0.5, "y": 0.5}, "Zoom": {"x": 0.5}})
    check(sim.frame("the pan")["command"] == "CMD_LEFT", "the pan first")
    zoom = sim.frame("the zoom after the pan")
    check(zoom["command"] == ZOOM_IN and zoom["state"]["pan_direction"] == 0, f"{zoom}")
    stop = sim.frame("the stop after both")
    check(stop["command"] == "CMD_STOP" and abs(stop["state"]["zoom"] - 0.5) < 0.05, f"{stop}")


def case_home_assistant(site, onvif_dir):
    """Home Assistant's onvif.ptz service: each move mode with a zoom only."""
    _, sim, device = start(site)
    _, ptz = ptz_service(device, onvif_dir)
    ptz.ContinuousMove(ProfileToken="profile", Velocity={
        "PanTilt": {"x": 0, "y": 0}, "Zoom": {"x": 0.5}}, Timeout="PT0.5S")
    check(sim.frame("the continuous zoom")["command"] == ZOOM_IN, "zoom in")
    ptz.Stop(ProfileToken="profile", PanTilt=True, Zoom=True)
    check(sim.frame("the stop")["command"] == "CMD_STOP", "the stop after the duration")
    ptz.RelativeMove(ProfileToken="profile", Translation={
        "PanTilt": {"x": 0, "y": 0}, "Zoom": {"x": 0.5}},
        Speed={"PanTilt": {"x": 0.5, "y": 0.5}, "Zoom": {"x": 0.5}})
    begin, end = timed(sim, ZOOM_IN, "the relative zoom")
    check(abs(end["zoom"] - begin["zoom"] - 0.5) < 0.05, f"half the range: {begin} {end}")
    ptz.AbsoluteMove(ProfileToken="profile", Position={
        "PanTilt": {"x": 0, "y": 0}, "Zoom": {"x": 0}})
    _, end = timed(sim, ZOOM_OUT, "the absolute zoom")
    check(end["zoom"] < 0.05, f"wide again: {end}")


def fov_move(ptz, sim, x, y, zoom):
    """A slow field-of-view move at the dome's zoom: (pan, tilt) turned and
    expected, in degrees."""
    ptz.RelativeMove(ProfileToken="profile", Translation={
        "PanTilt": {"x": x, "y": y, "space": FOV}},
        Speed={"PanTilt": {"x": 0.1, "y": 0.1}})
    frame = sim.frame("the field-of-view move")
    stop = sim.frame("its end")
    check(stop["command"] == "CMD_STOP", f"ended: {stop}")
    begin, end = frame["state"], stop["state"]
    turned = ((end["pan"] - begin["pan"] + 180) % 360 - 180, end["tilt"] - begin["tilt"])
    expected = (x * hfov(zoom) / 2, y * vfov(zoom) / 2)
    print(f"fov x={x} y={y} at zoom {zoom:.3f}: turned {turned[0]:.2f}, {turned[1]:.2f} "
          f"degrees; expected {expected[0]:.2f}, {expected[1]:.2f}")
    return turned, expected


def case_fov(site, onvif_dir):
    """x = 1 brings the picture's edge to its centre: within 10 % at wide
    and at half zoom."""
    _, sim, device = start(site)
    _, ptz = ptz_service(device, onvif_dir)
    turned, expected = fov_move(ptz, sim, 0.5, 0, 0.0)
    check(abs(turned[0] - expected[0]) <= 0.1 * abs(expected[0]), f"wide: {turned} {expected}")
    check(turned[1] == 0, f"no tilt: {turned}")
    ptz.AbsoluteMove(ProfileToken="profile", Position={"Zoom": {"x": 0.5}})
    _, end = timed(sim, ZOOM_IN, "the zoom to half")
    zoom = end["zoom"]
    for x, y in ((1, 0), (0, -1)):
        turned, expected = fov_move(ptz, sim, x, y, zoom)
        for axis in (0, 1):
            check(abs(turned[axis] - expected[axis]) <= 0.1 * abs(expected[axis]) + 0.01,
                  f"zoom {zoom}: turned {turned}, expected {expected}")


if __name__ == "__main__":
    sys.exit(onvif_schema.main(globals()))
