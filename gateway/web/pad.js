// Press and hold: a move runs while a pad button or an arrow key is held and
// is renewed well inside the gateway's dead-man timeout, so a browser that
// dies or a network that drops leaves the camera to the gateway's own stop.

export const holdTimeoutMs = 1000;
const renewMs = 300;

const keyDirections = {
  ArrowUp: [0, 1], ArrowDown: [0, -1], ArrowLeft: [-1, 0], ArrowRight: [1, 0],
};

// Pan and tilt signs to the gateway's direction names.
function directionOf(pan, tilt) {
  const vertical = tilt > 0 ? 'up' : tilt < 0 ? 'down' : '';
  const horizontal = pan < 0 ? 'left' : pan > 0 ? 'right' : '';
  return vertical && horizontal ? `${vertical}-${horizontal}` : vertical || horizontal || null;
}

export class Pad {
  // start(direction) and stop() return promises; errors are theirs to show.
  constructor(element, stopButton, { start, stop }) {
    this.start = start;
    this.stop = stop;
    this.direction = null;
    this.timer = null;
    this.keys = new Set();

    for (const button of element.querySelectorAll('[data-direction]')) {
      button.addEventListener('pointerdown', (event) => {
        if (event.button !== 0) return;
        event.preventDefault();
        // Touch captures the pointer by itself; without capture a finger
        // sliding off the button ends the move, as a mouse leaving it does.
        if (button.hasPointerCapture?.(event.pointerId)) {
          button.releasePointerCapture(event.pointerId);
        }
        this.hold(button.dataset.direction);
      });
      for (const type of ['pointerup', 'pointercancel', 'pointerleave']) {
        button.addEventListener(type, () => this.release());
      }
      button.addEventListener('contextmenu', (event) => event.preventDefault());
      // Enter or Space on a focused pad button: one press, one hold.
      button.addEventListener('keydown', (event) => {
        if ((event.key === 'Enter' || event.key === ' ') && !event.repeat) {
          event.preventDefault();
          event.stopPropagation();
          this.hold(button.dataset.direction);
        }
      });
      button.addEventListener('keyup', (event) => {
        if (event.key === 'Enter' || event.key === ' ') {
          event.stopPropagation();
          this.release();
        }
      });
    }
    stopButton.addEventListener('click', () => this.release(true));

    window.addEventListener('blur', () => this.release());
    document.addEventListener('visibilitychange', () => {
      if (document.hidden) this.release();
    });
    window.addEventListener('pagehide', () => this.release());
  }

  // Keyboard handling for the whole page; true when the key was the pad's.
  key(event) {
    // Auto-repeat changes nothing: the held move renews itself.
    if (event.repeat) return event.key === ' ' || event.key in keyDirections;
    if (event.key === ' ' && event.type === 'keydown') {
      this.release(true);
      return true;
    }
    if (!(event.key in keyDirections)) return false;
    if (event.type === 'keydown') this.keys.add(event.key);
    else this.keys.delete(event.key);
    let pan = 0;
    let tilt = 0;
    for (const key of this.keys) {
      pan += keyDirections[key][0];
      tilt += keyDirections[key][1];
    }
    const direction = directionOf(pan, tilt);
    if (direction) this.hold(direction);
    else this.release();
    return true;
  }

  hold(direction) {
    if (this.direction === direction) return;
    this.direction = direction;
    clearInterval(this.timer);
    this.start(direction);
    this.timer = setInterval(() => this.start(this.direction), renewMs);
  }

  release(always = false) {
    this.keys.clear();
    if (this.direction === null && !always) return;
    clearInterval(this.timer);
    this.timer = null;
    this.direction = null;
    this.stop();
  }
}
