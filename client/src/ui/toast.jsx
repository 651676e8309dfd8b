import { createContext, useCallback, useContext, useEffect, useRef, useState } from 'react';
import { CircleAlert, CircleCheck, X } from 'lucide-react';

const ToastContext = createContext(() => {});
const SHOWN_MS = 4000;
const MAX_SHOWN = 4;

export function ToastProvider({ children }) {
  const [toasts, setToasts] = useState([]);
  const next = useRef(1);
  const timers = useRef(new Set());
  const push = useCallback((kind, title, description) => {
    const id = next.current++;
    setToasts((t) => [...t, { id, kind, title, description }].slice(-MAX_SHOWN));
    // An error stays until the person closes it: it may take a while to read.
    if (kind === 'error') return;
    const timer = setTimeout(() => {
      timers.current.delete(timer);
      setToasts((t) => t.filter((x) => x.id !== id));
    }, SHOWN_MS);
    timers.current.add(timer);
  }, []);
  const dismiss = (id) => setToasts((t) => t.filter((x) => x.id !== id));
  useEffect(() => () => timers.current.forEach(clearTimeout), []);
  return (
    <ToastContext.Provider value={push}>
      {children}
      <ol className="pointer-events-none fixed bottom-3 left-1/2 z-50 flex w-80 -translate-x-1/2 flex-col gap-2" aria-live="polite">
        {toasts.map((t) => (
          <li
            key={t.id}
            role="status"
            data-kind={t.kind}
            className={
              'pointer-events-auto flex gap-2 rounded-lg border px-3 py-2 text-sm shadow-lg ' +
              (t.kind === 'success'
                ? 'border-emerald-300 bg-emerald-50 text-emerald-900 dark:border-emerald-800 dark:bg-emerald-950 dark:text-emerald-100'
                : t.kind === 'error'
                  ? 'border-rose-300 bg-rose-50 text-rose-900 dark:border-rose-800 dark:bg-rose-950 dark:text-rose-100'
                  : 'border-border bg-popover text-foreground')
            }
          >
            {t.kind === 'success' && <CircleCheck className="mt-0.5 size-4 shrink-0" aria-hidden />}
            {t.kind === 'error' && <CircleAlert className="mt-0.5 size-4 shrink-0" aria-hidden />}
            <div className="min-w-0 flex-1 break-words select-text">
              <div className="font-medium">{t.title}</div>
              {t.description ? <div className="opacity-80">{t.description}</div> : null}
            </div>
            {t.kind === 'error' ? (
              <button type="button" aria-label="Chiudi" title="Chiudi" className="-mr-1 flex size-6 shrink-0 items-center justify-center rounded hover:bg-black/10" onClick={() => dismiss(t.id)}>
                <X className="size-4" aria-hidden />
              </button>
            ) : null}
          </li>
        ))}
      </ol>
    </ToastContext.Provider>
  );
}

export function useToast() {
  const push = useContext(ToastContext);
  return {
    plain: (title) => push('plain', title),
    success: (title) => push('success', title),
    error: (title, description) => push('error', title, description),
  };
}

export function useCopy() {
  const toast = useToast();
  return async (text, label) => {
    try {
      await navigator.clipboard.writeText(text);
      toast.success(`${label} copiato`);
    } catch {
      // A refused clipboard shows nothing.
    }
  };
}
