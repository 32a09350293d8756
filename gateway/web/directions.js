// The gateway's direction words, the one list the page knows them from:
// the pad's buttons, the keys' diagonals and the activity text all read it.
// pan and tilt are the signs of the move (right and up positive).

export const directions = [
  { name: 'up-left', label: 'Up and left', arrow: '\u2196', pan: -1, tilt: 1 },
  { name: 'up', label: 'Up', arrow: '\u2191', pan: 0, tilt: 1 },
  { name: 'up-right', label: 'Up and right', arrow: '\u2197', pan: 1, tilt: 1 },
  { name: 'left', label: 'Left', arrow: '\u2190', pan: -1, tilt: 0 },
  { name: 'right', label: 'Right', arrow: '\u2192', pan: 1, tilt: 0 },
  { name: 'down-left', label: 'Down and left', arrow: '\u2199', pan: -1, tilt: -1 },
  { name: 'down', label: 'Down', arrow: '\u2193', pan: 0, tilt: -1 },
  { name: 'down-right', label: 'Down and right', arrow: '\u2198', pan: 1, tilt: -1 },
];

// The direction of summed pan and tilt signs; null when they cancel out.
export function directionOf(pan, tilt) {
  return directions.find((d) => d.pan === Math.sign(pan) && d.tilt === Math.sign(tilt))?.name ?? null;
}

export function labelOf(name) {
  return directions.find((d) => d.name === name)?.label.toLowerCase() ?? name;
}
