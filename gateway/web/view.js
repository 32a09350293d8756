// Where the camera points, as the gateway's camera model estimates it: pan
// on a circle (0 degrees at the top, right is clockwise), tilt on an arc
// from -90 (bottom) to +90 (top).

const needleLength = 46;

// The horizontal field of view as a wedge around the pan needle.
function fovWedge(pan, hfov) {
  const half = Math.min(hfov ?? 0, 359) * Math.PI / 360;
  if (!(half > 0)) return '';
  const point = (a) => `${(50 * Math.sin(a)).toFixed(2)} ${(-50 * Math.cos(a)).toFixed(2)}`;
  return `M 0 0 L ${point(pan - half)} A 50 50 0 ${half > Math.PI / 2 ? 1 : 0} 1 ${point(pan + half)} Z`;
}

export function drawPosition(svg, position) {
  const pan = (position?.pan ?? 0) * Math.PI / 180;
  const tilt = (position?.tilt ?? 0) * Math.PI / 180;
  const panNeedle = svg.querySelector('#pan-needle');
  panNeedle.setAttribute('x2', (needleLength * Math.sin(pan)).toFixed(2));
  panNeedle.setAttribute('y2', (-needleLength * Math.cos(pan)).toFixed(2));
  const tiltNeedle = svg.querySelector('#tilt-needle');
  tiltNeedle.setAttribute('x2', (needleLength * Math.cos(tilt)).toFixed(2));
  tiltNeedle.setAttribute('y2', (-needleLength * Math.sin(tilt)).toFixed(2));
  svg.querySelector('#pan-fov').setAttribute('d', fovWedge(pan, position?.hfov));
  const zoom = position?.hfov ? `, zoom ${(position.zoom ?? 0).toFixed(2)}, ${position.hfov.toFixed(1)} degrees wide` : '';
  svg.querySelector('#view-text').textContent =
    `Pan ${(position?.pan ?? 0).toFixed(1)} degrees, tilt ${(position?.tilt ?? 0).toFixed(1)} degrees${zoom}`;
}
