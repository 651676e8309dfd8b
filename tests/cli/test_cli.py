#!/usr/bin/env python3
"""Black-box tests of the executable: start-up, custom client file, one-shot commands, import.

Usage: test_cli.py EXECUTABLE TEST_KEYS_JSON [unittest args]
The executable is copied into a fresh directory per test (custom.txt lives beside it), and each
run gets its own HOME. Tests that need an installed executable run as root only: the copy then
goes under /usr/local/lib.
"""

import base64
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import nacl.signing

EXE = ""
# Beside the executable, as a package ships them: the window framework and the privilege helper's dialogs.
MODULES = ("libpellamtarnovel_webview.so", "libpellamtarnovel_gtk_sudo.so")
FAKE_LOGINCTL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "fake_loginctl")
KEYS = {}


def signing_key(kind):
    secret = base64.b64decode(KEYS[kind]["secret"])
    return nacl.signing.SigningKey(secret[:32])


def signed_custom_txt(obj):
    message = json.dumps(obj).encode()
    return base64.b64encode(bytes(signing_key("custom_client").sign(message))).decode()


def encoded_server_piece(record, signed, key_kind="server_settings"):
    # "--" separates pieces in a name, and the keys are new in every build: white space
    # after the JSON changes the bytes until the piece has no "--" of its own.
    for padding in range(64):
        data = (json.dumps(record) + " " * padding).encode()
        if signed:
            data = bytes(signing_key(key_kind).sign(data))
        piece = base64.urlsafe_b64encode(data).decode().rstrip("=")[::-1]
        if "--" not in piece and not piece.startswith("-") and not piece.endswith("-"):
            return piece
    raise AssertionError("no piece without a separator")


class Sandbox:
    """A copy of the executable and a private HOME."""

    def __init__(self, installed=False):
        parent = None
        if installed:
            os.makedirs("/usr/local/lib", exist_ok=True)
            parent = "/usr/local/lib"
        self.dir = tempfile.mkdtemp(prefix="pt-cli-test-", dir=parent)
        self.home = tempfile.mkdtemp(prefix="pt-cli-home-")
        self.exe = os.path.join(self.dir, "pellamtarnovel")

    def install(self):
        shutil.copy2(EXE, self.exe)
        for name in MODULES:
            module = os.path.join(os.path.dirname(os.path.abspath(EXE)), name)
            if os.path.exists(module):
                shutil.copy2(module, os.path.join(self.dir, name))
        # The copy is the newest file around: the import compares against its time.
        now = time.time()
        os.utime(self.exe, (now, now))

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)
        shutil.rmtree(self.home, ignore_errors=True)

    def write_custom(self, text):
        with open(os.path.join(self.dir, "custom.txt"), "w") as f:
            f.write(text)

    def run(self, *args, stdin=None, cwd=None, desktop_session=True):
        env = {"HOME": self.home, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        command = [self.exe, *args]
        if desktop_session and self.root_desktop():
            # An installed copy run by root reaches the desktop user's server: here
            # root holds the seat0 session, as on a machine where root is logged in.
            seat0 = os.path.join(self.home, "seat0")
            with open(seat0, "w") as f:
                f.write("c1 0 root\n")
            env["PT_SEAT0"] = seat0
            command = ["unshare", "-m", "sh", "-c", 'mount --bind "$0" /usr/bin/loginctl && exec "$@"',
                       FAKE_LOGINCTL, *command]
        return subprocess.run(command, env=env, input=stdin, capture_output=True, text=True,
                              timeout=60, cwd=cwd or self.home)

    def root_desktop(self):
        return (self.dir.startswith("/usr/local/lib") and os.geteuid() == 0 and os.path.exists("/usr/bin/loginctl")
                and shutil.which("unshare") is not None)

    def use_api_server(self, url):
        # Marked as the user's choice, or the start-up seeding clears the server settings.
        for key, value in (("pellam-server-source", "user"), ("api-server", url)):
            if self.run("--option", key, value).returncode != 0:
                raise AssertionError("cannot set " + key)

    def config_dir(self, app="pellamtarnovel"):
        return os.path.join(self.home, ".config", app)

    def logs(self):
        text = ""
        for path in glob.glob(os.path.join(self.home, ".local/share/logs/**/*.log"), recursive=True):
            with open(path, errors="replace") as f:
                text += f.read()
        return text


class CliTest(unittest.TestCase):
    installed = False

    def setUp(self):
        if self.installed and os.geteuid() != 0:
            self.skipTest("needs root to install a copy under /usr/local/lib")
        self.box = Sandbox(self.installed)
        self.addCleanup(self.box.cleanup)
        self.box.install()


class StartUp(CliTest):
    def test_version_and_build_date_touch_nothing(self):
        r = self.box.run("--version")
        self.assertEqual((r.returncode, r.stdout), (0, "1.5.1\n"))
        r = self.box.run("--build-date")
        self.assertEqual(r.returncode, 0)
        self.assertRegex(r.stdout, r"^\d{4}-\d{2}-\d{2} \d{2}:\d{2}\n$")
        self.assertFalse(os.path.exists(os.path.join(self.box.home, ".local")))

    def test_help_prints_usage_without_a_display(self):
        # The box's environment holds no DISPLAY: a window start would fail.
        for flag in ("--help", "-h"):
            with self.subTest(flag=flag):
                r = self.box.run(flag)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertTrue(r.stdout.startswith("Uso: pellamtarnovel [OPZIONE]\n"), r.stdout)
                self.assertIn("  -h, --help ", r.stdout)
                self.assertNotIn("avvio del client", r.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.box.home, ".local")))
        # Every option of the program that the README names is in the help.
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")) as f:
            named = set(re.findall(r"`(?:pellamtarnovel )?(--[a-z][a-z_-]*)", f.read()))
        listed = set(re.findall(r"^ +(?:-h, )?(--[a-z][a-z_-]*)", r.stdout, re.M))
        self.assertGreater(len(named), 20)
        self.assertEqual(named - listed, set())

    def test_unknown_options_are_refused_and_create_nothing(self):
        for args in (["--bogus"], ["--conect", "123"], ["--no-server", "-x"], ["--"]):
            with self.subTest(args=args):
                r = self.box.run(*args)
                self.assertEqual(r.returncode, 2, r.stderr)
                unknown = args[1] if args[0] == "--no-server" else args[0]
                self.assertIn("opzione sconosciuta: " + unknown + "\n", r.stderr)
                self.assertIn("pellamtarnovel --help", r.stderr)
                self.assertEqual(r.stdout, "")
        self.assertEqual(os.listdir(self.box.home), [])

    def test_get_id_is_stable(self):
        first = self.box.run("--get-id")
        self.assertEqual(first.returncode, 0, first.stderr)
        self.assertRegex(first.stdout, r"^\d{9,}\n$")
        self.assertEqual(self.box.run("--get-id").stdout, first.stdout)
        self.assertTrue(os.path.exists(os.path.join(self.box.config_dir(), "PellamTarnovel.toml")))

    def test_whiteboard_without_a_display_ends_at_once(self):
        # With a display it runs for real (src/whiteboard/tests/overlay_x11_test.cpp).
        # The box's environment holds no DISPLAY, WAYLAND_DISPLAY or WAYLAND_SOCKET.
        r = self.box.run("--whiteboard")
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_privilege_helper_without_display_fails_clearly(self):
        r = self.box.run("-gtk-sudo", "gui", "true")
        self.assertEqual(r.returncode, 255)
        self.assertIn("-gtk-sudo: cannot open the display", r.stderr)

    def test_desktop_application_without_display_fails_clearly(self):
        for args in ([], ["--tray"], ["--cm"]):
            with self.subTest(args=args):
                r = self.box.run(*args)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn("avvio del client: ", r.stderr)

    def test_commands_need_privileges(self):
        for args in (["--option", "key"], ["--set-id", "123456789"], ["--password", "secret"],
                     ["--config", "host=example.net"], ["--deploy", "--token", "t"]):
            with self.subTest(args=args):
                r = self.box.run(*args)
                self.assertEqual(r.returncode, 1)
                self.assertIn("Installation and administrative privileges required!", r.stdout)

    def test_usage_errors(self):
        for args in (["--set-id"], ["--password"], ["--config"]):
            with self.subTest(args=args):
                r = self.box.run(*args)
                self.assertEqual(r.returncode, 2)
                self.assertIn("usage", r.stderr)


class CustomClient(CliTest):
    def test_signed_file_renames_the_application(self):
        self.box.write_custom(signed_custom_txt({"app-name": "BrandX"}))
        self.assertEqual(self.box.run("--get-id").returncode, 0)
        self.assertTrue(os.path.exists(os.path.join(self.box.config_dir("brandx"), "BrandX.toml")))
        self.assertFalse(os.path.exists(self.box.config_dir()))

    def test_fixed_and_builtin_switches_apply(self):
        cases = [
            ({"disable-settings": "Y"}, ["--option", "key"], "Settings are disabled!"),
            ({"override-settings": {"disable-change-id": "Y"}}, ["--set-id", "123456789"],
             "Changing ID is disabled!"),
            ({"default-settings": {"disable-change-permanent-password": "Y"}}, ["--password", "x"],
             "Changing permanent password is disabled!"),
            ({"conn-type": "outgoing"}, ["--deploy", "--token", "t"], "Cannot deploy Outgoing-only clients."),
        ]
        for obj, args, message in cases:
            with self.subTest(obj=obj):
                self.box.write_custom("\n " + signed_custom_txt(obj) + " \n")
                r = self.box.run(*args)
                self.assertEqual(r.returncode, 1)
                self.assertIn(message, r.stdout)

    def test_bad_files_apply_nothing(self):
        good = base64.b64decode(signed_custom_txt({"app-name": "BrandX"}))
        flipped = bytearray(good)
        flipped[-3] ^= 1
        cases = [
            (base64.b64encode(bytes(flipped)).decode(), "Failed to dec custom client config"),
            ("   \n", "Failed to dec custom client config"),
            ("not base64!", "Failed to decode custom client config"),
            (signed_custom_txt(["app-name"]), "Failed to parse custom client config"),
        ]
        for text, message in cases:
            with self.subTest(message=message, text=text[:16]):
                shutil.rmtree(self.box.home)
                os.makedirs(self.box.home)
                self.box.write_custom(text)
                r = self.box.run("--get-id")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(message, self.box.logs())
                self.assertFalse(os.path.exists(self.box.config_dir("brandx")))

    def test_file_signed_with_another_key_is_refused(self):
        other = nacl.signing.SigningKey.generate()
        self.box.write_custom(base64.b64encode(bytes(other.sign(b'{"app-name":"BrandX"}'))).decode())
        self.assertEqual(self.box.run("--get-id").returncode, 0)
        self.assertIn("Failed to dec custom client config", self.box.logs())
        self.assertFalse(os.path.exists(self.box.config_dir("brandx")))


class Installed(CliTest):
    installed = True

    def option(self, key):
        r = self.box.run("--option", key)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r.stdout.rstrip("\n")

    def test_service_commands_that_cannot_run_keep_stop_service(self):
        # Here systemctl is missing or the privilege helper refuses: either way nothing changes.
        for before in ("Y", ""):
            self.assertEqual(self.box.run("--option", "stop-service", before).returncode, 0)
            for command in ("--install-service", "--uninstall-service"):
                with self.subTest(before=before, command=command):
                    r = self.box.run(command)
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                    self.assertNotIn("not available", r.stderr)
                    self.assertEqual(self.option("stop-service"), before)

    def test_option_set_read_and_clear(self):
        self.assertEqual(self.box.run("--option", "enable-keyboard", "N").returncode, 0)
        self.assertEqual(self.option("enable-keyboard"), "N")
        self.assertEqual(self.box.run("--option", "enable-keyboard", "").returncode, 0)
        self.assertEqual(self.option("enable-keyboard"), "")

    def test_custom_server_settings_are_defaults_or_forced(self):
        self.box.write_custom(signed_custom_txt({"default-settings": {"enable-keyboard": "N"},
                                                 "override-settings": {"approve-mode": "click"}}))
        self.assertEqual(self.option("enable-keyboard"), "N")
        self.assertEqual(self.box.run("--option", "enable-keyboard", "Y").returncode, 0)
        self.assertEqual(self.option("enable-keyboard"), "Y")
        self.assertEqual(self.box.run("--option", "approve-mode", "password").returncode, 0)
        self.assertEqual(self.option("approve-mode"), "click")

    def test_server_settings_string(self):
        record = {"host": "rs.example.net:21116", "key": "K3y=", "api": "https://api.example.net",
                  "relay": "relay.example.net"}
        cases = [
            ("x,key=ignored,host=Plain.Example,key=abc,relay=r1.exe", {"host": "Plain.Example", "key": "abc",
                                                                      "relay": "r1", "api": ""}),
            ("brand-licensed-" + encoded_server_piece(record, signed=True) + " (1)", record),
            ("brand--" + encoded_server_piece(record, signed=False), record),
        ]
        for value, want in cases:
            with self.subTest(value=value[:32]):
                r = self.box.run("--config", value)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertEqual(self.option("custom-rendezvous-server"), want["host"])
                self.assertEqual(self.option("key"), want["key"])
                self.assertEqual(self.option("api-server"), want["api"])
                self.assertEqual(self.option("relay-server"), want["relay"])

    def test_server_settings_string_without_host_changes_nothing(self):
        self.assertEqual(self.box.run("--config", "host=keep.example").returncode, 0)
        # A record signed with another key of the build does not open.
        forged = encoded_server_piece({"host": "forged.example"}, signed=True, key_kind="custom_client")
        for value in ("nothing-here", "brand--" + forged):
            with self.subTest(value=value[:16]):
                r = self.box.run("--config", value)
                self.assertNotEqual(r.returncode, 0)
                self.assertEqual(self.option("custom-rendezvous-server"), "keep.example")

    def test_command_answers(self):
        # Nothing listens on port 1: the management API requests fail at once.
        self.box.use_api_server("http://127.0.0.1:1")
        cases = [
            (["--password", "-"], "Secret-123\n", 0, "Done!\n"),
            (["--deploy"], None, 1, "--token is required!\n"),
            (["--assign", "--token", "t"], None, 2, "At least one of the following options is required:\n"),
            (["--assign", "--token", "-", "--note", "n"], "t\n", 1, "Failed to connect to 127.0.0.1 port 1"),
            (["--deploy", "--token", "t"], None, 1, "Request failed: Failed to connect to 127.0.0.1 port 1"),
            (["--set-unlock-pin", "x" * 129], None, 1, "Unlock PIN is too long: at most 128 characters\n"),
            (["--option", "a", "b", "c"], None, 2, ""),
        ]
        for args, stdin, status, start in cases:
            with self.subTest(args=args[:3]):
                r = self.box.run(*args, stdin=stdin)
                self.assertEqual(r.returncode, status, r.stdout + r.stderr)
                self.assertTrue(r.stdout.startswith(start), r.stdout)
        for name in ("PellamTarnovel.toml", "PellamTarnovel2.toml"):
            with open(os.path.join(self.box.config_dir(), name)) as f:
                self.assertNotIn("Secret-123", f.read())
        # --deploy made the key pair; the process waited for it to be saved before ending.
        with open(os.path.join(self.box.config_dir(), "PellamTarnovel.toml")) as f:
            self.assertRegex(f.read(), r"key_pair = \[\s*\[\d")
        self.assertNotIn("Secret-123", self.box.logs())

    def test_unlock_pin_and_id(self):
        r = self.box.run("--set-unlock-pin", "-", stdin="4321\n")
        self.assertEqual((r.returncode, r.stdout), (0, "Done!\n"))
        with open(os.path.join(self.box.config_dir(), "PellamTarnovel2.toml")) as f:
            self.assertNotIn("4321", f.read())
        r = self.box.run("--set-id", "bad id!")
        self.assertEqual((r.returncode, r.stdout), (1, "Invalid format\n"))
        # No rendezvous server can confirm the new identity: it is not taken.
        before = self.box.run("--get-id").stdout
        self.assertEqual(self.box.run("--option", "custom-rendezvous-server", "127.0.0.1:1").returncode, 0)
        r = self.box.run("--set-id", "pt_test_1234")
        self.assertEqual((r.returncode, r.stdout), (1, "Failed to connect to rendezvous server\n"))
        self.assertEqual(self.box.run("--get-id").stdout, before)


class Branded(CliTest):
    """A copy of the client carrying a brand payload at its end."""
    installed = True

    def brand(self, document, zeros=0):
        data = json.dumps(document).encode()
        with open(self.box.exe, "ab") as f:
            f.write(data + len(data).to_bytes(4, "little") + b"PELLAMTN" + b"\0" * zeros)

    def option(self, key):
        r = self.box.run("--option", key)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r.stdout.rstrip("\n")

    def test_the_brands_server_is_seeded_at_every_start(self):
        self.brand({"name": "Acme", "color": "#ffcc00", "server": {"host": "h", "key": "k"}})
        self.assertEqual(self.option("custom-rendezvous-server"), "h")
        self.assertEqual(self.option("key"), "k")
        # The next start would put the brand's server back: a change is refused, not
        # answered with success and lost.
        r = self.box.run("--option", "custom-rendezvous-server", "other.example")
        self.assertEqual((r.returncode, r.stdout), (1, "The server settings are fixed by this build\n"))
        self.assertEqual(self.option("custom-rendezvous-server"), "h")

    def test_a_payload_behind_eight_zeros_is_no_brand(self):
        self.brand({"name": "Acme", "server": {"host": "h"}}, zeros=8)
        self.assertEqual(self.option("custom-rendezvous-server"), "")


class BadSettings(CliTest):
    """Settings files a real machine can hold: no command hangs, crashes or loses the file."""

    KINDS = {
        "fifo": lambda p: os.mkfifo(p),
        "link to /dev/zero": lambda p: os.symlink("/dev/zero", p),
        "directory": lambda p: os.mkdir(p),
        "over the cap": lambda p: open(p, "w").write("# padding\n" * 600000),
        "deep table header": lambda p: open(p, "w").write("[" + "a." * 30000 + "a]\n"),
        "deep dotted key": lambda p: open(p, "w").write("a." * 30000 + "a = 1\n"),
        "garbage": lambda p: open(p, "w").write("options = [\n\x01"),
    }

    def test_every_command_survives_every_bad_settings_file(self):
        for name in ("PellamTarnovel.toml", "PellamTarnovel2.toml"):
            for kind, make in self.KINDS.items():
                with self.subTest(file=name, kind=kind):
                    shutil.rmtree(self.box.home)
                    os.makedirs(self.box.config_dir())
                    path = os.path.join(self.box.config_dir(), name)
                    make(path)
                    r = self.box.run("--version")
                    self.assertEqual((r.returncode, r.stdout), (0, "1.5.1\n"), r.stderr)
                    r = self.box.run("--get-id")
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertRegex(r.stdout, r"^\d{9,}\n$")
                    # Continued with defaults: said, naming the file.
                    self.assertIn("Settings file '%s' could not be read" % path, r.stderr)

    def test_mistyped_device_record_is_kept_aside(self):
        os.makedirs(self.box.config_dir())
        path = os.path.join(self.box.config_dir(), "PellamTarnovel.toml")
        original = "id = 123456789\nkey_pair = [[1, 2], [3, 4]]\n"
        with open(path, "w") as f:
            f.write(original)
        r = self.box.run("--get-id")
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(path + ".bad") as f:
            self.assertEqual(f.read(), original)
        self.assertIn("kept as '%s.bad'" % path, r.stderr)


class InstalledFaults(CliTest):
    installed = True

    def settings(self):
        import tomllib
        with open(os.path.join(self.box.config_dir(), "PellamTarnovel2.toml"), "rb") as f:
            return tomllib.load(f)

    def test_concurrent_options_keep_every_key(self):
        # One start first, so that the 20 race on the settings file alone.
        self.assertEqual(self.box.run("--get-id").returncode, 0)
        env = {"HOME": self.box.home, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        procs = [subprocess.Popen([self.box.exe, "--option", "key-%d" % i, "value-%d" % i], env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for i in range(20)]
        for p in procs:
            out, err = p.communicate(timeout=60)
            self.assertEqual(p.returncode, 0, out + err)
        options = self.settings()["options"]
        for i in range(20):
            self.assertEqual(options.get("key-%d" % i), "value-%d" % i, options)
        self.assertEqual([n for n in os.listdir(self.box.config_dir()) if n.endswith(".lock")], [])

    def test_empty_secret_on_standard_input_changes_nothing(self):
        self.assertEqual(self.box.run("--set-unlock-pin", "-", stdin="4321\n").returncode, 0)
        self.assertEqual(self.box.run("--password", "-", stdin="Secret-123\n").returncode, 0)
        files = [os.path.join(self.box.config_dir(), n) for n in ("PellamTarnovel.toml", "PellamTarnovel2.toml")]

        def contents():
            return [open(p).read() for p in files]
        before = contents()
        for args in (["--password", "-"], ["--set-unlock-pin", "-"]):
            for stdin in ("", "\n", "\r\n"):
                with self.subTest(args=args[0], stdin=stdin):
                    r = self.box.run(*args, stdin=stdin)
                    self.assertEqual(r.returncode, 1)
                    self.assertNotIn("Done!", r.stdout)
                    self.assertIn("Nothing was read from standard input", r.stderr)
        self.assertEqual(contents(), before)

    def test_settings_that_cannot_be_written_are_reported(self):
        # A file where the configuration directory should be: nothing can be written.
        os.makedirs(os.path.dirname(self.box.config_dir()))
        open(self.box.config_dir(), "w").close()
        for args in (["--config", "host=example.net"], ["--option", "a", "b"], ["--set-unlock-pin", "1234"]):
            with self.subTest(args=args[0]):
                r = self.box.run(*args)
                self.assertNotEqual(r.returncode, 0)
                self.assertNotEqual(r.stderr.strip(), "")

    def test_unreadable_settings_are_kept_aside_and_named(self):
        os.makedirs(self.box.config_dir())
        path = os.path.join(self.box.config_dir(), "PellamTarnovel2.toml")
        with open(path, "w") as f:
            f.write("options = [\n")
        r = self.box.run("--option", "a", "b")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Settings file '%s' could not be read" % path, r.stderr)
        self.assertIn("kept as '%s.bad'" % path, r.stderr)
        with open(path + ".bad") as f:
            self.assertEqual(f.read(), "options = [\n")
        self.assertEqual(self.settings()["options"], {"a": "b"})


class ApiServer:
    """tests/fixtures/api_server.py in a child process."""

    def __init__(self, directory):
        self.answers = os.path.join(directory, "answers.json")
        self.log = os.path.join(directory, "requests.log")
        with open(self.answers, "w") as f:
            f.write("{}")
        open(self.log, "w").close()
        fixture = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "api_server.py")
        self.proc = subprocess.Popen(["/usr/bin/python3", fixture, "--answers", self.answers, "--log", self.log],
                                     stdout=subprocess.PIPE, text=True)
        self.base = "http://127.0.0.1:" + self.proc.stdout.readline().strip()

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        self.proc.stdout.close()

    def answer(self, path, status, body):
        with open(self.answers, "w") as f:
            json.dump({path: {"status": status, "body": body}}, f)

    def requests(self):
        with open(self.log) as f:
            return [json.loads(line) for line in f]


class ManagementApi(CliTest):
    installed = True

    def setUp(self):
        super().setUp()
        self.api = ApiServer(self.box.home)
        self.addCleanup(self.api.stop)
        self.box.use_api_server(self.api.base + "/")

    def last_request(self):
        seen = self.api.requests()[-1]
        headers = {k.lower(): v for k, v in seen["headers"]}
        return seen["path"], headers, base64.b64decode(seen["body_b64"]).decode()

    def test_deploy_answers(self):
        device_id = self.box.run("--get-id").stdout.strip()
        cases = [
            ('{"result":"OK"}', 0, "Device deployed.\n"),
            ('{"result":"NOT_ENABLED"}', 3, "Server does not require deployment.\n"),
            ('{"result":"INVALID_INPUT"}', 5, "Invalid input.\n"),
            ('{"result":"ID_TAKEN"}', 6, "Id `%s` is already used by another machine on the server.\n" % device_id),
            ('{"result":"LATER"}', 1, '{"result":"LATER"}\n'),
            # The server's text reaches the terminal without its control characters.
            ('{"result":"\x1b[31mLATER"}\r\n', 1, '{"result":"[31mLATER"}\n'),
            ("", 1, "Unknown response.\n"),
        ]
        for answer, status, out in cases:
            with self.subTest(answer=answer):
                self.api.answer("/api/devices/deploy", 200, answer)
                r = self.box.run("--deploy", "--token", " T0ken ")
                self.assertEqual((r.returncode, r.stdout), (status, out), r.stderr)
                path, headers, body = self.last_request()
                self.assertEqual(path, "/api/devices/deploy")
                self.assertEqual(headers["authorization"], "Bearer T0ken")
                self.assertEqual(headers["content-type"], "application/json")
                self.assertEqual(sorted(json.loads(body)), ["id", "pk", "uuid"])
                self.assertEqual(json.loads(body)["id"], device_id)
        sent = len(self.api.requests())
        r = self.box.run("--deploy", "--token", "   ")
        self.assertEqual((r.returncode, r.stdout), (1, "token is required!\n"))
        self.assertEqual(len(self.api.requests()), sent)
        self.assertNotIn("T0ken", self.box.logs())

    def test_assign_sends_the_body_and_prints_the_answer(self):
        device_id = self.box.run("--get-id").stdout.strip()
        args = ["--assign", "--token", "T", "--note", "--user_name", "x", "--address_book_tag", "tg",
                "--device_name", "desk 1"]
        for status, answer, out in ((200, "assigned", "assigned\n"), (200, "", "Done!\n"),
                                    (500, "server broke", "server broke\n")):
            with self.subTest(answer=answer):
                self.api.answer("/api/devices/cli", status, answer)
                r = self.box.run(*args)
                self.assertEqual((r.returncode, r.stdout), (0, out), r.stderr)
                path, headers, body = self.last_request()
                self.assertEqual(path, "/api/devices/cli")
                self.assertEqual(headers["authorization"], "Bearer T")
                members = json.loads(body, object_pairs_hook=lambda pairs: pairs)
                names = [k for k, _ in members]
                self.assertEqual(names, sorted(names))
                self.assertEqual(names, ["device_name", "id", "note", "user_name", "uuid"])
                # A value is just the next element; no tag without a book name.
                self.assertEqual((dict(members)["note"], dict(members)["user_name"]), ("--user_name", "x"))
                self.assertEqual(dict(members)["id"], device_id)
                self.assertEqual(base64.b64encode(base64.b64decode(dict(members)["uuid"])).decode(),
                                 dict(members)["uuid"])
                self.assertNotIn(": ", body)


class Import(CliTest):
    SOURCE = 'id = "123456789"\nenc_id = ""\npassword = ""\nsalt = ""\nkey_pair = [[1, 2, 3], [4, 5]]\n'

    def write_sources(self, directory, config2=True):
        src = os.path.join(directory, "Source.toml")
        with open(src, "w") as f:
            f.write(self.SOURCE)
        old = time.time() - 3600
        os.utime(src, (old, old))
        if config2:
            with open(os.path.join(directory, "Source2.toml"), "w") as f:
                f.write('nat_type = 2\n[options]\nenable-keyboard = "N"\n')
        return src

    def test_import_twice_writes_once(self):
        src_dir = tempfile.mkdtemp(prefix="pt-cli-src-")
        self.addCleanup(shutil.rmtree, src_dir, True)
        self.write_sources(src_dir)
        # A relative path is taken from the working directory.
        r = self.box.run("--import-config", "Source.toml", cwd=src_dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        target = os.path.join(self.box.config_dir(), "PellamTarnovel.toml")
        target2 = os.path.join(self.box.config_dir(), "PellamTarnovel2.toml")
        with open(target) as f:
            self.assertIn("123456789", f.read())
        with open(target2) as f:
            self.assertIn("enable-keyboard", f.read())
        times = (os.stat(target).st_mtime_ns, os.stat(target2).st_mtime_ns)
        r = self.box.run("--import-config", os.path.join(src_dir, "Source.toml"))
        self.assertEqual(r.returncode, 0)
        self.assertEqual((os.stat(target).st_mtime_ns, os.stat(target2).st_mtime_ns), times)
        logs = self.box.logs()
        self.assertEqual(logs.count("config written"), 1)
        self.assertEqual(logs.count("config2 written"), 1)

    def test_empty_or_missing_source_writes_nothing(self):
        src_dir = tempfile.mkdtemp(prefix="pt-cli-src-")
        self.addCleanup(shutil.rmtree, src_dir, True)
        with open(os.path.join(src_dir, "Empty.toml"), "w") as f:
            f.write('id = "123"\n')
        for args, status in ((["Empty.toml"], 1), (["Missing.toml"], 1), (["a.toml", "b.toml"], 2), ([], 2)):
            with self.subTest(args=args):
                r = self.box.run("--import-config", *args, cwd=src_dir)
                # Nothing imported is said, with a failure status.
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertNotEqual(r.stderr, "")
                self.assertFalse(os.path.exists(os.path.join(self.box.config_dir(), "PellamTarnovel.toml")))
        self.assertIn("Empty source config, skipped", self.box.logs())

    def test_bad_sources_and_targets_fail_with_a_message(self):
        src_dir = tempfile.mkdtemp(prefix="pt-cli-src-")
        self.addCleanup(shutil.rmtree, src_dir, True)
        src = self.write_sources(src_dir)
        target = os.path.join(self.box.config_dir(), "PellamTarnovel.toml")
        bad = os.path.join(src_dir, "Bad.toml")
        cases = [
            ("fifo", lambda: os.mkfifo(bad), bad),
            ("link to /dev/zero", lambda: os.symlink("/dev/zero", bad), bad),
            ("directory", lambda: os.mkdir(bad), bad),
            ("garbage", lambda: open(bad, "w").write("id = [\n"), bad),
            ("deep nesting", lambda: open(bad, "w").write("[" + "a." * 30000 + "a]\n"), bad),
            ("unwritable target", lambda: open(self.box.config_dir(), "w").close(), src),
        ]
        for name, make, path in cases:
            with self.subTest(source=name):
                os.makedirs(os.path.dirname(self.box.config_dir()), exist_ok=True)
                for p in (bad, self.box.config_dir()):
                    if os.path.isdir(p) and not os.path.islink(p):
                        shutil.rmtree(p)
                    elif os.path.lexists(p):
                        os.remove(p)
                make()
                r = self.box.run("--import-config", path)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn(path if path == bad else target, r.stderr)


if __name__ == "__main__":
    EXE = os.path.abspath(sys.argv[1])
    with open(sys.argv[2]) as f:
        KEYS = json.load(f)
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]], verbosity=2)
