// The viewer page's session state: the two channels of viewer_start, the events, and what the toolbar sends.
import { errorText, invoke as bridgeInvoke, newChannel as bridgeChannel } from '../bridge.js';
import { chime as playChime } from '../ui/chime.js';

export const CLOSE_AFTER_MS = 3000;
export const SWITCHED = "Ruoli invertiti: ora l'altro computer vede e controlla questo.";
// While nothing arrives from the peer, and the end the session then comes to.
export const quietText = (seconds) =>
  `Dal PC remoto non arriva nulla da ${seconds} s: immagine e comandi sono fermi. Se la rete si riprende, la sessione continua da sola.`;
export const lostText = (seconds) =>
  `Collegamento perso: dal PC remoto non arrivava più nulla da ${seconds} s. Controlla la rete di questo computer e di quello remoto, poi chiudi questa finestra e collegati di nuovo.`;

const text = (v) => (typeof v === 'string' ? v : '');
const count = (v, dflt) => (Number.isInteger(v) ? v : dflt);
const BASE64 = /^[A-Za-z0-9+/]*={0,2}$/;

// A cursor from the peer becomes a CSS value only when every part is what it claims to be:
// the value is written into a style, so stray characters could reach for other resources.
export function cursorValue(ev) {
  const png = ev?.png;
  if (typeof png !== 'string' || png === '' || !BASE64.test(png)) return null;
  const hx = Number.isInteger(ev.hotx) ? ev.hotx : 0;
  const hy = Number.isInteger(ev.hoty) ? ev.hoty : 0;
  return `url(data:image/png;base64,${png}) ${hx} ${hy}, default`;
}

// The box of a peer that admits only by its user's click.
const ACCEPT_WAIT = 'wait-remote-accept-nook';

export const isWindows = (platform) => text(platform).toLowerCase().includes('windows');

export function initialState() {
  return {
    phase: 'connecting',
    message: 'Collegamento…',
    prompt: null,
    name: '',
    platform: '',
    displays: 1,
    display: 0,
    cursor: 'default',
    panel: null,
    chat: [],
    unread: 0,
    confirm: null,
    switchRequested: false,
    // The peer said it admits by click only: no password prompt from then on.
    awaitingAccept: false,
    // An error stays until the person closes the window: it must be readable and copyable.
    failed: false,
    // Seconds since the peer last sent anything, once that is long enough to say; 0 otherwise.
    quiet: 0,
  };
}

export function createViewerModel({
  invoke = bridgeInvoke,
  newChannel = bridgeChannel,
  chime = playChime,
  later = (fn, ms) => setTimeout(fn, ms),
} = {}) {
  let state = initialState();
  const cursors = new Map();
  const subscribers = new Set();
  let onTile = () => {};
  let onDisplay = () => {};
  let closing = false;

  const set = (patch) => {
    state = { ...state, ...patch };
    subscribers.forEach((fn) => fn());
  };
  const quiet = (p) => Promise.resolve(p).catch(() => {});
  const send = (input) => quiet(invoke('viewer_input', { input }));
  const keysDirect = (direct) => quiet(invoke('viewer_keys', { direct }));
  const end = (message) => set({ phase: 'ended', message, prompt: null, confirm: null });
  const fail = (message) => set({ phase: 'ended', message, prompt: null, confirm: null, failed: true });

  function close() {
    quiet(invoke('viewer_close'));
  }

  function tile(buffer) {
    if (state.phase === 'ended') return;
    if (onTile(buffer) === false) return;
    if (state.phase !== 'live' || state.prompt) set({ phase: 'live', prompt: null });
  }

  function handle(ev) {
    if (ev === null || typeof ev !== 'object') return;
    switch (ev.ev) {
      case 'peer':
        set({
          name: text(ev.hostname),
          platform: text(ev.platform),
          displays: count(ev.displays, 1),
          display: count(ev.currentDisplay, 0),
        });
        break;
      case 'switch_display':
        set({ display: count(ev.display, 0) });
        break;
      case 'display':
        if (Number.isInteger(ev.width) && Number.isInteger(ev.height)) onDisplay(ev.width, ev.height);
        break;
      case 'cursor': {
        const value = cursorValue(ev);
        if (value !== null) cursors.set(String(ev.id ?? ''), value);
        break;
      }
      case 'cursor_id':
        set({ cursor: cursors.get(String(ev.id ?? '')) ?? 'default' });
        break;
      case 'need_password':
        if (state.phase !== 'ended' && !state.awaitingAccept) set({ prompt: { wrong: ev.wrong === true, accept: ev.accept !== false } });
        break;
      case 'chat':
        set({
          chat: [...state.chat, { from: 'peer', text: text(ev.text) }],
          unread: state.panel === 'chat' ? state.unread : state.unread + 1,
        });
        chime();
        break;
      case 'msgbox': {
        const type = text(ev.type);
        const body = text(ev.text);
        if (type.includes('error')) fail(state.quiet > 0 ? lostText(state.quiet) : body || text(ev.title));
        // The peer accepts by click only: a password cannot work there, so the prompt gives way to the wait.
        else if (type === ACCEPT_WAIT) set({ prompt: null, awaitingAccept: true, ...(body !== '' ? { message: body } : {}) });
        else if (body !== '') set({ message: body });
        break;
      }
      case 'quiet':
        if (state.phase !== 'ended') set({ quiet: count(ev.seconds, 0) });
        break;
      case 'switched_back':
        end('Il tecnico ha ripreso il controllo.');
        break;
      case 'ended': {
        let message = state.message;
        if (state.switchRequested) message = SWITCHED;
        else if (message === '' || message.startsWith('Collegamento')) message = 'Visione terminata.';
        end(message);
        if (!closing && !state.failed) {
          closing = true;
          later(close, CLOSE_AFTER_MS);
        }
        break;
      }
      default:
        break;
    }
  }

  return {
    keysDirect,
    getState: () => state,
    subscribe(fn) {
      subscribers.add(fn);
      return () => subscribers.delete(fn);
    },
    handle,
    tile,
    // drawTile gets each tile's bytes, setDisplay the geometry of the tiles that follow.
    async start(drawTile, setDisplay) {
      onTile = drawTile;
      onDisplay = setDisplay;
      let tiles, events;
      try {
        tiles = newChannel();
        events = newChannel();
      } catch (e) {
        fail(errorText(e));
        return;
      }
      tiles.onmessage = tile;
      // The painter copies each tile at once: the bridge may hand the next tile in the same buffer.
      tiles.reuse = true;
      events.onmessage = handle;
      try {
        await invoke('viewer_start', { onTile: tiles, onEvent: events });
      } catch (e) {
        fail(errorText(e));
      }
    },
    send,
    close,
    login(password) {
      set({ prompt: null });
      send({ t: 'login', password });
    },
    chat(line) {
      set({ chat: [...state.chat, { from: 'me', text: line }] });
      send({ t: 'chat', text: line });
    },
    togglePanel(panel) {
      const open = state.panel === panel ? null : panel;
      set({ panel: open, unread: panel === 'chat' ? 0 : state.unread });
    },
    ask(confirm) {
      set({ confirm });
    },
    answer(yes) {
      const c = state.confirm;
      set({ confirm: null });
      if (!yes) return;
      if (c === 'switch') {
        set({ switchRequested: true });
        send({ t: 'switch_sides' });
      } else if (c === 'restart') {
        send({ t: 'restart' });
      }
    },
  };
}
