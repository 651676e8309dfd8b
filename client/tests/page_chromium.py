#!/usr/bin/python3
"""The built page in headless Chromium with a recording mock bridge.

usage: page_chromium.py DIST_DIR OUT_DIR
"""
import functools
import http.server
import base64
import json
import os
import struct
import sys
import threading
import time
import unittest

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

DIST = OUT = None
CSP = ("default-src 'self'; script-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
       "object-src 'none'; base-uri 'none'")

# Installed before the page's own scripts: records every call, answers canned results,
# pushes events, and optionally replaces the timers with a clock the test advances.
MOCK = r"""
(() => {
  const cfg = __CFG__;
  const calls = [];
  window.__calls = calls;
  if (cfg.fakeClock) {
    let now = Date.now(), next = 1;
    const timers = new Map();
    const add = (fn, ms, period) => { const id = next++; timers.set(id, { at: now + Math.max(0, ms | 0), fn, period }); return id; };
    window.setTimeout = (fn, ms) => add(fn, ms, null);
    window.setInterval = (fn, ms) => add(fn, ms, Math.max(1, ms | 0));
    window.clearTimeout = window.clearInterval = (id) => timers.delete(id);
    Date.now = () => now;
    window.__tick = (ms) => {
      const end = now + ms;
      for (;;) {
        let best = null;
        for (const [id, t] of timers) if (t.at <= end && (!best || t.at < best[1].at)) best = [id, t];
        if (!best) break;
        const [id, t] = best;
        now = t.at;
        if (t.period) t.at += t.period; else timers.delete(id);
        t.fn();
      }
      now = end;
    };
  }
  // Every started oscillator of the real audio context, so a chime counts as its two tones.
  if (window.AudioContext) {
    const Real = window.AudioContext;
    window.AudioContext = class extends Real {
      createOscillator() {
        const osc = super.createOscillator();
        const start = osc.start.bind(osc);
        osc.start = (...a) => { calls.push({ kind: 'sound', cmd: 'tone' }); return start(...a); };
        return osc;
      }
    };
  }
  // Commands named in cfg.hold answer only when the test calls __release(cmd).
  const held = {};
  window.__release = (cmd) => held[cmd]();
  const handlers = {};
  // Channels as the framework's page side makes them; the test delivers with __chan and __chanBytes.
  const channels = new Map();
  let nextChannel = 1;
  class Channel {
    constructor() { this.id = nextChannel++; this.onmessage = () => {}; channels.set(this.id, this); }
    toJSON() { return { __channel: this.id }; }
  }
  window.__chan = (id, message) => channels.get(id).onmessage(message);
  window.__chanBytes = (id, b64) => {
    const text = atob(b64);
    const bytes = new Uint8Array(text.length);
    for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
    channels.get(id).onmessage(bytes.buffer);
  };
  // A command's answer changed while the page runs, as when a folder is made meanwhile.
  window.__answer = (cmd, value) => { cfg.results[cmd] = value; };
  window.__webview = {
    label: cfg.label || 'main',
    Channel,
    invoke(cmd, args) {
      calls.push({ kind: 'invoke', cmd, args: JSON.parse(JSON.stringify(args ?? {})), at: Date.now() });
      const r = cfg.results[cmd];
      if (r && typeof r === 'object' && 'reject' in r) return Promise.reject(r.reject);
      const value = r === undefined ? null : r;
      if ((cfg.hold || []).includes(cmd)) return new Promise((resolve) => { held[cmd] = () => resolve(value); });
      return Promise.resolve(value);
    },
    call(cmd, args) {
      calls.push({ kind: 'call', cmd, args });
      return Promise.resolve((cfg.callResults || {})[cmd] ?? null);
    },
    listen(ev, h) {
      (handlers[ev] ||= []).push(h);
      calls.push({ kind: 'listen', cmd: ev });
      return Promise.resolve(() => { handlers[ev] = handlers[ev].filter((x) => x !== h); });
    },
  };
  window.__push = (ev, payload) => (handlers[ev] || []).forEach((h) => h(payload));
})();
"""

INFO = {"id": "123456789", "status": 1, "password": "k3x9pq2m", "permanentSet": False,
        "version": "0.4.0", "install": "portable"}
SERVER = {"locked": False, "configured": True, "assistance": True, "server": "h", "key": "", "relay": "",
          "api": "", "type": "pellam"}


def add(seq, cid, name, authorized):
    return {"ev": "add", "seq": seq, "client": {"id": cid, "name": name, "peer_id": str(cid) * 3,
                                                "authorized": authorized, "keyboard": True}}


def chat(seq, cid, text):
    return {"ev": "chat", "seq": seq, "id": cid, "text": text}


def remove(seq, cid):
    return {"ev": "remove", "seq": seq, "id": cid}


ASKS = " chiede di collegarsi a questo computer."
SEES = " vede e controlla questo computer"
# The connection manager's overlapping live and replayed events. "early" events are pushed
# while cm_backlog is still unanswered; "steps" come after it: an event dict is pushed, any
# other dict is a check: the text to wait for (made by the event just before it, so every
# earlier event is rendered too), then the chat lines and the chimes so far.
CM_CASES = [
    ("backlog-chat-then-live-copy", {
        "backlog": [add(1, 1, "Ana", True), chat(2, 1, "ciao")],
        "steps": [chat(2, 1, "ciao"), chat(3, 1, "ci sei?"),
                  {"shows": "ci sei?", "chat": [("tech", "ciao"), ("tech", "ci sei?")], "chimes": 1}]}),
    ("add-replaces-and-moves-last", {
        "backlog": [add(1, 1, "Ana", True), add(2, 2, "Bo", True)],
        "steps": [{"shows": "Ana · 111" + SEES}, add(3, 1, "Ana Rossi", True),
                  {"shows": "Bo · 222" + SEES}, remove(4, 2), {"shows": "Ana Rossi · 111" + SEES}]}),
    ("replayed-chat-silent-live-chimes", {
        "backlog": [add(1, 1, "Ana", True), chat(2, 1, "dal backlog")],
        "steps": [{"shows": "dal backlog", "chimes": 0}, chat(3, 1, "dal vivo"),
                  {"shows": "dal vivo", "chat": [("tech", "dal backlog"), ("tech", "dal vivo")], "chimes": 1}]}),
    ("add-then-remove-closes", {
        "backlog": [],
        "steps": [add(1, 1, "Ana", False), {"shows": "Ana · 111" + ASKS}, remove(2, 1), {"shows": "In attesa…"}],
        "closed": True}),
    ("empty-backlog-stays-open", {"backlog": [], "steps": [{"shows": "In attesa…"}]}),
    ("waiting-client-first", {
        "backlog": [add(1, 1, "Ana", True), add(2, 2, "Bo", False)],
        "steps": [{"shows": "Bo · 222" + ASKS}]}),
    ("unnumbered-never-dropped", {
        "backlog": [add(0, 1, "Ana", True), chat(0, 1, "uno"), {**chat(0, 1, "uno"), "seq": None}],
        "steps": [chat(0, 1, "due"), {"shows": "due", "chat": [("tech", "uno")] * 2 + [("tech", "due")], "chimes": 1},
                  chat(0, 1, "due"), chat(1, 1, "tre"),
                  {"shows": "tre", "chat": [("tech", "uno")] * 2 + [("tech", "due")] * 2 + [("tech", "tre")],
                   "chimes": 3}]}),
    ("live-chat-overtakes-backlog", {
        "early": [chat(3, 1, "prima")],
        "backlog": [add(1, 1, "Ana", True), add(2, 2, "Bo", True), chat(3, 1, "prima")],
        "steps": [{"shows": "Ana · 111" + SEES, "chat": [("tech", "prima")], "chimes": 1},
                  remove(4, 1), {"shows": "Bo · 222" + SEES}]}),
]


class Handler(http.server.SimpleHTTPRequestHandler):
    # While set, every script but the page's entry waits for it.
    hold = None

    def do_GET(self):
        path = self.path.split("?")[0]
        if Handler.hold is not None and path.endswith(".js") and path != entry_script():
            Handler.hold.wait(10)
        super().do_GET()

    def end_headers(self):
        self.send_header("Content-Security-Policy", CSP)
        super().end_headers()

    def log_message(self, *args):
        pass


@functools.cache
def entry_script():
    with open(os.path.join(DIST, "index.html"), encoding="utf-8") as f:
        html = f.read()
    start = html.index('src="', html.index('<script type="module"')) + 5
    return html[start:html.index('"', start)]


class PageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        handler = functools.partial(Handler, directory=DIST)
        cls.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=cls.httpd.serve_forever, daemon=True).start()
        cls.base = f"http://127.0.0.1:{cls.httpd.server_address[1]}/index.html"
        opts = webdriver.ChromeOptions()
        for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=776,552",
                  f"--user-data-dir={os.path.join(OUT, 'profile')}"):
            opts.add_argument(a)
        opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        cls.driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
        cls.script = None
        cls.loads = 0

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.httpd.shutdown()

    def open(self, fragment="", results=None, rendered=True, **cfg):
        d = self.driver
        if self.script:
            d.execute_cdp_cmd("Page.removeScriptToEvaluateOnNewDocument", {"identifier": self.script})
        cfg["results"] = {"tn_info": INFO, "tn_server_config": SERVER, "tn_brand": {}, "cm_backlog": [],
                          **(results or {})}
        src = MOCK.replace("__CFG__", json.dumps(cfg))
        type(self).script = d.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": src})["identifier"]
        # A new query each time makes a new document (so the mock runs afresh) without a stop at about:blank.
        type(self).loads += 1
        d.get(f"{self.base}?load={self.loads}{fragment}")
        if rendered:
            self.wait(lambda: d.execute_script("return document.getElementById('root').childElementCount > 0"))

    def wait(self, cond, timeout=5, what=""):
        return WebDriverWait(self.driver, timeout, poll_frequency=0.02).until(lambda _: cond(), what)

    def calls(self, cmd=None):
        cs = self.driver.execute_script("return window.__calls")
        return [c for c in cs if cmd is None or c["cmd"] == cmd]

    def text(self):
        return self.driver.find_element(By.TAG_NAME, "body").text

    def button(self, name):
        xp = f"//button[normalize-space(.)='{name}' or @aria-label='{name}']"
        return self.driver.find_element(By.XPATH, xp)

    def shot(self, name):
        self.driver.save_screenshot(os.path.join(OUT, name + ".png"))

    def severe(self):
        return [l for l in self.driver.get_log("browser") if l["level"] == "SEVERE" and "favicon" not in l["message"]]

    def test_main_shows_grouped_id_and_password(self):
        self.open()
        d = self.driver
        self.wait(lambda: d.find_element(By.CSS_SELECTOR, "[data-testid=device-id]").text == "123 456 789")
        pw = d.find_element(By.CSS_SELECTOR, "[data-testid=password]")
        self.assertEqual(pw.text, "••••••••")
        self.button("Mostra").click()
        self.wait(lambda: pw.text == "k3x9pq2m")
        self.assertIn("Pronto per l'assistenza", self.text())
        self.shot("main")
        self.button("Nuova password").click()
        self.wait(lambda: "Nuova password generata" in self.text())
        self.assertEqual(len(self.calls("tn_new_password")), 1)
        self.shot("main-new-password")
        self.assertEqual([l for l in d.get_log("browser") if l["level"] == "SEVERE" and "favicon" not in l["message"]], [])

    def test_idle_windows_run_no_endless_animation(self):
        # An endless animation repaints the window at frame rate: a whole core while it only sits there.
        endless = ("return document.getAnimations().filter((a) => a.playState === 'running' && "
                   "a.effect.getComputedTiming().iterations === Infinity).map((a) => a.animationName || 'x')")
        cases = (("online", "", {}, "Pronto per l'assistenza"),
                 ("connecting", "", {"tn_info": {**INFO, "status": 0}}, "Collegamento al server…"),
                 ("cm-session", "#cm", {"cm_backlog": [add(1, 1, "Ana", True)]}, "Sessione in corso"))
        for name, fragment, results, shows in cases:
            with self.subTest(name):
                self.open(fragment, results=results)
                self.wait(lambda: shows in self.text(), what=f"waiting for {shows!r}")
                self.assertEqual(self.driver.execute_script(endless), [])

    def test_id_card_stays_put_when_the_status_flips(self):
        d = self.driver
        for width in (776, 1024):
            with self.subTest(width=width):
                d.set_window_size(width, 552)
                tops = []
                for status in (1, 0, -1):
                    self.open(results={"tn_info": {**INFO, "status": status}})
                    card = self.wait(lambda: d.find_element(By.CSS_SELECTOR, "[data-testid=device-id]"))
                    self.wait(lambda: card.text == "123 456 789")
                    tops.append(d.execute_script("return arguments[0].getBoundingClientRect().top", card))
                self.assertEqual(len(set(tops)), 1, tops)
        d.set_window_size(776, 552)

    def test_toasts_leave_the_heading_tiles_free(self):
        self.open()
        d = self.driver
        self.wait(lambda: d.find_element(By.CSS_SELECTOR, "[data-testid=device-id]").text == "123 456 789")
        self.button("Nuova password").click()
        toast = self.wait(lambda: d.find_element(By.CSS_SELECTOR, "[role=status]"))
        rect = "const r = arguments[0].getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom]"
        t = d.execute_script(rect, toast)
        for tile in d.find_elements(By.CSS_SELECTOR, "main .rounded-xl.size-10"):
            r = d.execute_script(rect, tile)
            self.assertTrue(t[2] <= r[0] or r[2] <= t[0] or t[3] <= r[1] or r[3] <= t[1], (t, r))
        self.shot("toast-clear-of-tiles")

    def test_about_names_the_licence_and_the_source(self):
        self.open()
        self.wait(lambda: self.driver.find_elements(By.CSS_SELECTOR, "[data-testid=device-id]"))
        self.button("Informazioni e licenze").click()
        credits = self.wait(lambda: self.driver.find_element(By.CSS_SELECTOR, "[data-testid=credits]"))
        self.assertIn("GNU Affero General Public License versione 3 (AGPL-3.0-only)", credits.text)
        self.assertIn("Codice sorgente:", credits.text)
        self.shot("about")

    def test_side_menu_labels_are_whole(self):
        d = self.driver
        for width in (776, 1024):
            with self.subTest(width=width):
                d.set_window_size(width, 552)
                self.open()
                self.wait(lambda: "Accesso non presidiato" in self.text())
                cut = d.execute_script("return [...document.querySelectorAll('nav button span')]"
                                       ".filter((s) => s.scrollWidth > s.clientWidth).map((s) => s.textContent)")
                self.assertEqual(cut, [])
        d.set_window_size(776, 552)

    def test_fresh_start_shows_salva_without_scrolling(self):
        # The main window's page on an 800×600 and on a 1024×768 display.
        d = self.driver
        for width, height in ((776, 552), (780, 560)):
            with self.subTest(size=(width, height)):
                d.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                  {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})
                self.addCleanup(d.execute_cdp_cmd, "Emulation.clearDeviceMetricsOverride", {})
                self.open(results={"tn_server_config": {**SERVER, "configured": False}})
                self.wait(lambda: "Configura il server" in self.text())
                r = d.execute_script("const r = arguments[0].getBoundingClientRect(); return [r.top, r.bottom, innerHeight]",
                                     self.button("Salva"))
                self.assertTrue(0 <= r[0] and r[1] <= r[2], r)
                self.shot(f"fresh-start-{width}x{height}")

    def test_main_timers_on_a_fake_clock(self):
        self.open(fakeClock=True)
        d = self.driver
        self.wait(lambda: len(self.calls("tn_info")) == 1)
        counts = []
        for step in (1000, 1000, 2999, 1, 21599999, 1):
            d.execute_script("window.__tick(arguments[0])", step)
            counts.append((len(self.calls("tn_info")), len(self.calls("tn_update_check"))))
        # at 1000, 2000, 4999, 5000, 21,604,999 and 21,605,000 ms
        self.assertEqual(counts[:2], [(2, 0), (3, 0)])
        self.assertEqual([u for _, u in counts[2:]], [0, 1, 1, 2])

    def test_cm_request_accept_and_close(self):
        self.open("#cm", label="cm")
        d = self.driver
        self.wait(lambda: len(self.calls("cm_backlog")) == 1)
        self.assertIn("In attesa…", self.text())
        name = "<b>Ana</b><img src=x onerror=alert(1)>"
        d.execute_script("window.__push('cm', arguments[0])",
                         {"ev": "add", "seq": 1, "client": {"id": 7, "name": name, "peer_id": "987654321",
                                                            "authorized": False, "keyboard": True}})
        line = f"{name} · 987654321 chiede di collegarsi a questo computer."
        self.wait(lambda: line in self.text())
        self.assertEqual(d.find_elements(By.CSS_SELECTOR, "main b, main img[src=x]"), [])
        self.shot("cm-request")
        self.button("Accetta").click()
        self.wait(lambda: "Sessione in corso" in self.text())
        self.assertEqual(self.calls("cm_authorize")[0]["args"], {"id": 7})
        d.execute_script("window.__push('cm', arguments[0])", {"ev": "chat", "seq": 2, "id": 7, "text": "<i>ciao</i>"})
        self.wait(lambda: "<i>ciao</i>" in self.text())
        self.shot("cm-session")
        self.assertEqual(self.calls("window.close"), [])
        d.execute_script("window.__push('cm', arguments[0])", {"ev": "remove", "seq": 3, "id": 7})
        self.wait(lambda: len(self.calls("window.close")) == 1)

    def push(self, ev):
        self.driver.execute_script("window.__push('cm', arguments[0])", ev)

    def chat_lines(self):
        return [tuple(x) for x in self.driver.execute_script(
            "return [...document.querySelectorAll('[data-testid=chat] li[data-from]')]"
            ".map((l) => [l.dataset.from, l.textContent])")]

    def test_cm_session_line_is_whole_in_its_window(self):
        # The connection-manager window is 400 px wide.
        d = self.driver
        d.set_window_size(400, 600)
        self.addCleanup(d.set_window_size, 776, 552)
        self.open("#cm", label="cm", results={"cm_backlog": [add(1, 1, "Ana Maria Rossi", True)]})
        line = "Ana Maria Rossi · 111" + SEES
        self.wait(lambda: "Sessione in corso" in self.text())
        p = d.find_element(By.XPATH, f"//p[normalize-space(.)='{line}']")
        self.assertLessEqual(d.execute_script("return arguments[0].scrollWidth - arguments[0].clientWidth", p), 0)
        self.assertEqual(d.execute_script("return getComputedStyle(arguments[0]).textOverflow", p), "clip")
        self.shot("cm-session-narrow")

    def test_cm_claims_no_registration_state(self):
        # The connection manager does not know whether this computer is registered anywhere.
        self.open("#cm", label="cm", results={"cm_backlog": [add(1, 1, "Ana", False)]})
        self.wait(lambda: "Ana · 111" + ASKS in self.text())
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, "[data-status]"), [])
        self.assertNotIn("Online", self.text())

    def test_a_file_request_does_not_look_like_a_session_request(self):
        session = add(1, 1, "Ana", True)
        files = add(2, 2, "Ana", False)
        files["client"]["is_file_transfer"] = True
        for fragment, label, want in (("#cm", "cm", "Ana · 222 chiede di vedere e scambiare i file di questo computer."),
                                      ("", "main", "Ana · 222 chiede di vedere e scambiare i file")):
            with self.subTest(label):
                self.open(fragment, label=label, results={"cm_backlog": [session, files]})
                self.wait(lambda: want in self.text(), what=f"waiting for {want!r}")
                self.assertIn("Richiesta di accesso ai file", self.text())
                self.assertNotIn("Richiesta di assistenza", self.text())
                self.shot("file-request-" + label)

    def test_cm_live_and_replayed_events(self):
        for name, case in CM_CASES:
            with self.subTest(name):
                self.open("#cm", label="cm", hold=["cm_backlog"], results={"cm_backlog": case["backlog"]})
                self.wait(lambda: len(self.calls("cm_backlog")) == 1)
                for ev in case.get("early", []):
                    self.push(ev)
                self.driver.execute_script("window.__release('cm_backlog')")
                for step in case["steps"]:
                    if "ev" in step:
                        self.push(step)
                        continue
                    self.wait(lambda: step["shows"] in self.text(), what=f"waiting for {step['shows']!r}")
                    if "chat" in step:
                        self.assertEqual(self.chat_lines(), step["chat"])
                    if "chimes" in step:
                        self.assertEqual(len(self.calls("tone")), 2 * step["chimes"])
                self.shot("cm-" + name)
                if case.get("closed"):
                    self.wait(lambda: len(self.calls("window.close")) == 1, what="waiting for one window.close")
                else:
                    # Closing is an effect of the render the last check waited for.
                    self.assertEqual(self.calls("window.close"), [])

    def test_main_session_shows_whatever_the_setup_state(self):
        # A session must be visible and endable before the server is configured, on both roads:
        # accepted from the sheet, and logged in with a password (already authorised when it arrives).
        unset = {**SERVER, "configured": False}
        for name, road in (("accepted", False), ("password", True)):
            with self.subTest(name):
                self.open(results={"tn_server_config": unset, "cm_backlog": [add(1, 4, "Ana", road)]})
                self.wait(lambda: "Ana · 444" in self.text(), what="waiting for the client")
                if not road:
                    self.assertIn("Configura il server", self.text())
                    self.button("Accetta").click()
                self.wait(lambda: "Sessione in corso" in self.text(), what="waiting for the session panel")
                self.assertIn("Ana · 444" + SEES, self.text())
                self.assertNotIn("Configura il server", self.text())
                self.shot("main-session-unconfigured-" + name)
                self.button("Termina la sessione").click()
                self.wait(lambda: self.calls("cm_close"))
                self.assertEqual(self.calls("cm_close")[0]["args"], {"id": 4})
                self.push(remove(2, 4))
                self.wait(lambda: "Configura il server" in self.text(), what="waiting for the set-up form again")

    def test_permanent_password_needs_eight_matching_characters(self):
        self.open(results={"tn_set_permanent_password": True})
        d = self.driver
        self.wait(lambda: len(self.calls("tn_info")) >= 1)
        self.button("Accesso non presidiato").click()
        self.wait(lambda: "Password permanente" in self.text())
        first, second = d.find_elements(By.CSS_SELECTOR, "input[type=password]")
        salva = self.button("Salva")
        # Typed one key at a time, as a person does; each case starts from the previous fields.
        cases = (("7-matching", "abcdef1", "abcdef1", False, "Almeno 8 caratteri."),
                 ("8-second-differs", "abcdef12", "abcdef1x", False, "Le due password non coincidono."),
                 ("8-second-empty", "abcdef12", "", False, None),
                 ("8-matching", "abcdef12", "abcdef12", True, None))
        hints = ("Almeno 8 caratteri.", "Le due password non coincidono.")
        for name, a, b, enabled, hint in cases:
            with self.subTest(name):
                for field, value in ((first, a), (second, b)):
                    now = field.get_attribute("value")
                    while not value.startswith(now):
                        field.send_keys("\b")
                        now = now[:-1]
                    if value != now:
                        field.send_keys(value[len(now):])
                state = lambda: (salva.is_enabled(), [h for h in hints if h in self.text()],
                                 first.get_attribute("aria-invalid") == "true")
                want = (enabled, [hint] if hint else [], hint == hints[0])
                try:
                    self.wait(lambda: state() == want, timeout=2)
                except TimeoutException:
                    pass
                self.assertEqual(state(), want)
                self.shot("password-" + name)
        salva.click()
        self.wait(lambda: "Password permanente impostata" in self.text())
        self.assertEqual([c["args"] for c in self.calls("tn_set_permanent_password")], [{"password": "abcdef12"}])
        self.assertEqual((first.get_attribute("value"), second.get_attribute("value")), ("", ""))

    def test_brand_colour_sets_text_colour_of_primary_buttons(self):
        for colour, expected in (("#ffcc00", "rgb(17, 17, 17)"), ("#0057b8", "rgb(255, 255, 255)")):
            with self.subTest(colour=colour):
                backlog = [{"ev": "add", "seq": 1, "client": {"id": 1, "name": "Bo", "peer_id": "1", "authorized": False}}]
                self.open("#cm", results={"tn_brand": {"name": "Acme", "color": colour}, "cm_backlog": backlog})
                self.wait(lambda: "Accetta" in self.text())
                btn = self.button("Accetta")
                style = self.driver.execute_script(
                    "const s = getComputedStyle(arguments[0]); return [s.color, s.backgroundColor]", btn)
                self.assertEqual(style[0], expected)
                rgb = tuple(int(colour[i:i + 2], 16) for i in (1, 3, 5))
                self.assertEqual(style[1], "rgb(%d, %d, %d)" % rgb)
                self.assertIn("Acme", self.text())
                self.shot("brand-" + colour[1:])

    # The viewer page: its two channels come with viewer_start, the file panel's with viewer_files_open.
    def open_viewer(self, rendered=True, **cfg):
        self.open("#viewer", label="viewer", rendered=rendered, **cfg)
        self.wait(lambda: len(self.calls("viewer_start")) == 1)
        args = self.calls("viewer_start")[0]["args"]
        return args["onTile"]["__channel"], args["onEvent"]["__channel"]

    def chan(self, cid, msg):
        self.driver.execute_script("window.__chan(arguments[0], arguments[1])", cid, msg)

    def tile(self, cid, x, y, w, h, fw, fh, rgb):
        data = struct.pack("<6H", x, y, w, h, fw, fh) + bytes(rgb + (255,)) * (w * h)
        self.driver.execute_script("window.__chanBytes(arguments[0], arguments[1])", cid,
                                   base64.b64encode(data).decode())

    def pixels(self, points):
        # Read back after the next animation frame, when the painter has put its dirty rectangle.
        return [tuple(p) for p in self.driver.execute_async_script("""
            const [points, done] = arguments;
            requestAnimationFrame(() => requestAnimationFrame(() => {
              const c = document.querySelector('[data-testid=screen]');
              const g = c.getContext('2d');
              done(points.map(([x, y]) => [...g.getImageData(x, y, 1, 1).data.slice(0, 3)]));
            }));""", points)]

    def inputs(self):
        return [c["args"]["input"] for c in self.calls("viewer_input")]

    def go_live(self, fw=1920, fh=1080):
        tiles, events = self.open_viewer()
        self.chan(events, {"ev": "display", "width": fw, "height": fh})
        self.tile(tiles, 0, 0, 1, 1, fw, fh, (0, 0, 0))
        self.wait(lambda: not self.driver.find_elements(By.CSS_SELECTOR, "[data-testid=overlay]"))
        return tiles, events

    def test_viewer_toolbar_tooltips_stay_inside_the_window(self):
        self.go_live()
        d = self.driver
        self.chan(self.calls("viewer_start")[0]["args"]["onEvent"]["__channel"],
                  {"ev": "peer", "hostname": "pc", "platform": "Windows 10"})
        self.wait(lambda: self.button("CAD"))
        tip_of = lambda b: b.find_element(By.XPATH, "./following-sibling::span[@role='tooltip']")
        find = lambda label: d.find_element(
            By.XPATH, f"//button[starts-with(@aria-label, '{label}') or normalize-space(.)='{label}']")
        # Headless Chromium has no hover: each tip is shown by hand where its styles put it.
        for label in ("Inverti ruoli", "CAD", "Riavvia il PC remoto"):
            with self.subTest(label):
                tip = tip_of(find(label))
                r = d.execute_script("const t = arguments[0]; t.style.display = 'block';"
                                     "const r = t.getBoundingClientRect(); t.style.display = '';"
                                     "return [r.left, r.top, r.right, r.bottom, innerWidth, innerHeight]", tip)
                self.assertTrue(r[0] >= 0 and r[1] >= 0 and r[2] <= r[4] and r[3] <= r[5], r)
        # A click leaves focus on the button: its tip must not stay after the dialog it opened.
        b = find("Riavvia il PC remoto")
        b.click()
        self.button("Annulla").click()
        d.execute_script("arguments[0].focus()", b)
        self.assertEqual(d.execute_script("return getComputedStyle(arguments[0]).display", tip_of(b)), "none")

    def test_viewer_picture_needs_none_of_the_rest_of_the_page(self):
        screen = lambda: self.driver.execute_script(
            "const c = document.querySelector('[data-testid=screen]'); if (!c) return null;"
            "const r = c.getBoundingClientRect();"
            "return [c.classList.contains('invisible'), r.left, r.top, r.width, r.height]")
        # The held scripts must come from the server, not from the cache of the earlier tests.
        self.driver.execute_cdp_cmd("Network.enable", {})
        self.driver.execute_cdp_cmd("Network.setCacheDisabled", {"cacheDisabled": True})
        Handler.hold = threading.Event()
        try:
            tiles, events = self.open_viewer(rendered=False)
            # The session is the page's first question, before the brand and the toolbar.
            self.assertEqual([c["cmd"] for c in self.calls()], ["viewer_start"])
            self.chan(events, {"ev": "display", "width": 320, "height": 200})
            self.tile(tiles, 0, 0, 320, 200, 320, 200, (20, 40, 90))
            self.wait(lambda: screen() is not None and not screen()[0], what="the picture shown")
            self.assertEqual(self.pixels([[0, 0], [319, 199]]), [(20, 40, 90)] * 2)
            self.assertEqual(self.driver.find_elements(By.TAG_NAME, "header"), [])
            self.shot("viewer-picture-before-the-page")
            before = screen()
        finally:
            Handler.hold.set()
            Handler.hold = None
            self.driver.execute_cdp_cmd("Network.setCacheDisabled", {"cacheDisabled": False})
        self.wait(lambda: self.driver.find_elements(By.TAG_NAME, "header"), what="the toolbar")
        self.assertIn("tn_brand", [c["cmd"] for c in self.calls()])
        # The page takes the same canvas into its layout: the picture neither moves nor goes.
        self.assertEqual(screen(), before)
        self.assertEqual(self.pixels([[0, 0], [319, 199]]), [(20, 40, 90)] * 2)
        self.assertEqual(len(self.calls("viewer_start")), 1)
        self.shot("viewer-picture-in-the-page")

    def test_viewer_tiles_land_at_their_pixels(self):
        tiles, events = self.open_viewer()
        self.assertIn("Collegamento…", self.text())
        self.chan(events, {"ev": "display", "width": 320, "height": 200})
        self.tile(tiles, 0, 0, 320, 200, 320, 200, (20, 40, 90))
        self.tile(tiles, 64, 32, 64, 64, 320, 200, (230, 30, 40))
        self.tile(tiles, 316, 196, 4, 4, 320, 200, (10, 200, 60))
        red, green, blue = (230, 30, 40), (10, 200, 60), (20, 40, 90)
        self.assertEqual(self.pixels([[64, 32], [127, 95], [63, 32], [128, 95], [316, 196], [319, 199], [315, 196]]),
                         [red, red, blue, blue, green, green, blue])
        c = self.driver.find_element(By.CSS_SELECTOR, "[data-testid=screen]")
        self.assertEqual((c.get_attribute("width"), c.get_attribute("height")), ("320", "200"))
        self.shot("viewer-tiles")
        # A new geometry resizes and clears the frame before its own tiles.
        self.tile(tiles, 0, 0, 2, 2, 32, 16, (255, 255, 0))
        self.assertEqual(self.pixels([[0, 0], [1, 1], [2, 2]]), [(255, 255, 0), (255, 255, 0), (0, 0, 0)])
        self.assertEqual((c.get_attribute("width"), c.get_attribute("height")), ("32", "16"))

    def test_viewer_click_maps_to_the_remote_frame(self):
        self.go_live()
        d = self.driver
        c = d.find_element(By.CSS_SELECTOR, "[data-testid=screen]")
        box = d.execute_script("const r = arguments[0].getBoundingClientRect(); const m = document.querySelector('main')"
                               ".getBoundingClientRect(); return [r.left, r.top, r.width, r.height, m.width, m.height]", c)
        left, top, width, height, area_w, area_h = box
        # Scaled down to fit, aspect kept.
        self.assertAlmostEqual(width / height, 1920 / 1080, places=2)
        self.assertTrue(width <= area_w + 0.5 and height <= area_h + 0.5 and (width > area_w - 1 or height > area_h - 1))
        d.execute_script("window.__at = []; arguments[0].addEventListener('pointerdown', (e) => "
                         "window.__at.push([e.clientX, e.clientY]), true)", c)
        ActionChains(d).move_to_element_with_offset(c, 100, -60).click().perform()
        self.wait(lambda: any(i.get("mask") == 10 for i in self.inputs()))
        cx, cy = d.execute_script("return window.__at[0]")
        want = (round((cx - left) * 1920 / width), round((cy - top) * 1080 / height))
        mouse = [i for i in self.inputs() if i["t"] == "mouse"]
        downs = [m for m in mouse if m["mask"] == 9]
        self.assertEqual([(m["x"], m["y"]) for m in downs], [want])
        self.assertGreater(want[0], 960)
        self.assertLess(want[1], 540)
        self.assertEqual([m["mask"] for m in mouse if m["mask"] != 0], [9, 10])
        self.assertEqual({k: downs[0][k] for k in ("alt", "ctrl", "shift", "command")},
                         {"alt": False, "ctrl": False, "shift": False, "command": False})
        ActionChains(d).context_click(c).perform()
        self.wait(lambda: [m["mask"] for m in self.inputs() if m["t"] == "mouse" and m["mask"] != 0][-2:] == [17, 18])

    def test_viewer_blur_releases_keys_and_buttons_held(self):
        self.go_live()
        d = self.driver
        c = d.find_element(By.CSS_SELECTOR, "[data-testid=screen]")
        ActionChains(d).move_to_element(c).click_and_hold().key_down(Keys.SHIFT).send_keys("a").perform()
        self.wait(lambda: {"t": "key", "code": "KeyA", "down": False} in self.inputs())
        before = len(self.inputs())
        d.execute_script("window.dispatchEvent(new Event('blur'))")
        self.wait(lambda: len(self.inputs()) >= before + 2)
        released = self.inputs()[before:]
        self.assertEqual(released[0], {"t": "key", "code": "ShiftLeft", "down": False})
        self.assertEqual(released[1]["mask"], 10)
        self.assertEqual(len(released), 2)
        ActionChains(d).key_up(Keys.SHIFT).release().perform()
        # Keys typed into the chat field belong to the page.
        self.button("Chat").click()
        field = d.find_element(By.CSS_SELECTOR, "input[placeholder='Scrivi un messaggio…']")
        before = len([i for i in self.inputs() if i["t"] == "key"])
        field.send_keys("ciao <b>")
        self.button("Invia").click()
        self.wait(lambda: {"t": "chat", "text": "ciao <b>"} in self.inputs())
        self.assertEqual(len([i for i in self.inputs() if i["t"] == "key"]), before)
        self.assertEqual(self.chat_lines(), [("me", "ciao <b>")])

    def test_viewer_ended_closes_after_three_seconds(self):
        tiles, events = self.open_viewer(fakeClock=True)
        self.chan(events, {"ev": "ended"})
        self.wait(lambda: "Visione terminata." in self.text())
        self.shot("viewer-ended")
        d = self.driver
        d.execute_script("window.__tick(2999)")
        self.assertEqual(self.calls("viewer_close"), [])
        d.execute_script("window.__tick(1)")
        self.assertEqual(len(self.calls("viewer_close")), 1)
        d.execute_script("window.__tick(10000)")
        self.assertEqual(len(self.calls("viewer_close")), 1)

    def test_viewer_error_stays_until_closed_and_copies(self):
        tiles, events = self.open_viewer(fakeClock=True)
        d = self.driver
        reason = "Connessione al server di rendezvous non riuscita: Riprova più tardi"
        self.chan(events, {"ev": "msgbox", "type": "error", "title": "Errore di connessione", "text": reason})
        self.chan(events, {"ev": "ended"})
        self.wait(lambda: reason in self.text())
        d.execute_script("window.__tick(60000)")
        self.assertEqual(self.calls("viewer_close"), [])
        self.assertIn(reason, self.text())
        self.shot("viewer-error-kept")
        d.execute_script("window.__copied = []; navigator.clipboard.writeText = (t) => "
                         "{ window.__copied.push(t); return Promise.resolve(); }")
        self.button("Copia il messaggio").click()
        self.wait(lambda: d.execute_script("return window.__copied") == [reason])
        self.button("Chiudi").click()
        self.wait(lambda: len(self.calls("viewer_close")) >= 1)

    def test_viewer_second_start_shows_its_refusal(self):
        self.open("#viewer", label="viewer", results={"viewer_start": {"reject": "visione già avviata"}})
        self.wait(lambda: "visione già avviata" in self.text())
        self.assertFalse(self.driver.find_element(By.CSS_SELECTOR, "[data-testid=screen]").is_displayed())

    def test_viewer_password_prompt_and_peer_texts(self):
        tiles, events = self.open_viewer()
        d = self.driver
        self.chan(events, {"ev": "need_password", "wrong": True})
        self.wait(lambda: "Password errata" in self.text())
        self.assertNotIn("Oppure attendi", self.text())
        pw = d.find_element(By.CSS_SELECTOR, "input[type=password]")
        self.assertEqual(pw.get_attribute("aria-invalid"), "true")
        self.assertEqual(d.switch_to.active_element, pw)
        pw.send_keys("segreto")
        self.assertEqual([i for i in self.inputs() if i["t"] == "key"], [])
        self.shot("viewer-password")
        self.button("Connetti").click()
        self.wait(lambda: {"t": "login", "password": "segreto"} in self.inputs())
        name = "<b>pc</b><img src=x onerror=alert(1)>"
        self.chan(events, {"ev": "peer", "hostname": name, "platform": "Windows 10", "displays": 2, "currentDisplay": 1})
        self.chan(events, {"ev": "msgbox", "type": "input-password", "title": "", "text": "<i>attendi</i>"})
        self.wait(lambda: "<i>attendi</i>" in self.text())
        self.tile(tiles, 0, 0, 1, 1, 1280, 720, (0, 0, 0))
        self.chan(events, {"ev": "chat", "text": "<script>x</script>"})
        self.wait(lambda: d.find_elements(By.CSS_SELECTOR, "[data-testid=unread]"))
        self.assertIn(name, self.text())
        self.button("CAD").click()
        self.button("2").click()
        self.wait(lambda: {"t": "display", "display": 1} in self.inputs())
        self.assertIn({"t": "ctrl_alt_del"}, self.inputs())
        self.assertEqual(self.button("2").get_attribute("aria-pressed"), "true")
        self.assertEqual(d.find_element(By.CSS_SELECTOR, "[data-testid=unread]").text, "1")
        d.find_element(By.XPATH, "//button[starts-with(normalize-space(.), 'Chat')]").click()
        self.wait(lambda: self.chat_lines() == [("peer", "<script>x</script>")])
        self.assertEqual(d.find_elements(By.CSS_SELECTOR, "[data-testid=unread]"), [])
        self.assertEqual(d.find_elements(By.CSS_SELECTOR, "body b, body i, body img[src=x], [data-testid=chat] script"), [])
        self.shot("viewer-chat")
        d.find_element(By.CSS_SELECTOR, "button[aria-label=\"Inverti ruoli: l'altro computer vede e controlla questo\"]").click()
        self.wait(lambda: f"{name} vedrà e potrà usare questo computer" in self.text())
        self.button("Inverti ruoli").click()
        self.wait(lambda: {"t": "switch_sides"} in self.inputs())
        self.chan(events, {"ev": "ended"})
        self.wait(lambda: "Ruoli invertiti: ora l'altro computer vede e controlla questo." in self.text())
        self.assertEqual(self.severe(), [])

    def test_click_only_peer_shows_the_wait_for_acceptance_not_a_password(self):
        tiles, events = self.open_viewer()
        d = self.driver
        password = (By.CSS_SELECTOR, "input[type=password]")
        self.chan(events, {"ev": "need_password", "wrong": False})
        self.wait(lambda: d.find_elements(*password))
        waiting = "Attendi che il lato remoto accetti la richiesta di sessione..."
        self.chan(events, {"ev": "msgbox", "type": "wait-remote-accept-nook", "title": "Prompt", "text": waiting})
        self.wait(lambda: waiting in self.text())
        self.assertEqual(d.find_elements(*password), [])
        self.shot("viewer-click-only-wait")
        # The file panel of the same peer: its prompt gives way to the wait as well.
        self.tile(tiles, 0, 0, 1, 1, 1280, 720, (0, 0, 0))
        self.button("File").click()
        self.wait(lambda: len(self.calls("viewer_files_open")) == 1)
        files = self.calls("viewer_files_open")[0]["args"]["onEvent"]["__channel"]
        self.chan(files, {"ev": "fs_need_password", "wrong": False})
        self.wait(lambda: d.find_elements(*password))
        self.chan(files, {"ev": "fs_msgbox", "type": "wait-remote-accept-nook", "title": "Prompt", "text": waiting})
        self.wait(lambda: waiting in self.text() and not d.find_elements(*password))
        self.shot("files-click-only-wait")
        self.assertEqual(self.severe(), [])

    def test_file_panel_wait_says_why_and_how_it_ended(self):
        self.open("#viewer", label="viewer", results={"viewer_download_dir": "/home/me/Scaricati"})
        self.wait(lambda: len(self.calls("viewer_start")) == 1)
        args = self.calls("viewer_start")[0]["args"]
        self.tile(args["onTile"]["__channel"], 0, 0, 1, 1, 1280, 720, (0, 0, 0))
        self.button("File").click()
        self.wait(lambda: len(self.calls("viewer_files_open")) == 1)
        files = self.calls("viewer_files_open")[0]["args"]["onEvent"]["__channel"]
        self.wait(lambda: "Apertura dei file…" in self.text())
        waiting = "Attendi che il lato remoto accetti la richiesta di sessione..."
        self.chan(files, {"ev": "fs_msgbox", "type": "wait-remote-accept-nook", "title": "Richiesta", "text": waiting})
        self.wait(lambda: waiting in self.text())
        self.assertNotIn("Apertura dei file…", self.text())
        reason = "Il computer remoto non è riuscito ad aprire la finestra che chiede il consenso al suo utente"
        self.chan(files, {"ev": "fs_msgbox", "type": "error", "title": "Errore di connessione", "text": reason})
        self.chan(files, {"ev": "fs_ended"})
        self.wait(lambda: "Connessione dei file chiusa." in self.text())
        self.assertIn(reason, self.text())
        self.shot("files-ended-with-reason")

    def test_file_row_download_without_a_downloads_folder_asks_where(self):
        self.open("#viewer", label="viewer", results={"viewer_download_dir": ""},
                  callResults={"dialog.open": ["/tmp/qui"]})
        self.wait(lambda: len(self.calls("viewer_start")) == 1)
        args = self.calls("viewer_start")[0]["args"]
        self.tile(args["onTile"]["__channel"], 0, 0, 1, 1, 1280, 720, (0, 0, 0))
        self.button("File").click()
        self.wait(lambda: len(self.calls("viewer_files_open")) == 1 and self.calls("viewer_download_dir"))
        files = self.calls("viewer_files_open")[0]["args"]["onEvent"]["__channel"]
        self.chan(files, {"ev": "fs_dir", "path": "/home/me",
                          "entries": [{"name": "a.txt", "dir": False, "size": 3, "hidden": False, "time": 0}]})
        self.wait(lambda: "a.txt" in self.text())
        ActionChains(self.driver).move_to_element(self.driver.find_element(By.CSS_SELECTOR, "li[data-name='a.txt']")).perform()
        self.button("Scarica a.txt").click()
        self.wait(lambda: any(c["args"]["input"]["t"] == "download" for c in self.calls("viewer_files")))
        self.assertEqual(self.calls("dialog.open")[0]["args"], {"directory": True, "title": "Dove scaricare «a.txt»"})
        down = [c["args"]["input"] for c in self.calls("viewer_files") if c["args"]["input"]["t"] == "download"]
        self.assertEqual(down[0]["to"], "/tmp/qui")

    def test_file_panel_takes_the_windows_dropped_paths_once(self):
        self.open("#viewer", label="viewer", results={"viewer_download_dir": "/home/me/Scaricati"})
        self.wait(lambda: len(self.calls("viewer_start")) == 1)
        args = self.calls("viewer_start")[0]["args"]
        self.tile(args["onTile"]["__channel"], 0, 0, 1, 1, 1280, 720, (0, 0, 0))
        self.button("File").click()
        self.wait(lambda: len(self.calls("viewer_files_open")) == 1)
        files = self.calls("viewer_files_open")[0]["args"]["onEvent"]["__channel"]
        self.chan(files, {"ev": "fs_dir", "path": "/home/me", "entries": []})
        self.wait(lambda: "/home/me" in self.text())
        self.wait(lambda: any(c["cmd"] == "file-drop" for c in self.calls()))
        uploads = lambda: [c["args"]["input"]["path"] for c in self.calls("viewer_files")
                           if c["args"]["input"]["t"] == "upload"]
        self.driver.execute_script("window.__push('file-drop', {paths: ['/tmp/a b.txt', '/tmp/c.txt', 7]})")
        self.wait(lambda: len(uploads()) == 2)
        # The same drop seen by the page too, as a WebKit that passed the addresses would show it.
        self.driver.execute_script(
            "const dt = new DataTransfer(); dt.setData('text/uri-list', 'file:///tmp/a%20b.txt');"
            "window.dispatchEvent(new DragEvent('drop', {dataTransfer: dt, bubbles: true, cancelable: true}))")
        self.driver.execute_script("window.__push('file-drop', {paths: ['/tmp/d.txt']})")
        self.wait(lambda: len(uploads()) == 3)
        self.assertEqual(uploads(), ["/tmp/a b.txt", "/tmp/c.txt", "/tmp/d.txt"])

    def test_download_to_opens_at_the_downloads_folder(self):
        self.open("#viewer", label="viewer", results={"viewer_download_dir": "/home/me/Scaricati"},
                  callResults={"dialog.open": ["/tmp/qui"]})
        self.wait(lambda: len(self.calls("viewer_start")) == 1)
        args = self.calls("viewer_start")[0]["args"]
        self.tile(args["onTile"]["__channel"], 0, 0, 1, 1, 1280, 720, (0, 0, 0))
        self.button("File").click()
        self.wait(lambda: len(self.calls("viewer_files_open")) == 1 and self.calls("viewer_download_dir"))
        files = self.calls("viewer_files_open")[0]["args"]["onEvent"]["__channel"]
        self.chan(files, {"ev": "fs_dir", "path": "/home/me",
                          "entries": [{"name": "a.txt", "dir": False, "size": 3, "hidden": False, "time": 0}]})
        row = self.wait(lambda: self.driver.find_element(By.CSS_SELECTOR, "li[data-name='a.txt']"))
        ActionChains(self.driver).context_click(row).perform()
        self.driver.find_element(By.XPATH, "//button[@role='menuitem' and normalize-space(.)='Scarica in…']").click()
        self.wait(lambda: self.calls("dialog.open"))
        self.assertEqual(self.calls("dialog.open")[0]["args"],
                         {"directory": True, "title": "Dove scaricare «a.txt»", "defaultPath": "/home/me/Scaricati"})

    def test_file_panel_lists_transfers_and_asks_before_overwriting(self):
        self.open("#viewer", label="viewer", results={"viewer_download_dir": "/home/me/Scaricati"},
                  callResults={"dialog.open": ["/tmp/report.pdf"]})
        self.wait(lambda: len(self.calls("viewer_start")) == 1)
        args = self.calls("viewer_start")[0]["args"]
        self.chan(args["onEvent"]["__channel"], {"ev": "peer", "hostname": "srv", "platform": "Linux"})
        self.tile(args["onTile"]["__channel"], 0, 0, 1, 1, 1280, 720, (0, 0, 0))
        d = self.driver
        self.button("File").click()
        self.wait(lambda: len(self.calls("viewer_files_open")) == 1 and self.calls("viewer_download_dir"))
        files = self.calls("viewer_files_open")[0]["args"]["onEvent"]["__channel"]
        self.wait(lambda: "Apertura dei file…" in self.text())
        entries = [{"name": "report.pdf", "dir": False, "size": 1536, "hidden": False, "time": 0},
                   {"name": ".bashrc", "dir": False, "size": 10, "hidden": True, "time": 0},
                   {"name": "video.mkv", "dir": False, "size": 1572864, "hidden": False, "time": 0},
                   {"name": "<b>Documenti</b>", "dir": True, "size": 4096, "hidden": False, "time": 0}]
        self.chan(files, {"ev": "fs_dir", "path": "/home/me", "entries": entries})
        self.wait(lambda: "/home/me" in self.text())
        rows = lambda: [r.text.split("\n") for r in d.find_elements(By.CSS_SELECTOR, "[data-testid=entries] li")]
        self.assertEqual(rows(), [["<b>Documenti</b>"], ["report.pdf", "2 KB"], ["video.mkv", "1.5 MB"]])
        self.assertEqual(d.find_elements(By.CSS_SELECTOR, "[data-testid=entries] b"), [])
        self.shot("files-list")
        files_in = lambda: [c["args"]["input"] for c in self.calls("viewer_files")]
        # Rename: the stem is selected first.
        row = d.find_element(By.CSS_SELECTOR, "li[data-name='report.pdf']")
        ActionChains(d).context_click(row).perform()
        d.find_element(By.XPATH, "//button[@role='menuitem' and normalize-space(.)='Rinomina…']").click()
        field = self.wait(lambda: d.find_element(By.CSS_SELECTOR, "input[placeholder=Nome]"))
        self.wait(lambda: d.execute_script("return [arguments[0].selectionStart, arguments[0].selectionEnd]", field) == [0, 6])
        field.send_keys("relazione")
        self.assertEqual(field.get_attribute("value"), "relazione.pdf")
        self.button("Rinomina").click()
        self.wait(lambda: any(i["t"] == "rename" for i in files_in()))
        rename = [i for i in files_in() if i["t"] == "rename"][0]
        self.assertEqual(rename, {"t": "rename", "job": rename["job"], "path": "/home/me/report.pdf", "name": "relazione.pdf"})
        # Upload from the picker; the session finds the file already there and the page asks.
        self.button("Carica file").click()
        self.wait(lambda: any(i["t"] == "upload" for i in files_in()))
        self.assertEqual(self.calls("dialog.open")[0]["args"], {"multiple": True, "title": "File da caricare sul PC remoto"})
        up = [i for i in files_in() if i["t"] == "upload"][0]
        self.assertEqual(up, {"t": "upload", "job": rename["job"] + 1, "path": "/tmp/report.pdf", "to": "/home/me",
                              "windows": False})
        self.chan(files, {"ev": "fs_job", "job": up["job"], "total": 2048})
        self.chan(files, {"ev": "fs_overwrite", "job": up["job"], "file": 0, "path": "/home/me/report.pdf", "is_upload": True})
        self.wait(lambda: "Sostituire «report.pdf»?" in self.text())
        self.assertIn("Un file con questo nome esiste già sul PC remoto.", self.text())
        self.shot("files-overwrite")
        d.find_element(By.XPATH, "//label[contains(., 'Vale per tutti')]/input").click()
        self.button("Sostituisci").click()
        self.wait(lambda: any(i["t"] == "overwrite" for i in files_in()))
        self.assertEqual([i for i in files_in() if i["t"] == "overwrite"],
                         [{"t": "overwrite", "job": up["job"], "file": 0, "need_override": True, "remember": True,
                           "is_upload": True}])
        self.assertNotIn("Sostituire", self.text())
        self.chan(files, {"ev": "fs_progress", "job": up["job"], "file": 0, "speed": 1048576.5, "done": 1024.0})
        self.wait(lambda: "50%" in self.text())
        self.assertIn("1.0 MB/s", self.text())
        self.shot("files-progress")
        # A download of a folder has no total until the session counts it.
        self.button("Scarica <b>Documenti</b>").click()
        self.wait(lambda: any(i["t"] == "download" for i in files_in()))
        self.assertEqual([i for i in files_in() if i["t"] == "download"][0]["to"], "/home/me/Scaricati")
        states = lambda: [e.text for e in d.find_elements(By.CSS_SELECTOR, "[data-testid=job-state]")]
        self.assertEqual(states(), ["…", "50%"])
        # Files dropped on the window upload to the folder shown.
        d.execute_script("const dt = new DataTransfer(); dt.setData('text/uri-list', 'file:///tmp/a%20b.txt');"
                         "window.dispatchEvent(new DragEvent('drop', {dataTransfer: dt, bubbles: true, cancelable: true}))")
        self.wait(lambda: len([i for i in files_in() if i["t"] == "upload"]) == 2)
        self.assertEqual([i for i in files_in() if i["t"] == "upload"][1]["path"], "/tmp/a b.txt")
        self.chan(files, {"ev": "fs_ended"})
        self.wait(lambda: "Connessione dei file chiusa." in self.text())
        self.assertEqual(self.severe(), [])

    def test_an_address_connects_without_the_server_and_an_id_says_why_not(self):
        # A fresh install: no server set up, none answering.
        self.open(results={"tn_info": {**INFO, "status": -1}, "tn_server_config": {**SERVER, "configured": False}})
        d = self.driver
        self.wait(lambda: "Configura il server" in self.text())
        self.button("Controlla un PC").click()
        box = self.wait(lambda: d.find_element(By.CSS_SELECTOR, "input[placeholder='123 456 789']"))
        box.send_keys("123 456 789")
        go = self.button("Connetti")
        self.assertEqual(go.get_attribute("aria-disabled"), "true")
        reason = "Un ID si raggiunge tramite il server di assistenza, che qui non è ancora configurato"
        tip = go.find_element(By.XPATH, "./following-sibling::span[@role='tooltip']")
        self.assertIn(reason, d.execute_script("return arguments[0].textContent", tip))
        go.click()
        self.wait(lambda: reason in self.text())
        self.assertEqual(self.calls("tn_connect"), [])
        self.shot("connect-id-without-server")
        box.send_keys(Keys.CONTROL, "a", Keys.BACKSPACE)
        box.send_keys("10.231.0.2:21118")
        self.assertIsNone(self.button("Connetti").get_attribute("aria-disabled"))
        self.assertNotIn(reason, self.text())
        self.button("Connetti").click()
        self.wait(lambda: self.calls("tn_connect"))
        self.assertEqual(self.calls("tn_connect")[0]["args"], {"id": "10.231.0.2:21118", "password": ""})
        self.shot("connect-address-without-server")
        # While the server is still being reached, an ID says so.
        self.open(results={"tn_info": {**INFO, "status": 0}})
        self.button("Controlla un PC").click()
        self.wait(lambda: d.find_element(By.CSS_SELECTOR, "input[placeholder='123 456 789']")).send_keys("123456789")
        self.button("Connetti").click()
        self.wait(lambda: "un ID si raggiunge quando il computer è Online" in self.text())
        self.assertEqual(self.calls("tn_connect"), [])

    def test_errors_stay_until_closed_and_the_start_shows_no_wrong_screen(self):
        # The settings' answer held back: until it comes, no screen that it may contradict.
        unset = {**SERVER, "configured": False}
        self.open(hold=["tn_server_config"], results={"tn_server_config": unset})
        d = self.driver
        for wrong in ("Pronto per l'assistenza", "Collegamento al server", "Nessuna connessione"):
            self.assertNotIn(wrong, self.text())
        d.execute_script("window.__release('tn_server_config')")
        self.wait(lambda: "Configura il server" in self.text())
        self.open(fakeClock=True, results={"tn_server_config": unset,
                                           "tn_connect": {"reject": "Failed to connect to 10.231.0.2:21119"}})
        self.wait(lambda: "Configura il server" in self.text())
        self.button("Controlla un PC").click()
        d.find_element(By.CSS_SELECTOR, "input[placeholder='123 456 789']").send_keys("10.231.0.2:21119")
        self.button("Connetti").click()
        line = "Connessione non avviata: Failed to connect to 10.231.0.2:21119"
        self.wait(lambda: line in self.text())
        d.execute_script("window.__tick(60000)")
        self.assertIn(line, self.text())
        self.shot("error-toast-kept")
        d.find_element(By.CSS_SELECTOR, "[role=status] button[aria-label=Chiudi]").click()
        self.wait(lambda: line not in self.text())

    def test_the_page_holds_still_under_the_pointer(self):
        d = self.driver
        top = lambda e: d.execute_script("return arguments[0].getBoundingClientRect().top", e)  # noqa: E731
        left = lambda e: d.execute_script("return arguments[0].getBoundingClientRect().left", e)  # noqa: E731
        # An update offered 5 s after the start moves nothing that a click may be on its way to.
        self.open(fakeClock=True, results={"tn_info": {**INFO, "password": "k3x9pq"},
                                           "tn_update_check": {"version": "0.4.1", "notes": ""}})
        card = self.wait(lambda: d.find_element(By.CSS_SELECTOR, "[data-testid=device-id]"))
        self.wait(lambda: card.text == "123 456 789")
        before = top(card)
        d.execute_script("window.__tick(5000)")
        self.wait(lambda: "Aggiornamento disponibile · v0.4.1" in self.text())
        self.assertEqual(top(card), before)
        self.shot("update-offered")
        # Showing the password moves none of its buttons.
        copy = self.button("Copia la password")
        at = left(copy)
        self.button("Mostra").click()
        self.wait(lambda: d.find_element(By.CSS_SELECTOR, "[data-testid=password]").text == "k3x9pq")
        self.assertEqual(left(copy), at)
        # The first chat line neither shrinks the chat nor moves "Termina la sessione".
        self.open(results={"cm_backlog": [add(1, 1, "Ana", True)]})
        end = self.wait(lambda: self.button("Termina la sessione"))
        chat_box = lambda: d.execute_script(  # noqa: E731
            "return document.querySelector('[aria-label=\"Sessione in corso\"] .overflow-y-auto')"
            ".getBoundingClientRect().height")
        before = (top(end), chat_box())
        self.push(chat(2, 1, "ciao"))
        self.wait(lambda: self.chat_lines() == [("tech", "ciao")])
        self.assertEqual((top(end), chat_box()), before)
        self.shot("main-session-first-chat")

    def test_without_a_tray_the_window_offers_esci(self):
        for tray, offered in ((True, False), (False, True)):
            with self.subTest(tray=tray):
                self.open(results={"tn_info": {**INFO, "tray": tray}})
                self.wait(lambda: "123 456 789" in self.text())
                self.assertEqual("Esci" in self.text(), offered)
        self.shot("main-no-tray-esci")
        self.button("Esci").click()
        self.wait(lambda: len(self.calls("tn_exit")) == 1)

    def test_a_password_only_peer_offers_no_wait_and_a_file_request_no_mouse_switch(self):
        tiles, events = self.open_viewer()
        self.chan(events, {"ev": "need_password", "wrong": False, "accept": False})
        self.wait(lambda: "Il PC remoto chiede la password" in self.text())
        self.assertNotIn("Oppure attendi", self.text())
        self.shot("viewer-password-only")
        files = add(1, 2, "Ana", False)
        files["client"]["is_file_transfer"] = True
        for fragment, label in (("#cm", "cm"), ("", "main")):
            with self.subTest(label):
                self.open(fragment, label=label, results={"cm_backlog": [files]})
                self.wait(lambda: "Richiesta di accesso ai file" in self.text())
                switches = [e.get_attribute("aria-label") for e in self.driver.find_elements(By.CSS_SELECTOR, "[role=switch]")]
                self.assertEqual(switches, ["Trasferimento di file"])
                self.shot("file-request-switches-" + label)

    def live_with_files(self, **results):
        self.open("#viewer", label="viewer", results={"viewer_download_dir": "/home/me/Scaricati", **results})
        self.wait(lambda: len(self.calls("viewer_start")) == 1)
        self.tile(self.calls("viewer_start")[0]["args"]["onTile"]["__channel"], 0, 0, 1, 1, 1280, 720, (0, 0, 0))
        self.wait(lambda: self.button("File").is_enabled())

    def drag(self, kinds, uri):
        self.driver.execute_script(
            "const t = new DataTransfer(); t.setData('text/uri-list', arguments[1]);"
            "for (const kind of arguments[0])"
            "  document.querySelector('[data-testid=screen]').dispatchEvent("
            "    new DragEvent(kind, {dataTransfer: t, bubbles: true, cancelable: true}));", kinds, uri)

    def test_files_dropped_on_the_picture_and_the_jobs_kept_when_the_panel_closes(self):
        self.live_with_files()
        d = self.driver
        # Before the panel was ever opened the hint says what a drop does, and the drop opens it.
        self.drag(["dragenter", "dragover"], "file:///tmp/a.txt")
        hint = self.wait(lambda: d.find_element(By.CSS_SELECTOR, "[data-testid=drop-hint]"))
        self.assertIn("Rilascia per aprire il pannello File", hint.text)
        self.shot("drop-hint-panel-closed")
        self.drag(["drop"], "file:///tmp/a.txt")
        self.wait(lambda: len(self.calls("viewer_files_open")) == 1)
        files = self.calls("viewer_files_open")[0]["args"]["onEvent"]["__channel"]
        self.chan(files, {"ev": "fs_dir", "path": "/home/ana", "entries": []})
        uploads = lambda: [c["args"]["input"] for c in self.calls("viewer_files")  # noqa: E731
                           if c["args"]["input"]["t"] == "upload"]
        self.drag(["dragenter", "dragover", "drop"], "file:///tmp/a.txt")
        self.wait(lambda: len(uploads()) == 1)
        self.chan(files, {"ev": "fs_done", "job": uploads()[0]["job"]})
        states = lambda: [e.text for e in d.find_elements(By.CSS_SELECTOR, "[data-testid=job-state]")]  # noqa: E731
        self.wait(lambda: states() == ["Fatto"])
        # Closed, the panel keeps its session: a drop on the picture opens it and uploads there.
        panel = d.find_element(By.CSS_SELECTOR, "aside[aria-label='File del PC remoto']")
        self.button("Chiudi il pannello").click()
        self.wait(lambda: not panel.is_displayed())
        self.drag(["dragenter", "dragover"], "file:///tmp/b.txt")
        self.wait(lambda: "Rilascia per caricare in /home/ana" in self.text())
        self.drag(["drop"], "file:///tmp/b.txt")
        self.wait(lambda: len(uploads()) == 2)
        self.assertEqual(uploads()[1]["to"], "/home/ana")
        self.wait(lambda: panel.is_displayed())
        self.wait(lambda: states() == ["…", "Fatto"])
        self.assertEqual(len(self.calls("viewer_files_open")), 1)
        self.shot("files-jobs-kept")

    def test_the_row_button_finds_a_downloads_folder_made_meanwhile(self):
        self.live_with_files(viewer_download_dir="")
        d = self.driver
        self.button("File").click()
        self.wait(lambda: len(self.calls("viewer_files_open")) == 1)
        files = self.calls("viewer_files_open")[0]["args"]["onEvent"]["__channel"]
        self.chan(files, {"ev": "fs_dir", "path": "/home/ana",
                          "entries": [{"name": "a.txt", "dir": False, "size": 3, "hidden": False, "time": 0}]})
        row = self.wait(lambda: d.find_element(By.CSS_SELECTOR, "li[data-name='a.txt']"))
        d.execute_script("window.__answer('viewer_download_dir', '/home/me/Scaricati')")
        ActionChains(d).move_to_element(row).perform()
        self.button("Scarica a.txt").click()
        downloads = lambda: [c["args"]["input"] for c in self.calls("viewer_files")  # noqa: E731
                             if c["args"]["input"]["t"] == "download"]
        self.wait(lambda: downloads() or self.calls("dialog.open"))
        self.assertEqual(self.calls("dialog.open"), [])
        self.assertEqual(downloads()[0]["to"], "/home/me/Scaricati")


if __name__ == "__main__":
    DIST, OUT = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    os.makedirs(OUT, exist_ok=True)
    start = time.monotonic()
    result = unittest.main(argv=sys.argv[:1], exit=False, verbosity=2).result
    failed = len(result.failures) + len(result.errors)
    print(f"{result.testsRun - failed} passed, {failed} failed ({time.monotonic() - start:.1f} s)")
    sys.exit(1 if failed else 0)
