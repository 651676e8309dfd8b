// The tile painter under the shell benchmark (WebKit, fed through the binary
// channel) and under headless Chromium (the reference, tiles made in the page);
// also the page of the glass benchmark's bare drawing loop.
import {createPainter} from './painter.js';

const W = 1920;
const H = 1080;
const T = 64;

function tile(x, y, w, h, seed) {
  const buf = new ArrayBuffer(12 + w * h * 4);
  const v = new DataView(buf);
  [x, y, w, h, W, H].forEach((n, i) => v.setUint16(i * 2, n, true));
  const bytes = new Uint8Array(buf, 12);
  for (let i = 0; i < bytes.length; i += 4) {
    bytes[i] = (x + seed) & 255;
    bytes[i + 1] = (y + i) & 255;
    bytes[i + 2] = seed & 255;
    bytes[i + 3] = 255;
  }
  return buf;
}

// The 510 tiles of a 1920x1080 frame (the bottom row 56 rows high).
function frame(seed) {
  const out = [];
  for (let y = 0; y < H; y += T)
    for (let x = 0; x < W; x += T) out.push(tile(x, y, T, Math.min(T, H - y), seed));
  return out;
}

const canvas = document.getElementById('screen');
const painter = createPainter(canvas);
painter.display(W, H);
const frames = [frame(1), frame(2)];
const one = [tile(640, 320, T, T, 3), tile(640, 320, T, T, 4)];

// Tiles made ahead, painted and put synchronously: per frame and per tile, in ms.
window.benchDrawOnly = (rounds) => {
  painter.onDraw = null;
  let t = performance.now();
  for (let r = 0; r < rounds; r++) {
    for (const b of frames[r & 1]) painter.tile(b);
    painter.flush();
  }
  const frame_ms = (performance.now() - t) / rounds;
  t = performance.now();
  for (let r = 0; r < rounds * 10; r++) {
    painter.tile(one[r & 1]);
    painter.flush();
  }
  return {frame_ms, tile_ms: (performance.now() - t) / (rounds * 10)};
};

// One frame through the painter's own scheduling from a quiet start: first tile to put, in ms.
window.benchScheduled = async (rounds, tiles) => {
  const times = [];
  for (let r = 0; r < rounds; r++) {
    await new Promise((ok) => setTimeout(ok, 50));
    const t = performance.now();
    await new Promise((ok) => {
      painter.onDraw = ok;
      for (const b of tiles === 1 ? [one[r & 1]] : frames[r & 1]) painter.tile(b);
    });
    times.push(performance.now() - t);
  }
  painter.onDraw = null;
  times.sort((a, b) => a - b);
  return times[times.length >> 1];
};

// In the application's window: the shell sends on two channels and times the answers.
const bridge = window.__webview;
if (bridge) {
  // Both as the viewer's tile channel: the painter copies each tile at once.
  const sink = new bridge.Channel();
  sink.onmessage = () => {};
  sink.reuse = true;
  const paint = new bridge.Channel();
  paint.reuse = true;
  let first = 0;
  paint.onmessage = (m) => {
    if (m instanceof ArrayBuffer) {
      if (!first) first = performance.now();
      painter.tile(m);
    } else if (m && m.ev === 'display') {
      painter.display(m.width, m.height);
      painter.onDraw = (d) => {
        bridge.invoke('bench_drawn', {width: d.width, height: d.height, in_page_ms: performance.now() - first});
        first = 0;
      };
    } else if (m && m.ev === 'fit') {
      // As the viewer's page: the picture scaled down into the window.
      canvas.style.maxWidth = '100%';
      canvas.style.maxHeight = '100vh';
      document.getElementById('state').hidden = true;
    } else if (m && m.ev === 'ping') {
      bridge.invoke('bench_drawn', {ping: true});
    } else if (m && m.ev === 'page') {
      const only = window.benchDrawOnly(m.rounds);
      window.benchScheduled(m.rounds, 510)
          .then((frame) => window.benchScheduled(m.rounds, 1).then((one) => ({frame, one})))
          .then((s) => bridge.invoke('bench_page', {...only, scheduled_frame_ms: s.frame, scheduled_tile_ms: s.one}));
    }
  };
  bridge.invoke('bench_channels', {sink, paint});
}
document.getElementById('state').textContent = 'ready';
