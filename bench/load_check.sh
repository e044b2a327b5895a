#!/usr/bin/env bash
# Load check of the web process: wrk with 200 connections against /health and a JSON
# route while 20 server-sent event streams stay open. Every request must be answered
# without socket errors or non-2xx replies.
#
#   bench/load_check.sh [path/to/tovrane] [seconds]
set -euo pipefail
bin=${1:-build/tovrane}
secs=${2:-15}
command -v wrk >/dev/null || { echo "wrk is not installed (Debian package wrk)"; exit 1; }
data=$(mktemp -d)
out=$(mktemp)
cleanup() {
  [ -n "${streams:-}" ] && kill $streams 2>/dev/null || true
  [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null || true
  rm -rf "$data" "$out"
}
trap cleanup EXIT
TOVRANE_DATA_DIR=$data PORT=0 TOVRANE_NO_BROWSER=1 APP_SECRET_KEY=bench ANTHROPIC_API_KEY= \
  "$bin" >"$out" 2>/dev/null &
pid=$!
for _ in $(seq 1 100); do grep -q 'localhost:[0-9]*$' "$out" && break; sleep 0.1; done
port=$(grep -o 'localhost:[0-9]*' "$out" | head -1 | cut -d: -f2)
[ -n "$port" ] || { echo "the web process did not start"; exit 1; }
base=http://127.0.0.1:$port
streams=""
for _ in $(seq 1 20); do
  curl -sN "$base/api/worker/log-stream" >/dev/null 2>&1 &
  streams="$streams $!"
done
sleep 1
status=0
for path in /health /api/config/status; do
  echo "== GET $path: 200 connections, 4 threads, ${secs}s, 20 event streams open"
  res=$(wrk -t4 -c200 -d"${secs}s" --latency "$base$path")
  echo "$res"
  if echo "$res" | grep -qE 'Socket errors|Non-2xx'; then status=1; fi
done
exit $status
