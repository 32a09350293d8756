// What every part of the panel reads: the page's elements, its state, who
// controls each camera, and how the gateway's words are shown while the
// event stream is down.
import { SignedOut } from './api.js';
import { Controllers, heldBy, refusalText } from './control.js';
import { labelOf } from './directions.js';

export const $ = (id) => document.getElementById(id);

export const state = {
  cameras: new Map(),  // name -> the gateway's camera object
  lines: new Map(),    // name -> the gateway's line object
  rows: new Map(),     // camera name -> its button in the list
  groups: new Map(),   // line name -> its <details> in the list
  selected: null,
  tours: new Map(),    // camera name -> its tour edit (tours.js)
  held: [],            // frames that arrived while the log was paused
  paused: false,
  stream: 'connecting',  // the event stream: 'connecting', 'up' or 'down'
  auth: 'ok',            // 'ok', 'signing-in' or 'signed-out'
  get link() { return this.auth === 'ok' ? this.stream : this.auth; },
  listening: false,
  stalled: false,      // the stream is open and its replies are late
  moving: null,        // the camera the pad's move went to
  speedEdit: 0,        // speed changes typed here and not yet at the gateway
  presetsShown: null,  // the presets the grid was built from
  fixes: new Map(),    // camera name -> {time, what}: its last preset call seen
};

export const controls = new Controllers();

export function element(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (key === 'class') node.className = value;
    else if (key === 'dataset') Object.assign(node.dataset, value);
    else if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
    else if (value !== undefined && value !== null && value !== false) node.setAttribute(key, value);
  }
  node.append(...children);
  return node;
}

// A name inside a sentence the page shows as text (a dialog's): isolated
// so that its own direction marks stay inside it. In markup, <bdi>.
export const isolated = (name) => `\u2068${name}\u2069`;

// A name field that the gateway measures in UTF-8 bytes, as it is sent
// (trimmed): the count shown, and over the limit the field is invalid.
const encoder = new TextEncoder();
export function fitBytes(input) {
  const limit = Number(input.dataset.bytes);
  const bytes = encoder.encode(input.value.trim()).length;
  const size = input.getAttribute('aria-describedby')?.split(' ')[0];
  if (size) $(size).textContent = `${bytes} of ${limit} bytes`;
  input.setCustomValidity(bytes > limit ? `The name is ${bytes} bytes in UTF-8; the gateway takes ${limit} at most.` : '');
}
for (const input of document.querySelectorAll('input[data-bytes]')) {
  input.addEventListener('input', () => fitBytes(input));
  fitBytes(input);
}

let errorTimer = null;
export function showError(error) {
  if (error instanceof SignedOut) return;
  // The banner says it already.
  if (error?.status === 0 && state.link === 'down') return;
  $('error').textContent = heldBy(error) ? refusalText(error) : error?.message ?? String(error);
  clearTimeout(errorTimer);
  errorTimer = setTimeout(() => { $('error').textContent = ''; }, 6000);
}

export function selectedCamera() {
  return state.cameras.get(state.selected);
}

// What the page may claim: with the stream down, the gateway's last word
// is no longer news.
export function lineState(name) {
  return state.link === 'up' ? state.lines.get(name)?.state ?? 'unknown' : 'unknown';
}

export function activityText(camera) {
  if (state.link !== 'up') return 'unknown';
  if (camera.activity === 'moving') return `moving ${camera.direction ? labelOf(camera.direction) : ''}`.trim();
  if (camera.activity === 'touring') {
    const step = camera.tour?.step;
    return step === undefined || step === null ? 'touring' : `touring, step ${step + 1}`;
  }
  return 'idle';
}

export function activityClass(camera) {
  return state.link === 'up' ? camera.activity : 'unknown';
}
