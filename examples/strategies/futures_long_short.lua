-- Trend following on USEW_F, a future on the equal-weight index of examples/bundle:
-- long while the close is above its 20-day average, short while it is below.

local id = "USEW_F"
local lots = 5
local window = 20

local function side(context)
  local p = context.portfolio.positions[id]
  if p.buy_quantity > 0 then return "long" end
  if p.sell_quantity > 0 then return "short" end
  return "flat"
end

function handle_bar(context, bars)
  local bar = bars[id]
  if not bar then return end
  local closes = history(id, window)
  if #closes < window then return end
  local sum = 0
  for _, c in ipairs(closes) do sum = sum + c end
  local average = sum / window
  local now = side(context)
  local p = context.portfolio.positions[id]
  if bar.close > average and now ~= "long" then
    if now == "short" then buy_close(id, p.sell_quantity) end
    buy_open(id, lots)
    logger.info(string.format("%s: %.2f above %.2f, long %d", context.now, bar.close, average, lots))
  elseif bar.close < average and now ~= "short" then
    if now == "long" then sell_close(id, p.buy_quantity) end
    sell_open(id, lots)
    logger.info(string.format("%s: %.2f below %.2f, short %d", context.now, bar.close, average, lots))
  end
  plot("net lots", context.portfolio.positions[id].quantity)
  plot("margin", context.portfolio.positions[id].margin)
end
