// npm's onvif package, a client nobody here wrote, against ptzd's ONVIF
// service, with ptzsim --json on the far end of a socat pair telling where
// the head really went.
import assert from 'node:assert/strict';
import dgram from 'node:dgram';
import { createRequire } from 'node:module';
import { promisify } from 'node:util';
import { describe, test } from 'node:test';

import { freeUdpPort, startOnvifGateway } from '../../../tests/support/onvif.mjs';
import { SimulatedCamera, siteForCases, waitFor } from '../../../tests/support/site.mjs';

const require = createRequire(import.meta.url);
const { Cam, Discovery } = require('onvif');
const { linerase } = require('onvif/lib/utils');

const kDegreesPerSecondPerStep = 0.5;  // the model's default calibration

function connect(port, password) {
  return new Promise((resolve, reject) => {
    const cam = new Cam({ hostname: '127.0.0.1', port, username: 'admin', password,
      timeout: 5000, preserveAddress: true, autoconnect: false });
    cam.connect((error) => (error ? reject(error) : resolve(cam)));
  });
}

function call(cam, method, ...args) {
  return promisify(cam[method]).call(cam, ...args);
}

// Where ptzsim says camera 1 is, and the frames it has seen so far.
function lastState(camera) {
  const frames = camera.frames(1);
  return frames.length ? frames[frames.length - 1].state : { pan: 0, tilt: 0, presets: {} };
}

function turn(from, to) {
  let degrees = (to - from) % 360;
  if (degrees > 180) degrees -= 360;
  if (degrees <= -180) degrees += 360;
  return degrees;
}

describe('ONVIF client', () => {
  let ports;
  let discoveryPort;
  let cam;

  const site = siteForCases('ptz-onvif-', async () => {
    site.camera = await SimulatedCamera.start(site.dir, 'roof');
    discoveryPort = await freeUdpPort();
    ({ gateway: site.gateway, ports } = await startOnvifGateway(site.dir, {
      users: 'admin:s3cret\n',
      names: ['gate', 'yard'],
      onvif: `discovery_port = ${discoveryPort}`,
      lines: `
[[line]]
name = "roof"
serial = "${site.camera.device}"
[[line.camera]]
name = "gate"
address = 1
presets = { 1 = "entrance" }
stream_uri = "rtsp://192.0.2.7/gate"
[[line.camera]]
name = "yard"
address = 2
`,
    }));
    cam = await connect(ports.gate, 's3cret');
  });

  test('connects with a user and password and reads the profile', async () => {
    assert.equal(cam.profiles.length, 1);
    assert.equal(cam.activeSource.profileToken, 'profile');
    assert.ok(cam.activeSource.ptz, 'the profile carries a PTZ configuration');
    const info = await call(cam, 'getDeviceInformation');
    assert.equal(info.serialNumber, 'gate');
    const stream = await call(cam, 'getStreamUri', { protocol: 'RTSP' });
    assert.equal(stream.uri, 'rtsp://192.0.2.7/gate');
    const presets = await call(cam, 'getPresets', {});
    // The home is always listed, for clients that call a preset named so.
    assert.deepEqual(Object.keys(presets), ['entrance', 'home']);
    assert.equal(String(presets.entrance), '1');
  });

  test('a wrong password is refused', async () => {
    await assert.rejects(connect(ports.gate, 'wrong'), /not authorized/i);
    // Without a password the open calls answer (GetServices, GetCapabilities), the rest not.
    const anonymous = await connect(ports.yard, '');
    await assert.rejects(call(anonymous, 'getProfiles'), /not authorized|401/i);
  });

  test('continuous move, status while moving, stop', async () => {
    const from = site.camera.lineCount;
    await call(cam, 'continuousMove', { x: 0.5, y: 0, timeout: 5000 });
    const { frame } = await site.camera.waitForFrame((f) => f.address === 1 && f.state.pan_direction === 1, { from });
    assert.equal(frame.state.pan_speed, 80);  // half of 255 on the host's scale, scaled by the module
    const moving = await call(cam, 'getStatus', {});
    assert.equal(moving.moveStatus.panTilt, 'MOVING');
    await call(cam, 'stop', {});
    await site.camera.waitForFrame((f) => f.address === 1 && f.command === 'CMD_STOP', { from });
    const idle = await call(cam, 'getStatus', {});
    assert.equal(idle.moveStatus.panTilt, 'IDLE');
  });

  test('the Timeout of a continuous move stops it', async () => {
    const from = site.camera.lineCount;
    const started = Date.now();
    await call(cam, 'continuousMove', { x: 0, y: -0.3, timeout: 300 });
    await site.camera.waitForFrame((f) => f.address === 1 && f.command === 'CMD_STOP', { from, timeoutMs: 5000 });
    assert.ok(Date.now() - started >= 250, 'not stopped before its time');
  });

  test('sets a preset and calls it back', async () => {
    const from = site.camera.lineCount;
    const stored = await call(cam, 'setPreset', { presetName: 'yard gate' });
    // The package hands SetPreset's answer back unread.
    const token = String(linerase(stored).setPresetResponse.presetToken);
    await site.camera.waitForFrame((f) => f.address === 1 && f.state.presets[String(token)] !== undefined, { from });
    const at = lastState(site.camera).presets[String(token)];
    await call(cam, 'relativeMove', { x: 0.1, y: 0, speed: { x: 1, y: 1 } });
    await site.camera.waitForFrame((f) => f.address === 1 && f.command === 'CMD_STOP', { from: site.camera.lineCount - 1 });
    const beforeGoto = site.camera.lineCount;
    await call(cam, 'gotoPreset', { preset: String(token) });
    const { frame } = await site.camera.waitForFrame((f) => f.address === 1 && f.command === 'CMD_GOTO_PRESET', { from: beforeGoto });
    assert.deepEqual({ pan: frame.state.pan, tilt: frame.state.tilt }, at);
    const presets = await call(cam, 'getPresets', {});
    assert.equal(String(presets['yard gate']), token);
  });

  // ptzsim's position after each move agrees with the one asked for within
  // the model's resolution: a speed step over the move plus the turn of
  // 50 ms at the lead axis's speed (the frames' wire time and the timer).
  for (const { name, method, args, target } of [
    { name: 'relative move', method: 'relativeMove', args: { x: 0.1, y: 0.1, speed: { x: 0.4, y: 0.4 } },
      target: (s) => ({ pan: s.pan + 18, tilt: s.tilt + 9 }) },
    { name: 'relative move back and down', method: 'relativeMove', args: { x: -0.25, y: -0.2, speed: { x: 0.6, y: 0.6 } },
      target: (s) => ({ pan: s.pan - 45, tilt: s.tilt - 18 }) },
    { name: 'absolute move', method: 'absoluteMove', args: { x: -0.25, y: 0.3, speed: { x: 0.4, y: 0.4 } },
      target: () => ({ pan: 315, tilt: 27 }) },
    { name: 'absolute move home', method: 'absoluteMove', args: { x: 0, y: 0, speed: { x: 0.5, y: 0.5 } },
      target: () => ({ pan: 0, tilt: 0 }) },
  ]) {
    test(`${name} lands where asked, MOVING on the way and IDLE after`, async (t) => {
      const start = lastState(site.camera);
      const want = target(start);
      const from = site.camera.lineCount;
      await call(cam, method, args);
      const moving = await call(cam, 'getStatus', {});
      assert.equal(moving.moveStatus.panTilt, 'MOVING');
      const { frame: started } = await site.camera.waitForFrame((f) => f.address === 1 && f.state.motion !== 'stopped', { from });
      const { frame: stopped } = await site.camera.waitForFrame((f) => f.address === 1 && f.command === 'CMD_STOP', { from });
      const seconds = stopped.t - started.t;
      const leadRate = Math.max(started.state.pan_speed, started.state.tilt_speed) * kDegreesPerSecondPerStep;
      const tolerance = kDegreesPerSecondPerStep * seconds / 2 + leadRate * 0.05;
      const panError = Math.abs(turn(want.pan, stopped.state.pan));
      const tiltError = Math.abs(Math.max(-90, Math.min(90, want.tilt)) - stopped.state.tilt);
      t.diagnostic(`pan off ${panError.toFixed(2)}, tilt off ${tiltError.toFixed(2)}, allowed ${tolerance.toFixed(2)} degrees`);
      assert.ok(panError <= tolerance, `pan ${stopped.state.pan}, wanted ${want.pan}, off by ${panError} > ${tolerance}`);
      assert.ok(tiltError <= tolerance, `tilt ${stopped.state.tilt}, wanted ${want.tilt}, off by ${tiltError} > ${tolerance}`);
      await waitFor(async () => (await call(cam, 'getStatus', {})).moveStatus.panTilt === 'IDLE',
        'GetStatus never said IDLE after the stop');
      const after = await call(cam, 'getStatus', {});
      // The gateway's model and ptzsim's saw the same frames.
      assert.ok(Math.abs(turn(after.position.x * 180, stopped.state.pan)) <= tolerance);
      assert.ok(Math.abs(after.position.y * 90 - stopped.state.tilt) <= tolerance);
    });
  }

  test('a multicast probe on the loopback interface finds every camera', async () => {
    // The package's own Discovery.probe, its multicast kept on loopback and
    // sent to this test's port instead of 3702.
    const send = dgram.Socket.prototype.send;
    dgram.Socket.prototype.send = function steered(message, offset, length, port, address, ...rest) {
      if (port === 3702 && address === '239.255.255.250') {
        this.setMulticastInterface('127.0.0.1');
        return send.call(this, message, offset, length, discoveryPort, address, ...rest);
      }
      return send.call(this, message, offset, length, port, address, ...rest);
    };
    let devices;
    try {
      devices = await new Promise((resolve, reject) => {
        Discovery.probe({ device: 'lo', timeout: 1000, resolve: false },
          (errors, found) => (errors ? reject(errors[0] ?? errors) : resolve(found)));
      });
    } finally {
      dgram.Socket.prototype.send = send;
    }
    const matches = devices.map((device) => device.probeMatches.probeMatch);
    assert.deepEqual(matches.map((match) => match.XAddrs).sort(),
      [ports.gate, ports.yard].sort().map((port) => `http://127.0.0.1:${port}/onvif/device_service`));
    assert.equal(new Set(matches.map((match) => match.endpointReference.address)).size, 2);
    assert.ok(matches.every((match) => match.scopes.includes('onvif://www.onvif.org/type/ptz')));
  });
});
