// The tour editor: the steps being edited, and the camera's tours that the
// gateway keeps by name (the same in every tab, and after a reload), each
// started with a click, opened, saved under a name or deleted. The running
// step is highlighted, and so is the kept tour that runs.
import { confirmDialog } from './dialogs.js';
import { $, element, fitBytes, isolated, showError, selectedCamera, state } from './page.js';

// { act, gateway, refresh, redraw } from camera.js.
let panel = null;

// state.tours, per camera: { steps, name, opened }. opened: the kept
// steps (as stepsKey) they were opened from while they are unchanged here,
// so that another tab's change to that tour shows; null once edited.
const stepsKey = (steps) => JSON.stringify((steps ?? []).map((s) => [s.preset, s.pan, s.tilt, s.dwell]));
const copy = (steps) => steps.map(({ preset, pan, tilt, dwell }) => ({ preset, pan, tilt, dwell }));

function newStep(camera, preset) {
  return { preset, pan: camera.speed.pan, tilt: camera.speed.tilt, dwell: 3 };
}

function open(edit, name, steps) {
  Object.assign(edit, { name, steps: copy(steps), opened: stepsKey(steps) });
}

const runningKey = (camera) => (camera.activity === 'touring' ? stepsKey(camera.tour?.steps) : null);

// The camera's edit: on the first look, the kept tour that runs or the
// first one, or else two steps of its first presets.
function editOf(camera) {
  let edit = state.tours.get(camera.name);
  if (!edit) {
    edit = { steps: [], name: '', opened: null };
    const tours = camera.tours ?? {};
    const names = Object.keys(tours).sort();
    const first = names.find((name) => stepsKey(tours[name].steps) === runningKey(camera)) ?? names[0];
    if (first) {
      open(edit, first, camera.tours[first].steps);
    } else {
      const presets = Object.keys(camera.presets ?? {}).map(Number).sort((a, b) => a - b);
      edit.steps = (presets.length ? presets : [1]).slice(0, 2).map((preset) => newStep(camera, preset));
    }
    state.tours.set(camera.name, edit);
  }
  // Opened and untouched here: it follows the gateway's copy.
  const kept = camera.tours?.[edit.name];
  if (edit.opened !== null && kept && stepsKey(kept.steps) !== edit.opened) open(edit, edit.name, kept.steps);
  return edit;
}

function edited(edit) {
  edit.opened = null;
}

const stepFields = [
  ['preset', 1, 255, 'Preset'], ['pan', 0, 255, 'Pan speed'],
  ['tilt', 0, 255, 'Tilt speed'], ['dwell', 1, 255, 'Dwell seconds'],
];

export function renderTour(camera) {
  const edit = editOf(camera);
  const nameField = $('tour-name');
  if (document.activeElement !== nameField && nameField.value !== edit.name) {
    nameField.value = edit.name;
    fitBytes(nameField);
  }
  renderKept(camera);
  renderSteps(camera, edit);
}

function renderSteps(camera, edit) {
  const { steps } = edit;
  // Only the rows of the tour that runs: another's would point at the wrong step.
  const running = runningKey(camera) === stepsKey(steps) ? camera.tour?.step : null;
  const body = $('tour-steps').tBodies[0];
  const key = JSON.stringify([camera.name, stepsKey(steps)]);
  // Same camera, same steps: mark the running one, keep the fields as typed.
  if (body.dataset.key === key && body.rows.length === steps.length) {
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
      onchange: (event) => {
        step[field] = Number(event.target.value);
        edited(edit);
        body.dataset.key = JSON.stringify([camera.name, stepsKey(steps)]);
      },
    }))),
  element('td', {}, element('button', {
    type: 'button', 'aria-label': `Remove step ${index + 1}`,
    onclick: () => { steps.splice(index, 1); edited(edit); panel.redraw(); },
  }, '\u00d7'))));
  body.dataset.key = key;
  body.replaceChildren(...rows);
}

// The kept tours, rebuilt only when they change, so a focused button
// stays focused.
let keptShown = null;
function renderKept(camera) {
  const tours = camera.tours ?? {};
  const running = runningKey(camera);
  const key = JSON.stringify([camera.name, tours, running]);
  if (key === keptShown) return;
  keptShown = key;
  const names = Object.keys(tours).sort();
  $('tour-none').hidden = names.length > 0;
  $('tour-list').replaceChildren(...names.map((name) => {
    const { steps } = tours[name];
    const runs = running !== null && stepsKey(steps) === running;
    return element('li', { class: runs ? 'kept-tour running' : 'kept-tour', 'aria-current': runs ? 'true' : null, dataset: { tour: name } },
      element('bdi', { class: 'tour-title' }, name),
      element('span', { class: 'hint' }, ` ${steps.length} step${steps.length === 1 ? '' : 's'}${runs ? ', running' : ''}`),
      element('button', {
        type: 'button', 'aria-label': `Start tour ${name}`, dataset: { needs: 'drive' },
        onclick: () => startKept(camera.name, name),
      }, 'Start'),
      element('button', {
        type: 'button', 'aria-label': `Open tour ${name}`,
        onclick: () => openKept(camera.name, name),
      }, 'Open'),
      element('button', {
        type: 'button', 'aria-label': `Delete tour ${name}`, dataset: { needs: 'tours' },
        onclick: () => deleteKept(camera.name, name),
      }, 'Delete'));
  }));
}

function openKept(cameraName, name) {
  const camera = state.cameras.get(cameraName);
  const kept = camera?.tours?.[name];
  if (!kept) return;
  open(editOf(camera), name, kept.steps);
  $('tour-name').value = name;
  fitBytes($('tour-name'));
  panel.redraw();
}

// Opened first, so that the highlighted step is one of the rows shown.
function startKept(cameraName, name) {
  openKept(cameraName, name);
  panel.act(() => panel.gateway.startKeptTour(cameraName, name));
}

async function deleteKept(cameraName, name) {
  if (!await confirmDialog(`Delete the tour ${isolated(name)} of ${isolated(cameraName)}? The steps stay in the editor.`, 'Delete')) return;
  const edit = state.tours.get(cameraName);
  if (edit?.name === name) edited(edit);
  await panel.act(async () => {
    await panel.gateway.forgetTour(cameraName, name);
    await panel.refresh(cameraName);
  });
}

function stepsValid() {
  if (!$('tour-steps').tBodies[0].querySelectorAll('input:invalid').length) return true;
  showError('Every step needs a preset and dwell of 1 to 255 and speeds of 0 to 255.');
  return false;
}

async function saveTour() {
  const camera = selectedCamera();
  if (!camera || !stepsValid()) return;
  const field = $('tour-name');
  const name = field.value.trim();
  if (!name || !field.checkValidity()) {
    showError(name ? field.validationMessage : 'Give the tour a name to keep it.');
    field.focus();
    return;
  }
  const edit = editOf(camera);
  const steps = copy(edit.steps);
  await panel.act(async () => {
    await panel.gateway.keepTour(camera.name, name, steps);
    open(edit, name, steps);
    await panel.refresh(camera.name);
  });
}

export function wireTour(parts) {
  panel = parts;
  $('tour-add').addEventListener('click', () => {
    const camera = selectedCamera();
    if (!camera) return;
    const edit = editOf(camera);
    const last = edit.steps[edit.steps.length - 1];
    edit.steps.push(last ? { ...last } : newStep(camera, 1));
    edited(edit);
    panel.redraw();
  });
  $('tour-start').addEventListener('click', () => {
    const camera = selectedCamera();
    if (camera && stepsValid()) panel.act(() => panel.gateway.startTour(camera.name, editOf(camera).steps));
  });
  $('tour-stop').addEventListener('click', () => {
    const camera = selectedCamera();
    if (camera) panel.act(() => panel.gateway.stopTour(camera.name));
  });
  $('tour-name').addEventListener('input', () => {
    const camera = selectedCamera();
    if (!camera) return;
    const edit = editOf(camera);
    edit.name = $('tour-name').value.trim();
    edited(edit);
  });
  $('tour-save').addEventListener('submit', (event) => {
    event.preventDefault();
    saveTour();
  });
}
