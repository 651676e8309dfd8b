// The file panel's session: remote listings, transfers and folder actions through viewer_files.
import { call as bridgeCall, invoke as bridgeInvoke, newChannel as bridgeChannel } from '../bridge.js';

const TRAILING = /[\\/]+$/;
const text = (v) => (typeof v === 'string' ? v : '');
const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

export function joinPath(folder, name, windows) {
  const f = text(folder).replace(TRAILING, '');
  if (f === '') {
    if (!windows) return `/${name}`;
    // An entry of the drive list ("C:") opens as the drive's root.
    return /[\\/]$/.test(name) ? name : `${name}\\`;
  }
  return `${f}${windows ? '\\' : '/'}${name}`;
}

export function parentPath(path, windows) {
  const p = text(path).replace(TRAILING, '');
  const i = Math.max(p.lastIndexOf('/'), p.lastIndexOf('\\'));
  if (i < 0) return windows ? '' : '/';
  const before = p.slice(0, i);
  if (before === '') return '/';
  if (windows && /^[A-Za-z]:$/.test(before)) return `${before}\\`;
  return before;
}

export const lastComponent = (path) => {
  const p = text(path).replace(TRAILING, '');
  return p.slice(Math.max(p.lastIndexOf('/'), p.lastIndexOf('\\')) + 1);
};

export function sizeText(n) {
  const K = 1024;
  if (n < K) return `${n} B`;
  if (n < K * K) return `${Math.round(n / K)} KB`;
  if (n < K * K * K) return `${(n / (K * K)).toFixed(1)} MB`;
  return `${(n / (K * K * K)).toFixed(1)} GB`;
}

// The part of a name that a rename selects first: the stem of a file, else all of it.
export function renameSelection(name, isFile) {
  const dot = name.lastIndexOf('.');
  return isFile && dot > 0 ? [0, dot] : [0, name.length];
}

// Hidden entries left out, folders first, then by name.
export function listEntries(raw) {
  if (!Array.isArray(raw)) return [];
  return raw
    .filter((e) => e !== null && typeof e === 'object' && typeof e.name === 'string' && e.hidden !== true)
    .map((e) => ({ name: e.name, dir: e.dir === true, size: num(e.size), hidden: false }))
    .sort((a, b) => (a.dir !== b.dir ? (a.dir ? -1 : 1) : a.name.localeCompare(b.name)));
}

export function jobState(job) {
  if (job.state === 'ok') return 'Fatto';
  if (job.state === 'error') return 'Errore';
  return job.total > 0 ? `${Math.round((job.done / job.total) * 100)}%` : '…';
}

export const jobBar = (job) => (job.total > 0 ? Math.min(100, (job.done / job.total) * 100) : 5);

// Job numbers run on for the page's life, across panels, shared by every kind of job.
let lastJob = 0;
const nextJob = () => ++lastJob;

export function initialFiles() {
  return {
    phase: 'connecting',
    prompt: null,
    // The peer admits by click only: no password prompt from then on.
    awaitingAccept: false,
    path: '',
    entries: [],
    loading: false,
    downloadDir: '',
    jobs: [],
    error: '',
    dialog: null,
    questions: [],
    // What the session said last: the wait's reason, or why it ended.
    notice: '',
  };
}

export function createFilesModel({
  windows = false,
  // The rows of an earlier session of the same window, shown below the new ones.
  jobs = [],
  invoke = bridgeInvoke,
  call = bridgeCall,
  newChannel = bridgeChannel,
  copy = (t) => navigator.clipboard.writeText(t),
  job = nextJob,
} = {}) {
  let state = { ...initialFiles(), jobs: jobs.map((j) => (j.state === 'run' ? { ...j, state: 'error', error: j.error || 'Interrotto' } : j)) };
  const actions = new Map();
  const subscribers = new Set();
  let active = false;
  let asked = 0;
  let opened = false;

  const set = (patch) => {
    state = { ...state, ...patch };
    subscribers.forEach((fn) => fn());
  };
  const quiet = (p) => Promise.resolve(p).catch(() => {});
  const send = (input) => quiet(invoke('viewer_files', { input }));
  const join = (name) => joinPath(state.path, name, windows);
  const patchJob = (id, patch) => set({ jobs: state.jobs.map((j) => (j.job === id ? { ...j, ...patch } : j)) });
  const addJob = (id, name, download, total) =>
    set({ jobs: [{ job: id, name, download, total, done: 0, speed: null, state: 'run', error: '' }, ...state.jobs] });
  const dropQuestions = (id) => {
    if (state.questions.some((q) => q.job === id)) set({ questions: state.questions.filter((q) => q.job !== id) });
  };

  function list(path) {
    set({ loading: true });
    send({ t: 'list', path });
  }

  function handle(ev) {
    if (!active || ev === null || typeof ev !== 'object') return;
    const id = ev.job;
    switch (ev.ev) {
      case 'fs_dir':
        set({ phase: 'ready', prompt: null, loading: false, path: text(ev.path), entries: listEntries(ev.entries) });
        // A Downloads folder made meanwhile counts from the next listing on.
        askDownloadDir();
        break;
      case 'fs_need_password':
        if (!state.awaitingAccept) set({ prompt: { wrong: ev.wrong === true, accept: ev.accept !== false } });
        break;
      case 'fs_job':
        patchJob(id, { total: num(ev.total) });
        break;
      case 'fs_progress':
        patchJob(id, { done: num(ev.done), speed: typeof ev.speed === 'number' ? ev.speed : null });
        break;
      case 'fs_done':
        actions.delete(id);
        dropQuestions(id);
        set({ jobs: state.jobs.map((j) => (j.job === id ? { ...j, state: 'ok', done: j.total } : j)) });
        list(state.path);
        break;
      case 'fs_error':
        dropQuestions(id);
        if (actions.has(id)) {
          const what = actions.get(id);
          actions.delete(id);
          set({ error: `${what}: ${typeof ev.err === 'string' ? ev.err : 'errore'}` });
          list(state.path);
        } else {
          patchJob(id, { state: 'error', error: text(ev.err) });
        }
        break;
      case 'fs_overwrite':
        // A job already cancelled or finished needs no answer.
        if (Number.isInteger(id) && !state.jobs.some((j) => j.job === id && j.state !== 'run')) {
          const q = { seq: ++asked, job: id, file: Number.isInteger(ev.file) ? ev.file : 0, path: text(ev.path), upload: ev.is_upload === true };
          set({ questions: [...state.questions, q] });
        }
        break;
      case 'fs_msgbox': {
        const body = text(ev.text) || text(ev.title);
        // A peer that admits by click only: the password prompt gives way to the wait.
        if (ev.type === 'wait-remote-accept-nook' && state.phase !== 'ended') set({ prompt: null, awaitingAccept: true });
        if (body !== '' && state.phase !== 'ended') set({ notice: body });
        break;
      }
      case 'fs_ended':
        set({ phase: 'ended', loading: false, questions: [] });
        break;
      default:
        break;
    }
  }

  function upload(paths) {
    if (state.phase !== 'ready') return;
    for (const path of paths) {
      if (typeof path !== 'string' || path === '') continue;
      const id = job();
      addJob(id, lastComponent(path), false, 0);
      send({ t: 'upload', job: id, path, to: state.path, windows });
    }
  }

  function download(entry, to) {
    if (!to) return;
    const id = job();
    addJob(id, entry.name, true, entry.dir ? 0 : entry.size);
    send({ t: 'download', job: id, path: join(entry.name), to });
  }

  // The default download folder, asked afresh: it may be made or removed during the session.
  async function askDownloadDir() {
    const dir = await invoke('viewer_download_dir').catch(() => null);
    if (!active || typeof dir !== 'string') return state.downloadDir;
    if (dir !== state.downloadDir) set({ downloadDir: dir });
    return dir;
  }

  async function downloadTo(entry) {
    const where = { directory: true, title: `Dove scaricare «${entry.name}»` };
    // Opens at the Downloads folder when there is one (the dialog opens at home otherwise).
    if (state.downloadDir) where.defaultPath = state.downloadDir;
    const r = await quiet(call('dialog.open', where));
    const [dir] = picked(r);
    if (dir) download(entry, dir);
  }

  function action(description, input) {
    const id = job();
    actions.set(id, description);
    set({ error: '' });
    send({ ...input, job: id });
  }

  const picked = (r) => (Array.isArray(r) ? r.filter((p) => typeof p === 'string') : typeof r === 'string' ? [r] : []);

  return {
    getState: () => state,
    subscribe(fn) {
      subscribers.add(fn);
      return () => subscribers.delete(fn);
    },
    handle,
    // One session per panel, however often the panel's effect runs.
    async start() {
      active = true;
      if (opened) return;
      opened = true;
      askDownloadDir();
      let ch;
      try {
        ch = newChannel();
      } catch {
        return;
      }
      ch.onmessage = handle;
      await quiet(invoke('viewer_files_open', { onEvent: ch }));
    },
    stop() {
      active = false;
    },
    open(entry) {
      set({ error: '' });
      list(join(entry.name));
    },
    up: () => list(parentPath(state.path, windows)),
    refresh: () => list(state.path),
    login(password) {
      set({ prompt: null });
      send({ t: 'login', password });
    },
    upload,
    download,
    downloadHere: (entry) => download(entry, state.downloadDir),
    // The row's button: the Downloads folder as it is now, else the question where.
    async downloadDefault(entry) {
      const dir = await askDownloadDir();
      if (dir) download(entry, dir);
      else await downloadTo(entry);
    },
    downloadTo,
    async pickUpload() {
      const r = await quiet(call('dialog.open', { multiple: true, title: 'File da caricare sul PC remoto' }));
      upload(picked(r));
    },
    cancel(id) {
      send({ t: 'cancel', job: id });
      dropQuestions(id);
      patchJob(id, { state: 'error', error: 'Annullato' });
    },
    ask(dialog) {
      set({ dialog });
    },
    // The dialog's confirm with the typed name; it closes either way.
    confirm(typed) {
      const d = state.dialog;
      set({ dialog: null });
      if (!d) return;
      const name = text(typed).trim();
      if (d.kind === 'mkdir' && name) {
        action(`Nuova cartella «${name}»`, { t: 'mkdir', path: join(name) });
      } else if (d.kind === 'rename' && name && name !== d.entry.name) {
        action(`Rinomina «${d.entry.name}»`, { t: 'rename', path: join(d.entry.name), name });
      } else if (d.kind === 'delete') {
        action(`Elimina «${d.entry.name}»`, { t: 'remove', path: join(d.entry.name), dir: d.entry.dir });
      }
    },
    closeDialog: () => set({ dialog: null }),
    dismissError: () => set({ error: '' }),
    // The first open overwrite question, answered: replace or skip, for this file or the whole job.
    answer(overwrite, remember) {
      const [q, ...rest] = state.questions;
      if (!q) return;
      set({ questions: rest });
      send({ t: 'overwrite', job: q.job, file: q.file, need_override: overwrite, remember, is_upload: q.upload });
    },
    copyPath: (entry) => quiet(Promise.resolve().then(() => copy(join(entry.name)))),
    copyFolder: () => quiet(Promise.resolve().then(() => copy(state.path))),
  };
}

// Local paths of the files dropped on the window, from their file: addresses.
export function droppedPaths(uriList) {
  const out = [];
  for (const line of text(uriList).split(/\r?\n/)) {
    const l = line.trim();
    if (l === '' || l.startsWith('#')) continue;
    let url;
    try {
      url = new URL(l);
    } catch {
      continue;
    }
    if (url.protocol !== 'file:' || (url.host !== '' && url.host !== 'localhost')) continue;
    try {
      out.push(decodeURIComponent(url.pathname));
    } catch {
      // A malformed escape names no file.
    }
  }
  return out;
}
