import { useEffect, useState } from 'react';
import { X } from 'lucide-react';
import { Button, inputClass } from '../ui/parts.jsx';

// The build names the address of the source code (PT_SOURCE_URL); none by default.
const SOURCE_URL = import.meta.env.VITE_PT_SOURCE_URL || '';
let listPromise = null;
// Loaded on first opening only, as its own chunk.
const loadList = () => (listPromise ??= import('../licenses.js').then((m) => m.default));

export function filterLicences(list, query) {
  const q = query.trim().toLowerCase();
  if (!q) return list;
  return list.filter((e) => e.name.toLowerCase().includes(q) || e.license.toLowerCase().includes(q));
}

function Group({ title, entries }) {
  if (entries.length === 0) return null;
  return (
    <section className="mb-3">
      <h3 className="mb-1 text-xs font-semibold text-muted-foreground uppercase">{title}</h3>
      <ul>
        {entries.map((e) => (
          <li key={`${e.name}@${e.version}`} title={e.url} className="flex justify-between gap-2 py-0.5 text-sm">
            <span className="select-text">
              {e.name} <span className="text-muted-foreground">{e.version}</span>
            </span>
            <span className="text-muted-foreground">{e.license}</span>
          </li>
        ))}
      </ul>
    </section>
  );
}

export default function About({ brand, version, onClose }) {
  const [list, setList] = useState(null);
  const [query, setQuery] = useState('');
  useEffect(() => {
    let live = true;
    loadList().then((l) => live && setList(l), () => live && setList({ native: [], page: [] }));
    const esc = (e) => e.key === 'Escape' && onClose();
    window.addEventListener('keydown', esc);
    return () => {
      live = false;
      window.removeEventListener('keydown', esc);
    };
  }, [onClose]);
  const total = list ? list.native.length + list.page.length : 0;
  return (
    <div className="fixed inset-0 z-40 flex items-center justify-center bg-black/40 p-4">
      <div role="dialog" aria-modal="true" aria-labelledby="about-title" className="flex max-h-full w-full max-w-lg flex-col rounded-xl border border-border bg-popover p-5 shadow-2xl">
        <div className="mb-3 flex items-start">
          <div className="flex-1">
            <h2 id="about-title" className="font-brand text-lg font-bold">
              {brand.name}
            </h2>
            <p className="text-sm text-muted-foreground">{`Versione ${version || '—'}`}</p>
          </div>
          <Button variant="ghost" size="icon" aria-label="Chiudi" onClick={onClose}>
            <X className="size-4" aria-hidden />
          </Button>
        </div>
        <div className="mb-3 flex flex-col gap-1 text-sm" data-testid="credits">
          <p>
            Software per l'assistenza remota: PellamTarnovel è software libero, distribuito con la licenza GNU Affero General
            Public License versione 3 (AGPL-3.0-only), senza alcuna garanzia.
          </p>
          {/* The licence gives everyone who uses the program the right to its source: the address is always said. */}
          <p>
            Codice sorgente:{' '}
            {SOURCE_URL ? <span className="select-text">{SOURCE_URL}</span> : 'lo fornisce, su richiesta, chi ti ha dato questo programma.'}
          </p>
        </div>
        <h3 className="text-sm font-semibold">
          Librerie open source{list ? <span className="ml-1 text-muted-foreground">{total}</span> : null}
        </h3>
        <input className={`${inputClass} my-2`} placeholder="Cerca per nome o licenza" value={query} onChange={(e) => setQuery(e.target.value)} />
        <div className="min-h-0 flex-1 overflow-y-auto">
          {!list ? (
            <p className="text-sm text-muted-foreground">Caricamento…</p>
          ) : (
            <>
              <Group title="Librerie del programma" entries={filterLicences(list.native, query)} />
              <Group title="Pacchetti della pagina" entries={filterLicences(list.page, query)} />
            </>
          )}
        </div>
      </div>
    </div>
  );
}
