#!/usr/bin/python3
"""The built release artefacts end to end, as a person installs, runs, updates and
removes them: in private mount, PID and network namespaces, with /etc, /usr and /var
overlaid (a private root whose changes vanish with the box), pkexec and polkitd on a
private system bus, and stand-ins for systemctl and loginctl (systemd is not PID 1).

Usage: test_release.py BUILD_DIR OUTPUT_DIR [unittest args]
BUILD_DIR/release holds what scripts/package made from the tree, and
BUILD_DIR/release/testkeyed the AppImage of the test-keyed program (scripts/package
--program BUILD_DIR/pellamtarnovel_testkeys --out BUILD_DIR/release/testkeyed
--appimage-only), whose updater reads its feed from the environment.
Exit 77 when the box cannot be made (not root, or a tool is missing)."""
import glob
import json
import os
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "fixtures")
sys.path.insert(0, os.path.join(HERE, "..", "gui"))
POLKITD = "/usr/lib/polkit-1/polkitd"
USER = "ptrelease"
REFUSED_USER = "ptrelease2"
BOX_FLAG = "PT_RELEASE_BOX"
INSTALL_DIR = "/opt/pellamtarnovel"
INSTALLED_EXE = INSTALL_DIR + "/app/usr/bin/pellam-tarnovel-client"
UNIT_FILE = "/etc/systemd/system/pellamtarnovel.service"
DESKTOP_FILE = "/usr/local/share/applications/pellamtarnovel.desktop"
PACKAGE_EXE = "/usr/lib/pellamtarnovel/pellam-tarnovel-client"
MANAGED_BY_PACKAGE = ("Il client è installato dal pacchetto del sistema: si aggiorna e si rimuove con il gestore dei "
                      "pacchetti (sudo apt upgrade, sudo apt remove pellamtarnovel)")
FROM_PACKAGE_MANAGER = "Gli aggiornamenti arrivano dal gestore dei pacchetti del sistema"
TREE = os.path.join(HERE, "..", "..")
MODULES = ("libpellamtarnovel_webview.so", "libpellamtarnovel_gtk_sudo.so")
NO_FUSE = "/tmp/no-fuse"
BUILD = OUT = ""
POLKIT_RULE = """polkit.addRule(function(action, subject) {
    if (action.id != "org.freedesktop.policykit.exec") return polkit.Result.NOT_HANDLED;
    if (subject.user == "%s") return polkit.Result.YES;
    if (subject.user == "%s") return polkit.Result.NO;
});
""" % (USER, REFUSED_USER)


# The other user's side of the swapped-folder attack: squashfs-root and a link to the
# victim's folder exchange places in a loop, from the moment squashfs-root exists.
SWAPPER = """
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
os.chdir(sys.argv[1])
os.symlink(sys.argv[2], "link")
print("swapping", flush=True)
while True:
    libc.renameat2(-100, b"squashfs-root", -100, b"link", 2)
"""


def skip_all(why):
    print("SKIPPED: " + why)
    sys.exit(77)


def run(*args, **kw):
    return subprocess.run(args, check=True, **kw)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def dropping_to(user):
    def drop():
        os.setgroups([])
        os.setgid(user.pw_gid)
        os.setuid(user.pw_uid)
    return drop


def kill_installed():
    """Ends the installed program's processes, found by the file they run, and the
    update's restart of it that is still waiting (a shell whose last argument is the
    installed program). The box's PID namespace holds only this test's processes."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            exe = os.readlink(f"/proc/{pid}/exe")
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                last = f.read().rstrip(b"\0").split(b"\0")[-1].decode(errors="replace")
        except OSError:
            continue
        if exe.startswith(INSTALL_DIR + "/") or last.startswith(INSTALL_DIR + "/"):
            try:
                os.kill(int(pid), 9)
            except ProcessLookupError:
                pass


def enter_box():
    """Re-runs this script as PID 1 of fresh PID and network namespaces in a private
    mount namespace, then makes the box's /tmp, /etc, /usr, /var and /run its own."""
    tools = ("/usr/bin/unshare", "/usr/bin/pkexec", POLKITD, "/usr/bin/dbus-daemon", "/usr/bin/Xvfb",
             "/usr/sbin/useradd", "/usr/bin/dpkg", "/usr/bin/unsquashfs", "/usr/sbin/ip")
    if os.environ.get(BOX_FLAG) != "1":
        if os.geteuid() != 0:
            skip_all("needs root for the namespaces and a user of its own")
        for tool in tools:
            if not os.access(tool, os.X_OK):
                skip_all(tool + " is missing")
        shutil.rmtree(OUT, ignore_errors=True)
        os.makedirs(OUT)
        env = dict(os.environ, **{BOX_FLAG: "1"})
        r = subprocess.run(["/usr/bin/unshare", "-m", "-p", "-n", "-f", "--mount-proc", "--propagation", "private",
                            sys.executable, *sys.argv], env=env)
        sys.exit(r.returncode)
    import desk
    desk.enter_box(BOX_FLAG, tools, skip_all)
    desk.overlay("/usr")
    desk.overlay("/var")
    run("mount", "-t", "tmpfs", "-o", "mode=755", "tmpfs", "/opt")
    run("mount", "-t", "tmpfs", "-o", "mode=755", "tmpfs", "/run")
    run("/usr/sbin/ip", "link", "set", "lo", "up")


def artefact(pattern):
    found = glob.glob(os.path.join(BUILD, "release", pattern))
    if len(found) != 1:
        raise AssertionError(f"expected one {pattern} in {BUILD}/release, found {found}")
    return found[0]


class Release(unittest.TestCase):
    """One box for every test; each test leaves the system as it found it."""

    @classmethod
    def setUpClass(cls):
        import desk
        cls.desk = desk
        cls.version = read(os.path.join(BUILD, "version.txt")).decode().strip()
        cls.appimage_built = artefact(f"Pellam-Tarnovel-{cls.version}-x86_64.AppImage")
        cls.deb = artefact(f"pellamtarnovel_{cls.version}_amd64.deb")
        cls.testkeyed_built = artefact(f"testkeyed/Pellam-Tarnovel-{cls.version}-x86_64.AppImage")
        cls.procs = []
        cls.start_system_bus()
        cls.home = "/tmp/home-" + USER
        cls.user = desk.add_user(USER, cls.home)
        cls.tmp = os.path.join(cls.home, "tmp")
        cls.as_user(["mkdir", "-m", "700", cls.tmp], check=True)
        with open("/tmp/seat0", "w") as f:
            f.write(f"c7 {cls.user.pw_uid} {USER}\n")
        cls.other = desk.add_user(REFUSED_USER, "/tmp/home-" + REFUSED_USER)
        cls.as_user(["mkdir", "-m", "700", os.path.join(cls.other.pw_dir, "tmp")], user=cls.other, check=True)
        os.makedirs("/tmp/.X11-unix", mode=0o1777)
        os.chmod("/tmp/.X11-unix", 0o1777)
        cls.appimage = cls.give(cls.appimage_built, os.path.join(cls.home, "Pellam-Tarnovel.AppImage"))
        run("mount", "--bind", os.path.join(FIXTURES, "fake_systemctl"), "/usr/bin/systemctl")
        run("mount", "--bind", os.path.join(FIXTURES, "fake_loginctl"), "/usr/bin/loginctl")
        with open(NO_FUSE, "w"):
            pass
        # The second package run of the byte comparison (dpkg-deb's xz alone takes
        # seconds) goes on beside the other tests, in a mount namespace taken now, so
        # that nothing they mount later (a loader cache without a library, a noexec
        # /tmp) reaches it.
        cls.again = os.path.join("/tmp", "again")
        cls.again_log = os.path.join(OUT, "package-again.log")
        with open(cls.again_log, "w") as log:
            cls.again_run = subprocess.Popen(
                ["/usr/bin/unshare", "--mount", "--propagation", "private", os.path.join(TREE, "scripts/package"),
                 "--build", BUILD, "--out", cls.again, "--deb-only"],
                stdout=log, stderr=subprocess.STDOUT, start_new_session=True)

    @classmethod
    def tearDownClass(cls):
        if cls.again_run.poll() is None:
            os.killpg(cls.again_run.pid, 9)
            cls.again_run.wait()
        for p in reversed(cls.procs):
            p.kill()
            p.wait()

    @classmethod
    def start_system_bus(cls):
        os.makedirs("/run/dbus")
        os.makedirs("/etc/polkit-1/rules.d", exist_ok=True)
        with open("/etc/polkit-1/rules.d/00-pt-release.rules", "w") as f:
            f.write(POLKIT_RULE)
        bus = subprocess.Popen(["/usr/bin/dbus-daemon", "--system", "--nofork", "--nopidfile", "--print-address=1"],
                               stdout=subprocess.PIPE, text=True)
        cls.procs.append(bus)
        if not bus.stdout.readline().strip():
            raise AssertionError("the system bus did not start")
        with open(os.path.join(OUT, "polkitd.log"), "w") as log:
            cls.procs.append(subprocess.Popen([POLKITD, "--no-debug"], stdout=log, stderr=subprocess.STDOUT))
        cls.desk.wait_until(lambda: subprocess.run(
            ["/usr/bin/dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
             "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.PolicyKit1"],
            capture_output=True, text=True).stdout.strip().endswith("true"), what="polkitd on the system bus")

    @classmethod
    def as_user(cls, args, user=None, **kw):
        user = user or cls.user
        env = {"PATH": "/usr/bin:/bin", "HOME": user.pw_dir, "USER": user.pw_name, "LOGNAME": user.pw_name,
               "SHELL": "/bin/sh", "LANG": "C.UTF-8", "TMPDIR": os.path.join(user.pw_dir, "tmp"),
               **kw.pop("env", {})}
        # A variable given as None is not set at all.
        env = {k: v for k, v in env.items() if v is not None}
        kw.setdefault("capture_output", True)
        return subprocess.run(args, preexec_fn=dropping_to(user), env=env, text=True, **kw)

    @classmethod
    def give(cls, src, dst, user=None):
        user = user or cls.user
        shutil.copyfile(src, dst)
        os.chmod(dst, 0o755)
        os.chown(dst, user.pw_uid, user.pw_gid)
        return dst

    def tearDown(self):
        # Whatever a test installed goes, so that the next one starts from nothing.
        subprocess.run(["umount", "/dev/fuse"], capture_output=True)
        kill_installed()
        for name in os.listdir(self.tmp):
            shutil.rmtree(os.path.join(self.tmp, name), ignore_errors=True)
        shutil.rmtree(INSTALL_DIR, ignore_errors=True)
        for path in (UNIT_FILE, DESKTOP_FILE, "/tmp/systemctl.calls"):
            if os.path.exists(path):
                os.remove(path)

    def log(self, name, r):
        with open(os.path.join(OUT, name + ".log"), "a") as f:
            f.write(f"$ {r.args}\nexit {r.returncode}\n{r.stdout}{r.stderr}\n")

    def driver(self, *commands, appimage=None, env=None, user=None):
        """The command core (install, uninstall, update) through the test driver, one
        JSON answer per command."""
        env = dict(env or {})
        if appimage:
            env["APPIMAGE"] = appimage
        r = self.as_user([os.path.join(BUILD, "client/app/install_driver"), *commands], user=user, env=env, timeout=120)
        self.log("driver", r)
        self.assertEqual(r.returncode, 0, r.stderr)
        return [json.loads(line) for line in r.stdout.strip().splitlines()]

    def private_dirs(self):
        """What a run of the AppImage may leave in the temporary directory or mounted."""
        left = [n for n in os.listdir(self.tmp) if n.startswith((".mount_pellamtarnovel", ".pellamtarnovel"))]
        with open("/proc/mounts") as f:
            left += [line.split()[1] for line in f if "pellamtarnovel" in line.split()[1]]
        return left

    def without_fuse(self):
        # A file that is no device in its place: the runtime unpacks instead.
        run("mount", "--bind", NO_FUSE, "/dev/fuse")
        self.addCleanup(subprocess.run, ["umount", "/dev/fuse"], capture_output=True)

    def fuse_modes(self):
        modes = [("without FUSE", self.without_fuse)]
        if os.path.exists("/dev/fuse") and os.access("/usr/bin/fusermount3", os.X_OK):
            modes.append(("with FUSE", lambda: None))
        else:
            print("with FUSE: skipped, /dev/fuse or fusermount3 is absent", file=sys.stderr)
        return modes

    def systemctl_calls(self):
        try:
            with open("/tmp/systemctl.calls") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    # ---- the AppImage ----

    def test_appimage_holds_the_layout_and_no_host_library(self):
        work = os.path.join(self.tmp, "extract")
        self.as_user(["mkdir", work], check=True)
        r = self.as_user([self.appimage, "--appimage-extract"], cwd=work)
        self.assertEqual(r.returncode, 0, r.stderr)
        root = os.path.join(work, "squashfs-root")
        for path in ("AppRun", "usr/bin/pellam-tarnovel-client", "Pellam-Tarnovel.png",
                     "usr/share/applications/pellamtarnovel.desktop",
                     "usr/share/icons/hicolor/256x256/apps/pellamtarnovel.png",
                     "usr/share/icons/hicolor/48x48/apps/pellamtarnovel.png",
                     "usr/share/metainfo/it.pellamtarnovel.client.metainfo.xml"):
            self.assertTrue(os.path.isfile(os.path.join(root, path)), path)
        self.assertTrue(os.access(os.path.join(root, "AppRun"), os.X_OK))
        with open(os.path.join(root, "usr/share/pellamtarnovel/carried-libraries")) as f:
            carried = [line.split()[0] for line in f if line.strip()]
        self.assertEqual(sorted(os.listdir(os.path.join(root, "usr/lib"))), sorted([*MODULES, *carried]),
                         "the image carries the two modules and the libraries a default desktop lacks")
        self.assertEqual(read(os.path.join(root, "Pellam-Tarnovel.png"))[:8], b"\x89PNG\r\n\x1a\n")
        # Every library it names is on this system, from the package it names.
        with open(os.path.join(root, "usr/share/pellamtarnovel/host-libraries")) as f:
            needs = [line.split() for line in f if line.strip()]
        self.assertIn(["libwebkit2gtk-4.1.so.0", "libwebkit2gtk-4.1-0"], needs)
        for lib, package in needs:
            status = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package], capture_output=True, text=True)
            self.assertEqual(status.stdout, "install ok installed", f"{lib} from {package}")
        # The runtime's own libraries are those every Debian system has.
        r = subprocess.run(["objdump", "-p", self.appimage], capture_output=True, text=True, check=True)
        needed = sorted(line.split()[1] for line in r.stdout.splitlines() if line.strip().startswith("NEEDED"))
        self.assertEqual(needed, ["libc.so.6", "liblzma.so.5", "libz.so.1", "libzstd.so.1"])

    def test_version_answers_with_and_without_fuse(self):
        for mode, prepare in self.fuse_modes():
            with self.subTest(mode=mode):
                prepare()
                r = self.as_user([self.appimage, "--version"], timeout=60)
                self.log("version", r)
                self.assertEqual((r.returncode, r.stdout.strip()), (0, self.version), r.stderr)
                self.assertEqual(self.private_dirs(), [])
                subprocess.run(["umount", "/dev/fuse"], capture_output=True)

    def test_main_window_opens_with_and_without_fuse(self):
        for mode, prepare in self.fuse_modes():
            with self.subTest(mode=mode):
                prepare()
                shot = os.path.join(OUT, f"main window {mode}.png")
                r = self.as_user([sys.executable, os.path.join(HERE, "main_window.py"), os.path.join(self.tmp, "w.png"),
                                  self.appimage], timeout=120)
                self.log("main_window", r)
                if os.path.exists(os.path.join(self.tmp, "w.png")):
                    shutil.move(os.path.join(self.tmp, "w.png"), shot)
                self.assertIn("window", r.stdout.splitlines(), r.stderr)
                self.desk.wait_until(lambda: self.private_dirs() == [], timeout=20, what="the mount or tree to go")
                subprocess.run(["umount", "/dev/fuse"], capture_output=True)

    def test_a_missing_host_library_is_named_with_its_package(self):
        # The loader cache as a host without WebKitGTK would have it.
        real = subprocess.run(["/sbin/ldconfig", "-p"], capture_output=True, text=True, check=True).stdout
        fake = os.path.join("/tmp", "ldconfig")
        with open(fake + ".out", "w") as f:
            f.write("".join(line + "\n" for line in real.splitlines() if "libwebkit2gtk-4.1.so.0 " not in line))
        with open(fake, "w") as f:
            f.write(f"#!/bin/sh\ncat {fake}.out\n")
        os.chmod(fake, 0o755)
        run("mount", "--bind", fake, os.path.realpath("/sbin/ldconfig"))
        try:
            r = self.as_user([self.appimage, "--version"], timeout=60)
        finally:
            run("umount", os.path.realpath("/sbin/ldconfig"))
        self.assertEqual(r.returncode, 127)
        self.assertEqual(r.stdout, "")
        self.assertIn("libwebkit2gtk-4.1.so.0", r.stderr)
        self.assertIn("sudo apt install libwebkit2gtk-4.1-0", r.stderr)

    # ---- "Avvia con il computer" from the built AppImage ----

    def install_from_appimage(self):
        self.assertEqual(self.driver("tn_install", appimage=self.appimage), [{"ok": None}])

    def test_install_puts_the_image_in_place_and_the_service_starts_the_server(self):
        self.install_from_appimage()
        work = os.path.join(self.tmp, "tree")
        self.as_user(["mkdir", work], check=True)
        self.as_user([self.appimage, "--appimage-extract"], cwd=work, check=True)
        self.assertEqual(read(INSTALLED_EXE), read(os.path.join(work, "squashfs-root/usr/bin/pellam-tarnovel-client")))
        for name in MODULES:
            self.assertTrue(os.path.isfile(os.path.join(INSTALL_DIR, "app/usr/lib", name)), name)
        self.assertTrue(os.path.isfile(os.path.join(INSTALL_DIR, "app/Pellam-Tarnovel.png")))
        self.assertTrue(os.path.isfile(UNIT_FILE))
        template = read(os.path.join(TREE, "tools/release/pellamtarnovel.service")).decode()
        self.assertEqual(read(UNIT_FILE).decode(), template.replace("@EXEC@", INSTALLED_EXE).replace(
            "@DOCS@", "https://pellamtarnovel.it"), "the Debian package's unit is the one the installer writes")
        self.assertIn(f"Exec={INSTALLED_EXE}", read(DESKTOP_FILE).decode())
        self.assertEqual(self.systemctl_calls()[-2:], ["enable pellamtarnovel", "restart pellamtarnovel"])
        self.assertEqual(os.listdir(self.tmp), ["tree"], "nothing of the install is left in the temporary folder")
        r = subprocess.run([INSTALLED_EXE, "--version"], capture_output=True, text=True, timeout=30)
        self.assertEqual(r.stdout.strip(), self.version)
        self.service_starts_the_server()

    def service_starts_the_server(self):
        """The unit's command as systemd would run it, with the desktop user's session
        on seat0: it starts --server as that user."""
        with open("/tmp/seat0", "w") as f:
            f.write(f"c7 {self.user.pw_uid} {USER}\n")
        xvfb = subprocess.Popen(["/usr/bin/Xvfb", ":7", "-nolisten", "tcp", "-screen", "0", "320x240x24"],
                                preexec_fn=dropping_to(self.user), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        panel = os.path.join("/tmp", "bin", "xfce4-panel")
        os.makedirs(os.path.dirname(panel), exist_ok=True)
        shutil.copy("/bin/sleep", panel)
        xauthority = os.path.join(self.home, ".Xauthority")
        open(xauthority, "a").close()
        os.chown(xauthority, self.user.pw_uid, self.user.pw_gid)
        session = subprocess.Popen([panel, "600"], preexec_fn=dropping_to(self.user),
                                   env={"DISPLAY": ":7", "XAUTHORITY": xauthority, "HOME": self.home, "USER": USER})
        log = open(os.path.join(OUT, "service.log"), "wb")
        service = subprocess.Popen([INSTALLED_EXE, "--service"], stdin=subprocess.PIPE, stdout=log,
                                   stderr=subprocess.STDOUT, env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin",
                                                                  "HOME": "/root", "LANG": "C.UTF-8"})
        try:
            def server_as_user():
                for pid in filter(str.isdigit, os.listdir("/proc")):
                    try:
                        args = read(f"/proc/{pid}/cmdline").split(b"\0")
                        uid = os.stat(f"/proc/{pid}").st_uid
                    except OSError:
                        continue
                    if args[0].endswith(b"pellam-tarnovel-client") and b"--server" in args:
                        return uid
                return None
            uid = self.desk.wait_until(server_as_user, timeout=60, what="--server started by the service")
            self.assertEqual(uid, self.user.pw_uid)
        finally:
            for p in (service, session, xvfb):
                p.terminate()
            for p in (service, session, xvfb):
                try:
                    p.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
            log.close()
            kill_installed()

    def test_uninstall_removes_what_the_install_made(self):
        self.install_from_appimage()
        open("/tmp/systemctl.calls", "w").close()
        self.assertEqual(self.driver("tn_uninstall", appimage=self.appimage), [{"ok": None}])
        for path in (UNIT_FILE, DESKTOP_FILE, INSTALL_DIR):
            self.assertFalse(os.path.exists(path), path)
        self.assertEqual(self.systemctl_calls(), ["disable --now pellamtarnovel", "daemon-reload"])

    def test_install_without_unsquashfs_asks_for_nothing(self):
        # A pkexec that would only record its start: it must never be reached.
        fake = os.path.join("/tmp", "fake_pkexec")
        with open(fake, "w") as f:
            f.write("#!/bin/sh\ntouch /tmp/pkexec-started\nexit 0\n")
        os.chmod(fake, 0o755)
        hidden = os.path.join("/tmp", "not-unsquashfs")
        with open(hidden, "w"):
            pass
        run("mount", "--bind", fake, "/usr/bin/pkexec")
        run("mount", "--bind", hidden, "/usr/bin/unsquashfs")
        try:
            answer = self.driver("tn_install", appimage=self.appimage)
        finally:
            run("umount", "/usr/bin/unsquashfs")
            run("umount", "/usr/bin/pkexec")
        self.assertEqual(answer, [{"error": "unsquashfs non trovato: installa il pacchetto squashfs-tools "
                                            "(sudo apt install squashfs-tools) e riprova"}])
        self.assertFalse(os.path.exists("/tmp/pkexec-started"))
        self.assertFalse(os.path.exists(UNIT_FILE))

    # ---- the updater ----

    def start_feed(self, release):
        feed_dir = os.path.join("/tmp", "feed")
        shutil.rmtree(feed_dir, ignore_errors=True)
        # The feeds offer the release version raised once ("next").
        feed = subprocess.Popen([sys.executable, os.path.join(FIXTURES, "release_feed.py"), feed_dir, release,
                                 self.version],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (feed.stdin.close(), feed.wait(), feed.stdout.close()))
        ready = json.loads(feed.stdout.readline())
        os.chmod(feed_dir, 0o755)
        os.chmod(ready["ca"], 0o644)
        return ready

    def feed_env(self, ready, name):
        return {"PT_TEST_UPDATE_FEED": f"{ready['base']}/{name}/releases/latest/download/latest.json",
                "PT_TEST_UPDATE_KEY": ready["key"], "PT_TEST_UPDATE_CA": ready["ca"]}

    def test_update_replaces_the_running_appimage_and_starts_it(self):
        running = self.give(self.testkeyed_built, os.path.join(self.home, "Acme.AppImage"))
        newer = os.path.join("/tmp", "newer.AppImage")
        shutil.copyfile(self.testkeyed_built, newer)
        with open(newer, "ab") as f:
            f.write(b"\0" * 16)  # a different file, the same program
        ready = self.start_feed(newer)
        old = read(running)
        # The driver plays the running program's command core; the new file it starts
        # opens its main window on the desktop that main_window.py makes.
        r = self.as_user([sys.executable, os.path.join(HERE, "main_window.py"), "--any-process",
                          os.path.join(self.tmp, "u.png"), os.path.join(BUILD, "client/app/install_driver"),
                          "tn_update_check", "tn_update_install"],
                         env={**self.feed_env(ready, "hashed"), "APPIMAGE": running}, timeout=180)
        self.log("update", r)
        self.assertIn('{"ok":{"notes":"Correzioni","version":"%s"}}' % ready["next"], r.stdout)
        self.assertIn('{"ok":null}', r.stdout)
        self.assertIn("window", r.stdout.splitlines(), r.stderr)
        self.assertEqual(read(running), read(newer))
        self.assertEqual(os.stat(running).st_mode & 0o777, 0o755)
        # The swap kept the old file as the backup, and the new program, started in
        # main mode, removed it before it opened its window.
        self.assertNotEqual(old, read(running))
        self.assertFalse(os.path.exists(os.path.join(self.home, "Acme.update-old")))

    def test_a_tampered_update_is_refused_and_nothing_changes(self):
        running = self.give(self.testkeyed_built, os.path.join(self.home, "Acme.AppImage"))
        ready = self.start_feed(self.testkeyed_built)
        before = read(running)
        answers = self.driver("tn_update_check", "tn_update_install", appimage=running,
                              env=self.feed_env(ready, "tampered"))
        self.assertEqual(answers[1], {"error": "firma non valida: The signature verification failed"})
        self.assertEqual(read(running), before)
        self.assertEqual(sorted(n for n in os.listdir(self.home) if n.startswith("Acme")), ["Acme.AppImage"])

    def test_the_installed_copy_updates_through_the_installer(self):
        ready = self.start_feed(self.testkeyed_built)
        env = self.feed_env(ready, "hashed")
        # Refused by polkit: the prompt's cancel, and the download gone.
        other_tmp = os.path.join(self.other.pw_dir, "tmp")
        answers = self.driver("tn_update_check", "tn_update_install", env=env, user=self.other)
        self.assertEqual(answers, [{"ok": {"notes": "Correzioni", "version": ready["next"]}},
                                   {"error": "Autorizzazione annullata"}])
        self.assertEqual(os.listdir(other_tmp), [])
        self.assertFalse(os.path.exists(UNIT_FILE))
        # Allowed: the new image is installed system-wide and the staging folder goes.
        answers = self.driver("tn_update_check", "tn_update_install", env=env)
        self.assertEqual(answers[1], {"ok": None})
        self.assertEqual(os.listdir(self.tmp), [])
        self.assertTrue(os.path.isfile(UNIT_FILE))
        r = subprocess.run([INSTALLED_EXE, "--version"], capture_output=True, text=True, timeout=30)
        self.assertEqual(r.stdout.strip(), self.version)

    # ---- the Debian package ----

    def dpkg(self, *args):
        r = subprocess.run(["dpkg", *args], capture_output=True, text=True,
                           env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "DEBIAN_FRONTEND": "noninteractive"})
        self.log("dpkg", r)
        return r

    def test_debian_package_installs_starts_and_removes_cleanly(self):
        # The real systemctl: offline, it enables and disables by the unit files
        # (systemd is not running here, so the scripts start and stop nothing).
        run("umount", "/usr/bin/systemctl")
        self.addCleanup(run, "mount", "--bind", os.path.join(FIXTURES, "fake_systemctl"), "/usr/bin/systemctl")

        def tree():
            # The box's /usr/local shows the host's, which other work may change meanwhile.
            return set(subprocess.run(["find", "/etc", "/usr", "/var/lib/systemd", "-xdev", "-not", "-path",
                                       "/usr/local/*"], capture_output=True, text=True).stdout.splitlines())

        def made_here(path):
            # What other work on the host adds to /etc meanwhile (a test user's lock
            # file) shows through the overlays' lower layers; the box's own changes
            # are in their upper layers.
            top, _, rest = path.strip("/").partition("/")
            return os.path.lexists(os.path.join("/tmp", top + "-up", rest))
        before = tree()
        # A copy installed from the AppImage is in the way: the package does not go in beside it.
        os.makedirs(os.path.dirname(INSTALLED_EXE))
        open(INSTALLED_EXE, "w").close()
        r = self.dpkg("-i", self.deb)
        shutil.rmtree(INSTALL_DIR)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("installed from its AppImage (/opt/pellamtarnovel)", r.stderr)
        self.dpkg("--purge", "pellamtarnovel")

        r = self.dpkg("-i", self.deb)
        self.addCleanup(self.dpkg, "--purge", "pellamtarnovel")
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.as_user(["pellamtarnovel", "--version"], timeout=30)
        self.assertEqual((r.returncode, r.stdout.strip()), (0, self.version), r.stderr)
        self.assertTrue(os.path.isfile(PACKAGE_EXE))
        self.assertTrue(os.path.isfile("/etc/pam.d/pellamtarnovel"), "the terminal's PAM service")
        wants = "/etc/systemd/system/multi-user.target.wants/pellamtarnovel.service"
        self.assertTrue(os.path.islink(wants), "the service is enabled")
        r = subprocess.run(["systemd-analyze", "verify", "--man=no", "/lib/systemd/system/pellamtarnovel.service"],
                           capture_output=True, text=True)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertTrue(os.path.isfile("/usr/share/man/man1/pellamtarnovel.1.gz"), "the unit's documentation")
        for leftover in ("AppRun", ".DirIcon", "Pellam-Tarnovel.png", "app", "usr", "pellamtarnovel.desktop"):
            self.assertFalse(os.path.lexists(os.path.join("/usr/lib/pellamtarnovel", leftover)), leftover)

        # The window of the package's copy: the service as it is, and the in-app
        # installer and updater refusing to touch what the package manager owns.
        info, install, uninstall = self.driver("tn_info", "tn_install", "tn_uninstall", appimage=self.appimage)
        self.assertEqual((info["ok"]["install"], info["ok"]["unit"]), ("package", "enabled"))
        self.assertEqual(install, {"error": MANAGED_BY_PACKAGE})
        self.assertEqual(uninstall, {"error": MANAGED_BY_PACKAGE})
        ready = self.start_feed(self.testkeyed_built)
        answers = self.driver("tn_update_check", "tn_update_install", env=self.feed_env(ready, "hashed"))
        self.assertEqual(answers, [{"error": FROM_PACKAGE_MANAGER}, {"error": "Nessun aggiornamento da installare"}])
        self.assertFalse(os.path.exists(INSTALL_DIR))
        self.assertFalse(os.path.lexists(UNIT_FILE))
        self.assertTrue(os.path.isfile(PACKAGE_EXE))
        os.remove("/etc/systemd/system/multi-user.target.wants/pellamtarnovel.service")
        self.assertEqual(self.driver("tn_info")[0]["ok"]["unit"], "disabled")
        os.symlink("/lib/systemd/system/pellamtarnovel.service", wants)

        listed = subprocess.run(["dpkg", "-L", "pellamtarnovel"], capture_output=True, text=True,
                                check=True).stdout.split()
        r = self.dpkg("-r", "pellamtarnovel")
        self.assertEqual(r.returncode, 0, r.stderr)
        for path in listed:
            if path.startswith(("/usr/lib/pellamtarnovel", "/usr/bin/pellamtarnovel", "/lib/systemd/system/pellam",
                                "/usr/share/doc/pellamtarnovel")):
                self.assertFalse(os.path.lexists(path), path)
        # Removed, not purged: the administrator's choice (enabled) and the PAM file stay.
        self.assertTrue(os.path.lexists(wants), "remove keeps the service's state")
        self.assertTrue(os.path.isfile("/etc/pam.d/pellamtarnovel"))
        self.assertFalse(os.path.lexists(UNIT_FILE), "no mask left in the AppImage installation's place")
        r = self.dpkg("--purge", "pellamtarnovel")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sorted(p for p in tree() - before if made_here(p)), [], "everything the package made is gone")

    def test_two_package_runs_make_the_same_bytes(self):
        # The tree's artefacts again, elsewhere (the run started with the box): the
        # Debian package alone is compared here (the AppImage's image is made by the
        # same steps from the same files).
        self.assertEqual(self.again_run.wait(timeout=120), 0, read(self.again_log).decode())
        self.assertEqual(read(os.path.join(self.again, os.path.basename(self.deb))), read(self.deb))
        shutil.rmtree(self.again)

    # ---- one release version ----

    def test_one_release_version_names_everything_and_the_feed_raises_it_once(self):
        self.assertEqual(os.path.basename(self.deb), f"pellamtarnovel_{self.version}_amd64.deb")
        control = subprocess.run(["dpkg-deb", "-f", self.deb, "Version"], capture_output=True, text=True, check=True)
        self.assertEqual(control.stdout.strip(), self.version)
        r = self.as_user([self.appimage, "--version"], timeout=60)
        self.assertEqual(r.stdout.strip(), self.version)
        metainfo = subprocess.run(["dpkg-deb", "--fsys-tarfile", self.deb], capture_output=True, check=True).stdout
        self.assertIn(f'<release version="{self.version}"'.encode(), metainfo)
        # The feed at the running release offers nothing; raised once, it is offered and installs.
        running = self.give(self.testkeyed_built, os.path.join(self.home, "Acme.AppImage"))
        ready = self.start_feed(self.testkeyed_built)
        self.assertEqual(self.driver("tn_update_check", appimage=running, env=self.feed_env(ready, "current")),
                         [{"ok": None}])
        self.assertEqual(self.driver("tn_update_check", appimage=running, env=self.feed_env(ready, "hashed")),
                         [{"ok": {"notes": "Correzioni", "version": ready["next"]}}])
        # scripts/package refuses to publish a release the feed already serves.
        keys = os.path.join("/tmp", "keys")
        os.makedirs(keys, exist_ok=True)
        subprocess.run(["minisign", "-G", "-W", "-f", "-p", keys + "/k.pub", "-s", keys + "/k.sec"],
                       capture_output=True, check=True)
        with open(keys + "/latest.json", "w") as f:
            json.dump({"version": self.version, "platforms": {}}, f)
        r = subprocess.run([os.path.join(TREE, "scripts/package"), "--build", BUILD, "--out", keys,
                            "--feed-url", "https://example.invalid/releases/latest/download/latest.json",
                            "--public-key", keys + "/k.pub", "--secret-key", keys + "/k.sec",
                            "--published", keys + "/latest.json"], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 1)
        self.assertIn(f"release {self.version} is not newer than {self.version}", r.stderr)
        self.assertIn("Raise VERSION in project() of CMakeLists.txt", r.stderr)

    # ---- what the AppImage loads ----

    def test_every_library_is_in_the_image_or_on_a_default_desktop(self):
        work = os.path.join(self.tmp, "libs")
        self.as_user(["mkdir", work], check=True)
        self.as_user([self.appimage, "--appimage-extract"], cwd=work, check=True)
        root = os.path.join(work, "squashfs-root")
        with open(os.path.join(TREE, "tools/release/desktop-packages")) as f:
            desktop = {line.strip() for line in f if line.strip() and not line.startswith("#")}
        elves = [os.path.join(root, "usr/bin/pellam-tarnovel-client"),
                 *(os.path.join(root, "usr/lib", m) for m in MODULES)]
        # What the program opens at run time, by the names it opens.
        opened = ["libcurl.so.4", "libnice.so.10", "libpulse-simple.so.0"]
        cache = subprocess.run(["/sbin/ldconfig", "-p"], capture_output=True, text=True, check=True).stdout
        paths = {}
        for name in opened:
            path = [ln.rpartition("=> ")[2] for ln in cache.splitlines() if ln.strip().startswith(name + " ")][0]
            elves.append(path)
        for elf in elves:
            out = subprocess.run(["ldd", elf], capture_output=True, text=True, check=True).stdout
            for line in out.splitlines():
                parts = line.split()
                self.assertNotIn("not found", line, elf)
                if len(parts) >= 3 and parts[1] == "=>" and parts[2].startswith("/"):
                    paths[parts[0]] = parts[2]
        outside = {n: p for n, p in paths.items() if not os.path.realpath(p).startswith(root + "/")}
        forms = {}
        for p in outside.values():
            for form in (p, os.path.realpath(p), "/usr" + p, p.removeprefix("/usr"),
                         "/usr" + os.path.realpath(p), os.path.realpath(p).removeprefix("/usr")):
                forms[form] = p
        owners = subprocess.run(["dpkg-query", "-S", *forms], capture_output=True, text=True).stdout
        package = {}
        for line in owners.splitlines():
            pkgs, _, form = line.partition(": ")
            if form in forms:
                package.setdefault(forms[form], pkgs.split(",")[0].split(":")[0])
        missing = sorted(f"{n} ({package.get(p, 'no package')})" for n, p in outside.items()
                         if package.get(p) not in desktop)
        self.assertEqual(missing, [], "loaded from the host but not on a default Debian 12 GNOME and Xfce desktop")
        for carried in ("libfmt.so.9", "libtomlplusplus.so.3", "libturbojpeg.so.0", "libusrsctp.so.2"):
            self.assertTrue(os.path.realpath(paths[carried]).startswith(root + "/"), carried)

    # ---- the runtime ----

    def test_runtime_is_type_2_and_answers_its_own_options(self):
        head = read(self.appimage)[:16]
        self.assertEqual(head[8:11], b"AI\x02", "type-2 magic")
        sections = subprocess.run(["readelf", "-S", self.appimage], capture_output=True, text=True).stdout
        self.assertIn(".upd_info", sections)
        for option, expect in (("--appimage-help", "--appimage-extract-and-run"), ("--appimage-version", self.version),
                               ("--appimage-updateinformation", "")):
            r = self.as_user([self.appimage, option], timeout=30)
            self.assertEqual(r.returncode, 0, option + r.stderr)
            self.assertIn(expect, r.stdout, option)
        r = self.as_user([self.appimage, "--appimage-frobnicate"], timeout=30)
        self.assertEqual((r.returncode, r.stdout), (2, ""))
        self.assertIn("--appimage-frobnicate", r.stderr)
        # With FUSE at hand, extract-and-run still unpacks, runs the program with the
        # arguments after it, and leaves nothing.
        r = self.as_user([self.appimage, "--appimage-extract-and-run", "--version"], timeout=60)
        self.assertEqual((r.returncode, r.stdout.strip()), (0, self.version), r.stderr)
        self.assertEqual(self.private_dirs(), [])
        fuse = len(self.fuse_modes()) == 2 and self.as_user(["test", "-r", "/dev/fuse", "-a", "-w",
                                                             "/dev/fuse"]).returncode == 0
        if not fuse:
            r = self.as_user([self.appimage, "--appimage-mount"], timeout=30)
            self.assertEqual((r.returncode, r.stdout), (127, ""))
            self.assertIn("FUSE", r.stderr)
        else:
            mount = subprocess.Popen([self.appimage, "--appimage-mount"], stdout=subprocess.PIPE, text=True,
                                     preexec_fn=dropping_to(self.user), env={"PATH": "/usr/bin:/bin", "TMPDIR": self.tmp})
            where = mount.stdout.readline().strip()
            # A FUSE mount is its user's alone, root included.
            self.assertEqual(self.as_user(["test", "-x", os.path.join(where, "AppRun")]).returncode, 0, where)
            mount.terminate()
            self.assertEqual(mount.wait(timeout=20), 0)
            mount.stdout.close()
            self.assertFalse(os.path.exists(where))

    def test_without_fuse_a_noexec_tmp_is_passed_by_or_named(self):
        self.without_fuse()
        noexec = os.path.join("/tmp", "noexec")
        os.makedirs(noexec, exist_ok=True)
        run("mount", "-t", "tmpfs", "-o", "noexec,mode=1777", "tmpfs", noexec)
        self.addCleanup(run, "umount", noexec)
        # The image itself where programs may run, /tmp's fate aside.
        place = os.path.join("/opt", "runner")
        os.makedirs(place, exist_ok=True)
        self.addCleanup(shutil.rmtree, place, True)
        appimage = self.give(self.appimage_built, os.path.join(place, "Pellam-Tarnovel.AppImage"))
        # TMPDIR on a noexec mount: the runtime unpacks in the next place that runs programs.
        r = self.as_user([appimage, "--version"], env={"TMPDIR": noexec}, timeout=60)
        self.assertEqual((r.returncode, r.stdout.strip()), (0, self.version), r.stderr)
        # Nowhere to run from: a hint, not "Permission denied".
        run("mount", "-o", "remount,noexec", "/tmp")
        try:
            r = self.as_user([appimage, "--version"], env={"TMPDIR": noexec}, timeout=60)
        finally:
            run("mount", "-o", "remount,exec", "/tmp")
        self.assertEqual((r.returncode, r.stdout), (127, ""))
        self.assertIn("noexec", r.stderr)
        self.assertIn("TMPDIR", r.stderr)
        self.assertEqual(self.private_dirs(), [])

    def test_a_damaged_image_says_so_with_and_without_fuse(self):
        damaged = os.path.join(self.home, "Damaged.AppImage")
        data = bytearray(read(self.appimage_built))
        offset = int(self.as_user([self.appimage, "--appimage-offset"], check=True).stdout)
        middle = offset + (len(data) - offset) // 2
        data[middle:middle + 64] = bytes(64)
        with open(damaged, "wb") as f:
            f.write(data)
        os.chmod(damaged, 0o755)
        os.chown(damaged, self.user.pw_uid, self.user.pw_gid)
        for mode, prepare in self.fuse_modes():
            with self.subTest(mode=mode):
                prepare()
                r = self.as_user([damaged, "--version"], timeout=60)
                self.assertEqual((r.returncode, r.stdout), (127, ""), r.stderr)
                self.assertIn("danneggiato", r.stderr)
                self.assertEqual(self.private_dirs(), [])
                subprocess.run(["umount", "/dev/fuse"], capture_output=True)

    def test_an_image_that_lies_inside_its_digest_is_refused_by_name(self):
        # The digest holds, but a name's length in the root folder runs past any name
        # (and over the entries after it): the squashfs library would copy it into its
        # name buffer whole. The runtime reads the folder itself and refuses it.
        work = os.path.join(self.home, "hostile")
        tree = os.path.join(work, "tree")
        os.makedirs(tree)
        self.addCleanup(shutil.rmtree, work, True)
        with open(os.path.join(tree, "AppRun"), "w") as f:
            f.write("#!/bin/sh\necho ran\n")
        os.chmod(os.path.join(tree, "AppRun"), 0o755)
        stretched = b"A-name-the-image-stretches"  # sorts before AppRun, so a lookup meets it
        open(os.path.join(tree, stretched.decode()), "w").close()
        for i in range(20):
            open(os.path.join(tree, f"Z-an-entry-with-a-long-name-after-it-{i}"), "w").close()
        image = os.path.join(work, "image.squashfs")
        # Uncompressed metadata, so that the name's length can be changed in place.
        run("mksquashfs", tree, image, "-comp", "zstd", "-noI", "-noD", "-noF", "-all-root", "-noappend", "-quiet",
            "-no-progress")
        data = bytearray(read(image))
        at = data.index(stretched)
        data[at - 2:at] = b"\xff\xff"
        with open(image, "wb") as f:
            f.write(data)
        offset = int(self.as_user([self.appimage, "--appimage-offset"], check=True).stdout)
        runtime = os.path.join(work, "runtime")
        with open(runtime, "wb") as f:
            f.write(read(self.appimage_built)[:offset])
        hostile = os.path.join(work, "Hostile.AppImage")
        run("/usr/bin/python3", os.path.join(TREE, "tools", "release", "appimage_stamp.py"), runtime, image, hostile)
        for path in (work, hostile):
            os.chown(path, self.user.pw_uid, self.user.pw_gid)
        os.chmod(hostile, 0o755)
        for mode, prepare in self.fuse_modes():
            with self.subTest(mode=mode):
                prepare()
                r = self.as_user([hostile], timeout=60)
                self.assertEqual((r.returncode, r.stdout), (127, ""), r.stderr)
                self.assertIn("danneggiato", r.stderr)
                self.assertIn("name too long", r.stderr)
                self.assertEqual(self.private_dirs(), [])
                subprocess.run(["umount", "/dev/fuse"], capture_output=True)
        r = self.as_user([hostile, "--appimage-extract"], cwd=work, timeout=60)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("name too long", r.stderr)

    def test_extract_follows_no_folder_another_user_swaps(self):
        shared = os.path.join("/tmp", "shared")
        os.makedirs(shared)
        os.chmod(shared, 0o777)
        self.addCleanup(shutil.rmtree, shared, True)
        secret = os.path.join(self.home, "secret")
        self.as_user(["mkdir", "-m", "700", secret], check=True)
        # The other user turns squashfs-root into a link to the victim's folder and
        # back, as fast as the kernel lets it, already when the first run makes the
        # folder; the later runs find one of the two in its place.
        swapper = subprocess.Popen([sys.executable, "-c", SWAPPER, shared, secret], preexec_fn=dropping_to(self.other),
                                   stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(swapper.stdout.readline().strip(), "swapping")
            for _ in range(3):
                self.as_user([self.appimage, "--appimage-extract"], cwd=shared, timeout=60)
        finally:
            swapper.kill()
            swapper.wait()
            swapper.stdout.close()
        self.assertEqual(os.listdir(secret), [], "nothing of the image in the victim's folder")

    # ---- the installed copy's update ----

    def test_the_installed_copy_update_is_not_blocked_by_another_users_file(self):
        ready = self.start_feed(self.testkeyed_built)
        blocker = os.path.join("/tmp", "pellamtarnovel-update.AppImage")
        self.as_user(["touch", blocker], user=self.other, check=True)
        self.addCleanup(os.remove, blocker)
        answers = self.driver("tn_update_check", "tn_update_install", env={**self.feed_env(ready, "hashed"),
                                                                           "TMPDIR": None})
        self.assertEqual(answers[1], {"ok": None})
        self.assertTrue(os.path.isfile(INSTALLED_EXE))
        self.assertEqual([n for n in os.listdir("/tmp") if n.startswith("pellamtarnovel-update")],
                         ["pellamtarnovel-update.AppImage"], "only the other user's file")

    def test_root_installs_only_what_the_updater_verified(self):
        ready = self.start_feed(self.testkeyed_built)
        # A process of the user changes the verified download while the prompt is up:
        # pkexec is reached through a wrapper that swaps the staged file first.
        real = "/usr/lib/pt-real-pkexec"
        open(real, "w").close()
        run("mount", "--bind", "/usr/bin/pkexec", real)
        wrapper = os.path.join("/tmp", "swapping_pkexec")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\n"
                    f"find \"$TMPDIR\" -name 'pellamtarnovel-update*.AppImage' -type f "
                    f"-exec cp {self.appimage} {{}} \\;\n"
                    f"exec {real} \"$@\"\n")
        os.chmod(wrapper, 0o755)
        run("mount", "--bind", wrapper, "/usr/bin/pkexec")
        try:
            answers = self.driver("tn_update_check", "tn_update_install", env=self.feed_env(ready, "hashed"))
        finally:
            run("umount", "/usr/bin/pkexec")
            run("umount", real)
        self.assertEqual(answers[1], {"error": "il file da installare è cambiato dopo la verifica: installazione "
                                               "annullata"})
        self.assertFalse(os.path.exists(INSTALL_DIR))
        self.assertFalse(os.path.exists(UNIT_FILE))

if __name__ == "__main__":
    if len(sys.argv) < 3:
        print(__doc__)
        sys.exit(2)
    BUILD = os.path.abspath(sys.argv[1])
    OUT = os.path.abspath(sys.argv[2])
    enter_box()
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]], verbosity=2)
