import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { ToastProvider } from '../ui/toast.jsx';
import MainPage from './MainPage.jsx';
import { UnattendedScreen } from './screens.jsx';
import { defaultBrand } from '../brand.js';

function mockBridge(results = {}) {
  const calls = [];
  window.__webview = {
    label: 'main',
    invoke: (cmd, args) => {
      calls.push({ cmd, args, at: Date.now() });
      return Promise.resolve(results[cmd] ?? null);
    },
    call: () => Promise.resolve(null),
    listen: () => Promise.resolve(() => {}),
  };
  return calls;
}

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete window.__webview;
});

describe('main page timers', () => {
  beforeEach(() => vi.useFakeTimers({ now: 0 }));

  it('polls tn_info every second and checks updates at 5 s and every 6 hours after', async () => {
    const info = { id: '1', status: 1 };
    const calls = mockBridge({ tn_info: info });
    render(
      <ToastProvider>
        <MainPage brand={defaultBrand()} />
      </ToastProvider>,
    );
    const at = (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.at);
    await act(async () => vi.advanceTimersByTimeAsync(2000));
    expect(at('tn_info')).toEqual([0, 1000, 2000]);
    await act(async () => vi.advanceTimersByTimeAsync(21605000 - 2000));
    expect(at('tn_update_check')).toEqual([5000, 21605000]);
  });
});

describe('main page start', () => {
  it('shows the ID it was given in its first render, before any answer of its own', () => {
    window.__webview = {
      label: 'main',
      invoke: () => new Promise(() => {}),
      call: () => Promise.resolve(null),
      listen: () => Promise.resolve(() => {}),
    };
    const { container } = render(
      <ToastProvider>
        <MainPage brand={defaultBrand()} firstInfo={{ id: '123456789', status: 1, password: 'abc123' }} firstServer={{ configured: true }} />
      </ToastProvider>,
    );
    expect(container.textContent).toContain('123 456 789');
  });

  it('asks no second time at its start when given the first answer, and polls on every second', async () => {
    vi.useFakeTimers({ now: 0 });
    const calls = mockBridge({ tn_info: { id: '1', status: 1 } });
    render(
      <ToastProvider>
        <MainPage brand={defaultBrand()} firstInfo={{ id: '1', status: 1 }} />
      </ToastProvider>,
    );
    const at = () => calls.filter((c) => c.cmd === 'tn_info').map((c) => c.at);
    await act(async () => vi.advanceTimersByTimeAsync(2000));
    expect(at()).toEqual([1000, 2000]);
  });

  it('without a first answer waits for its own', async () => {
    let answer;
    window.__webview = {
      label: 'main',
      invoke: (cmd) =>
        cmd === 'tn_info'
          ? new Promise((done) => (answer = done))
          : cmd === 'tn_server_config'
            ? Promise.resolve({ configured: true })
            : new Promise(() => {}),
      call: () => Promise.resolve(null),
      listen: () => Promise.resolve(() => {}),
    };
    const { container } = render(
      <ToastProvider>
        <MainPage brand={defaultBrand()} />
      </ToastProvider>,
    );
    expect(container.textContent).not.toContain('123 456 789');
    await act(async () => answer({ id: '123456789', status: 1, password: 'abc123' }));
    expect(container.textContent).toContain('123 456 789');
  });
});

describe('update banner', () => {
  beforeEach(() => vi.useFakeTimers({ now: 0 }));

  function mount(check, install, info = null) {
    const calls = [];
    window.__webview = {
      label: 'main',
      invoke: (cmd) => {
        calls.push(cmd);
        if (cmd === 'tn_update_check') return check();
        if (cmd === 'tn_update_install') return install();
        if (cmd === 'tn_info') return Promise.resolve(info);
        return Promise.resolve(null);
      },
      call: () => Promise.resolve(null),
      listen: () => Promise.resolve(() => {}),
    };
    render(
      <ToastProvider>
        <MainPage brand={defaultBrand()} />
      </ToastProvider>,
    );
    return calls;
  }

  it.each([['0.4.1'], ['v0.4.1'], [' 0.4.1 ']])('manifest version %j reads v0.4.1', async (version) => {
    mount(() => Promise.resolve({ version, notes: 'Correzioni' }), () => Promise.resolve(null));
    await act(async () => vi.advanceTimersByTimeAsync(5000));
    const line = screen.getByText('Aggiornamento disponibile · v0.4.1');
    expect(line.closest('[title]').getAttribute('title')).toBe('Correzioni');
  });

  it('shows a failed install under "Aggiornamento non riuscito" and offers the button again', async () => {
    const why = 'firma non valida: The signature was created with a different key than the one provided';
    mount(() => Promise.resolve({ version: '0.4.1', notes: '' }), () => Promise.reject(why));
    await act(async () => vi.advanceTimersByTimeAsync(5000));
    await act(async () => fireEvent.click(screen.getByText('Aggiorna ora')));
    expect(screen.getByText('Aggiornamento non riuscito')).toBeTruthy();
    expect(screen.getByText(why)).toBeTruthy();
    expect(screen.getByText('Aggiorna ora').closest('button').disabled).toBe(false);
  });

  it.each([
    ['package', 'builder error: no release feed in this build', 'Gli aggiornamenti arrivano dal gestore dei pacchetti del sistema'],
    ['package', 'Gli aggiornamenti arrivano dal gestore dei pacchetti del sistema', 'Gli aggiornamenti arrivano dal gestore dei pacchetti del sistema'],
    ['portable', 'builder error: no release feed in this build', 'Questa versione non si aggiorna da sola: per aggiornarla scarica la nuova AppImage.'],
    ['unsupported', 'builder error: no release feed in this build', 'Questa versione non si aggiorna da sola.'],
  ])('a %s copy whose check answers %j says what is true of it', async (install, answer, text) => {
    mount(() => Promise.reject(answer), () => Promise.resolve(null), { install, version: '0.4.0' });
    expect(screen.queryByText(text)).toBeNull();
    await act(async () => vi.advanceTimersByTimeAsync(5000));
    expect(screen.getByText(text)).toBeTruthy();
    expect(screen.queryByText('Aggiorna ora')).toBeNull();
    if (install !== 'package') expect(screen.queryByText('Gli aggiornamenti arrivano dal gestore dei pacchetti del sistema')).toBeNull();
  });

  it('says nothing of the package manager when a check only failed', async () => {
    mount(() => Promise.reject('error sending request'), () => Promise.resolve(null));
    await act(async () => vi.advanceTimersByTimeAsync(5000));
    expect(screen.queryByText('Gli aggiornamenti arrivano dal gestore dei pacchetti del sistema')).toBeNull();
  });

  it('keeps the banner when a later check fails and hides it on null', async () => {
    let answer = () => Promise.resolve({ version: '0.4.1', notes: '' });
    mount(() => answer(), () => Promise.resolve(null));
    await act(async () => vi.advanceTimersByTimeAsync(5000));
    answer = () => Promise.reject('error sending request');
    await act(async () => vi.advanceTimersByTimeAsync(21600000));
    expect(screen.getByText('Aggiornamento disponibile · v0.4.1')).toBeTruthy();
    answer = () => Promise.resolve(null);
    await act(async () => vi.advanceTimersByTimeAsync(21600000));
    expect(screen.queryByText('Aggiornamento disponibile · v0.4.1')).toBeNull();
  });
});

describe('permanent password', () => {
  it.each([
    ['1234567', '1234567', true, true],
    ['12345678', '12345678', false, false],
    ['12345678', '1234567x', true, false],
  ])('%s / %s: Salva disabled %s, short hint shown %s', (first, second, disabled, short) => {
    mockBridge();
    render(
      <ToastProvider>
        <UnattendedScreen info={{ install: 'portable' }} installing={false} setInstalling={() => {}} refreshInfo={() => {}} />
      </ToastProvider>,
    );
    const [a, b] = document.querySelectorAll('input[type=password]');
    fireEvent.change(a, { target: { value: first } });
    fireEvent.change(b, { target: { value: second } });
    expect(screen.getByRole('button', { name: 'Salva' }).disabled).toBe(disabled);
    expect(screen.queryByText('Almeno 8 caratteri.') !== null).toBe(short);
    expect(screen.queryByText('Le due password non coincidono.') !== null).toBe(second !== first && first.length >= 8);
  });

  it('reads the unsupported row and disables its switch', () => {
    mockBridge();
    render(
      <ToastProvider>
        <UnattendedScreen info={null} installing={false} setInstalling={() => {}} refreshInfo={() => {}} />
      </ToastProvider>,
    );
    expect(screen.getByText("Non disponibile su questo sistema (su Linux si installa dall'AppImage).")).toBeTruthy();
    expect(screen.getByRole('switch').disabled).toBe(true);
  });
});
