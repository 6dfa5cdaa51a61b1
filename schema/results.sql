-- The results database of veltra-pro. Create it with:
--   sqlite3 results.sqlite < schema/results.sql
-- Running it again changes nothing. The plug-in only inserts and updates rows; it never
-- creates a table, so the tables must exist before a run is recorded.

-- One row per recorded run: the strategy's source and the run's settings.
CREATE TABLE IF NOT EXISTS algorithms (
  id            INTEGER PRIMARY KEY,
  name          TEXT NOT NULL,            -- '外部回测' (external backtest)
  securities    TEXT NOT NULL,            -- 'stock', 'future' or 'stock_future'
  code          TEXT NOT NULL,            -- the strategy source file, byte for byte
  config        TEXT NOT NULL,            -- the settings as a JSON object
  last_modified TEXT NOT NULL             -- 'YYYY-MM-DD HH:MM:SS', Asia/Shanghai
);

-- One row per run. id is the run's backtest_id in the feeds and the identity file.
CREATE TABLE IF NOT EXISTS backtests (
  id            INTEGER PRIMARY KEY,
  algorithm_id  INTEGER NOT NULL REFERENCES algorithms (id),
  config        TEXT NOT NULL,            -- the same settings text as in algorithms
  state         TEXT NOT NULL,            -- 'executing' when recorded
  comment       TEXT,
  time_spent    INTEGER NOT NULL DEFAULT 0,
  uuid          TEXT NOT NULL,            -- the run identity (version-1 UUID)
  code          TEXT NOT NULL,            -- the same source text as in algorithms
  exception     TEXT                      -- set when the run ended with an exception
);

CREATE INDEX IF NOT EXISTS backtests_algorithm_id ON backtests (algorithm_id);
CREATE INDEX IF NOT EXISTS backtests_uuid ON backtests (uuid);
