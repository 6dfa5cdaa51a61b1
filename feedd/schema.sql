-- Tables of veltra-feedd: one per feed kind, named after it, with one column per record
-- field in record order, between the row id and the time the post was received.
--
-- The record columns have no declared type on purpose: a column without one keeps every
-- value exactly as it was posted (an id may be an integer or a text; a quantity an integer
-- or a real), where a declared INTEGER, REAL or TEXT column would convert some of them.
-- A boolean is kept as 0 or 1.
--
-- received_at: UTC time the post was received, "YYYY-MM-DD HH:MM:SS.ffffff" (one value per
--   post, readable by SQLite's date and time functions).
-- raw_json: the record's JSON text as it was posted, kept when a column cannot hold one of
--   its values exactly (NaN, Infinity or -Infinity, stored as NULL; an integer beyond 64
--   bits, stored as the nearest real); NULL otherwise.
--
-- Every statement may run again on an existing database: the server runs this file at
-- each start.

CREATE TABLE IF NOT EXISTS risk_feeds (
  id INTEGER PRIMARY KEY,
  algorithm_id,
  backtest_id,
  calendar_dt,
  alpha,
  beta,
  sharpe,
  sortino,
  information_ratio,
  annual_volatility,
  max_drawdown,
  annual_tracking_error,
  annual_downside_risk,
  received_at TEXT NOT NULL,
  raw_json TEXT
);
CREATE INDEX IF NOT EXISTS risk_feeds_by_backtest ON risk_feeds (backtest_id);

CREATE TABLE IF NOT EXISTS account_feeds (
  id INTEGER PRIMARY KEY,
  algorithm_id,
  backtest_id,
  calendar_dt,
  account_type,
  cash,
  transaction_cost,
  market_value,
  total_value,
  margin,
  received_at TEXT NOT NULL,
  raw_json TEXT
);
CREATE INDEX IF NOT EXISTS account_feeds_by_backtest ON account_feeds (backtest_id);

CREATE TABLE IF NOT EXISTS position_feeds (
  id INTEGER PRIMARY KEY,
  algorithm_id,
  backtest_id,
  calendar_dt,
  order_book_id,
  type,
  quantity,
  last_price,
  avg_price,
  market_value,
  margin,
  buy_pnl,
  buy_margin,
  buy_quantity,
  buy_avg_open_price,
  sell_pnl,
  sell_margin,
  sell_quantity,
  sell_avg_open_price,
  buy_market_value,
  sell_market_value,
  pnl,
  transaction_cost,
  buy_transaction_cost,
  sell_transaction_cost,
  received_at TEXT NOT NULL,
  raw_json TEXT
);
CREATE INDEX IF NOT EXISTS position_feeds_by_backtest ON position_feeds (backtest_id);

CREATE TABLE IF NOT EXISTS plot_feeds (
  id INTEGER PRIMARY KEY,
  algorithm_id,
  backtest_id,
  calendar_dt,
  series_name,
  value,
  received_at TEXT NOT NULL,
  raw_json TEXT
);
CREATE INDEX IF NOT EXISTS plot_feeds_by_backtest ON plot_feeds (backtest_id);

CREATE TABLE IF NOT EXISTS log_feeds (
  id INTEGER PRIMARY KEY,
  algorithm_id,
  backtest_id,
  datetime,
  text,
  log_tag,
  received_at TEXT NOT NULL,
  raw_json TEXT
);
CREATE INDEX IF NOT EXISTS log_feeds_by_backtest ON log_feeds (backtest_id);

CREATE TABLE IF NOT EXISTS trade_feeds (
  id INTEGER PRIMARY KEY,
  algorithm_id,
  backtest_id,
  calendar_dt,
  order_book_id,
  order_id,
  side,
  position_effect,
  exec_id,
  transaction_cost,
  last_quantity,
  last_price,
  commission,
  tax,
  received_at TEXT NOT NULL,
  raw_json TEXT
);
CREATE INDEX IF NOT EXISTS trade_feeds_by_backtest ON trade_feeds (backtest_id);

CREATE TABLE IF NOT EXISTS portfolio_feeds (
  id INTEGER PRIMARY KEY,
  algorithm_id,
  backtest_id,
  calendar_dt,
  is_benchmark,
  cash,
  total_value,
  market_value,
  unit_net_value,
  units,
  static_unit_net_value,
  total_returns,
  annualized_returns,
  portfolio_value,
  daily_returns,
  starting_cash,
  received_at TEXT NOT NULL,
  raw_json TEXT
);
CREATE INDEX IF NOT EXISTS portfolio_feeds_by_backtest ON portfolio_feeds (backtest_id);
