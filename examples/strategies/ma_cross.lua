-- Moving-average crossover on the real stocks of examples/bundle.
-- A stock is held (about a fifth of the stock account each) while its 10-day average of
-- closes is above its 30-day average, and sold when it falls below.

local stocks = { "AAPL", "COKE", "GOOGL", "TSLA", "YHOO" }
local fast, slow = 10, 30
local weight = 0.19  -- five stocks, leaving room for costs

local function mean(values, n)
  local sum = 0
  for i = #values - n + 1, #values do sum = sum + values[i] end
  return sum / n
end

function init(context)
  context.crossings = 0
  logger.info("ma_cross: " .. #stocks .. " stocks, averages of " .. fast .. " and " .. slow .. " days")
end

function handle_bar(context, bars)
  for _, id in ipairs(stocks) do
    if bars[id] then  -- no bar: suspended today (or no longer listed)
      local closes = history(id, slow)
      if #closes == slow then
        local f, s = mean(closes, fast), mean(closes, slow)
        local held = context.portfolio.positions[id].quantity
        if f > s and held == 0 then
          if order_target_percent(id, weight) then
            context.crossings = context.crossings + 1
            logger.info(string.format("%s: %s crosses up (%.2f > %.2f), buying", context.now, id, f, s))
          end
        elseif f < s and held > 0 then
          order_target_percent(id, 0)
          context.crossings = context.crossings + 1
          logger.info(string.format("%s: %s crosses down (%.2f < %.2f), selling", context.now, id, f, s))
        end
        if id == "AAPL" then
          plot("AAPL fast", f)
          plot("AAPL slow", s)
        end
      end
    end
  end
  plot("invested", context.portfolio.market_value / context.portfolio.total_value)
end

function after_trading(context)
  if context.now:sub(6, 10) == "12-31" then
    logger.info(string.format("%s: total value %.2f", context.now, context.portfolio.total_value))
  end
end
