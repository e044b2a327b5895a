#!/usr/bin/env bash
# The system calls one request of a route costs the web process, for one build or several: each
# build serves `requests` GETs of the route over one kept-alive connection while strace counts
# the calls of every thread; the counts are divided by the requests (calls made fewer than once
# every ten requests are left out). Unlike requests/s these counts do not move with the load of
# a shared machine, so two builds compare on any machine.
#
#   bench/route_syscalls.sh <tovrane> [<tovrane> ...]
#   ROUTE (default /api/config/status), REQUESTS (default 2000)
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 <tovrane> [<tovrane> ...]"; exit 1; }
route=${ROUTE:-/api/config/status}
requests=${REQUESTS:-2000}
command -v strace >/dev/null || { echo "strace is not installed (Debian package strace)"; exit 1; }
command -v curl >/dev/null || { echo "curl is not installed"; exit 1; }
source "$(dirname "$0")/bench_store.sh"
bench_scratch
counts=$(mktemp)
urls=$(mktemp)
trap 'bench_cleanup; rm -f "$counts" "$urls"' EXIT
make_bench_store "$data"

for bin in "$@"; do
  start_program "$bin" "$data" "$out"
  # Warm: the first request reads what later ones find cached.
  curl -s "$base$route" >/dev/null
  for _ in $(seq 1 "$requests"); do echo "url = \"$base$route\""; done >"$urls"
  strace -f -c -o "$counts" -p "$pid" 2>/dev/null &
  tracer=$!
  sleep 1
  curl -s -K "$urls" >/dev/null
  sleep 0.2
  kill -INT "$tracer"
  wait "$tracer" 2>/dev/null || true
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=""
  echo "$bin: system calls per request of $route ($requests requests)"
  awk -v n="$requests" '$1 ~ /^[0-9.]+$/ && NF >= 5 {
      calls = $4; name = $NF; errors = (NF == 6 ? $5 : 0)
      if (calls / n >= 0.1) printf "  %-16s %6.2f%s\n", name, calls / n, (errors > 0 ? sprintf("  (%.2f failed)", errors / n) : "")
    }' "$counts" | sort -k2 -nr
done
