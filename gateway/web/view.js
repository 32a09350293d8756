// Where the camera points, as the gateway's camera model estimates it: pan
// on a circle (0 degrees at the top, right is clockwise), tilt on an arc
// from -90 (bottom) to +90 (top).

const needleLength = 46;

export function drawPosition(svg, position) {
  const pan = (position?.pan ?? 0) * Math.PI / 180;
  const tilt = (position?.tilt ?? 0) * Math.PI / 180;
  const panNeedle = svg.querySelector('#pan-needle');
  panNeedle.setAttribute('x2', (needleLength * Math.sin(pan)).toFixed(2));
  panNeedle.setAttribute('y2', (-needleLength * Math.cos(pan)).toFixed(2));
  const tiltNeedle = svg.querySelector('#tilt-needle');
  tiltNeedle.setAttribute('x2', (needleLength * Math.cos(tilt)).toFixed(2));
  tiltNeedle.setAttribute('y2', (-needleLength * Math.sin(tilt)).toFixed(2));
  svg.querySelector('#view-text').textContent =
    `Pan ${(position?.pan ?? 0).toFixed(1)} degrees, tilt ${(position?.tilt ?? 0).toFixed(1)} degrees`;
}
