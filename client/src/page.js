// What every window's page sets up before its first render.
import { applyTheme, followSystem } from './theme.js';

const editable = (t) => t instanceof Element && (t.closest('input, textarea, [contenteditable=""], [contenteditable="true"]') !== null);

export function setUpPage() {
  applyTheme();
  followSystem();
  document.addEventListener('contextmenu', (e) => {
    if (!editable(e.target)) e.preventDefault();
  });
}
