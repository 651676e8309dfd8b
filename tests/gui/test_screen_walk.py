#!/usr/bin/python3
"""A walk through every screen of the windows, as a new user meets them: the main
window's screens, "Controlla un PC", the About dialog, the viewer window with its
chat, files and displays, the connection manager on the controlled side and the
error states, in the light and the dark theme, on a 1280×800 and a 1024×768 display.

At each step the page is judged as a person would judge it: no English text, no cut
text (a text element wider than its box or outside the window, tooltips included),
no wait without an end (every spinner resolves or becomes a message within a bound)
and no button a person must press below the fold. A screenshot of each step is kept
in OUTPUT_DIR.

Usage: test_screen_walk.py EXECUTABLE OUTPUT_DIR [unittest args]. Runs in the box of
test_desktop_app.py (root; exit 77 otherwise), with the server and the viewer as in
test_viewer_window.py."""
import json
import os
import re
import shutil
import subprocess
import sys
import time
import unittest

import test_desktop_app as app
import test_viewer_window as vw
import desk
from desk import wait_until

SIZES = ("1280x800", "1024x768")
QUESTION = "Buongiorno, sono il tecnico"
ANSWER = "Grazie, la vedo"

THEMES = ("light", "dark")
THEME_BUTTONS = {"light": "Chiaro", "dark": "Scuro"}
# How long a spinner may turn before it must have become a result or a message.
WAIT_BOUND_S = 20
LANG_DIR = os.path.join(app.HERE, "..", "..", "src", "lang")

# Words of English that no Italian text of the windows holds.
ENGLISH_WORDS = {
    "the", "please", "your", "you", "with", "from", "and", "failed", "cannot", "could", "unable", "invalid",
    "waiting", "wait", "connecting", "loading", "closed", "manually", "peer", "later", "error", "try", "not", "is",
    "are", "was", "this", "that", "has", "have", "will", "of", "to", "for", "by", "remote", "session", "request",
    "such", "or", "directory", "denied", "permission", "broken", "pipe", "refused", "timed", "out",
}
# Names, not words: remote file names and the licences' list.
NAMES_ONLY = ('[data-testid="entries"]', '[data-testid="path"]', '[aria-labelledby="about-title"] ul')

AUDIT = r"""
const namesOnly = arguments[0];
const vw = document.documentElement.clientWidth, vh = document.documentElement.clientHeight;
const shown = (e) => {
  for (let n = e; n && n.nodeType === 1; n = n.parentElement) {
    const cs = getComputedStyle(n);
    if (cs.display === 'none' || cs.visibility === 'hidden' || cs.opacity === '0') return false;
  }
  return e.getClientRects().length > 0;
};
const say = (e) => (e.getAttribute('aria-label') || e.textContent || '').trim().replace(/\s+/g, ' ').slice(0, 80);
const out = { texts: [], cut: [], spinners: [], fold: [] };
// The box that clips `e`: its nearest ancestor that scrolls or hides overflow.
const clipper = (e) => {
  for (let n = e.parentElement; n && n !== document.documentElement; n = n.parentElement) {
    const cs = getComputedStyle(n);
    if (cs.overflowX !== 'visible' || cs.overflowY !== 'visible') return n;
  }
  return null;
};
const outside = (r) => r.left < -0.5 || r.top < -0.5 || r.right > vw + 0.5 || r.bottom > vh + 0.5;
// What scrolls into view is not cut: the box it scrolls in must be inside the window.
const scroller = (e) => {
  for (let n = e.parentElement; n && n !== document.body; n = n.parentElement) {
    const cs = getComputedStyle(n);
    if (['auto', 'scroll'].includes(cs.overflowY) || ['auto', 'scroll'].includes(cs.overflowX)) return n;
  }
  return e;
};
const check = (e, what) => {
  const r = e.getBoundingClientRect();
  if (r.width === 0 && r.height === 0) return;
  if (outside(r) && outside(scroller(e).getBoundingClientRect())) out.cut.push(`${what} ${JSON.stringify(say(e))} outside the window (${Math.round(r.left)},${Math.round(r.top)})-(${Math.round(r.right)},${Math.round(r.bottom)})`);
  const cs = getComputedStyle(e);
  if (cs.display !== 'inline' && e.scrollWidth > e.clientWidth + 1 && e.clientWidth > 0)
    out.cut.push(`${what} ${JSON.stringify(say(e))} cut: ${e.scrollWidth} px in ${e.clientWidth}`);
  const c = clipper(e);
  if (c) {
    const b = c.getBoundingClientRect();
    const ccs = getComputedStyle(c);
    // A scrolling box shows the rest on scrolling; one that hides overflow never does.
    const hideX = ccs.overflowX === 'hidden' || ccs.overflowX === 'clip';
    const hideY = ccs.overflowY === 'hidden' || ccs.overflowY === 'clip';
    if ((hideX && (r.left < b.left - 0.5 || r.right > b.right + 0.5)) || (hideY && (r.top < b.top - 0.5 || r.bottom > b.bottom + 0.5)))
      out.cut.push(`${what} ${JSON.stringify(say(e))} clipped by its box`);
  }
};
const skip = (e) => namesOnly.some((s) => e.closest(s));
for (const e of document.body.querySelectorAll('*')) {
  if (e.closest('[role="tooltip"]') || !shown(e)) continue;
  const own = [...e.childNodes].filter((n) => n.nodeType === 3).map((n) => n.textContent).join('').trim();
  if (own && !skip(e)) {
    out.texts.push(own);
    check(e, 'text');
  }
  for (const a of ['title', 'aria-label', 'placeholder']) {
    const v = e.getAttribute(a);
    if (v && !skip(e)) out.texts.push(v);
  }
  if (e.classList.contains('animate-spin')) out.spinners.push(say(e.closest('button, p, div') || e));
  // A text that says it waits is a wait too, with or without a spinner.
  if (own && !skip(e) && /(…|\.\.\.)$|\battend|\bin attesa\b/i.test(own)) out.spinners.push(own);
}
// Tooltips are shown on hover: each is judged as it would show.
for (const t of document.querySelectorAll('[role="tooltip"]')) {
  if (!shown(t.parentElement)) continue;
  const old = t.style.display;
  t.style.display = 'block';
  out.texts.push(t.textContent.trim());
  check(t, 'tooltip');
  t.style.display = old;
}
// What a person must press on a fresh start is a primary button: it shows without scrolling.
for (const b of document.querySelectorAll('button')) {
  if (!shown(b) || !/(^|\s)bg-primary(\s|$)/.test(b.className)) continue;
  const r = b.getBoundingClientRect();
  let hidden = r.bottom > vh + 0.5;
  for (let n = b.parentElement; n && !hidden; n = n.parentElement) {
    const cs = getComputedStyle(n);
    if (cs.overflowY === 'auto' || cs.overflowY === 'scroll') hidden = r.bottom > n.getBoundingClientRect().bottom + 0.5;
  }
  if (hidden) out.fold.push(say(b));
}
return out;
"""


def _entries(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    pair = re.compile(r'\{\s*"((?:[^"\\]|\\.)*)"\s*,\s*"((?:[^"\\]|\\.)*)"\s*\}')
    return [(k.encode().decode("unicode_escape"), v.encode().decode("unicode_escape")) for k, v in pair.findall(text)]


def _norm(text):
    return re.sub(r"[\s.…!]+$", "", text.strip()).lower()


def english_texts():
    """The English a translated text would have shown: the Italian table's sentence
    keys and the English table's texts, less any the Italian table holds too."""
    italian = _entries(os.path.join(LANG_DIR, "table_it.cpp"))
    english = _entries(os.path.join(LANG_DIR, "table_en.cpp"))
    italian_texts = {_norm(v) for _, v in italian}
    found = {_norm(k) for k, v in italian if " " in k and k != v}
    found |= {_norm(v) for _, v in english if " " in v}
    return {t for t in found if t and t not in italian_texts}


ENGLISH = english_texts()


def untranslated(texts):
    bad = []
    for text in texts:
        parts = [p for line in text.splitlines() for p in line.split(": ")]
        words = {w.lower() for w in re.findall(r"[A-Za-z']+", text)}
        if any(_norm(p) in ENGLISH for p in parts) or words & ENGLISH_WORDS:
            bad.append(text)
    return sorted(set(bad))


class Walk:
    """The judge of one window: every step is waited for, shot and audited; the faults
    are gathered, so that one run shows them all."""

    def __init__(self, test, session, desk_, prefix, title):
        self.test, self.s, self.desk, self.prefix, self.title = test, session, desk_, prefix, title

    def theme(self, theme):
        self.s.execute_script("document.documentElement.classList.toggle('dark', arguments[0] === 'dark')", theme)

    def step(self, name, ready=None):
        s = self.s
        label = f"{self.prefix}-{name}"
        started = time.monotonic()
        if ready is not None:
            try:
                wait_until(ready, 20, what=label)
            except AssertionError as e:
                self.shot(label + "-not-ready")
                self.test.faults.append(f"{label}: {e}")
                return None
        # A wait a person sees ends within the bound: as a result or a message.
        deadline = time.monotonic() + WAIT_BOUND_S
        while True:
            audit = s.execute_script(AUDIT, list(NAMES_ONLY))
            if not audit["spinners"]:
                break
            if time.monotonic() > deadline:
                self.test.faults.append(f"{label}: waits without an end: {audit['spinners']}")
                break
            time.sleep(0.2)
        self.shot(label)
        with open(os.path.join(app.OUT, "steps.txt"), "a") as f:
            f.write(f"{time.monotonic() - started:6.2f} s  {label}\n")
        # The page's own view ends at its window: the window itself must be on the screen.
        screen = self.desk.x.screen()
        for win in self.desk.windows():
            if win["title"] == self.title and win["mapped"] and (
                    win["x"] < 0 or win["y"] < 0 or win["x"] + win["width"] > screen.width_in_pixels or
                    win["y"] + win["height"] > screen.height_in_pixels):
                self.test.faults.append(f"{label}: the window ({win['x']},{win['y']}) {win['width']}×{win['height']} "
                                        f"is larger than the screen {screen.width_in_pixels}×{screen.height_in_pixels}")
        for text in untranslated(audit["texts"]):
            self.test.faults.append(f"{label}: untranslated {text!r}")
        for cut in audit["cut"]:
            self.test.faults.append(f"{label}: {cut}")
        for b in audit["fold"]:
            self.test.faults.append(f"{label}: the button {b!r} is below the fold")
        return audit

    def shot(self, label):
        self.desk.screenshot(os.path.join(app.OUT, label + ".png"))

    def click(self, xpath):
        found = wait_until(lambda: self.s.find_elements("xpath", xpath), 15, what=xpath)
        found[0].click()

    def button(self, label):
        return wait_until(lambda: app.button(self.s, label), 15, what=f"the button {label!r}")

    def press(self, label):
        """Clicks the button, found again when the page drew it anew meanwhile."""
        from selenium.common.exceptions import StaleElementReferenceException

        def once():
            try:
                self.button(label).click()
                return True
            except StaleElementReferenceException:
                return False

        wait_until(once, 15, what=f"a click on {label!r}")


def has(s, text):
    return text in s.execute_script("return document.body.textContent")


class ScreenWalk(unittest.TestCase):
    """One controlled computer (the real server, registered with the rendezvous test
    server, its connection manager shown) on a 1024×768 display with a second X screen;
    each display size gets a desk of its own for the controlling side."""

    @classmethod
    def setUpClass(cls):
        cls.started = time.monotonic()
        cls.files = []
        cls.remote = desk.Desk("1024x768", more_screens=("800x600",))
        vw.paint(cls.remote, os.path.join(app.OUT, "remote-picture.png"))
        cls.paint_second_screen()
        cls.rendezvous = subprocess.Popen([desk.PYTHON, os.path.join(app.FIXTURES, "rendezvous_server.py"),
                                           "--protoc", shutil.which("protoc") or "/usr/bin/protoc",
                                           "--protos", os.path.join(app.HERE, "..", "..", "protos"),
                                           "--base-port", "0"], stdout=subprocess.PIPE, text=True)
        cls.remote.procs.append(cls.rendezvous)
        ready = cls.rendezvous.stdout.readline().split()
        if len(ready) != 3 or ready[0] != "ready":
            raise AssertionError("the rendezvous server did not start: " + " ".join(ready))
        cls.rv = vw.Lines(cls.rendezvous.stdout)
        cls.options = {"custom-rendezvous-server": "127.0.0.1:" + ready[1], "key": ready[2]}
        cls.server_home = app.Program(vw.REMOTE_HOME)
        cls.server_home.set_options(cls.options)
        # The connection manager's windows inherit the address of an inspector of their own.
        cls.cm_inspector = f"127.0.0.1:{desk.free_port()}"
        cls.server = subprocess.Popen([app.EXE, "--server"],
                                      env=cls.server_home.env(cls.remote, WEBKIT_INSPECTOR_SERVER=cls.cm_inspector),
                                      stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=cls.log("server.err"))
        cls.remote.procs.append(cls.server)
        registered = cls.rv.wait(lambda e: e.get("msg") == "register_pk" and e.get("id"), 30,
                                 what="the server's registration")
        cls.id = registered["id"]
        # The server's own tray would hold the windows' single-instance socket.
        tray = wait_until(lambda: app.pids_of(f"^{app.EXE} --tray$"), 30, what="the server's --tray child")
        for pid in tray:
            os.kill(pid, 9)
        cls.recorded = os.path.join(cls.remote.dir, "viewer-start.json")

    @classmethod
    def paint_second_screen(cls):
        from PIL import Image, ImageDraw
        im = Image.new("RGB", (800, 600), (200, 120, 40))
        ImageDraw.Draw(im).rectangle((100, 100, 700, 500), fill=(240, 240, 240))
        path = os.path.join(app.OUT, "remote-picture-2.png")
        im.save(path)
        subprocess.run(["/usr/bin/display", "-display", cls.remote.display + ".1", "-window", "root", path],
                       env={**os.environ, **cls.remote.env}, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=20)

    @classmethod
    def log(cls, name):
        f = open(os.path.join(app.OUT, name), "a")
        cls.files.append(f)
        return f

    @classmethod
    def tearDownClass(cls):
        cls.remote.close()
        for f in cls.files:
            f.close()
        print(f"[ measured ] screen_walk: {time.monotonic() - cls.started:.1f} s", file=sys.stderr)

    def setUp(self):
        self.faults = []

    def judge(self):
        self.assertEqual(self.faults, [], "\n".join(self.faults))

    def local_desk(self, size):
        d = desk.Desk(size)
        self.addCleanup(d.close)
        home = app.Program(d.mkdir("home"))
        home.set_options(self.options)
        return d, home

    def test_main_window(self):
        # The first size starts a stand-in viewer; on the second the viewer cannot start.
        viewers = {SIZES[0]: os.path.join(app.FIXTURES, "record_viewer_start"),
                   SIZES[1]: os.path.join(self.remote.dir, "no-such-viewer")}
        for size in SIZES:
            with self.subTest(size=size):
                d, home = self.local_desk(size)
                home.extra = {"PT_TEST_VIEWER_EXE": viewers[size], "PT_TEST_VIEWER_RECORD": self.recorded}
                self.viewer_starts = size == SIZES[0]
                s = app.driver_session(d, home)
                try:
                    d.window("Pellam-Tarnovel")
                    for theme in THEMES:
                        self.main_window(Walk(self, s, d, f"main-{size}-{theme}", "Pellam-Tarnovel"), theme)
                finally:
                    s.quit()
                self.fresh_start(d, size)
        self.judge()

    def fresh_start(self, d, size):
        """A first start with no server entered: the set-up form, "Salva" in view."""
        wait_until(lambda: not d.mapped("Pellam-Tarnovel"), 15, what="the end of the earlier window")
        s = app.driver_session(d, app.Program(d.mkdir("home-fresh")))
        try:
            d.window("Pellam-Tarnovel")
            for theme in THEMES:
                w = Walk(self, s, d, f"fresh-{size}-{theme}", "Pellam-Tarnovel")
                wait_until(lambda: has(s, "Configura il server"), 20, what="the set-up form")
                w.press(THEME_BUTTONS[theme])
                w.step("needs-setup", lambda: has(s, "Configura il server") and app.button(s, "Salva"))
        finally:
            s.quit()

    def main_window(self, w, theme):
        s = w.s
        w.press(THEME_BUTTONS[theme])
        w.step("help", lambda: has(s, "Online") and app.text_of(s, "device-id") not in ("", "—"))
        w.press("Mostra")
        w.step("help-password", lambda: app.text_of(s, "password") not in ("", "—", "••••••••"))
        w.click("//button[normalize-space()='Controlla un PC']")
        w.step("connect", lambda: s.find_elements("css selector", 'input[placeholder="123 456 789"]'))
        box = s.find_element("css selector", 'input[placeholder="123 456 789"]')
        box.clear()
        box.send_keys(self.id)
        w.click("//button[normalize-space()='Connetti']")
        if self.viewer_starts:
            w.step("connect-started", lambda: has(s, "Finestra di controllo aperta"))
        else:
            w.step("connect-refused", lambda: has(s, "Connessione non avviata"))
        w.click("//button[normalize-space()='Accesso non presidiato']")
        w.step("unattended")
        servers = s.find_elements("xpath", "//nav//button[normalize-space()='Server']")
        if servers:
            servers[0].click()
            w.step("server")
        w.press("Informazioni e licenze")
        w.step("about", lambda: s.find_elements("css selector", '[aria-labelledby="about-title"] ul li'))
        s.find_element("css selector", '[aria-labelledby="about-title"] button[aria-label="Chiudi"]').click()
        w.click("//button[normalize-space()='Assistenza']")

    def test_viewer_and_connection_manager(self):
        for size in SIZES:
            with self.subTest(size=size):
                d, home = self.local_desk(size)
                self.viewer_and_cm(d, home, size)
                self.error_states(d, home, size)
        self.judge()

    def start_viewer(self, d, home, peer, password, inspector):
        viewer = subprocess.Popen([app.EXE, "--pellam-connect", peer],
                                  env=home.env(d, WEBKIT_INSPECTOR_SERVER=inspector), stdin=subprocess.PIPE,
                                  stdout=subprocess.DEVNULL, stderr=self.log("viewer.err"), text=True)
        d.procs.append(viewer)
        viewer.stdin.write(password + "\n")
        viewer.stdin.flush()
        return viewer

    def viewer_and_cm(self, d, home, size):
        inspector = f"127.0.0.1:{desk.free_port()}"
        viewer = self.start_viewer(d, home, self.id, vw.PASSWORD, inspector)
        win = d.window("Pellam-Tarnovel — " + self.id, timeout=30)
        s = app.driver_session(d, home, target=inspector)
        try:
            live = lambda: s.execute_script(  # noqa: E731
                "const c = document.querySelector('[data-testid=\"screen\"]');"
                "return !!c && c.width > 0 && !document.querySelector('[data-testid=\"overlay\"]')")
            canvas_size = lambda: s.execute_script(  # noqa: E731
                "const c = document.querySelector('[data-testid=\"screen\"]'); return c ? [c.width, c.height] : null")
            for theme in THEMES:
                w = Walk(self, s, d, f"viewer-{size}-{theme}", "Pellam-Tarnovel — " + self.id)
                w.theme(theme)
                w.step("live", live)
                screens = '[role="group"][aria-label="Schermi"] button'
                w.step("displays", lambda: len(s.find_elements("css selector", screens)) == 2)
                s.find_elements("css selector", screens)[1].click()
                w.step("display-2", lambda: s.find_elements("css selector", screens)[1].get_attribute("aria-pressed")
                       == "true" and live() and canvas_size() == [800, 600])
                s.find_elements("css selector", screens)[0].click()
                w.press("Chat")
                w.step("chat", lambda: s.find_elements("css selector", 'aside[aria-label="Chat"]'))
                if theme == THEMES[0]:
                    box = s.find_element("css selector", 'aside[aria-label="Chat"] input')
                    box.click()
                    box.send_keys(QUESTION)
                    w.press("Invia")
                    w.step("chat-sent", lambda: has(s, QUESTION))
                w.press("File")
                w.step("files", lambda: app.text_of(s, "path"))
                w.press("File")
                w.press("Riavvia il PC remoto")
                w.step("confirm", lambda: s.find_elements("css selector", '[role="alertdialog"]'))
                w.press("Annulla")
            self.connection_manager(size)
            w = Walk(self, s, d, f"viewer-{size}-{THEMES[-1]}", "Pellam-Tarnovel — " + self.id)
            # With an unread line the button reads "Chat" and its count.
            w.step("chat-unread", lambda: s.find_elements("css selector", '[data-testid="unread"]'))
            w.click("//header//button[starts-with(normalize-space(), 'Chat')]")
            w.step("chat-answered", lambda: has(s, ANSWER))
        finally:
            try:
                s.quit()
            except Exception:
                pass
        d.delete_window(win["window"])
        self.assertEqual(viewer.wait(15), 0)

    def connection_manager(self, size):
        """The controlled side: the connection manager's window shows the session."""
        self.remote.window("Pellam-Tarnovel", timeout=30)
        s = app.driver_session(self.remote, self.server_home, target=self.cm_inspector)
        try:
            for theme in THEMES:
                w = Walk(self, s, self.remote, f"cm-{size}-{theme}", "Pellam-Tarnovel")
                w.theme(theme)
                w.step("session", lambda: has(s, "Termina la sessione") and has(s, QUESTION))
            box = s.find_element("css selector", 'input[placeholder="Scrivi un messaggio…"]')
            box.click()
            box.send_keys(ANSWER)
            w.press("Invia")
            w.step("chat-answer", lambda: has(s, ANSWER))
        finally:
            try:
                s.quit()
            except Exception:
                pass

    def error_states(self, d, home, size):
        """An ID nobody has, and a wrong password: each ends in a message a person can read."""
        cases = [("unknown-id", "987654321", vw.PASSWORD, lambda s: app.text_of(s, "failure")),
                 ("wrong-password", self.id, "sbagliata-0", lambda s: has(s, "Password errata") or
                  app.text_of(s, "failure"))]
        for name, peer, password, shown in cases:
            inspector = f"127.0.0.1:{desk.free_port()}"
            viewer = self.start_viewer(d, home, peer, password, inspector)
            win = d.window("Pellam-Tarnovel — " + peer, timeout=30)
            s = app.driver_session(d, home, target=inspector)
            try:
                for theme in THEMES:
                    w = Walk(self, s, d, f"error-{size}-{theme}", "Pellam-Tarnovel — " + peer)
                    w.theme(theme)
                    w.step(name, lambda: shown(s))
                self.remote.screenshot(os.path.join(app.OUT, f"error-{size}-{name}-controlled-side.png"))
            finally:
                try:
                    s.quit()
                except Exception:
                    pass
            d.delete_window(win["window"])
            try:
                viewer.wait(15)
            except subprocess.TimeoutExpired:
                viewer.kill()


def as_root(user):
    vw.set_password(user)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    app.enter_box(as_root=as_root)
    app.EXE, app.OUT = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]])
