import { useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore } from 'react';
import { ArrowLeftRight, CircleAlert, Copy, FolderOpen, MessageSquare, MonitorPlay, Power, Send, X } from 'lucide-react';
import { Button, Spinner, Tooltip, inputClass } from '../ui/parts.jsx';
import { isWindows, quietText } from '../viewer/model.js';
import { createScreen } from '../viewer/screen.js';
import { earlyScreen } from '../viewer/early.js';
import { useCopy } from '../ui/toast.jsx';
import { listen } from '../bridge.js';
import FilePanel from '../viewer/FilePanel.jsx';
import { createFilesModel, droppedPaths } from '../viewer/files.js';
import PasswordForm from '../viewer/PasswordForm.jsx';

// The screen the page's start made, else one of its own.
function useViewer() {
  const [screen] = useState(() => earlyScreen() ?? createScreen());
  const state = useSyncExternalStore(screen.model.subscribe, screen.model.getState);
  return { screen, model: screen.model, state };
}

function Failure({ message, onClose }) {
  const copy = useCopy();
  return (
    <div role="alert" className="flex max-w-md flex-col items-center gap-4 text-center">
      <CircleAlert className="size-8 text-rose-400" aria-hidden />
      <p className="text-sm break-words whitespace-pre-wrap text-white select-text" data-testid="failure">
        {message}
      </p>
      <div className="flex gap-2">
        <Button variant="ghost" size="sm" className="border border-white/40 text-white hover:bg-white/15" onClick={() => copy(message, 'Messaggio')}>
          <Copy className="size-4" aria-hidden /> Copia il messaggio
        </Button>
        <Button size="sm" onClick={onClose}>
          <X className="size-4" aria-hidden /> Chiudi
        </Button>
      </div>
    </div>
  );
}

function Overlay({ state, model }) {
  if (state.phase === 'live') return null;
  let body;
  if (state.phase === 'ended' && state.failed) body = <Failure message={state.message} onClose={model.close} />;
  else if (state.phase === 'ended') body = <p className="max-w-md text-center text-sm text-white/80">{state.message}</p>;
  else if (state.prompt)
    body = <PasswordForm wrong={state.prompt.wrong} accept={state.prompt.accept} title="Il PC remoto chiede la password" action="Connetti" onSubmit={model.login} />;
  else
    body = (
      <div className="flex flex-col items-center gap-3 text-sm text-white/80">
        <Spinner className="size-6" />
        <p className="max-w-md text-center">{state.message}</p>
      </div>
    );
  return (
    <div className="absolute inset-0 flex items-center justify-center p-6" data-testid="overlay">
      {body}
    </div>
  );
}

function ChatPanel({ state, model }) {
  const [text, setText] = useState('');
  const end = useRef(null);
  useEffect(() => {
    end.current?.scrollIntoView?.({ block: 'end' });
  }, [state.chat.length]);
  const send = (e) => {
    e.preventDefault();
    const t = text.trim();
    if (!t) return;
    model.chat(t);
    setText('');
  };
  return (
    <aside className="flex w-80 shrink-0 flex-col border-l border-border bg-background" aria-label="Chat">
      <div className="flex items-center border-b border-border px-3 py-2">
        <h2 className="flex-1 text-sm font-semibold">Chat</h2>
        <Button variant="ghost" size="icon" aria-label="Chiudi il pannello" title="Chiudi il pannello" onClick={() => model.togglePanel('chat')}>
          <X className="size-4" aria-hidden />
        </Button>
      </div>
      <div className="min-h-0 flex-1 overflow-y-auto p-3">
        {state.chat.length === 0 ? (
          <p className="text-center text-sm text-muted-foreground">Nessun messaggio.</p>
        ) : (
          <ul className="flex flex-col gap-1.5" data-testid="chat">
            {state.chat.map((l, i) => (
              <li
                key={i}
                data-from={l.from}
                className={`max-w-[85%] rounded-lg px-3 py-1.5 text-sm break-words whitespace-pre-wrap select-text ${l.from === 'me' ? 'self-end bg-primary text-primary-foreground' : 'self-start bg-secondary'}`}
              >
                {l.text}
              </li>
            ))}
            <li ref={end} aria-hidden />
          </ul>
        )}
      </div>
      <form className="flex gap-2 border-t border-border p-3" onSubmit={send}>
        <input className={inputClass} placeholder="Scrivi un messaggio…" value={text} onChange={(e) => setText(e.target.value)} />
        <Button type="submit" size="icon" className="shrink-0" disabled={text.trim() === ''} aria-label="Invia" title="Invia">
          <Send className="size-4" aria-hidden />
        </Button>
      </form>
    </aside>
  );
}

const CONFIRMS = {
  switch: {
    title: 'Invertire i ruoli?',
    text: (name) => `${name || "L'altro computer"} vedrà e potrà usare questo computer; questa finestra si chiude.`,
    icon: ArrowLeftRight,
    action: 'Inverti ruoli',
  },
  restart: {
    title: 'Riavviare il PC remoto?',
    text: (name) => `${name || 'Il PC'} si riavvia subito; i programmi aperti si chiudono senza salvare.`,
    icon: Power,
    action: 'Riavvia',
  },
};

function Confirm({ state, model }) {
  const c = CONFIRMS[state.confirm];
  if (!c) return null;
  const Icon = c.icon;
  return (
    <div className="fixed inset-0 z-40 flex items-center justify-center bg-black/40 p-4">
      <div role="alertdialog" aria-modal="true" aria-labelledby="confirm-title" className="w-full max-w-md rounded-xl border border-border bg-popover p-5 shadow-2xl">
        <h2 id="confirm-title" className="text-lg font-semibold">
          {c.title}
        </h2>
        <p className="mt-2 text-sm text-muted-foreground">{c.text(state.name)}</p>
        <div className="mt-5 flex justify-end gap-2">
          <Button variant="outline" onClick={() => model.answer(false)}>
            Annulla
          </Button>
          <Button autoFocus onClick={() => model.answer(true)}>
            <Icon className="size-4" aria-hidden /> {c.action}
          </Button>
        </div>
      </div>
    </div>
  );
}

function Toolbar({ state, model }) {
  const live = state.phase === 'live';
  const panelButton = (panel) => (state.panel === panel ? 'secondary' : 'ghost');
  return (
    <header className="flex h-11 shrink-0 items-center gap-1 border-b border-border px-2">
      <MonitorPlay className="mx-1 size-4 shrink-0 text-primary" aria-hidden />
      <span className="min-w-0 truncate text-sm font-medium">
        Controllo remoto
        {state.name ? <span className="text-muted-foreground">{` · ${state.name}`}</span> : null}
      </span>
      {state.displays > 1 ? (
        <div className="ml-2 flex gap-0.5" role="group" aria-label="Schermi">
          {Array.from({ length: state.displays }, (_, i) => (
            <Button
              key={i}
              size="sm"
              variant={state.display === i ? 'secondary' : 'ghost'}
              aria-pressed={state.display === i}
              onClick={() => model.send({ t: 'display', display: i })}
            >
              {i + 1}
            </Button>
          ))}
        </div>
      ) : null}
      <div className="ml-auto flex items-center gap-1">
        <Button size="sm" variant={panelButton('chat')} aria-pressed={state.panel === 'chat'} disabled={!live} onClick={() => model.togglePanel('chat')}>
          <MessageSquare className="size-4" aria-hidden />
          Chat
          {state.unread > 0 ? (
            <span className="rounded-full bg-primary px-1.5 text-xs text-primary-foreground" data-testid="unread">
              {state.unread}
            </span>
          ) : null}
        </Button>
        <Button size="sm" variant={panelButton('files')} aria-pressed={state.panel === 'files'} disabled={!live} onClick={() => model.togglePanel('files')}>
          <FolderOpen className="size-4" aria-hidden />
          File
        </Button>
        <Tooltip text="Inverti ruoli: l'altro computer vede e controlla questo" side="bottom-end">
          <Button size="icon" variant="ghost" disabled={!live} aria-label="Inverti ruoli: l'altro computer vede e controlla questo" onClick={() => model.ask('switch')}>
            <ArrowLeftRight className="size-4" aria-hidden />
          </Button>
        </Tooltip>
        {isWindows(state.platform) ? (
          <Tooltip text="Ctrl+Alt+Canc" side="bottom-end">
            <Button size="sm" variant="ghost" disabled={!live} onClick={() => model.send({ t: 'ctrl_alt_del' })}>
              CAD
            </Button>
          </Tooltip>
        ) : null}
        <Tooltip text="Riavvia il PC remoto" side="bottom-end">
          <Button size="icon" variant="ghost" disabled={!live} aria-label="Riavvia il PC remoto" onClick={() => model.ask('restart')}>
            <Power className="size-4" aria-hidden />
          </Button>
        </Tooltip>
        <Button size="sm" variant="destructiveText" onClick={model.close}>
          <X className="size-4" aria-hidden /> Chiudi
        </Button>
      </div>
    </header>
  );
}

// The file panel's session, made at the panel's first opening and kept for the window's life.
const NO_FILES = { subscribe: () => () => {}, getState: () => null };

function useFiles(state) {
  const [files, setFiles] = useState(null);
  const windows = isWindows(state.platform);
  useEffect(() => {
    if (state.panel !== 'files') return;
    // A session that ended gives way to a new one at the next opening; its jobs stay listed.
    if (files === null || files.getState().phase === 'ended')
      setFiles(createFilesModel({ windows, jobs: files?.getState().jobs ?? [] }));
  }, [state.panel, files, windows]);
  const source = files ?? NO_FILES;
  const filesState = useSyncExternalStore(source.subscribe, source.getState);
  return { files, filesState };
}

// The window's own event with the paths of files dropped on it.
const FILE_DROP_EVENT = 'file-drop';
const DROP_TWIN_MS = 2000;

// Files dragged over the window: uploaded to the folder the file panel shows, whether the
// panel is open or closed; before the panel has a folder the drop opens it, and the hint
// while dragging says so.
function useDrop(live, files, openFiles) {
  const [over, setOver] = useState(false);
  const now = useRef({ live, files, openFiles });
  now.current = { live, files, openFiles };
  useEffect(() => {
    const hasFiles = (e) => [...(e.dataTransfer?.types ?? [])].some((t) => t === 'Files' || t === 'text/uri-list');
    const enter = (e) => {
      if (!hasFiles(e) || !now.current.live) return;
      e.preventDefault();
      setOver(true);
    };
    const leave = (e) => {
      if (e.relatedTarget === null) setOver(false);
    };
    // One drop may come both ways (the page's own event and the window's paths): a path
    // dropped again within a moment is the same drop.
    const recent = new Map();
    const take = (paths) => {
      setOver(false);
      const { live: isLive, files: model, openFiles: open } = now.current;
      if (!isLive || paths.length === 0) return;
      open();
      if (!model || model.getState().phase !== 'ready') return;
      const at = Date.now();
      const fresh = paths.filter((p) => !(at - (recent.get(p) ?? -Infinity) < DROP_TWIN_MS));
      fresh.forEach((p) => recent.set(p, at));
      model.upload(fresh);
    };
    const drop = (e) => {
      if (!hasFiles(e)) return;
      e.preventDefault();
      take(droppedPaths(e.dataTransfer.getData('text/uri-list')));
    };
    let unlisten = null;
    let alive = true;
    listen(FILE_DROP_EVENT, (payload) => {
      if (Array.isArray(payload?.paths)) take(payload.paths.filter((p) => typeof p === 'string'));
      else setOver(false);
    }).then(
      (off) => (alive ? (unlisten = off) : Promise.resolve(off?.()).catch(() => {})),
      () => {},
    );
    window.addEventListener('dragenter', enter);
    window.addEventListener('dragover', enter);
    window.addEventListener('dragleave', leave);
    window.addEventListener('drop', drop);
    return () => {
      alive = false;
      if (typeof unlisten === 'function') Promise.resolve(unlisten()).catch(() => {});
      window.removeEventListener('dragenter', enter);
      window.removeEventListener('dragover', enter);
      window.removeEventListener('dragleave', leave);
      window.removeEventListener('drop', drop);
    };
  }, []);
  return over && live;
}

function DropHint({ panelOpen, filesState }) {
  const ready = filesState?.phase === 'ready';
  let text = 'Rilascia per caricare qui';
  if (!ready) text = 'Rilascia per aprire il pannello File, poi trascina lì i file da caricare';
  else if (!panelOpen) text = `Rilascia per caricare in ${filesState.path || 'Dischi'}`;
  return (
    <div className="pointer-events-none fixed inset-0 z-30 flex items-center justify-center bg-primary/20 p-6 text-center text-lg font-semibold break-words text-primary" data-testid="drop-hint">
      {text}
    </div>
  );
}

export default function ViewerPage() {
  const { screen, model, state } = useViewer();
  const place = useRef(null);
  // Into the layout before the first paint, where the start's black area held it.
  useLayoutEffect(() => {
    place.current.append(screen.canvas);
    screen.release?.();
    screen.start();
  }, [screen]);
  const live = state.phase === 'live';
  const { files, filesState } = useFiles(state);
  const panelOpen = state.panel === 'files';
  const openFiles = () => {
    if (model.getState().panel !== 'files') model.togglePanel('files');
  };
  const dragging = useDrop(live, files, openFiles);
  // A question of a transfer waits for an answer: the panel shows it.
  const asking = (filesState?.questions.length ?? 0) > 0;
  useEffect(() => {
    if (asking && model.getState().panel !== 'files') model.togglePanel('files');
  }, [asking, model]);
  return (
    <div className="flex h-screen flex-col bg-background text-foreground">
      <Toolbar state={state} model={model} />
      <div className="flex min-h-0 flex-1">
        <main className="relative min-w-0 flex-1 overflow-hidden bg-black">
          <div ref={place} className="absolute inset-0 flex items-center justify-center" />
          <Overlay state={state} model={model} />
          {live && state.quiet > 0 ? (
            <p role="status" data-testid="quiet" className="absolute inset-x-0 top-0 bg-amber-500/90 px-4 py-2 text-center text-sm text-black">
              {quietText(state.quiet)}
            </p>
          ) : null}
        </main>
        {state.panel === 'chat' ? <ChatPanel state={state} model={model} /> : null}
        {files ? <FilePanel model={files} windows={isWindows(state.platform)} open={panelOpen} onClose={() => model.togglePanel('files')} /> : null}
      </div>
      {dragging ? <DropHint panelOpen={panelOpen} filesState={filesState} /> : null}
      <Confirm state={state} model={model} />
    </div>
  );
}
