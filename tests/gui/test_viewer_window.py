#!/usr/bin/python3
"""The controlling side as a person meets it: the real `--server` on one private X
server (the remote desktop, showing a picture of its own), registered with the
rendezvous test server, and the viewer started as `--pellam-connect <id>` with the
password on standard input on another, reaching it by its ID.

Usage: test_viewer_window.py EXECUTABLE OUTPUT_DIR [unittest args]. EXECUTABLE is the
test-keyed build. Runs in the private box of test_desktop_app.py (needs root: exit
77 otherwise); the server's permanent password is set as root with the program's own
administrative command on an installed copy, before root is dropped."""
import base64
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import test_desktop_app as app  # the box, the program's settings and the driver session
import desk
from desk import wait_until

PASSWORD = "Remote-Pass-4kd"
REMOTE_SIZE = (1024, 640)
REMOTE_HOME = "/tmp/home-remote"


def set_password(user):
    """The administrative command wants root and an installed copy (one under /usr)."""
    os.makedirs(os.path.join(REMOTE_HOME, ".config", "pellamtarnovel"))
    os.makedirs("/usr/local/lib", exist_ok=True)
    copy_dir = tempfile.mkdtemp(prefix="pt-viewer-window-", dir="/usr/local/lib")
    try:
        copy = os.path.join(copy_dir, "pellamtarnovel")
        shutil.copy2(os.path.abspath(sys.argv[1]), copy)
        env = {"PATH": "/usr/bin:/bin", "HOME": REMOTE_HOME, "XDG_CONFIG_HOME": os.path.join(REMOTE_HOME, ".config"),
               "XDG_DATA_HOME": os.path.join(REMOTE_HOME, ".local/share")}
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "ASAN_SYMBOLIZER_PATH"):
            if name in os.environ:
                env[name] = os.environ[name]
        r = subprocess.run([copy, "--password", "-"], input=PASSWORD + "\n", env=env, capture_output=True, text=True,
                           timeout=30)
        if r.returncode != 0:
            raise AssertionError(f"--password failed ({r.returncode}): {r.stdout}{r.stderr}")
    finally:
        shutil.rmtree(copy_dir, ignore_errors=True)
    for root, dirs, files in os.walk(REMOTE_HOME):
        for name in [root, *(os.path.join(root, n) for n in dirs + files)]:
            os.chown(name, user.pw_uid, user.pw_gid)


class Lines(threading.Thread):
    """JSON lines of a child's standard output, kept as they come, so that the pipe
    never fills."""

    def __init__(self, stream):
        super().__init__(daemon=True)
        self.stream, self.seen, self.cond = stream, [], threading.Condition()
        self.start()

    def run(self):
        for line in self.stream:
            try:
                value = json.loads(line)
            except ValueError:
                value = {"not_json": line.rstrip("\n")}
            with self.cond:
                self.seen.append(value)
                self.cond.notify_all()

    def wait(self, match, timeout=15.0, what="a line", start=0):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                found = next((v for v in self.seen[start:] if match(v)), None)
                if found is not None:
                    return found
                left = deadline - time.monotonic()
                if left <= 0:
                    other = [v for v in self.seen if v.get("ev") != "tile"]
                    raise AssertionError(f"timed out waiting for {what}; seen: {json.dumps(other)[-3000:]}")
                self.cond.wait(left)


class Recorder(threading.Thread):
    """What reaches the remote desktop: the button and key events on its root window."""

    def __init__(self, display):
        super().__init__(daemon=True)
        from Xlib import X, display as xdisplay
        self.X = X
        self.x = xdisplay.Display(display)
        self.x.screen().root.change_attributes(
            event_mask=X.ButtonPressMask | X.ButtonReleaseMask | X.KeyPressMask | X.KeyReleaseMask)
        self.x.sync()
        self.events, self.lock = [], threading.Lock()
        self.start()

    def run(self):
        names = {self.X.ButtonPress: "button_down", self.X.ButtonRelease: "button_up", self.X.KeyPress: "key_down",
                 self.X.KeyRelease: "key_up"}
        while True:
            try:
                e = self.x.next_event()
            except Exception:  # the X server went away at the end
                return
            if e.type in names:
                with self.lock:
                    self.events.append((names[e.type], e.detail, e.root_x, e.root_y))

    def wait(self, kind, detail, timeout=15.0, start=0):
        def found():
            with self.lock:
                return next((e for e in self.events[start:] if e[0] == kind and e[1] == detail), None)

        return wait_until(found, timeout, what=f"{kind} {detail} on the remote desktop")


def paint(d, path):
    """A picture a codec must work for: soft gradients, hard edges and text."""
    from PIL import Image, ImageDraw, ImageFont
    w, h = REMOTE_SIZE
    im = Image.new("RGB", (w, h))
    draw = ImageDraw.Draw(im)
    for y in range(h):
        draw.line([(0, y), (w, y)], fill=(20 + 40 * y // h, 50 + 70 * y // h, 110 + 90 * y // h))
    colours = [(224, 192, 32), (32, 160, 64), (192, 48, 48), (240, 240, 240), (48, 48, 48), (64, 128, 224)]
    for i, c in enumerate(colours):
        draw.rounded_rectangle((60 + i * 150, 380, 180 + i * 150, 500), radius=18, fill=c)
    draw.ellipse((720, 60, 960, 300), fill=(250, 250, 250), outline=(20, 20, 20), width=6)
    draw.polygon([(840, 90), (930, 260), (750, 260)], fill=(200, 40, 120))
    try:
        font = ImageFont.truetype("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", 56)
        small = ImageFont.truetype("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 26)
    except OSError:
        font = small = ImageFont.load_default()
    draw.text((60, 90), "Desktop remoto", font=font, fill=(255, 255, 255))
    draw.text((60, 180), "PellamTarnovel · seconda sessione X", font=small, fill=(230, 230, 230))
    im.save(path)
    subprocess.run(["/usr/bin/display", "-display", d.display, "-window", "root", path], env={**os.environ, **d.env},
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=20)


def xwd(d, path):
    subprocess.run(["/usr/bin/xwd", "-root", "-silent", "-display", d.display, "-out", path], check=True, timeout=20)


def psnr(png, dump):
    r = subprocess.run([desk.PYTHON, os.path.join(app.FIXTURES, "frame_psnr.py"), "--png", png, dump],
                       capture_output=True, text=True, timeout=30)
    if r.returncode != 0:
        raise AssertionError("frame_psnr.py: " + r.stdout + r.stderr)
    return json.loads(r.stdout)["psnr"]


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class ViewerWindow(unittest.TestCase):
    """One remote desktop with a real server, reached by ID; each test starts a viewer."""

    files = []

    @classmethod
    def log(cls, name):
        f = open(os.path.join(app.OUT, name), "a")
        cls.files.append(f)
        return f

    @classmethod
    def setUpClass(cls):
        cls.started = time.monotonic()
        cls.remote = desk.Desk("%dx%d" % REMOTE_SIZE)
        cls.local = desk.Desk("1440x900")
        cls.picture = os.path.join(app.OUT, "remote-picture.png")
        paint(cls.remote, cls.picture)
        cls.screen = os.path.join(app.OUT, "remote-screen.xwd")
        xwd(cls.remote, cls.screen)
        cls.recorder = Recorder(cls.remote.display)

        cls.rendezvous = subprocess.Popen([desk.PYTHON, os.path.join(app.FIXTURES, "rendezvous_server.py"),
                                           "--protoc", shutil.which("protoc") or "/usr/bin/protoc",
                                           "--protos", os.path.join(app.HERE, "..", "..", "protos"),
                                           "--base-port", "0"], stdout=subprocess.PIPE, text=True)
        cls.remote.procs.append(cls.rendezvous)
        ready = cls.rendezvous.stdout.readline().split()
        if len(ready) != 3 or ready[0] != "ready":
            raise AssertionError("the rendezvous server did not start: " + " ".join(ready))
        cls.rv = Lines(cls.rendezvous.stdout)
        options = {"custom-rendezvous-server": "127.0.0.1:" + ready[1], "key": ready[2]}

        cls.server_home = app.Program(REMOTE_HOME)
        cls.server_home.set_options(options)
        # The connection manager stays headless: no window of it covers the remote picture.
        cls.server = subprocess.Popen([app.EXE, "--server"],
                                      env=cls.server_home.env(cls.remote, TARNOVEL_HEADLESS_CM="1"),
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                      stderr=cls.log("server.err"))
        cls.remote.procs.append(cls.server)
        # The headless connection manager's events, and its commands on the server's standard input.
        cls.cm = Lines(cls.server.stdout)
        registered = cls.rv.wait(lambda e: e.get("msg") == "register_pk" and e.get("id"), 30,
                                 what="the server's registration")
        cls.id = registered["id"]
        cls.viewer_home = app.Program()
        cls.viewer_home.set_options(options)
        # A desktop's own download folder, as xdg-user-dirs writes it.
        with open(os.path.join(cls.viewer_home.home, ".config", "user-dirs.dirs"), "w") as f:
            f.write('XDG_DOWNLOAD_DIR="$HOME/Scaricati"\n')
        os.makedirs(os.path.join(cls.viewer_home.home, "Scaricati"), exist_ok=True)

    @classmethod
    def tearDownClass(cls):
        cls.local.close()
        cls.remote.close()
        for f in cls.files:
            f.close()
        print(f"[ measured ] viewer_window: {time.monotonic() - cls.started:.1f} s", file=sys.stderr)

    def start_viewer(self, **env):
        viewer = subprocess.Popen([app.EXE, "--pellam-connect", self.id], env=self.viewer_home.env(self.local, **env),
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                  stderr=self.log("viewer.err"))
        self.local.procs.append(viewer)
        viewer.stdin.write(PASSWORD + "\n")
        viewer.stdin.flush()
        return viewer

    def logs(self):
        return "\nviewer:\n" + self.viewer_home.logs()[-4000:] + "\nserver:\n" + self.server_home.logs()[-4000:]

    def test_the_headless_viewer_sees_and_drives_the_remote_desktop(self):
        """The same road without the window: the picture put together from the tiles,
        and the input reaching the remote X server."""
        viewer = self.start_viewer(TARNOVEL_HEADLESS_VIEWER="1")
        events = Lines(viewer.stdout)
        send = lambda command: (viewer.stdin.write(json.dumps(command) + "\n"), viewer.stdin.flush())  # noqa: E731
        try:
            display = events.wait(lambda e: e.get("ev") == "display", 30, what="the remote display")
        except AssertionError as e:
            raise AssertionError(str(e) + self.logs())
        self.assertEqual((display["width"], display["height"]), REMOTE_SIZE)
        dumped = os.path.join(app.OUT, "headless-picture.png")
        best = 0.0
        deadline = time.monotonic() + 20
        while best < 30 and time.monotonic() < deadline:
            mark = len(events.seen)
            send({"cmd": "dump", "path": dumped})
            answer = events.wait(lambda e: e.get("ev") in ("dumped", "error"), start=mark, what="the dump")
            if answer["ev"] == "dumped":
                best = psnr(dumped, self.screen)
            if best < 30:
                time.sleep(0.3)  # the stream sharpens over its first frames
        print(f"[ measured ] headless picture against the remote screen: {best:.1f} dB", file=sys.stderr)
        self.assertGreaterEqual(best, 30.0)

        cx, cy = REMOTE_SIZE[0] // 2, REMOTE_SIZE[1] // 2
        send({"cmd": "mouse", "mask": 0, "x": cx, "y": cy})
        send({"cmd": "mouse", "mask": 1 + 8, "x": cx, "y": cy})
        send({"cmd": "mouse", "mask": 2 + 8, "x": cx, "y": cy})
        down = self.recorder.wait("button_down", 1)
        self.assertLessEqual(abs(down[2] - cx) + abs(down[3] - cy), 2, down)
        send({"cmd": "key", "code": "KeyA", "down": True})
        send({"cmd": "key", "code": "KeyA", "down": False})
        self.recorder.wait("key_down", 38)
        self.recorder.wait("key_up", 38)

        send({"cmd": "close"})
        self.assertEqual(viewer.wait(15), 0)

    def test_the_viewer_window_shows_and_drives_the_remote_desktop(self):
        """The window as a person uses it: the title, the remote picture on the canvas,
        a click and a key on the remote desktop, a reload, and the close."""
        inspector = f"127.0.0.1:{desk.free_port()}"
        # The headless viewer's log of the same role is no proof of the window's.
        shutil.rmtree(self.connect_logs(), ignore_errors=True)
        viewer = self.start_viewer(WEBKIT_INSPECTOR_SERVER=inspector)
        title = "Pellam-Tarnovel — " + self.id
        try:
            win = self.local.window(title, timeout=20)
        except AssertionError as e:
            raise AssertionError(f"{e} (viewer status {viewer.poll()})\n" + self.err_text("viewer.err")[-3000:])
        s = app.driver_session(self.local, self.viewer_home, target=inspector)
        try:
            self.canvas_matches_the_remote_screen(s)
            with self.subTest("the window's own log"):
                self.the_window_logs_its_road()
            self.keep_screenshots(win)
            self.input_reaches_the_remote_desktop(s)
            with self.subTest("the file panel"):
                self.files_move_both_ways(s)
            with self.subTest("a peer's entry '..'"):
                self.skipTest("a real server lists no '..', and the page shows no job it did not start; the "
                              "refusal through the same dispatcher: FileSession.ThePanelsUploadAndDownloadArrive"
                              "WholeAndAPeerNameOfDotDotIsRefused")
            s.refresh()
            wait_until(lambda: "visione già avviata" in s.execute_script("return document.body.textContent"),
                       what="the refused second start")
            self.local.screenshot(os.path.join(app.OUT, "viewer-reloaded.png"))
            self.local.delete_window(win["window"])
            self.assertEqual(viewer.wait(15), 0)
        finally:
            try:
                s.quit()
            except Exception:
                pass

    def test_what_the_viewer_says_when_the_remote_side_changes_under_it(self):
        """The remote monitor being viewed is removed: the window moves to the one left,
        with its picture. The link goes quiet: the window says so within seconds, and no
        longer once it is back. The local user over there ends the session while the
        file panel is open: the picture and the files end together, and both say so."""
        import signal
        w, h = REMOTE_SIZE
        left = 640

        def xrandr(*args):
            return subprocess.run(["/usr/bin/xrandr", "-display", self.remote.display, *args], timeout=20,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode

        self.assertEqual(xrandr("--setmonitor", "L", f"{left}/100x{h}/100+0+0", "screen",
                                "--setmonitor", "R", f"{w - left}/100x{h}/100+{left}+0", "none"), 0)
        self.addCleanup(xrandr, "--delmonitor", "L")
        self.addCleanup(xrandr, "--delmonitor", "R")
        inspector = f"127.0.0.1:{desk.free_port()}"
        mark = len(self.cm.seen)
        viewer = self.start_viewer(WEBKIT_INSPECTOR_SERVER=inspector)
        win = self.local.window("Pellam-Tarnovel — " + self.id, timeout=20)
        s = app.driver_session(self.local, self.viewer_home, target=inspector)
        size = lambda: s.execute_script(  # noqa: E731
            "const c = document.querySelector('[data-testid=\"screen\"]'); return c ? [c.width, c.height] : null")
        monitors = lambda: s.execute_script(  # noqa: E731
            "return document.querySelectorAll('[aria-label=\"Schermi\"] button').length")
        # The yellow square of the remote picture, on the left monitor, drawn on the canvas.
        yellow = lambda: s.execute_script(  # noqa: E731
            "const c = document.querySelector('[data-testid=\"screen\"]');"
            "const p = c.getContext('2d').getImageData(120, 440, 1, 1).data; return p[0] > 150 && p[2] < 100")

        def shot(name):
            app.painted(s)
            self.local.screenshot(os.path.join(app.OUT, name))

        try:
            wait_until(lambda: app.button(s, "2"), 30, what="the second monitor's button").click()
            wait_until(lambda: size() == [w - left, h], 15, what="the second monitor's picture")
            shot("viewer-monitor-2.png")
            self.assertEqual(xrandr("--delmonitor", "R"), 0)
            try:
                wait_until(lambda: monitors() == 0 and size() == [left, h] and yellow(), 15,
                           what="the move to the monitor that is left, with its picture")
            finally:
                shot("viewer-monitor-removed.png")

            os.kill(self.server.pid, signal.SIGSTOP)
            try:
                quiet = wait_until(lambda: app.text_of(s, "quiet"), 10, what="the quiet link said")
                shot("viewer-quiet-link.png")
            finally:
                os.kill(self.server.pid, signal.SIGCONT)
            self.assertTrue(quiet.startswith("Dal PC remoto non arriva nulla da "), quiet)
            wait_until(lambda: app.text_of(s, "quiet") == "", 10, what="the link back")

            app.button(s, "File").click()
            wait_until(lambda: app.text_of(s, "path"), 30, what="the remote folder in the panel")
            shown = self.cm.wait(lambda e: e.get("ev") == "add" and e["client"].get("authorized")
                                 and not e["client"].get("is_file_transfer"), start=mark, what="the session shown")
            self.server.stdin.write(json.dumps({"cmd": "close", "id": shown["client"]["id"]}) + "\n")
            self.server.stdin.flush()
            try:
                wait_until(lambda: app.text_of(s, "failure") and app.text_of(s, "files-notice"), 15,
                           what="the picture and the files both ended")
            finally:
                shot("viewer-ended-over-there.png")
            self.assertEqual(app.text_of(s, "failure"), "Chiusa manualmente dal dispositivo remoto")
            self.assertEqual(app.text_of(s, "files-notice"), "Chiusa manualmente dal dispositivo remoto")
            self.local.delete_window(win["window"])
            self.assertEqual(viewer.wait(15), 0)
        finally:
            try:
                s.quit()
            except Exception:
                pass

    def start_spare(self, **env):
        """A spare as the main window starts it: its order comes on standard input,
        and it says "ready" on standard output once its page waits for it."""
        spare = subprocess.Popen([app.EXE, "--pellam-spare"], env=self.viewer_home.env(self.local, **env),
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                 stderr=self.log("spare.err"))
        self.local.procs.append(spare)
        return spare

    def wait_ready(self, spare):
        said = []
        reader = threading.Thread(target=lambda: said.append(spare.stdout.readline()), daemon=True)
        reader.start()
        reader.join(30)
        if said != ["ready\n"]:
            raise AssertionError(f"the spare said {said!r} (status {spare.poll()})\n" +
                                 self.err_text("spare.err")[-3000:])

    def web_processes(self, pid):
        found = []
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                for child in f.read().split():
                    try:
                        with open(f"/proc/{child}/comm") as c:
                            if c.read().startswith("WebKit"):
                                found.append(int(child))
                    except OSError:
                        pass
        return found

    def test_a_spare_viewer_waits_hidden_and_shows_the_remote_desktop_when_ordered(self):
        """Started ahead, the spare holds a loaded page, shows no window and asks the
        rendezvous server nothing; its order (the id line, the password line) shows the
        remote picture on the X display."""
        inspector = f"127.0.0.1:{desk.free_port()}"
        before = len(self.rv.seen)
        spare = self.start_spare(WEBKIT_INSPECTOR_SERVER=inspector)
        self.wait_ready(spare)
        asked = len(self.rv.seen)
        self.assertFalse(any(w["mapped"] for w in self.local.windows() if w["title"].startswith("Pellam-Tarnovel")),
                         self.local.windows())
        title = "Pellam-Tarnovel — " + self.id
        spare.stdin.write(self.id + "\n" + PASSWORD + "\n")
        spare.stdin.flush()
        win = wait_until(lambda: next((w for w in self.local.windows() if w["title"] == title and w["mapped"]), None),
                         20, what="the ordered spare's window")
        self.assertEqual([e for e in self.rv.seen[before:asked] if e.get("id") == self.id and e.get("msg") != "register_pk"],
                         [], "the spare asked for its peer before its order")
        s = app.driver_session(self.local, self.viewer_home, target=inspector)
        try:
            self.canvas_matches_the_remote_screen(s)
            self.screen_matches_the_canvas(s, win)
            self.local.delete_window(win["window"])
            self.assertEqual(spare.wait(15), 0)
        finally:
            try:
                s.quit()
            except Exception:
                pass

    def screen_matches_the_canvas(self, s, win):
        """The picture on the X display itself, not only in the page: the canvas's
        place on the screen, read back and compared with the remote screen."""
        from PIL import Image
        box = s.execute_script("const r = document.querySelector('[data-testid=\"screen\"]').getBoundingClientRect();"
                               "return [r.left, r.top, r.width, r.height]")
        whole = os.path.join(app.OUT, "spare-screen.png")
        self.local.screenshot(whole)
        x, y = win["x"] + int(box[0]), win["y"] + int(box[1])
        shot = Image.open(whole).convert("RGB").crop((x, y, x + int(box[2]), y + int(box[3])))
        shown = os.path.join(app.OUT, "spare-picture.png")
        shot.resize(REMOTE_SIZE, Image.BILINEAR).save(shown)
        best = psnr(shown, self.screen)
        print(f"[ measured ] spare's X display against the remote screen: {best:.1f} dB", file=sys.stderr)
        self.assertGreaterEqual(best, 25.0)

    def test_a_spare_ends_with_its_parent_and_on_a_bad_order(self):
        """Its standard input's end is its parent's: the spare and its web process end
        at once. A bad order ends it with a clear error, not a crash."""
        spare = self.start_spare()
        self.wait_ready(spare)
        web = self.web_processes(spare.pid)
        self.assertTrue(web, "no web process below the ready spare")
        spare.stdin.close()
        self.assertEqual(spare.wait(5), 0)
        wait_until(lambda: not any(os.path.exists(f"/proc/{p}") and not app._zombie(p) for p in web), 10,
                   what="the spare's web process to end")
        for order, error in (("\n" + PASSWORD + "\n", "spare viewer order: no peer id"),
                             (self.id + "\n", "spare viewer order: no password line"),
                             (self.id + "\n\udcff\n", "spare viewer order: not UTF-8 text")):
            with self.subTest(error=error):
                mark = len(self.err_text("spare.err"))
                spare = self.start_spare()
                spare.stdin.buffer.write(order.encode("utf-8", "surrogateescape"))
                spare.stdin.close()
                self.assertEqual(spare.wait(15), 2)
                self.assertIn(error, self.err_text("spare.err")[mark:])

    def connect_logs(self):
        return os.path.join(self.viewer_home.home, ".local", "share", "logs", "PellamTarnovel", "pellam-connect")

    def the_window_logs_its_road(self):
        """The window process keeps a log of its own role, as every process does."""
        folder = self.connect_logs()
        names = [n for n in os.listdir(folder) if n.endswith("_rCURRENT.log")] if os.path.isdir(folder) else []
        text = ""
        for name in names:
            with open(os.path.join(folder, name), errors="replace") as f:
                text += f.read()
        self.assertIn(f"Connected to {self.id} over ", text, f"the window's log in {folder}: {names}")

    def err_text(self, name):
        for f in self.files:
            f.flush()
        with open(os.path.join(app.OUT, name), errors="replace") as f:
            return f.read()

    def canvas_png(self, s, path):
        url = s.execute_script(
            "const c = document.querySelector('[data-testid=\"screen\"]'); return c ? c.toDataURL('image/png') : null")
        if not url:
            return False
        with open(path, "wb") as f:
            f.write(base64.b64decode(url.split(",", 1)[1]))
        return True

    def canvas_matches_the_remote_screen(self, s):
        picture = os.path.join(app.OUT, "canvas.png")
        size = lambda: s.execute_script(  # noqa: E731
            "const c = document.querySelector('[data-testid=\"screen\"]'); return c ? [c.width, c.height] : null")
        try:
            wait_until(lambda: size() == list(REMOTE_SIZE), 30, what="the remote picture on the canvas")
        except AssertionError:
            self.local.screenshot(os.path.join(app.OUT, "viewer-no-picture.png"))
            raise AssertionError(f"canvas {size()}, overlay {app.text_of(s, 'overlay')!r}" + self.logs())
        best = 0.0
        deadline = time.monotonic() + 20
        while best < 30 and time.monotonic() < deadline:
            if self.canvas_png(s, picture):
                best = psnr(picture, self.screen)
            if best < 30:
                time.sleep(0.3)  # the stream sharpens over its first frames
        print(f"[ measured ] canvas against the remote screen: {best:.1f} dB", file=sys.stderr)
        self.assertGreaterEqual(best, 30.0)

    def keep_screenshots(self, win):
        """The whole local screen, and the window alone, small: the README's picture
        when scripts/readme-screenshot runs this test."""
        from PIL import Image
        whole = os.path.join(app.OUT, "viewer-window-screen.png")
        self.local.screenshot(whole)
        shot = Image.open(whole).convert("RGB")
        shot = shot.crop((win["x"], win["y"], win["x"] + win["width"], win["y"] + win["height"]))
        shot.save(os.path.join(app.OUT, "viewer-window.png"))
        small = shot.resize((shot.width * 3 // 4, shot.height * 3 // 4), Image.LANCZOS).quantize(256)
        small.save(os.path.join(app.OUT, "viewer-window-small.png"), optimize=True)
        with open(os.path.join(app.OUT, "viewer-window-small.png"), "rb") as f:
            data = f.read()
        self.assertLessEqual(len(data), 300 * 1024)

    def input_reaches_the_remote_desktop(self, s):
        from selenium.webdriver.common.action_chains import ActionChains
        canvas = s.find_element("css selector", '[data-testid="screen"]')
        mark = len(self.recorder.events)
        ActionChains(s).move_to_element(canvas).click().perform()
        down = self.recorder.wait("button_down", 1, start=mark)
        cx, cy = REMOTE_SIZE[0] // 2, REMOTE_SIZE[1] // 2
        # The canvas is drawn scaled to fit: one window pixel may span two remote ones.
        self.assertLessEqual(abs(down[2] - cx) + abs(down[3] - cy), 4, down)
        self.recorder.wait("button_up", 1, start=mark)
        ActionChains(s).key_down("a").key_up("a").perform()
        self.recorder.wait("key_down", 38, start=mark)
        self.recorder.wait("key_up", 38, start=mark)
        # A key a person presses on the window, which the window sends on itself.
        xdotool = lambda *a: subprocess.run(["/usr/bin/xdotool", *a], env={**os.environ, **self.local.env},  # noqa: E731
                                            check=True)
        mark = len(self.recorder.events)
        xdotool("key", "b")
        self.recorder.wait("key_down", 56, start=mark)
        self.recorder.wait("key_up", 56, start=mark)
        # Typed into the chat, keys stay in the page.
        app.button(s, "Chat").click()
        field = wait_until(lambda: s.find_elements("css selector", 'input[placeholder="Scrivi un messaggio…"]'),
                           what="the chat field")[0]
        field.click()
        mark = len(self.recorder.events)
        xdotool("sleep", "0.2", "type", "c")
        wait_until(lambda: field.get_attribute("value") == "c", what="the typed letter in the chat field")
        time.sleep(0.5)
        self.assertNotIn(("key_down", 54), [tuple(e[:2]) for e in self.recorder.events[mark:]])
        app.button(s, "Chat").click()

    def files_move_both_ways(self, s):
        """An upload dropped on the window and a download from a row arrive byte for
        byte, through the panel's own file session."""
        from selenium.webdriver.common.action_chains import ActionChains
        app.button(s, "File").click()
        path = wait_until(lambda: app.text_of(s, "path"), 30, what="the remote folder in the panel")
        folder = os.path.join(path, "pt-transfer")
        os.makedirs(folder, exist_ok=True)
        down = os.path.join(folder, "down.bin")
        with open(down, "wb") as f:
            f.write(os.urandom(300_000))
        for more in ("asked.bin", "later.bin"):
            with open(os.path.join(folder, more), "wb") as f:
                f.write(os.urandom(50_000))
        local = tempfile.mkdtemp(prefix="pt-local-")
        up = os.path.join(local, "up.bin")
        with open(up, "wb") as f:
            f.write(os.urandom(200_000))
        answer = app.invoke(s, "viewer_download_dir")
        self.assertEqual(answer[0], "ok", answer)
        downloads = answer[1]
        self.assertEqual(downloads, os.path.join(self.viewer_home.home, "Scaricati"))

        app.button(s, "Aggiorna").click()
        row = wait_until(lambda: self.entry(s, "pt-transfer"), what="the new folder in the listing")
        row.find_element("xpath", "./button[normalize-space()='pt-transfer']").click()
        wait_until(lambda: app.text_of(s, "path") == folder, what="the folder opened")
        row = wait_until(lambda: self.entry(s, "down.bin"), what="the file in the listing")
        # The row's download button shows while the pointer is over the row.
        ActionChains(s).move_to_element(row).perform()
        ActionChains(s).move_to_element(row.find_element("css selector", '[aria-label="Scarica down.bin"]')).click().perform()
        self.wait_jobs(s, ["Fatto"], "the download done")
        self.assertEqual(sha256(os.path.join(downloads, "down.bin")), sha256(down))

        self.drop(s, up)
        self.wait_jobs(s, ["Fatto", "Fatto"], "the upload done")
        self.assertEqual(sha256(os.path.join(folder, "up.bin")), sha256(up))

        # A real drag from another program over X (XDND), as from a file manager.
        dragged = os.path.join(local, "dragged.bin")
        with open(dragged, "wb") as f:
            f.write(os.urandom(100_000))
        self.xdnd_drop(dragged)
        self.wait_jobs(s, ["Fatto", "Fatto", "Fatto"], "the dragged file uploaded")
        self.assertEqual(sha256(os.path.join(folder, "dragged.bin")), sha256(dragged))

        self.local.screenshot(os.path.join(app.OUT, "viewer-files.png"))
        self.download_folders_asked_and_found(s, folder)
        self.a_drop_on_the_picture_opens_the_panel(s, local, folder)

    def download_folders_asked_and_found(self, s, folder):
        """Without the desktop's download folder the row's button asks where, in a dialog
        open at home where a typed folder name takes the file; the desktop's folder named
        meanwhile is found by the next click."""
        from selenium.webdriver.common.action_chains import ActionChains
        home = self.viewer_home.home
        dirs = os.path.join(home, ".config", "user-dirs.dirs")
        os.rename(dirs, dirs + ".away")
        typed = os.path.join(home, "pt-typed")
        os.makedirs(typed, exist_ok=True)
        try:
            row = wait_until(lambda: self.entry(s, "asked.bin"), what="asked.bin in the listing")
            ActionChains(s).move_to_element(row).perform()
            ActionChains(s).move_to_element(row.find_element("css selector", '[aria-label="Scarica asked.bin"]')).click().perform()
            dialog = self.local.window("Dove scaricare «asked.bin»", timeout=15)
            self.local.screenshot(os.path.join(app.OUT, "viewer-download-dialog.png"))
            # A name without a folder is taken where the dialog stands: at home, not in "Recent".
            x, y = dialog["x"] + dialog["width"] // 2, dialog["y"] + dialog["height"] // 2
            subprocess.run(["/usr/bin/xdotool", "mousemove", str(x), str(y), "key", "ctrl+l", "sleep", "0.3",
                            "type", "pt-typed"], env={**os.environ, **self.local.env}, check=True)
            subprocess.run(["/usr/bin/xdotool", "sleep", "0.3", "key", "Return"], env={**os.environ, **self.local.env},
                           check=True)
            self.wait_jobs(s, ["Fatto"] * 4, "the download to the typed folder")
            self.assertEqual(sha256(os.path.join(typed, "asked.bin")), sha256(os.path.join(folder, "asked.bin")))
        finally:
            os.rename(dirs + ".away", dirs)
        row = wait_until(lambda: self.entry(s, "later.bin"), what="later.bin in the listing")
        ActionChains(s).move_to_element(row).perform()
        ActionChains(s).move_to_element(row.find_element("css selector", '[aria-label="Scarica later.bin"]')).click().perform()
        self.wait_jobs(s, ["Fatto"] * 5, "the download to the folder named meanwhile")
        self.assertEqual(sha256(os.path.join(home, "Scaricati", "later.bin")), sha256(os.path.join(folder, "later.bin")))

    def a_drop_on_the_picture_opens_the_panel(self, s, local, folder):
        """The panel closed, a file dragged onto the remote picture: the panel comes back
        with its earlier transfers and the file goes to the folder it shows."""
        app.button(s, "Chiudi il pannello").click()
        panel = s.find_element("css selector", 'aside[aria-label="File del PC remoto"]')
        wait_until(lambda: not panel.is_displayed(), what="the panel closed")
        dropped = os.path.join(local, "on-picture.bin")
        with open(dropped, "wb") as f:
            f.write(os.urandom(60_000))
        self.xdnd_drop(dropped)
        wait_until(lambda: panel.is_displayed(), what="the panel opened by the drop")
        self.wait_jobs(s, ["Fatto"] * 6, "the file dropped on the picture uploaded")
        self.assertEqual(sha256(os.path.join(folder, "on-picture.bin")), sha256(dropped))
        self.local.screenshot(os.path.join(app.OUT, "viewer-drop-on-picture.png"))

    def drop(self, s, path):
        """What a file manager's drag gives the page: the file's URI."""
        s.execute_script(
            "const t = new DataTransfer(); t.setData('text/uri-list', arguments[0]);"
            "for (const kind of ['dragenter', 'dragover', 'drop'])"
            "  window.dispatchEvent(new DragEvent(kind, {dataTransfer: t, bubbles: true, cancelable: true}));",
            "file://" + path)

    def xdnd_drop(self, path):
        """Presses on a GTK drag source's window, moves over the viewer window and lets
        go, through the X server's test extension: the XDND exchange is real."""
        from Xlib import X
        from Xlib.ext import xtest
        source = subprocess.Popen([desk.PYTHON, os.path.join(app.FIXTURES, "xdnd_source.py"), path],
                                  env={**os.environ, **self.local.env}, stdout=subprocess.PIPE, text=True,
                                  stderr=self.log("xdnd_source.err"))
        self.local.procs.append(source)
        self.assertEqual(source.stdout.readline().strip(), "ready")
        lines = desk.Lines(source.stdout)
        src = self.local.window("pt-drag-source")
        target = next(w for w in self.local.windows() if w["title"] == "Pellam-Tarnovel — " + self.id)
        x = self.local.x

        def move(px, py):
            xtest.fake_input(x, X.MotionNotify, x=px, y=py)
            x.sync()
            time.sleep(0.05)

        sx, sy = src["x"] + src["width"] // 2, src["y"] + src["height"] // 2
        move(sx, sy)
        xtest.fake_input(x, X.ButtonPress, 1)
        x.sync()
        # Past GTK's drag threshold, then across to the middle of the viewer's picture.
        tx, ty = target["x"] + target["width"] // 2, target["y"] + target["height"] // 2
        for i in range(1, 21):
            move(sx + (tx - sx) * i // 20, sy + (ty - sy) * i // 20)
        for _ in range(5):
            move(tx + 1, ty + 1)
            move(tx, ty)
        xtest.fake_input(x, X.ButtonRelease, 1)
        x.sync()
        try:
            wait_until(lambda: source.poll() is not None or lines.seen("end"), 15, what="the drag's end")
        except AssertionError:
            self.local.screenshot(os.path.join(app.OUT, "viewer-xdnd-stuck.png"))
            print("windows:", [(w["title"], w["x"], w["y"], w["width"], w["height"], w["mapped"]) for w in self.local.windows()], "source at", src, flush=True)
            raise
        self.local.screenshot(os.path.join(app.OUT, "viewer-xdnd-drop.png"))
        source.terminate()

    def entry(self, s, name):
        rows = [r for r in s.find_elements("css selector", '[data-testid="entries"] li')
                if r.get_attribute("data-name") == name]
        return rows[0] if rows else None

    def wait_jobs(self, s, states, what):
        try:
            wait_until(lambda: self.job_states(s) == states, 30, what=what)
        except AssertionError:
            self.local.screenshot(os.path.join(app.OUT, "viewer-files-failed.png"))
            jobs = s.execute_script("const j = document.querySelector('[data-testid=\"jobs\"]');"
                                    "return j ? j.textContent : ''")
            raise AssertionError(f"{what}: jobs {jobs!r}" + self.logs())

    def job_states(self, s):
        return s.execute_script(
            "return [...document.querySelectorAll('[data-testid=\"job-state\"]')].map(e => e.textContent.trim())")


def as_root(user):
    set_password(user)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    app.enter_box(as_root=as_root)
    app.EXE, app.OUT = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]])
