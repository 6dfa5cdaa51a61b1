#!/usr/bin/env bash
# The cost of base.max_callback_seconds: the same runs without and with the limit,
# interleaved, for three strategies: "empty" defines the four callbacks and does nothing
# (the limit's fixed cost per call shows best), "loop" spends each bar in plain Lua
# instructions (where a per-instruction check would cost most), "ma" reads 20 closes of
# every stock through history() and averages them in Lua (a usual mix of host calls and
# Lua). Prints the median wall time of each and the added time per bar (trading day).
#   bench/runner/bench_callback_limit.sh [path/to/veltra] [runs]
# Environment: YEARS (4), STOCKS (50), LOOP (20000 iterations a bar).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
veltra="${1:-$here/../../build/bin/veltra}"
runs="${2:-7}"
years="${YEARS:-4}"
stocks="${STOCKS:-50}"
loop="${LOOP:-20000}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

from=2010-01-01
to="$((2010 + years - 1))-12-31"
"$veltra" bundle synth --out "$work/bundle" --seed 1 --from "$from" --to "$to" \
  --stocks "$stocks" --futures 0

cat > "$work/empty.lua" <<LUA
function init(context) end
function before_trading(context) end
function handle_bar(context, bars) end
function after_trading(context) end
LUA

cat > "$work/loop.lua" <<LUA
local total = 0
function handle_bar(context, bars)
  local x = 0
  for i = 1, $loop do x = x + i % 7 end
  total = total + x
end
LUA

cat > "$work/ma.lua" <<LUA
local ids = {}
for i = 1, $stocks do ids[i] = string.format("S%04d", i) end
local above = 0
function handle_bar(context, bars)
  for _, id in ipairs(ids) do
    local h = history(id, 20)
    local sum = 0
    for k = 1, #h do sum = sum + h[k] end
    if bars[id] and #h > 0 and bars[id].close > sum / #h then above = above + 1 end
  end
end
LUA

config() {  # strategy, limit line
  cat > "$work/$1-$3.toml" <<TOML
[base]
start_date = $from
end_date = $to
strategy_file = "$1.lua"
accounts = { STOCK = 1000000 }
data_bundle_path = "bundle"
$2

[extra]
log_level = "error"
TOML
}

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

for s in empty loop ma; do
  config "$s" "" off
  config "$s" "max_callback_seconds = 60" on
  : > "$work/$s-off.times"
  : > "$work/$s-on.times"
  days=""
  for i in $(seq "$runs"); do
    for mode in off on; do
      t0=$(date +%s.%N)
      json=$("$veltra" run "$work/$s-$mode.toml" --json --quiet)
      t1=$(date +%s.%N)
      echo "$t1 - $t0" | bc >> "$work/$s-$mode.times"
      days=$(echo "$json" | sed -n 's/.*"trading_days":\([0-9]*\).*/\1/p')
    done
  done
  off=$(median < "$work/$s-off.times")
  on=$(median < "$work/$s-on.times")
  per_bar=$(echo "scale=3; ($on - $off) * 1000000 / $days" | bc)
  ratio=$(echo "scale=4; $on / $off" | bc)
  echo "$s: $days bars, median of $runs runs: without limit ${off} s, with limit ${on} s;" \
       "ratio $ratio, added ${per_bar} us per bar"
done
