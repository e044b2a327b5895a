#!/usr/bin/env bash
# Cost of the store's page-view recording: wrk with 200 connections against a 50-product
# store's home and product pages with the recording off (TOVRANE_STORE_ANALYTICS=off) and on
# with the shop's analytics.json already full (100000 events, so every flush rewrites the
# whole file), in two alternating rounds (off, on, off, on) so that a change in the machine's
# load meets both; the best figure of each counts. The recorded figure must reach at least 0.8
# of the other, without socket errors or non-2xx replies, and the file must still hold 100000
# events afterwards. Each process is warmed up first (3 s of views, then a report, which
# flushes): the writer reads a shop's file once and keeps each event's text afterwards.
#
#   bench/store_analytics_check.sh [path/to/tovrane] [seconds]
set -euo pipefail
bin=${1:-build/tovrane}
secs=${2:-15}
command -v wrk >/dev/null || { echo "wrk is not installed (Debian package wrk)"; exit 1; }
source "$(dirname "$0")/bench_store.sh"
bench_workspace
make_bench_store "$data"
file=$data/quorvintal_data/storefront/bench/analytics.json
now=$(date +%s)
awk -v now="$now" 'BEGIN {
  printf "{\n  \"events\": [\n"
  for (i = 0; i < 100000; i++) {
    printf "    {\"ts\": %d, \"date\": \"2026-12-01\", \"type\": \"page_view\", \"props\": {\"path\": \"/store/bench/\"}, \"ip_hash\": \"%016x\", \"ua\": \"Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0 Safari/537.36\"}%s\n", now - 100000 + i, i, (i < 99999 ? "," : "")
  }
  printf "  ],\n  \"daily\": {}\n}\n"
}' >"$file"

status=0
declare -A rps
for mode in off on off on; do
  start_program "$bin" "$data" "$out" TOVRANE_STORE_ANALYTICS=$mode FOUNDER_KEY=bench-founder
  # Warm-up, the same in both modes: the first flush reads the full file once per process.
  wrk -t2 -c20 -d3s "$base/store/bench/" >/dev/null
  curl -s -o /dev/null -H 'X-Founder-Key: bench-founder' "$base/store/bench/admin/api/analytics?days=1"
  for path in /store/bench/ /store/bench/product/print-25; do
    echo "== recording $mode, GET $path: 200 connections, 4 threads, ${secs}s"
    res=$(wrk -t4 -c200 -d"${secs}s" --latency "$base$path")
    echo "$res"
    if echo "$res" | grep -qE 'Socket errors|Non-2xx'; then status=1; fi
    r=$(echo "$res" | awk '/^Requests\/sec:/ {print $2}')
    rps[$mode$path]=$(awk -v a="$r" -v b="${rps[$mode$path]:-0}" 'BEGIN { print (a > b ? a : b) }')
  done
  if [ "$mode" = on ]; then
    # The report flushes what is queued first.
    report=$(curl -s -H 'X-Founder-Key: bench-founder' "$base/store/bench/admin/api/analytics?days=365")
    echo "== page views in the window after the run: $(echo "$report" | grep -o '"page_views":[0-9]*' | head -1)"
    events=$(grep -c '"ts":' "$file" || true)
    echo "== events in analytics.json: $events"
    [ "$events" -eq 100000 ] || status=1
  fi
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=
done
for path in /store/bench/ /store/bench/product/print-25; do
  ratio=$(awk -v a="${rps[on$path]}" -v b="${rps[off$path]}" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
  echo "== $path: ${rps[on$path]} requests/s recorded, ${rps[off$path]} not recorded: ${ratio}"
  if awk -v r="$ratio" 'BEGIN { exit !(r < 0.8) }'; then
    echo "   below 0.8"
    status=1
  fi
done
exit $status
