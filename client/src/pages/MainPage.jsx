import { useCallback, useEffect, useRef, useState } from 'react';
import {
  Clock, Copy, Download, Eye, EyeOff, FolderUp, Globe, Hand, Headset, Info, Laptop, Lock, LogOut, Mail, MessageCircle, Monitor, Moon, MonitorSmartphone,
  Phone, Plug, RefreshCw, Server, ShieldCheck, StickyNote, Sun, Wifi, WifiOff, X,
} from 'lucide-react';
import { invoke, errorText } from '../bridge.js';
import { CONTACT_KINDS } from '../brand.js';
import { groupId, clockMSs, isAddress, stripSpaces } from '../format.js';
import { readChoice, setChoice } from '../theme.js';
import { useCm } from '../cm/useCm.js';
import { currentClient, who } from '../cm/model.js';
import { PermissionSwitches, RequestButtons, SessionPanel } from '../cm/views.jsx';
import { useCopy, useToast } from '../ui/toast.jsx';
import { Button, ConnectionLook, Heading, Logo, PasswordField, Spinner, TONES, Tooltip, inputClass, serviceTrouble } from '../ui/parts.jsx';
import { ServerForm, ServerScreen, UnattendedScreen, useInstallTimeout } from './screens.jsx';
import About from './About.jsx';

export const INFO_PERIOD_MS = 1000;
export const UPDATE_FIRST_MS = 5000;
export const UPDATE_PERIOD_MS = 21600000;
// The check's answer in a build that names no release feed (the updater's own text),
// and in the copy the package manager installed (which it alone updates).
export const NO_FEED = 'builder error: no release feed in this build';
export const FROM_PACKAGE_MANAGER = 'Gli aggiornamenti arrivano dal gestore dei pacchetti del sistema';
// Without a feed, what is true of the running form.
export function noFeedText(kind) {
  if (kind === 'package') return FROM_PACKAGE_MANAGER;
  if (kind === 'portable') return 'Questa versione non si aggiorna da sola: per aggiornarla scarica la nuova AppImage.';
  if (kind === 'installed') return "Questa versione non si aggiorna da sola: per aggiornarla installa la nuova AppImage con «Avvia con il computer».";
  return 'Questa versione non si aggiorna da sola.';
}
export const HELP_WAIT_MS = 300000;
// How long the help screen waits blank for the server settings at the start.
export const SERVER_WAIT_MS = 1000;

const CONTACT_ICONS = { phone: Phone, email: Mail, web: Globe, whatsapp: MessageCircle, hours: Clock, note: StickyNote };

function useNarrow() {
  const [narrow, setNarrow] = useState(() => window.innerWidth <= 719);
  useEffect(() => {
    const on = () => setNarrow(window.innerWidth <= 719);
    window.addEventListener('resize', on);
    return () => window.removeEventListener('resize', on);
  }, []);
  return narrow;
}

function usePolling(firstInfo, firstServer) {
  const [info, setInfo] = useState(firstInfo ?? null);
  // A first answer given is this start's first question: the polling goes on from there.
  const answered = useRef(firstInfo !== undefined);
  const [server, setServer] = useState(firstServer ?? null);
  // Until the first answer (or failure) nothing says which help screen is the right one.
  const [serverKnown, setServerKnown] = useState(firstServer !== undefined);
  const [update, setUpdate] = useState(null);
  const [noFeed, setNoFeed] = useState(false);
  // One question at a time: against a slow server the polls must not pile up on the workers.
  const asking = useRef(false);
  const refreshInfo = useCallback(() => {
    if (asking.current) return;
    asking.current = true;
    invoke('tn_info')
      // The same answer keeps the same object: an idle window then renders nothing each second.
      .then((next) => setInfo((old) => (JSON.stringify(old) === JSON.stringify(next) ? old : next)), () => {})
      .finally(() => {
        asking.current = false;
      });
  }, []);
  const refreshServer = useCallback(() => {
    invoke('tn_server_config')
      .then(setServer, () => {})
      .finally(() => setServerKnown(true));
  }, []);
  const firstServerAsked = useRef(firstServer !== undefined);
  const timers = useRef(new Set());
  const later = useCallback((fn, ms) => {
    const t = setTimeout(() => {
      timers.current.delete(t);
      fn();
    }, ms);
    timers.current.add(t);
  }, []);
  useEffect(() => {
    if (!answered.current) refreshInfo();
    if (!firstServerAsked.current) refreshServer();
    // Workers held up by a hung service must not leave the window blank.
    const unknownAtMost = setTimeout(() => setServerKnown(true), SERVER_WAIT_MS);
    const poll = setInterval(refreshInfo, INFO_PERIOD_MS);
    const check = () =>
      invoke('tn_update_check').then(
        (r) => setUpdate(r !== null && typeof r === 'object' ? r : null),
        (e) => {
          if (errorText(e) === NO_FEED || errorText(e) === FROM_PACKAGE_MANAGER) setNoFeed(true);
        },
      );
    let every = null;
    const first = setTimeout(() => {
      check();
      every = setInterval(check, UPDATE_PERIOD_MS);
    }, UPDATE_FIRST_MS);
    const pending = timers.current;
    return () => {
      clearInterval(poll);
      clearTimeout(first);
      clearTimeout(unknownAtMost);
      if (every !== null) clearInterval(every);
      pending.forEach(clearTimeout);
    };
  }, [refreshInfo, refreshServer]);
  return { info, server, serverKnown, update, noFeed, refreshInfo, refreshServer, refreshInfoLater: (ms) => later(refreshInfo, ms), later };
}

function NavButton({ entry, current, narrow, onClick }) {
  const Icon = entry.icon;
  const btn = (
    <button
      type="button"
      onClick={onClick}
      aria-current={current ? 'page' : undefined}
      aria-label={narrow ? entry.label : undefined}
      className={`relative z-10 flex h-10 w-full items-center gap-3 rounded-md px-3 text-sm transition ${current ? 'font-medium text-foreground' : 'text-muted-foreground hover:text-foreground'}`}
    >
      <Icon className="size-4 shrink-0" aria-hidden />
      {narrow ? null : <span className="truncate">{entry.label}</span>}
    </button>
  );
  return narrow ? (
    <Tooltip text={entry.label} side="right">
      {btn}
    </Tooltip>
  ) : (
    btn
  );
}

const THEMES = [
  { id: 'system', label: 'Come il sistema', icon: Monitor },
  { id: 'light', label: 'Chiaro', icon: Sun },
  { id: 'dark', label: 'Scuro', icon: Moon },
];

function ThemeControl({ narrow }) {
  const [choice, setLocal] = useState(readChoice);
  const choose = (c) => {
    setChoice(c);
    setLocal(c);
  };
  if (narrow) {
    const i = THEMES.findIndex((t) => t.id === choice);
    const cur = THEMES[i];
    const Icon = cur.icon;
    return (
      <Tooltip text={`Tema: ${cur.label}`} side="right">
        <Button variant="ghost" size="icon" aria-label={`Tema: ${cur.label}`} onClick={() => choose(THEMES[(i + 1) % 3].id)}>
          <Icon className="size-4" aria-hidden />
        </Button>
      </Tooltip>
    );
  }
  return (
    <div className="flex gap-1 rounded-md bg-secondary p-1">
      {THEMES.map(({ id, label, icon: Icon }) => (
        <Tooltip key={id} text={label} side="top-start">
          <button type="button" aria-label={label} aria-pressed={choice === id} onClick={() => choose(id)} className={`flex h-7 w-9 items-center justify-center rounded ${choice === id ? 'bg-background shadow' : 'text-muted-foreground'}`}>
            <Icon className="size-4" aria-hidden />
          </button>
        </Tooltip>
      ))}
    </div>
  );
}

function IdCard({ info, refreshLater }) {
  const toast = useToast();
  const copy = useCopy();
  const [shown, setShown] = useState(false);
  const id = typeof info?.id === 'string' && info.id !== '' ? info.id : null;
  const password = typeof info?.password === 'string' && info.password !== '' ? info.password : null;
  const newPassword = () =>
    invoke('tn_new_password').then(
      () => {
        refreshLater(300);
        toast.plain('Nuova password generata');
      },
      (e) => toast.error('Nuova password non generata', errorText(e)),
    );
  return (
    <div className="grid gap-4 rounded-xl border border-border bg-card p-5 sm:grid-cols-2">
      <div>
        <div className="text-xs font-medium text-muted-foreground uppercase">ID</div>
        <div className="flex items-center gap-2">
          <span className="font-mono text-2xl font-semibold select-text" data-testid="device-id">
            {id ? groupId(id) : '—'}
          </span>
          <Button variant="ghost" size="icon" aria-label="Copia l'ID" title="Copia l'ID" disabled={!id} onClick={() => copy(id, 'ID')}>
            <Copy className="size-4" aria-hidden />
          </Button>
        </div>
      </div>
      <div>
        <div className="text-xs font-medium text-muted-foreground uppercase">Password</div>
        <div className="flex items-center gap-1">
          {/* As wide shown as hidden: both forms take the same cell, so the buttons beside it stay under the pointer. */}
          <span className="mr-1 inline-grid font-mono text-2xl font-semibold whitespace-nowrap">
            <span className="select-text [grid-area:1/1]" data-testid="password">
              {!password ? '—' : shown ? password : '••••••••'}
            </span>
            <span className="invisible [grid-area:1/1]" aria-hidden>
              {password && !shown ? password : '••••••••'}
            </span>
          </span>
          <Button variant="ghost" size="icon" aria-label={shown ? 'Nascondi' : 'Mostra'} title={shown ? 'Nascondi' : 'Mostra'} disabled={!password} onClick={() => setShown((s) => !s)}>
            {shown ? <EyeOff className="size-4" aria-hidden /> : <Eye className="size-4" aria-hidden />}
          </Button>
          <Button variant="ghost" size="icon" aria-label="Copia la password" title="Copia la password" disabled={!password} onClick={() => copy(password, 'Password')}>
            <Copy className="size-4" aria-hidden />
          </Button>
          <Button variant="ghost" size="icon" aria-label="Nuova password" title="Nuova password" onClick={newPassword}>
            <RefreshCw className="size-4" aria-hidden />
          </Button>
        </div>
      </div>
    </div>
  );
}

function HelpRequest({ online }) {
  const toast = useToast();
  const [busy, setBusy] = useState(false);
  const [since, setSince] = useState(null);
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (since === null) return undefined;
    const tick = setInterval(() => setNow(Date.now()), 1000);
    const end = setTimeout(() => setSince(null), Math.max(0, since + HELP_WAIT_MS - Date.now()));
    return () => {
      clearInterval(tick);
      clearTimeout(end);
    };
  }, [since]);
  const request = async () => {
    setBusy(true);
    try {
      await invoke('tn_request_assistance');
      const t = Date.now();
      setNow(t);
      setSince(t);
    } catch (e) {
      toast.error('Richiesta non inviata', errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const cancel = () =>
    invoke('tn_cancel_assistance').then(
      () => setSince(null),
      (e) => toast.error('Richiesta non annullata', errorText(e)),
    );
  if (since !== null) {
    return (
      <div className="flex items-center gap-3 rounded-lg bg-emerald-500/15 px-4 py-3 text-emerald-800 dark:text-emerald-200">
        <Spinner />
        <span className="flex-1 text-sm font-medium">{`In attesa del tecnico… ${clockMSs(now - since)}`}</span>
        <Button variant="outline" size="sm" onClick={cancel}>
          <X className="size-4" aria-hidden /> Annulla
        </Button>
      </div>
    );
  }
  return (
    <Button size="lg" className="w-full" disabled={!online || busy} onClick={request}>
      {busy ? <Spinner /> : <Headset className="size-5" aria-hidden />} Chiedi assistenza
    </Button>
  );
}

function Contacts({ contacts }) {
  const copy = useCopy();
  return (
    <section>
      <h2 className="mb-2 text-sm font-semibold">Contatti dell'assistenza</h2>
      <div className="grid grid-cols-2 gap-2">
        {contacts.map((c, i) => {
          const { label, tone } = CONTACT_KINDS[c.kind];
          const Icon = CONTACT_ICONS[c.kind];
          return (
            <Tooltip key={i} text={`${label} · clic per copiare`}>
              <button type="button" onClick={() => copy(c.value, label)} className="flex w-full items-center gap-2 rounded-lg border border-border p-2 text-left hover:bg-accent">
                <span className={`flex size-8 shrink-0 items-center justify-center rounded-lg ${TONES[tone]}`}>
                  <Icon className="size-4" aria-hidden />
                </span>
                <span className="min-w-0">
                  <span className="block text-xs text-muted-foreground">{label}</span>
                  <span className="block truncate text-sm select-text">{c.value}</span>
                </span>
              </button>
            </Tooltip>
          );
        })}
      </div>
    </section>
  );
}

function HowItWorks() {
  const steps = ['Apri questo programma', 'Comunica ID e password al tecnico', 'Accetta la richiesta di collegamento'];
  return (
    <section>
      <h2 className="mb-2 text-sm font-semibold">Come funziona</h2>
      <ol className="flex flex-col gap-2">
        {steps.map((s, i) => (
          <li key={s} className="flex items-center gap-3 text-sm">
            <span className="flex size-6 items-center justify-center rounded-full bg-primary/12 text-xs font-semibold text-primary">{i + 1}</span>
            {s}
          </li>
        ))}
      </ol>
    </section>
  );
}

function HelpScreen({ brand, info, server, needsSetup, client, cm, poll }) {
  // Whoever controls this computer is shown first, whatever the set-up state: the person must be able to end it.
  if (client && client.authorized) {
    return <SessionPanel key={client.id} client={client} state={cm.state} model={cm.model} compact />;
  }
  if (!poll.serverKnown) return null;
  if (needsSetup) {
    return (
      <div>
        <Heading tiles={[{ icon: Server, tone: 'amber' }, { icon: Plug, tone: 'sky' }]} title="Configura il server" text="Questo client non ha un server predefinito: inserisci i dati che ti ha dato il tuo tecnico." />
        <ServerForm server={server} refreshServer={poll.refreshServer} refreshInfoLater={poll.refreshInfoLater} />
      </div>
    );
  }
  const status = typeof info?.status === 'number' ? info.status : 0;
  const online = status > 0;
  const offline = status < 0;
  const trouble = serviceTrouble(info);
  return (
    <div className="flex flex-col gap-5">
      {/* Two lines kept for the text: the ID card must not move when the status flips. */}
      {trouble ? (
        <Heading tiles={[{ icon: Server, tone: 'rose' }]} title={trouble.title} text={trouble.text} lines={2} />
      ) : offline ? (
        <Heading tiles={[{ icon: WifiOff, tone: 'rose' }]} title="Nessuna connessione" text="Il computer non raggiunge il server di assistenza. Controlla Internet: si ricollega da solo." lines={2} />
      ) : (
        <Heading tiles={[{ icon: online ? Wifi : Plug, tone: online ? 'emerald' : 'amber' }, { icon: ShieldCheck, tone: 'primary' }]} title={online ? "Pronto per l'assistenza" : 'Collegamento al server…'} text={online ? 'Comunica ID e password a chi ti assiste.' : 'Il computer si sta collegando al server di assistenza.'} lines={2} />
      )}
      <IdCard info={info} refreshLater={poll.refreshInfoLater} />
      {server?.assistance === true ? <HelpRequest online={online} /> : null}
      {brand.contacts.length > 0 ? <Contacts contacts={brand.contacts} /> : <HowItWorks />}
    </div>
  );
}

// Why an ID cannot be reached now: it goes through the rendezvous server, an address does not.
export function idBlockedReason(status, needsSetup) {
  const address = "Con l'indirizzo del PC (IP, o nome con la porta) ti colleghi anche senza server.";
  if (needsSetup) return `Un ID si raggiunge tramite il server di assistenza, che qui non è ancora configurato (in «Assistenza»). ${address}`;
  if (status < 0) return `Il server di assistenza non risponde: ora un ID non si raggiunge. ${address}`;
  if (status === 0) return `Il collegamento al server di assistenza è in corso: un ID si raggiunge quando il computer è Online. ${address}`;
  return '';
}

function ConnectScreen({ status, needsSetup }) {
  const toast = useToast();
  const [id, setId] = useState('');
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);
  const [told, setTold] = useState(false);
  const clean = stripSpaces(id);
  // An address is dialled directly: only an ID waits for the server.
  const blocked = clean !== '' && !isAddress(clean) ? idBlockedReason(status, needsSetup) : '';
  const submit = async (e) => {
    e.preventDefault();
    if (clean === '' || busy) return;
    if (blocked) {
      setTold(true);
      return;
    }
    setBusy(true);
    try {
      await invoke('tn_connect', { id: clean, password });
      setPassword('');
      toast.success('Finestra di controllo aperta');
    } catch (err) {
      toast.error(`Connessione non avviata: ${errorText(err)}`);
    } finally {
      setBusy(false);
    }
  };
  const go = (
    <Button type="submit" size="lg" className={`w-full ${blocked ? 'opacity-50' : ''}`} disabled={clean === '' || busy} aria-disabled={blocked ? 'true' : undefined} aria-describedby={blocked && told ? 'connect-blocked' : undefined}>
      {busy ? <Spinner /> : <Plug className="size-5" aria-hidden />} Connetti
    </Button>
  );
  return (
    <form className="flex flex-col gap-4" onSubmit={submit}>
      <Heading tiles={[{ icon: Laptop, tone: 'violet' }, { icon: MonitorSmartphone, tone: 'sky' }]} title="Controlla un PC" text="Vedi e usa un altro computer con il client Pellam-Tarnovel o Tarnovel." />
      <label className="flex flex-col gap-1.5 text-sm">
        <span className="font-medium">ID o indirizzo del PC</span>
        <input className={`${inputClass} font-mono`} autoFocus inputMode="numeric" placeholder="123 456 789" value={id} onChange={(e) => {
          setId(e.target.value);
          setTold(false);
        }} />
        <span className="text-xs text-muted-foreground">L'ID passa dal server di assistenza; l'indirizzo (come 192.168.1.20 o pc.esempio.it:21118) raggiunge il PC direttamente, se lì l'accesso diretto è attivo.</span>
      </label>
      <label className="flex flex-col gap-1.5 text-sm">
        <span className="font-medium">Password</span>
        <PasswordField placeholder="Facoltativa" value={password} onChange={(e) => setPassword(e.target.value)} />
        <span className="text-xs text-muted-foreground">Senza password, chi sta al PC deve accettare la richiesta.</span>
      </label>
      {blocked ? (
        <Tooltip text={blocked} side="top" wrap>
          {go}
        </Tooltip>
      ) : (
        go
      )}
      {blocked && told ? (
        <p id="connect-blocked" role="alert" className="text-sm text-destructive">
          {blocked}
        </p>
      ) : null}
    </form>
  );
}

// The manifest may write "v0.4.1" or pad it: the banner adds its own "v".
function shownVersion(version) {
  return String(version).trim().replace(/^v+/, '');
}

// In the side bar's foot: an offer that comes seconds after the start must not move
// the page under the pointer.
function UpdateBanner({ update, narrow }) {
  const toast = useToast();
  const [busy, setBusy] = useState(false);
  const notes = typeof update.notes === 'string' && update.notes !== '' ? update.notes : undefined;
  const line = `Aggiornamento disponibile · v${shownVersion(update.version)}`;
  const install = () => {
    setBusy(true);
    // On success the program replaces itself: the busy label stays.
    invoke('tn_update_install').catch((e) => {
      setBusy(false);
      toast.error('Aggiornamento non riuscito', errorText(e));
    });
  };
  if (narrow) {
    return (
      <Tooltip text={line} side="right">
        <Button size="icon" aria-label={`${line} · Aggiorna ora`} title={notes} disabled={busy} onClick={install}>
          {busy ? <Spinner /> : <Download className="size-4" aria-hidden />}
        </Button>
      </Tooltip>
    );
  }
  return (
    <div className="flex flex-col gap-2 rounded-lg bg-primary/12 p-2 text-sm" title={notes} data-testid="update">
      <span>{line}</span>
      <Button size="sm" disabled={busy} onClick={install}>
        {busy ? (
          <>
            <Spinner /> Aggiornamento…
          </>
        ) : (
          'Aggiorna ora'
        )}
      </Button>
    </div>
  );
}

function IncomingSheet({ client, model }) {
  const files = client.is_file_transfer === true;
  const title = files ? 'Richiesta di accesso ai file' : 'Richiesta di assistenza';
  return (
    <div className="absolute inset-0 z-30 flex items-end bg-black/30">
      <div role="dialog" aria-label={title} className="w-full animate-[sheet_0.2s_ease-out] rounded-t-2xl border-t border-border bg-popover p-5 shadow-2xl">
        <div className="mb-3 flex items-center gap-3">
          <span className={`flex size-10 items-center justify-center rounded-xl ${TONES.amber}`}>
            {files ? <FolderUp className="size-5" aria-hidden /> : <Hand className="size-5" aria-hidden />}
          </span>
          <div>
            <h2 className="font-semibold">{title}</h2>
            <p className="text-sm text-muted-foreground">{files ? `${who(client)} chiede di vedere e scambiare i file` : `${who(client)} chiede di collegarsi`}</p>
          </div>
        </div>
        <div className="mb-4">
          <PermissionSwitches key={client.id} client={client} model={model} />
        </div>
        <RequestButtons client={client} model={model} />
      </div>
    </div>
  );
}

// firstInfo: a tn_info answer the page had before its first render, or nothing.
export default function MainPage({ brand, firstInfo, firstServer }) {
  const poll = usePolling(firstInfo, firstServer);
  const { info, server, update, noFeed } = poll;
  const cm = useCm();
  const narrow = useNarrow();
  const [screen, setScreen] = useState('help');
  const [installing, setInstalling] = useState(false);
  const [aboutOpen, setAboutOpen] = useState(false);
  useInstallTimeout(installing, setInstalling);

  const status = typeof info?.status === 'number' ? info.status : 0;
  const needsSetup = server !== null && typeof server === 'object' && server.locked !== true && server.configured !== true;
  const client = currentClient(cm.state.clients);

  // A new client, or a new state of it, brings the help screen forward.
  useEffect(() => {
    if (client) setScreen('help');
  }, [client]);

  useEffect(() => {
    if (installing && info?.install === 'installed') invoke('tn_exit').catch(() => {});
  }, [installing, info]);

  const entries = [
    { id: 'help', label: 'Assistenza', icon: Headset, shown: true },
    // An address needs no server: the entry stays also before the set-up.
    { id: 'connect', label: 'Controlla un PC', icon: Laptop, shown: brand.outgoing },
    { id: 'unattended', label: 'Accesso non presidiato', icon: Lock, shown: true },
    { id: 'server', label: 'Server', icon: Server, shown: server !== null && typeof server === 'object' && server.locked !== true && server.configured === true },
  ].filter((e) => e.shown);
  const shownScreen = entries.some((e) => e.id === screen) ? screen : 'help';
  const index = entries.findIndex((e) => e.id === shownScreen);
  const version = typeof info?.version === 'string' ? info.version : '';
  const quit = () => invoke('tn_exit').catch(() => {});

  return (
    <div className="flex h-screen bg-background text-foreground">
      <aside className={`flex shrink-0 flex-col border-r border-border bg-sidebar ${narrow ? 'w-14' : 'w-60'}`}>
        <header data-webview-drag-region className={`flex items-center gap-3 p-3 ${narrow ? 'justify-center' : ''}`} style={{ WebkitAppRegion: 'drag' }}>
          <span className="relative shrink-0">
            <Logo brand={brand} />
            {narrow ? (
              <span className="absolute -right-0.5 -bottom-0.5">
                <ConnectionLook status={status} trouble={serviceTrouble(info) !== null} compact />
              </span>
            ) : null}
          </span>
          {narrow ? null : (
            <div className="min-w-0">
              <div className="font-brand truncate text-sm font-bold" data-testid="brand-name">
                {brand.name}
              </div>
              <ConnectionLook status={status} trouble={serviceTrouble(info) !== null} />
            </div>
          )}
        </header>
        <nav className="relative flex flex-col px-2">
          <span className="absolute left-2 right-2 top-0 h-10 rounded-md bg-accent transition-transform duration-200" style={{ transform: `translateY(${index * 2.5}rem)` }} aria-hidden>
            <span className="absolute top-2 bottom-2 left-0 w-0.5 rounded bg-primary" />
          </span>
          {entries.map((e) => (
            <NavButton key={e.id} entry={e} current={e.id === shownScreen} narrow={narrow} onClick={() => setScreen(e.id)} />
          ))}
        </nav>
        <footer className={`mt-auto flex flex-col gap-2 p-3 ${narrow ? 'items-center' : ''}`}>
          {update ? <UpdateBanner update={update} narrow={narrow} /> : null}
          {!update && noFeed && !narrow ? <p className="text-xs text-muted-foreground">{noFeedText(info?.install)}</p> : null}
          <ThemeControl narrow={narrow} />
          {/* Without a tray icon, closing the window leaves no other way to end the program. */}
          {info?.tray === false ? (
            narrow ? (
              <Tooltip text="Esci" side="right">
                <Button variant="ghost" size="icon" aria-label="Esci" onClick={quit}>
                  <LogOut className="size-4" aria-hidden />
                </Button>
              </Tooltip>
            ) : (
              <Button variant="ghost" size="sm" className="justify-start" onClick={quit}>
                <LogOut className="size-4" aria-hidden /> Esci
              </Button>
            )
          ) : null}
          {narrow ? (
            <Tooltip text={version ? `v${version} · Informazioni e licenze` : 'Informazioni e licenze'} side="right">
              <Button variant="ghost" size="icon" aria-label="Informazioni e licenze" onClick={() => setAboutOpen(true)}>
                <Info className="size-4" aria-hidden />
              </Button>
            </Tooltip>
          ) : (
            <Tooltip text="Informazioni e licenze">
              <Button variant="ghost" size="sm" className="justify-start" aria-label="Informazioni e licenze" onClick={() => setAboutOpen(true)}>
                <Info className="size-4" aria-hidden />
                {version ? ` v${version}` : null}
              </Button>
            </Tooltip>
          )}
        </footer>
      </aside>
      <div className="relative flex min-w-0 flex-1 flex-col">
        <main className="min-h-0 flex-1 overflow-y-auto p-6">
          <div className="mx-auto max-w-2xl">
            {shownScreen === 'help' && <HelpScreen brand={brand} info={info} server={server} needsSetup={needsSetup} client={client} cm={cm} poll={poll} />}
            {shownScreen === 'connect' && <ConnectScreen status={status} needsSetup={needsSetup} />}
            {shownScreen === 'unattended' && <UnattendedScreen info={info} installing={installing} setInstalling={setInstalling} refreshInfo={poll.refreshInfo} />}
            {shownScreen === 'server' && <ServerScreen server={server} refreshServer={poll.refreshServer} refreshInfoLater={poll.refreshInfoLater} />}
          </div>
        </main>
        {client && !client.authorized ? <IncomingSheet client={client} model={cm.model} /> : null}
      </div>
      {aboutOpen ? <About brand={brand} version={version} onClose={() => setAboutOpen(false)} /> : null}
    </div>
  );
}
