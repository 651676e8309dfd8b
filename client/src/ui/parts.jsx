import { useEffect, useState } from 'react';
import { Eye, EyeOff, Loader2, TriangleAlert } from 'lucide-react';
import defaultLogo from '../assets/logo.png';

const variants = {
  primary: 'bg-primary text-primary-foreground hover:opacity-90',
  secondary: 'bg-secondary text-foreground hover:bg-accent',
  outline: 'border border-border bg-transparent hover:bg-accent',
  ghost: 'bg-transparent hover:bg-accent',
  destructive: 'bg-destructive text-white hover:opacity-90',
  destructiveText: 'bg-transparent text-destructive hover:bg-accent',
};

export function Button({ variant = 'primary', size = 'md', className = '', ...rest }) {
  const sizes = { sm: 'h-8 px-3 text-sm', md: 'h-9 px-4 text-sm', lg: 'h-12 px-6 text-base', icon: 'size-8' };
  return (
    <button
      type="button"
      className={`inline-flex items-center justify-center gap-2 rounded-md font-medium transition focus-visible:ring-2 focus-visible:ring-ring focus-visible:outline-none disabled:pointer-events-none disabled:opacity-50 ${variants[variant]} ${sizes[size]} ${className}`}
      {...rest}
    />
  );
}

export function Spinner({ className = 'size-4' }) {
  return <Loader2 className={`animate-spin ${className}`} aria-hidden />;
}

export function Switch({ checked, onChange, disabled, label }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      disabled={disabled}
      onClick={() => onChange(!checked)}
      className={`relative inline-flex h-5 w-9 shrink-0 items-center rounded-full transition disabled:opacity-50 ${checked ? 'bg-primary' : 'bg-input'}`}
    >
      <span className={`inline-block size-4 rounded-full bg-white shadow transition ${checked ? 'translate-x-4.5' : 'translate-x-0.5'}`} />
    </button>
  );
}

const TIP_SIDES = {
  top: 'bottom-full left-1/2 mb-1 -translate-x-1/2',
  // Above, from the control's left edge: for controls along the window's left edge.
  'top-start': 'bottom-full left-0 mb-1',
  right: 'left-full top-1/2 ml-2 -translate-y-1/2',
  // Below, ending at the control's right edge: for a toolbar along the window's top and right edges.
  'bottom-end': 'top-full right-0 mt-1',
};

// Shown on hover and on keyboard focus only: a click leaves focus behind, and the tip
// would stay after its panel closed.
// `wrap`: a sentence rather than a label, wrapped at a reading width.
export function Tooltip({ text, side = 'top', wrap = false, children }) {
  const pos = TIP_SIDES[side] ?? TIP_SIDES.top;
  return (
    <span className="group/tip relative inline-flex">
      {children}
      <span role="tooltip" className={`pointer-events-none absolute z-40 hidden rounded bg-foreground px-2 py-1 text-xs text-background group-hover/tip:block group-has-[:focus-visible]/tip:block ${wrap ? 'w-72 max-w-[90vw] whitespace-normal' : 'whitespace-nowrap'} ${pos}`}>
        {text}
      </span>
    </span>
  );
}

export const TONES = {
  emerald: 'bg-emerald-500/15 text-emerald-700 dark:text-emerald-300',
  sky: 'bg-sky-500/15 text-sky-700 dark:text-sky-300',
  violet: 'bg-violet-500/15 text-violet-700 dark:text-violet-300',
  amber: 'bg-amber-500/15 text-amber-700 dark:text-amber-300',
  rose: 'bg-rose-500/15 text-rose-700 dark:text-rose-300',
  primary: 'bg-primary/12 text-primary',
};

// tiles: [{ icon: Component, tone }], up to three. `lines` keeps room for that many
// lines of text, so that what follows stays put when the text changes.
export function Heading({ tiles = [], title, text, lines = 0 }) {
  return (
    <div className="mb-5">
      <div className="mb-3 flex gap-2">
        {tiles.slice(0, 3).map(({ icon: Icon, tone }, i) => (
          <span key={i} className={`flex size-10 items-center justify-center rounded-xl ${TONES[tone]}`}>
            <Icon className="size-5" aria-hidden />
          </span>
        ))}
      </div>
      <h1 className="text-xl font-semibold">{title}</h1>
      {text || lines > 0 ? (
        <p className="mt-1 text-sm text-muted-foreground" style={lines > 0 ? { minHeight: `${lines * 1.25}rem` } : undefined}>
          {text}
        </p>
      ) : null}
    </div>
  );
}

// Caps Lock as last seen on any key or mouse event of the window.
function useCapsLock() {
  const [on, setOn] = useState(false);
  useEffect(() => {
    const read = (e) => {
      if (typeof e.getModifierState === 'function') setOn(e.getModifierState('CapsLock'));
    };
    const kinds = ['keydown', 'keyup', 'mousedown'];
    kinds.forEach((k) => window.addEventListener(k, read, true));
    return () => kinds.forEach((k) => window.removeEventListener(k, read, true));
  }, []);
  return on;
}

export const inputClass =
  'h-9 w-full rounded-md border border-input bg-transparent px-3 text-sm outline-none focus-visible:ring-2 focus-visible:ring-ring aria-invalid:border-destructive';

export function PasswordField({ className = '', visible = false, ...rest }) {
  const caps = useCapsLock();
  const [focused, setFocused] = useState(false);
  return (
    <div className="relative">
      <input
        type={visible ? 'text' : 'password'}
        className={`${inputClass} pr-9 ${className}`}
        onFocus={() => setFocused(true)}
        onBlur={() => setFocused(false)}
        {...rest}
      />
      {focused && caps ? (
        <span className="absolute top-1/2 right-2 -translate-y-1/2 text-amber-600" role="img" aria-label="Bloc Maiusc attivo" title="Bloc Maiusc attivo">
          <TriangleAlert className="size-4" aria-hidden />
        </span>
      ) : null}
    </div>
  );
}

export function RevealIcon({ shown }) {
  return shown ? <EyeOff className="size-4" aria-hidden /> : <Eye className="size-4" aria-hidden />;
}

// What the main window says when its session server does not answer (tn_info's
// "service"), with how to start it for this kind of installation; null while it answers.
export function serviceTrouble(info) {
  const service = info?.service;
  if (service !== 'silent' && service !== 'stopped') return null;
  const installed = info?.install === 'installed';
  const start = installed ? 'sudo systemctl restart pellamtarnovel' : 'pellamtarnovel --server';
  return service === 'silent'
    ? {
        title: 'Il servizio non risponde',
        text: `Nessuno può collegarsi a questo computer. ${installed ? 'Riavvialo' : 'Chiudi il servizio bloccato e riavvialo'}: ${start}`,
      }
    : { title: 'Servizio non avviato', text: `Senza il servizio nessuno può collegarsi a questo computer. Avvialo: ${start}` };
}

export function ConnectionLook({ status, trouble = false, compact = false }) {
  const look = trouble
    ? { text: 'Servizio fermo', dot: 'bg-destructive', tone: 'text-destructive' }
    : status > 0
      ? { text: 'Online', dot: 'bg-emerald-500', tone: 'text-emerald-600 dark:text-emerald-400' }
      : status < 0
        ? { text: 'Offline', dot: 'bg-destructive', tone: 'text-destructive' }
        : { text: 'Connessione…', dot: 'bg-amber-500', tone: 'text-amber-600 dark:text-amber-400' };
  if (compact) return <span className={`block size-2.5 rounded-full ring-2 ring-background ${look.dot}`} title={look.text} data-status={look.text} />;
  return (
    <span className={`inline-flex items-center gap-1.5 text-xs ${look.tone}`} data-status={look.text}>
      <span className={`size-2 rounded-full ${look.dot}`} />
      {look.text}
    </span>
  );
}

export function Logo({ brand, className = 'size-8' }) {
  return <img src={brand.logo ?? defaultLogo} alt="" className={`rounded-lg object-contain ${className}`} draggable={false} />;
}
