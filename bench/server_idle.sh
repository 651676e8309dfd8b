#!/usr/bin/env bash
# Idle cost of a registered session server: CPU time and resident memory of
# `pellamtarnovel --server` over a period, beside `sleep infinity` as the baseline
# process measured the same way. Not run by CI.
#
# Usage: bench/server_idle.sh [BUILD_DIR] [SECONDS]   (as root: the server gets a
# private /tmp in a mount namespace, as in the tests)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
seconds="${2:-60}"
exe="$build/pellamtarnovel"
[ "$(id -u)" = 0 ] || { echo "run as root (private /tmp through a mount namespace)" >&2; exit 2; }
[ -x "$exe" ] || { echo "no executable at $exe" >&2; exit 2; }

work="$(mktemp -d /tmp/pt-idle-XXXXXX)"
chmod 1777 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The rendezvous test server of the tests plays the rendezvous server.
/usr/bin/python3 "$root/tests/fixtures/rendezvous_server.py" --protoc "$(command -v protoc)" \
  --protos "$root/protos" > "$work/rv.log" &
pids+=($!)
for _ in $(seq 100); do grep -q '^ready' "$work/rv.log" 2>/dev/null && break; sleep 0.1; done
read -r _ port key < <(head -1 "$work/rv.log")

mkdir -p "$work/home/.config/pellamtarnovel"
cat > "$work/home/.config/pellamtarnovel/PellamTarnovel2.toml" <<TOML
rendezvous_server = ""
nat_type = 0
serial = 0

[options]
pellam-server-source = "user"
custom-rendezvous-server = "127.0.0.1:$port"
key = "$key"
TOML

env -u XDG_CONFIG_HOME HOME=/tmp/home unshare --mount --propagation private \
  /bin/sh -c 'mount --bind "$0" /tmp && exec "$@"' "$work" "$exe" --server > /dev/null 2>&1 &
server=$!
pids+=($server)
sleep infinity &
baseline=$!
pids+=($baseline)

for _ in $(seq 100); do grep -q '"register_pk"' "$work/rv.log" && break; sleep 0.1; done
grep -q '"register_pk"' "$work/rv.log" || { echo "the server did not register" >&2; exit 1; }
sleep 2  # past the start-up work

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
hz=$(getconf CLK_TCK)
s0=$(ticks "$server"); b0=$(ticks "$baseline"); t0=$(date +%s.%N)
sleep "$seconds"
s1=$(ticks "$server"); b1=$(ticks "$baseline"); t1=$(date +%s.%N)
registrations=$(grep -c '"register_' "$work/rv.log" || true)

awk -v s="$((s1 - s0))" -v b="$((b1 - b0))" -v hz="$hz" -v t0="$t0" -v t1="$t1" \
    -v srss="$(rss_kb "$server")" -v brss="$(rss_kb "$baseline")" -v reg="$registrations" 'BEGIN {
  wall = t1 - t0
  printf "over %.1f s (registrations seen by the fixture: %d)\n", wall, reg
  printf "%-22s %10s %12s\n", "process", "cpu % core", "rss MiB"
  printf "%-22s %10.3f %12.1f\n", "pellamtarnovel --server", 100 * s / hz / wall, srss / 1024
  printf "%-22s %10.3f %12.1f\n", "sleep infinity", 100 * b / hz / wall, brss / 1024
}'
