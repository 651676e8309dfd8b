import { describe, expect, it, vi } from 'vitest';
import { CLOSE_AFTER_MS, SWITCHED, createViewerModel, cursorValue, lostText } from './model.js';

function viewer({ start = () => Promise.resolve(null) } = {}) {
  const sent = [];
  const timers = [];
  const chime = vi.fn();
  let events = null;
  let tiles = null;
  const model = createViewerModel({
    invoke: (cmd, args) => {
      sent.push([cmd, args]);
      if (cmd === 'viewer_start') {
        ({ onTile: tiles, onEvent: events } = args);
        return start();
      }
      return Promise.resolve(null);
    },
    newChannel: () => ({ onmessage: null }),
    chime,
    later: (fn, ms) => timers.push([fn, ms]),
  });
  const drawn = [];
  const display = [];
  const started = model.start(
    (b) => drawn.push(b),
    (w, h) => display.push([w, h]),
  );
  return {
    model,
    sent,
    timers,
    chime,
    drawn,
    display,
    started,
    push: (ev) => events.onmessage(ev),
    tile: (b) => tiles.onmessage(b),
    inputs: () => sent.filter(([c]) => c === 'viewer_input').map(([, a]) => a.input),
  };
}

describe('viewer session state', () => {
  it('goes live on the first tile and drops the prompt', () => {
    const v = viewer();
    v.push({ ev: 'need_password', wrong: true });
    expect(v.model.getState().prompt).toEqual({ wrong: true, accept: true });
    v.push({ ev: 'display', width: 1920, height: 1080 });
    v.tile(new ArrayBuffer(12));
    expect(v.model.getState()).toMatchObject({ phase: 'live', prompt: null });
    expect(v.display).toEqual([[1920, 1080]]);
    expect(v.drawn.length).toBe(1);
  });

  it.each([
    ['input-password with a text keeps the phase', { ev: 'msgbox', type: 'input-password', title: 'T', text: 'Attendi' }, 'connecting', 'Attendi'],
    ['an error ends with its text', { ev: 'msgbox', type: 'error', title: 'Errore', text: 'Rifiutato' }, 'ended', 'Rifiutato'],
    ['an error without text ends with its title', { ev: 'msgbox', type: 'custom-error', title: 'Errore', text: '' }, 'ended', 'Errore'],
    ['an info box without text changes nothing', { ev: 'msgbox', type: 'info', title: 'x', text: '' }, 'connecting', 'Collegamento…'],
    ['switched back', { ev: 'switched_back' }, 'ended', 'Il tecnico ha ripreso il controllo.'],
    ['ended while connecting', { ev: 'ended' }, 'ended', 'Visione terminata.'],
  ])('%s', (_, ev, phase, message) => {
    const v = viewer();
    v.push(ev);
    expect(v.model.getState()).toMatchObject({ phase, message });
  });

  it('ended after a confirmed switch says the roles are swapped and closes after 3 s', () => {
    const v = viewer();
    v.model.ask('switch');
    v.model.answer(true);
    v.push({ ev: 'ended' });
    v.push({ ev: 'ended' });
    expect(v.model.getState().message).toBe(SWITCHED);
    expect(v.inputs()).toEqual([{ t: 'switch_sides' }]);
    expect(v.timers.map(([, ms]) => ms)).toEqual([CLOSE_AFTER_MS]);
    expect(v.sent.some(([c]) => c === 'viewer_close')).toBe(false);
    v.timers[0][0]();
    expect(v.sent.filter(([c]) => c === 'viewer_close').length).toBe(1);
  });

  it('a peer that admits by click only turns the password prompt into the wait for acceptance', () => {
    const v = viewer();
    const wait = 'Attendi che il lato remoto accetti la richiesta di sessione...';
    v.push({ ev: 'need_password', wrong: false });
    v.push({ ev: 'msgbox', type: 'wait-remote-accept-nook', title: 'Prompt', text: wait });
    expect(v.model.getState()).toMatchObject({ phase: 'connecting', prompt: null, message: wait });
    // A prompt raised again for the same peer stays away: no password can work there.
    v.push({ ev: 'need_password', wrong: false });
    expect(v.model.getState().prompt).toBe(null);
    v.tile(new ArrayBuffer(12));
    expect(v.model.getState()).toMatchObject({ phase: 'live', prompt: null });
  });

  it('a quiet link is said while it lasts, and its end says what happened and what to do', () => {
    const v = viewer();
    v.tile(new ArrayBuffer(12));
    v.push({ ev: 'quiet', seconds: 3 });
    v.push({ ev: 'quiet', seconds: 4 });
    expect(v.model.getState()).toMatchObject({ phase: 'live', quiet: 4 });
    v.push({ ev: 'quiet', seconds: 0 });
    expect(v.model.getState().quiet).toBe(0);
    v.push({ ev: 'quiet', seconds: 30 });
    v.push({ ev: 'msgbox', type: 'error', title: 'Errore di connessione', text: 'Tempo scaduto' });
    expect(v.model.getState()).toMatchObject({ phase: 'ended', failed: true, message: lostText(30) });
    expect(lostText(30)).toMatch(/^Collegamento perso: .*30 s\. Controlla la rete/);
  });

  it('an error is kept: the ended view closes only when the person closes it', () => {
    const v = viewer();
    v.push({ ev: 'msgbox', type: 'error', title: 'Errore', text: 'Rifiutato' });
    v.push({ ev: 'ended' });
    expect(v.model.getState()).toMatchObject({ phase: 'ended', message: 'Rifiutato', failed: true });
    expect(v.timers).toEqual([]);
  });

  it('a refused start ends the view with its text', async () => {
    const v = viewer({ start: () => Promise.reject('visione già avviata') });
    await v.started;
    expect(v.model.getState()).toMatchObject({ phase: 'ended', message: 'visione già avviata' });
  });

  it('peer chat raises the unread count unless the chat is open, and chimes', () => {
    const v = viewer();
    v.push({ ev: 'peer', hostname: 'pc-ana', platform: 'Windows 11', displays: 2 });
    v.push({ ev: 'chat', text: '<b>ciao</b>' });
    expect(v.model.getState()).toMatchObject({ name: 'pc-ana', displays: 2, display: 0, unread: 1 });
    v.model.togglePanel('chat');
    v.push({ ev: 'chat', text: 'di nuovo' });
    expect(v.model.getState().unread).toBe(0);
    expect(v.model.getState().chat).toEqual([
      { from: 'peer', text: '<b>ciao</b>' },
      { from: 'peer', text: 'di nuovo' },
    ]);
    expect(v.chime).toHaveBeenCalledTimes(2);
  });

  it('cursors come from the cache, default for unknown ids', () => {
    const v = viewer();
    v.push({ ev: 'cursor', id: '7', png: 'iVBORw0KGgo=', hotx: 3, hoty: 4 });
    v.push({ ev: 'cursor', id: '8', png: 'x) , url(http://evil.test/a', hotx: 0, hoty: 0 });
    v.push({ ev: 'cursor_id', id: '7' });
    expect(v.model.getState().cursor).toBe('url(data:image/png;base64,iVBORw0KGgo=) 3 4, default');
    v.push({ ev: 'cursor_id', id: '8' });
    expect(v.model.getState().cursor).toBe('default');
  });

  it.each([
    [{ png: 'QUJD', hotx: 1, hoty: 2 }, 'url(data:image/png;base64,QUJD) 1 2, default'],
    [{ png: 'QUJD', hotx: '1;x', hoty: 2.5 }, 'url(data:image/png;base64,QUJD) 0 0, default'],
    [{ png: 'a"b' }, null],
    [{ png: '' }, null],
    [{}, null],
  ])('cursor value of %j', (ev, want) => {
    expect(cursorValue(ev)).toBe(want);
  });
});
