import { describe, expect, it, vi } from 'vitest';
import { createCmModel, currentClient, MAX_CHAT_LINES } from './model.js';

const add = (seq, id, extra = {}) => ({ ev: 'add', seq, client: { id, name: `n${id}`, peer_id: `p${id}`, authorized: false, ...extra } });
const chat = (seq, id, text) => ({ ev: 'chat', seq, id, text });

// A bridge whose backlog answer the test releases, so live events can come first.
function harness(backlog) {
  let push = null;
  let release = null;
  const calls = [];
  const chime = vi.fn();
  const model = createCmModel({
    listen: async (ev, h) => {
      push = h;
      return () => (push = null);
    },
    invoke: (cmd, args) => {
      calls.push([cmd, args]);
      if (cmd !== 'cm_backlog') return Promise.resolve(null);
      return new Promise((resolve) => (release = () => resolve(backlog)));
    },
    now: () => 1000,
    chime,
  });
  const started = model.start();
  const ready = async () => {
    while (!release) await Promise.resolve();
  };
  return {
    model,
    calls,
    chime,
    live: async (ev) => {
      await ready();
      push(ev);
    },
    replay: async () => {
      await ready();
      release();
      await started;
    },
  };
}

describe('connection-manager model', () => {
  it('shows a chat line once when the live copy follows the backlog', async () => {
    const h = harness([add(1, 5), chat(2, 5, 'ciao')]);
    await h.replay();
    h.model.handle(chat(2, 5, 'ciao'), true);
    expect(h.model.getState().chat[5].map((l) => l.text)).toEqual(['ciao']);
    expect(h.chime).not.toHaveBeenCalled();
  });

  it('replaces an added id and moves it to the end', async () => {
    const h = harness([add(1, 1), add(2, 2), add(3, 1, { name: 'nuovo' })]);
    await h.replay();
    expect(h.model.getState().clients.map((c) => [c.id, c.name])).toEqual([
      [2, 'n2'],
      [1, 'nuovo'],
    ]);
  });

  it('chimes for live chat only', async () => {
    const h = harness([add(1, 1), chat(2, 1, 'vecchio')]);
    await h.live(chat(3, 1, 'nuovo'));
    await h.replay();
    expect(h.chime).toHaveBeenCalledTimes(1);
    expect(h.model.getState().chat[1].map((l) => [l.from, l.text])).toEqual([
      ['tech', 'nuovo'],
      ['tech', 'vecchio'],
    ]);
  });

  it('is seen and empty after add then remove; untouched with an empty backlog', async () => {
    const h = harness([add(1, 1), { ev: 'remove', seq: 2, id: 1 }]);
    await h.replay();
    expect(h.model.getState()).toMatchObject({ seen: true, clients: [] });
    const empty = harness([]);
    await empty.replay();
    expect(empty.model.getState()).toMatchObject({ seen: false, clients: [] });
  });

  it('puts the waiting client first', async () => {
    const h = harness([add(1, 1, { authorized: true }), add(2, 2)]);
    await h.replay();
    expect(currentClient(h.model.getState().clients).id).toBe(2);
    expect(h.model.getState().since).toEqual({ 1: 1000 });
  });

  it('never drops nor records unnumbered events', async () => {
    const h = harness([chat(0, 1, 'a'), chat(1, 1, 'b')]);
    await h.live(chat(0, 1, 'a'));
    await h.live({ ev: 'chat', id: 1, text: 'x' });
    await h.replay();
    expect(h.model.getState().chat[1].map((l) => l.text)).toEqual(['a', 'x', 'a', 'b']);
  });

  it('handles a live chat that overtook the backlog once, and adds both clients', async () => {
    const h = harness([add(1, 1), add(2, 2), chat(3, 1, 'ciao')]);
    await h.live(chat(3, 1, 'ciao'));
    await h.replay();
    const s = h.model.getState();
    expect(s.clients.map((c) => c.id)).toEqual([1, 2]);
    expect(s.chat[1].map((l) => l.text)).toEqual(['ciao']);
  });

  it('accepts at once, closes only on remove, and bounds the chat', async () => {
    const h = harness([add(1, 4)]);
    await h.replay();
    h.model.accept(4);
    h.model.close(4);
    h.model.permission(4, 'file', true);
    expect(h.model.getState().clients[0].authorized).toBe(true);
    expect(h.calls.slice(1)).toEqual([
      ['cm_authorize', { id: 4 }],
      ['cm_close', { id: 4 }],
      ['cm_permission', { id: 4, name: 'file', enabled: true }],
    ]);
    for (let i = 0; i < MAX_CHAT_LINES + 5; i++) h.model.handle(chat(0, 4, `t${i}`), false);
    const lines = h.model.getState().chat[4];
    expect(lines).toHaveLength(MAX_CHAT_LINES);
    expect(lines.at(-1).text).toBe(`t${MAX_CHAT_LINES + 4}`);
  });
});
