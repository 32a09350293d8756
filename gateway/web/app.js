// The control panel: a camera list, the pad, speeds, presets, a tour
// editor, aux switches, the camera model's view and the frame log, all kept
// up to date from the gateway's event stream.
import { Gateway } from './api.js';
import { Pad, holdTimeoutMs } from './pad.js';
import { drawPosition } from './view.js';

const $ = (id) => document.getElementById(id);
const logLimit = 200;
const pollMs = 250;

const state = {
  cameras: new Map(),  // name -> the gateway's camera object
  lines: new Map(),    // name -> the gateway's line object
  selected: null,
  tours: new Map(),    // name -> the steps being edited
  aux: new Map(),      // name -> {13: bool, ...}, as this page last set them
  held: [],            // frames that arrived while the log was paused
  paused: false,
};

const gateway = new Gateway(askToken);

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
  $('error').textContent = error?.message ?? String(error);
  clearTimeout(errorTimer);
  errorTimer = setTimeout(() => { $('error').textContent = ''; }, 6000);
}

// Runs an API call; a failure is shown, never thrown at an event handler.
async function act(call) {
  try {
    return await call();
  } catch (error) {
    showError(error);
    return undefined;
  }
}

function askToken() {
  const dialog = $('token-dialog');
  $('token-input').value = '';
  dialog.showModal();
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => resolve($('token-input').value), { once: true });
  });
}

function confirmDialog(text, okLabel) {
  $('confirm-text').textContent = text;
  $('confirm-ok').textContent = okLabel;
  const dialog = $('confirm-dialog');
  dialog.returnValue = '';
  dialog.showModal();
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => resolve(dialog.returnValue === 'ok'), { once: true });
  });
}

function renameDialog(label, current) {
  $('rename-label').textContent = label;
  $('rename-input').value = current ?? '';
  const dialog = $('rename-dialog');
  dialog.returnValue = '';
  dialog.showModal();
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => {
      resolve(dialog.returnValue === 'ok' ? $('rename-input').value.trim() : null);
    }, { once: true });
  });
}

function activityText(camera) {
  if (camera.activity === 'moving') return `moving ${camera.direction ?? ''}`.trim();
  if (camera.activity === 'touring') {
    const step = camera.tour?.step;
    return step === undefined || step === null ? 'touring' : `touring, step ${step + 1}`;
  }
  return 'idle';
}

// --- Camera list ---------------------------------------------------------

function renderCameraList() {
  const byLine = new Map();
  for (const camera of state.cameras.values()) {
    if (!byLine.has(camera.line)) byLine.set(camera.line, []);
    byLine.get(camera.line).push(camera);
  }
  const groups = [];
  for (const [lineName, cameras] of byLine) {
    const line = state.lines.get(lineName);
    const lineState = line?.state ?? 'unknown';
    const items = cameras.map((camera) => element('li', {},
      element('button', {
        type: 'button',
        class: 'camera-button',
        'aria-current': camera.name === state.selected ? 'true' : null,
        dataset: { camera: camera.name },
        onclick: () => select(camera.name),
      },
      element('span', { class: 'camera-title' }, camera.name),
      element('span', { class: `badge ${camera.activity}` }, activityText(camera)))));
    groups.push(element('section', { class: 'line', dataset: { line: lineName } },
      element('h3', {}, lineName, ' ',
        element('span', { class: `badge line-${lineState}`, dataset: { lineState } }, lineState)),
      element('ul', {}, ...items)));
  }
  $('camera-list').replaceChildren(...groups);
}

// --- The selected camera ---------------------------------------------------

function selectedCamera() {
  return state.cameras.get(state.selected);
}

function renderCamera() {
  const camera = selectedCamera();
  $('camera').hidden = !camera;
  if (!camera) return;
  $('camera-name').textContent = camera.name;
  const status = $('camera-state');
  status.textContent = activityText(camera);
  status.className = `badge ${camera.activity}`;
  const line = state.lines.get(camera.line);
  $('camera-where').textContent =
    `line ${camera.line} (${line?.state ?? 'unknown'}), address ${camera.address}`;
  renderSpeed(camera);
  drawPosition($('view'), camera.position);
  renderPresets(camera);
  renderTour(camera);
  renderAux(camera);
}

function renderSpeed(camera) {
  for (const axis of ['pan', 'tilt']) {
    const input = $(`${axis}-speed`);
    // A slider being dragged keeps its own value.
    if (document.activeElement !== input) input.value = camera.speed[axis];
    const byte = camera.speed[`${axis}_byte`];
    $(`${axis}-speed-value`).textContent =
      `${input.value}, frame byte ${byte === undefined ? '?' : byte}`;
  }
}

let speedTimer = null;
function onSpeedInput() {
  const camera = selectedCamera();
  if (!camera) return;
  for (const axis of ['pan', 'tilt']) {
    $(`${axis}-speed-value`).textContent = `${$(`${axis}-speed`).value}, frame byte …`;
  }
  clearTimeout(speedTimer);
  speedTimer = setTimeout(() => act(async () => {
    await gateway.setSpeed(camera.name, Number($('pan-speed').value), Number($('tilt-speed').value));
    await refresh(camera.name);
  }), 150);
}

function renderPresets(camera) {
  const items = Object.entries(camera.presets ?? {})
    .sort(([a], [b]) => Number(a) - Number(b))
    .map(([number, label]) => element('li', { class: 'preset', dataset: { preset: number } },
      element('span', { class: 'preset-number' }, number),
      element('span', { class: 'preset-name' }, label || `preset ${number}`),
      element('button', {
        type: 'button', 'aria-label': `Go to preset ${number} ${label}`,
        onclick: () => act(() => gateway.gotoPreset(camera.name, number)),
      }, 'Go'),
      element('button', {
        type: 'button', 'aria-label': `Store preset ${number} ${label}`,
        onclick: () => storePreset(camera, Number(number), label),
      }, 'Store'),
      element('button', {
        type: 'button', 'aria-label': `Rename preset ${number} ${label}`,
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
    onclick: () => { steps.splice(index, 1); renderTour(camera); },
  }, '\u00d7'))));
  const body = $('tour-steps').tBodies[0];
  // Keep a field being typed in: only rebuild when the shape changed.
  if (body.contains(document.activeElement) && body.rows.length === rows.length) {
    for (const [index, row] of [...body.rows].entries()) {
      row.className = index === running ? 'running' : '';
      if (index === running) row.setAttribute('aria-current', 'step');
      else row.removeAttribute('aria-current');
    }
    return;
  }
  body.replaceChildren(...rows);
}

function renderAux(camera) {
  const switches = state.aux.get(camera.name) ?? {};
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

function appendLog(entries) {
  const log = $('frame-log');
  for (const entry of entries) {
    const item = entry.kind === 'frame'
      ? element('li', { class: entry.bad ? 'bad' : '' },
        element('span', { class: 'log-who' }, `${entry.camera ?? `address ${entry.address}`}`),
        element('span', { class: 'log-words' }, entry.words ?? ''),
        element('code', { class: 'log-hex' }, entry.hex ?? ''))
      : element('li', { class: 'bad' },
        element('span', { class: 'log-who' }, `line ${entry.line}`),
        element('span', { class: 'log-words' }, entry.message));
    log.prepend(item);
  }
  while (log.children.length > logLimit) log.lastChild.remove();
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
  state.cameras.set(camera.name, camera);
  renderCameraList();
  if (camera.name === state.selected) renderCamera();
}

async function refresh(name) {
  updateCamera(await gateway.camera(name));
}

function onEvent(event) {
  switch (event.type) {
  case 'camera':
    updateCamera(event.camera);
    break;
  case 'line':
    state.lines.set(event.line.name, event.line);
    renderCameraList();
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
  if (camera && camera.activity !== 'idle' && !document.hidden) {
    gateway.camera(camera.name).then(updateCamera, () => {});
  }
}, pollMs);

function select(name) {
  state.selected = name;
  history.replaceState(null, '', `#${encodeURIComponent(name)}`);
  renderCameraList();
  renderCamera();
}

// --- Wiring ----------------------------------------------------------------

const pad = new Pad($('pad'), $('stop'), {
  start: (direction) => {
    const camera = selectedCamera();
    if (!camera) return Promise.resolve();
    return act(() => gateway.move(camera.name, direction, Number($('pan-speed').value),
      Number($('tilt-speed').value), holdTimeoutMs));
  },
  stop: () => {
    const camera = selectedCamera();
    return camera ? act(() => gateway.stop(camera.name)) : Promise.resolve();
  },
});

function typingTarget(target) {
  return target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement ||
    target instanceof HTMLSelectElement || target?.closest?.('dialog[open]');
}

for (const type of ['keydown', 'keyup']) {
  document.addEventListener(type, (event) => {
    if (typingTarget(event.target) || !selectedCamera()) return;
    if (pad.key(event)) event.preventDefault();
  });
}

$('pan-speed').addEventListener('input', onSpeedInput);
$('tilt-speed').addEventListener('input', onSpeedInput);
$('log-pause').addEventListener('click', togglePause);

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
});
$('tour-start').addEventListener('click', () => {
  const camera = selectedCamera();
  if (!camera) return;
  if (!$('tour-steps').closest('section').querySelector('tbody').querySelectorAll('input:invalid').length) {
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
    const switches = state.aux.get(camera.name) ?? {};
    const on = button.getAttribute('aria-pressed') !== 'true';
    act(async () => {
      await gateway.aux(camera.name, button.dataset.aux, on);
      switches[button.dataset.aux] = on;
      state.aux.set(camera.name, switches);
      renderAux(camera);
    });
  });
}

async function start() {
  const [cameras, lines] = await Promise.all([gateway.cameras(), gateway.lines()]);
  for (const line of lines) state.lines.set(line.name, line);
  for (const camera of cameras) state.cameras.set(camera.name, camera);
  const wanted = decodeURIComponent(location.hash.slice(1));
  select(state.cameras.has(wanted) ? wanted : cameras[0]?.name ?? null);
  gateway.listen(onEvent, (linkState) => {
    const badge = $('link-state');
    badge.textContent = linkState === 'up' ? 'connected' : 'reconnecting';
    badge.className = `badge link-${linkState}`;
  });
}

start().catch(showError);
