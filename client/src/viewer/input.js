// Mouse, wheel and key input of the viewer page, as the objects viewer_input takes.

export const MOVE = 0;
export const DOWN = 1;
export const UP = 2;
export const WHEEL = 3;

export const LEFT = 1;
export const RIGHT = 2;
export const MIDDLE = 4;

// The kind in the low three bits, the buttons from bit 3 up.
export const mask = (kind, buttons) => kind + buttons * 8;

// The browser's button number as one of ours.
export function buttonOf(browserButton) {
  if (browserButton === 0) return LEFT;
  if (browserButton === 1) return MIDDLE;
  return RIGHT;
}

const LINE_PX = 40;
const STEP = 100;

// Wheel deltas add up until they make whole steps; a positive step scrolls up.
export function createWheel() {
  let acc = 0;
  return {
    get rest() {
      return acc;
    },
    // Steps to send for one wheel event, 0 for none.
    add(deltaY, lines) {
      acc += -deltaY * (lines ? LINE_PX : 1);
      const steps = Math.trunc(acc / STEP) || 0;
      if (steps !== 0) acc -= steps * STEP;
      return steps;
    },
  };
}

const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

// A point of the window on the canvas's shown box, in the remote frame's pixels.
export function mapPoint(clientX, clientY, box, width, height) {
  const shownW = box.width || 1;
  const shownH = box.height || 1;
  const x = Math.round(((clientX - box.left) * width) / shownW);
  const y = Math.round(((clientY - box.top) * height) / shownH);
  return { x: clamp(x, 0, Math.max(0, width - 1)), y: clamp(y, 0, Math.max(0, height - 1)) };
}

export const modifiers = (e) => ({ alt: !!e.altKey, ctrl: !!e.ctrlKey, shift: !!e.shiftKey, command: !!e.metaKey });

export const mouseInput = (m, x, y, mods) => ({ t: 'mouse', mask: m, x, y, ...mods });
export const keyInput = (code, down) => ({ t: 'key', code, down });

const NO_MODS = { alt: false, ctrl: false, shift: false, command: false };

// Keys from inputs, text areas and dialogs belong to the page, not to the remote.
export function fromPageControl(target) {
  return target instanceof Element && target.closest('input, textarea, [role="dialog"], [role="alertdialog"]') !== null;
}

// Whether the window sends keys to the remote itself, without the page: while the
// session is live, nothing is asked, the window has the focus and no page control has it.
export function keysGoDirect(state, active, hasFocus) {
  return state.phase === 'live' && state.confirm === null && hasFocus && !fromPageControl(active);
}

// What was sent down and not yet up, so that leaving the window can let it all go.
export function createHeld() {
  const keys = new Set();
  let buttons = 0;
  let at = { x: 0, y: 0 };
  return {
    get buttons() {
      return buttons;
    },
    key(code, down) {
      if (down) keys.add(code);
      else keys.delete(code);
    },
    press(button, point) {
      buttons |= button;
      at = point;
    },
    release(button, point) {
      buttons &= ~button;
      at = point;
    },
    moved(point) {
      at = point;
    },
    // The inputs that release everything held, and forget it.
    releaseAll() {
      const out = [...keys].map((code) => keyInput(code, false));
      for (const b of [LEFT, RIGHT, MIDDLE]) if (buttons & b) out.push(mouseInput(mask(UP, b), at.x, at.y, NO_MODS));
      keys.clear();
      buttons = 0;
      return out;
    },
  };
}
