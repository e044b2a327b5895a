#!/usr/bin/env bash
# Store pages and the web process's memory as stores grow. One web process serves three
# stores of 50, 500 and 5,000 products, a shop with 10,000 orders and one with 100,000
# analytics events:
#   1. warm-up: one view of each store's home and product page (each catalogue parsed and
#      kept); the process's resident memory then is the reference;
#   2. wrk with 50 connections on each store's product page and home page (plain, and
#      compressed as browsers ask for it), the three sizes
#      in turn, two rounds (the machine is shared with other builds: both rounds meet the
#      same load changes; the best of each size counts);
#   3. 20 signed order webhooks to the 10,000-order shop, then 5 at once, and 16 analytics
#      reports over the 100,000 events;
#   4. resident memory right after, and after a minute idle;
#   5. a stop (SIGTERM) and a start, and the time of the first order webhook after it.
# Targets: a product page at 5,000 products at least half the requests/s at 50; memory after
# the minute idle within 1.5x of the warm-up's.
#
#   bench/store_scale_check.sh [path/to/tovrane] [seconds per run]
set -euo pipefail
bin=${1:-build/tovrane}
secs=${2:-8}
command -v wrk >/dev/null || { echo "wrk is not installed (Debian package wrk)"; exit 1; }
source "$(dirname "$0")/bench_store.sh"
bench_scratch
secret=whsec_scale
for n in 50 500 5000; do make_bench_store "$data" "$n" "store$n"; done
make_bench_store "$data" 5 orders
make_bench_store "$data" 5 visits
now=$(date +%s)
awk -v now="$now" 'BEGIN {
  printf "["
  for (i = 0; i < 10000; i++) {
    printf "%s\n  {\n    \"order_id\": \"ord_%016d\",\n    \"stripe_session_id\": \"cs_seed_%d\",\n    \"stripe_payment_intent\": \"pi_seed_%d\",\n    \"status\": \"confirmed\",\n    \"shop_slug\": \"orders\",\n    \"amount_total\": 4550,\n    \"amount_subtotal\": 3950,\n    \"amount_shipping\": 600,\n    \"amount_tax\": 0,\n    \"currency\": \"usd\",\n    \"customer_email\": \"buyer%d@example.com\",\n    \"customer_name\": \"Alex Buyer\",\n    \"shipping_name\": \"Alex Buyer\",\n    \"shipping_address\": {\n      \"line1\": \"12 Long Street\",\n      \"city\": \"Springfield\",\n      \"postal_code\": \"12345\",\n      \"country\": \"US\"\n    },\n    \"metadata\": {\n      \"shop_slug\": \"orders\",\n      \"source\": \"storefront\"\n    },\n    \"created_at\": \"2026-11-%02dT10:00:00.000000+00:00\",\n    \"updated_at\": \"2026-11-%02dT10:00:00.000000+00:00\",\n    \"fulfillment_status\": \"pending\",\n    \"fulfillment_provider\": null,\n    \"tracking_number\": null,\n    \"tracking_url\": null,\n    \"notes\": [],\n    \"notification_status\": \"sent\",\n    \"notified_at\": null\n  }", (i ? "," : ""), i, i, i, i, 1 + i % 28, 1 + i % 28
  }
  printf "\n]"
}' >"$data/quorvintal_data/storefront/orders/orders.json"
make_full_analytics "$data" visits

rss_mb() { awk '/^VmRSS:/ { printf "%.0f", $2 / 1024 }' "/proc/$pid/status"; }
# Page views are not recorded here (TOVRANE_STORE_ANALYTICS=off): the figures are the pages'.
start_program "$bin" "$data" "$out" TOVRANE_STORE_ANALYTICS=off FOUNDER_KEY=scale STRIPE_WEBHOOK_SECRET=$secret \
  STRIPE_SECRET_KEY=sk_test_scale
for n in 50 500 5000; do
  curl -sf -o /dev/null "$base/store/store$n/"
  curl -sf -o /dev/null "$base/store/store$n/product/print-$((n / 2))"
done
sleep 2
warm=$(rss_mb)
echo "== resident memory after the warm-up: ${warm} MB"

declare -A best
for round in 1 2; do
  for n in 50 500 5000; do
    for page in "product/print-$((n / 2))" "" "gzip"; do
      # "gzip": the home page as browsers ask for it, compressed.
      if [ "$page" = gzip ]; then
        res=$(wrk -t2 -c50 -d"${secs}s" -H 'Accept-Encoding: gzip, deflate, br' "$base/store/store$n/")
      else
        res=$(wrk -t2 -c50 -d"${secs}s" "$base/store/store$n/$page")
      fi
      if echo "$res" | grep -qE 'Socket errors|Non-2xx'; then echo "$res"; fi
      r=$(echo "$res" | awk '/^Requests\/sec:/ {print $2}')
      key="$n ${page:-home}"
      key=${key%%/*}
      [ "$page" = gzip ] && key="$n home-gzip"
      best[$key]=$(awk -v a="$r" -v b="${best[$key]:-0}" 'BEGIN { print (a > b ? a : b) }')
      echo "round $round, $n products, ${page:-home}: $r requests/s"
    done
  done
done

webhook() {
  local id=$1 t body sig
  t=$(date +%s)
  body='{"id":"evt_'$id'","object":"event","type":"checkout.session.completed","data":{"object":{"id":"cs_scale_'$id'","object":"checkout.session","payment_intent":"pi_scale_'$id'","payment_status":"paid","amount_total":4550,"amount_subtotal":3950,"total_details":{"amount_shipping":600,"amount_tax":0},"currency":"usd","customer_details":{"email":"b@example.com","name":"B"},"metadata":{"shop_slug":"orders","source":"storefront"}}}}'
  sig=$(printf '%s.%s' "$t" "$body" | openssl dgst -sha256 -hmac "$secret" | awk '{print $NF}')
  curl -s -o /dev/null -w '%{http_code} %{time_total}\n' -H "Stripe-Signature: t=$t,v1=$sig" \
    -H 'Content-Type: application/json' --data-binary "$body" "$base/store/webhook/stripe"
}
echo "== 20 order webhooks at 10,000 orders (status, seconds)"
for i in $(seq 1 20); do webhook "a$i"; done | awk '{ s += $2; if ($1 != 200) bad++ } END { printf "mean %.3f s, non-200: %d\n", s / NR, bad }'
echo "== 5 webhooks at once"
# (The five run in the pipeline's own shell, which waits for them.)
for i in $(seq 1 5); do webhook "b$i" & done | sort -k2 -n | tail -1 | awk '{ printf "slowest answered after %.3f s\n", $2 }'
echo "== 16 analytics reports over 100,000 events"
t0=$(date +%s.%N)
for i in $(seq 1 16); do
  curl -s -o /dev/null -H 'X-Founder-Key: scale' "$base/store/visits/admin/api/analytics?days=365"
done
awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "mean %.3f s a report\n", (b - a) / 16 }'
after=$(rss_mb)
echo "== resident memory right after the runs: ${after} MB"
sleep 60
idle=$(rss_mb)
echo "== resident memory after a minute idle: ${idle} MB"

# A stop writes the index of the 10,000-order shop beside its file; the next process's first
# order reads it instead of scanning the file.
echo "== the first order after a restart"
kill -TERM "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
pid=""
if [ -f "$data/quorvintal_data/storefront/orders/orders.json.index" ]; then
  echo "the stop left the index beside orders.json"
else
  echo "the stop left no index beside orders.json"
fi
start_program "$bin" "$data" "$out" TOVRANE_STORE_ANALYTICS=off FOUNDER_KEY=scale STRIPE_WEBHOOK_SECRET=$secret \
  STRIPE_SECRET_KEY=sk_test_scale
webhook c1 | awk '{ printf "first order after the restart: status %s, %.3f s\n", $1, $2 }'

status=0
for n in 50 500 5000; do
  echo "== $n products: product page ${best[$n product]} requests/s, home ${best[$n home]} requests/s," \
    "home compressed ${best[$n home-gzip]} requests/s"
done
for kind in home home-gzip; do
  r=$(awk -v a="${best[5000 $kind]}" -v b="${best[50 $kind]}" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
  echo "== $kind at 5,000 products: ${r} of the requests/s at 50"
done
ratio=$(awk -v a="${best[5000 product]}" -v b="${best[50 product]}" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
echo "== product page at 5,000 products: ${ratio} of the requests/s at 50 (target: at least 0.5)"
awk -v r="$ratio" 'BEGIN { exit !(r < 0.5) }' && status=1
mem=$(awk -v a="$idle" -v b="$warm" 'BEGIN { printf "%.2f", a / b }')
echo "== memory after a minute idle: ${mem}x the warm-up's (target: within 1.5x)"
awk -v r="$mem" 'BEGIN { exit !(r > 1.5) }' && status=1
exit $status
