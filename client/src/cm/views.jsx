import { useEffect, useRef, useState } from 'react';
import { Check, Clipboard, FolderUp, Hand, Keyboard, MessageSquare, PhoneOff, Send, ShieldCheck, X } from 'lucide-react';
import { Button, Heading, Switch, inputClass } from '../ui/parts.jsx';
import { clockMmSs } from '../format.js';
import { PERMISSIONS, who } from './model.js';

const PERMISSION_ICONS = { keyboard: Keyboard, clipboard: Clipboard, file: FolderUp };

// A request for the files alone offers only the files' switch: mouse, keyboard and
// clipboard are not part of it.
export const permissionsOf = (client) => (client?.is_file_transfer === true ? PERMISSIONS.filter((p) => p.key === 'file') : PERMISSIONS);

export function PermissionSwitches({ client, model }) {
  // Local state: the switch follows the click, the model's client is left to the next "add".
  const [flags, setFlags] = useState(() => Object.fromEntries(PERMISSIONS.map((p) => [p.key, client[p.key] === true])));
  return (
    <ul className="flex flex-col gap-2">
      {permissionsOf(client).map(({ key, label }) => {
        const Icon = PERMISSION_ICONS[key];
        return (
          <li key={key} className="flex items-center gap-3 rounded-lg border border-border px-3 py-2">
            <Icon className="size-4 text-muted-foreground" aria-hidden />
            <span className="flex-1 text-sm">{label}</span>
            <Switch
              label={label}
              checked={flags[key]}
              onChange={(on) => {
                setFlags((f) => ({ ...f, [key]: on }));
                model.permission(client.id, key, on);
              }}
            />
          </li>
        );
      })}
    </ul>
  );
}

export function RequestButtons({ client, model }) {
  return (
    <div className="flex justify-end gap-2">
      <Button variant="outline" onClick={() => model.close(client.id)}>
        <X className="size-4" aria-hidden /> Rifiuta
      </Button>
      <Button onClick={() => model.accept(client.id)}>
        <Check className="size-4" aria-hidden /> Accetta
      </Button>
    </div>
  );
}

// A request for the files alone says so: it follows an accepted session and must not look like it.
export function requestTexts(client) {
  if (client?.is_file_transfer === true)
    return { title: 'Richiesta di accesso ai file', text: `${who(client)} chiede di vedere e scambiare i file di questo computer.` };
  return { title: 'Richiesta di assistenza', text: `${who(client)} chiede di collegarsi a questo computer.` };
}

export function RequestView({ client, model }) {
  const { title, text } = requestTexts(client);
  return (
    <div className="flex flex-col gap-4">
      <Heading
        tiles={[{ icon: client.is_file_transfer === true ? FolderUp : Hand, tone: 'amber' }, { icon: ShieldCheck, tone: 'primary' }]}
        title={title}
        text={text}
      />
      <PermissionSwitches key={client.id} client={client} model={model} />
      <RequestButtons client={client} model={model} />
    </div>
  );
}

function useNow(periodMs) {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), periodMs);
    return () => clearInterval(t);
  }, [periodMs]);
  return now;
}

export function SessionPanel({ client, state, model, compact = false }) {
  const now = useNow(1000);
  const since = state.since[client.id] ?? now;
  const lines = state.chat[client.id] ?? [];
  const [text, setText] = useState('');
  const end = useRef(null);
  useEffect(() => {
    end.current?.scrollIntoView?.({ block: 'end' });
  }, [lines.length]);
  const send = (e) => {
    e.preventDefault();
    const t = text.trim();
    if (!t) return;
    model.send(client.id, t);
    setText('');
  };
  return (
    <section className={`flex min-h-0 flex-col gap-3 ${compact ? '' : 'h-full'}`} aria-label="Sessione in corso">
      <div className="flex items-center gap-3">
        <span className="size-2.5 rounded-full bg-emerald-500" />
        <div className="min-w-0 flex-1">
          <h2 className="font-semibold">Sessione in corso</h2>
          <p className="text-sm break-words text-muted-foreground">{`${who(client)} vede e controlla questo computer`}</p>
        </div>
        <span className="font-mono text-sm tabular-nums" data-testid="session-clock">
          {clockMmSs(now - since)}
        </span>
      </div>
      <div className="flex flex-wrap gap-1.5">
        {PERMISSIONS.filter((p) => client[p.key] === true).map((p) => (
          <span key={p.key} className="rounded-full bg-primary/12 px-2 py-0.5 text-xs text-primary">
            {p.label}
          </span>
        ))}
      </div>
      {/* A fixed height in the main window: its page scrolls, and a box sized by its lines would jump at the first one. */}
      <div className={`overflow-y-auto rounded-lg border border-border p-3 ${compact ? 'h-48 shrink-0' : 'min-h-0 flex-1'}`}>
        {lines.length === 0 ? (
          <div className="flex h-full flex-col items-center justify-center gap-2 text-center text-sm text-muted-foreground">
            <span className="flex size-10 items-center justify-center rounded-xl bg-sky-500/15 text-sky-700 dark:text-sky-300">
              <MessageSquare className="size-5" aria-hidden />
            </span>
            Scrivi qui se vuoi dire qualcosa al tecnico.
          </div>
        ) : (
          <ul className="flex flex-col gap-1.5" data-testid="chat">
            {lines.map((l, i) => (
              <li
                key={i}
                data-from={l.from}
                className={`max-w-[80%] rounded-lg px-3 py-1.5 text-sm break-words whitespace-pre-wrap select-text ${l.from === 'me' ? 'self-end bg-primary text-primary-foreground' : 'self-start bg-secondary'}`}
              >
                {l.text}
              </li>
            ))}
            <li ref={end} aria-hidden />
          </ul>
        )}
      </div>
      <form className="flex gap-2" onSubmit={send}>
        <input className={inputClass} placeholder="Scrivi un messaggio…" value={text} onChange={(e) => setText(e.target.value)} />
        <Button type="submit" disabled={text.trim() === ''} aria-label="Invia" title="Invia">
          <Send className="size-4" aria-hidden />
          {compact ? null : 'Invia'}
        </Button>
      </form>
      <Button variant="destructive" onClick={() => model.close(client.id)}>
        <PhoneOff className="size-4" aria-hidden /> Termina la sessione
      </Button>
    </section>
  );
}
