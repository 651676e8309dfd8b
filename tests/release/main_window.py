#!/usr/bin/python3
"""Starts a program on a private desktop of its own and waits for its main window.

Usage: main_window.py [--any-process] SCREENSHOT COMMAND... (run as the desktop
user). Prints "window" once the window titled "Pellam-Tarnovel" is mapped, then
ends the program; exits 1 when it never comes or the program ends first. With
--any-process the window may come from a program the command starts and leaves
running (an update's new file): the command may end first, and every process of
the user ends with the desktop."""
import os
import signal
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gui"))
import desk  # noqa: E402


def main():
    args = sys.argv[1:]
    any_process = args[:1] == ["--any-process"]
    if any_process:
        args = args[1:]
    shot, command = args[0], args[1:]
    d = desk.Desk()
    home = os.environ["HOME"]
    env = {**os.environ, **d.env, "HOME": home, "XDG_CONFIG_HOME": os.path.join(home, ".config"),
           "XDG_DATA_HOME": os.path.join(home, ".local/share"), "XDG_CACHE_HOME": os.path.join(home, ".cache"),
           "TMPDIR": os.environ.get("TMPDIR", "/tmp")}
    program = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, start_new_session=True)
    try:
        desk.wait_until(lambda: (program.poll() is not None and not any_process) or d.mapped("Pellam-Tarnovel"),
                        timeout=90, what="the main window")
        if not d.mapped("Pellam-Tarnovel"):
            print(f"the program ended with {program.returncode} before its window", flush=True)
            return 1
        d.screenshot(shot)
        print("window", flush=True)
        return 0
    finally:
        if program.poll() is None:
            os.killpg(program.pid, 15)
            try:
                program.wait(timeout=15)
            except subprocess.TimeoutExpired:
                os.killpg(program.pid, 9)
                program.wait()
        d.close()
        if any_process and os.getuid() != 0:
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
            os.kill(-1, signal.SIGTERM)


sys.exit(main())
