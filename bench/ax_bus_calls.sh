#!/usr/bin/env bash
# Counts, independently of the program's own code, what one window-reader poll
# asks of the accessibility bus: the D-Bus messages the process sends (its
# sendmsg system calls on the bus connections) and the round trips it waits
# for (the waits for an answer that follow new messages). Each configuration of
# desktop_poll_bench's BM_ReaderPoll runs once under strace, for one measured
# poll between the marks the benchmark writes.
# Run inside the private headless desktop:
#   tests/desktop/run_in_session.sh bench/ax_bus_calls.sh build-bench/bench/desktop_poll_bench [MESSAGES...]
set -euo pipefail
bench=$(realpath "$1")
shift
sizes=("${@:-300 3000}")
work=$(mktemp -d "${TMPDIR:-/tmp}/ax-bus-calls.XXXXXX")
trap 'rm -rf "$work"' EXIT

count() {
  python3 - "$1" <<'PY'
import re, sys
start = re.compile(r'^(\d+) (\w+)\((.*)')
marker_pid = None
inside = False
sends = waits = 0
sent_since_wait = False
for line in open(sys.argv[1], errors="replace"):
    m = start.match(line)
    if not m:
        continue
    pid, call, rest = m.groups()
    if call == "write" and "DW-POLL-BEGIN" in rest:
        marker_pid, inside = pid, True
        continue
    if not inside or pid != marker_pid:
        continue
    if call == "write" and "DW-POLL-END" in rest:
        break
    if call == "sendmsg":
        sends += 1
        sent_since_wait = True
    elif call in ("poll", "ppoll") and sent_since_wait:
        waits += 1
        sent_since_wait = False
print(sends, waits)
PY
}

printf '%-8s %9s %-12s %10s %12s\n' toolkit messages way "bus calls" "round trips"
for toolkit in 0 1; do
  for n in ${sizes[@]}; do
    for way in 0 1; do
      strace -f -qq -e trace=write,sendmsg,poll,ppoll -o "$work/trace" \
        "$bench" --benchmark_filter="^BM_ReaderPoll/$toolkit/$n/$way/" --benchmark_min_time=0 >"$work/out" 2>&1 || true
      grep -q "BM_ReaderPoll.* 1 " "$work/out" || { echo "the poll did not run once:" >&2; cat "$work/out" >&2; }
      read -r sends waits < <(count "$work/trace")
      printf '%-8s %9s %-12s %10s %12s\n' "$([ $toolkit = 0 ] && echo gtk || echo qt)" "$n" \
        "$([ $way = 0 ] && echo "per element" || echo tree)" "$sends" "$waits"
    done
  done
done
