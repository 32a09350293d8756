// Press and hold: a move runs while a pad button, a finger or an arrow key
// is held and is renewed well inside the gateway's dead-man timeout, so a
// browser that dies or a network that drops leaves the camera to the
// gateway's own stop.
import { directionOf } from './directions.js';

export const holdTimeoutMs = 1000;
const renewMs = 300;

const keyDirections = {
  ArrowUp: [0, 1], ArrowDown: [0, -1], ArrowLeft: [-1, 0], ArrowRight: [1, 0],
};
// + and - zoom, held like the arrows. Lifted by the physical key, as Shift
// let go first turns the '+' of its keyup into '='.
const keyZooms = { '+': 'zoom-in', '-': 'zoom-out' };
const zoomCodes = { Equal: '+', NumpadAdd: '+', Minus: '-', NumpadSubtract: '-' };

export class Pad {
  // start(direction) and stop() return promises; errors are theirs to show.
  constructor(element, stopButton, { start, stop }) {
    this.element = element;
    this.stopButton = stopButton;
    this.start = start;
    this.stop = stop;
    this.direction = null;
    this.timer = null;
    this.keys = new Set();
    // Everything holding the pad (a pointer, the arrow keys, a focused
    // button's Enter) to its direction; the latest pressed one moves, and
    // lifting it gives the move back to the one before.
    this.holds = new Map();
    this.buttons = new Map();
    this.extras = new Map();  // held buttons beside the pad: the zoom, the functions
    this.off = false;  // while disabled nothing holds, keys included
    this.presses = 0;  // numbers the presses, for their renewals to name
    this.paused = false;  // no renewals meanwhile (the socket stalls)

    stopButton.style.gridArea = '2 / 2';
    stopButton.addEventListener('click', () => this.stopAll());

    window.addEventListener('blur', () => this.stopAll(false));
    document.addEventListener('visibilitychange', () => {
      if (document.hidden) this.stopAll(false);
    });
    window.addEventListener('pagehide', () => this.stopAll(false));
  }

  // A button per direction word, the gateway's (directions.js), placed by
  // its signs; built again when the list comes again.
  build(directions) {
    this.stopAll(false);
    for (const button of this.buttons.values()) button.remove();
    this.buttons.clear();
    // Reading order, row by row, around the stop in the middle.
    const rows = [...directions].sort((a, b) => b.tilt - a.tilt || a.pan - b.pan);
    for (const d of rows) {
      const button = document.createElement('button');
      Object.assign(button, { type: 'button', textContent: d.arrow, disabled: this.off });
      button.dataset.direction = d.name;
      button.setAttribute('aria-label', d.label);
      button.style.gridArea = `${2 - d.tilt} / ${2 + d.pan}`;
      if (d.tilt > 0 || (d.tilt === 0 && d.pan < 0)) this.element.insertBefore(button, this.stopButton);
      else this.element.append(button);
      this.buttons.set(d.name, button);
      this.wire(button, d.name);
    }
  }

  // Held buttons beside the pad, each { name, text, label }: the zoom and
  // the camera's functions; built again when they change.
  buildExtras(container, items) {
    if (this.extras.has(this.direction)) this.stopAll(false);
    for (const button of this.extras.values()) button.remove();
    this.extras.clear();
    for (const { name, text, label } of items) {
      const button = document.createElement('button');
      Object.assign(button, { type: 'button', textContent: text, disabled: this.off });
      button.dataset.direction = name;
      button.setAttribute('aria-label', label);
      container.append(button);
      this.extras.set(name, button);
      this.wire(button, name);
    }
  }

  button(direction) {
    return this.buttons.get(direction) ?? this.extras.get(direction);
  }

  wire(button, direction) {
    button.addEventListener('pointerdown', (event) => {
      if (event.button !== 0 || button.disabled) return;
      event.preventDefault();
      // Touch captures the pointer by itself; without capture a finger
      // sliding off the button ends the move, as a mouse leaving it does.
      if (button.hasPointerCapture?.(event.pointerId)) {
        button.releasePointerCapture(event.pointerId);
      }
      this.press(`pointer ${event.pointerId}`, direction);
    });
    for (const type of ['pointerup', 'pointercancel', 'pointerleave']) {
      button.addEventListener(type, (event) => this.lift(`pointer ${event.pointerId}`));
    }
    button.addEventListener('contextmenu', (event) => event.preventDefault());
    // Enter on a focused pad button: one press, one hold. Space stops, as
    // everywhere on the page.
    button.addEventListener('keydown', (event) => {
      if (event.key === 'Enter' && !event.repeat) {
        event.preventDefault();
        event.stopPropagation();
        this.press('button key', direction);
      }
    });
    button.addEventListener('keyup', (event) => {
      if (event.key === 'Enter') {
        event.stopPropagation();
        this.lift('button key');
      }
    });
  }

  // Arrow keys for the whole page; true when the key was the pad's.
  key(event) {
    const zoomKey = event.type === 'keydown' ? event.key : zoomCodes[event.code];
    if (zoomKey in keyZooms && this.extras.has(keyZooms[zoomKey])) {
      if (event.repeat) return true;
      if (event.type === 'keydown') this.press(`key ${zoomKey}`, keyZooms[zoomKey]);
      else this.lift(`key ${zoomKey}`);
      return true;
    }
    if (!(event.key in keyDirections)) return false;
    // Auto-repeat changes nothing: the held move renews itself.
    if (event.repeat) return true;
    if (event.type === 'keydown') this.keys.add(event.key);
    else this.keys.delete(event.key);
    let pan = 0;
    let tilt = 0;
    for (const key of this.keys) {
      pan += keyDirections[key][0];
      tilt += keyDirections[key][1];
    }
    const direction = directionOf(pan, tilt);
    if (direction) this.press('keys', direction);
    else this.lift('keys');
    return true;
  }

  press(source, direction) {
    if (this.off) return;
    this.holds.delete(source);
    this.holds.set(source, direction);
    this.follow();
  }

  lift(source) {
    if (this.holds.delete(source)) this.follow();
  }

  // What holds the move now: 'keys', 'gamepad', 'pointer N'; null when
  // nothing does.
  get source() {
    return [...this.holds.keys()].pop() ?? null;
  }

  follow() {
    const latest = [...this.holds.values()].pop();
    if (latest) this.hold(latest);
    else this.release();
  }

  // Forgets every hold; always sends a stop unless told it is only a
  // precaution (focus lost) and nothing was moving.
  stopAll(always = true) {
    this.holds.clear();
    this.keys.clear();
    this.release(always);
  }

  // Forgets every hold and sends nothing: another user holds the camera
  // now, and a stop from here would end their move.
  abandon() {
    this.holds.clear();
    this.keys.clear();
    clearInterval(this.timer);
    this.timer = null;
    this.show(null);
  }

  set disabled(value) {
    this.off = value;
    if (value) this.stopAll(false);
    for (const button of [...this.buttons.values(), ...this.extras.values()]) button.disabled = value;
  }

  hold(direction) {
    if (this.direction === direction) return;
    this.show(direction);
    clearInterval(this.timer);
    this.start(direction, ++this.presses);
    this.timer = setInterval(() => {
      if (!this.paused) this.start(this.direction, this.presses);
    }, renewMs);
  }

  // What is still held goes on as a new press: ptzd has dropped the old
  // one's late renewals (and stopped the camera when it ran out).
  pressAgain() {
    if (this.direction) this.start(this.direction, ++this.presses);
  }

  set stalled(value) {
    this.paused = value;
    if (!value) this.pressAgain();
  }

  release(always = false) {
    if (this.direction === null && !always) return;
    clearInterval(this.timer);
    this.timer = null;
    this.show(null);
    this.stop();
  }

  // The held button looks pressed for as long as the move runs, whatever
  // holds it.
  show(direction) {
    this.button(this.direction)?.classList.remove('held');
    this.direction = direction;
    this.button(direction)?.classList.add('held');
  }
}
