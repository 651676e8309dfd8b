// The viewer window's session and canvas from the page's first script: the picture
// shows while React and the toolbar still load. The canvas waits in a black area
// where the toolbar leaves the screen's place, until the page adopts it.
import { invoke as bridgeInvoke } from '../bridge.js';
import { createScreen } from './screen.js';

// The toolbar's height (h-11, its border inside), so that the picture does not move when the page comes.
const TOOLBAR_PX = 44;

let early = null;

export function startEarly() {
  if (early) return early;
  const screen = createScreen();
  const holder = document.createElement('div');
  holder.style.cssText = `position:fixed;left:0;right:0;bottom:0;top:${TOOLBAR_PX}px;display:flex;align-items:center;justify-content:center;background:#000`;
  holder.append(screen.canvas);
  document.body.append(holder);
  screen.start();
  tellWhenShown(screen.painter);
  early = { ...screen, release: () => holder.remove() };
  return early;
}

// The window draws the picture itself until the page's first one is on the screen:
// two animation frames after the first draw, the frame holding it has been painted.
// Also after a second without one, so that a picture the page never draws does not
// stay over it.
export const SHOWN_AT_LATEST_MS = 1000;
export function tellWhenShown(
  painter,
  { invoke = bridgeInvoke, raf = requestAnimationFrame, later = (fn, ms) => setTimeout(fn, ms) } = {},
) {
  let told = false;
  const tell = () => {
    if (told) return;
    told = true;
    if (painter.onDraw === drawn) painter.onDraw = null;
    Promise.resolve(invoke('viewer_shown')).catch(() => {});
  };
  const drawn = () => raf(() => raf(tell));
  painter.onDraw = drawn;
  later(tell, SHOWN_AT_LATEST_MS);
}

// The screen made at the start, or null.
export const earlyScreen = () => early;
