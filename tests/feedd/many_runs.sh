#!/usr/bin/env bash
# 64 real `veltra run` processes at once, each over 20 s long, into one veltra-feedd (on
# its default layout, a folder of one file per run) and one results database: every run
# exits 0 and every record of every run is stored in its own file, the counts of each run
# equal those of the same run made alone, and every file passes SQLite's integrity_check.
#   tests/feedd/many_runs.sh BUILD_DIR      environment: RUNS (64), DAY_PAUSE (0.085 s)
# The plug-in posts to the fixed 127.0.0.1:10300, so the script runs in a network namespace
# of its own (it re-executes itself under `unshare -n`).
set -euo pipefail
if [ "${VELTRA_MANY_RUNS_NETNS:-}" != 1 ]; then
  VELTRA_MANY_RUNS_NETNS=1 exec unshare -n bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
build="$(cd "${1:?usage: many_runs.sh BUILD_DIR}" && pwd)"
root="$(cd "$(dirname "$0")/../.." && pwd)"
runs="${RUNS:-64}" pause="${DAY_PAUSE:-0.085}"
work="$(mktemp -d)"
feedd_pid=""
cleanup() {
  [ -n "$feedd_pid" ] && kill "$feedd_pid" 2>/dev/null && wait "$feedd_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "many_runs: $*" >&2; exit 1; }

"$build/bin/veltra" bundle synth --out "$work/bundle" --stocks 5 --futures 0 \
  --from 2020-01-01 --to 2020-12-31 >/dev/null
# Real work every day: a 20-day mean per stock decides the target weights, with a plot and
# a log line; then a pause, so that each run keeps its connection for 20 s and more.
cat > "$work/strategy.lua" <<'LUA'
local pause = os.getenv("DAY_PAUSE") or "0"
local history = {}
function handle_bar(context, bars)
  local above = {}
  for i = 1, 5 do
    local id = string.format("S%04d", i)
    local bar = bars[id]
    if bar then
      local h = history[id] or {}
      h[#h + 1] = bar.close
      if #h > 20 then table.remove(h, 1) end
      history[id] = h
      local sum = 0
      for _, c in ipairs(h) do sum = sum + c end
      if bar.close > sum / #h then above[#above + 1] = id end
      plot(id, sum / #h)
    end
  end
  for i = 1, 5 do
    local id = string.format("S%04d", i)
    local w = 0
    for _, a in ipairs(above) do if a == id then w = 0.9 / #above end end
    if bars[id] then order_target_percent(id, w) end
  end
  logger.info(string.format("%d stocks above their mean", #above))
  if pause ~= "0" then os.execute("sleep " .. pause) end
end
LUA
cat > "$work/run.toml" <<TOML
[base]
start_date = 2020-01-01
end_date = 2020-12-31
strategy_file = "strategy.lua"
accounts = { STOCK = 1000000 }
benchmark = "INDEX"
data_bundle_path = "$work/bundle"
[extra]
log_level = "info"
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
dalvex_username = "test"
dalvex_password = "test"
dalvex_host = "127.0.0.1"
dalvex_port = 1
TOML

"$build/bin/veltra-feedd" --listen 127.0.0.1:10300 --db "$work/feeds" \
  >"$work/feedd.out" 2>"$work/feedd.err" &
feedd_pid=$!
for _ in $(seq 200); do curl -fsS http://127.0.0.1:10300/healthz >/dev/null 2>&1 && break; sleep 0.05; done
curl -fsS http://127.0.0.1:10300/healthz >/dev/null || fail "veltra-feedd did not start: $(cat "$work/feedd.err")"

run_one() {  # name, pause
  local s e
  s=$(date +%s.%N)
  if DAY_PAUSE="$2" VELTRA_PRO_CONF="$work/veltra-pro.toml" "$build/bin/veltra" run "$work/run.toml" \
      --quiet >"$work/$1.out" 2>"$work/$1.err"; then
    echo 0 >"$work/$1.rc"
  else
    echo $? >"$work/$1.rc"
  fi
  e=$(date +%s.%N)
  awk -v s="$s" -v e="$e" 'BEGIN { print e - s }' >"$work/$1.time"
}
(cd "$work" && run_one alone 0)
[ "$(cat "$work/alone.rc")" = 0 ] || fail "the run alone failed: $(cat "$work/alone.err")"

start=$(date +%s.%N)
pids=()
for i in $(seq "$runs"); do
  (cd "$work" && run_one "run$i" "$pause") &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p"; done
wall=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f", e - s }')

kill -TERM "$feedd_pid"
wait "$feedd_pid" || fail "veltra-feedd did not stop cleanly: $(cat "$work/feedd.err")"
feedd_pid=""

failed=0
for i in $(seq "$runs"); do
  rc=$(cat "$work/run$i.rc")
  if [ "$rc" != 0 ]; then
    echo "many_runs: run $i exited $rc: $(tail -3 "$work/run$i.err")" >&2
    failed=$((failed + 1))
  fi
done
[ "$failed" = 0 ] || fail "$failed of $runs runs failed"
shortest=$(cat "$work"/run*.time | sort -g | sed -n 1p)
longest=$(cat "$work"/run*.time | sort -g | tail -1)
awk -v t="$shortest" 'BEGIN { exit !(t >= 20) }' ||
  fail "the shortest run took $shortest s; the runs must last 20 s (raise DAY_PAUSE)"

# Per run and kind, the rows stored; each run must have exactly the rows of the run alone,
# each run's rows in a file of its own.
folder="$work/feeds"
[ "$(sqlite3 "$folder/catalog.sqlite" 'PRAGMA integrity_check')" = ok ] ||
  fail "integrity_check of the catalog failed"
n_files=$(sqlite3 "$folder/catalog.sqlite" 'SELECT count(*) FROM run_files')
[ "$n_files" = $((runs + 1)) ] || fail "the catalog lists $n_files runs, expected $((runs + 1))"
counts() {  # a run file
  sqlite3 "$1" "$(for k in risk_feeds account_feeds position_feeds plot_feeds log_feeds trade_feeds portfolio_feeds; do
    printf "SELECT backtest_id, '%s', count(*) FROM %s GROUP BY backtest_id UNION ALL " "$k" "$k"
  done) SELECT NULL, NULL, NULL WHERE 0"
}
: >"$work/counts"
for f in "$folder"/runs/run-*.sqlite; do
  [ "$(sqlite3 "$f" 'PRAGMA integrity_check')" = ok ] || fail "integrity_check of $f failed"
  [ "$(counts "$f" | cut -d'|' -f1 | sort -u | wc -l)" = 1 ] || fail "$f holds records of several runs"
  # The runs summary agrees with the rows.
  mismatch=$(sqlite3 "$f" "SELECT count(*) FROM (SELECT kind, sum(records) n FROM runs GROUP BY 1) r
    JOIN ($(for k in risk_feeds account_feeds position_feeds plot_feeds log_feeds trade_feeds portfolio_feeds; do
      printf "SELECT '%s' kind, count(*) n FROM %s UNION ALL " "$k" "$k"
    done) SELECT NULL, NULL WHERE 0) t USING (kind) WHERE r.n != t.n")
  [ "$mismatch" = 0 ] || fail "$f: $mismatch kinds whose summary disagrees with their rows"
  counts "$f" >>"$work/counts"
done
sort -o "$work/counts" "$work/counts"
# The run alone posted first: file 1.
alone_id=$(sqlite3 "$folder/runs/run-1.sqlite" "SELECT backtest_id FROM log_feeds ORDER BY id LIMIT 1")
grep "^$alone_id|" "$work/counts" | cut -d'|' -f2- | sort >"$work/alone.counts"
[ -s "$work/alone.counts" ] || fail "no records of the run alone"
n_ids=$(cut -d'|' -f1 "$work/counts" | sort -u | wc -l)
[ "$n_ids" = $((runs + 1)) ] || fail "records of $n_ids backtests, expected $((runs + 1))"
for id in $(cut -d'|' -f1 "$work/counts" | sort -u); do
  if ! diff <(grep "^$id|" "$work/counts" | cut -d'|' -f2- | sort) "$work/alone.counts" >/dev/null; then
    fail "backtest $id stored other counts than the run alone: $(grep "^$id|" "$work/counts" | tr '\n' ' ')"
  fi
done
per_run=$(awk -F'|' '{ s += $2 } END { print s }' "$work/alone.counts")
echo "many_runs: $runs runs at once, $shortest to $longest s each, all exit 0; $per_run records" \
  "each, as the run alone; wall time $wall s"
