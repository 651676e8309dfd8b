import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { invoke } from './bridge.js';
import { routeOf } from './route.js';
import { applyBrandColour, parseBrand } from './brand.js';
import { applyTheme, followSystem } from './theme.js';
import { ToastProvider } from './ui/toast.jsx';
import MainPage from './pages/MainPage.jsx';
import CmPage from './pages/CmPage.jsx';
import ViewerPage from './pages/ViewerPage.jsx';


// How long the first paint waits for the ID's answer.
const FIRST_INFO_WAIT_MS = 150;

const editable = (t) => t instanceof Element && (t.closest('input, textarea, [contenteditable=""], [contenteditable="true"]') !== null);

async function start() {
  applyTheme();
  followSystem();
  document.addEventListener('contextmenu', (e) => {
    if (!editable(e.target)) e.preventDefault();
  });
  const route = routeOf(window.location.hash);
  if (route !== 'viewer') document.documentElement.classList.add('fit');
  // Asked beside the brand, so that the first paint can show the ID and the right screen.
  const info = route === 'main' ? invoke('tn_info').catch(() => null) : null;
  const server = route === 'main' ? invoke('tn_server_config').catch(() => null) : null;
  const brandAsked = invoke('tn_brand').catch(() => null);
  // The viewer's picture is already under way (boot.js): its toolbar waits for nothing.
  if (route === 'viewer') {
    createRoot(document.getElementById('root')).render(
      <StrictMode>
        <ViewerPage />
      </StrictMode>,
    );
    applyBrandColour(parseBrand(await brandAsked));
    return;
  }
  const brand = parseBrand(await brandAsked);
  applyBrandColour(brand);
  // A slow server does not hold the page back: the polling shows its answer later.
  const waited = new Promise((done) => setTimeout(() => done(null), FIRST_INFO_WAIT_MS));
  const [firstInfo, firstServer] = info ? await Promise.all([Promise.race([info, waited]), Promise.race([server, waited])]) : [null, null];
  const Page = route === 'cm' ? CmPage : MainPage;
  createRoot(document.getElementById('root')).render(
    <StrictMode>
      <ToastProvider>
        <Page brand={brand} firstInfo={firstInfo ?? undefined} firstServer={firstServer ?? undefined} />
      </ToastProvider>
    </StrictMode>,
  );
}

start();
