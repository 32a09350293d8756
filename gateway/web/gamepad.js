// A gamepad or joystick through the Gamepad API: the first stick steers the
// selected camera while it is off centre, each axis's speed as far as it is
// pushed; the first two buttons stop. A stick at rest inside the dead zone
// sends nothing. After a button's stop the stick moves again only once it
// has been back at rest.
import { directionOf } from './directions.js';

const pollMs = 100;
const deadZone = 0.2;
const stopButtons = [0, 1];

// 0 inside the dead zone, else 1 to 255 as the axis goes from its edge to
// the end.
export function axisSpeed(value) {
  const push = Math.abs(value);
  if (push <= deadZone) return 0;
  return Math.max(1, Math.round(Math.min(1, (push - deadZone) / (1 - deadZone)) * 255));
}

export class GamepadSteering {
  // pad: the Pad, held as the source 'gamepad'; onSpeeds([pan, tilt]) as
  // the stick moves, null when it lets go.
  constructor(pad, onSpeeds) {
    this.pad = pad;
    this.onSpeeds = onSpeeds;
    this.timer = null;
    this.latched = false;  // stopped by a button: wait for the stick to rest
    this.stopHeld = false;
    window.addEventListener('gamepadconnected', () => this.watch());
    window.addEventListener('gamepaddisconnected', () => {
      if (!this.firstPad()) this.unwatch();
    });
  }

  firstPad() {
    return [...(navigator.getGamepads?.() ?? [])].find((pad) => pad?.connected) ?? null;
  }

  watch() {
    this.timer ??= setInterval(() => this.poll(), pollMs);
  }

  unwatch() {
    clearInterval(this.timer);
    this.timer = null;
    this.let();
  }

  let() {
    this.onSpeeds(null);
    this.pad.lift('gamepad');
  }

  poll() {
    const gamepad = this.firstPad();
    if (!gamepad) return;
    const stop = stopButtons.some((index) => gamepad.buttons[index]?.pressed);
    if (stop && !this.stopHeld) {
      this.latched = true;
      this.onSpeeds(null);
      this.pad.stopAll();
    }
    this.stopHeld = stop;
    const [x = 0, y = 0] = gamepad.axes;
    // Up on a stick is negative.
    const pan = axisSpeed(x);
    const tilt = axisSpeed(y);
    if (!pan && !tilt) {
      if (!this.latched) this.let();
      this.latched = false;
      return;
    }
    if (this.latched) return;
    const direction = directionOf(pan ? Math.sign(x) : 0, tilt ? -Math.sign(y) : 0);
    if (!direction) return;
    this.onSpeeds([pan, tilt]);
    this.pad.press('gamepad', direction);
  }
}
