// The selected camera: its heading, what may be pressed, the banner, the
// picture, the speed sliders, the presets, the tour editor and the aux switches.
import { unreachable } from './api.js';
import { permits, shownName } from './control.js';
import { confirmDialog, renameDialog } from './dialogs.js';
import {
  $, activityClass, activityText, controls, element, isolated, lineState, selectedCamera, showError, state,
} from './page.js';
import { keepPresetPicture, presetPicture, renderPicture, wirePicture } from './picture.js';
import { zooms } from './directions.js';
import { renderTour, wireTour } from './tours.js';
import { drawPosition } from './view.js';

// What this view acts through, handed over once by app.js, which owns
// them: { gateway, act, refresh, identity, pad, dropMove }.
let panel = null;

export function renderCamera() {
  const camera = selectedCamera();
  $('camera').hidden = !camera;
  renderBanner();
  if (!camera) {
    renderPicture(null);
    return;
  }
  $('camera-name').replaceChildren(element('bdi', {}, camera.name));
  $('stop-fixed').replaceChildren('Stop', element('span', { class: 'visually-hidden' }, ' ', element('bdi', {}, camera.name)));
  const status = $('camera-state');
  status.textContent = activityText(camera);
  status.className = `badge ${activityClass(camera)}`;
  $('camera-where').replaceChildren('line ', element('bdi', {}, camera.line),
    ` (${lineState(camera.line)}), address ${camera.address}`);
  const driver = state.link === 'up' ? controls.describe(camera.name, panel.identity()) : null;
  $('camera-control').hidden = !driver;
  $('camera-control').textContent = driver ?? '';
  renderSpeed(camera);
  renderLens(camera);
  drawPosition($('view'), camera.position);
  renderFix(camera);
  renderPresets(camera);
  renderTour(camera);
  renderAux(camera);
  renderEnabled();
  renderPicture(camera);
}

// The zoom buttons and one for each function the site named on this camera,
// in code order; built again only when they change.
let lensKey = null;
function renderLens(camera) {
  const functions = Object.entries(camera.functions ?? {}).sort((a, b) => a[1] - b[1])
    .map(([name]) => ({ name, text: name, label: name.replaceAll('-', ' ') }));
  const items = [...zooms, ...functions];
  const key = JSON.stringify(items);
  if (key === lensKey) return;
  lensKey = key;
  panel.pad.buildExtras($('lens'), items);
}

// Controls work only with the stream up (moves end with its session) and
// the camera's line up; the pad also waits for another driver to finish.
function renderEnabled() {
  const camera = selectedCamera();
  const usable = Boolean(camera) && state.link === 'up' && lineState(camera.line) === 'up';
  const me = panel.identity();
  // A holder that would refuse this page's moves: nothing here may move
  // the camera, and what the pad held is dropped without a stop, which
  // would end the holder's move. A stop is always carried out.
  const holder = camera && usable ? controls.refusing(camera.name, me) : null;
  const stop = $('stop');
  for (const control of [...$('camera').querySelectorAll('button, input'), $('stop-fixed')]) {
    if (control.closest('#pad, #lens') && control !== stop) continue;
    const need = control.dataset.needs;
    control.disabled = !usable || Boolean(need && !permits(me, need)) || (need === 'drive' && Boolean(holder));
  }
  if (holder) panel.dropMove();
  panel.pad.disabled = !usable || !permits(me, 'drive') || Boolean(holder);
  $('pad').classList.toggle('refused', Boolean(holder));
  $('lens').classList.toggle('refused', Boolean(holder));
  $('stop-all').disabled = state.link !== 'up' || !permits(me, 'stop');
  const viewer = usable && !permits(me, 'drive');
  $('pad-note').hidden = !holder && !viewer;
  if (holder) {
    $('pad-note').replaceChildren(element('bdi', {}, shownName(holder.user)), ' controls ', element('bdi', {}, camera.name),
      ': the pad is off until their hold ends. Stop still works.');
  } else if (viewer) {
    $('pad-note').replaceChildren(`You are signed in as a ${me.role}: ${me.role}s watch, operators and admins move cameras.`);
  }
}

// A preset call is the last time the page knows where the camera pointed;
// the model guesses from there.
function renderFix(camera) {
  const fix = state.fixes.get(camera.name);
  const ago = fix ? Math.max(0, Math.round((Date.now() - fix.time) / 1000)) : null;
  $('view-since').textContent = fix
    ? `Last known position: ${fix.what}, ${ago} s ago.`
    : 'No preset called since this page opened.';
}
setInterval(() => { if (selectedCamera()) renderFix(selectedCamera()); }, 1000);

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

// --- Speed -------------------------------------------------------------------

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
  await panel.act(() => panel.gateway.setSpeed(name, Number($('pan-speed').value), Number($('tilt-speed').value)));
  // Newer edits wait for their own answer.
  if (state.speedEdit === edits) state.speedEdit = 0;
  await panel.act(() => panel.refresh(name));
}

// A speed changed here and not sent yet, for a move to carry (which sets
// it): [pan, tilt], no longer sent by itself. [undefined, undefined] when
// there is none, and the move takes the gateway's speed, whoever set it.
export function takeSpeedEdit() {
  if (!state.speedEdit) return [undefined, undefined];
  clearTimeout(speedTimer);
  state.speedEdit = 0;
  return [Number($('pan-speed').value), Number($('tilt-speed').value)];
}

// --- Presets -----------------------------------------------------------------

function renderPresets(camera) {
  const key = JSON.stringify([camera.name, camera.presets ?? {}]);
  // Rebuilt only when they change, so a focused button stays focused.
  if (state.presetsShown === key) return;
  state.presetsShown = key;
  const { act, gateway, refresh } = panel;
  const items = Object.entries(camera.presets ?? {})
    .sort(([a], [b]) => Number(a) - Number(b))
    .map(([number, label]) => element('li', { class: 'preset', dataset: { preset: number } },
      element('span', { class: 'preset-number' }, number),
      element('bdi', { class: 'preset-name' }, label || `preset ${number}`),
      element('button', {
        type: 'button', 'aria-label': `Go to preset ${number} ${label}`, dataset: { needs: 'drive' },
        onclick: () => act(() => gateway.gotoPreset(camera.name, number)),
      }, ...presetThumbnail(camera.name, number), 'Go'),
      element('button', {
        type: 'button', 'aria-label': `Store preset ${number} ${label}`, dataset: { needs: 'presets' },
        onclick: () => storePreset(camera, Number(number), label),
      }, 'Store'),
      element('button', {
        type: 'button', 'aria-label': `Rename preset ${number} ${label}`, dataset: { needs: 'presets' },
        // A refused name stays in the dialog, with the gateway's reason.
        onclick: () => renameDialog(`New name for preset ${number}`, label, async (name) => {
          await gateway.renamePreset(camera.name, number, name);
          await refresh(camera.name).catch(showError);
        }),
      }, 'Rename')));
  $('preset-grid').replaceChildren(...items);
}

// The preset's picture from when this browser stored it, if it did.
function presetThumbnail(name, number) {
  const src = presetPicture(name, number);
  return src ? [element('img', { src, alt: '', class: 'preset-picture' })] : [];
}

async function storePreset(camera, number, label) {
  const what = label ? `preset ${number} (${isolated(label)})` : `preset ${number}`;
  if (!await confirmDialog(`Store the current position of ${isolated(camera.name)} as ${what}?`, 'Store')) return;
  await panel.act(async () => {
    await panel.gateway.storePreset(camera.name, number, label || undefined);
    if (keepPresetPicture(camera.name, number)) state.presetsShown = null;
    await panel.refresh(camera.name);
  });
}

// The gateway's aux state, whoever switched them and whenever.
function renderAux(camera) {
  const switches = camera.aux ?? {};
  for (const button of $('aux-buttons').querySelectorAll('[data-aux]')) {
    button.setAttribute('aria-pressed', switches[button.dataset.aux] ? 'true' : 'false');
  }
}

// --- Wiring ------------------------------------------------------------------

export function wireCamera(parts) {
  panel = parts;
  const { act, gateway, refresh } = panel;
  wirePicture({ gateway, act, canDrive: () => !panel.pad.off }, selectedCamera);
  $('pan-speed').addEventListener('input', onSpeedInput);
  $('tilt-speed').addEventListener('input', onSpeedInput);

  $('preset-add').addEventListener('submit', (event) => {
    event.preventDefault();
    const camera = selectedCamera();
    if (camera) storePreset(camera, Number($('preset-number').value), $('preset-name').value.trim());
  });

  wireTour({ ...parts, redraw: renderCamera });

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
}
