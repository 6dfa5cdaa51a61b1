#!/usr/bin/env bash
# What the veltra-pro plug-in adds to a run: the same backtest (YEARS years x STOCKS stocks,
# equal weight rebalanced monthly) three ways, interleaved run by run:
#   plain  without the plug-in
#   sink   the plug-in recording into a results database and posting to bench_instant_sink,
#          which answers every post 200 at once (the plug-in's own cost)
#   feedd  the same posting to veltra-feedd, which checks and stores every post
# Prints the best wall time of each, the plug-in's added time as a multiple of the plain
# run and per simulated day, and the records delivered.
#   bench/plugin/overhead.sh [BUILD_DIR]
#   environment: YEARS (10), STOCKS (200), RUNS (3);
#                PERF_DIR=dir also records `perf record -g` of one plain and one sink run
#                into dir/plain.data and dir/sink.data (PERF_ARGS replaces -g, e.g.
#                "--call-graph dwarf" for code built without frame pointers);
#                KEEP_WORK=1 keeps the bundle, configurations and databases and prints where;
#                SERVER_TIMES=1 runs veltra-feedd with --verbose and prints the medians of its
#                own time per post (read, check, journal) over all feedd runs;
#                BASE_LIB=dir also runs, in every round, the plug-in from the libraries in dir
#                (a copy of an earlier build's lib/) against the same instant sink, so a
#                change is measured interleaved against the build before it;
#                FEEDD=0 leaves out the veltra-feedd runs
# The plug-in posts to the fixed 127.0.0.1:10300, so the script runs in a network namespace
# of its own (it re-executes itself under `unshare -n`): nothing else can hold the port.
set -euo pipefail
if [ "${VELTRA_OVERHEAD_NETNS:-}" != 1 ]; then
  VELTRA_OVERHEAD_NETNS=1 exec unshare -n bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
years="${YEARS:-10}" stocks="${STOCKS:-200}" runs="${RUNS:-3}" server_times="${SERVER_TIMES:-}"
base_lib="${BASE_LIB:-}" with_feedd="${FEEDD:-1}"
if [ -n "$base_lib" ]; then
  base_lib="$(cd "$base_lib" && pwd)"
  [ -f "$base_lib/libveltra_pro_mod.so" ] || { echo "overhead: $base_lib/libveltra_pro_mod.so is missing" >&2; exit 1; }
fi
perf_dir="${PERF_DIR:-}" perf_args="${PERF_ARGS:--g}"
[ -n "$perf_dir" ] && mkdir -p "$perf_dir" && perf_dir="$(cd "$perf_dir" && pwd)"
for exe in veltra veltra-feedd bench_instant_sink; do
  [ -x "$build/bin/$exe" ] || { echo "overhead: $build/bin/$exe is missing; build first" >&2; exit 1; }
done
work="$(mktemp -d)"
server_pid=""
stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
}
cleanup() {
  stop_server
  if [ "${KEEP_WORK:-}" = 1 ]; then echo "  work folder kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

from=2010-01-01 to="$((2010 + years - 1))-12-31"
"$build/bin/veltra" bundle synth --out "$work/bundle" --from "$from" --to "$to" \
  --stocks "$stocks" --futures 0 >/dev/null
cat > "$work/strategy.lua" <<LUA
local month = nil
function handle_bar(context, bars)
  local m = context.now:sub(1, 7)
  if m == month then return end
  month = m
  for i = 1, $stocks do
    local id = string.format("S%04d", i)
    if bars[id] then order_target_percent(id, 0.98 / $stocks) end
  end
end
LUA
config() {  # plug-in on/off, the plug-in's library folder
  cat <<TOML
[base]
start_date = $from
end_date = $to
strategy_file = "strategy.lua"
accounts = { STOCK = 10000000 }
benchmark = "INDEX"
data_bundle_path = "$work/bundle"
[extra]
log_level = "error"
[mod.sys_simulation]
matching_type = "current_bar"
[mod.tolvane_data]
[mod.veltra_pro]
enabled = $1
lib = "$2/libveltra_pro_mod.so"
TOML
}
config false "$build/lib" > "$work/plain.toml"
config true "$build/lib" > "$work/plugin.toml"
[ -n "$base_lib" ] && config true "$base_lib" > "$work/base.toml"
sqlite3 "$work/results.sqlite" < "$root/schema/results.sql"
cat > "$work/veltra-pro.toml" <<TOML
sqlite_path = "$work/results.sqlite"
pid_path = "$work/pids"
bundle_path = "$work/bundle"
dalvex_username = "bench"
dalvex_password = "bench"
dalvex_host = "127.0.0.1"
dalvex_port = 1
TOML

wait_ready() {
  for _ in $(seq 200); do
    curl -fsS http://127.0.0.1:10300/healthz >/dev/null 2>&1 && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.02
  done
  echo "overhead: the server on 127.0.0.1:10300 did not start; its log:" >&2
  cat "$work/server.log" "$work/feedd.log" 2>/dev/null >&2
  exit 1
}
start_sink() {
  "$build/bin/bench_instant_sink" --listen 127.0.0.1:10300 >"$work/server.log" 2>&1 &
  server_pid=$!
  wait_ready
}
start_feedd() {
  local verbose=()
  [ -n "$server_times" ] && verbose=(--verbose)
  "$build/bin/veltra-feedd" --listen 127.0.0.1:10300 --db "$work/feeds.sqlite" "${verbose[@]}" \
    >>"$work/feedd.log" 2>&1 &
  server_pid=$!
  wait_ready
}

now() { date +%s.%N; }
elapsed() { awk -v s="$1" -v e="$2" 'BEGIN{print e - s}'; }
# Each run's CPU seconds (user + system, 10 ms steps) go to $work/cpu: a steadier second
# view than wall time on a shared machine.
timed() { /usr/bin/time -f "%U %S" -o "$work/cpu" "$@"; }
cpu() { awk '{print $1 + $2}' "$work/cpu"; }
# The server's CPU seconds so far (user + system, from /proc): what it took from the machine
# while the run waited or ran beside it.
server_cpu() {
  awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' "/proc/$server_pid/stat" 2>/dev/null || echo 0
}
run_plain() { timed "$build/bin/veltra" run "$work/plain.toml" --quiet --json; }
run_plugin() {
  VELTRA_PRO_CONF="$work/veltra-pro.toml" timed "$build/bin/veltra" run "$work/${1:-plugin}.toml" --quiet --json >/dev/null
}

days=0
plain_times=() sink_times=() feedd_times=() plain_cpu=() sink_cpu=() feedd_cpu=() base_times=()
sink_ratios=() base_ratios=() sink_cpu_ratios=() base_cpu_ratios=()
for _ in $(seq "$runs"); do
  s=$(now); json=$(run_plain); e=$(now)
  plain_times+=("$(elapsed "$s" "$e")") plain_cpu+=("$(cpu)")
  days=$(echo "$json" | sed -n 's/.*"trading_days":\([0-9]*\).*/\1/p')

  start_sink
  s=$(now); run_plugin; e=$(now)
  sink_times+=("$(elapsed "$s" "$e")") sink_cpu+=("$(cpu)")
  stop_server
  posts=$(sed -n 's/.*: \([0-9]*\) requests, \([0-9]*\) body bytes/\1 \2/p' "$work/server.log")
  sink_ratios+=("$(awk -v p="${plain_times[-1]}" -v k="${sink_times[-1]}" 'BEGIN{print (k - p) / p}')")
  sink_cpu_ratios+=("$(awk -v p="${plain_cpu[-1]}" -v k="${sink_cpu[-1]}" 'BEGIN{print (p > 0 ? (k - p) / p : 0)}')")

  if [ -n "$base_lib" ]; then
    start_sink
    s=$(now); run_plugin base; e=$(now)
    base_times+=("$(elapsed "$s" "$e")")
    base_cpu_ratios+=("$(awk -v p="${plain_cpu[-1]}" -v k="$(cpu)" 'BEGIN{print (p > 0 ? (k - p) / p : 0)}')")
    stop_server
    base_ratios+=("$(awk -v p="${plain_times[-1]}" -v k="${base_times[-1]}" 'BEGIN{print (k - p) / p}')")
  fi

  [ "$with_feedd" = 0 ] && continue
  start_feedd
  s=$(now); run_plugin; e=$(now)
  feedd_times+=("$(elapsed "$s" "$e")")
  feedd_cpu+=("$(server_cpu)")
  stop_server
done

records=0
[ "$with_feedd" = 0 ] || for kind in risk_feeds account_feeds position_feeds plot_feeds log_feeds trade_feeds portfolio_feeds; do
  n=$(sqlite3 "$work/feeds.sqlite" "SELECT count(*) FROM $kind")
  records=$((records + n))
done
records_per_run=$((records / runs))

if [ -n "$perf_dir" ]; then
  # shellcheck disable=SC2086
  perf record $perf_args -o "$perf_dir/plain.data" -- "$build/bin/veltra" run "$work/plain.toml" --quiet >/dev/null 2>"$work/perf.log"
  start_sink
  # shellcheck disable=SC2086
  VELTRA_PRO_CONF="$work/veltra-pro.toml" perf record $perf_args -o "$perf_dir/sink.data" -- \
    "$build/bin/veltra" run "$work/plugin.toml" --quiet >/dev/null 2>>"$work/perf.log"
  stop_server
fi

best() { printf '%s\n' "$@" | sort -g | sed -n 1p; }
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
plain=$(best "${plain_times[@]}")
sink=$(best "${sink_times[@]}")
feedd=$(best "${feedd_times[@]:-0}")
plain_c=$(best "${plain_cpu[@]}")
sink_c=$(best "${sink_cpu[@]}")
feedd_c=$(best "${feedd_cpu[@]:-0}")
awk -v p="$plain" -v k="$sink" -v f="$feedd" -v d="$days" -v r="$records_per_run" \
    -v y="$years" -v s="$stocks" -v n="$runs" -v posts="${posts:-0 0}" -v pc="$plain_c" -v kc="$sink_c" -v fc="$feedd_c" 'BEGIN {
  split(posts, pb, " ")
  printf "overhead: %d years x %d stocks, %d trading days, best of %d interleaved runs\n", y, s, d, n
  printf "  host alone               %7.3f s  (%6.1f us per day)\n", p, p / d * 1e6
  printf "  plug-in, instant sink    %7.3f s  added %6.1f us per day = %.2fx the host alone\n", k, (k - p) / d * 1e6, (k - p) / p
  if (f > 0) {
    printf "  plug-in, veltra-feedd    %7.3f s  added %6.1f us per day = %.2fx the host alone\n", f, (f - p) / d * 1e6, (f - p) / p
    printf "  added feedd / added sink %.2fx\n", (f - p) / (k - p)
  }
  if (pc > 0) printf "  CPU, host alone %.2f s, with the instant sink %.2f s: added %.2fx\n", pc, kc, (kc - pc) / pc
  if (f > 0) {
    printf "  veltra-feedd CPU          %.2f s per run (best)\n", fc
    printf "  records delivered        %d per run\n", r
  }
  printf "  posts                    %d per run, %.1f MB of form bodies\n", pb[1] - 1, pb[2] / 1e6
}'
# Each round's added time over that round's host-alone run: the medians settle sooner than
# the best times on a shared machine.
echo "  sink added per round: median $(median "${sink_ratios[@]}")x the host alone (${sink_ratios[*]})"
echo "  sink added CPU per round: median $(median "${sink_cpu_ratios[@]}")x"
if [ -n "$base_lib" ]; then
  echo "  base plug-in ($base_lib), sink added per round: median $(median "${base_ratios[@]}")x (${base_ratios[*]})"
  echo "  base plug-in, sink added CPU per round: median $(median "${base_cpu_ratios[@]}")x"
  echo "  best times: this build $sink s, base $(best "${base_times[@]}") s"
fi
if [ -n "$server_times" ]; then
  sed -n 's/.*(read \([0-9.]*\), check \([0-9.]*\), journal \([0-9.]*\)).*/\1 \2 \3/p' "$work/feedd.log" |
    awk '{r[NR] = $1; c[NR] = $2; j[NR] = $3}
      function median(a, n,   i, k, t) {
        for (i = 1; i <= n; i++) for (k = i + 1; k <= n; k++) if (a[k] < a[i]) { t = a[i]; a[i] = a[k]; a[k] = t }
        return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
      }
      END { if (NR) printf "  feedd per post (median of %d) read %.3f ms, check %.3f ms, journal %.3f ms\n", NR, median(r, NR), median(c, NR), median(j, NR) }'
fi
[ -n "$perf_dir" ] && echo "  perf: $perf_dir/plain.data, $perf_dir/sink.data"
exit 0
