"""A private desktop for the window tests: an X server of its own, a private session
bus with a StatusNotifierWatcher standing in for the notification area, and the X
and D-Bus views a person's desktop would give of the program's windows and tray.

Everything it starts ends with `close`; nothing touches the caller's display or bus."""
import json
import os
import select
import shutil
import socket
import subprocess
import sys
import queue
import tempfile
import threading
import time

import dbus
from Xlib import X, display as xdisplay, protocol

HERE = os.path.dirname(os.path.abspath(__file__))
WATCHER = os.path.join(HERE, "..", "fixtures", "sni_watcher.py")
PYTHON = "/usr/bin/python3"


_held_ports = []


def free_port():
    """A TCP port held until this process ends: bound with address reuse and never
    listening, so that the program given it (which binds with address reuse too) can
    listen there, while no other bind of the machine takes it meanwhile. A port picked
    and let go at once could go to another test's program, whose listen then fails."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", 0))
    _held_ports.append(s)
    return s.getsockname()[1]


def enter_box(flag, tools, skip):
    """Re-runs the calling script as root in a private mount namespace (marked by the
    variable `flag`), with a tmpfs /tmp and /etc overlaid by a writable layer in it;
    `skip(why)` ends the test when that cannot be done."""
    if os.environ.get(flag) != "1":
        if os.geteuid() != 0:
            skip("needs root for a private /tmp and a user of its own")
        for tool in ("/usr/bin/unshare", *tools):
            if not os.access(tool, os.X_OK):
                skip(tool + " is missing")
        env = dict(os.environ, **{flag: "1"})
        r = subprocess.run(["/usr/bin/unshare", "-m", "--propagation", "private", sys.executable, *sys.argv], env=env)
        sys.exit(r.returncode)
    # A checkout or build tree under /tmp must stay visible under the box's own /tmp.
    keep = set()
    for p in (sys.argv[0], os.getcwd(), *sys.argv[1:]):
        parts = os.path.realpath(p).split("/")
        if len(parts) > 2 and parts[1] == "tmp":
            keep.add(parts[2])
    # /mnt holds the outer /tmp inside this mount namespace only.
    holder = "/mnt"
    if keep:
        subprocess.run(["mount", "--bind", "/tmp", holder], check=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", "/tmp"], check=True)
    for name in keep:
        os.makedirs("/tmp/" + name)
        subprocess.run(["mount", "--bind", os.path.join(holder, name), "/tmp/" + name], check=True)
    overlay("/etc")


def overlay(path):
    """`path` writable inside the box, its changes kept in the box's /tmp."""
    name = path.strip("/").replace("/", "-")
    up, work = f"/tmp/{name}-up", f"/tmp/{name}-work"
    os.makedirs(up)
    os.makedirs(work)
    subprocess.run(["mount", "-t", "overlay", "overlay", "-o", f"lowerdir={path},upperdir={up},workdir={work}", path],
                   check=True)


_held_uids = []


def _uid_in_use(uid):
    import pwd
    try:
        pwd.getpwuid(uid)
        return True
    except KeyError:
        pass
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("Uid:"):
                        if str(uid) in line.split()[1:]:
                            return True
                        break
        except OSError:
            pass
    return False


def claim_uid(name):
    """A uid for a box user that no other box holds, kept until this process ends.
    The program ends and counts its processes by uid, and boxes share the machine's
    processes: two copies of one script (two CI runs on one machine) must differ too.
    The claim is an abstract socket's name, so it is atomic and goes with the process."""
    import zlib
    script = os.path.basename(sys.argv[0]).encode()
    start = zlib.crc32(script + name.encode()) % 20000
    for step in range(20000):
        uid = 20000 + (start + step) % 20000
        claim = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            claim.bind(f"\0pellamtarnovel-test-uid-{uid}")
        except OSError:
            claim.close()
            continue
        # A user left by a box that was killed still owns its processes.
        if _uid_in_use(uid):
            claim.close()
            continue
        _held_uids.append(claim)
        return uid
    raise RuntimeError("no free uid for a box user")


def add_user(name, home):
    """A system user made inside the box only (its /etc is an overlay), with its home,
    on a uid of its own (`claim_uid`)."""
    import pwd
    uid = claim_uid(name)
    # Tests outside boxes add users to the host's /etc at the same time; their
    # lock files show through the overlay, but this /etc is the box's own.
    for db in ("passwd", "shadow", "group", "gshadow", "subuid", "subgid"):
        try:
            os.remove(f"/etc/{db}.lock")
        except FileNotFoundError:
            pass
    subprocess.run(["/usr/sbin/useradd", "--system", "-M", "-u", str(uid), "-U", "-d", home, "-s", "/bin/sh", name],
                   check=True)
    user = pwd.getpwnam(name)
    os.makedirs(home, mode=0o700)
    os.chown(home, user.pw_uid, user.pw_gid)
    return user


# The modules beside the executable (the program opens them from its own folder):
# the window framework's and the privilege helper's dialogs; a copy of the program
# needs them too.
MODULES = ("libpellamtarnovel_webview.so", "libpellamtarnovel_gtk_sudo.so")


def copy_program(exe, to):
    shutil.copy2(exe, to)
    for name in MODULES:
        module = os.path.join(os.path.dirname(os.path.abspath(exe)), name)
        if os.path.exists(module):
            shutil.copy2(module, os.path.join(os.path.dirname(to), name))


def wait_until(check, timeout=15.0, step=0.05, what="the condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(step)


class Lines:
    """A child's output, line by line, as it comes. select() on the pipe does not see
    a line that an earlier readline() took into the file's buffer together with the
    line before it (two lines written at once, as under load), so a thread reads the
    lines through the same file and the test takes them from a queue."""

    def __init__(self, stream):
        self._queue = queue.Queue()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in iter(stream.readline, ""):
            self._queue.put(line)
        self._queue.put(None)

    def get(self, timeout=0.05):
        """The next line, or "" when none came within `timeout`; EOFError at the end."""
        try:
            line = self._queue.get(timeout=timeout)
        except queue.Empty:
            return ""
        if line is None:
            self._queue.put(None)
            raise EOFError("the output ended")
        return line

    def seen(self, word, timeout=0.05):
        """Whether a line that is `word` came (the lines before it are taken)."""
        try:
            while line := self.get(timeout):
                if line.strip() == word:
                    return True
        except EOFError:
            pass
        return False


class Desk:
    def __init__(self, size="800x600", more_screens=(), tray=True):
        """`more_screens`: sizes of further X screens, each a display of its own to the capture;
        `tray`: False for a desktop without a notification area (no StatusNotifierWatcher,
        no XEmbed tray)."""
        self.dir = tempfile.mkdtemp(prefix="pt-desk-")
        self.procs = []
        screens = []
        for i, s in enumerate((size, *more_screens)):
            screens += ["-screen", str(i), s + "x24"]
        self.xvfb = subprocess.Popen(
            ["/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset", *screens],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.procs.append(self.xvfb)
        ready, _, _ = select.select([self.xvfb.stdout], [], [], 20)
        if not ready:
            raise AssertionError("Xvfb did not start")
        self.display = ":" + self.xvfb.stdout.readline().decode().strip()
        bus = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1",
                              "--address=unix:path=" + os.path.join(self.dir, "bus")],
                             capture_output=True, text=True, check=True).stdout.split()
        self.bus_address, self.bus_pid = bus[0], int(bus[1])
        self.env = {
            "DISPLAY": self.display,
            "DBUS_SESSION_BUS_ADDRESS": self.bus_address,
            "NO_AT_BRIDGE": "1",
            "GDK_BACKEND": "x11",
            "XDG_RUNTIME_DIR": self.mkdir("runtime", 0o700),
            "PATH": "/usr/bin:/bin:/usr/sbin:/sbin",
            "LANG": "C.UTF-8",
            # Without a GPU the composited page never reaches the X server's own
            # pixels, which the screenshots read.
            "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
        }
        self.watcher = None
        if tray:
            self.watcher = subprocess.Popen([PYTHON, WATCHER], env={**os.environ, **self.env}, stdout=subprocess.PIPE,
                                            text=True)
            self.procs.append(self.watcher)
            if self.watcher.stdout.readline().strip() != "ready":
                raise AssertionError("the StatusNotifierWatcher did not start")
            self.watcher_lines = Lines(self.watcher.stdout)
        # A sanitizer build's settings reach the programs under test. Their windows'
        # libraries keep no frame pointers: an allocation's whole stack is unwound,
        # so that what GLib's own initialisers keep (its first quark block, which it
        # leaves behind on purpose when the table grows) is told from a leak of ours.
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "ASAN_SYMBOLIZER_PATH"):
            if name in os.environ:
                self.env[name] = os.environ[name]
        if "ASAN_OPTIONS" in self.env:
            self.env["ASAN_OPTIONS"] += ":fast_unwind_on_malloc=0"
        self.x = xdisplay.Display(self.display)
        self.bus = dbus.bus.BusConnection(self.bus_address)

    def start_bare_wm(self):
        """A window manager that minimises by taking windows off the screen and shows
        them nowhere else (no task bar, no tray): stop it with `stop`."""
        wm = subprocess.Popen([PYTHON, os.path.join(HERE, "..", "fixtures", "iconify_wm.py")],
                              env={**os.environ, **self.env}, stdout=subprocess.PIPE, text=True)
        self.procs.append(wm)
        if wm.stdout.readline().strip() != "ready":
            raise AssertionError("the bare window manager did not start")
        return wm

    @staticmethod
    def stop(proc):
        if proc.poll() is None:
            proc.kill()
        proc.wait()

    def mkdir(self, name, mode=0o755):
        path = os.path.join(self.dir, name)
        os.makedirs(path, mode=mode, exist_ok=True)
        return path

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.kill()
            p.wait()
        try:
            os.kill(self.bus_pid, 9)
        except ProcessLookupError:
            pass
        shutil.rmtree(self.dir, ignore_errors=True)

    # X: the program's top-level windows as a window manager would see them.
    def windows(self):
        root = self.x.screen().root
        found = []
        for w in root.query_tree().children:
            try:
                attrs = w.get_attributes()
                name = w.get_full_property(self.x.intern_atom("_NET_WM_NAME"), 0)
                title = name.value.decode() if name else (w.get_wm_name() or "")
                geo = w.get_geometry()
                if attrs.override_redirect or not title:
                    continue
                found.append({"window": w, "title": title, "mapped": attrs.map_state == X.IsViewable,
                              "x": geo.x, "y": geo.y, "width": geo.width, "height": geo.height})
            except Exception:  # a window that went away meanwhile
                continue
        return found

    def window(self, title, timeout=15.0):
        return wait_until(lambda: next((w for w in self.windows() if w["title"] == title), None), timeout,
                          what=f"a window titled {title!r}")

    def mapped(self, title):
        return any(w["mapped"] for w in self.windows() if w["title"] == title)

    def delete_window(self, win):
        """What a window manager's close button sends: WM_DELETE_WINDOW."""
        protocols = self.x.intern_atom("WM_PROTOCOLS")
        delete = self.x.intern_atom("WM_DELETE_WINDOW")
        event = protocol.event.ClientMessage(window=win, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
        win.send_event(event)
        self.x.flush()

    def screenshot(self, path):
        subprocess.run(["import", "-display", self.display, "-window", "root", path], check=False,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    # The notification area: the items the watcher saw, their properties and menus.
    def tray_items(self, timeout=15.0):
        items = []

        def more():
            try:
                line = self.watcher_lines.get()
            except EOFError:
                raise AssertionError("the StatusNotifierWatcher ended")
            if line:
                items.append(json.loads(line))
            return items

        return wait_until(more, timeout, step=0, what="a tray item")

    def tray_item(self, item):
        obj = self.bus.get_object(item["service"], item["path"])
        props = obj.GetAll("org.kde.StatusNotifierItem", dbus_interface=dbus.PROPERTIES_IFACE)
        return {str(k): v for k, v in props.items()}

    def tray_menu(self, item):
        """[(id, label)] of the item's menu, top level."""
        props = self.tray_item(item)
        menu = self.bus.get_object(item["service"], str(props["Menu"]), introspect=False)

        # The menu's object is put on the bus apart from the item, and can come a
        # moment after the item is announced: a host waits for it as well.
        def ask():
            try:
                return menu.GetLayout(0, -1, ["label"], dbus_interface="com.canonical.dbusmenu")
            except dbus.exceptions.DBusException as e:
                if e.get_dbus_name() != "org.freedesktop.DBus.Error.UnknownMethod":
                    raise
                return None

        _, layout = wait_until(ask, 5, what="the tray item's menu on the bus")
        entries = []
        for child in layout[2]:
            cid, cprops = int(child[0]), child[1]
            entries.append((cid, str(cprops.get("label", "")).replace("_", "")))
        return entries

    def tray_click(self, item, entry_id):
        props = self.tray_item(item)
        menu = self.bus.get_object(item["service"], str(props["Menu"]))
        try:
            menu.Event(entry_id, "clicked", dbus.String("", variant_level=1), dbus.UInt32(0),
                       dbus_interface="com.canonical.dbusmenu")
        except dbus.exceptions.DBusException as e:
            # An entry that ends the program ("Esci") may end it before the answer.
            if e.get_dbus_name() != "org.freedesktop.DBus.Error.NoReply":
                raise
