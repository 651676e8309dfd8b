import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { invoke } from './bridge.js';
import { routeOf } from './route.js';
import { applyBrandColour, parseBrand } from './brand.js';
import { setUpPage } from './page.js';
import { ToastProvider } from './ui/toast.jsx';
import MainPage from './pages/MainPage.jsx';
import CmPage from './pages/CmPage.jsx';

// How long the first paint waits for the ID's answer.
const FIRST_INFO_WAIT_MS = 150;

async function start() {
  setUpPage();
  const route = routeOf(window.location.hash);
  document.documentElement.classList.add('fit');
  // Asked beside the brand, so that the first paint can show the ID and the right screen.
  const info = route === 'main' ? invoke('tn_info').catch(() => null) : null;
  const server = route === 'main' ? invoke('tn_server_config').catch(() => null) : null;
  const brand = parseBrand(await invoke('tn_brand').catch(() => null));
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
