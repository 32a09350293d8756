// The camera list, folded by line: built once per set of cameras, its rows
// and line badges patched in place as events come.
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
  patchAll();
  filterCameras();
}

// The camera whose row was picked in the list; calls pick(name).
export function onPick(pick) {
  $('camera-list').addEventListener('click', (event) => {
    const button = event.target.closest('.camera-button');
    if (button) pick(button.dataset.camera);
  });
}

export function patchRow(name) {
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
