// The camera list, folded by line: built once per set of cameras, its rows
// and line badges patched in place as events come.
import { shownName } from './control.js';
import { $, activityClass, controls, element, lineState, state } from './page.js';

export function buildCameraList() {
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
      },
      nameParts(camera.name),
      element('span', { class: 'holder', hidden: '' },
        element('span', { class: 'visually-hidden' }, 'controlled by '),
        element('bdi', { class: 'holder-name' })),
      element('span', { class: 'badge' }));
      state.rows.set(camera.name, button);
      return element('li', {}, button);
    });
    const group = element('details', { class: 'line', open: '', dataset: { line: lineName } },
      element('summary', {},
        element('bdi', { class: 'line-name' }, lineName),
        element('span', { class: 'badge', dataset: { lineState: '' } }),
        element('span', { class: 'line-count' })),
      element('ul', {}, ...items));
    state.groups.set(lineName, group);
    groups.push(group);
  }
  $('camera-list').replaceChildren(...groups);
  patchAll();
  filterCameras();
}

// Names that differ only at the end (a site's "...-01" to "...-13") must
// not look alike when cut: the end stays whole and the start gives way.
// Read together the parts are the name, for screen readers as for copying.
const keptEnd = 8;
export function nameParts(name) {
  const letters = [...name];
  const cut = letters.length > 2 * keptEnd ? letters.length - keptEnd : letters.length;
  return element('bdi', { class: 'camera-title' },
    element('span', { class: 'name-start' }, letters.slice(0, cut).join('')),
    element('span', { class: 'name-end' }, letters.slice(cut).join('')));
}

// The camera whose row was picked in the list; calls pick(name). A second
// finger gets no click from the browser while the first holds the pad, so
// its lift picks.
export function onPick(pick) {
  const list = $('camera-list');
  list.addEventListener('click', (event) => {
    const button = event.target.closest('.camera-button');
    if (button) pick(button.dataset.camera);
  });
  list.addEventListener('pointerup', (event) => {
    const button = event.target.closest('.camera-button');
    if (button && event.pointerType === 'touch' && !event.isPrimary) pick(button.dataset.camera);
  });
}

// The list's rows and line headings a key can reach, in reading order.
function reachable() {
  return [...$('camera-list').querySelectorAll('summary, .camera-button')]
    .filter((node) => node.getClientRects().length > 0);
}

// Arrow keys in the list move the focus along it (sideways keys do
// nothing there, rather than steer); true when the key was the list's.
export function walkList(event) {
  const steps = { ArrowDown: 1, ArrowUp: -1 };
  if (event.key === 'ArrowLeft' || event.key === 'ArrowRight') return true;
  if (!(event.key in steps) && event.key !== 'Home' && event.key !== 'End') return false;
  const nodes = reachable();
  const at = nodes.indexOf(event.target.closest('summary, .camera-button'));
  let next = event.key === 'Home' ? 0 : event.key === 'End' ? nodes.length - 1 : at + steps[event.key];
  next = Math.max(0, Math.min(nodes.length - 1, next));
  nodes[next]?.focus();
  return true;
}

// The camera before or after `name` among those the filter shows, round
// the end; null when none is shown.
export function adjacentCamera(name, step) {
  const names = [...state.rows.entries()]
    .filter(([, button]) => !button.closest('[hidden]')).map(([camera]) => camera);
  if (!names.length) return null;
  const at = names.indexOf(name);
  if (at < 0) return names[0];
  return names[(at + step + names.length) % names.length];
}

export function patchRow(name) {
  const button = state.rows.get(name);
  const camera = state.cameras.get(name);
  if (!button || !camera) return;
  if (name === state.selected) button.setAttribute('aria-current', 'true');
  else button.removeAttribute('aria-current');
  const badge = button.lastChild;
  const holder = state.link === 'up' ? shownName(controls.of(name)?.user) ?? '' : '';
  const chip = button.querySelector('.holder');
  chip.hidden = !holder;
  chip.lastChild.textContent = holder;
  chip.title = holder && `controlled by ${holder}`;
  // The list says what, the camera's own heading says which way.
  const text = state.link === 'up' ? camera.activity : 'unknown';
  if (badge.textContent !== text) badge.textContent = text;
  badge.className = `badge ${activityClass(camera)}`;
}

export function patchLine(name) {
  const group = state.groups.get(name);
  if (!group) return;
  const badge = group.querySelector('[data-line-state]');
  const shown = lineState(name);
  badge.textContent = shown;
  badge.dataset.lineState = shown;
  badge.className = `badge line-${shown}`;
}

export function patchAll() {
  for (const name of state.rows.keys()) patchRow(name);
  for (const name of state.groups.keys()) patchLine(name);
}

export function filterCameras() {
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

// The first row the filter shows; undefined when it shows none.
export function firstShownRow() {
  return [...state.rows.values()].find((button) => !button.closest('[hidden]'));
}
