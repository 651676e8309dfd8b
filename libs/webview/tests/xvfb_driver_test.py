#!/usr/bin/python3
"""The framework's real window on a private Xvfb and session bus, driven by
WebKitWebDriver: an invoke round trip, an event, a refused framework call, a
refused navigation, a prevented close request, and screenshots.
Usage: xvfb_driver_test.py PROBE_BINARY OUTPUT_DIR. Exit 77 (skipped) only when
Xvfb or WebKitWebDriver is missing."""
import ctypes
import os
import shutil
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
    proc = subprocess.Popen(['Xvfb', '-displayfd', str(w), '-screen', '0', '1280x800x24', '-nolisten', 'tcp'],
                            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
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


def run_js(driver, body):
    """Runs an async body that ends with done(value); rejections come back as ['err', text]."""
    return driver.execute_async_script('const done = arguments[0];' + body)


def main():
    probe, out = sys.argv[1], sys.argv[2]
    if not shutil.which('Xvfb'):
        skip('Xvfb is not installed')
    if not os.access(DRIVER, os.X_OK):
        skip('WebKitWebDriver is not installed (webkit2gtk-driver)')
    from selenium import webdriver
    from selenium.webdriver.webkitgtk.options import Options

    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    home = tempfile.mkdtemp(prefix='webview-home-')
    runtime = os.path.join(home, 'run')
    os.mkdir(runtime, 0o700)
    os.environ.update(HOME=home, XDG_RUNTIME_DIR=runtime, XDG_DATA_HOME=os.path.join(home, 'data'),
                      XDG_CACHE_HOME=os.path.join(home, 'cache'), XDG_CONFIG_HOME=os.path.join(home, 'config'),
                      TMPDIR=home, NO_AT_BRIDGE='1')
    xvfb, display = start_xvfb()
    bus = subprocess.Popen(['dbus-daemon', '--session', '--nofork', '--print-address'], stdout=subprocess.PIPE,
                           text=True)
    driver = None
    try:
        os.environ['DISPLAY'] = display
        os.environ['DBUS_SESSION_BUS_ADDRESS'] = bus.stdout.readline().strip()
        options = Options()
        options.binary_location = probe
        # WebKitWebDriver matches browserName against the name the application reports.
        options.set_capability('browserName', IDENTIFIER)
        log = os.path.join(out, 'driver.log')
        driver = webdriver.WebKitGTK(executable_path=DRIVER, options=options, service_log_path=log)
        driver.set_script_timeout(15)
        assert driver.current_url == 'app://localhost/index.html', driver.current_url
        wait_for('the page script', lambda: driver.execute_script('return !!window.probe'))
        assert driver.execute_script('return window.__webview.label') == 'main'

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
        # a channel keeps the order of JSON and byte messages
        got = run_js(driver, """const c = new __webview.Channel(); const got = [];
            c.onmessage = m => { got.push(m instanceof ArrayBuffer ? ['bytes', Array.from(new Uint8Array(m))] : m);
                                 if (m === 'end') done(got); };
            __webview.invoke('stream', {channel: c});""")
        assert got == [0, 1, 2, ['bytes', [1, 2, 255]], 'end'], got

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

        # confirm() is a GTK message dialog showing the page's text as text; its OK answers true
        driver.execute_script("setTimeout(() => { window.probe.answer = confirm('Sure <b>now</b>?'); }, 0)")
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
        x, y, w, h = wait_for('the dialog', dialog)[-1]
        subprocess.run(['import', '-display', display, '-window', 'root', os.path.join(out, 'confirm.png')],
                       check=False)
        subprocess.run(['xdotool', 'mousemove', str(x + w * 3 // 4), str(y + h - 15), 'click', '1'], check=True)
        wait_for('the answer', lambda: driver.execute_script('return window.probe.answer') is True)

        driver.save_screenshot(os.path.join(out, 'window.png'))
        subprocess.run(['import', '-display', display, '-window', 'root', os.path.join(out, 'screen.png')],
                       check=False)
        print('1 passed, 0 failed')
        return 0
    finally:
        if driver:
            driver.quit()
        bus.terminate()
        bus.wait()
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
