#!/usr/bin/env python3
"""Incoming-stream load on a session server: 2,000 connection attempts from 64
addresses (127.0.0.2-65) within 10 s against `pellamtarnovel --server`'s direct
listener, while one handshaken peer keeps its session and the delay probes are
timed. Not run by CI.

What is measured, all on the peer's side unless said:
- server-measured round trip: the `last_delay` of each TestDelay probe the
  server sends, that is the time the server measured from its previous probe to
  the peer's answer (the peer answers at once);
- own-probe echo: the peer sends its own TestDelay (from_client) every 100 ms
  and times the echo, when the server returns it;
- probe spacing: the time between two probes (one per second while answered).
The attempts connect, read the first frame (SignedId, or the end when refused),
stay silent a moment and close; at most 60 are in flight, so with the peer the
table of streams that have not logged in stays below its 64 and the peer, which
cannot log in yet, is never the oldest entry to be evicted. Then the limits:
16 pending from one address with the 17th refused, and an overload of 1,000
attempts in 5 s with 200 in flight that stay silent for a second, which must
be met by refusals and evictions, the server still up (the peer, the oldest
entry then, is evicted as it should be).

Usage (as root: the server gets a private /tmp in a mount namespace, as in the
tests): bench/incoming_load.py [BUILD_DIR]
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
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "fixtures"))
import nacl.signing  # noqa: E402
import peer as peer_fixture  # noqa: E402
from rendezvous_server import Reader  # noqa: E402

ATTEMPTS = 2000
SPREAD_S = 10.0
ADDRESSES = ["127.0.0.%d" % n for n in range(2, 66)]
IN_FLIGHT = 60
HOLD_S = 0.15
ECHO_EVERY_S = 0.1


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_for(pred, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(0.05)
    return False


def start_rendezvous(work):
    out = open(os.path.join(work, "rv.log"), "w")
    proc = subprocess.Popen([sys.executable, os.path.join(ROOT, "tests/fixtures/rendezvous_server.py"),
                             "--protoc", shutil.which("protoc"), "--protos", os.path.join(ROOT, "protos")],
                            stdout=out, stdin=subprocess.DEVNULL)
    log = os.path.join(work, "rv.log")
    wait_for(lambda: open(log).readline().startswith("ready"), 10)
    _, port, key = open(log).readline().split()
    return proc, int(port), key


def seed_device(home):
    """A known key pair, so the peer checks the signed id against it."""
    signing = nacl.signing.SigningKey.generate()
    secret = list(bytes(signing) + bytes(signing.verify_key))
    public = list(bytes(signing.verify_key))
    conf = os.path.join(home, ".config/pellamtarnovel")
    os.makedirs(conf)
    with open(os.path.join(conf, "PellamTarnovel.toml"), "w") as f:
        f.write('id = "123456789"\nkey_pair = [%s, %s]\n' % (secret, public))
    return bytes(signing.verify_key)


def start_server(exe, work, rv_port, key, port):
    home = os.path.join(work, "home")
    pk = seed_device(home)
    with open(os.path.join(home, ".config/pellamtarnovel/PellamTarnovel2.toml"), "w") as f:
        f.write('rendezvous_server = ""\nnat_type = 0\nserial = 0\n\n[options]\n'
                'pellam-server-source = "user"\n'
                'custom-rendezvous-server = "127.0.0.1:%d"\nkey = "%s"\n'
                'direct-server = "Y"\ndirect-access-port = "%d"\n' % (rv_port, key, port))
    env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "TMPDIR", "HOME"))}
    env["HOME"] = "/tmp/home"
    proc = subprocess.Popen(["/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                             'mount --bind "$0" /tmp && exec "$@"', work, exe, "--server"],
                            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    log = os.path.join(home, ".local/share/logs/PellamTarnovel/server/pellamtarnovel_rCURRENT.log")
    return proc, pk, log


def log_count(log, text):
    try:
        with open(log, errors="replace") as f:
            return sum(text in line for line in f)
    except OSError:
        return 0


class Attempts:
    """The load: attempt i starts at i * spread / count, in_flight at most at once."""

    def __init__(self, port, count=ATTEMPTS, spread=SPREAD_S, in_flight=IN_FLIGHT, hold=HOLD_S):
        self.port = port
        self.count, self.spread, self.in_flight, self.hold = count, spread, in_flight, hold
        self.next = 0
        self.lock = threading.Lock()
        self.admitted = self.refused = self.failed = 0
        self.first_frame_ms = []  # connect to SignedId of the admitted attempts
        self.start = None
        self.late = 0.0

    def one(self, source):
        s = socket.socket()
        try:
            s.bind((source, 0))
            s.settimeout(5)
            began = time.monotonic()
            s.connect(("127.0.0.1", self.port))
            first = Reader(s).frame()
            kind = "admitted" if first else "refused"
            if first:
                with self.lock:
                    self.first_frame_ms.append((time.monotonic() - began) * 1000)
                time.sleep(self.hold)  # a silent stream for a moment
        except OSError:
            kind = "failed"
        finally:
            s.close()
        with self.lock:
            setattr(self, kind, getattr(self, kind) + 1)

    def worker(self):
        while True:
            with self.lock:
                i = self.next
                self.next += 1
            if i >= self.count:
                return
            due = self.start + i * self.spread / self.count
            wait = due - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            else:
                with self.lock:
                    self.late = max(self.late, -wait)
            self.one(ADDRESSES[i % len(ADDRESSES)])

    def run(self):
        self.start = time.monotonic()
        threads = [threading.Thread(target=self.worker) for _ in range(self.in_flight)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return time.monotonic() - self.start


def percentile(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def figures(name, values_ms):
    if not values_ms:
        return "%-34s none" % name
    return "%-34s n=%4d  median %7.2f  p99 %7.2f  max %7.2f ms" % (
        name, len(values_ms), statistics.median(values_ms), percentile(values_ms, 99), max(values_ms))


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build")
    exe = os.path.join(build, "pellamtarnovel")
    if os.geteuid() != 0:
        print("run as root (private /tmp through a mount namespace)", file=sys.stderr)
        return 2
    if not os.access(exe, os.X_OK):
        print("no executable at " + exe, file=sys.stderr)
        return 2
    peer_fixture.load_schema(shutil.which("protoc"), os.path.join(ROOT, "protos"))
    work = tempfile.mkdtemp(prefix="pt-load-", dir="/tmp")
    os.chmod(work, 0o1777)
    procs = []
    try:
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

        # The peer whose session must stay responsive.
        p = peer_fixture.Peer(device_pk)
        p.connect("127.0.0.1", port, source="127.0.0.1")
        kind, signed = p.read_signed_id(5)
        if kind != "signed_id" or not signed["verified"]:
            print("no verified signed id: %s" % kind, file=sys.stderr)
            return 1
        p.auto_test_delay = True
        p.send_public_key(1)
        kind, _, _ = p.expect("hash", 5)
        if kind != "msg":
            print("no session after the handshake (%s): the connection is not in this build" % kind,
                  file=sys.stderr)
            return 1
        stop = threading.Event()

        def own_probes():
            while not stop.wait(ECHO_EVERY_S):
                try:
                    p.send_test_delay()
                except OSError:
                    return
        threading.Thread(target=own_probes, daemon=True).start()
        time.sleep(2)  # a few probes before the load: the quiet figures
        quiet_until = time.monotonic()

        load = Attempts(port)
        took = load.run()
        time.sleep(1)  # the last probes of the load
        stop.set()
        load_until = time.monotonic()
        alive = server.poll() is None
        peer_alive = not p.ended

        # The limits still hold: 16 pending from one address, the 17th refused.
        holders = []
        for _ in range(16):
            h = socket.create_connection(("127.0.0.1", port), timeout=5, source_address=("127.0.0.70", 0))
            holders.append((h, Reader(h).frame() is not None))
        extra = socket.create_connection(("127.0.0.1", port), timeout=5, source_address=("127.0.0.70", 0))
        seventeenth_refused = Reader(extra).frame() is None
        for h, _ in holders:
            h.close()
        extra.close()
        overload = Attempts(port, count=1000, spread=5.0, in_flight=200, hold=1.0)
        overload_took = overload.run()
        alive_after_overload = server.poll() is None
        wait_for(lambda: log_count(log, "evicted to make room") > 0, 3)

        def split(pairs, pick):
            before = [pick(x) for x in pairs if x[0] < quiet_until]
            during = [pick(x) for x in pairs if quiet_until <= x[0] < load_until]
            return before, during
        server_rtt = split(p.probes[1:], lambda x: float(x[1]))
        echoes = split([(recv, (recv - sent) * 1000) for sent, recv in p.echoes], lambda x: x[1])
        spacing = split([(b[0], (b[0] - a[0]) * 1000) for a, b in zip(p.probes, p.probes[1:])], lambda x: x[1])

        print("attempts: %d in %.2f s from %d addresses (at most %d in flight, worst start %.0f ms late)" % (
            ATTEMPTS, took, len(ADDRESSES), IN_FLIGHT, load.late * 1000))
        print("  admitted %d, refused %d, failed %d" % (load.admitted, load.refused, load.failed))
        print(figures("  connect to SignedId", load.first_frame_ms))
        print("server alive: %s; peer session alive: %s" % (alive, peer_alive))
        print("limits after the load: 16 admitted from one address: %s, 17th refused: %s" % (
            all(ok for _, ok in holders), seventeenth_refused))
        print("overload: 1000 in %.2f s, 200 in flight, silent 1 s: admitted %d, refused %d, failed %d" % (
            overload_took, overload.admitted, overload.refused, overload.failed))
        print(figures("  connect to first frame", overload.first_frame_ms))
        print("  server alive: %s; log: %d refusals, %d evictions; peer evicted: %s" % (
            alive_after_overload, log_count(log, "too many unauthenticated connections"),
            log_count(log, "evicted to make room"), p.ended))
        for label, (before, during) in (("server-measured round trip", server_rtt),
                                        ("own-probe echo", echoes), ("probe spacing", spacing)):
            print(figures(label + " (quiet)", before))
            print(figures(label + " (load)", during))
        during = server_rtt[1] + echoes[1]
        worst = max(during) if during else None
        ok = (alive and peer_alive and seventeenth_refused and worst is not None and worst < 100 and
              alive_after_overload and overload.refused > 0)
        print(json.dumps({"ok": ok, "worst_round_trip_ms": worst}))
        return 0 if ok else 1
    finally:
        for proc in reversed(procs):
            if proc.poll() is None:
                proc.send_signal(signal.SIGINT if proc is procs[-1] else signal.SIGTERM)
                try:
                    proc.wait(5)
                except subprocess.TimeoutExpired:
                    proc.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
