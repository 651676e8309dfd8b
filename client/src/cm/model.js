// The connection-manager model shared by the main and the connection-manager page.
// Live "cm" events and the cm_backlog replay may overlap; each numbered event is handled once.
import { invoke as bridgeInvoke, listen as bridgeListen } from '../bridge.js';
import { chime as playChime } from '../ui/chime.js';

// The page's own bound on chat lines per client, matching the backlog's.
export const MAX_CHAT_LINES = 200;

export const PERMISSIONS = [
  { key: 'keyboard', label: 'Controllo di mouse e tastiera' },
  { key: 'clipboard', label: 'Appunti condivisi' },
  { key: 'file', label: 'Trasferimento di file' },
];

export function who(client) {
  const name = typeof client?.name === 'string' ? client.name : '';
  const peer = typeof client?.peer_id === 'string' ? client.peer_id : '';
  if (name && peer) return `${name} · ${peer}`;
  return name || peer;
}

export function currentClient(clients) {
  return clients.find((c) => !c.authorized) ?? clients[0] ?? null;
}

export function createCmModel({
  invoke = bridgeInvoke,
  listen = bridgeListen,
  now = () => Date.now(),
  chime = playChime,
} = {}) {
  let state = { clients: [], since: {}, chat: {}, seen: false };
  const handled = new Set();
  const subscribers = new Set();
  let active = false;
  let unlisten = null;

  const set = (next) => {
    state = next;
    subscribers.forEach((fn) => fn());
  };

  const appendChat = (id, line) => {
    const lines = [...(state.chat[id] ?? []), line].slice(-MAX_CHAT_LINES);
    return { ...state.chat, [id]: lines };
  };

  function handle(ev, live) {
    if (ev === null || typeof ev !== 'object') return;
    const s = Number(ev.seq) || 0;
    if (s !== 0) {
      if (handled.has(s)) return;
      handled.add(s);
    }
    if (ev.ev === 'add') {
      const client = ev.client;
      if (client === null || typeof client !== 'object') {
        set({ ...state, seen: true });
        return;
      }
      const clients = state.clients.filter((c) => c.id !== client.id).concat([client]);
      let since = state.since;
      if (client.authorized === true && since[client.id] === undefined) since = { ...since, [client.id]: now() };
      set({ ...state, clients, since, seen: true });
    } else if (ev.ev === 'remove') {
      set({ ...state, clients: state.clients.filter((c) => c.id !== ev.id) });
    } else if (ev.ev === 'chat') {
      const text = typeof ev.text === 'string' ? ev.text : String(ev.text ?? '');
      set({ ...state, chat: appendChat(ev.id, { from: 'tech', text, at: now() }) });
      if (live) chime();
    }
  }

  const quiet = (p) => Promise.resolve(p).catch(() => {});

  return {
    getState: () => state,
    subscribe(fn) {
      subscribers.add(fn);
      return () => subscribers.delete(fn);
    },
    handle,
    async start() {
      active = true;
      try {
        const off = await listen('cm', (payload) => handle(payload, true));
        if (!active) {
          quiet(typeof off === 'function' ? off() : null);
          return;
        }
        unlisten = off;
      } catch {
        return;
      }
      let backlog;
      try {
        backlog = await invoke('cm_backlog');
      } catch {
        return;
      }
      if (!active || !Array.isArray(backlog)) return;
      backlog.forEach((ev) => handle(ev, false));
    },
    stop() {
      active = false;
      if (typeof unlisten === 'function') quiet(unlisten());
      unlisten = null;
    },
    accept(id) {
      quiet(invoke('cm_authorize', { id }));
      set({
        ...state,
        since: { ...state.since, [id]: now() },
        clients: state.clients.map((c) => (c.id === id ? { ...c, authorized: true } : c)),
      });
    },
    close(id) {
      quiet(invoke('cm_close', { id }));
    },
    send(id, text) {
      quiet(invoke('cm_chat', { id, text }));
      set({ ...state, chat: appendChat(id, { from: 'me', text, at: now() }) });
    },
    permission(id, name, enabled) {
      quiet(invoke('cm_permission', { id, name, enabled }));
    },
  };
}
