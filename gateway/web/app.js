// The control panel: a camera list, the pad, speeds, presets, a tour
// editor, aux switches, the camera model's view and the frame log, all kept
// up to date from the gateway's event stream. This file owns the gateway,
// the sign-in and the pad, and hands events to the views.
import { Gateway, unreachable } from './api.js';
import { controllerOf, heldBy, permits } from './control.js';
import { renderCamera, takeSpeedEdit, wireCamera } from './camera.js';
import {
  adjacentCamera, buildCameraList, filterCameras, firstShownRow, onPick, patchAll, patchLine, patchRow,
  walkList,
} from './cameralist.js';
import { setDirections, setZooms } from './directions.js';
import { filterLog, logEntry } from './framelog.js';
import { GamepadSteering } from './gamepad.js';
import { Pad, holdTimeoutMs } from './pad.js';
import { $, controls, selectedCamera, showError, state } from './page.js';
import { SignIn, nobody } from './signin.js';

const pollMs = 250;

const gateway = new Gateway(async (refused) => {
  setLink({ auth: 'signing-in' });
  const token = await signIn.ask(refused);
  setLink({ auth: token ? 'ok' : 'signed-out' });
  return token;
});
// Who the page is changes what it may do: setLink redraws it all.
const signIn = new SignIn(gateway, () => setLink({}));
const identity = () => controllerOf(signIn.identity ?? nobody, gateway.session);

// Runs an API call; a failure is shown, never thrown at an event handler.
async function act(call) {
  try {
    return await call();
  } catch (error) {
    showError(error);
    // Refused by a holder the page did not know of: the camera's control
    // field greys what would be refused next.
    const camera = selectedCamera();
    if (heldBy(error) && camera) gateway.camera(camera.name).then(updateCamera, () => {});
    return undefined;
  }
}

function setLink(change) {
  Object.assign(state, change);
  const { link } = state;
  const badge = $('link-state');
  const stalled = link === 'up' && state.stalled;
  badge.textContent = stalled ? 'stalled: no replies' : {
    up: 'connected', down: 'reconnecting', 'signed-out': 'signed out', 'signing-in': 'signing in',
  }[link] ?? 'connecting';
  badge.className = `badge link-${stalled ? 'down' : link}`;
  if (link === 'down' && $('error').textContent === unreachable) $('error').textContent = '';
  patchAll();
  renderCamera();
}

// --- Events and polling ------------------------------------------------------

function updateCamera(camera) {
  controls.fromCamera(camera);
  const known = state.cameras.has(camera.name);
  state.cameras.set(camera.name, camera);
  if (known) patchRow(camera.name);
  else buildCameraList();
  if (camera.name === state.selected) renderCamera();
}

async function refresh(name) {
  updateCamera(await gateway.camera(name));
}

function onEvent(event) {
  switch (event.type) {
  case 'hello':
    controls.clear();
    break;
  case 'control':
    controls.set(event.camera, event.control);
    patchRow(event.camera);
    if (event.camera === state.selected) renderCamera();
    break;
  case 'camera':
    updateCamera(event.camera);
    break;
  case 'line':
    state.lines.set(event.line.name, event.line);
    patchLine(event.line.name);
    for (const camera of state.cameras.values()) {
      if (camera.line === event.line.name) patchRow(camera.name);
    }
    renderCamera();
    break;
  case 'frame': {
    logEntry({ kind: 'frame', ...event });
    const call = event.words?.match(/^go to preset (\d+)/);
    if (call && event.camera) {
      state.fixes.set(event.camera, { time: Date.now(), what: `preset ${call[1]} call` });
      if (event.camera === state.selected) renderCamera();
    }
    break;
  }
  case 'line_error':
    logEntry({ kind: 'error', ...event });
    break;
  default:
    break;
  }
}

// The model's position changes without events while a camera moves.
setInterval(() => {
  const camera = selectedCamera();
  if (camera && camera.activity !== 'idle' && state.link === 'up' && !document.hidden) {
    gateway.camera(camera.name).then(updateCamera, () => {});
  }
}, pollMs);

function select(name) {
  // What the pad was moving stops; the new camera moves only when pressed.
  if (name !== state.selected) pad.stopAll(false);
  const previous = state.selected;
  state.selected = name;
  if (name && location.hash !== `#${encodeURIComponent(name)}`) {
    history.replaceState(null, '', `#${encodeURIComponent(name)}`);
  }
  state.rows.get(name)?.scrollIntoView({ block: 'nearest' });
  patchRow(previous);
  patchRow(name);
  renderCamera();
  filterLog();
}

// --- The pad and the keys ----------------------------------------------------

const pad = new Pad($('pad'), $('stop'), {
  start: (direction, press) => {
    state.moving ??= state.selected;
    const name = state.moving;
    if (!state.cameras.has(name)) return Promise.resolve();
    // A stick's move carries the stick's speeds.
    const speeds = pad.source === 'gamepad' && stickSpeeds ? stickSpeeds : takeSpeedEdit();
    return gateway.move(name, direction, ...speeds, holdTimeoutMs, press).catch((error) => {
      // A late renewal ptzd dropped: the move goes on as a new press.
      if (error.status === 410) {
        pad.pressAgain();
        return;
      }
      // Refused: no renewal, and no stop either, which would end the
      // holder's move; the gateway's answer says who holds it.
      if (heldBy(error)) {
        dropMove();
        gateway.camera(name).then(updateCamera, () => {});
      }
      showError(error);
    });
  },
  stop: () => {
    const name = state.moving ?? state.selected;
    state.moving = null;
    return state.cameras.has(name) ? act(() => gateway.stop(name)) : Promise.resolve();
  },
});

let stickSpeeds = null;
new GamepadSteering(pad, (speeds) => { stickSpeeds = speeds; });

function dropMove() {
  pad.abandon();
  state.moving = null;
}

// Fields that take typed text keep every key; a checkbox, a slider or a
// button does not, and Space stops there as anywhere else.
const keyedInputs = new Set(['button', 'checkbox', 'radio', 'range', 'color', 'submit', 'reset', 'file', 'image']);
function textField(target) {
  if (target instanceof HTMLInputElement) return !keyedInputs.has(target.type);
  return target instanceof HTMLTextAreaElement || target instanceof HTMLSelectElement ||
    Boolean(target?.isContentEditable);
}

// Stops every camera the list shows; the gateway refuses (and the page
// says nothing of) those this user may not stop.
function stopAll() {
  pad.stopAll(false);
  state.moving = null;
  for (const name of state.cameras.keys()) gateway.stop(name).catch(() => {});
}

// The desk's keys besides the pad's arrows, on keydown; true when taken.
function deskKey(event) {
  const camera = selectedCamera();
  if (event.key === ' ') {
    if (!event.repeat) {
      if (event.shiftKey && permits(identity(), 'stop')) stopAll();
      else if (camera) pad.stopAll();
    }
    return true;
  }
  if (event.key === '?') {
    $('keys-dialog').showModal();
    return true;
  }
  if (event.key === '[' || event.key === ']') {
    const next = adjacentCamera(state.selected, event.key === ']' ? 1 : -1);
    if (next) select(next);
    return true;
  }
  if (/^[1-9]$/.test(event.key) && camera && !event.repeat) {
    if (permits(identity(), 'drive')) act(() => gateway.gotoPreset(camera.name, Number(event.key)));
    return true;
  }
  return false;
}

// Captured before any control sees it: Space never reaches a focused
// button (whose click would repeat what it did), and arrows in the camera
// list walk it instead of steering.
for (const type of ['keydown', 'keyup']) {
  document.addEventListener(type, (event) => {
    if (textField(event.target) || event.target?.closest?.('dialog[open]')) return;
    if (event.altKey || event.ctrlKey || event.metaKey) return;
    if (event.key === ' ') event.preventDefault();
    if (type === 'keydown' && event.target?.closest?.('#camera-list') && walkList(event)) {
      event.preventDefault();
      return;
    }
    if (type === 'keydown' && deskKey(event)) {
      event.preventDefault();
      return;
    }
    if (selectedCamera() && pad.key(event)) event.preventDefault();
  }, { capture: true });
}

// --- Wiring ------------------------------------------------------------------

wireCamera({ gateway, act, refresh, identity, pad, dropMove });
$('stop-fixed').addEventListener('click', () => pad.stopAll());
new IntersectionObserver(([entry]) => {
  $('stop-fixed').classList.toggle('shown', entry.intersectionRatio < 1 && Boolean(selectedCamera()));
}, { threshold: 1 }).observe($('stop'));
$('stop-all').addEventListener('click', stopAll);
$('keys-help').addEventListener('click', () => $('keys-dialog').showModal());
// A camera's link opened in this tab again picks that camera.
window.addEventListener('hashchange', () => {
  const wanted = decodeURIComponent(location.hash.slice(1));
  if (state.cameras.has(wanted)) select(wanted);
});
onPick(select);
$('camera-filter').addEventListener('input', filterCameras);
// Enter in the filter picks the first camera it shows.
$('camera-filter').addEventListener('keydown', (event) => {
  if (event.key !== 'Enter') return;
  const first = firstShownRow();
  if (first) {
    select(first.dataset.camera);
    first.focus();
  }
});

async function start() {
  const [cameras, lines, directions] = await Promise.all([
    gateway.cameras(), gateway.lines(), gateway.directions(), signIn.refresh()]);
  pad.build(setDirections(directions));
  setZooms(directions);
  for (const line of lines) state.lines.set(line.name, line);
  state.cameras.clear();
  for (const camera of cameras) state.cameras.set(camera.name, camera);
  buildCameraList();
  const wanted = decodeURIComponent(location.hash.slice(1));
  select(state.cameras.has(wanted) ? wanted : cameras[0]?.name ?? null);
  if (state.listening) return;
  state.listening = true;
  gateway.listen(onEvent, (stream) => {
    // Browsers hide why a WebSocket was refused: one API call tells a
    // token the gateway no longer takes (and asks for it) from a gateway
    // that is away.
    if (stream === 'down' && state.stream === 'up') gateway.lines().catch(() => {});
    setLink({ stream });
  }, (stalled) => {
    pad.stalled = stalled;
    setLink({ stalled });
  });
}

$('sign-in').addEventListener('click', () => start().catch(showError));
start().catch(showError);
