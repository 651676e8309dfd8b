// The remote screen's canvas, its painter, and the session that draws on it. The
// page's start makes it before React has loaded (viewer/early.js), so the first
// picture needs none of the rest; the viewer page then takes it into its layout.
import { createViewerModel } from './model.js';
import { createPainter } from './painter.js';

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
