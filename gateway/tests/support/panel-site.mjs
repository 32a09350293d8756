// The panel's test site: a real line over a socat pair (when there is a
// device) with "dock" on it, and simulated lines filled up to `cameras`
// cameras in all, the first of them "gate" and one with a name too long
// for the camera list.
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { launchBrowser } from './browser.mjs';
import { Gateway, SimulatedCamera, siteForCases } from './site.mjs';

// The checkout's page, as the cases serve it.
export const webRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../web');

export const longName = 'warehouse_loading_bay_east_corner_ptz2';
const simulatedLines = ['north', 'south', 'yard', 'car-park'];

// extra: more of the configuration, after the lines above.
export function panelSite({ webRoot, device, server = '', listen = '127.0.0.1:0', cameras = 40, extra = '' }) {
  let text = `
[server]
listen = "${listen}"
web_root = "${webRoot}"
${server}
`;
  let left = cameras;
  if (device) {
    text += `
[[line]]
name = "bench"
serial = "${device}"
[[line.camera]]
name = "dock"
address = 2
presets = { 1 = "door", 2 = "ramp" }
`;
    --left;
  }
  const perLine = Math.ceil(left / simulatedLines.length);
  for (const [index, line] of simulatedLines.entries()) {
    const count = Math.min(perLine, left);
    if (count <= 0) break;
    text += `
[[line]]
name = "${line}"
simulated = true
`;
    for (let n = 1; n <= count; ++n) {
      let name = `${line}-${String(n).padStart(2, '0')}`;
      if (index === 0 && n === 1) name = 'gate';
      if (line === 'yard' && n === 2) name = longName;
      text += `
[[line.camera]]
name = "${name}"
address = ${n}
presets = { 1 = "${line} ${n} wide", 2 = "${line} ${n} close" }
`;
    }
    left -= count;
  }
  return text + extra;
}

// The cases' site of a describe block (siteForCases): ptzd serving the
// checkout's page on panelSite(options) and a browser, with `realLine` the
// "bench" line's ptzsim as site.camera. options may be a function of the
// site's folder, for files the configuration names.
export function panelForCases(prefix, options = {}) {
  return siteForCases(prefix, async (site) => {
    const { realLine = false, ...rest } = typeof options === 'function' ? options(site.dir) : options;
    if (realLine) site.camera = await SimulatedCamera.start(site.dir, 'bench');
    site.gateway = await Gateway.start(site.dir, panelSite({ webRoot, device: site.camera?.device, ...rest }));
    site.browser = await launchBrowser();
  });
}
