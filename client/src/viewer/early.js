// The viewer window's session and canvas from the page's first script: the picture
// shows while React and the toolbar still load. The canvas waits in a black area
// where the toolbar leaves the screen's place, until the page adopts it.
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
  early = { ...screen, release: () => holder.remove() };
  return early;
}

// The screen made at the start, or null.
export const earlyScreen = () => early;
