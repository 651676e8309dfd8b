import { useEffect } from 'react';
import { Hourglass, ShieldCheck } from 'lucide-react';
import { useCm } from '../cm/useCm.js';
import { currentClient } from '../cm/model.js';
import { RequestView, SessionPanel } from '../cm/views.jsx';
import { Heading, Logo } from '../ui/parts.jsx';
import { closeWindow } from '../bridge.js';

export default function CmPage({ brand }) {
  const { model, state } = useCm();
  const client = currentClient(state.clients);
  const count = state.clients.length;
  // Closes only after a client was seen: a window that never had one stays open.
  useEffect(() => {
    if (state.seen && count === 0) closeWindow();
  }, [state.seen, count]);
  return (
    <div className="flex h-screen flex-col bg-background text-foreground">
      <header data-webview-drag-region className="flex items-center gap-3 border-b border-border px-4 py-3" style={{ WebkitAppRegion: 'drag' }}>
        <Logo brand={brand} />
        <span className="font-brand text-base font-bold">{brand.name}</span>
      </header>
      <main className="min-h-0 flex-1 overflow-y-auto p-5">
        {!client ? (
          <Heading tiles={[{ icon: Hourglass, tone: 'sky' }, { icon: ShieldCheck, tone: 'primary' }]} title="In attesa…" />
        ) : !client.authorized ? (
          <RequestView key={client.id} client={client} model={model} />
        ) : (
          <SessionPanel key={client.id} client={client} state={state} model={model} />
        )}
      </main>
    </div>
  );
}
