// The frame log: words and hex of every frame and line error, newest
// first, held while paused, filterable to the selected camera.
import { $, element, selectedCamera, state } from './page.js';

const logLimit = 200;

export function logEntry(entry) {
  entry.seen ??= Date.now();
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

// A frame's time_ms counts from ptzd's start: the clock time is that start
// as seen from here, taken from the frame that came quickest.
let startedAt = Infinity;
const clock = new Intl.DateTimeFormat(undefined,
  { hour: '2-digit', minute: '2-digit', second: '2-digit', fractionalSecondDigits: 3, hour12: false });

function timeOf(entry) {
  if (typeof entry.time_ms !== 'number') return null;
  startedAt = Math.min(startedAt, entry.seen - entry.time_ms);
  const at = new Date(startedAt + entry.time_ms);
  return element('time', { class: 'log-time', datetime: at.toISOString() }, clock.format(at));
}

function appendLog(entries) {
  const log = $('frame-log');
  for (const entry of entries) {
    const item = entry.kind === 'frame'
      ? element('li', { class: entry.bad ? 'bad' : '', dataset: { camera: entry.camera ?? '', line: entry.line } },
        element('bdi', { class: 'log-who' }, `${entry.camera ?? `address ${entry.address}`}`),
        timeOf(entry) ?? '',
        element('span', { class: 'log-words' }, entry.words ?? ''),
        element('code', { class: 'log-hex' }, entry.hex ?? ''))
      : element('li', { class: 'bad', dataset: { line: entry.line } },
        element('span', { class: 'log-who' }, 'line ', element('bdi', {}, entry.line)),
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
