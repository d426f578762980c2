#!/usr/bin/env bash
# Load bench of deskwave-relay on loopback, with bench/relay_load:
#   1. idle pairs (10,000 by default, fewer when the open-file limit cannot
#      hold them): connect+join time and the relay's memory per connection;
#   2. active pairs (1,000) exchanging ~200-byte messages for ~20 s through one
#      relay process: messages/s delivered, latency, errors;
#   3. the same across two relay processes sharing their rooms through Redis
#      (each pair's desktop on one, its phone on the other), when redis-server
#      is installed and the relay takes --redis; and the ratio of the two.
# Each part gets a fresh relay. Everything listens on 127.0.0.1 and is stopped
# on exit. Exits non-zero when a part reported errors.
# Usage: bench/relay_load_bench.sh [BUILD_DIR]
# Environment: IDLE_PAIRS, ACTIVE_PAIRS, SECONDS_ACTIVE, RATE (messages a
# second each side of a pair sends; the default offers more than one relay
# process delivers on a small machine, so that the ratio shows capacity).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
idle_pairs=${IDLE_PAIRS:-10000}
active_pairs=${ACTIVE_PAIRS:-1000}
seconds=${SECONDS_ACTIVE:-20}
rate=${RATE:-20}
relay_bin="$build/services/relay/deskwave-relay"
load_bin="$build/bench/relay_load"
for bin in "$relay_bin" "$load_bin"; do
  [ -x "$bin" ] || { echo "build $bin first (cmake --build $build --target deskwave-relay relay_load)"; exit 1; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Every connection is an open file in the generator and one in the relay.
hard=$(ulimit -Hn)
[ "$hard" = unlimited ] && hard=1048576
ulimit -n "$hard"
read -r port_low port_high < /proc/sys/net/ipv4/ip_local_port_range
# How much other work competes for the CPU (pressure: the share of time some
# task waited for a core), told before and after the runs.
pressure() { sed -n 's/^some avg10=\([0-9.]*\) avg60=\([0-9.]*\).*/CPU pressure avg10 \1%, avg60 \2%/p' /proc/pressure/cpu 2> /dev/null || true; }
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg), $(pressure) (other work shares these cores)"
echo "limits: open files $hard (hard limit, now also the soft one); ephemeral ports $port_low-$port_high" \
  "($((port_high - port_low + 1)) per source address; relay_load spreads over 127.0.0.2, 127.0.0.3, ... as needed)"
fit=$(((hard - 40) / 2))
if [ "$idle_pairs" -gt "$fit" ]; then
  echo "note: $idle_pairs idle pairs need $((2 * idle_pairs)) sockets in the generator and as many in the relay," \
    "but the hard open-file limit is $hard (not raisable here): running $fit pairs"
  idle_pairs=$fit
fi

# Flags the relay offers; only those are passed.
relay_help=$("$relay_bin" --help 2>&1 || true)
has_flag() { grep -qE -- "(^|[[:space:],])$1([[:space:],=]|$)" <<< "$relay_help"; }
relay_flags=()
# Generous limits: the bench measures the relay's work, not its refusals.
for pair in "--rate 1000000" "--burst 1000000" "--max-rooms 1000000" "--join-timeout 120" \
  "--max-connections 1000000" "--max-connections-per-address 1000000" "--join-rate 1000000" \
  "--join-burst 1000000"; do
  read -r flag value <<< "$pair"
  if has_flag "$flag"; then relay_flags+=("$flag" "$value"); fi
done
echo "relay flags: ${relay_flags[*]}"

# Starts a relay on a free loopback port (in this shell, so that the clean-up
# stops it); sets relay_pid and relay_port. Arguments: a name, extra flags.
start_relay() {
  local name=$1
  shift
  "$relay_bin" --listen 127.0.0.1:0 "${relay_flags[@]}" "$@" > "$work/$name.log" 2>&1 &
  relay_pid=$!
  pids+=("$relay_pid")
  relay_port=
  for _ in $(seq 200); do
    relay_port=$(grep -m1 -oE 'listening on [^ ]*:[0-9]+' "$work/$name.log" | sed 's/.*://' || true)
    [ -n "$relay_port" ] && break
    kill -0 "$relay_pid" 2> /dev/null || break
    sleep 0.05
  done
  if [ -z "$relay_port" ]; then
    echo "error: relay $name did not start:"
    tail -n 20 "$work/$name.log"
    exit 1
  fi
}

stop_relay() {
  kill "$1" 2> /dev/null || true
  wait "$1" 2> /dev/null || true
}

failed=0
# Runs relay_load with the given arguments, its output shown and kept in
# $work/NAME.out; sets `summary` to its JSON line.
run_load() {
  local name=$1
  shift
  local rc=0
  "$load_bin" "$@" > "$work/$name.out" 2>&1 || rc=$?
  sed 's/^/  /' "$work/$name.out"
  summary=$(tail -n 1 "$work/$name.out")
  if [ "$rc" -ne 0 ]; then
    echo "error: relay_load ($name) exited with $rc"
    failed=1
  fi
}

# One field of a JSON summary line ("" when missing).
field() { python3 -c 'import json,sys
try:
    v = json.loads(sys.argv[1])
    for k in sys.argv[2].split("."): v = v[int(k)] if isinstance(v, list) else v[k]
    print(v)
except Exception:
    print("")' "$1" "$2"; }

echo
echo "== idle: $idle_pairs pairs on one relay process"
start_relay idle
run_load idle --url "ws://127.0.0.1:$relay_port/" --idle "$idle_pairs" --relay-pid "$relay_pid" --settle 2
idle_summary=$summary
stop_relay "$relay_pid"

echo
echo "== active: $active_pairs pairs, $rate messages/s each side, $seconds s, one relay process"
start_relay one
run_load one --url "ws://127.0.0.1:$relay_port/" --active "$active_pairs" --rate "$rate" --seconds "$seconds" \
  --drain 10 --relay-pid "$relay_pid"
one_summary=$summary
stop_relay "$relay_pid"

echo
two_summary=
if ! command -v redis-server > /dev/null; then
  echo "== two relay processes: skipped (redis-server is not installed)"
elif ! has_flag --redis; then
  echo "== two relay processes: skipped (this deskwave-relay has no --redis flag: it cannot share rooms yet)"
else
  echo "== active across two relay processes sharing rooms through Redis"
  # A port below the ephemeral range, so that no client socket holds it.
  redis_port=$((20000 + RANDOM % 5000))
  while ss -ltn | awk '{print $4}' | grep -q ":$redis_port\$"; do redis_port=$((20000 + RANDOM % 5000)); done
  mkdir -p "$work/redis"
  redis-server --port "$redis_port" --bind 127.0.0.1 --save '' --appendonly no --dir "$work/redis" \
    > "$work/redis.log" 2>&1 &
  redis_pid=$!
  pids+=("$redis_pid")
  up=
  for _ in $(seq 100); do
    if (exec 3<> "/dev/tcp/127.0.0.1/$redis_port" && printf 'PING\r\n' >&3 && head -c 5 <&3 | grep -q PONG) 2> /dev/null; then
      up=1
      break
    fi
    sleep 0.05
  done
  if [ -z "$up" ]; then
    echo "error: redis-server did not start:"
    tail -n 20 "$work/redis.log"
    exit 1
  fi
  start_relay two-a --redis "redis://127.0.0.1:$redis_port"
  pid_a=$relay_pid port_a=$relay_port
  start_relay two-b --redis "redis://127.0.0.1:$redis_port"
  pid_b=$relay_pid port_b=$relay_port
  run_load two --url "ws://127.0.0.1:$port_a/" --url2 "ws://127.0.0.1:$port_b/" --active "$active_pairs" \
    --rate "$rate" --seconds "$seconds" --drain 10 --relay-pid "$pid_a" --relay-pid "$pid_b"
  two_summary=$summary
  stop_relay "$pid_a"
  stop_relay "$pid_b"
  stop_relay "$redis_pid"
fi

echo
echo "== figures (machine afterwards: load average $(cut -d' ' -f1-3 /proc/loadavg), $(pressure))"
echo "idle: $(field "$idle_summary" pairs_met)/$(field "$idle_summary" pairs) pairs joined in" \
  "$(field "$idle_summary" setup_seconds) s; relay memory $(field "$idle_summary" relays.0.kib_per_connection)" \
  "KiB per connection; errors $(field "$idle_summary" errors)"
for label in one two; do
  s=${label}_summary
  s=${!s}
  [ -n "$s" ] || continue
  if [ -z "$(field "$s" delivered_per_second)" ]; then
    echo "active ($label): no messages exchanged; errors $(field "$s" errors) $(field "$s" error_kinds)"
    continue
  fi
  echo "active ($label relay process$([ "$label" = two ] && echo es)): delivered $(field "$s" delivered_per_second)/s" \
    "of $(field "$s" offered_per_second)/s offered; relay CPU $(field "$s" relays.0.cpu_share)$([ "$label" = two ] && echo " + $(field "$s" relays.1.cpu_share)") cores; latency p50 $(field "$s" latency_ms.p50) ms," \
    "p99 $(field "$s" latency_ms.p99) ms, max $(field "$s" latency_ms.max) ms; errors $(field "$s" errors)"
done
if [ -n "$(field "$two_summary" delivered_per_second)" ]; then
  ratio=$(python3 -c 'import sys; a, b = float(sys.argv[1] or 0), float(sys.argv[2] or 0); print("%.2f" % (b / a) if a else "n/a")' \
    "$(field "$one_summary" delivered_per_second)" "$(field "$two_summary" delivered_per_second)")
  echo "scaling: two processes deliver $ratio x what one does"
fi
exit "$failed"
