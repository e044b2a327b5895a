# Shared by the load scripts (sourced): a 50-product artist store in a data directory, and
# the program started on a free port.

# make_bench_store <data dir> [products] [slug]: the store "bench" (or the slug) of 50 (or the
# given number of) published products, three variants each.
make_bench_store() {
  local count=${2:-50} slug=${3:-bench}
  local shop=$1/quorvintal_data/storefront/$slug
  mkdir -p "$shop"
  echo '{"shop_name":"Bench Prints","shop_slug":"'"$slug"'","tagline":"Fifty prints"}' >"$shop/config.json"
  {
    echo '['
    for i in $(seq 1 "$count"); do
      [ "$i" -gt 1 ] && echo ','
      printf '{"id":"p%d","title":"Print number %d","slug":"print-%d","price":%d.50,"currency":"USD",' "$i" "$i" "$i" $((10 + i))
      printf '"description":"Archival giclee print %d on cotton rag, signed and numbered.","tags":["print","art"],' "$i"
      printf '"category":"Prints","images":["https://cdn.example/p%d.jpg"],' "$i"
      printf '"variants":[{"id":"v%d-a4","title":"A4","price":%d.50},{"id":"v%d-a3","title":"A3","price":%d},{"id":"v%d-a2","title":"A2","price":%d}]}' \
        "$i" $((10 + i)) "$i" $((20 + i)) "$i" $((30 + i))
    done
    echo ']'
  } >"$shop/products.json"
}

# start_program <binary> <data dir> <output file> [NAME=value ...]: starts the web process in
# the background (pid in $pid) and sets $base once it listens. wrk opens all its connections
# from one address, so the per-address connection cap is lifted. When the array $launcher is
# set (e.g. launcher=(taskset -c 2-4)), it runs the program.
start_program() {
  local bin=$1 data=$2 out=$3
  shift 3
  env TOVRANE_DATA_DIR="$data" PORT=0 TOVRANE_NO_BROWSER=1 APP_SECRET_KEY=bench ANTHROPIC_API_KEY= \
    HTTP_MAX_CONNECTIONS_PER_ADDRESS=1000 "$@" ${launcher[@]+"${launcher[@]}"} "$bin" >"$out" 2>/dev/null &
  pid=$!
  for _ in $(seq 1 100); do grep -q 'localhost:[0-9]*$' "$out" && break; sleep 0.1; done
  local port
  port=$(grep -o 'localhost:[0-9]*' "$out" | head -1 | cut -d: -f2)
  [ -n "$port" ] || { echo "the web process did not start"; return 1; }
  base=http://127.0.0.1:$port
}

# bench_scratch: a temporary data directory ($data) and output file ($out); at exit the
# program started by start_program is stopped and both are removed.
bench_scratch() {
  data=$(mktemp -d)
  out=$(mktemp)
  trap bench_cleanup EXIT
}
bench_cleanup() {
  [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null || true
  rm -rf "$data" "$out"
}

# make_full_analytics <data dir> <slug>: the shop's analytics.json at the cap, 100000 page
# views of the last 100000 seconds.
make_full_analytics() {
  awk -v now="$(date +%s)" -v slug="$2" 'BEGIN {
    printf "{\n  \"events\": [\n"
    for (i = 0; i < 100000; i++) {
      printf "    {\"ts\": %d, \"date\": \"2026-12-01\", \"type\": \"page_view\", \"props\": {\"path\": \"/store/%s/\"}, \"ip_hash\": \"%016x\", \"ua\": \"Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0 Safari/537.36\"}%s\n", now - 100000 + i, slug, i, (i < 99999 ? "," : "")
    }
    printf "  ],\n  \"daily\": {}\n}\n"
  }' >"$1/quorvintal_data/storefront/$2/analytics.json"
}
