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
# A store of 50 published products (three variants each) in the data directory.
shop=$data/quorvintal_data/storefront/bench
mkdir -p "$shop"
echo '{"shop_name":"Bench Prints","shop_slug":"bench","tagline":"Fifty prints"}' >"$shop/config.json"
{
  echo '['
  for i in $(seq 1 50); do
    [ "$i" -gt 1 ] && echo ','
    printf '{"id":"p%d","title":"Print number %d","slug":"print-%d","price":%d.50,"currency":"USD",' "$i" "$i" "$i" $((10 + i))
    printf '"description":"Archival giclee print %d on cotton rag, signed and numbered.","tags":["print","art"],' "$i"
    printf '"category":"Prints","images":["https://cdn.example/p%d.jpg"],' "$i"
    printf '"variants":[{"id":"v%d-a4","title":"A4","price":%d.50},{"id":"v%d-a3","title":"A3","price":%d},{"id":"v%d-a2","title":"A2","price":%d}]}' \
      "$i" $((10 + i)) "$i" $((20 + i)) "$i" $((30 + i))
  done
  echo ']'
} >"$shop/products.json"
# wrk opens all its connections from one address: lift the per-address connection cap.
TOVRANE_DATA_DIR=$data PORT=0 TOVRANE_NO_BROWSER=1 APP_SECRET_KEY=bench ANTHROPIC_API_KEY= \
  HTTP_MAX_CONNECTIONS_PER_ADDRESS=1000 \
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
