// Draws the remote screen from tile messages: 12-byte little-endian header
// (x, y, w, h, full width, full height as u16) and w*h RGBA pixels.
//
// One full-size ImageData lives as long as the frame geometry; a tile is a row
// copy into it, and one putImageData of the dirty rectangle goes out per frame:
// a put per tile costs far more than the copy in WebKit. After a quiet spell the
// put goes out in the next task instead, so a lone change shows without waiting
// for the next frame (the tiles of one delivered batch still make one put).

const HEADER = 12;
const IDLE_MS = 20;
const now = () => (typeof performance !== 'undefined' ? performance.now() : Date.now());

export function createPainter(canvas) {
  // willReadFrequently keeps the canvas in memory: WebKit's accelerated canvas
  // made a put after a quiet spell wait up to 15 ms for the compositor.
  const ctx = canvas.getContext('2d', { alpha: false, willReadFrequently: true });
  let image = null;
  let pixels = null;
  let words = null;
  // The dirty rectangle: [x0, y0) to [x1, y1).
  let x0 = Infinity;
  let y0 = Infinity;
  let x1 = 0;
  let y1 = 0;
  let scheduled = false;
  let lastPut = -Infinity;
  const raf = typeof requestAnimationFrame === 'function' ? requestAnimationFrame : (fn) => setTimeout(fn, 16);

  function resize(width, height) {
    if (painter.width === width && painter.height === height && image) return;
    painter.width = width;
    painter.height = height;
    canvas.width = width;
    canvas.height = height;
    image = width > 0 && height > 0 ? ctx.createImageData(width, height) : null;
    pixels = image ? image.data : null;
    words = image ? new Uint32Array(pixels.buffer, pixels.byteOffset, width * height) : null;
    x0 = Infinity;
    y0 = Infinity;
    x1 = 0;
    y1 = 0;
  }

  let turn = 0;

  function schedule() {
    if (scheduled) return;
    scheduled = true;
    const mine = ++turn;
    const run = () => {
      if (!scheduled || turn !== mine) return;
      scheduled = false;
      painter.flush();
    };
    if (now() - lastPut < IDLE_MS) {
      raf(run);
      return;
    }
    // Whichever comes first: WebKit runs no microtask checkpoint after a call
    // from its page extension, and a zero timer waits behind the loop's work.
    // (Not a MessageChannel: WebKit routes message ports through another process.)
    queueMicrotask(run);
    setTimeout(run, 0);
  }

  const painter = {
    width: 0,
    height: 0,
    onDraw: null,

    display(width, height) {
      if (Number.isInteger(width) && Number.isInteger(height) && width >= 0 && height >= 0) resize(width, height);
    },

    // Returns true when the tile was taken.
    tile(buffer) {
      if (!(buffer instanceof ArrayBuffer) || buffer.byteLength < HEADER) return false;
      const head = new DataView(buffer, 0, HEADER);
      const x = head.getUint16(0, true);
      const y = head.getUint16(2, true);
      const w = head.getUint16(4, true);
      const h = head.getUint16(6, true);
      const fw = head.getUint16(8, true);
      const fh = head.getUint16(10, true);
      const row = w * 4;
      if (buffer.byteLength < HEADER + row * h) return false;
      if (fw !== painter.width || fh !== painter.height || !image) resize(fw, fh);
      if (!image || w === 0 || h === 0 || x + w > fw || y + h > fh) return false;
      if (x === 0 && w === fw) {
        pixels.set(new Uint8ClampedArray(buffer, HEADER, row * h), y * fw * 4);
      } else {
        // Whole pixels, without a view per row: a view costs more than its row's copy.
        const src = new Uint32Array(buffer, HEADER, w * h);
        for (let r = 0, s = 0, d = y * fw + x; r < h; r++, d += fw) for (let c = 0; c < w; c++, s++) words[d + c] = src[s];
      }
      if (x < x0) x0 = x;
      if (y < y0) y0 = y;
      if (x + w > x1) x1 = x + w;
      if (y + h > y1) y1 = y + h;
      schedule();
      return true;
    },

    flush() {
      if (!image || x1 <= x0 || y1 <= y0) return;
      const dirty = { x: x0, y: y0, width: x1 - x0, height: y1 - y0 };
      x0 = Infinity;
      y0 = Infinity;
      x1 = 0;
      y1 = 0;
      ctx.putImageData(image, 0, 0, dirty.x, dirty.y, dirty.width, dirty.height);
      lastPut = now();
      if (painter.onDraw) painter.onDraw(dirty);
    },
  };
  return painter;
}
