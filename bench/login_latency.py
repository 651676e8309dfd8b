#!/usr/bin/env python3
"""Login latency of a session server on loopback: 200 controlling peers in turn
connect to `pellamtarnovel --server`'s direct listener, take the signed id,
answer with a sealed session key, read the login challenge and log in with the
permanent password, until the LoginResponse with the peer information arrives.
Beside it, as the reference, the same peer's TCP connect and one round trip of a
frame to a trivial echo server in another process. Not run by CI.

Figures (median, p99, max over the 200, on the peer's clock):
- connect + one round trip to the echo server (the baseline);
- connect to SignedId; SignedId to Hash (the key exchange); login to
  LoginResponse (the password check and the authorisation);
- the whole login, connect to LoginResponse.

The permanent password is set with the program's own command, from an
installed copy under /usr/local/lib as the command wants.

Usage (as root: the server gets a private /tmp in a mount namespace, as in the
tests): bench/login_latency.py [BUILD_DIR] [LOGINS]
"""
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "fixtures"))
sys.path.insert(0, os.path.join(ROOT, "bench"))
import peer as peer_fixture  # noqa: E402
from incoming_load import figures, free_port, log_count, seed_device, start_rendezvous, wait_for  # noqa: E402

LOGINS = 200
PASSWORD = "Bench-Pass-42"

# Echoes every byte back; one process, one thread per connection.
ECHO = r"""
import socket, sys, threading
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(128)
print(s.getsockname()[1], flush=True)
def serve(c):
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    while True:
        data = c.recv(65536)
        if not data:
            c.close()
            return
        c.sendall(data)
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
"""


def set_password(exe, work):
    """`--password` of an installed copy, with the server's HOME and /tmp."""
    copy_dir = tempfile.mkdtemp(prefix="pt-bench-", dir="/usr/local/lib")
    try:
        copy = os.path.join(copy_dir, "pellamtarnovel")
        shutil.copy2(exe, copy)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "TMPDIR", "HOME"))}
        env["HOME"] = "/tmp/home"
        r = subprocess.run(["/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                            'mount --bind "$0" /tmp && exec "$@"', work, copy, "--password", PASSWORD],
                           env=env, capture_output=True, text=True, timeout=60)
        return r.returncode == 0, r.stdout + r.stderr
    finally:
        shutil.rmtree(copy_dir, ignore_errors=True)


def start_server(exe, work, rv_port, key, port):
    home = os.path.join(work, "home")
    pk = seed_device(home)
    with open(os.path.join(home, ".config/pellamtarnovel/PellamTarnovel2.toml"), "w") as f:
        f.write('rendezvous_server = ""\nnat_type = 0\nserial = 0\n\n[options]\n'
                'pellam-server-source = "user"\n'
                'custom-rendezvous-server = "127.0.0.1:%d"\nkey = "%s"\n'
                'direct-server = "Y"\ndirect-access-port = "%d"\n' % (rv_port, key, port))
    ok, out = set_password(exe, work)
    if not ok:
        raise RuntimeError("--password failed: " + out)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "TMPDIR", "HOME"))}
    env["HOME"] = "/tmp/home"
    proc = subprocess.Popen(["/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                             'mount --bind "$0" /tmp && exec "$@"', work, exe, "--server"],
                            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    log = os.path.join(home, ".local/share/logs/PellamTarnovel/server/pellamtarnovel_rCURRENT.log")
    return proc, pk, log


def round_trip(port):
    """The baseline: the peer's connect and one frame there and back."""
    p = peer_fixture.Peer()
    began = time.monotonic()
    p.connect("127.0.0.1", port)
    p.send_test_delay()
    kind, _, _ = p.expect("test_delay", 5)
    took = (time.monotonic() - began) * 1000
    p.close()
    return took if kind == "msg" else None


def login(port, device_pk, n):
    """One whole login; the phases in ms, or the step that failed."""
    p = peer_fixture.Peer(device_pk)
    t0 = time.monotonic()
    try:
        p.connect("127.0.0.1", port)
        kind, signed = p.read_signed_id(5)
        if kind != "signed_id" or not signed["verified"]:
            return None, "no verified signed id (%s)" % kind
        t1 = time.monotonic()
        p.send_public_key(1)
        kind, _, _ = p.expect("hash", 5)
        if kind != "msg":
            return None, "no challenge (%s)" % kind
        t2 = time.monotonic()
        p.send_login(password=PASSWORD, session_id=n + 1)
        kind, msg, _ = p.expect("login_response", 5)
        t3 = time.monotonic()
        if kind != "msg" or msg.login_response.WhichOneof("union") != "peer_info":
            return None, "not admitted: %s" % (peer_fixture.to_json(msg) if kind == "msg" else kind)
        return {"signed_id": (t1 - t0) * 1000, "handshake": (t2 - t1) * 1000, "login": (t3 - t2) * 1000,
                "total": (t3 - t0) * 1000}, None
    finally:
        p.close()


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build")
    count = int(sys.argv[2]) if len(sys.argv) > 2 else LOGINS
    exe = os.path.join(build, "pellamtarnovel")
    if os.geteuid() != 0:
        print("run as root (private /tmp through a mount namespace, an installed copy for --password)",
              file=sys.stderr)
        return 2
    if not os.access(exe, os.X_OK):
        print("no executable at " + exe, file=sys.stderr)
        return 2
    peer_fixture.load_schema(shutil.which("protoc"), os.path.join(ROOT, "protos"))
    os.makedirs("/usr/local/lib", exist_ok=True)
    work = tempfile.mkdtemp(prefix="pt-login-", dir="/tmp")
    os.chmod(work, 0o1777)
    procs = []
    server = None
    try:
        echo = subprocess.Popen([sys.executable, "-c", ECHO], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                text=True)
        procs.append(echo)
        echo_port = int(echo.stdout.readline())
        rv, rv_port, key = start_rendezvous(work)
        procs.append(rv)
        port = free_port()
        server, device_pk, log = start_server(exe, work, rv_port, key, port)
        procs.append(server)
        if not wait_for(lambda: log_count(log, "Direct server listening on") > 0, 10):
            print("the direct listener did not start; server log:", file=sys.stderr)
            if os.path.exists(log):
                sys.stderr.write(open(log, errors="replace").read()[-3000:])
            return 1

        # One of each first, not measured: the first start-up costs of both sides.
        round_trip(echo_port)
        _, error = login(port, device_pk, count)
        if error:
            print("the first login failed: " + error, file=sys.stderr)
            return 1
        baseline = []
        phases = {"signed_id": [], "handshake": [], "login": [], "total": []}
        failures = []
        # Interleaved, so that both see the same state of the machine.
        for n in range(count):
            rt = round_trip(echo_port)
            if rt is not None:
                baseline.append(rt)
            got, error = login(port, device_pk, n)
            if error:
                failures.append(error)
                continue
            for k, v in got.items():
                phases[k].append(v)
        alive = server.poll() is None

        print("%d logins with the permanent password on loopback, %d failed; server alive: %s" % (
            count, len(failures), alive))
        for e in failures[:5]:
            print("  failure: " + e)
        print(figures("TCP connect + one round trip (echo)", baseline))
        print(figures("connect to SignedId", phases["signed_id"]))
        print(figures("SignedId to Hash (key exchange)", phases["handshake"]))
        print(figures("LoginRequest to LoginResponse", phases["login"]))
        print(figures("whole login", phases["total"]))
        med = statistics.median(phases["total"]) if phases["total"] else None
        base = statistics.median(baseline) if baseline else None
        print(json.dumps({"ok": alive and not failures, "login_median_ms": med, "baseline_median_ms": base,
                          "ratio": (med / base) if med and base else None}))
        return 0 if alive and not failures else 1
    finally:
        for proc in reversed(procs):
            if proc.poll() is None:
                proc.send_signal(signal.SIGINT if proc is server else signal.SIGTERM)
                try:
                    proc.wait(5)
                except subprocess.TimeoutExpired:
                    proc.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
