// The remote screen's canvas, its painter and input, and the session that draws on it. The
// page's start makes it before React has loaded (viewer/early.js), so the first
// picture needs none of the rest; the viewer page then takes it into its layout.
import {
  DOWN,
  MOVE,
  UP,
  WHEEL,
  buttonOf,
  createHeld,
  createWheel,
  fromPageControl,
  keyInput,
  keysGoDirect,
  mapPoint,
  mask,
  modifiers,
  mouseInput,
} from './input.js';
import { createViewerModel } from './model.js';
import { createPainter } from './painter.js';

// Mouse, wheel and keys of the remote screen from the first picture on; on leaving
// the window everything held is let go. The window sends the keys itself while the
// remote has them (the page's way adds a round trip through its web process); the
// page's handler below takes the rest.
function bindInput(canvas, model) {
  let direct = false;
  const update = () => {
    const now = keysGoDirect(model.getState(), document.activeElement, document.hasFocus());
    if (now !== direct) {
      direct = now;
      model.keysDirect(now);
    }
  };
  // Focus that leaves a control settles after its focusout.
  let pending = null;
  const later = () => {
    clearTimeout(pending);
    pending = setTimeout(update, 0);
  };
  model.subscribe(update);
  update();
  window.addEventListener('focusin', update);
  window.addEventListener('focusout', later);
  window.addEventListener('focus', update);
  window.addEventListener('blur', update);

  const held = createHeld();
  const wheel = createWheel();
  const point = (e) => mapPoint(e.clientX, e.clientY, canvas.getBoundingClientRect(), canvas.width, canvas.height);
  canvas.addEventListener('pointermove', (e) => {
    const p = point(e);
    held.moved(p);
    model.send(mouseInput(mask(MOVE, held.buttons), p.x, p.y, modifiers(e)));
  });
  canvas.addEventListener('pointerdown', (e) => {
    canvas.setPointerCapture?.(e.pointerId);
    canvas.focus();
    const b = buttonOf(e.button);
    const p = point(e);
    held.press(b, p);
    model.send(mouseInput(mask(DOWN, b), p.x, p.y, modifiers(e)));
  });
  canvas.addEventListener('pointerup', (e) => {
    const b = buttonOf(e.button);
    const p = point(e);
    held.release(b, p);
    model.send(mouseInput(mask(UP, b), p.x, p.y, modifiers(e)));
  });
  canvas.addEventListener(
    'wheel',
    (e) => {
      e.preventDefault();
      const steps = wheel.add(e.deltaY, e.deltaMode === 1);
      if (steps !== 0) model.send({ t: 'mouse', mask: WHEEL, x: 0, y: steps });
    },
    { passive: false },
  );
  const key = (e) => {
    const s = model.getState();
    if (s.phase !== 'live' || s.confirm !== null || fromPageControl(e.target)) return;
    const isDown = e.type === 'keydown';
    held.key(e.code, isDown);
    model.send(keyInput(e.code, isDown));
    e.preventDefault();
  };
  window.addEventListener('keydown', key);
  window.addEventListener('keyup', key);
  window.addEventListener('blur', () => held.releaseAll().forEach((input) => model.send(input)));
}

export function createScreen(model = createViewerModel()) {
  const canvas = document.createElement('canvas');
  canvas.tabIndex = 0;
  canvas.dataset.testid = 'screen';
  canvas.className = 'max-h-full max-w-full outline-none';
  canvas.addEventListener('contextmenu', (e) => e.preventDefault());
  const painter = createPainter(canvas);
  const show = () => {
    const state = model.getState();
    canvas.classList.toggle('invisible', state.phase !== 'live');
    canvas.style.cursor = state.cursor ?? '';
  };
  show();
  model.subscribe(show);
  bindInput(canvas, model);
  let started = false;
  return {
    model,
    canvas,
    painter,
    // Once: the session's channels go to the first caller.
    start() {
      if (started) return;
      started = true;
      model.start(
        (buffer) => painter.tile(buffer),
        (w, h) => painter.display(w, h),
      );
    },
  };
}
