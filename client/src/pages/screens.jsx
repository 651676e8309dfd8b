import { useEffect, useState } from 'react';
import { KeyRound, Lock, Power, Save, Server, ServerCog } from 'lucide-react';
import { invoke, errorText } from '../bridge.js';
import { useToast } from '../ui/toast.jsx';
import { Button, Heading, PasswordField, RevealIcon, Spinner, Switch, inputClass } from '../ui/parts.jsx';

export const INSTALL_TIMEOUT_MS = 90000;

function Field({ label, hint, invalid, children }) {
  return (
    <label className="flex flex-col gap-1.5 text-sm">
      <span className="font-medium">{label}</span>
      {children}
      {hint ? <span className={`text-xs ${invalid ? 'text-destructive' : 'text-muted-foreground'}`}>{hint}</span> : null}
    </label>
  );
}

export function passwordState(first, second) {
  return {
    tooShort: first !== '' && first.length < 8,
    mismatch: second !== '' && second !== first,
    ready: first.length >= 8 && first === second,
  };
}

// The package's copy: the service as systemd has it, changed only with the package manager.
function packageText(service) {
  if (service === 'enabled') return "Installato con il pacchetto del sistema: si avvia con il computer, anche prima dell'accesso. Si aggiorna e si rimuove con il gestore dei pacchetti.";
  return "Installato con il pacchetto del sistema, ma il servizio non si avvia con il computer (sudo systemctl enable --now pellamtarnovel). Si aggiorna e si rimuove con il gestore dei pacchetti.";
}

function installText({ kind, service, installing, confirm }) {
  if (kind === 'package') return packageText(service);
  if (kind === 'unsupported') return "Non disponibile su questo sistema (su Linux si installa dall'AppImage).";
  if (installing) return 'Conferma la richiesta di autorizzazione: poi il client si riapre installato.';
  if (confirm) return 'Il client viene disinstallato e si chiude.';
  if (kind === 'installed') return "Installato: si avvia con il computer, anche prima dell'accesso.";
  return "Installa il client: si avvia con il computer, anche prima dell'accesso.";
}

export function UnattendedScreen({ info, installing, setInstalling, refreshInfo }) {
  const toast = useToast();
  const kind = info?.install ?? 'unsupported';
  const service = info?.unit;
  const permanentSet = info?.permanentSet === true;
  const [first, setFirst] = useState('');
  const [second, setSecond] = useState('');
  const [confirm, setConfirm] = useState(false);
  const { tooShort, mismatch, ready } = passwordState(first, second);

  const install = () => {
    setInstalling(true);
    invoke('tn_install').catch((e) => {
      setInstalling(false);
      toast.error(`Installazione non avviata: ${errorText(e)}`);
    });
  };
  const uninstall = () => {
    invoke('tn_uninstall').catch((e) => toast.error(`Disinstallazione non riuscita: ${errorText(e)}`));
  };
  const save = async (p) => {
    let ok = false;
    try {
      ok = (await invoke('tn_set_permanent_password', { password: p })) === true;
    } catch {
      ok = false;
    }
    if (!ok) {
      toast.error('Password non salvata');
      return;
    }
    setFirst('');
    setSecond('');
    setConfirm(false);
    refreshInfo();
    toast.success(p !== '' ? 'Password permanente impostata' : 'Password permanente tolta');
  };
  const disabledRow = kind === 'unsupported' || installing;
  const packaged = kind === 'package';
  return (
    <div className="flex flex-col gap-6">
      <Heading
        tiles={[{ icon: Power, tone: 'emerald' }, { icon: KeyRound, tone: 'amber' }, { icon: Lock, tone: 'primary' }]}
        title="Accesso non presidiato"
        text="Con una password permanente il tecnico può collegarsi anche quando non sei al computer."
      />
      <div className={`flex items-center gap-4 rounded-lg border border-border p-4 ${disabledRow ? 'opacity-60' : ''}`} data-testid="install-row">
        <div className="flex-1">
          <div className="font-medium">Avvia con il computer</div>
          <div className="text-sm text-muted-foreground">{installText({ kind, service, installing, confirm })}</div>
        </div>
        {installing ? (
          <Spinner />
        ) : confirm ? (
          <div className="flex gap-2">
            <Button variant="outline" size="sm" onClick={() => setConfirm(false)}>
              Annulla
            </Button>
            <Button variant="destructive" size="sm" onClick={uninstall}>
              Disinstalla
            </Button>
          </div>
        ) : (
          <Switch
            label="Avvia con il computer"
            checked={kind === 'installed' || (packaged && service === 'enabled')}
            disabled={kind === 'unsupported' || packaged}
            onChange={(on) => (on ? install() : setConfirm(true))}
          />
        )}
      </div>
      <form
        className="flex flex-col gap-4"
        onSubmit={(e) => {
          e.preventDefault();
          if (ready) save(first);
        }}
      >
        <Field label={permanentSet ? 'Nuova password permanente' : 'Password permanente'} hint={tooShort ? 'Almeno 8 caratteri.' : null} invalid={tooShort}>
          <PasswordField placeholder="Almeno 8 caratteri" value={first} aria-invalid={tooShort} onChange={(e) => setFirst(e.target.value)} autoComplete="new-password" />
        </Field>
        <Field label="Ripeti la password" hint={mismatch ? 'Le due password non coincidono.' : null} invalid={mismatch}>
          <PasswordField value={second} aria-invalid={mismatch} onChange={(e) => setSecond(e.target.value)} autoComplete="new-password" />
        </Field>
        <div className="flex gap-2">
          {permanentSet ? (
            <Button variant="destructiveText" className="mr-auto" onClick={() => save('')}>
              Togli
            </Button>
          ) : null}
          <span className="flex-1" />
          {first !== '' || second !== '' ? (
            <Button
              variant="outline"
              onClick={() => {
                setFirst('');
                setSecond('');
                setConfirm(false);
              }}
            >
              Annulla
            </Button>
          ) : null}
          <Button type="submit" disabled={!ready}>
            <Save className="size-4" aria-hidden /> Salva
          </Button>
        </div>
      </form>
    </div>
  );
}

export function ServerForm({ server, refreshServer, refreshInfoLater }) {
  const toast = useToast();
  const initial = (k) => (typeof server?.[k] === 'string' ? server[k] : '');
  // Initial values only: a reload of the server result must not overwrite typing.
  const [form, setForm] = useState(() => ({
    server: initial('server'),
    key: initial('key'),
    relay: initial('relay'),
    api: initial('api'),
    kind: server?.type === 'quillframe' ? 'quillframe' : 'pellam',
  }));
  const [keyVisible, setKeyVisible] = useState(false);
  const [busy, setBusy] = useState(false);
  const set = (k) => (e) => setForm((f) => ({ ...f, [k]: e.target.value }));
  const submit = async (e) => {
    e.preventDefault();
    if (busy || form.server.trim() === '') return;
    setBusy(true);
    try {
      await invoke('tn_set_server_config', { server: form.server, key: form.key, relay: form.relay, api: form.api, kind: form.kind });
      toast.success('Server salvato');
      refreshServer();
      refreshInfoLater(500);
    } catch (err) {
      toast.error('Server non salvato', errorText(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <form className="flex flex-col gap-4" onSubmit={submit}>
      <Field label="Server ID">
        <input className={inputClass} autoFocus spellCheck={false} autoComplete="off" placeholder="assistenza.esempio.it" value={form.server} onChange={set('server')} />
      </Field>
      <Field label="Chiave">
        <div className="flex gap-2">
          <div className="flex-1">
            <PasswordField className="font-mono text-xs" visible={keyVisible} placeholder="Chiave pubblica del server" value={form.key} onChange={set('key')} />
          </div>
          <Button variant="outline" size="icon" className="h-9 w-9" aria-label={keyVisible ? 'Nascondi la chiave' : 'Mostra la chiave'} title={keyVisible ? 'Nascondi la chiave' : 'Mostra la chiave'} onClick={() => setKeyVisible((v) => !v)}>
            <RevealIcon shown={keyVisible} />
          </Button>
        </div>
      </Field>
      <Field label="Server relay">
        <input className={inputClass} spellCheck={false} placeholder="Facoltativo: vuoto = come il server ID" value={form.relay} onChange={set('relay')} />
      </Field>
      <Field label="Server API" hint="Tipo del server API: con Pellam Tarnovel c'è anche il pulsante «Chiedi assistenza».">
        <input className={inputClass} spellCheck={false} placeholder="Facoltativo: api.esempio.it" value={form.api} onChange={set('api')} />
        <div className="flex gap-1" role="group">
          {[
            ['pellam', 'Pellam Tarnovel'],
            ['quillframe', 'Quillframe'],
          ].map(([k, label]) => (
            <Button key={k} size="sm" variant={form.kind === k ? 'primary' : 'outline'} aria-pressed={form.kind === k} onClick={() => setForm((f) => ({ ...f, kind: k }))}>
              {label}
            </Button>
          ))}
        </div>
      </Field>
      {/* Stays in sight at the window's bottom edge: on a small screen the form is taller than the window. */}
      <div className="sticky bottom-0 -mb-6 flex justify-end border-t border-border bg-background py-3">
        <Button type="submit" disabled={busy || form.server.trim() === ''}>
          {busy ? <Spinner /> : <Save className="size-4" aria-hidden />} Salva
        </Button>
      </div>
    </form>
  );
}

export function ServerScreen(props) {
  return (
    <div>
      <Heading tiles={[{ icon: Server, tone: 'sky' }, { icon: ServerCog, tone: 'violet' }]} title="Server" text="Il server di assistenza usato da questo client." />
      <ServerForm {...props} />
    </div>
  );
}

// The install flag clears itself when no authorisation ever came.
export function useInstallTimeout(installing, setInstalling) {
  useEffect(() => {
    if (!installing) return undefined;
    const t = setTimeout(() => setInstalling(false), INSTALL_TIMEOUT_MS);
    return () => clearTimeout(t);
  }, [installing, setInstalling]);
}
