#!/usr/bin/env bash
# Many runs at once into veltra-feedd, the way a parameter sweep runs them: N real
# `veltra run` processes (YEARS years x STOCKS stocks, equal weight rebalanced monthly, the
# plug-in on) started together, each N three ways, interleaved round by round:
#   sink    into bench_instant_sink, which answers every post 200 at once (the runs' own
#           cost)
#   file    into veltra-feedd on a single SQLite file (--db feeds.sqlite, the old layout)
#   folder  into veltra-feedd on a folder of one file per run (--db feeds, the default)
#   before  the same into another build of veltra-feedd (BEFORE_BIN), to compare a change
# For each: the wall time until every run has exited, as a multiple of one run alone the
# same way; for veltra-feedd also the time until every record is stored (a query, which
# waits for every post answered before it, answers) and the records stored per second.
# Every run's records are checked to be stored, as many as the run alone stored. Prints
# the medians over the rounds, veltra-feedd's CPU time (user + system, all its threads; a
# steadier view than wall times on a shared machine) and its peak RSS (VmHWM) at the
# largest N.
#   bench/feedd/many_runs.sh [BUILD_DIR]
#   environment: YEARS (10), STOCKS (50), COUNTS ("1 4 16 64"), ROUNDS (3), WAYS
#                ("sink file folder"; add "before" with BEFORE_BIN), CPUS (0-10: every process of the benchmark is pinned
#                to these cores), FEEDD_ARGS (more arguments of veltra-feedd),
#                PERF_DIR=dir records `perf record -g` of veltra-feedd in the folder
#                layout with PERF_RUNS (16) runs at once into dir/folder-N.data,
#                KEEP_WORK=1 keeps the work folder and prints where
# The plug-in posts to the fixed 127.0.0.1:10300, so the script runs in a network namespace
# of its own (it re-executes itself under `unshare -n`).
set -euo pipefail
cpus="${CPUS:-0-10}"
if [ "${VELTRA_MANY_RUNS_BENCH_NETNS:-}" != 1 ]; then
  VELTRA_MANY_RUNS_BENCH_NETNS=1 exec unshare -n taskset -c "$cpus" \
    bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
years="${YEARS:-10}" stocks="${STOCKS:-50}" rounds="${ROUNDS:-3}"
counts="${COUNTS:-1 4 16 64}" ways="${WAYS:-sink file folder}"
perf_dir="${PERF_DIR:-}" perf_runs="${PERF_RUNS:-16}"
feedd_args="${FEEDD_ARGS:-}" before_bin="${BEFORE_BIN:-}"
[ -n "$perf_dir" ] && mkdir -p "$perf_dir" && perf_dir="$(cd "$perf_dir" && pwd)"
for exe in veltra veltra-feedd bench_instant_sink; do
  [ -x "$build/bin/$exe" ] || { echo "many_runs: $build/bin/$exe is missing; build first" >&2; exit 1; }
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
fail() { echo "many_runs: $*" >&2; exit 1; }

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
cat > "$work/run.toml" <<TOML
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
enabled = true
lib = "$build/lib/libveltra_pro_mod.so"
TOML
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
  for _ in $(seq 400); do
    curl -fsS http://127.0.0.1:10300/healthz >/dev/null 2>&1 && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.02
  done
  fail "the server on 127.0.0.1:10300 did not start; its log: $(cat "$work/server.log")"
}
start_server() {  # way
  rm -rf "$work/feeds" "$work/feeds.sqlite" "$work"/feeds*-ingest* "$work"/feeds.sqlite-*
  case "$1" in
    sink) "$build/bin/bench_instant_sink" --listen 127.0.0.1:10300 >"$work/server.log" 2>&1 & ;;
    file | folder | before)
      local db="$work/feeds" bin="$build/bin/veltra-feedd"
      [ "$1" = file ] && db="$work/feeds.sqlite"
      if [ "$1" = before ]; then
        [ -x "$before_bin" ] || fail "the way 'before' needs BEFORE_BIN, a veltra-feedd executable"
        bin="$before_bin"
      fi
      # shellcheck disable=SC2086
      "$bin" --listen 127.0.0.1:10300 --db "$db" --results-db "$work/results.sqlite" \
        $feedd_args >"$work/server.log" 2>&1 &
      ;;
  esac
  server_pid=$!
  wait_ready
}

now() { date +%s.%N; }
elapsed() { awk -v s="$1" -v e="$2" 'BEGIN { printf "%.3f", e - s }'; }
# Every record stored: a query waits for every post answered before it (503 after its
# limit: ask again). Prints the runs list.
stored_runs() {
  local out
  for _ in $(seq 600); do
    if out=$(curl -fsS http://127.0.0.1:10300/api/v1/runs 2>/dev/null); then
      echo "$out"
      return 0
    fi
    sleep 0.05
  done
  fail "the runs list did not answer"
}
# N runs at once; sets wall (all exited) and, for veltra-feedd, stored (all stored),
# records (stored in all), cpu (the server's CPU seconds) and rss (peak, KiB).
run_many() {  # way n
  local way="$1" n="$2" s e pids=() runs_json
  start_server "$way"
  local perf_pid=""
  if [ -n "$perf_dir" ] && [ "$way" = folder ] && [ "$n" = "$perf_runs" ] && [ ! -e "$perf_dir/folder-$n.data" ]; then
    perf record -g -o "$perf_dir/folder-$n.data" -p "$server_pid" >"$work/perf.log" 2>&1 &
    perf_pid=$!
    sleep 0.5
  fi
  s=$(now)
  for i in $(seq "$n"); do
    VELTRA_PRO_CONF="$work/veltra-pro.toml" "$build/bin/veltra" run "$work/run.toml" --quiet \
      >"$work/run$i.out" 2>"$work/run$i.err" &
    pids+=($!)
  done
  local failed=0
  for p in "${pids[@]}"; do wait "$p" || failed=$((failed + 1)); done
  e=$(now)
  [ "$failed" = 0 ] || fail "$failed of $n runs into $way failed: $(tail -3 "$work/run1.err")"
  wall=$(elapsed "$s" "$e")
  stored="" records="" rss="" cpu=""
  if [ "$way" != sink ]; then
    runs_json=$(stored_runs)
    stored=$(elapsed "$s" "$(now)")
    rss=$(awk '/^VmHWM/ { print $2 }' "/proc/$server_pid/status")
    cpu=$(awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) / hz }' "/proc/$server_pid/stat")
    [ -n "$perf_pid" ] && { kill -INT "$perf_pid"; wait "$perf_pid" || true; }
    local per_run
    per_run=$(echo "$runs_json" | jq -r '.runs[] | [.counts[]] | add' | sort -u)
    [ "$(echo "$runs_json" | jq '.runs | length')" = "$n" ] ||
      fail "$way: $(echo "$runs_json" | jq '.runs | length') runs listed, $n posted"
    [ "$(echo "$per_run" | wc -l)" = 1 ] || fail "$way: the runs stored different counts: $per_run"
    if [ -z "${records_per_run:-}" ]; then
      records_per_run=$per_run
    elif [ "$per_run" != "$records_per_run" ]; then
      fail "$way: $per_run records per run, the first runs stored $records_per_run"
    fi
    records=$((n * per_run))
  fi
  stop_server
  if [ "$way" = folder ] || [ "$way" = before ]; then
    for f in "$work"/feeds/runs/*.sqlite; do
      [ "$(sqlite3 "$f" 'PRAGMA integrity_check')" = ok ] || fail "integrity_check of $f failed"
    done
  elif [ "$way" = file ]; then
    [ "$(sqlite3 "$work/feeds.sqlite" 'PRAGMA integrity_check')" = ok ] || fail "integrity_check failed"
  fi
}

: >"$work/results"
for r in $(seq "$rounds"); do
  for n in $counts; do
    for way in $ways; do
      run_many "$way" "$n"
      echo "$way $n $wall ${stored:--} ${records:--} ${rss:--} ${cpu:--}" >>"$work/results"
      echo "  round $r: $n runs into $way: wall $wall s${stored:+, all stored after $stored s, server CPU $cpu s}" >&2
    done
  done
done

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
field() { awk -v w="$1" -v n="$2" -v f="$3" '$1 == w && $2 == n { print $f }' "$work/results" | median; }
range() { awk -v w="$1" -v n="$2" -v f="$3" '$1 == w && $2 == n { print $f }' "$work/results" | sort -g |
  awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%s-%s", lo, hi }'; }
first=$(echo "$counts" | awk '{ print $1 }')
last=$(echo "$counts" | awk '{ print $NF }')
echo "many_runs: $years years x $stocks stocks, ${records_per_run:-?} records per run; medians of $rounds interleaved rounds; cores $cpus"
printf '  %-6s %4s  %-32s %-38s %-10s %s\n' way runs "wall (x one run) [range]" "all stored (x the sink's wall) [range]" "records/s" "server CPU us/record"
for n in $counts; do
  sink_wall=$(field sink "$n" 3)
  for way in $ways; do
    w=$(field "$way" "$n" 3)
    w1=$(field "$way" "$first" 3)
    line=$(printf '%7.2f s (%5.2fx) [%s]' "$w" "$(awk -v a="$w" -v b="$w1" 'BEGIN { print a / b }')" "$(range "$way" "$n" 3)")
    if [ "$way" = sink ]; then
      printf '  %-6s %4s  %s\n' "$way" "$n" "$line"
    else
      st=$(field "$way" "$n" 4)
      rec=$(field "$way" "$n" 5)
      x=""
      [ -n "$sink_wall" ] && x=$(awk -v a="$st" -v b="$sink_wall" 'BEGIN { printf " (%.2fx)", a / b }')
      printf '  %-6s %4s  %s  %7.2f s%s [%s]  %9.0f  %.2f\n' "$way" "$n" "$line" "$st" "$x" \
        "$(range "$way" "$n" 4)" "$(awk -v r="$rec" -v t="$st" 'BEGIN { print r / t }')" \
        "$(awk -v r="$rec" -v c="$(field "$way" "$n" 7)" 'BEGIN { print c / r * 1e6 }')"
    fi
  done
done
for way in $ways; do
  [ "$way" = sink ] && continue
  echo "  $way: veltra-feedd's peak RSS with $last runs at once: $(field "$way" "$last" 6 | awk '{ printf "%.1f MiB", $1 / 1024 }')"
done
[ -n "$perf_dir" ] && echo "  perf: $perf_dir/folder-$perf_runs.data"
exit 0
