#!/usr/bin/python3
"""The service's tray icon as a person meets it: `--no-server --tray` on a private X
server, its menu read and clicked over D-Bus in a stand-in notification area, and the
server's own `--tray` child.

Usage: test_service_tray.py EXECUTABLE OUTPUT_DIR TEST_KEYS_JSON [unittest args].
EXECUTABLE is the test-keyed build, whose keys sign the custom.txt that carries the
built-in switches. Runs in the desktop tests' box (exit 77 when it cannot be made)."""
import json
import os
import shutil
import stat
import struct
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "cli"))

import test_desktop_app as app_tests  # noqa: E402
import test_cli  # noqa: E402

EXE = ""
OUT = ""


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", path
    return struct.unpack(">II", head[16:24])


class Copy:
    """A copy of the program in a folder of its own (custom.txt and the icon file live
    beside it) with a HOME of its own, Italian texts and no systemctl on PATH."""

    def __init__(self, d, builtin=None, icon_side=None):
        self.d = d
        self.dir = d.mkdir("app")
        self.exe = os.path.join(self.dir, "pellamtarnovel")
        app_tests.desk.copy_program(EXE, self.exe)
        if builtin:
            with open(os.path.join(self.dir, "custom.txt"), "w") as f:
                f.write(test_cli.signed_custom_txt({"override-settings": builtin}))
        if icon_side:
            os.makedirs(os.path.join(self.dir, "icons"))
            subprocess.run(["convert", "-size", f"{icon_side}x{icon_side}", "xc:#ff8800",
                            os.path.join(self.dir, "icons", "tray-icon.png")], check=True)
        self.program = app_tests.Program(d.mkdir("home"), exe=self.exe)
        local = os.path.join(self.program.home, ".config/pellamtarnovel/PellamTarnovel_local.toml")
        with open(local, "w") as f:
            f.write('[options]\n"lang" = "it"\n')
        # "Apri" starts the program through APPDIR/AppRun when there is one: this one
        # records its arguments instead of opening a window.
        self.appdir = d.mkdir("appdir")
        self.opened = os.path.join(d.dir, "opened")
        with open(os.path.join(self.appdir, "AppRun"), "w") as f:
            f.write(f'#!/bin/sh\necho "start:$*" >> {self.opened}\n')
        os.chmod(os.path.join(self.appdir, "AppRun"), 0o755)
        self.bin = d.mkdir("bin")

    def start(self, args=("--no-server", "--tray"), **env):
        more = {"APPDIR": self.appdir, "PATH": self.bin, **env}
        environment = self.program.env(self.d, **more)
        environment = {k: v for k, v in environment.items() if v is not None}
        self.err = os.path.join(OUT, f"{self._testname}.err")
        with open(self.err, "w") as err:
            proc = subprocess.Popen([self.exe, *args], env=environment, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=err)
        self.d.procs.append(proc)
        return proc

    def opened_lines(self):
        try:
            with open(self.opened) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []


class ServiceTray(unittest.TestCase):
    def setUp(self):
        self.d = app_tests.desk.Desk("640x480")
        self.addCleanup(self.d.close)

    def copy(self, **kw):
        c = Copy(self.d, **kw)
        c._testname = self.id().rsplit(".", 1)[-1]
        return c

    def what_ran(self, c):
        """What the program's processes, their output and their logs were: for a wait
        that ran out (seen once in a while under load)."""
        ps = subprocess.run(["ps", "-o", "pid,ppid,stat,etime,wchan:20,args", "-u", str(os.getuid())],
                            capture_output=True, text=True).stdout
        started = ", ".join(f"{p.pid}: {p.poll()}" for p in self.d.procs)
        with open(c.err, errors="replace") as f:
            err = f.read()[-2000:]
        return f"started (pid: exit status): {started}\n{ps}\nstderr:\n{err}\n{c.program.logs(tail=3000)}"

    def items(self, c):
        try:
            return self.d.tray_items()
        except AssertionError as e:
            raise AssertionError(f"{e}\n{self.what_ran(c)}") from None

    def menu_of(self, item):
        return {label: cid for cid, label in self.d.tray_menu(item)}

    def keep_icon(self, item, name):
        """The icon the tray handed the notification area, kept in the output folder."""
        props = self.d.tray_item(item)
        folder = str(props["IconThemePath"])
        path = os.path.join(folder, str(props["IconName"]) + ".png")
        shutil.copy(path, os.path.join(OUT, name + ".png"))
        return folder, path

    def test_italian_menu_opens_the_program_and_stop_without_systemctl_ends_it(self):
        c = self.copy()
        proc = c.start()
        item = self.items(c)[0]
        self.assertEqual(str(self.d.tray_item(item)["Id"]), "service")
        menu = self.d.tray_menu(item)
        self.assertEqual([label for _, label in menu], ["Apri PellamTarnovel", "Arresta servizio"])
        folder, path = self.keep_icon(item, "service-tray-builtin-icon")
        self.assertEqual(png_size(path), (32, 32))
        self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)
        self.assertTrue(folder.startswith(self.d.env["XDG_RUNTIME_DIR"] + "/"), folder)
        self.d.screenshot(os.path.join(OUT, "service-tray-desk.png"))

        ids = dict((label, cid) for cid, label in menu)
        for _ in range(2):
            self.d.tray_click(item, ids["Apri PellamTarnovel"])
        app_tests.wait_until(lambda: len(c.opened_lines()) == 2, 10, what="two starts of the program")
        self.assertEqual(c.opened_lines(), ["start:", "start:"], "each with no arguments")
        self.assertIsNone(proc.poll())

        self.d.tray_click(item, ids["Arresta servizio"])
        self.assertEqual(proc.wait(10), 0)

    def test_hide_stop_service_leaves_only_apri(self):
        c = self.copy(builtin={"hide-stop-service": "Y"})
        c.start()
        item = self.items(c)[0]
        self.assertEqual(list(self.menu_of(item)), ["Apri PellamTarnovel"])

    def test_lower_case_y_hides_nothing(self):
        c = self.copy(builtin={"hide-stop-service": "y", "hide-tray": "y"})
        c.start()
        item = self.items(c)[0]
        self.assertEqual(list(self.menu_of(item)), ["Apri PellamTarnovel", "Arresta servizio"])

    def test_hide_tray_ends_at_once_without_an_item(self):
        c = self.copy(builtin={"hide-tray": "Y"})
        proc = c.start()
        self.assertEqual(proc.wait(20), 0)
        # The process is gone, so the watcher has heard all it ever will.
        self.assertEqual(self.d.watcher_lines.get(0.5), "", "no tray item")

    def test_icon_file_beside_the_executable_keeps_its_size(self):
        c = self.copy(icon_side=256)
        c.start()
        item = self.items(c)[0]
        _, path = self.keep_icon(item, "service-tray-file-icon")
        self.assertEqual(png_size(path), (256, 256))

    def test_without_a_runtime_directory_the_icon_folder_is_fresh_and_private(self):
        c = self.copy()
        tmp = self.d.mkdir("tmp", 0o1777)
        c.start(XDG_RUNTIME_DIR=None, TMPDIR=tmp)
        item = self.items(c)[0]
        folder, path = self.keep_icon(item, "service-tray-tmp-icon")
        self.assertEqual(os.path.dirname(folder), tmp)
        self.assertFalse(os.path.islink(folder))
        self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)
        self.assertEqual(os.stat(folder).st_uid, os.getuid())

    def test_a_second_tray_of_the_same_user_does_not_start(self):
        c = self.copy()
        # The desktop application's tray: the same executable with "--tray" first.
        c.start(args=("--tray",))
        first = self.items(c)
        self.assertEqual([str(self.d.tray_item(i)["Id"]) for i in first], ["main"])
        proc = c.start()
        self.assertEqual(proc.wait(20), 0)
        self.assertEqual(self.d.watcher_lines.get(0.5), "", "no second tray item")

    def test_without_a_display_it_says_so_and_fails(self):
        c = self.copy()
        proc = c.start(DISPLAY=None)
        self.assertEqual(proc.wait(20), 1)
        with open(c.err) as f:
            self.assertIn("The tray cannot start: no display for the tray", f.read())

    def test_server_replaces_a_stale_tray_with_a_fresh_child(self):
        c = self.copy()
        stale = c.start(args=("--tray",))
        try:
            self.items(c)
        except AssertionError as e:
            # -15: ended by another session server of this user before its item showed.
            raise AssertionError(f"{e}; the stale tray's exit status: {stale.poll()}") from None
        server = c.start(args=("--server",), APPDIR=None)
        self.assertEqual(stale.wait(20), -15, "ended by the server")
        try:
            fresh = app_tests.wait_until(lambda: app_tests.pids_of(f"^{c.exe} --tray$"), 20,
                                         what="the server's --tray child")
        except AssertionError as e:
            # The processes and every log (the tray child's too) tell why no child came.
            raise AssertionError(f"{e}\n{self.what_ran(c)}") from None
        self.assertNotIn(stale.pid, fresh)
        item = self.items(c)[0]
        self.assertEqual(str(self.d.tray_item(item)["Id"]), "main", "the desktop application's tray")
        self.assertIsNone(server.poll())


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    app_tests.enter_box()
    EXE, OUT = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    with open(sys.argv[3]) as f:
        test_cli.KEYS = json.load(f)
    unittest.main(argv=[sys.argv[0], *sys.argv[4:]], verbosity=2)
