#!/usr/bin/env bash
# What a store home page costs the server per reply, plain and compressed, at 50 and 5,000
# products. wrk (4 threads, 50 connections, 6 s a run) counts the replies; the server's CPU time
# (user + system, from /proc) over each run, divided by the replies, is its cost per reply.
# A plain home page at 5,000 products is about 2 MB, so wrk's requests/s there measure how fast
# wrk itself reads 2 MB replies over loopback: the server's CPU per reply is the figure that
# says what the page costs the server.
#
#   bench/home_page_cost.sh [path/to/tovrane] [seconds per run]
set -euo pipefail
bin=${1:-build/tovrane}
secs=${2:-6}
command -v wrk >/dev/null || { echo "wrk is not installed (Debian package wrk)"; exit 1; }
source "$(dirname "$0")/bench_store.sh"
bench_scratch
make_bench_store "$data" 50 store50
make_bench_store "$data" 5000 store5000
start_program "$bin" "$data" "$out" TOVRANE_STORE_ANALYTICS=off
for n in 50 5000; do
  curl -sf -o /dev/null "$base/store/store$n/"
  curl -sf -o /dev/null -H 'Accept-Encoding: gzip' "$base/store/store$n/"
done
sleep 1
declare -A cost
for spec in "50 plain" "5000 plain" "50 gzip" "5000 gzip"; do
  set -- $spec
  hdr=()
  [ "$2" = gzip ] && hdr=(-H 'Accept-Encoding: gzip, deflate, br')
  t0=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  res=$(wrk -t4 -c50 -d"${secs}s" "${hdr[@]}" "$base/store/store$1/")
  t1=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  if echo "$res" | grep -qE 'Socket errors|Non-2xx'; then echo "$res"; fi
  n=$(echo "$res" | awk '/requests in/ {print $1}')
  rps=$(echo "$res" | awk '/^Requests\/sec:/ {print $2}')
  rate=$(echo "$res" | awk '/^Transfer\/sec:/ {print $2}')
  cost[$spec]=$(awk -v t=$((t1 - t0)) -v hz="$(getconf CLK_TCK)" -v n="$n" 'BEGIN { printf "%.1f", t / hz * 1e6 / n }')
  printf '%5s products, %-5s %9.0f requests/s %9s/s  server CPU %s us a reply\n' "$1" "$2" "$rps" "$rate" "${cost[$spec]}"
done
for kind in plain gzip; do
  awk -v a="${cost[50 $kind]}" -v b="${cost[5000 $kind]}" -v k="$kind" \
    'BEGIN { printf "== %s: a reply at 5,000 products costs the server %.2fx one at 50 (target: within 3x)\n", k, b / a }'
done
