// The panel's test site: a real line over a socat pair (when there is a
// device) with "dock" on it, and simulated lines filled up to `cameras`
// cameras in all, the first of them "gate" and one with a name too long
// for the camera list.
export const longName = 'warehouse_loading_bay_east_corner_ptz2';
const simulatedLines = ['north', 'south', 'yard', 'car-park'];

export function panelSite({ webRoot, device, server = '', listen = '127.0.0.1:0', cameras = 40 }) {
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
  return text;
}
