import { describe, expect, it, vi } from 'vitest';
import { createPainter } from './painter.js';

function fakeCanvas() {
  const puts = [];
  const ctx = {
    createImageData: (width, height) => ({ width, height, data: new Uint8ClampedArray(width * height * 4) }),
    putImageData: (image, dx, dy, x, y, width, height) => puts.push({ image, dx, dy, x, y, width, height }),
  };
  return { width: 300, height: 150, puts, getContext: () => ctx };
}

// A tile message; pixel i of the tile is (i & 255, i >> 8 & 255, x & 255, 255).
function tile(x, y, w, h, fw, fh) {
  const buf = new ArrayBuffer(12 + w * h * 4);
  const v = new DataView(buf);
  [x, y, w, h, fw, fh].forEach((n, i) => v.setUint16(i * 2, n, true));
  const px = new Uint8Array(buf, 12);
  for (let i = 0; i < w * h; i++) px.set([i & 255, (i >> 8) & 255, x & 255, 255], i * 4);
  return buf;
}

function pixel(image, x, y) {
  const o = (y * image.width + x) * 4;
  return Array.from(image.data.subarray(o, o + 4));
}

describe('createPainter', () => {
  it('puts the 64x8 tile at (1856,1024) of 1920x1032 in pixel order', () => {
    const canvas = fakeCanvas();
    const p = createPainter(canvas);
    const draws = [];
    p.onDraw = (d) => draws.push(d);
    const buf = tile(1856, 1024, 64, 8, 1920, 1032);
    expect(buf.byteLength).toBe(2060);
    expect(Array.from(new Uint8Array(buf, 0, 12))).toEqual([0x40, 7, 0, 4, 0x40, 0, 8, 0, 0x80, 7, 8, 4]);
    expect(p.tile(buf)).toBe(true);
    expect([p.width, p.height, canvas.width, canvas.height]).toEqual([1920, 1032, 1920, 1032]);
    p.flush();
    expect(canvas.puts).toHaveLength(1);
    const put = canvas.puts[0];
    expect([put.dx, put.dy, put.x, put.y, put.width, put.height]).toEqual([0, 0, 1856, 1024, 64, 8]);
    expect(draws).toEqual([{ x: 1856, y: 1024, width: 64, height: 8 }]);
    const img = put.image;
    expect(pixel(img, 1856, 1024)).toEqual([0, 0, 64, 255]);
    expect(pixel(img, 1857, 1024)).toEqual([1, 0, 64, 255]);
    expect(pixel(img, 1856, 1025)).toEqual([64, 0, 64, 255]);
    expect(pixel(img, 1919, 1031)).toEqual([255, 1, 64, 255]);
    // Left of the tile and the row above stay untouched.
    expect(pixel(img, 1855, 1024)).toEqual([0, 0, 0, 0]);
    expect(pixel(img, 1856, 1023)).toEqual([0, 0, 0, 0]);
  });

  it('ignores malformed tiles without throwing', () => {
    const canvas = fakeCanvas();
    const p = createPainter(canvas);
    p.display(128, 64);
    const whole = tile(0, 0, 64, 64, 128, 64);
    const cases = [
      ['short buffer', whole.slice(0, whole.byteLength - 1)],
      ['header only cut', new ArrayBuffer(11)],
      ['empty', new ArrayBuffer(0)],
      ['right of the frame', tile(96, 0, 64, 8, 128, 64)],
      ['below the frame', tile(0, 60, 8, 8, 128, 64)],
      ['zero width', tile(0, 0, 0, 8, 128, 64)],
      ['zero frame', tile(0, 0, 0, 0, 0, 0)],
      ['not a buffer', new Uint8Array(2060)],
      ['nothing', undefined],
    ];
    for (const [name, buf] of cases) expect(p.tile(buf), name).toBe(false);
    p.display(128, 64);
    p.flush();
    expect(canvas.puts).toHaveLength(0);
  });

  it('joins the tiles of a frame into one put of their bounding rectangle', () => {
    const canvas = fakeCanvas();
    const p = createPainter(canvas);
    p.display(256, 128);
    expect(p.tile(tile(64, 0, 64, 64, 256, 128))).toBe(true);
    expect(p.tile(tile(128, 64, 64, 64, 256, 128))).toBe(true);
    p.flush();
    p.flush();
    expect(canvas.puts.map((q) => [q.x, q.y, q.width, q.height])).toEqual([[64, 0, 128, 128]]);
    expect(pixel(canvas.puts[0].image, 128, 64)).toEqual([0, 0, 128, 255]);
  });

  it('draws by itself: at once after a quiet spell, else with the next frame', async () => {
    // The painter's clock and timers are the test's: a busy machine's late timer
    // would turn "the next frame" into "a quiet spell".
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'performance', 'requestAnimationFrame', 'cancelAnimationFrame'] });
    try {
      const canvas = fakeCanvas();
      const p = createPainter(canvas);
      p.tile(tile(0, 0, 64, 64, 128, 64));
      p.tile(tile(64, 0, 64, 64, 128, 64));
      await vi.advanceTimersByTimeAsync(5);
      expect(canvas.puts.map((q) => [q.x, q.y, q.width, q.height])).toEqual([[0, 0, 128, 64]]);
      p.tile(tile(0, 0, 8, 8, 128, 64));
      await vi.advanceTimersByTimeAsync(5);
      expect(canvas.puts).toHaveLength(1);
      await vi.advanceTimersByTimeAsync(40);
      expect(canvas.puts.map((q) => [q.x, q.y, q.width, q.height])).toEqual([
        [0, 0, 128, 64],
        [0, 0, 8, 8],
      ]);
    } finally {
      vi.useRealTimers();
    }
  });

  it('starts a new image on a new geometry, dropping the old dirty area', () => {
    const canvas = fakeCanvas();
    const p = createPainter(canvas);
    p.tile(tile(0, 0, 64, 64, 128, 128));
    p.display(64, 32);
    expect([p.width, p.height, canvas.width, canvas.height]).toEqual([64, 32, 64, 32]);
    p.flush();
    expect(canvas.puts).toHaveLength(0);
    // A full-width tile is one copy.
    expect(p.tile(tile(0, 8, 64, 8, 64, 32))).toBe(true);
    p.flush();
    expect(canvas.puts.map((q) => [q.image.width, q.x, q.y, q.width, q.height])).toEqual([[64, 0, 8, 64, 8]]);
    expect(pixel(canvas.puts[0].image, 63, 15)).toEqual([255, 1, 0, 255]);
  });
});
