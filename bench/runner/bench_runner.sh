#!/usr/bin/env bash
# End-to-end speed of `veltra run`, without mods: a synthetic bundle of YEARS years and
# STOCKS stocks, an equal-weight strategy that rebalances on the first trading day of each
# month. Prints seconds per simulated year (the baseline for the plug-in's overhead).
#   bench/runner/bench_runner.sh [path/to/veltra] [runs]
# Environment: YEARS (10), STOCKS (200), SEED (1).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
veltra="${1:-$here/../../build/bin/veltra}"
runs="${2:-3}"
years="${YEARS:-10}"
stocks="${STOCKS:-200}"
seed="${SEED:-1}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

from=2010-01-01
to="$((2010 + years - 1))-12-31"
t0=$(date +%s.%N)
"$veltra" bundle synth --out "$work/bundle" --seed "$seed" --from "$from" --to "$to" \
  --stocks "$stocks" --futures 0
t1=$(date +%s.%N)

cat > "$work/equal_weight.lua" <<LUA
-- Equal weight over all stocks, rebalanced on the first trading day of each month:
-- overweight positions are cut first so the buys find the cash.
local ids = {}
for i = 1, $stocks do ids[i] = string.format("S%04d", i) end
local target = 0.98 / #ids
local month = nil

function handle_bar(context, bars)
  local m = context.now:sub(1, 7)
  if m == month then return end
  month = m
  local total = context.portfolio.total_value
  local buys = {}
  for _, id in ipairs(ids) do
    if bars[id] then
      if context.portfolio.positions[id].market_value > target * total then
        order_target_percent(id, target)
      else
        buys[#buys + 1] = id
      end
    end
  end
  for _, id in ipairs(buys) do order_target_percent(id, target) end
end
LUA

cat > "$work/run.toml" <<TOML
[base]
start_date = $from
end_date = $to
strategy_file = "equal_weight.lua"
accounts = { STOCK = 10000000 }
benchmark = "INDEX"
data_bundle_path = "bundle"

[extra]
log_level = "error"

[mod.sys_simulation]
matching_type = "current_bar"
TOML

echo "bench_runner: $years years x $stocks stocks (synth $(echo "$t1 - $t0" | bc) s), $runs runs"
best=""
for i in $(seq "$runs"); do
  s=$(date +%s.%N)
  json=$("$veltra" run "$work/run.toml" --json --quiet)
  e=$(date +%s.%N)
  wall=$(echo "$e - $s" | bc)
  trades=$(echo "$json" | sed -n 's/.*"trades":\([0-9]*\).*/\1/p')
  days=$(echo "$json" | sed -n 's/.*"trading_days":\([0-9]*\).*/\1/p')
  per_year=$(echo "scale=4; $wall / $years" | bc)
  echo "run $i: ${wall} s wall (process), $days trading days, $trades trades, ${per_year} s per simulated year"
  if [ -z "$best" ] || [ "$(echo "$wall < $best" | bc)" -eq 1 ]; then best=$wall; fi
done
echo "best: $(echo "scale=4; $best / $years" | bc) s per simulated year ($best s for $years years)"
