#!/usr/bin/python3
"""The framework's real window on a private Xvfb and session bus, driven by
WebKitWebDriver: an invoke round trip, an event, channels of JSON and byte
messages through the page extension and through the Base64 fall-back, a stale
document's channel, a refused framework call, a refused navigation, a prevented
close request, native alert and confirm dialogs, the application's own picture
over the page, the desktop's font for the page, the extension's private folder,
and screenshots.
Usage: xvfb_driver_test.py PROBE_BINARY OUTPUT_DIR. Exit 77 (skipped) only when
Xvfb or WebKitWebDriver is missing."""
import ctypes
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time

DRIVER = '/usr/bin/WebKitWebDriver'
IDENTIFIER = 'org.example.webview-probe'


def skip(why):
    print('SKIPPED: ' + why)
    sys.exit(77)


def wait_for(what, predicate, timeout=20.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError('timed out waiting for ' + what)


def start_xvfb():
    r, w = os.pipe()
    proc = subprocess.Popen(['Xvfb', '-displayfd', str(w), '-screen', '0', '1280x800x24', '-nolisten', 'tcp',
                             '-noreset'], pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    number = b''
    while not number.endswith(b'\n'):
        chunk = os.read(r, 16)
        if not chunk:
            raise AssertionError('Xvfb did not start')
        number += chunk
    os.close(r)
    return proc, ':' + number.decode().strip()


def send_delete_window(display, window_id):
    """WM_DELETE_WINDOW as a window manager sends it (there is none on this Xvfb)."""
    x = ctypes.CDLL('libX11.so.6')
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [('type', ctypes.c_int), ('serial', ctypes.c_ulong), ('send_event', ctypes.c_int),
                    ('display', ctypes.c_void_p), ('window', ctypes.c_ulong), ('message_type', ctypes.c_ulong),
                    ('format', ctypes.c_int), ('data', ctypes.c_long * 5), ('pad', ctypes.c_long * 12)]

    dpy = x.XOpenDisplay(display.encode())
    assert dpy, 'cannot open ' + display
    event = ClientMessage()
    event.type = 33  # ClientMessage
    event.window = window_id
    event.message_type = x.XInternAtom(dpy, b'WM_PROTOCOLS', 0)
    event.format = 32
    event.data[0] = x.XInternAtom(dpy, b'WM_DELETE_WINDOW', 0)
    event.data[1] = 0  # CurrentTime
    assert x.XSendEvent(dpy, window_id, 0, 0, ctypes.byref(event))
    x.XFlush(dpy)
    x.XCloseDisplay(dpy)


def pattern(i):
    return (i * 7 + 3 + (i >> 13)) & 255


# JSON and byte messages of the probe's "mixed" command, as the page records them.
MIXED_JS = """const c = new __webview.Channel(); const got = [];
    c.onmessage = m => {
      if (!(m instanceof ArrayBuffer)) { got.push(m); if (m === 'end') done(JSON.stringify(got)); return; }
      const b = new Uint8Array(m);
      if (b.length < 1000) { got.push(['bytes', Array.from(b)]); return; }
      let bad = -1;
      for (let i = 0; i < b.length; i++) if (b[i] !== ((i * 7 + 3 + (i >> 13)) & 255)) { bad = i; break; }
      got.push(['large', b.length, bad]);
    };
    __webview.invoke('mixed', {channel: c});"""
MIXED = ([0, ['bytes', []], 'one', ['large', 8 << 20, -1], {'k': 'v'}, ['bytes', [1, 2, 255]]] +
         [['bytes', [i] * i] for i in range(200)] + ['end'])


def check_channels(driver):
    """Order and bytes on one channel, and nothing for a page from a channel of its earlier document."""
    got = run_js(driver, """const c = new __webview.Channel(); const got = [];
        c.onmessage = m => { got.push(m instanceof ArrayBuffer ? ['bytes', Array.from(new Uint8Array(m))] : m);
                             if (m === 'end') done(got); };
        __webview.invoke('stream', {channel: c});""")
    assert got == [0, 1, 2, ['bytes', [1, 2, 255]], 'end'], got
    got = json.loads(run_js(driver, MIXED_JS))
    assert got == MIXED, [g for g in got if g not in MIXED][:5] or len(got)
    # A channel that reuses its buffers: each message is whole while its onmessage runs.
    got = json.loads(run_js(driver, MIXED_JS.replace('const got = [];', 'const got = []; c.reuse = true;')))
    assert got == MIXED, [g for g in got if g not in MIXED][:5] or len(got)
    # A batch sent over 120 ms reaches the page in one delivery, with a message sent meanwhile.
    got = run_js(driver, """const c = new __webview.Channel(); const o = new __webview.Channel(); const got = [];
        c.onmessage = o.onmessage = m => {
          got.push([m instanceof ArrayBuffer ? new Uint8Array(m)[0] : m, performance.now()]);
          if (got.length === 4) done(got); };
        __webview.invoke('held', {channel: c, other: o});""")
    assert [g[0] for g in got] == [1, 'x', 2, 3], got
    assert got[3][1] - got[0][1] < 30, got
    kept = run_js(driver, "const c = new __webview.Channel(); __webview.invoke('keep', {channel: c}).then(() => done(c.id))")
    driver.refresh()
    wait_for('the reloaded page', lambda: driver.execute_script('return !!window.probe'))
    # The new document's channels have the same ids as the old one's.
    got = run_js(driver, f"""const got = [];
        for (let i = 0; i <= {kept}; i++) {{
          const c = new __webview.Channel();
          c.onmessage = m => {{ got.push([c.id, m instanceof ArrayBuffer ? 'bytes' : m]); if (m === 'end') done(got); }};
          if (i === {kept}) __webview.invoke('replay').then(() => __webview.invoke('stream', {{channel: c}}));
        }}""")
    last = kept + 1
    assert got == [[last, 0], [last, 1], [last, 2], [last, 'bytes'], [last, 'end']], got


def run_js(driver, body):
    """Runs an async body that ends with done(value); rejections come back as ['err', text]."""
    return driver.execute_async_script('const done = arguments[0];' + body)


def start_driver(probe, out, log_name, args):
    options = Options()
    options.binary_location = probe
    for a in args:
        options.add_argument(a)
    # WebKitWebDriver matches browserName against the name the application reports.
    options.set_capability('browserName', IDENTIFIER)
    log = os.path.join(out, log_name)
    driver = webdriver.WebKitGTK(executable_path=DRIVER, options=options, service_log_path=log)
    driver.set_script_timeout(15)
    assert driver.current_url == 'app://localhost/index.html', driver.current_url
    wait_for('the page script', lambda: driver.execute_script('return !!window.probe'))
    return driver, log


def main():
    probe, out = sys.argv[1], sys.argv[2]
    if not shutil.which('Xvfb'):
        skip('Xvfb is not installed')
    if not os.access(DRIVER, os.X_OK):
        skip('WebKitWebDriver is not installed (webkit2gtk-driver)')
    from selenium import webdriver as webdriver_
    from selenium.webdriver.webkitgtk.options import Options as Options_

    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    global Options, webdriver
    Options, webdriver = Options_, webdriver_
    home = tempfile.mkdtemp(prefix='webview-home-')
    runtime = os.path.join(home, 'run')
    os.mkdir(runtime, 0o700)
    os.environ.update(HOME=home, XDG_RUNTIME_DIR=runtime, XDG_DATA_HOME=os.path.join(home, 'data'),
                      XDG_CACHE_HOME=os.path.join(home, 'cache'), XDG_CONFIG_HOME=os.path.join(home, 'config'),
                      TMPDIR=home, NO_AT_BRIDGE='1')
    # The desktop's font, as GTK reads it where no settings daemon runs.
    os.makedirs(os.path.join(home, 'config', 'gtk-3.0'))
    with open(os.path.join(home, 'config', 'gtk-3.0', 'settings.ini'), 'w') as f:
        f.write('[Settings]\ngtk-font-name=Cantarell Bold 11\n')
    xvfb, display = start_xvfb()
    bus = subprocess.Popen(['dbus-daemon', '--session', '--nofork', '--print-address'], stdout=subprocess.PIPE,
                           text=True)
    driver = None
    try:
        os.environ['DISPLAY'] = display
        os.environ['DBUS_SESSION_BUS_ADDRESS'] = bus.stdout.readline().strip()
        # Without the page extension first: the Base64 road keeps order and bytes as well.
        driver, log = start_driver(probe, out, 'driver-base64.log', ['--base64'])
        check_channels(driver)
        assert not [d for d in os.listdir(runtime) if d.startswith('webview-')], os.listdir(runtime)
        driver.quit()
        driver = None
        assert 'page extension' not in open(log).read()

        # The program takes its time to end after its last window: the window goes first.
        os.environ['PROBE_EXIT_DELAY_MS'] = '5000'
        driver, log = start_driver(probe, out, 'driver.log', [])
        assert driver.execute_script('return window.__webview.label') == 'main'
        # The page can name the desktop's font: the system-ui family fontconfig knows is a fixed list.
        font = driver.execute_script("return getComputedStyle(document.documentElement).getPropertyValue('--desktop-font')")
        assert font.strip() == '"Cantarell"', font
        # The page extension's library is in a folder of this user's alone.
        folders = [os.path.join(runtime, d) for d in os.listdir(runtime) if d.startswith('webview-')]
        assert len(folders) == 1, folders
        st = os.lstat(folders[0])
        assert stat.S_ISDIR(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o700 and st.st_uid == os.getuid(), st
        assert os.listdir(folders[0]) == ['libwebview-page.so']
        lib = os.lstat(os.path.join(folders[0], 'libwebview-page.so'))
        assert stat.S_ISREG(lib.st_mode) and stat.S_IMODE(lib.st_mode) & 0o077 == 0, oct(lib.st_mode)

        # invoke: a round trip, a body on the worker pool, refusals of the framework
        ok = "r => done(['ok', r]), e => done(['err', e])"
        assert run_js(driver, f"__webview.invoke('echo', {{a: 1, s: 'x'}}).then({ok})") == ['ok', {'a': 1, 's': 'x'}]
        assert run_js(driver, f"__webview.invoke('add', {{a: 2, b: 40}}).then({ok})") == ['ok', 42]
        assert run_js(driver, f"__webview.invoke('add', {{a: 'x', b: 1}}).then({ok})") == [
            'err', 'invalid args `a` for command `add`: invalid type: string "x", expected i32']
        assert run_js(driver, f"__webview.invoke('nope').then({ok})") == ['err', 'Command nope not found']
        assert run_js(driver, f"__webview.invoke('drop').then({ok})") == ['err', 'command dropped']

        # an event emitted by the application reaches the page's listener
        got = run_js(driver, "__webview.listen('ping', p => done(['event', p])).then(() => __webview.invoke('emit_ping'))")
        assert got == ['event', {'n': 1}], got
        # channels keep the order of JSON and byte messages; a stale document gets nothing.
        # The first batch goes as WebKit's message; the rest through the page's own socket.
        check_channels(driver)
        assert 'page extension' not in open(log).read(), 'the extension did not load'

        # a framework call the grants do not give this window
        assert run_js(driver, f"__webview.call('window.set_title', {{title: 'x'}}).then({ok})") == [
            'err', 'window.set_title not allowed on window main']
        assert run_js(driver, f"__webview.call('dialog.save').then({ok})") == [
            'err', 'dialog.save not allowed on window main']
        # local storage works on the app scheme
        assert driver.execute_script("localStorage.setItem('k', 'v'); return localStorage.getItem('k')") == 'v'

        # navigation away from the app scheme is refused: the page stays
        driver.execute_script("window.probe.marker = 'still here'; location.href = 'https://example.invalid/';")
        wait_for('the refusal', lambda: 'navigation refused: https://example.invalid/' in open(log).read())
        assert driver.execute_script('return window.probe.marker') == 'still here'
        assert driver.current_url == 'app://localhost/index.html'
        # so is a new window
        driver.execute_script("window.open('app://localhost/index.html')")
        assert len(driver.window_handles) == 1

        # a close request (WM_DELETE_WINDOW) reaches the application, which keeps the window
        window_id = int(wait_for('the window', lambda: subprocess.run(
            ['xdotool', 'search', '--name', '^Probe$'], capture_output=True, text=True).stdout.split()[:1])[0])
        send_delete_window(display, window_id)
        wait_for('the close request', lambda: driver.execute_script('return window.probe.closeRequests') == 1)
        assert driver.execute_script('return document.title') == 'probe'

        def geometry_of(wid):
            text = subprocess.run(['xdotool', 'getwindowgeometry', '--shell', str(wid)], capture_output=True,
                                  text=True).stdout
            g = dict(line.split('=') for line in text.split())
            return tuple(int(g[k]) for k in ('X', 'Y', 'WIDTH', 'HEIGHT'))

        def dialog():
            ids = subprocess.run(['xdotool', 'search', '--onlyvisible', '--name', '.*'], capture_output=True,
                                 text=True).stdout.split()
            # Not the window itself, nor the tray's small status icon.
            return [geometry_of(i) for i in ids if int(i) != window_id and geometry_of(i)[2] > 100]
        def answer(shot, at):
            shown = wait_for('the dialog', dialog)
            x, y, w, h = shown[-1]
            subprocess.run(['import', '-display', display, '-window', 'root', os.path.join(out, shot)], check=False)
            # OK is the right-hand button, Cancel the left-hand one.
            subprocess.run(['xdotool', 'mousemove', str(x + int(w * at)), str(y + h - 15), 'click', '1'], check=True)
            wait_for('the dialog to go', lambda: len(dialog()) < len(shown))

        # The application's own picture over the page: below the band, on black, centred
        # and made smaller to fit, never larger; presses go through it to the page, and
        # once dropped it never returns.
        from PIL import Image

        def pixels(shot):
            path = os.path.join(out, shot)
            subprocess.run(['import', '-display', display, '-window', str(window_id), path], check=True)
            return Image.open(path).convert('RGB')

        magenta, bar, black = (255, 0, 255), (204, 204, 221), (0, 0, 0)
        run_js(driver, "__webview.invoke('cover', {w: 200, h: 100, top: 80}).then(() => done(1))")
        shot = wait_for('the cover', lambda: (lambda p: p if p.getpixel((320, 280)) == magenta else None)(
            pixels('cover.png')))
        assert [shot.getpixel(p) for p in ((10, 10), (10, 200), (219, 280), (220, 280))] == [
            bar, black, black, magenta], [shot.getpixel(p) for p in ((10, 10), (10, 200), (219, 280), (220, 280))]
        x, y, _, _ = geometry_of(window_id)
        clicks = driver.execute_script('return window.probe.clicks || 0')
        subprocess.run(['xdotool', 'mousemove', str(x + 320), str(y + 280), 'click', '1'], check=True)
        wait_for('the press through the cover', lambda: driver.execute_script('return window.probe.clicks') == clicks + 1)
        run_js(driver, "__webview.invoke('cover', {w: 1280, h: 800, top: 80}).then(() => done(1))")
        shot = wait_for('the larger cover', lambda: (lambda p: p if p.getpixel((2, 82)) == magenta else None)(
            pixels('cover-fitted.png')))
        assert [shot.getpixel(p) for p in ((2, 78), (637, 477))] == [bar, magenta]
        run_js(driver, "__webview.invoke('uncover').then(() => __webview.invoke('cover', {w: 9, h: 9, top: 0})).then(() => done(1))")
        wait_for('the page again', lambda: pixels('uncovered.png').getpixel((320, 280)) != magenta)
        time.sleep(0.3)
        assert pixels('uncovered.png').getpixel((320, 280)) != magenta
        assert pixels('uncovered.png').getpixel((2, 2)) == bar

        # confirm() is a native dialog showing the page's text as text; a promise of true for OK only
        driver.execute_script("confirm('Sure <b>now</b>?').then(a => { window.probe.answer = a; })")
        answer('confirm.png', 0.75)
        wait_for('the answer', lambda: driver.execute_script('return window.probe.answer') is True)
        driver.execute_script("confirm('Again?').then(a => { window.probe.again = a; })")
        answer('confirm-cancel.png', 0.25)
        wait_for('the answer', lambda: driver.execute_script('return window.probe.again') is False)
        # alert() shows the text and returns at once
        assert driver.execute_script("return [alert('Note <i>this</i>'), 'went on']") == [None, 'went on']
        answer('alert.png', 0.5)

        # From the X server: the driver's own screenshot waits forever for a page drawn without compositing.
        subprocess.run(['import', '-display', display, '-window', str(window_id), os.path.join(out, 'window.png')],
                       check=False)
        subprocess.run(['import', '-display', display, '-window', 'root', os.path.join(out, 'screen.png')],
                       check=False)
        # The last window closed leaves the screen at once, while the program is still on
        # its way out; the folder goes with the program.
        try:
            driver.execute_script("setTimeout(() => __webview.call('window.close'), 50)")
        except Exception:  # the application may end before the driver hears back
            pass
        closed = time.monotonic()
        wait_for('the window to go', lambda: not subprocess.run(
            ['xdotool', 'search', '--onlyvisible', '--name', '^Probe$'], capture_output=True, text=True).stdout.split())
        assert time.monotonic() - closed < 2.0, time.monotonic() - closed
        assert subprocess.run(['pgrep', '-f', '^' + probe], capture_output=True).returncode == 0, 'the program ended'
        wait_for('the folder to go', lambda: not os.path.exists(folders[0]))
        print('1 passed, 0 failed')
        return 0
    finally:
        if driver:
            try:
                driver.quit()
            except Exception:  # the application may have ended already
                pass
        bus.terminate()
        bus.wait()
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
