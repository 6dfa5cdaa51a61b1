-- The render benchmark's strategy: holds every stock of the bundle at an equal weight,
-- rebalancing on the first bar of each month, and plots ten series each day.
local day = 0
local month = nil

function init(context)
  logger.info("hold_all: equal weights, rebalanced monthly")
end

function handle_bar(context, bars)
  day = day + 1
  local m = string.sub(tostring(context.now), 1, 7)
  local ids = {}
  for id, _ in pairs(bars) do
    if string.sub(id, 1, 1) == "S" then ids[#ids + 1] = id end
  end
  table.sort(ids)
  if m ~= month then
    month = m
    for _, id in ipairs(ids) do order_target_percent(id, 0.95 / #ids) end
    logger.info(string.format("%s: rebalanced %d stocks", context.now, #ids))
  end
  local p = context.portfolio
  plot("invested", p.market_value / p.total_value)
  plot("cash", p.cash)
  for k = 1, 8 do
    local id = ids[k]
    if id then plot("close " .. id, bars[id].close) end
  end
  if day % 20 == 0 then logger.info(string.format("%s: day %d, value %.2f", context.now, day, p.total_value)) end
end
