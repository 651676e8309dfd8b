#!/usr/bin/python3
"""The desktop application as a person meets it: the real program on a private X
server, driven through WebKitWebDriver, with its tray in a stand-in notification
area, beside a real `--server`.

Usage: test_desktop_app.py EXECUTABLE OUTPUT_DIR [unittest args]. EXECUTABLE is the
test-keyed build, the only one that lets the driver in. Needs root: the test runs
itself in a private mount namespace (its own /tmp, where the program's IPC sockets
live, and a stand-in loginctl that gives root the seat0 session). Exit 77 when that
cannot be done."""
import datetime
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "fixtures")
DRIVER = "/usr/bin/WebKitWebDriver"
IDENTIFIER = "it.pellamtarnovel.client"
EXE = ""
OUT = ""


def skip_all(why):
    print("SKIPPED: " + why)
    sys.exit(77)


USER = "ptgui"


def enter_box(as_root=None):
    """Re-runs this script in a private mount namespace with a private /tmp and a
    desktop user of its own, made inside the box only, and goes on as that user.
    `as_root(user)`, when given, runs inside the box just before root is dropped."""
    desk.enter_box("PT_GUI_BOX", ("/usr/bin/Xvfb", DRIVER, "/usr/bin/loginctl", "/usr/bin/dbus-daemon",
                                  "/usr/sbin/useradd"), skip_all)
    run = lambda *a: subprocess.run(a, check=True)  # noqa: E731
    home = "/tmp/home-" + USER
    user = desk.add_user(USER, home)
    run("mount", "--bind", os.path.join(FIXTURES, "fake_loginctl"), "/usr/bin/loginctl")
    with open("/tmp/seat0", "w") as f:
        f.write(f"c1 {user.pw_uid} {USER}\n")
    out = os.path.abspath(sys.argv[2])
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    os.chown(out, user.pw_uid, user.pw_gid)
    if as_root:
        as_root(user)
    os.setgroups([])
    os.setgid(user.pw_gid)
    os.setuid(user.pw_uid)
    os.environ.update(HOME=home, USER=USER, LOGNAME=USER)
    tempfile.tempdir = None


import desk  # noqa: E402  (after the path of this file is known)
from desk import wait_until  # noqa: E402


def group(digits):
    out = ""
    for i, c in enumerate(digits):
        if i and (len(digits) - i) % 3 == 0:
            out += " "
        out += c
    return out


class Program:
    """The program's settings and logs: one HOME for the server and the windows, as
    for one person's account."""

    def __init__(self, home=None, exe=None):
        self.home = home or os.environ["HOME"]
        self.exe = exe or EXE
        self.extra = {}
        os.makedirs(os.path.join(self.home, ".config", "pellamtarnovel"), exist_ok=True)

    def env(self, d, **more):
        return {**d.env, "HOME": self.home, "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
                "XDG_DATA_HOME": os.path.join(self.home, ".local/share"),
                "XDG_CACHE_HOME": os.path.join(self.home, ".cache"), **self.extra, **more}

    def set_options(self, options):
        with open(os.path.join(self.home, ".config/pellamtarnovel/PellamTarnovel2.toml"), "w") as f:
            f.write('rendezvous_server = ""\nnat_type = 0\nserial = 0\n\n[options]\n')
            f.write('"pellam-server-source" = "user"\n')
            for k, v in options.items():
                f.write(f'"{k}" = "{v}"\n')

    def logs(self, tail=None):
        """Every log file of the home; with `tail`, the last `tail` characters of each."""
        text = ""
        for root, _, files in os.walk(os.path.join(self.home, ".local/share/logs")):
            for name in files:
                with open(os.path.join(root, name), errors="replace") as f:
                    body = f.read()
                text += f"--- {os.path.relpath(os.path.join(root, name), self.home)}\n" + (body[-tail:] if tail else body)
        return text


def main_channel(requests):
    """Replies of the server's main IPC channel, through the independent client."""
    r = subprocess.run([desk.PYTHON, os.path.join(FIXTURES, "ipc_main_client.py"), f"/tmp/PellamTarnovel-{os.getuid()}/ipc",
                        *requests], capture_output=True, text=True, timeout=20)
    return [json.loads(line) for line in r.stdout.splitlines() if line.startswith("{")]


def driver_session(d, program, args=(), target=None):
    """A WebDriver session on the program: started by the driver, or attached to a
    running one whose inspector listens at `target`."""
    from selenium import webdriver
    from selenium.webdriver.webkitgtk.options import Options

    options = Options()
    options.set_capability("browserName", IDENTIFIER)
    if target is None:
        options.binary_location = program.exe
        for a in ("--automation", *args):
            options.add_argument(a)
    port = desk.free_port()
    command = [DRIVER, f"--port={port}"] + ([f"--target={target}"] if target else [])
    log = open(os.path.join(OUT, f"driver-{port}.log"), "w")
    drv = subprocess.Popen(command, env=program.env(d), stdout=log, stderr=subprocess.STDOUT)
    d.procs.append(drv)
    wait_until(lambda: _listening(port), what="WebKitWebDriver")
    session = webdriver.Remote(command_executor=f"http://127.0.0.1:{port}", options=options)
    session.set_script_timeout(15)
    return session


def _listening(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def text_of(session, testid):
    # The document's own text: the driver's visible-text rule reads nothing in a
    # window it did not lay out itself.
    return session.execute_script(
        "const e = document.querySelector(`[data-testid=\"${arguments[0]}\"]`); return e ? e.textContent.trim() : ''",
        testid)


def button(session, label):
    for b in session.find_elements("css selector", "button"):
        if b.get_attribute("aria-label") == label or b.text.strip() == label:
            return b
    return None


def painted(session):
    """Two animation frames: what the page shows has reached the X screen."""
    session.execute_async_script("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(done));")


def invoke(session, cmd, args=None):
    return session.execute_async_script(
        "const done = arguments[2];"
        "window.__webview.invoke(arguments[0], arguments[1]).then(r => done(['ok', r]), e => done(['err', e]));",
        cmd, args or {})


def pids_of(pattern):
    # This user's only: another window test runs the same executable beside this one.
    r = subprocess.run(["pgrep", "-u", str(os.geteuid()), "-f", pattern], capture_output=True, text=True)
    return [int(p) for p in r.stdout.split()]


def cm_pids(program):
    """The connection manager's processes, waited for; what runs and the logs when none comes."""
    try:
        return wait_until(lambda: pids_of(f"^{EXE} --cm"), what="the connection manager's process")
    except AssertionError:
        ps = subprocess.run(["ps", "-eo", "pid,ppid,user,stat,args"], capture_output=True, text=True).stdout
        mine = "\n".join(line for line in ps.splitlines() if os.path.basename(EXE) in line)
        raise AssertionError("no connection manager's process\n" + mine + "\n" + program.logs()[-6000:])


class DesktopApplication(unittest.TestCase):
    """One private desktop at 800×600 with a real server; the steps build on each other."""

    @classmethod
    def setUpClass(cls):
        cls.d = desk.Desk("800x600")
        cls.program = Program()
        cls.port = desk.free_port()
        # A rendezvous server of the tests' own, so that the device is online.
        cls.rendezvous = subprocess.Popen([desk.PYTHON, os.path.join(FIXTURES, "rendezvous_server.py"),
                                           "--protoc", shutil.which("protoc") or "/usr/bin/protoc",
                                           "--protos", os.path.join(HERE, "..", "..", "protos"), "--base-port", "0"], stdout=subprocess.PIPE, text=True)
        cls.d.procs.append(cls.rendezvous)
        ready = cls.rendezvous.stdout.readline().split()
        if len(ready) != 3 or ready[0] != "ready":
            raise AssertionError("the rendezvous server did not start: " + " ".join(ready))
        # Both ways in: the local user's approval, and the password.
        cls.program.set_options({"approve-mode": "both", "direct-server": "Y", "direct-access-port": str(cls.port),
                                 "custom-rendezvous-server": "127.0.0.1:" + ready[1], "key": ready[2]})
        cls.recorded = os.path.join(cls.d.dir, "viewer-start.json")
        # The windows the server starts inherit the address of the driver's inspector.
        cls.inspector = f"127.0.0.1:{desk.free_port()}"
        server_env = cls.program.env(cls.d, WEBKIT_INSPECTOR_SERVER=cls.inspector)
        cls.server = subprocess.Popen([EXE, "--server"], env=server_env, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.d.procs.append(cls.server)
        wait_until(lambda: os.path.exists(f"/tmp/PellamTarnovel-{os.getuid()}/ipc"), 30, what="the server's IPC channel")
        # The server starts the desktop application's tray; it would take the windows'
        # single-instance socket, so the steps below run without it.
        tray = wait_until(lambda: pids_of(f"^{EXE} --tray$"), 30, what="the server's --tray child")
        for pid in tray:
            os.kill(pid, 9)
        wait_until(lambda: all(_zombie(pid) for pid in tray), 10, what="the end of the --tray child")

    @classmethod
    def tearDownClass(cls):
        cls.d.close()

    def shot(self, name):
        self.d.screenshot(os.path.join(OUT, name + ".png"))

    def test_main_window_tray_and_connection_manager(self):
        d, program = self.d, self.program
        # The driver starts the program with the driver's own environment.
        program.extra = {"PT_TEST_VIEWER_EXE": os.path.join(FIXTURES, "record_viewer_start"),
                         "PT_TEST_VIEWER_RECORD": self.recorded}
        session = driver_session(d, program)
        try:
            self.main_window(session)
        finally:
            try:
                session.quit()
            except Exception:
                pass
        self.password_session_stays_in_sight()
        self.connection_manager()

    def main_window(self, s):
        d, program = self.d, self.program
        # 780×560 does not fit 800×600 less the margins: 776×552, centred again.
        win = wait_until(lambda: next((w for w in d.windows() if w["title"] == "Pellam-Tarnovel" and
                                       (w["width"], w["height"]) == (776, 552)), None), what="the window at 776×552")
        self.assertEqual((win["x"], win["y"]), ((800 - 776) // 2, (600 - 552) // 2), win)
        self.assertEqual(s.title, "Pellam-Tarnovel")

        # The identity is the server's; the main channel keeps the temporary password
        # from any other program, so it is judged by its form and by its renewal.
        config = {r["c"][0]: r["c"][1] for r in main_channel(['{"t":"Config","c":["id",null]}'])}
        wait_until(lambda: text_of(s, "device-id") == group(config["id"]), what="the device ID " + group(config["id"]))
        button(s, "Mostra").click()
        first = wait_until(lambda: text_of(s, "password"), what="the temporary password")
        self.assertRegex(first, r"^[a-z0-9]{6,}$")
        self.shot("main-window")

        # Online once the server registered; only then can a session be started.
        wait_until(lambda: s.find_elements("xpath", "//*[normalize-space()='Online']"), 30, what="Online")
        # "123 456 789" in the connect box starts the viewer with the password on stdin.
        s.find_element("xpath", "//button[normalize-space()='Controlla un PC']").click()
        box = wait_until(lambda: s.find_elements("css selector", 'input[placeholder="123 456 789"]'))[0]
        box.send_keys("123 456 789")
        s.find_element("css selector", 'input[placeholder="Facoltativa"]').send_keys("s3cret")
        go = s.find_element("xpath", "//button[normalize-space()='Connetti']")
        go.click()
        started = wait_until(lambda: _read_json(self.recorded), what="the viewer's start")
        self.assertEqual(started["args"], ["--pellam-connect", "123456789"])
        self.assertEqual(started["stdin"], "s3cret\n")
        self.shot("main-connect")

        # The password renewed through the service.
        s.find_element("xpath", "//button[normalize-space()='Assistenza']").click()
        button(s, "Mostra").click()
        button(s, "Nuova password").click()
        wait_until(lambda: s.find_elements("xpath", "//*[normalize-space()='Nuova password generata']"),
                   what="the toast of the new password")
        wait_until(lambda: text_of(s, "password") not in ("", first), what="a new temporary password")

        # The tray: one item "main" with Apri above Esci.
        items = d.tray_items()
        self.assertEqual(len(items), 1, items)
        item = items[0]
        self.assertEqual(str(d.tray_item(item)["Id"]), "main")
        menu = d.tray_menu(item)
        self.assertEqual([label for _, label in menu], ["Apri", "Esci"])
        ids = {label: cid for cid, label in menu}
        # The tray shows, so the window offers no "Esci" of its own.
        self.assertIsNone(button(s, "Esci"))

        # A session that logged in with the password: the tray says it runs while it does.
        password = text_of(s, "password")
        viewer = self.headless_viewer(password)
        wait_until(lambda: _next_event(viewer, "peer"), 30, what="the password session")
        title = lambda: str(d.tray_item(item)["Title"])  # noqa: E731
        wait_until(lambda: title() == "Pellam-Tarnovel · Sessione in corso", what="the tray's session title, not " + title())
        self.shot("main-password-session")
        self.end_viewer(viewer)
        wait_until(lambda: title() == "Pellam-Tarnovel", what="the tray's title back")
        # The temporary password changes with every accepted login: the next one, for later.
        wait_until(lambda: button(s, "Mostra"), what="the ID card back").click()
        type(self).password = wait_until(lambda: text_of(s, "password") not in ("", "—", "••••••••", password) and
                                         text_of(s, "password"), what="the next temporary password")

        # The window manager's close hides the window; the process stays; "Apri" shows it.
        app_pids = pids_of(f"^{EXE} --automation")
        self.assertEqual(len(app_pids), 1, app_pids)
        d.delete_window(win["window"])
        wait_until(lambda: not d.mapped("Pellam-Tarnovel"), what="the window hidden")
        self.assertTrue(os.path.exists(f"/proc/{app_pids[0]}"))
        d.tray_click(item, ids["Apri"])
        wait_until(lambda: d.mapped("Pellam-Tarnovel"), what="the window shown by Apri")

        # A second launch maps the window and ends at once; with --tray nothing changes.
        d.delete_window(win["window"])
        wait_until(lambda: not d.mapped("Pellam-Tarnovel"), what="the window hidden")
        second = subprocess.run([EXE, "--tray"], env=program.env(d), timeout=20, capture_output=True)
        self.assertEqual(second.returncode, 0, second.stderr)
        time.sleep(0.3)
        wait_until(lambda: not d.mapped("Pellam-Tarnovel"), 10,
                   what="no window left, not those of " + repr(pids_of(f"^{EXE} --cm")))
        second = subprocess.run([EXE], env=program.env(d), timeout=20, capture_output=True)
        self.assertEqual(second.returncode, 0, second.stderr)
        wait_until(lambda: d.mapped("Pellam-Tarnovel"), what="the window shown by a second launch")

        # "Esci" ends the process with status 0.
        d.tray_click(item, ids["Esci"])
        wait_until(lambda: not os.path.exists(f"/proc/{app_pids[0]}") or _zombie(app_pids[0]), what="the exit")

    def headless_viewer(self, password=""):
        viewer = subprocess.Popen([EXE, "--pellam-connect", f"127.0.0.1:{self.port}"],
                                  env=self.program.env(self.d, TARNOVEL_HEADLESS_VIEWER="1"), stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        self.d.procs.append(viewer)
        viewer.stdin.write(password + "\n")
        viewer.stdin.flush()
        return viewer

    @staticmethod
    def end_viewer(viewer):
        viewer.stdin.write('{"cmd":"close"}\n')
        viewer.stdin.flush()
        viewer.stdin.close()
        try:
            viewer.wait(15)
        except subprocess.TimeoutExpired:
            viewer.kill()
            viewer.wait()

    def password_session_stays_in_sight(self):
        """A peer logs in with the password and no desktop process runs: the server starts
        the connection-manager window for the session. Under a window manager that
        minimises out of sight (no task bar, no tray) it must stay on the screen."""
        d = self.d
        wm = d.start_bare_wm()
        viewer = self.headless_viewer(self.password)
        try:
            wait_until(lambda: _next_event(viewer, "peer"), 30, what="the password session")
            win = wait_until(lambda: d.mapped("Pellam-Tarnovel"), 20, what="the connection manager's window")
            self.assertTrue(win)
            # The client's "add" comes accepted and asks to minimise the window.
            kept = time.monotonic() + 1.0
            while time.monotonic() < kept:
                self.assertTrue(d.mapped("Pellam-Tarnovel"), "the session's window went out of sight")
                time.sleep(0.05)
            self.shot("cm-password-session-kept")
        finally:
            cm = pids_of(f"^{EXE} --cm")
            self.end_viewer(viewer)
            wait_until(lambda: all(_zombie(p) for p in cm), 20, what="the connection manager's end")
            d.stop(wm)

    def connection_manager(self):
        """A peer asks without a password: the server starts the connection-manager
        window, whose page asks the local user; "Accetta" lets the session run, and the
        session's end closes the window."""
        d, program = self.d, self.program
        viewer = self.headless_viewer()
        try:
            win = d.window("Pellam-Tarnovel", timeout=30)
        except AssertionError:
            raise AssertionError("no connection-manager window\n" + program.logs()[-6000:])
        # 400×600 does not fit 800×600 less the margins: 400×552.
        wait_until(lambda: any((w["width"], w["height"]) == (400, 552) for w in d.windows()
                               if w["title"] == "Pellam-Tarnovel"), what="the window at 400×552")
        cm = cm_pids(program)
        s = driver_session(d, program, target=self.inspector)
        try:
            wait_until(lambda: s.find_elements("xpath", "//*[contains(., 'chiede di collegarsi a questo computer.')]"),
                       what="the request")
            request = s.find_element("xpath", "//p[contains(., 'chiede di collegarsi a questo computer.')]").text
            self.assertRegex(request, r"^.+ · \d+ chiede di collegarsi a questo computer\.$")
            self.shot("cm-request")
            s.find_element("xpath", "//button[normalize-space()='Accetta']").click()
            # The viewer's session runs: it gets the peer's information.
            line = wait_until(lambda: _next_event(viewer, "peer"), 30, what="the session")
            self.assertTrue(line)
            self.shot("cm-session")
        finally:
            try:
                s.quit()
            except Exception:
                pass
        viewer.stdin.write('{"cmd":"close"}\n')
        viewer.stdin.flush()
        # "remove" closes the window, and with it the process.
        wait_until(lambda: all(_zombie(p) for p in cm), 20, what="the connection manager's end")
        wait_until(lambda: not d.mapped("Pellam-Tarnovel"), 10,
                   what="no window left, not those of " + repr(pids_of(f"^{EXE} --cm")))

    def test_termina_and_rifiuta_close_the_window_at_once(self):
        """The local user's "Termina la sessione" (a running session) and "Rifiuta" (a
        request) close the connection-manager window at once: the session's end follows
        without the window waiting for the viewer. Times from the click to the window
        unmapped on the X screen."""
        from selenium.common.exceptions import WebDriverException

        d, program = self.d, self.program
        # Alone, this step can come before the server listens.
        wait_until(lambda: _listening(self.port), 30, what="the direct server")
        took, clicked = {}, {}
        for label in ("Termina la sessione", "Rifiuta"):
            viewer = subprocess.Popen([EXE, "--pellam-connect", f"127.0.0.1:{self.port}"],
                                      env=program.env(d, TARNOVEL_HEADLESS_VIEWER="1"), stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, text=True)
            d.procs.append(viewer)
            viewer.stdin.write("\n")
            viewer.stdin.flush()
            try:
                d.window("Pellam-Tarnovel", timeout=30)
            except AssertionError:
                raise AssertionError("no connection-manager window\n" + program.logs()[-6000:])
            cm = cm_pids(program)
            s = driver_session(d, program, target=self.inspector)
            try:
                wait_until(lambda: s.find_elements("xpath", "//button[normalize-space()='Accetta']"), 30,
                           what="the request")
                if label == "Termina la sessione":
                    s.find_element("xpath", "//button[normalize-space()='Accetta']").click()
                    wait_until(lambda: _next_event(viewer, "peer"), 30, what="the session")
                    wait_until(lambda: s.find_elements("xpath", f"//button[normalize-space()='{label}']"),
                               what=f"the {label!r} button")
                end = s.find_element("xpath", f"//button[normalize-space()='{label}']")

                def click(end=end):
                    try:
                        end.click()
                    except WebDriverException:
                        # The window may go before the driver has the click's answer.
                        pass

                # The driver's answer to a click that closes its window comes up to a
                # second after the window is gone: the click waits for it aside, and
                # the time is the screen's alone. The wait still tells a click that
                # did nothing.
                clicker = threading.Thread(target=click, daemon=True)
                start = time.monotonic()
                clicked[label] = datetime.datetime.now(datetime.timezone.utc).strftime("%H:%M:%S.%f")
                clicker.start()
                wait_until(lambda: not d.mapped("Pellam-Tarnovel"), 10, step=0.005, what="the window closed")
                took[label] = time.monotonic() - start
                clicker.join(30)
            finally:
                try:
                    s.quit()
                except Exception:
                    pass
            wait_until(lambda: all(_zombie(p) for p in cm), 20, what="the connection manager's end")
            viewer.stdin.close()
            try:
                viewer.wait(15)
            except subprocess.TimeoutExpired:
                viewer.kill()
                viewer.wait()
        print(f"window closed after {took['Termina la sessione']:.3f} s for 'Termina la sessione', "
              f"{took['Rifiuta']:.3f} s for 'Rifiuta'", file=sys.stderr)
        # It took 3.1 s while the window waited for the viewer, against 0.11 s for
        # "Rifiuta": the two close alike now, whatever the machine's speed (the
        # figures themselves belong to the benchmarks). A slow build (1.5 s for
        # "Rifiuta" under the sanitizers) varies by more than half a second.
        # A slow close shows where its time went: the clicks' times beside the
        # manager's log ("closed by the local user") and the server's.
        why = f"{took}, clicked at {clicked} UTC\n{program.logs(tail=2500)}"
        self.assertLess(took["Termina la sessione"], took["Rifiuta"] + max(0.5, took["Rifiuta"]), why)
        self.assertLess(took["Rifiuta"], 2.5, why)


class ServiceGone(unittest.TestCase):
    """The main window beside a server that hangs, then is gone: it says what is true
    within seconds, shows no password that no longer opens the computer, and a new
    password it could not get is said to have failed."""

    def test_a_hung_then_stopped_service_is_said(self):
        import signal
        d = desk.Desk("800x600")
        self.addCleanup(d.close)
        program = Program(d.mkdir("home-gone"))
        # A server configured (none answers there): the ID card is shown, not the server form.
        program.set_options({"custom-rendezvous-server": "127.0.0.1:9"})
        server = subprocess.Popen([EXE, "--server"], env=program.env(d), stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        d.procs.append(server)
        self.addCleanup(lambda: server.poll() is None and os.kill(server.pid, signal.SIGCONT))
        wait_until(lambda: _answers(f"/tmp/PellamTarnovel-{os.getuid()}/ipc"), 30, what="the server's IPC channel")
        # Its tray would take the windows' single-instance socket.
        for pid in wait_until(lambda: pids_of(f"^{EXE} --tray$"), 30, what="the server's --tray child"):
            os.kill(pid, 9)
        s = driver_session(d, program)
        try:
            d.window("Pellam-Tarnovel")
            wait_until(lambda: button(s, "Mostra"), 30, what="the ID card").click()
            wait_until(lambda: text_of(s, "password") not in ("", "—"), 30, what="the temporary password")
            body = lambda: s.execute_script("return document.body.textContent")  # noqa: E731

            os.kill(server.pid, signal.SIGSTOP)
            hung = time.monotonic()
            wait_until(lambda: "Il servizio non risponde" in body(), 15, what="the hung service said")
            print(f"[ measured ] hung service said after {time.monotonic() - hung:.1f} s", file=sys.stderr)
            self.assertEqual(text_of(s, "password"), "—")
            self.assertIn("Servizio fermo", body())
            button(s, "Nuova password").click()
            wait_until(lambda: "Nuova password non generata" in body(), 10, what="the failed renewal said")
            self.assertNotIn("Nuova password generata", body())
            painted(s)
            d.screenshot(os.path.join(OUT, "service-hung.png"))

            os.kill(server.pid, signal.SIGKILL)
            server.wait(10)
            wait_until(lambda: "Servizio non avviato" in body(), 15, what="the stopped service said")
            self.assertIn("pellamtarnovel --server", body())
            self.assertNotIn("Controlla Internet", body())
            self.assertEqual(text_of(s, "password"), "—")
            painted(s)
            d.screenshot(os.path.join(OUT, "service-stopped.png"))
        finally:
            s.quit()


class SlowServer(unittest.TestCase):
    """A server that answers every question 2 s late: the window's own loop keeps answering."""

    def test_window_answers_while_the_server_is_slow(self):
        d = desk.Desk("800x600")
        self.addCleanup(d.close)
        program = Program(d.mkdir("home-slow"))
        program.set_options({"custom-rendezvous-server": "127.0.0.1:9"})
        ipc_dir = f"/tmp/PellamTarnovel-{os.getuid()}"
        os.makedirs(ipc_dir, mode=0o700, exist_ok=True)
        server = subprocess.Popen([desk.PYTHON, os.path.join(FIXTURES, "slow_ipc_server.py"), ipc_dir + "/ipc", "2"],
                                  stdout=subprocess.PIPE, text=True)
        d.procs.append(server)
        self.assertEqual(server.stdout.readline().strip(), "ready")
        asked = []
        threading.Thread(target=lambda: [asked.append(line.split()[-1]) for line in server.stdout],
                         daemon=True).start()
        s = driver_session(d, program)
        try:
            d.window("Pellam-Tarnovel")
            # Past the start: the page's polls keep asking, each question answered late.
            wait_until(lambda: asked.count("id") >= 2, 30, what="the page's questions to the server")
            # Meanwhile a command the main loop answers comes back at once.
            slowest = 0.0
            end = time.monotonic() + 6
            while time.monotonic() < end:
                t0 = time.monotonic()
                self.assertEqual(invoke(s, "tn_brand")[0], "ok")
                slowest = max(slowest, time.monotonic() - t0)
                time.sleep(0.1)
            self.shot_of(d, "slow-server")
            self.assertLess(slowest, 0.5, f"the main loop answered after {slowest:.2f} s at worst")
            # And the polls do end: past the IPC time limit the page shows the local identity.
            wait_until(lambda: text_of(s, "device-id") not in ("", "—"), 30, what="an ID in the window")
        finally:
            s.quit()

    def shot_of(self, d, name):
        d.screenshot(os.path.join(OUT, name + ".png"))


class TrayMode(unittest.TestCase):
    """`--tray`: the window exists but stays hidden, the tray is the only sign, and
    "Esci" ends the process with status 0."""

    def test_tray_mode_starts_hidden_and_esci_ends_it(self):
        d = desk.Desk("800x600")
        self.addCleanup(d.close)
        program = Program(d.mkdir("home-tray"))
        app = subprocess.Popen([EXE, "--tray"], env=program.env(d), stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=open(os.path.join(OUT, "tray-mode.err"), "w"))
        d.procs.append(app)
        item = d.tray_items()[0]
        self.assertEqual(str(d.tray_item(item)["Id"]), "main")
        self.assertEqual(str(d.tray_item(item)["Title"]), "Pellam-Tarnovel")
        d.window("Pellam-Tarnovel")
        self.assertFalse(d.mapped("Pellam-Tarnovel"))
        menu = {label: cid for cid, label in d.tray_menu(item)}
        d.tray_click(item, menu["Esci"])
        self.assertEqual(app.wait(20), 0)


class NoNotificationArea(unittest.TestCase):
    """A desktop that shows no tray icon: the window itself offers "Esci", which ends
    the program with status 0."""

    def test_the_window_offers_esci_when_no_tray_shows(self):
        from selenium.common.exceptions import WebDriverException
        d = desk.Desk("800x600", tray=False)
        self.addCleanup(d.close)
        program = Program(d.mkdir("home-notray"))
        s = driver_session(d, program)
        try:
            d.window("Pellam-Tarnovel")
            esci = wait_until(lambda: button(s, "Esci"), 20, what="an Esci button in the window")
            pids = pids_of(f"^{EXE} --automation")
            self.assertEqual(len(pids), 1, pids)
            d.screenshot(os.path.join(OUT, "main-no-tray.png"))
            try:
                esci.click()
            except WebDriverException:
                pass  # the program may end before the driver has the click's answer
            wait_until(lambda: _zombie(pids[0]), 20, what="the program's end")
        finally:
            try:
                s.quit()
            except Exception:
                pass


class BrandedCopy(unittest.TestCase):
    """A copy of the program carrying a brand payload at its end."""

    def setUp(self):
        self.d = desk.Desk("800x600")
        self.addCleanup(self.d.close)
        self.dir = self.d.mkdir("brand")
        self.exe = os.path.join(self.dir, "pellamtarnovel")
        desk.copy_program(EXE, self.exe)
        self.program = Program(self.d.mkdir("home-brand"), exe=self.exe)

    def brand(self, document, zeros=0):
        data = json.dumps(document).encode()
        with open(self.exe, "ab") as f:
            f.write(data + len(data).to_bytes(4, "little") + b"PELLAMTN" + b"\0" * zeros)

    def nav_labels(self, s):
        return s.execute_script("return [...document.querySelectorAll('nav button')].map(b => b.textContent.trim())")

    def test_the_brand_names_the_window_and_locks_the_server(self):
        self.brand({"name": "Acme", "color": "#ffcc00", "server": {"host": "h"}})
        s = driver_session(self.d, self.program)
        try:
            self.d.window("Acme")
            wait_until(lambda: text_of(s, "brand-name") == "Acme", what="the brand's name in the page")
            self.assertNotIn("Server", self.nav_labels(s))
            self.assertEqual(invoke(s, "tn_server_config")[1]["locked"], True)
            answer = invoke(s, "tn_set_server_config", {"server": "other.example", "key": "", "relay": "", "api": "",
                                                        "kind": "pellam"})
            self.assertEqual(answer, ["err", "Il server di questo client non si può cambiare"])
            self.d.screenshot(os.path.join(OUT, "brand-acme.png"))
        finally:
            s.quit()

    def test_a_payload_behind_eight_zeros_is_no_brand(self):
        self.brand({"name": "Acme", "color": "#ffcc00", "server": {"host": "h"}}, zeros=8)
        s = driver_session(self.d, self.program)
        try:
            self.d.window("Pellam-Tarnovel")
            wait_until(lambda: text_of(s, "brand-name") == "Pellam-Tarnovel", what="the default name")
            self.assertEqual(invoke(s, "tn_server_config")[1]["locked"], False)
        finally:
            s.quit()


def _next_event(proc, name):
    if not hasattr(proc, "lines"):
        proc.lines = desk.Lines(proc.stdout)
    try:
        line = proc.lines.get(0.1)
    except EOFError:
        raise AssertionError("the viewer ended")
    if not line:
        return False
    try:
        return json.loads(line).get("ev") == name
    except ValueError:
        return False


def _answers(path):
    with socket.socket(socket.AF_UNIX) as s:
        return s.connect_ex(path) == 0


def _read_json(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def _zombie(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split()[2] == "Z"
    except OSError:
        return True


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    enter_box()
    EXE, OUT = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]])
