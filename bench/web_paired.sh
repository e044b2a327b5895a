#!/usr/bin/env bash
# Paired throughput of the web process: two builds (or one build against itself) answer the same
# routes in alternating runs, each pinned to the same cores, with wrk pinned to others. Prints
# every run's requests/s, p99 and the server's CPU time per request (user + system, from
# /proc), then per route the median ratios of the second build to the first over the pairs.
# On a machine shared with other work, only these ratios mean much: the two builds see the
# same load, one run after the other; CPU time per request moves less with the load than
# requests/s do.
#
#   bench/web_paired.sh <reference tovrane> <tovrane under test> [seconds] [pairs]
#   SERVER_CPUS (default 2-4), WRK_CPUS (default 5-6), CONNECTIONS (default 100),
#   ROUTES (default "/health /api/config/status")
set -euo pipefail
ref=${1:?reference build}
new=${2:?build under test}
secs=${3:-8}
pairs=${4:-3}
server_cpus=${SERVER_CPUS:-2-4}
wrk_cpus=${WRK_CPUS:-5-6}
conns=${CONNECTIONS:-100}
routes=${ROUTES:-/health /api/config/status}
command -v wrk >/dev/null || { echo "wrk is not installed (Debian package wrk)"; exit 1; }
source "$(dirname "$0")/bench_store.sh"
bench_scratch

launcher=(taskset -c "$server_cpus")

make_bench_store "$data"
echo "reference: $ref"
echo "under test: $new"
echo "server on cores $server_cpus, wrk on cores $wrk_cpus, $conns connections, ${secs}s a run, $pairs pairs"
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

for path in $routes; do
  ratios=()
  cpu_ratios=()
  for i in $(seq 1 "$pairs"); do
    # Alternate which build goes first, so a drift in the machine's load falls on both.
    if [ $((i % 2)) -eq 1 ]; then order="ref new"; else order="new ref"; fi
    declare -A r=() c=()
    for which in $order; do
      bin=$ref
      [ "$which" = new ] && bin=$new
      start_program "$bin" "$data" "$out"
      sleep 0.5
      ticks0=$(awk '{print $14 + $15}' "/proc/$pid/stat")
      res=$(taskset -c "$wrk_cpus" wrk -t2 -c"$conns" -d"${secs}s" --latency "$base$path")
      ticks1=$(awk '{print $14 + $15}' "/proc/$pid/stat")
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
      pid=""
      if echo "$res" | grep -qE 'Socket errors|Non-2xx'; then
        echo "errors in the run of $which on $path:"
        echo "$res"
      fi
      rps=$(echo "$res" | awk '/^Requests\/sec:/ {print $2}')
      p99=$(echo "$res" | awk '$1 == "99%" { v = $2; if (v ~ /us$/) { sub(/us$/, "", v); v /= 1000 } else if (v ~ /ms$/) { sub(/ms$/, "", v) } else if (v ~ /s$/) { sub(/s$/, "", v); v *= 1000 } print v }')
      requests=$(echo "$res" | awk '/requests in/ {print $1}')
      cpu_us=$(awk -v t=$((ticks1 - ticks0)) -v hz="$(getconf CLK_TCK)" -v n="$requests" 'BEGIN { printf "%.1f", (n > 0 ? t / hz * 1e6 / n : 0) }')
      r[$which]=$rps
      c[$which]=$cpu_us
      printf '%-22s pair %d %-3s %10s requests/s  p99 %8s ms  %6s CPU us/request\n' "$path" "$i" "$which" "$rps" "$p99" "$cpu_us"
    done
    ratios+=("$(awk -v a="${r[new]}" -v b="${r[ref]}" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')")
    cpu_ratios+=("$(awk -v a="${c[new]}" -v b="${c[ref]}" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')")
  done
  echo "== $path: under test / reference requests/s per pair: ${ratios[*]}; median $(median "${ratios[@]}")"
  echo "== $path: under test / reference CPU per request per pair: ${cpu_ratios[*]}; median $(median "${cpu_ratios[@]}")"
done
