import { describe, expect, it } from 'vitest';
import { DOWN, LEFT, MIDDLE, MOVE, RIGHT, UP, buttonOf, createHeld, createWheel, fromPageControl, keysGoDirect, mapPoint, mask } from './input.js';

describe('mouse masks', () => {
  it.each([
    ['left press', DOWN, buttonOf(0), 9],
    ['left release', UP, buttonOf(0), 10],
    ['move holding left and right', MOVE, LEFT | RIGHT, 24],
    ['middle press', DOWN, buttonOf(1), 33],
    ['right press', DOWN, buttonOf(2), 17],
    ['back button counts as right', DOWN, buttonOf(3), 17],
    ['plain move', MOVE, 0, 0],
  ])('%s gives %i', (_, kind, buttons, want) => {
    expect(mask(kind, buttons)).toBe(want);
  });
});

describe('wheel accumulator', () => {
  const run = (events) => {
    const w = createWheel();
    const steps = events.map(([dy, lines]) => w.add(dy, lines));
    return { steps, rest: w.rest };
  };
  it.each([
    ['four -30 px deltas make one step up after the fourth', [[-30], [-30], [-30], [-30]], [0, 0, 0, 1], 20],
    ['three lines down make one step and leave -20', [[3, true]], [-1], -20],
    ['a big pixel delta makes several steps', [[-250]], [2], 50],
    ['up and down cancel', [[-60], [60]], [0, 0], 0],
    ['a tiny delta never steps', [[0.5], [0.5]], [0, 0], -1],
  ])('%s', (_, events, steps, rest) => {
    expect(run(events)).toEqual({ steps, rest });
  });
});

describe('canvas point to remote pixel', () => {
  const box = { left: 100, top: 50, width: 960, height: 540 };
  it.each([
    ['top left corner', 100, 50, box, [1920, 1080], { x: 0, y: 0 }],
    ['centre at half scale', 580, 320, box, [1920, 1080], { x: 960, y: 540 }],
    ['rounded to nearest', 100.3, 50.2, box, [1920, 1080], { x: 1, y: 0 }],
    ['right of the canvas clamps to the last column', 2000, 700, box, [1920, 1080], { x: 1919, y: 1079 }],
    ['left and above clamp to zero', 0, 0, box, [1920, 1080], { x: 0, y: 0 }],
    ['a shown size of 0 counts as 1', 101, 51, { left: 100, top: 50, width: 0, height: 0 }, [4, 4], { x: 3, y: 3 }],
  ])('%s', (_, cx, cy, b, [w, h], want) => {
    expect(mapPoint(cx, cy, b, w, h)).toEqual(want);
  });
});

describe('held keys and buttons', () => {
  it('releases on blur what is still down, once', () => {
    const held = createHeld();
    held.key('ShiftLeft', true);
    held.key('KeyA', true);
    held.key('KeyA', false);
    held.key('AltLeft', true);
    held.press(LEFT, { x: 5, y: 6 });
    held.press(MIDDLE, { x: 7, y: 8 });
    held.press(RIGHT, { x: 7, y: 8 });
    held.release(RIGHT, { x: 9, y: 9 });
    const none = { alt: false, ctrl: false, shift: false, command: false };
    expect(held.releaseAll()).toEqual([
      { t: 'key', code: 'ShiftLeft', down: false },
      { t: 'key', code: 'AltLeft', down: false },
      { t: 'mouse', mask: 10, x: 9, y: 9, ...none },
      { t: 'mouse', mask: 34, x: 9, y: 9, ...none },
    ]);
    expect(held.buttons).toBe(0);
    expect(held.releaseAll()).toEqual([]);
  });
});

describe('keys that stay on the page', () => {
  it.each([
    ['<input>', true],
    ['<textarea></textarea>', true],
    ['<div role="dialog"><button>x</button></div>', true],
    ['<canvas></canvas>', false],
    ['<button>x</button>', false],
  ])('%s', (html, want) => {
    document.body.innerHTML = html;
    const el = document.body.querySelector('button') ?? document.body.firstElementChild;
    expect(fromPageControl(el)).toBe(want);
  });
});

describe('keys the window sends itself', () => {
  const live = { phase: 'live', confirm: null };
  it.each([
    ['live, the picture focused', live, '<canvas></canvas>', true, true],
    ['the window without the focus', live, '<canvas></canvas>', false, false],
    ['typing in the chat', live, '<input>', true, false],
    ['a question asked', { phase: 'live', confirm: 'restart' }, '<canvas></canvas>', true, false],
    ['still connecting', { phase: 'connecting', confirm: null }, '<canvas></canvas>', true, false],
    ['ended', { phase: 'ended', confirm: null }, '<canvas></canvas>', true, false],
  ])('%s', (_, state, html, hasFocus, want) => {
    document.body.innerHTML = html;
    expect(keysGoDirect(state, document.body.firstElementChild, hasFocus)).toBe(want);
  });
});
