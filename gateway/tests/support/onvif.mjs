// ptzd with its ONVIF service on for a test: a users file only its owner
// reads, every port chosen by the OS (first_port 0) or picked free, and the
// cameras' ONVIF addresses read from ptzd's log.
import dgram from 'node:dgram';
import fs from 'node:fs';
import path from 'node:path';

import { Gateway, waitFor } from './site.mjs';

export async function freeUdpPort() {
  const socket = dgram.createSocket('udp4');
  await new Promise((resolve) => socket.bind(0, '127.0.0.1', resolve));
  const { port } = socket.address();
  await new Promise((resolve) => socket.close(resolve));
  return port;
}

// Resolves with the gateway and { cameraName: port } once every camera in
// `names` has its ONVIF port.
export async function startOnvifGateway(dir, { users, names, onvif = '', lines }) {
  const usersFile = path.join(dir, 'users');
  fs.writeFileSync(usersFile, users, { mode: 0o600 });
  const config = `
[server]
listen = "127.0.0.1:0"

[onvif]
enabled = true
first_port = 0
users = "${usersFile}"
${onvif}
${lines}
`;
  const gateway = await Gateway.start(dir, config);
  const ports = {};
  await waitFor(() => {
    for (const match of gateway.child.stderr.matchAll(
      /ONVIF camera (.+) on http:\/\/127\.0\.0\.1:(\d+)\/onvif\/device_service/g)) {
      ports[match[1]] = Number(match[2]);
    }
    return names.every((name) => ports[name]);
  }, () => `no ONVIF ports in ptzd's log: ${gateway.child.stderr}`);
  return { gateway, ports };
}
