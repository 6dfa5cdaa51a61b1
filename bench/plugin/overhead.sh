#!/usr/bin/env bash
# What the veltra-pro plug-in adds to a run: the same backtest (YEARS years x STOCKS stocks,
# equal weight rebalanced monthly) once without mods and once with the plug-in recording
# into a results database and streaming to veltra-feedd on 127.0.0.1:10300.
# Prints the added wall time per simulated day and the records delivered per second.
#   bench/plugin/overhead.sh [BUILD_DIR]      environment: YEARS (10), STOCKS (200), RUNS (3)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
years="${YEARS:-10}" stocks="${STOCKS:-200}" runs="${RUNS:-3}"
work="$(mktemp -d)"
feedd_pid=""
cleanup() {
  [ -n "$feedd_pid" ] && kill "$feedd_pid" 2>/dev/null && wait "$feedd_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
if (exec 3<>/dev/tcp/127.0.0.1/10300) 2>/dev/null; then
  echo "overhead: 127.0.0.1:10300 is taken by another program; stop it first" >&2
  exit 1
fi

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
config() {  # plug-in on/off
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
lib = "$build/lib/libveltra_pro_mod.so"
TOML
}
config false > "$work/plain.toml"
config true > "$work/plugin.toml"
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

"$build/bin/veltra-feedd" --listen 127.0.0.1:10300 --db "$work/feeds.sqlite" >"$work/feedd.log" 2>&1 &
feedd_pid=$!
for _ in $(seq 100); do curl -fsS http://127.0.0.1:10300/healthz >/dev/null 2>&1 && break; sleep 0.05; done

now() { date +%s.%N; }
best() { sort -g | head -1; }
days=0
plain_times=() plugin_times=()
for i in $(seq "$runs"); do
  s=$(now); json=$("$build/bin/veltra" run "$work/plain.toml" --quiet --json); e=$(now)
  plain_times+=("$(awk -v s="$s" -v e="$e" 'BEGIN{print e - s}')")
  days=$(echo "$json" | sed -n 's/.*"trading_days":\([0-9]*\).*/\1/p')
  s=$(now); VELTRA_PRO_CONF="$work/veltra-pro.toml" "$build/bin/veltra" run "$work/plugin.toml" --quiet --json >/dev/null; e=$(now)
  plugin_times+=("$(awk -v s="$s" -v e="$e" 'BEGIN{print e - s}')")
done
kill "$feedd_pid"; wait "$feedd_pid" 2>/dev/null || true; feedd_pid=""

records=0
for kind in risk_feeds account_feeds position_feeds plot_feeds log_feeds trade_feeds portfolio_feeds; do
  n=$(sqlite3 "$work/feeds.sqlite" "SELECT count(*) FROM $kind")
  records=$((records + n))
done
records_per_run=$((records / runs))
plain=$(printf '%s\n' "${plain_times[@]}" | best)
plugin=$(printf '%s\n' "${plugin_times[@]}" | best)
awk -v p="$plain" -v q="$plugin" -v d="$days" -v r="$records_per_run" -v y="$years" -v s="$stocks" 'BEGIN {
  printf "overhead: %d years x %d stocks, %d trading days, best of runs\n", y, s, d
  printf "  without the plug-in  %.3f s  (%.3f s per simulated year)\n", p, p / y
  printf "  with the plug-in     %.3f s  (%.3f s per simulated year)\n", q, q / y
  printf "  added wall time      %.1f us per simulated day\n", (q - p) / d * 1e6
  printf "  records delivered    %d per run, %.0f per second of plug-in run\n", r, r / q
}'
