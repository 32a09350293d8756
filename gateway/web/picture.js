// The selected camera's picture: ptzd's MJPEG stream in an <img>, or a
// relay's player in an <iframe> where the site names one; a banner over it
// while it is unavailable; a click on it centres the camera there.
import { $ } from './page.js';

// What this view acts through, handed over once by camera.js:
// { gateway, act, canDrive }.
let panel = null;
let shown = null;  // the camera, token and source the picture shows now
let failures = 0;  // in a row, for the retry's growing pause
let retryTimer = null;

// The angle of a point of a rectilinear picture from its centre, in
// degrees, as the drawing projects it: offset from the middle over the
// focal length in pixels that gives this field of view across this size.
export function angleFromCentre(offset, size, fovDegrees) {
  const focal = (size / 2) / Math.tan((fovDegrees * Math.PI) / 360);
  return (Math.atan(offset / focal) * 180) / Math.PI;
}

function streamUrl(name) {
  const token = panel.gateway.token;
  const query = token ? `?access_token=${encodeURIComponent(token)}` : '';
  return `${panel.gateway.camPath(name, 'stream')}${query}`;
}

function showBanner(text) {
  $('picture-banner').hidden = !text;
  $('picture-banner').textContent = text ?? '';
}

function stopStream() {
  clearTimeout(retryTimer);
  retryTimer = null;
  // An <img> with no source closes its stream.
  $('picture').removeAttribute('src');
}

function startStream(name) {
  stopStream();
  $('picture').src = streamUrl(name);
}

// camera: the selected one, or null for none.
export function renderPicture(camera) {
  if (!camera) {
    shown = null;
    stopStream();
    return;
  }
  const picture = camera.picture;
  const page = picture?.stream_page ?? null;
  const source = !picture ? 'none' : page ? `page ${page}` : 'stream';
  const key = JSON.stringify([camera.name, panel.gateway.token, source]);
  $('picture-frame').classList.toggle('none', !picture);
  $('picture').hidden = !picture || Boolean(page);
  $('picture-page').hidden = !page;
  $('picture-hint').hidden = !picture || Boolean(page) || !panel.canDrive();
  $('picture').alt = `Picture from ${camera.name}`;
  if (key !== shown) {
    shown = key;
    failures = 0;
    if (source === 'stream' && !document.hidden) startStream(camera.name);
    else stopStream();
    if (page) $('picture-page').src = page;
    else $('picture-page').removeAttribute('src');
    $('picture-page').title = `Picture from ${camera.name}`;
  }
  if (!picture) {
    showBanner(`No picture: ${camera.name} has no picture source configured.`);
  } else if (picture.error) {
    showBanner(`Picture unavailable: ${picture.error}. Trying again; the controls still work.`);
  } else if (failures > 0) {
    showBanner('The picture does not load. Trying again; the controls still work.');
  } else {
    showBanner(null);
  }
}

// The <img> failed: try again after a pause that grows to 30 s.
function onStreamError(camera) {
  if (!$('picture').getAttribute('src')) return;  // stopped on purpose
  ++failures;
  renderPicture(camera);
  clearTimeout(retryTimer);
  const pause = Math.min(30000, 1000 * 2 ** Math.min(failures - 1, 5));
  retryTimer = setTimeout(() => { if (!document.hidden) startStream(camera.name); }, pause);
}

// The point clicked as a turn: the displayed picture is the content box of
// the <img> (object-fit: contain keeps its aspect), its middle the centre.
function turnTo(event, camera) {
  const img = $('picture');
  const { hfov, vfov } = camera.position ?? {};
  if (!img.naturalWidth || !(hfov > 0) || !(vfov > 0)) return null;
  const box = img.getBoundingClientRect();
  const scale = Math.min(box.width / img.naturalWidth, box.height / img.naturalHeight);
  const width = img.naturalWidth * scale;
  const height = img.naturalHeight * scale;
  const x = event.clientX - (box.left + box.width / 2);
  const y = event.clientY - (box.top + box.height / 2);
  if (Math.abs(x) > width / 2 || Math.abs(y) > height / 2) return null;  // on the bars
  return { pan: angleFromCentre(x, width, hfov), tilt: -angleFromCentre(y, height, vfov) };
}

// A preset's picture as this browser saw it when it stored the preset: a
// small JPEG in localStorage, shown on the preset's Go button.
const presetKey = (name, preset) => `ptzd-preset-picture:${name}:${preset}`;
const thumbnailWidth = 160;

// Keeps the picture shown now as the preset's; false when none is shown.
export function keepPresetPicture(name, preset) {
  const img = $('picture');
  if (img.hidden || !img.getAttribute('src') || !img.naturalWidth) return false;
  const canvas = document.createElement('canvas');
  canvas.width = thumbnailWidth;
  canvas.height = Math.round((thumbnailWidth * img.naturalHeight) / img.naturalWidth);
  canvas.getContext('2d').drawImage(img, 0, 0, canvas.width, canvas.height);
  try {
    localStorage.setItem(presetKey(name, preset), canvas.toDataURL('image/jpeg', 0.7));
    return true;
  } catch {
    return false;  // storage full or barred: the button goes without
  }
}

export function presetPicture(name, preset) {
  try {
    return localStorage.getItem(presetKey(name, preset));
  } catch {
    return null;
  }
}

export function wirePicture(parts, selected) {
  panel = parts;
  const img = $('picture');
  img.addEventListener('load', () => {
    if (failures === 0) return;
    failures = 0;
    if (selected()) renderPicture(selected());
  });
  img.addEventListener('error', () => { if (selected()) onStreamError(selected()); });
  img.addEventListener('click', (event) => {
    const camera = selected();
    if (!camera || !panel.canDrive()) return;
    const turn = turnTo(event, camera);
    if (turn) panel.act(() => panel.gateway.turn(camera.name, turn.pan, turn.tilt));
  });
  // No stream while nobody can see it; back where it was when shown again.
  document.addEventListener('visibilitychange', () => {
    shown = null;
    if (document.hidden) stopStream();
    else if (selected()) renderPicture(selected());
  });
}
