// The frame log: words and hex of every frame and line error, newest
// first, held while paused, filterable to the selected camera.
import { $, element, selectedCamera, state } from './page.js';

const logLimit = 200;

export function logEntry(entry) {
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

export function filterLog() {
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

$('log-pause').addEventListener('click', togglePause);
$('log-only').addEventListener('change', filterLog);
