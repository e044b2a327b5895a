#!/usr/bin/env bash
# Load check of the web process: wrk with 200 connections against /health, a JSON route
# and a 50-product artist store's home and product pages while 20 server-sent event streams
# stay open. Every request must be answered without socket errors or non-2xx replies, and
# each store page must serve at least a quarter of the JSON route's requests per second.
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
source "$(dirname "$0")/bench_store.sh"
make_bench_store "$data"
start_program "$bin" "$data" "$out"
streams=""
for _ in $(seq 1 20); do
  curl -sN "$base/api/worker/log-stream" >/dev/null 2>&1 &
  streams="$streams $!"
done
sleep 1
status=0
declare -A rps
for path in /health /api/config/status /store/bench/ /store/bench/product/print-25; do
  echo "== GET $path: 200 connections, 4 threads, ${secs}s, 20 event streams open"
  res=$(wrk -t4 -c200 -d"${secs}s" --latency "$base$path")
  echo "$res"
  if echo "$res" | grep -qE 'Socket errors|Non-2xx'; then status=1; fi
  rps[$path]=$(echo "$res" | awk '/^Requests\/sec:/ {print $2}')
done
json=${rps[/api/config/status]}
for path in /store/bench/ /store/bench/product/print-25; do
  ratio=$(awk -v a="${rps[$path]}" -v b="$json" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
  echo "== $path: ${rps[$path]} requests/s, ${ratio} of /api/config/status (${json})"
  if awk -v r="$ratio" 'BEGIN { exit !(r < 0.25) }'; then
    echo "   below a quarter of the JSON route"
    status=1
  fi
done
exit $status
