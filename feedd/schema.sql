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
--
-- The feed tables have no index besides the row id (and one for the positions of a day, at
-- the end of this file), so that storing a record touches few b-trees; the runs table
-- below answers which runs there are and where their rows lie. To query the feed tables by
-- backtest in SQL, add an index of your own, for example
--   CREATE INDEX trade_feeds_by_backtest ON trade_feeds (backtest_id);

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

-- One row per run and kind, kept with every post in the same transaction: the number of
-- records, the first and last date-time (calendar_dt; NULL for log_feeds, whose datetime
-- may be "None" or a wall-clock time) and the first and last row id of the run's records
-- in the kind's table. The server rebuilds it from the feed tables when it is missing.
CREATE TABLE IF NOT EXISTS runs (
  algorithm_id,
  backtest_id,
  kind TEXT NOT NULL,
  records INTEGER NOT NULL,
  first_dt,
  last_dt,
  first_id INTEGER NOT NULL,
  last_id INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS runs_by_backtest ON runs (backtest_id, algorithm_id, kind);

-- The last entry of the server's ingest journal (FILE-ingest.*) stored here, written in the
-- same transaction as the entries' records; at start the entries after it are stored.
CREATE TABLE IF NOT EXISTS feedd_applied (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  seq INTEGER NOT NULL
);

-- What a run's log lines tell of it, kept with every post in the same transaction (so a
-- query need not read the log lines): completed is 1 once a line holds " INFO run completed
-- normally: " (the runner logs it only at a normal end); params is the JSON object of the
-- first line holding " INFO run parameters: " ('{}' when that line holds none). The server
-- fills it from log_feeds when it is missing.
CREATE TABLE IF NOT EXISTS run_log_facts (
  algorithm_id,
  backtest_id,
  completed INTEGER NOT NULL DEFAULT 0,
  params TEXT
);
CREATE INDEX IF NOT EXISTS run_log_facts_by_backtest ON run_log_facts (backtest_id, algorithm_id);

-- The posts stored by the identity their poster gave them (the Veltra-Post-Id header,
-- "<run>:<n>"), written in the same transaction as their records, so that a post sent
-- again (its answer lost, or a retry after a time-out) is answered and not stored twice,
-- also when the first one was still in the journal at a kill. Posts without the header
-- are not listed.
CREATE TABLE IF NOT EXISTS feedd_posts (
  run TEXT NOT NULL,
  n INTEGER NOT NULL,
  PRIMARY KEY (run, n)
) WITHOUT ROWID;

-- The positions of one day of one run, for the dashboard; its other reads of one run take
-- the span of row ids from the runs table. A day's positions arrive together and in date
-- order, so the index grows at its end; docs/feedd.md gives its cost at ingest.
CREATE INDEX IF NOT EXISTS position_feeds_by_day
  ON position_feeds (backtest_id, algorithm_id, calendar_dt);
