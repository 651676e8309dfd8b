import { describe, expect, it } from 'vitest';
import { SHOWN_AT_LATEST_MS, tellWhenShown } from './early.js';

function setUp() {
  const asked = [];
  const frames = [];
  const timers = [];
  const painter = { onDraw: null };
  tellWhenShown(painter, {
    invoke: (cmd) => asked.push(cmd),
    raf: (fn) => frames.push(fn),
    later: (fn, ms) => timers.push({ fn, ms }),
  });
  const nextFrame = () => frames.splice(0).forEach((fn) => fn());
  return { asked, painter, timers, nextFrame };
}

describe('tellWhenShown', () => {
  it('tells the window two frames after the first draw, once', () => {
    const { asked, painter, timers, nextFrame } = setUp();
    painter.onDraw({ x: 0, y: 0, width: 8, height: 8 });
    nextFrame();
    expect(asked).toEqual([]);
    nextFrame();
    expect(asked).toEqual(['viewer_shown']);
    expect(painter.onDraw).toBe(null);
    timers.forEach((t) => t.fn());
    expect(asked).toEqual(['viewer_shown']);
  });

  it('tells it after a second when the page draws nothing', () => {
    const { asked, timers } = setUp();
    expect(timers.map((t) => t.ms)).toEqual([SHOWN_AT_LATEST_MS]);
    timers[0].fn();
    expect(asked).toEqual(['viewer_shown']);
  });
});
