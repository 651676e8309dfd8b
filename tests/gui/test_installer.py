#!/usr/bin/python3
"""Installing the client as a system service, as an unprivileged person does it: the
command core's tn_install and tn_uninstall (through a small driver) against the real
pkexec, a private system bus and polkitd, in a private mount namespace whose /etc,
/opt, /usr/lib, /usr/local, /usr/share/applications and /run are the test's own. systemd is not PID 1
here: a recording systemctl stands in for it.

Usage: test_installer.py INSTALL_DRIVER OUTPUT_DIR [unittest args]. Exit 77 when the
box cannot be made (not root, or a tool is missing)."""
import json
import os
import shutil
import struct
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "fixtures")
POLKITD = "/usr/lib/polkit-1/polkitd"
USER = "ptinst"
DRIVER = ""
OUT = ""
INSTALL_DIR = "/opt/pellamtarnovel"
INSTALLED_EXE = INSTALL_DIR + "/app/usr/bin/pellam-tarnovel-client"
UNIT_FILE = "/etc/systemd/system/pellamtarnovel.service"
DESKTOP_FILE = "/usr/local/share/applications/pellamtarnovel.desktop"

UNIT = (
    "[Unit]\n"
    "Description=Pellam-Tarnovel\n"
    "Documentation=https://pellamtarnovel.it\n"
    "Wants=network-online.target\n"
    "After=network-online.target systemd-user-sessions.service\n"
    "\n"
    "[Service]\n"
    "Type=simple\n"
    "ExecStart=/opt/pellamtarnovel/app/usr/bin/pellam-tarnovel-client --service\n"
    "KillMode=mixed\n"
    "TimeoutStopSec=30\n"
    "User=root\n"
    "LimitNOFILE=100000\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n")

DESKTOP = (
    "[Desktop Entry]\n"
    "Type=Application\n"
    "Name=Pellam-Tarnovel\n"
    "Exec=/opt/pellamtarnovel/app/usr/bin/pellam-tarnovel-client\n"
    "Icon=/opt/pellamtarnovel/app/Pellam-Tarnovel.png\n"
    "Terminal=false\n"
    "Categories=Network;RemoteAccess;\n")

REFUSED_USER = "ptinst2"
POLKIT_RULE = """polkit.addRule(function(action, subject) {
    if (action.id != "org.freedesktop.policykit.exec") return polkit.Result.NOT_HANDLED;
    if (subject.user == "%s") return polkit.Result.YES;
    if (subject.user == "%s") return polkit.Result.NO;
});
""" % (USER, REFUSED_USER)


def skip_all(why):
    print("SKIPPED: " + why)
    sys.exit(77)


import desk  # noqa: E402
from desk import wait_until  # noqa: E402


def run(*args):
    subprocess.run(args, check=True)


def make_box():
    """The namespace, the installation directories of its own, a system bus with polkitd
    that lets the test user run pkexec, and the recording systemctl."""
    desk.overlay("/usr/lib")
    desk.overlay("/usr/local")
    run("mount", "-t", "tmpfs", "-o", "mode=755", "tmpfs", "/opt")
    run("mount", "-t", "tmpfs", "tmpfs", "/usr/share/applications")
    run("mount", "-t", "tmpfs", "-o", "mode=755", "tmpfs", "/run")
    os.makedirs("/run/dbus")
    os.makedirs("/etc/systemd/system", exist_ok=True)
    run("mount", "--bind", os.path.join(FIXTURES, "fake_systemctl"), "/usr/bin/systemctl")
    os.makedirs("/etc/polkit-1/rules.d", exist_ok=True)
    with open("/etc/polkit-1/rules.d/00-pt-installer.rules", "w") as f:
        f.write(POLKIT_RULE)
    procs = []
    bus = subprocess.Popen(["/usr/bin/dbus-daemon", "--system", "--nofork", "--nopidfile", "--print-address=1"],
                           stdout=subprocess.PIPE, text=True)
    procs.append(bus)
    if not bus.stdout.readline().strip():
        raise AssertionError("the system bus did not start")
    with open(os.path.join(OUT, "polkitd.log"), "w") as log:
        polkit = subprocess.Popen([POLKITD, "--no-debug"], stdout=log, stderr=subprocess.STDOUT)
    procs.append(polkit)
    wait_until(lambda: subprocess.run(
        ["/usr/bin/dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
         "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.PolicyKit1"],
        capture_output=True, text=True).stdout.strip().endswith("true"), what="polkitd on the system bus")
    return procs


def read(path):
    with open(path, "rb") as f:
        return f.read()


def dropping_to(user):
    def drop():
        os.setgroups([])
        os.setgid(user.pw_gid)
        os.setuid(user.pw_uid)
    return drop


def payload(doc):
    return doc + struct.pack("<I", len(doc)) + b"PELLAMTN"


class Installer(unittest.TestCase):
    """The steps build on each other: install, look, uninstall, then a refused prompt."""

    @classmethod
    def setUpClass(cls):
        cls.procs = make_box()
        cls.home = "/tmp/home-" + USER
        cls.user = desk.add_user(USER, cls.home)
        cls.tmp = os.path.join(cls.home, "tmp")
        cls.as_user(["mkdir", "-m", "700", cls.tmp])
        cls.brand = payload(b'{"name":"Acme Assist"}')
        cls.client = read("/bin/sleep")
        cls.appimage = cls.make_appimage(os.path.join(cls.home, "Acme it's.AppImage"), cls.brand + b"\0\0\0")

    @classmethod
    def tearDownClass(cls):
        for p in reversed(cls.procs):
            p.kill()
            p.wait()

    @classmethod
    def as_user(cls, args, user=None, **kw):
        user = user or cls.user
        env = {"PATH": "/usr/bin:/bin", "HOME": user.pw_dir, "USER": user.pw_name, "LOGNAME": user.pw_name,
               "SHELL": "/bin/sh", "LANG": "C.UTF-8", **kw.pop("env", {})}
        return subprocess.run(args, preexec_fn=dropping_to(user), env=env, capture_output=True, text=True, **kw)

    @classmethod
    def make_appimage(cls, path, tail):
        """A runtime ELF, then a squashfs image made by the person (so it records their
        uid), then the brand payload."""
        tree = os.path.join(cls.home, "tree")
        cls.as_user(["mkdir", "-p", tree + "/usr/bin"], check=True)
        cls.as_user(["cp", "/bin/sleep", tree + "/usr/bin/pellam-tarnovel-client"], check=True)
        cls.as_user(["sh", "-c", f"printf 'PNG' > '{tree}/Pellam-Tarnovel.png'"], check=True)
        image = os.path.join(cls.home, "image.squashfs")
        cls.as_user(["mksquashfs", tree, image, "-noappend", "-quiet", "-no-progress"], check=True)
        with open(path, "wb") as f:
            f.write(read("/bin/true") + read(image) + tail)
        os.chown(path, cls.user.pw_uid, cls.user.pw_gid)
        return path

    def command(self, name, appimage=None, user=None):
        env = {"TMPDIR": self.tmp}
        if appimage:
            env["APPIMAGE"] = appimage
        r = self.as_user([DRIVER, name], user=user, env=env, timeout=60)
        with open(os.path.join(OUT, "driver.log"), "a") as log:
            log.write(f"$ {name}\n{r.stdout}{r.stderr}\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout.strip().splitlines()[-1])

    def systemctl_calls(self):
        try:
            with open("/tmp/systemctl.calls") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def test_1_install_writes_the_unit_the_entry_and_the_brand(self):
        self.assertEqual(self.command("tn_info", self.appimage)["ok"]["install"], "portable")
        self.assertEqual(self.command("tn_install", self.appimage), {"ok": None})
        with open(UNIT_FILE, "rb") as f:
            self.assertEqual(f.read(), UNIT.encode())
        with open(DESKTOP_FILE, "rb") as f:
            self.assertEqual(f.read(), DESKTOP.encode())
        with open(INSTALLED_EXE, "rb") as f:
            self.assertEqual(f.read(), self.client + self.brand, "the brand tail, without its zeros, is appended")
        # unsquashfs keeps the image's owners: the installed tree must be root's alone.
        for root, dirs, files in os.walk(INSTALL_DIR):
            for name in dirs + files:
                st = os.lstat(os.path.join(root, name))
                self.assertEqual((st.st_uid, st.st_gid), (0, 0), os.path.join(root, name))
                self.assertFalse(st.st_mode & 0o022, os.path.join(root, name))
        self.assertEqual(self.systemctl_calls(), ["stop pellamtarnovel", "daemon-reload", "enable pellamtarnovel",
                                                  "restart pellamtarnovel"])
        self.assertEqual(os.listdir(self.tmp), [], "the brand tail and its directory are gone")
        self.assertEqual(self.command("tn_info", self.appimage)["ok"]["install"], "installed")
        self.assertEqual(self.command("tn_info")["ok"]["install"], "installed")

    def test_2_uninstall_ends_the_installed_program_and_removes_everything(self):
        self.assertTrue(os.path.exists(INSTALLED_EXE))
        running = subprocess.Popen([INSTALLED_EXE, "300"], preexec_fn=dropping_to(self.user))
        # Only its command line names the installation: it must survive.
        decoy = subprocess.Popen(["/bin/sh", "-c", "sleep 300; :", INSTALL_DIR + "/app/usr/bin/x"],
                                 preexec_fn=dropping_to(self.user), start_new_session=True)
        try:
            open("/tmp/systemctl.calls", "w").close()
            self.assertEqual(self.command("tn_uninstall", self.appimage), {"ok": None})
            self.assertEqual(running.wait(timeout=10), -15)
            self.assertIsNone(decoy.poll(), "a process that only names the directory is left alone")
            for path in (UNIT_FILE, DESKTOP_FILE, INSTALL_DIR):
                self.assertFalse(os.path.exists(path), path)
            self.assertEqual(self.systemctl_calls(), ["disable --now pellamtarnovel", "daemon-reload"])
            self.assertEqual(self.command("tn_info", self.appimage)["ok"]["install"], "portable")
            self.assertEqual(self.command("tn_info")["ok"]["install"], "unsupported")
            # Nothing to remove is no failure.
            self.assertEqual(self.command("tn_uninstall"), {"ok": None})
        finally:
            if running.poll() is None:
                running.kill()
            os.killpg(decoy.pid, 9)
            running.wait()
            decoy.wait()

    def test_3_a_refused_prompt_is_a_cancelled_authorisation(self):
        cases = [("exit 126", "Autorizzazione annullata"),
                 ("echo 'Error executing command as another user: Not authorized' >&2; echo >&2;"
                  " echo 'This incident has been reported.' >&2; exit 127", "Autorizzazione annullata"),
                 ("echo 'sh: 4: unsquashfs: not found' >&2; exit 127", "sh: 4: unsquashfs: not found"),
                 # pkexec on a system without polkit: the page shows this after "Installazione non avviata: ".
                 ("echo 'Error getting authority: Error initializing authority: Could not connect: "
                  "No such file or directory' >&2; exit 127",
                  "manca il servizio di sistema che chiede la password dell'amministratore (polkit): installa il "
                  "pacchetto polkitd (sudo apt install polkitd) e riprova, oppure chiedi a chi amministra il computer "
                  "di installare il programma")]
        fake = os.path.join("/tmp", "fake_pkexec")
        for body, error in cases:
            with self.subTest(body=body):
                with open(fake, "w") as f:
                    f.write("#!/bin/sh\n" + body + "\n")
                os.chmod(fake, 0o755)
                run("mount", "--bind", fake, "/usr/bin/pkexec")
                try:
                    self.assertEqual(self.command("tn_install", self.appimage), {"error": error})
                finally:
                    run("umount", "/usr/bin/pkexec")
                self.assertFalse(os.path.exists(UNIT_FILE))
                self.assertEqual(self.command("tn_info", self.appimage)["ok"]["install"], "portable")
                self.assertEqual(os.listdir(self.tmp), [])

    def test_4_polkit_refusing_the_person_is_a_cancelled_authorisation(self):
        other = desk.add_user(REFUSED_USER, "/tmp/home-" + REFUSED_USER)
        appimage = os.path.join(other.pw_dir, "c.AppImage")
        shutil.copy(self.appimage, appimage)
        os.chown(appimage, other.pw_uid, other.pw_gid)
        tmp = os.path.join(other.pw_dir, "tmp")
        self.as_user(["mkdir", "-m", "700", tmp], user=other, check=True)
        r = self.as_user([DRIVER, "tn_install"], user=other, env={"TMPDIR": tmp, "APPIMAGE": appimage}, timeout=60)
        self.assertEqual(json.loads(r.stdout.strip().splitlines()[-1]), {"error": "Autorizzazione annullata"},
                         r.stderr)
        self.assertFalse(os.path.exists(UNIT_FILE))
        self.assertEqual(os.listdir(tmp), [])

    def test_5_without_an_appimage_nothing_is_asked(self):
        self.assertEqual(self.command("tn_install"), {"error": "Si installa dall'AppImage del client"})
        not_an_image = os.path.join(self.home, "plain")
        shutil.copy("/bin/true", not_an_image)
        self.assertEqual(self.command("tn_install", not_an_image),
                         {"error": "AppImage non valida: nessun file system squashfs dopo il runtime"})
        self.assertFalse(os.path.exists(UNIT_FILE))


if __name__ == "__main__":
    if len(sys.argv) < 3:
        print(__doc__)
        sys.exit(2)
    DRIVER = os.path.abspath(sys.argv[1])
    OUT = os.path.abspath(sys.argv[2])
    if os.environ.get("PT_INSTALLER_BOX") != "1":
        shutil.rmtree(OUT, ignore_errors=True)
        os.makedirs(OUT)
    desk.enter_box("PT_INSTALLER_BOX", ("/usr/bin/pkexec", POLKITD, "/usr/bin/dbus-daemon", "/usr/bin/dbus-send",
                                        "/usr/bin/unsquashfs", "/usr/bin/mksquashfs", "/usr/sbin/useradd"), skip_all)
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]], verbosity=2)
