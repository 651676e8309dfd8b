import { useEffect, useRef, useState, useSyncExternalStore } from 'react';
import {
  ArrowUp,
  Copy,
  Download,
  File as FileIcon,
  Folder,
  FolderOpen,
  FolderPlus,
  HardDrive,
  Pencil,
  RefreshCw,
  Trash2,
  Upload,
  X,
} from 'lucide-react';
import { Button, Spinner, inputClass } from '../ui/parts.jsx';
import PasswordForm from './PasswordForm.jsx';
import { jobBar, jobState, lastComponent, renameSelection, sizeText } from './files.js';

function Modal({ label, children }) {
  return (
    <div className="fixed inset-0 z-40 flex items-center justify-center bg-black/40 p-4">
      <div role="dialog" aria-modal="true" aria-label={label} className="w-full max-w-sm rounded-xl border border-border bg-popover p-5 shadow-2xl">
        <h2 className="mb-3 font-semibold break-words">{label}</h2>
        {children}
      </div>
    </div>
  );
}

function NameDialog({ dialog, model }) {
  const renaming = dialog.kind === 'rename';
  const [name, setName] = useState(renaming ? dialog.entry.name : '');
  const select = (e) => {
    const [from, to] = renameSelection(e.target.value, renaming && !dialog.entry.dir);
    e.target.setSelectionRange(from, to);
  };
  const submit = (e) => {
    e.preventDefault();
    if (name.trim() !== '') model.confirm(name);
  };
  return (
    <Modal label={renaming ? `Rinomina «${dialog.entry.name}»` : 'Nuova cartella'}>
      <form onSubmit={submit}>
        <input autoFocus className={inputClass} placeholder="Nome" value={name} onFocus={select} onChange={(e) => setName(e.target.value)} />
        <div className="mt-4 flex justify-end gap-2">
          <Button variant="outline" onClick={model.closeDialog}>
            Annulla
          </Button>
          <Button type="submit" disabled={name.trim() === ''}>
            {renaming ? 'Rinomina' : 'Crea'}
          </Button>
        </div>
      </form>
    </Modal>
  );
}

function DeleteDialog({ entry, model }) {
  const what = entry.dir ? 'La cartella e tutto il suo contenuto vengono eliminati' : 'Il file viene eliminato';
  return (
    <Modal label={`Eliminare «${entry.name}»?`}>
      <p className="text-sm text-muted-foreground">{`${what} dal PC remoto, senza passare dal cestino.`}</p>
      <div className="mt-4 flex justify-end gap-2">
        <Button variant="outline" onClick={model.closeDialog}>
          Annulla
        </Button>
        <Button variant="destructive" onClick={() => model.confirm('')}>
          <Trash2 className="size-4" aria-hidden /> Elimina
        </Button>
      </div>
    </Modal>
  );
}

// The session found the target file already there: replace it or skip it, for this file or the whole transfer.
function OverwriteDialog({ question, model }) {
  const [all, setAll] = useState(false);
  const where = question.upload ? 'sul PC remoto' : 'su questo computer';
  return (
    <Modal label={`Sostituire «${lastComponent(question.path)}»?`}>
      <p className="text-sm text-muted-foreground">{`Un file con questo nome esiste già ${where}.`}</p>
      <p className="mt-1 font-mono text-xs break-all text-muted-foreground select-text">{question.path}</p>
      <label className="mt-3 flex items-center gap-2 text-sm">
        <input type="checkbox" checked={all} onChange={(e) => setAll(e.target.checked)} />
        Vale per tutti i file di questo trasferimento
      </label>
      <div className="mt-4 flex justify-end gap-2">
        <Button variant="outline" onClick={() => model.answer(false, all)}>
          Salta
        </Button>
        <Button autoFocus onClick={() => model.answer(true, all)}>
          Sostituisci
        </Button>
      </div>
    </Modal>
  );
}

function Menu({ at, items, onClose }) {
  const ref = useRef(null);
  useEffect(() => {
    const away = (e) => {
      if (!ref.current?.contains(e.target)) onClose();
    };
    const esc = (e) => {
      if (e.key === 'Escape') onClose();
    };
    window.addEventListener('pointerdown', away, true);
    window.addEventListener('keydown', esc, true);
    return () => {
      window.removeEventListener('pointerdown', away, true);
      window.removeEventListener('keydown', esc, true);
    };
  }, [onClose]);
  return (
    <div
      ref={ref}
      role="menu"
      className="fixed z-50 min-w-52 rounded-md border border-border bg-popover p-1 text-sm shadow-xl"
      style={{ left: Math.min(at.x, window.innerWidth - 220), top: Math.min(at.y, window.innerHeight - 260) }}
    >
      {items.map((item, i) =>
        item === '-' ? (
          <div key={i} role="separator" className="my-1 h-px bg-border" />
        ) : (
          <button
            key={i}
            type="button"
            role="menuitem"
            disabled={item.disabled}
            className={`flex w-full items-center gap-2 rounded px-2 py-1.5 text-left hover:bg-accent disabled:pointer-events-none disabled:opacity-50 ${item.destructive ? 'text-destructive' : ''}`}
            onClick={() => {
              onClose();
              item.run();
            }}
          >
            {item.icon ? <item.icon className="size-4" aria-hidden /> : <span className="size-4" />}
            {item.label}
          </button>
        ),
      )}
    </div>
  );
}

function entryMenu(entry, state, model) {
  return [
    ...(entry.dir ? [{ label: 'Apri', icon: FolderOpen, run: () => model.open(entry) }] : []),
    { label: 'Scarica nella cartella Download', icon: Download, disabled: !state.downloadDir, run: () => model.downloadHere(entry) },
    { label: 'Scarica in…', icon: Download, run: () => model.downloadTo(entry) },
    '-',
    { label: 'Rinomina…', icon: Pencil, run: () => model.ask({ kind: 'rename', entry }) },
    { label: 'Elimina…', icon: Trash2, destructive: true, run: () => model.ask({ kind: 'delete', entry }) },
    '-',
    { label: 'Copia percorso', icon: Copy, run: () => model.copyPath(entry) },
  ];
}

function folderMenu(model) {
  return [
    { label: 'Nuova cartella…', icon: FolderPlus, run: () => model.ask({ kind: 'mkdir' }) },
    { label: 'Carica file…', icon: Upload, run: model.pickUpload },
    { label: 'Aggiorna', icon: RefreshCw, run: model.refresh },
    '-',
    { label: 'Copia percorso della cartella', icon: Copy, run: model.copyFolder },
  ];
}

function Entries({ state, model, windows, onMenu }) {
  if (state.entries.length === 0) return <p className="p-4 text-center text-sm text-muted-foreground">Cartella vuota.</p>;
  return (
    <ul className="py-1" data-testid="entries">
      {state.entries.map((entry) => {
        const Icon = entry.dir ? (state.path === '' && windows ? HardDrive : Folder) : FileIcon;
        return (
          <li
            key={entry.name}
            data-name={entry.name}
            className="group flex h-8 items-center gap-2 px-3 text-sm hover:bg-accent"
            onDoubleClick={() => entry.dir && model.open(entry)}
            onContextMenu={(e) => {
              e.preventDefault();
              e.stopPropagation();
              onMenu({ x: e.clientX, y: e.clientY }, entryMenu(entry, state, model));
            }}
          >
            <Icon className={`size-4 shrink-0 ${entry.dir ? 'text-amber-500' : 'text-muted-foreground'}`} aria-hidden />
            {entry.dir ? (
              <button type="button" className="min-w-0 flex-1 truncate text-left hover:underline" onClick={() => model.open(entry)}>
                {entry.name}
              </button>
            ) : (
              <span className="min-w-0 flex-1 truncate">{entry.name}</span>
            )}
            {entry.dir ? null : <span className="shrink-0 text-xs text-muted-foreground tabular-nums">{sizeText(entry.size)}</span>}
            {/* Without a Downloads folder the button asks where, as the menu's "Scarica in…" does. */}
            <Button
              variant="ghost"
              size="icon"
              className="size-6 shrink-0 opacity-0 group-hover:opacity-100 focus-visible:opacity-100"
              aria-label={`Scarica ${entry.name}`}
              title={state.downloadDir ? 'Scarica nella cartella Download' : 'Scarica in…'}
              onClick={() => model.downloadDefault(entry)}
            >
              <Download className="size-3.5" aria-hidden />
            </Button>
          </li>
        );
      })}
    </ul>
  );
}

function Jobs({ jobs, model }) {
  if (jobs.length === 0) return null;
  return (
    <ul className="max-h-80 shrink-0 overflow-y-auto border-t border-border" data-testid="jobs">
      {jobs.map((j) => {
        const Icon = j.download ? Download : Upload;
        return (
          <li key={j.job} data-job={j.job} className="border-b border-border px-3 py-2 text-sm last:border-b-0">
            <div className="flex items-center gap-2">
              <Icon className="size-4 shrink-0 text-muted-foreground" aria-hidden />
              <span className="min-w-0 flex-1 truncate">{j.name}</span>
              {j.state === 'run' && j.speed > 0 ? <span className="text-xs text-muted-foreground">{`${sizeText(Math.round(j.speed))}/s`}</span> : null}
              <span className="text-xs tabular-nums" data-testid="job-state">
                {jobState(j)}
              </span>
              {j.state === 'run' ? (
                <Button variant="ghost" size="icon" className="size-6" aria-label="Annulla" title="Annulla" onClick={() => model.cancel(j.job)}>
                  <X className="size-3.5" aria-hidden />
                </Button>
              ) : null}
            </div>
            {j.state === 'run' ? (
              <div className="mt-1.5 h-1 overflow-hidden rounded bg-secondary">
                <div className="h-full bg-primary" style={{ width: `${jobBar(j)}%` }} />
              </div>
            ) : null}
            {j.error ? <p className="mt-1 text-xs break-words text-destructive">{j.error}</p> : null}
          </li>
        );
      })}
    </ul>
  );
}

// The panel's session and its jobs outlive the panel being closed: the viewer page owns
// the model and keeps the panel mounted, hidden, once it was opened.
export default function FilePanel({ model, windows, open, onClose }) {
  const state = useSyncExternalStore(model.subscribe, model.getState);
  const [menu, setMenu] = useState(null);
  useEffect(() => {
    model.start();
  }, [model]);
  const ready = state.phase === 'ready';
  const openMenu = (at, items) => setMenu({ at, items });
  let body;
  if (state.phase === 'ended')
    body = (
      <div className="flex flex-col gap-1 p-4 text-center text-sm text-muted-foreground">
        <p>Connessione dei file chiusa.</p>
        {state.notice ? (
          <p className="break-words text-foreground select-text" data-testid="files-notice">
            {state.notice}
          </p>
        ) : null}
      </div>
    );
  else if (state.phase === 'connecting')
    body = state.prompt ? (
      <div className="flex justify-center p-4">
        <PasswordForm wrong={state.prompt.wrong} accept={state.prompt.accept} title="Password per i file" action="Apri i file" onSubmit={model.login} />
      </div>
    ) : (
      <div className="flex items-center justify-center gap-2 p-4 text-sm text-muted-foreground">
        <Spinner /> {state.notice || 'Apertura dei file…'}
      </div>
    );
  else body = <Entries state={state} model={model} windows={windows} onMenu={openMenu} />;
  const dialog = state.dialog;
  return (
    <aside className={`w-96 shrink-0 flex-col border-l border-border bg-background ${open ? 'flex' : 'hidden'}`} aria-label="File del PC remoto" aria-hidden={open ? undefined : 'true'}>
      <div className="flex items-center gap-1 border-b border-border px-3 py-2">
        <h2 className="flex-1 text-sm font-semibold">File del PC remoto</h2>
        <Button size="sm" variant="ghost" disabled={!ready} onClick={model.pickUpload}>
          <Upload className="size-4" aria-hidden /> Carica file
        </Button>
        <Button variant="ghost" size="icon" aria-label="Chiudi il pannello" title="Chiudi il pannello" onClick={onClose}>
          <X className="size-4" aria-hidden />
        </Button>
      </div>
      {ready ? (
        <div className="flex items-center gap-1 border-b border-border px-2 py-1">
          <Button variant="ghost" size="icon" aria-label="Cartella superiore" title="Cartella superiore" onClick={model.up}>
            <ArrowUp className="size-4" aria-hidden />
          </Button>
          <span className="min-w-0 flex-1 truncate font-mono text-xs" title={state.path} data-testid="path">
            {state.path || 'Dischi'}
          </span>
          <Button variant="ghost" size="icon" aria-label="Aggiorna" title="Aggiorna" onClick={model.refresh}>
            {state.loading ? <Spinner /> : <RefreshCw className="size-4" aria-hidden />}
          </Button>
        </div>
      ) : null}
      <div
        className="min-h-0 flex-1 overflow-y-auto"
        onContextMenu={(e) => {
          if (!ready) return;
          e.preventDefault();
          openMenu({ x: e.clientX, y: e.clientY }, folderMenu(model));
        }}
      >
        {body}
      </div>
      {state.error ? (
        <div className="flex items-start gap-2 border-t border-border px-3 py-2 text-sm text-destructive" role="alert">
          <span className="min-w-0 flex-1 break-words">{state.error}</span>
          <Button variant="ghost" size="icon" className="size-6" aria-label="Chiudi" title="Chiudi" onClick={model.dismissError}>
            <X className="size-3.5" aria-hidden />
          </Button>
        </div>
      ) : null}
      <Jobs jobs={state.jobs} model={model} />
      {menu ? <Menu at={menu.at} items={menu.items} onClose={() => setMenu(null)} /> : null}
      {dialog?.kind === 'mkdir' || dialog?.kind === 'rename' ? <NameDialog key={dialog.kind} dialog={dialog} model={model} /> : null}
      {dialog?.kind === 'delete' ? <DeleteDialog entry={dialog.entry} model={model} /> : null}
      {!dialog && state.questions.length > 0 ? (
        <OverwriteDialog key={state.questions[0].seq} question={state.questions[0]} model={model} />
      ) : null}
    </aside>
  );
}
