# Shared by the load scripts (sourced): a 50-product artist store in a data directory, and
# the program started on a free port.

# make_bench_store <data dir>: the store "bench" of 50 published products, three variants each.
make_bench_store() {
  local shop=$1/quorvintal_data/storefront/bench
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

# bench_workspace: sets $data (a data directory) and $out (the program's output file); both are
# removed, and the program started by start_program is stopped, when the script exits.
bench_workspace() {
  data=$(mktemp -d)
  out=$(mktemp)
  trap 'if [ -n "${pid:-}" ]; then kill "$pid" 2>/dev/null || true; fi; rm -rf "$data" "$out"' EXIT
}
