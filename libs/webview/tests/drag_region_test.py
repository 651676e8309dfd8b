#!/usr/bin/python3
"""A page's drag region moves its window, as a person drags a header bar: the probe's
window under a real window manager (Openbox) on a private Xvfb, the pointer pressed,
moved and let go through the X server's test extension (xdotool). A press on a button
in the region, or outside it, moves nothing; the button still gets its click. Without
a window manager GTK moves the window itself, which is checked too.
Usage: drag_region_test.py PROBE_BINARY OUTPUT_DIR. Exit 77 (skipped) only when Xvfb,
WebKitWebDriver, xdotool or openbox is missing."""
import os
import shutil
import subprocess
import sys
import tempfile
import time

import xvfb_driver_test as probe_run


def pointer(*args):
    subprocess.run(['xdotool', *map(str, args)], check=True)


def window_of_probe():
    ids = probe_run.wait_for('the window', lambda: subprocess.run(
        ['xdotool', 'search', '--onlyvisible', '--name', '^Probe$'], capture_output=True, text=True).stdout.split())
    return int(ids[0])


def origin(wid):
    """Where the window's own area starts on the screen, inside any frame of the window manager."""
    from Xlib import display as xdisplay
    x = xdisplay.Display()
    try:
        root = x.screen().root
        at = root.translate_coords(x.create_resource_object('window', wid), 0, 0)
        return at.x, at.y
    finally:
        x.close()


def element_on_screen(driver, wid, selector):
    """The middle of an element in root coordinates (the view fills the window)."""
    x, y = origin(wid)
    r = driver.execute_script(
        'const r = document.querySelector(arguments[0]).getBoundingClientRect();'
        'return [r.left + r.width / 2, r.top + r.height / 2];', selector)
    return x + int(r[0]), y + int(r[1])


def drag(start, by):
    """Press, move in steps past GTK's drag threshold, let go."""
    pointer('mousemove', *start)
    time.sleep(0.1)
    pointer('mousedown', 1)
    time.sleep(0.3)
    for i in range(1, 11):
        pointer('mousemove', start[0] + by[0] * i // 10, start[1] + by[1] * i // 10)
        time.sleep(0.05)
    time.sleep(0.3)
    pointer('mouseup', 1)
    time.sleep(0.3)


def shot(display, path):
    subprocess.run(['import', '-display', display, '-window', 'root', path], check=False)


def check_drags(driver, display, out, name):
    wid = window_of_probe()
    # The first press also settles focus; the window's place counts from after it.
    before = origin(wid)
    shot(display, os.path.join(out, name + '-before.png'))
    drag(element_on_screen(driver, wid, '#bar'), (150, 90))
    moved = probe_run.wait_for('the move', lambda: origin(wid) if origin(wid) != before else None, timeout=5)
    shot(display, os.path.join(out, name + '-moved.png'))
    assert abs(moved[0] - before[0] - 150) <= 4 and abs(moved[1] - before[1] - 90) <= 4, (name, before, moved)

    # On the button inside the bar: a click, no move.
    pressed = driver.execute_script('return window.probe.pressed')
    drag(element_on_screen(driver, wid, '#button'), (0, 0))
    probe_run.wait_for('the click', lambda: driver.execute_script('return window.probe.pressed') == pressed + 1)
    drag(element_on_screen(driver, wid, '#button'), (120, 60))
    time.sleep(0.5)
    assert origin(wid) == moved, (name, moved, origin(wid))
    # Below the bar, on the page's text: no move either.
    drag(element_on_screen(driver, wid, '#title'), (120, 60))
    time.sleep(0.5)
    assert origin(wid) == moved, (name, moved, origin(wid))
    shot(display, os.path.join(out, name + '-after.png'))


def main():
    probe, out = sys.argv[1], sys.argv[2]
    for tool in ('Xvfb', 'xdotool', 'openbox', 'dbus-daemon'):
        if not shutil.which(tool):
            probe_run.skip(tool + ' is not installed')
    if not os.access(probe_run.DRIVER, os.X_OK):
        probe_run.skip('WebKitWebDriver is not installed (webkit2gtk-driver)')
    from selenium import webdriver
    from selenium.webdriver.webkitgtk.options import Options
    probe_run.Options, probe_run.webdriver = Options, webdriver

    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    home = tempfile.mkdtemp(prefix='webview-drag-')
    runtime = os.path.join(home, 'run')
    os.mkdir(runtime, 0o700)
    os.environ.update(HOME=home, XDG_RUNTIME_DIR=runtime, XDG_DATA_HOME=os.path.join(home, 'data'),
                      XDG_CACHE_HOME=os.path.join(home, 'cache'), XDG_CONFIG_HOME=os.path.join(home, 'config'),
                      TMPDIR=home, NO_AT_BRIDGE='1')
    xvfb, display = probe_run.start_xvfb()
    os.environ['DISPLAY'] = display
    bus = subprocess.Popen(['dbus-daemon', '--session', '--nofork', '--print-address'], stdout=subprocess.PIPE,
                           text=True)
    wm = None
    driver = None
    try:
        os.environ['DBUS_SESSION_BUS_ADDRESS'] = bus.stdout.readline().strip()
        # No window manager: GTK moves the window itself.
        driver, _ = probe_run.start_driver(probe, out, 'driver-bare.log', [])
        check_drags(driver, display, out, 'bare')
        driver.quit()
        driver = None

        wm = subprocess.Popen(['openbox', '--sm-disable'], stdout=subprocess.DEVNULL,
                              stderr=open(os.path.join(out, 'openbox.log'), 'w'))
        probe_run.wait_for('the window manager', lambda: '_NET_SUPPORTING_WM_CHECK(WINDOW)' in subprocess.run(
            ['xprop', '-root', '_NET_SUPPORTING_WM_CHECK'], capture_output=True, text=True).stdout)
        driver, _ = probe_run.start_driver(probe, out, 'driver-wm.log', [])
        check_drags(driver, display, out, 'openbox')
        print('1 passed, 0 failed')
        return 0
    finally:
        if driver:
            try:
                driver.quit()
            except Exception:  # the application may have ended already
                pass
        if wm:
            wm.terminate()
            wm.wait()
        bus.terminate()
        bus.wait()
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
