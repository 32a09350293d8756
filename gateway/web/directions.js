// The gateway's direction words, as GET /api/directions lists them: the
// pad's buttons and the keys' diagonals read them from here. pan and tilt
// are the signs of the move (right and up positive). The page adds only how
// a word looks: its arrow and its spoken label.

export let directions = [];

const arrows = {
  '-1 1': '\u2196', '0 1': '\u2191', '1 1': '\u2197',
  '-1 0': '\u2190', '1 0': '\u2192',
  '-1 -1': '\u2199', '0 -1': '\u2193', '1 -1': '\u2198',
};

// "up-left" reads "Up and left".
function spoken(name) {
  const text = name.split('-').join(' and ');
  return text.charAt(0).toUpperCase() + text.slice(1);
}

// Takes the gateway's list; rows the page cannot draw (no sign, or not a
// one-step sign on each axis) are left out rather than drawn wrong.
export function setDirections(list) {
  directions = list
    .filter((d) => typeof d.name === 'string' && `${d.pan} ${d.tilt}` in arrows)
    .map((d) => ({ name: d.name, pan: d.pan, tilt: d.tilt, label: spoken(d.name), arrow: arrows[`${d.pan} ${d.tilt}`] }));
  return directions;
}

// The zoom words, in the gateway's order: { name, label, text }.
export let zooms = [];

export function setZooms(list) {
  zooms = list
    .filter((d) => typeof d.name === 'string' && d.pan === 0 && d.tilt === 0 && Math.abs(d.zoom) === 1)
    .map((d) => ({ name: d.name, label: spoken(d.name.replace('-', ' ')), text: d.zoom > 0 ? 'Zoom +' : 'Zoom \u2212' }));
  return zooms;
}

// The direction of summed pan and tilt signs; null when they cancel out.
export function directionOf(pan, tilt) {
  return directions.find((d) => d.pan === Math.sign(pan) && d.tilt === Math.sign(tilt))?.name ?? null;
}

export function labelOf(name) {
  return spoken(name).toLowerCase();
}
