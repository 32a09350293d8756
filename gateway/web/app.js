// The control panel: a camera list, the pad, speeds, presets, a tour
// editor, aux switches, the camera model's view and the frame log, all kept
// up to date from the gateway's event stream.
import { Gateway, SignedOut, unreachable } from './api.js';
import { Controllers, heldBy, permits, refusalText } from './control.js';
import { labelOf, setDirections } from './directions.js';
import { Pad, holdTimeoutMs } from './pad.js';
import { SignIn, nobody } from './signin.js';
import { drawPosition } from './view.js';

const $ = (id) => document.getElementById(id);
const logLimit = 200;
const pollMs = 250;

const state = {
  cameras: new Map(),  // name -> the gateway's camera object
  lines: new Map(),    // name -> the gateway's line object
  rows: new Map(),     // camera name -> its button in the list
  groups: new Map(),   // line name -> its <details> in the list
  selected: null,
  tours: new Map(),    // name -> the steps being edited
  held: [],            // frames that arrived while the log was paused
  paused: false,
  stream: 'connecting',  // the event stream: 'connecting', 'up' or 'down'
  auth: 'ok',            // 'ok', 'signing-in' or 'signed-out'
  get link() { return this.auth === 'ok' ? this.stream : this.auth; },
  listening: false,
  moving: null,        // the camera the pad's move went to
  speedEdit: 0,        // speed changes typed here and not yet at the gateway
  presetsShown: null,  // the presets the grid was built from
};

const gateway = new Gateway(async (refused) => {
  setLink({ auth: 'signing-in' });
  const token = await signIn.ask(refused);
  setLink({ auth: token ? 'ok' : 'signed-out' });
  return token;
});
const controls = new Controllers();
// Who the page is changes what it may do: setLink redraws it all.
const signIn = new SignIn(gateway, () => setLink({}));
const identity = () => signIn.identity ?? nobody;

function element(tag, props = {}, ...children) {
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

let errorTimer = null;
function showError(error) {
  if (error instanceof SignedOut) return;
  $('error').textContent = heldBy(error) ? refusalText(error) : error?.message ?? String(error);
  clearTimeout(errorTimer);
  errorTimer = setTimeout(() => { $('error').textContent = ''; }, 6000);
}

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

// A dialog whose Cancel is a plain button, so Enter in its field submits.
function openDialog(dialog) {
  dialog.returnValue = '';
  dialog.showModal();
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => resolve(dialog.returnValue === 'ok'), { once: true });
  });
}

for (const button of document.querySelectorAll('dialog [data-close]')) {
  button.addEventListener('click', () => button.closest('dialog').close(button.value));
}

function confirmDialog(text, okLabel) {
  $('confirm-text').textContent = text;
  $('confirm-ok').textContent = okLabel;
  return openDialog($('confirm-dialog'));
}

async function renameDialog(label, current) {
  $('rename-label').textContent = label;
  $('rename-input').value = current ?? '';
  return await openDialog($('rename-dialog')) ? $('rename-input').value.trim() : null;
}

// What the page may claim: with the stream down, the gateway's last word
// is no longer news.
function lineState(name) {
  return state.link === 'up' ? state.lines.get(name)?.state ?? 'unknown' : 'unknown';
}

function activityText(camera) {
  if (state.link !== 'up') return 'unknown';
  if (camera.activity === 'moving') return `moving ${camera.direction ? labelOf(camera.direction) : ''}`.trim();
  if (camera.activity === 'touring') {
    const step = camera.tour?.step;
    return step === undefined || step === null ? 'touring' : `touring, step ${step + 1}`;
  }
  return 'idle';
}

function activityClass(camera) {
  return state.link === 'up' ? camera.activity : 'unknown';
}

// --- Camera list -----------------------------------------------------------

// Built once per set of cameras; events patch the rows in place.
function buildCameraList() {
  const byLine = new Map();
  for (const camera of state.cameras.values()) {
    if (!byLine.has(camera.line)) byLine.set(camera.line, []);
    byLine.get(camera.line).push(camera);
  }
  state.rows.clear();
  state.groups.clear();
  const groups = [];
  for (const [lineName, cameras] of byLine) {
    const items = cameras.map((camera) => {
      const button = element('button', {
        type: 'button',
        class: 'camera-button',
        title: camera.name,
        dataset: { camera: camera.name },
        onclick: () => select(camera.name),
      },
      element('span', { class: 'camera-title' }, camera.name),
      element('span', { class: 'holder', hidden: '' },
        element('span', { class: 'visually-hidden' }, 'controlled by '),
        element('span', { class: 'holder-name' })),
      element('span', { class: 'badge' }));
      state.rows.set(camera.name, button);
      return element('li', {}, button);
    });
    const group = element('details', { class: 'line', open: '', dataset: { line: lineName } },
      element('summary', {},
        element('span', { class: 'line-name' }, lineName),
        element('span', { class: 'badge', dataset: { lineState: '' } }),
        element('span', { class: 'line-count' })),
      element('ul', {}, ...items));
    state.groups.set(lineName, group);
    groups.push(group);
  }
  $('camera-list').replaceChildren(...groups);
  for (const name of state.rows.keys()) patchRow(name);
  for (const name of state.groups.keys()) patchLine(name);
  filterCameras();
}

function patchRow(name) {
  const button = state.rows.get(name);
  const camera = state.cameras.get(name);
  if (!button || !camera) return;
  if (name === state.selected) button.setAttribute('aria-current', 'true');
  else button.removeAttribute('aria-current');
  const badge = button.lastChild;
  const holder = state.link === 'up' ? controls.of(name)?.user ?? '' : '';
  const chip = button.querySelector('.holder');
  chip.hidden = !holder;
  chip.lastChild.textContent = holder;
  chip.title = holder && `controlled by ${holder}`;
  // The list says what, the camera's own heading says which way.
  const text = state.link === 'up' ? camera.activity : 'unknown';
  if (badge.textContent !== text) badge.textContent = text;
  badge.className = `badge ${activityClass(camera)}`;
}

function patchLine(name) {
  const group = state.groups.get(name);
  if (!group) return;
  const badge = group.querySelector('[data-line-state]');
  const shown = lineState(name);
  badge.textContent = shown;
  badge.dataset.lineState = shown;
  badge.className = `badge line-${shown}`;
}

function filterCameras() {
  const query = $('camera-filter').value.trim().toLowerCase();
  let shown = 0;
  for (const [lineName, group] of state.groups) {
    let inLine = 0;
    const rows = group.querySelectorAll('.camera-button');
    for (const button of rows) {
      const match = !query || button.dataset.camera.toLowerCase().includes(query) ||
        lineName.toLowerCase().includes(query);
      button.parentElement.hidden = !match;
      if (match) ++inLine;
    }
    group.hidden = inLine === 0;
    // A search opens the lines it found something on.
    if (query && inLine) group.open = true;
    group.querySelector('.line-count').textContent =
      query ? `${inLine} of ${rows.length}` : `${rows.length}`;
    shown += inLine;
  }
  $('camera-count').textContent = query
    ? `${shown} of ${state.cameras.size} cameras` : `${state.cameras.size} cameras`;
}

// --- The selected camera ---------------------------------------------------

function selectedCamera() {
  return state.cameras.get(state.selected);
}

function renderCamera() {
  const camera = selectedCamera();
  $('camera').hidden = !camera;
  renderBanner();
  if (!camera) return;
  $('camera-name').textContent = camera.name;
  const status = $('camera-state');
  status.textContent = activityText(camera);
  status.className = `badge ${activityClass(camera)}`;
  $('camera-where').textContent =
    `line ${camera.line} (${lineState(camera.line)}), address ${camera.address}`;
  const driver = state.link === 'up' ? controls.describe(camera.name, identity()) : null;
  $('camera-control').hidden = !driver;
  $('camera-control').textContent = driver ?? '';
  renderSpeed(camera);
  drawPosition($('view'), camera.position);
  renderPresets(camera);
  renderTour(camera);
  renderAux(camera);
  renderEnabled();
}

// Controls work only with the stream up (moves end with its session) and
// the camera's line up; the pad also waits for another driver to finish.
function renderEnabled() {
  const camera = selectedCamera();
  const usable = Boolean(camera) && state.link === 'up' && lineState(camera.line) === 'up';
  const me = identity();
  // A holder that would refuse this page's moves: nothing here may move
  // the camera, and what the pad held is dropped without a stop, which
  // would end the holder's move. A stop is always carried out.
  const holder = camera && usable ? controls.refusing(camera.name, me) : null;
  const stop = $('stop');
  for (const control of $('camera').querySelectorAll('button, input')) {
    if (control.closest('#pad') && control !== stop) continue;
    const need = control.dataset.needs;
    control.disabled = !usable || Boolean(need && !permits(me, need)) || (need === 'drive' && Boolean(holder));
  }
  if (holder) dropMove();
  pad.disabled = !usable || !permits(me, 'drive') || Boolean(holder);
  $('pad').classList.toggle('refused', Boolean(holder));
  $('pad-note').hidden = !holder;
  $('pad-note').textContent = holder
    ? `${holder.user} controls ${camera.name}: the pad is off until their hold ends. Stop still works.` : '';
}

function renderBanner() {
  const camera = selectedCamera();
  let text = '';
  if (state.link === 'signed-out') {
    text = 'Not signed in: this gateway needs a sign-in.';
  } else if (state.link === 'down') {
    text = `${unreachable} Reconnecting…`;
  } else if (state.link === 'up' && camera && lineState(camera.line) !== 'up') {
    text = `Line ${camera.line} is ${lineState(camera.line)}: ${camera.name} cannot be driven until it is back.`;
  }
  $('banner').hidden = !text;
  $('banner-text').textContent = text;
  $('sign-in').hidden = state.link !== 'signed-out';
}

function setLink(change) {
  Object.assign(state, change);
  const { link } = state;
  const badge = $('link-state');
  badge.textContent = {
    up: 'connected', down: 'reconnecting', 'signed-out': 'signed out', 'signing-in': 'signing in',
  }[link] ?? 'connecting';
  badge.className = `badge link-${link}`;
  for (const name of state.rows.keys()) patchRow(name);
  for (const name of state.groups.keys()) patchLine(name);
  renderCamera();
}

function renderSpeed(camera) {
  for (const axis of ['pan', 'tilt']) {
    const input = $(`${axis}-speed`);
    // A change made here and not yet sent keeps its value; otherwise the
    // slider shows the gateway's speed, focused or not.
    if (!state.speedEdit) input.value = camera.speed[axis];
    const byte = camera.speed[`${axis}_byte`];
    $(`${axis}-speed-value`).textContent = state.speedEdit
      ? `${input.value}, frame byte …` : `${input.value}, frame byte ${byte === undefined ? '?' : byte}`;
  }
}

let speedTimer = null;
function onSpeedInput() {
  const camera = selectedCamera();
  if (!camera) return;
  ++state.speedEdit;
  renderSpeed(camera);
  clearTimeout(speedTimer);
  speedTimer = setTimeout(sendSpeed, 150, camera.name);
}

async function sendSpeed(name) {
  clearTimeout(speedTimer);
  speedTimer = null;
  const edits = state.speedEdit;
  await act(() => gateway.setSpeed(name, Number($('pan-speed').value), Number($('tilt-speed').value)));
  // Newer edits wait for their own answer.
  if (state.speedEdit === edits) state.speedEdit = 0;
  await act(() => refresh(name));
}

function renderPresets(camera) {
  const key = JSON.stringify([camera.name, camera.presets ?? {}]);
  // Rebuilt only when they change, so a focused button stays focused.
  if (state.presetsShown === key) return;
  state.presetsShown = key;
  const items = Object.entries(camera.presets ?? {})
    .sort(([a], [b]) => Number(a) - Number(b))
    .map(([number, label]) => element('li', { class: 'preset', dataset: { preset: number } },
      element('span', { class: 'preset-number' }, number),
      element('span', { class: 'preset-name' }, label || `preset ${number}`),
      element('button', {
        type: 'button', 'aria-label': `Go to preset ${number} ${label}`, dataset: { needs: 'drive' },
        onclick: () => act(() => gateway.gotoPreset(camera.name, number)),
      }, 'Go'),
      element('button', {
        type: 'button', 'aria-label': `Store preset ${number} ${label}`, dataset: { needs: 'presets' },
        onclick: () => storePreset(camera, Number(number), label),
      }, 'Store'),
      element('button', {
        type: 'button', 'aria-label': `Rename preset ${number} ${label}`, dataset: { needs: 'presets' },
        onclick: async () => {
          const name = await renameDialog(`New name for preset ${number}`, label);
          if (name) act(async () => { await gateway.renamePreset(camera.name, number, name); await refresh(camera.name); });
        },
      }, 'Rename')));
  $('preset-grid').replaceChildren(...items);
}

async function storePreset(camera, number, label) {
  const what = label ? `preset ${number} (${label})` : `preset ${number}`;
  if (!await confirmDialog(`Store the current position of ${camera.name} as ${what}?`, 'Store')) return;
  await act(async () => {
    await gateway.storePreset(camera.name, number, label || undefined);
    await refresh(camera.name);
  });
}

function newStep(camera, preset) {
  return { preset, pan: camera.speed.pan, tilt: camera.speed.tilt, dwell: 3 };
}

function tourSteps(camera) {
  if (!state.tours.has(camera.name)) {
    const presets = Object.keys(camera.presets ?? {}).map(Number).sort((a, b) => a - b);
    const first = presets.length ? presets : [1];
    state.tours.set(camera.name, first.slice(0, 2).map((preset) => newStep(camera, preset)));
  }
  return state.tours.get(camera.name);
}

const stepFields = [
  ['preset', 1, 255, 'Preset'], ['pan', 0, 255, 'Pan speed'],
  ['tilt', 0, 255, 'Tilt speed'], ['dwell', 1, 255, 'Dwell seconds'],
];

function renderTour(camera) {
  const steps = tourSteps(camera);
  const running = camera.activity === 'touring' ? camera.tour?.step : null;
  const body = $('tour-steps').tBodies[0];
  // Same camera, same steps: mark the running one, keep the fields as typed.
  if (body.dataset.camera === camera.name && body.rows.length === steps.length) {
    for (const [index, row] of [...body.rows].entries()) {
      row.className = index === running ? 'running' : '';
      if (index === running) row.setAttribute('aria-current', 'step');
      else row.removeAttribute('aria-current');
    }
    return;
  }
  const rows = steps.map((step, index) => element('tr', {
    class: index === running ? 'running' : '',
    'aria-current': index === running ? 'step' : null,
    dataset: { step: index },
  },
  element('th', { scope: 'row' }, String(index + 1)),
  ...stepFields.map(([field, min, max, label]) => element('td', {},
    element('input', {
      type: 'number', min, max, value: step[field], required: true,
      'aria-label': `Step ${index + 1} ${label}`,
      onchange: (event) => { step[field] = Number(event.target.value); },
    }))),
  element('td', {}, element('button', {
    type: 'button', 'aria-label': `Remove step ${index + 1}`,
    onclick: () => { steps.splice(index, 1); renderTour(camera); renderEnabled(); },
  }, '\u00d7'))));
  body.dataset.camera = camera.name;
  body.replaceChildren(...rows);
}

// The gateway's aux state, whoever switched them and whenever.
function renderAux(camera) {
  const switches = camera.aux ?? {};
  for (const button of $('aux-buttons').querySelectorAll('[data-aux]')) {
    button.setAttribute('aria-pressed', switches[button.dataset.aux] ? 'true' : 'false');
  }
}

// --- Frame log -------------------------------------------------------------

function logEntry(entry) {
  if (state.paused) {
    state.held.push(entry);
    state.held.splice(0, Math.max(0, state.held.length - logLimit));
    $('log-pause').textContent = `Resume (${state.held.length} new)`;
    return;
  }
  appendLog([entry]);
}

// With "selected camera only", a frame of another camera and an error of
// another line are hidden, not dropped: unticking shows them again.
function logShows(item) {
  if (!$('log-only').checked) return true;
  const camera = selectedCamera();
  if (!camera) return true;
  return item.dataset.camera ? item.dataset.camera === camera.name : item.dataset.line === camera.line;
}

function appendLog(entries) {
  const log = $('frame-log');
  for (const entry of entries) {
    const item = entry.kind === 'frame'
      ? element('li', { class: entry.bad ? 'bad' : '', dataset: { camera: entry.camera ?? '', line: entry.line } },
        element('span', { class: 'log-who' }, `${entry.camera ?? `address ${entry.address}`}`),
        element('span', { class: 'log-words' }, entry.words ?? ''),
        element('code', { class: 'log-hex' }, entry.hex ?? ''))
      : element('li', { class: 'bad', dataset: { line: entry.line } },
        element('span', { class: 'log-who' }, `line ${entry.line}`),
        element('span', { class: 'log-words' }, entry.message));
    item.hidden = !logShows(item);
    log.prepend(item);
  }
  while (log.children.length > logLimit) log.lastChild.remove();
}

function filterLog() {
  for (const item of $('frame-log').children) item.hidden = !logShows(item);
}

function togglePause() {
  state.paused = !state.paused;
  const button = $('log-pause');
  button.setAttribute('aria-pressed', String(state.paused));
  button.textContent = state.paused ? 'Resume' : 'Pause';
  if (!state.paused) {
    appendLog(state.held);
    state.held = [];
  }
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
  case 'frame':
    logEntry({ kind: 'frame', ...event });
    break;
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
  if (name) history.replaceState(null, '', `#${encodeURIComponent(name)}`);
  patchRow(previous);
  patchRow(name);
  renderCamera();
  filterLog();
}

// --- Wiring ----------------------------------------------------------------

const pad = new Pad($('pad'), $('stop'), {
  start: (direction) => {
    state.moving ??= state.selected;
    const name = state.moving;
    if (!state.cameras.has(name)) return Promise.resolve();
    // A speed changed here and not sent yet goes with the move (which sets
    // it); otherwise the move takes the gateway's speed, whoever set it.
    let speeds = [undefined, undefined];
    if (state.speedEdit) {
      clearTimeout(speedTimer);
      speeds = [Number($('pan-speed').value), Number($('tilt-speed').value)];
      state.speedEdit = 0;
    }
    return gateway.move(name, direction, ...speeds, holdTimeoutMs).catch((error) => {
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

function dropMove() {
  pad.abandon();
  state.moving = null;
}

function typingTarget(target) {
  return target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement ||
    target instanceof HTMLSelectElement || target?.closest?.('dialog[open]');
}

// Space and Enter belong to a focused button, link or summary.
function activatable(target) {
  return Boolean(target?.closest?.('button, a[href], summary, [tabindex]'));
}

for (const type of ['keydown', 'keyup']) {
  document.addEventListener(type, (event) => {
    if (typingTarget(event.target) || !selectedCamera() || event.altKey || event.ctrlKey || event.metaKey) return;
    if (event.key === ' ') {
      if (activatable(event.target)) return;
      event.preventDefault();
      if (type === 'keydown' && !event.repeat) pad.stopAll();
      return;
    }
    if (pad.key(event)) event.preventDefault();
  });
}

$('pan-speed').addEventListener('input', onSpeedInput);
$('tilt-speed').addEventListener('input', onSpeedInput);
$('log-pause').addEventListener('click', togglePause);
$('log-only').addEventListener('change', filterLog);
$('camera-filter').addEventListener('input', filterCameras);
// Enter in the filter picks the first camera it shows.
$('camera-filter').addEventListener('keydown', (event) => {
  if (event.key !== 'Enter') return;
  const first = [...state.rows.values()].find((button) => !button.closest('[hidden]'));
  if (first) {
    select(first.dataset.camera);
    first.focus();
  }
});

$('preset-add').addEventListener('submit', (event) => {
  event.preventDefault();
  const camera = selectedCamera();
  if (camera) storePreset(camera, Number($('preset-number').value), $('preset-name').value.trim());
});

$('tour-add').addEventListener('click', () => {
  const camera = selectedCamera();
  if (!camera) return;
  const steps = tourSteps(camera);
  const last = steps[steps.length - 1];
  steps.push(last ? { ...last } : newStep(camera, 1));
  renderTour(camera);
  renderEnabled();
});
$('tour-start').addEventListener('click', () => {
  const camera = selectedCamera();
  if (!camera) return;
  if (!$('tour-steps').tBodies[0].querySelectorAll('input:invalid').length) {
    act(() => gateway.startTour(camera.name, tourSteps(camera)));
  } else {
    showError('Every step needs a preset and dwell of 1 to 255 and speeds of 0 to 255.');
  }
});
$('tour-stop').addEventListener('click', () => {
  const camera = selectedCamera();
  if (camera) act(() => gateway.stopTour(camera.name));
});

for (const button of $('aux-buttons').querySelectorAll('[data-aux]')) {
  button.addEventListener('click', () => {
    const camera = selectedCamera();
    if (!camera) return;
    const on = button.getAttribute('aria-pressed') !== 'true';
    act(async () => {
      await gateway.aux(camera.name, button.dataset.aux, on);
      await refresh(camera.name);
    });
  });
}

async function start() {
  const [cameras, lines, directions] = await Promise.all([
    gateway.cameras(), gateway.lines(), gateway.directions(), signIn.refresh()]);
  pad.build(setDirections(directions));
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
  });
}

$('sign-in').addEventListener('click', () => start().catch(showError));
start().catch(showError);
