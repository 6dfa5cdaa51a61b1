// The dashboard's pure computations: no page, no request, so node --test checks them
// against hand-computed values (tests/dashboard/calc.test.js). In a page they are the
// global VeltraCalc; in node, the module's exports.
'use strict';

(function (root, make) {
  const calc = make();
  if (typeof module === 'object' && module.exports) module.exports = calc;
  else root.VeltraCalc = calc;
})(typeof self === 'object' ? self : this, () => {
  const isNum = (v) => typeof v === 'number' && Number.isFinite(v);

  // ---- the run's series by day, merged from polled answers --------------------------------

  // Columns by day for several tables (portfolio, benchmark, risk, plots): rows arrive in
  // pieces, in any day order; a day seen for the first time gets a slot in every column.
  class DaySeries {
    constructor(toTs = null) {
      this.dts = [];          // date-times, sorted
      this.ts = [];           // their toTs(dt), when given
      this.toTs = toTs;
      this.at = new Map();    // date-time -> index
      this.tables = [];       // objects of column name -> values by day
    }
    table() {
      const t = {};
      this.tables.push(t);
      return t;
    }
    // The index of a date-time, inserting it in order when new.
    slot(dt) {
      let i = this.at.get(dt);
      if (i !== undefined) return i;
      const n = this.dts.length;
      i = n === 0 || dt > this.dts[n - 1] ? n : this.dts.findIndex((d) => d > dt);
      this.dts.splice(i, 0, dt);
      if (this.toTs) this.ts.splice(i, 0, this.toTs(dt));
      for (const t of this.tables) for (const a of Object.values(t)) a.splice(i, 0, null);
      if (i === n) this.at.set(dt, i);
      else this.dts.forEach((d, k) => this.at.set(d, k));
      return i;
    }
    column(table, key) {
      return (table[key] ??= new Array(this.dts.length).fill(null));
    }
    // Columns {id: [...], calendar_dt: [...], field: [...]} into `table`; the last row as an
    // object, or null when there was none.
    merge(cols, table) {
      const rows = cols && cols.id ? cols.id.length : 0;
      const keys = rows ? Object.keys(cols).filter((k) => k !== 'id' && k !== 'calendar_dt') : [];
      for (let r = 0; r < rows; r++) {
        const i = this.slot(cols.calendar_dt[r]);
        for (const k of keys) this.column(table, k)[i] = cols[k][r];
      }
      if (!rows) return null;
      const last = {};
      for (const k of Object.keys(cols)) last[k] = cols[k][rows - 1];
      return last;
    }
    // Rows {calendar_dt, series_name, value} into `table` keyed by series name.
    mergeNamed(cols, table, nameKey = 'series_name', valueKey = 'value') {
      const rows = cols && cols.id ? cols.id.length : 0;
      for (let r = 0; r < rows; r++) {
        const i = this.slot(cols.calendar_dt[r]);
        const v = cols[valueKey][r];
        this.column(table, String(cols[nameKey][r]))[i] = isNum(v) ? v : null;
      }
    }
  }

  // ---- drawdowns ------------------------------------------------------------------------

  // Value over its running peak, less one; null where the value is missing.
  function drawdown(v) {
    if (!v) return [];
    let peak = -Infinity;
    return v.map((x) => (isNum(x) ? ((peak = Math.max(peak, x)), x / peak - 1) : null));
  }

  // The `n` deepest drawdown periods: from a peak (start) through the lowest value (trough)
  // to the first day back at the peak (recovery, null while under water). depth is the
  // trough over the peak, less one; days counts trading days from start to recovery (or to
  // the last day). Deepest first.
  function drawdownPeriods(dts, v, n = 5) {
    const periods = [];
    let peak = null, peakAt = -1, cur = null, last = -1;
    for (let i = 0; i < v.length; i++) {
      const x = v[i];
      if (!isNum(x)) continue;
      last = i;
      if (peak === null || x >= peak) {
        if (cur) {
          cur.recovery = dts[i];
          cur.days = i - cur.startAt;
          periods.push(cur);
          cur = null;
        }
        peak = x;
        peakAt = i;
        continue;
      }
      const depth = x / peak - 1;
      if (!cur) cur = { start: dts[peakAt], startAt: peakAt, trough: dts[i], depth, recovery: null, days: 0 };
      else if (depth < cur.depth) { cur.trough = dts[i]; cur.depth = depth; }
    }
    if (cur) { cur.days = last - cur.startAt; periods.push(cur); }
    return periods.sort((a, b) => a.depth - b.depth).slice(0, n)
      .map(({ start, trough, recovery, depth, days }) => ({ start, trough, recovery, depth, days }));
  }

  // ---- returns --------------------------------------------------------------------------

  // Monthly returns by year: Map "YYYY" -> {months: [12 values or null], total}. Each month
  // is its last value over the previous month's last (the first over `first`, 1 if absent).
  function monthlyReturns(dts, v, first) {
    const ends = new Map(); // "YYYY-MM" -> last value of the month
    dts.forEach((dt, i) => { if (isNum(v[i])) ends.set(dt.slice(0, 7), v[i]); });
    const years = new Map();
    let prev = isNum(first) ? first : 1, yearStart = prev, year = null;
    for (const [ym, end] of ends) {
      const y = ym.slice(0, 4);
      if (y !== year) { yearStart = prev; year = y; }
      if (!years.has(y)) years.set(y, { months: new Array(12).fill(null), total: null });
      const row = years.get(y);
      row.months[+ym.slice(5, 7) - 1] = end / prev - 1;
      row.total = end / yearStart - 1;
      prev = end;
    }
    return years;
  }

  // Daily returns from values: each over the one before, less one (null for the first day
  // and next to a missing value).
  function returnsOf(v) {
    return v.map((x, i) => (i > 0 && isNum(x) && isNum(v[i - 1]) && v[i - 1] !== 0 ? x / v[i - 1] - 1 : null));
  }

  // Rolling statistics over the last `w` days of daily returns r (and benchmark returns b):
  // annualised sharpe (mean over sample deviation, times sqrt(252); risk-free rate 0),
  // annualised volatility (sample deviation times sqrt(252)) and beta (covariance with the
  // benchmark over its variance). null until the window is full or where a day is missing.
  function rolling(r, b, w, year = 252) {
    const n = r.length;
    const sharpe = new Array(n).fill(null), vol = new Array(n).fill(null), beta = new Array(n).fill(null);
    let missing = 0, missingB = 0; // missing days in the window ending at i
    const gap = (i) => !isNum(r[i]), gapB = (i) => !b || !isNum(b[i]);
    for (let i = 0; i < n; i++) {
      missing += gap(i);
      missingB += gapB(i);
      if (i >= w) { missing -= gap(i - w); missingB -= gapB(i - w); }
      if (i < w - 1 || missing) continue;
      // Two passes over the window: running sums lose a flat window's zero variance.
      let mx = 0, my = 0;
      for (let k = i - w + 1; k <= i; k++) { mx += r[k]; if (!missingB) my += b[k]; }
      mx /= w;
      my /= w;
      let vx = 0, vy = 0, cxy = 0;
      for (let k = i - w + 1; k <= i; k++) {
        const dx = r[k] - mx;
        vx += dx * dx;
        if (!missingB) { const dy = b[k] - my; vy += dy * dy; cxy += dx * dy; }
      }
      const sd = Math.sqrt(vx / (w - 1));
      vol[i] = sd * Math.sqrt(year);
      sharpe[i] = sd > 1e-12 * Math.max(1, Math.abs(mx)) ? (mx / sd) * Math.sqrt(year) : null;
      if (!missingB && vy > 0) beta[i] = cxy / vy;
    }
    return { sharpe, vol, beta };
  }

  // Bins of equal width over the finite values: {lo, width, counts}; `bins` of them, the
  // largest value in the last bin. One bin of width 0 when all values are equal.
  function histogram(values, bins = 40) {
    const xs = values.filter(isNum);
    if (!xs.length) return { lo: 0, width: 0, counts: [] };
    let lo = Infinity, hi = -Infinity;
    for (const x of xs) { if (x < lo) lo = x; if (x > hi) hi = x; }
    if (hi === lo) return { lo, width: 0, counts: [xs.length] };
    const width = (hi - lo) / bins, counts = new Array(bins).fill(0);
    for (const x of xs) counts[Math.min(bins - 1, Math.floor((x - lo) / width))]++;
    return { lo, width, counts };
  }

  // Market value over total value by day (null where either is missing or the total is 0).
  function exposure(marketValue, totalValue) {
    return (totalValue || []).map((t, i) => {
      const m = marketValue ? marketValue[i] : null;
      return isNum(m) && isNum(t) && t !== 0 ? m / t : null;
    });
  }

  // The summary's figures from the series: start and end capital, benchmark and excess
  // return, Calmar ratio (annual return over the depth of the worst drawdown), best and worst
  // day. Missing inputs give null.
  function summaryExtras({ dts, port, bench, maxDrawdown }) {
    const val = (a) => (a || []).filter(isNum);
    const lastOf = (a) => { const x = val(a); return x.length ? x[x.length - 1] : null; };
    const start = val(port.starting_cash)[0] ?? val(port.portfolio_value)[0] ?? null;
    const end = lastOf(port.total_value);
    const total = lastOf(port.total_returns), benchTotal = lastOf(bench.total_returns);
    const annual = lastOf(port.annualized_returns);
    let best = null, worst = null;
    (port.daily_returns || []).forEach((r, i) => {
      if (!isNum(r)) return;
      if (!best || r > best.value) best = { value: r, dt: dts[i] };
      if (!worst || r < worst.value) worst = { value: r, dt: dts[i] };
    });
    const dd = isNum(maxDrawdown) ? Math.abs(maxDrawdown) : null;
    return {
      start_capital: start, end_capital: end, benchmark_returns: benchTotal,
      excess_returns: isNum(total) && isNum(benchTotal) ? total - benchTotal : null,
      calmar: isNum(annual) && dd ? annual / dd : null, best_day: best, worst_day: worst,
    };
  }

  // ---- trades and orders ----------------------------------------------------------------

  // Round trips per instrument, from flat to flat: trades in id order; a buy adds to the
  // position, a sell takes from it (either side may open). Realised P&L of a closing part is
  // its quantity times the price move from the average entry price, in the position's
  // direction; a round trip's P&L is the sum of those less every cost of its trades.
  //
  // The state follows a run's trades as they come: addRoundTrips(state, trades) returns the
  // state after `trades` and leaves `state` as it was (a trip that changes is a new object, so
  // a table of the old trips still shows them). Trades at or below the newest id already
  // taken are left out: a page asked again counts once. State:
  // {trips: [{order_book_id, side, open_dt, close_dt, trades, quantity, pnl, closed}],
  //  open: Map instrument -> {k (index in trips), pos, avg}, lastId,
  //  byInstrument: Map instrument -> {closed, wins, gross_profit, gross_loss}}
  const roundTripState = () => ({ trips: [], open: new Map(), byInstrument: new Map(), lastId: -Infinity });

  function addRoundTrips(state, trades) {
    const fresh = trades.filter((t) => t.id > state.lastId).sort((a, b) => a.id - b.id);
    if (!fresh.length) return state;
    const trips = state.trips.slice(), open = new Map(state.open), byInstrument = new Map(state.byInstrument);
    const own = new Set(); // the trips already copied by this call
    const trip = (k) => {
      if (!own.has(k)) { trips[k] = { ...trips[k] }; own.add(k); }
      return trips[k];
    };
    const start = (t, side, quantity, pos, avg) => {
      trips.push({ order_book_id: t.order_book_id, side, open_dt: t.calendar_dt, close_dt: null, trades: 1, quantity, pnl: 0, closed: false });
      own.add(trips.length - 1);
      open.set(t.order_book_id, { k: trips.length - 1, pos, avg });
    };
    const close = (id, pnl) => {
      const s = { ...(byInstrument.get(id) || { closed: 0, wins: 0, gross_profit: 0, gross_loss: 0 }) };
      s.closed++;
      if (pnl > 0) { s.wins++; s.gross_profit += pnl; }
      if (pnl < 0) s.gross_loss -= pnl;
      byInstrument.set(id, s);
    };
    for (const t of fresh) {
      const q = Number(t.last_quantity), p = Number(t.last_price);
      if (!isNum(q) || !isNum(p) || q <= 0) continue;
      const sign = t.side === 'SELL' ? -1 : 1, id = t.order_book_id, cost = Number(t.transaction_cost);
      if (!open.has(id)) start(t, sign > 0 ? 'long' : 'short', 0, 0, 0);
      else trip(open.get(id).k).trades++;
      const o = { ...open.get(id) }, r = trip(o.k);
      open.set(id, o);
      r.pnl -= isNum(cost) ? cost : 0;
      let left = q;
      if (o.pos !== 0 && Math.sign(o.pos) !== sign) {
        const part = Math.min(left, Math.abs(o.pos));
        r.pnl += part * (p - o.avg) * Math.sign(o.pos);
        o.pos += sign * part;
        left -= part;
        if (Math.abs(o.pos) < 1e-9) {
          r.closed = true;
          r.close_dt = t.calendar_dt;
          open.delete(id);
          close(id, r.pnl);
          // A reversal: what is left opens the next round trip at this price.
          if (left > 1e-9) start(t, sign > 0 ? 'long' : 'short', left, sign * left, p);
          continue;
        }
      }
      if (left > 1e-9) {
        const pos = o.pos + sign * left;
        o.avg = (o.avg * Math.abs(o.pos) + p * left) / Math.abs(pos);
        o.pos = pos;
        r.quantity = Math.max(r.quantity, Math.abs(pos));
      }
    }
    return { trips, open, byInstrument, lastId: fresh[fresh.length - 1].id };
  }

  // The figures of the closed round trips (of the instruments `match` accepts, every one
  // when null): {closed, wins, win_rate, gross_profit, gross_loss, profit_factor}.
  function tripStats(state, match = null) {
    let closed = 0, wins = 0, grossProfit = 0, grossLoss = 0;
    for (const [id, s] of state.byInstrument) {
      if (match && !match(id)) continue;
      closed += s.closed;
      wins += s.wins;
      grossProfit += s.gross_profit;
      grossLoss += s.gross_loss;
    }
    return {
      closed, wins, win_rate: closed ? wins / closed : null, gross_profit: grossProfit, gross_loss: grossLoss,
      profit_factor: grossLoss > 0 ? grossProfit / grossLoss : closed && grossProfit > 0 ? Infinity : null,
    };
  }

  // The round trips of a whole list of trades: {trips, ...tripStats}.
  function roundTrips(trades) {
    const s = addRoundTrips(roundTripState(), trades);
    return { trips: s.trips, ...tripStats(s) };
  }

  // The runner's warning for an order it refused:
  // "<date-time> WARNING order_shares(AAPL, 100) rejected: <why>".
  const rejectedLine = /^(\d{4}-\d{2}-\d{2}(?:[ T]\d{2}:\d{2}:\d{2}(?:\.\d+)?)?) WARNING (\w+)\(([^,()]*), ([^()]*)\) rejected: (.*)$/s;
  function rejectedOrder(text) {
    const m = rejectedLine.exec(String(text));
    return m ? { calendar_dt: m[1], kind: m[2], order_book_id: m[3], amount: Number(m[4]), reason: m[5] } : null;
  }

  // Orders: the filled ones from their trades (grouped by instrument and order id: quantity,
  // average price, costs) and the rejected ones from their log lines; sorted by day, then the
  // filled before the rejected, then by first trade or by log line.
  //
  // Like the round trips, the state follows the run: addOrders(state, trades, logs) returns
  // the state after the new trades (in any order) and log lines and leaves `state` as it
  // was; a trade or a line at or below the newest id taken is left out (a line without an id
  // is always taken). State: {list, keys (each order's sort key, as list), at: Map
  // "instrument\torder id" -> sort key, lastTrade, lastLog, filled, rejected}.
  const orderState = () => ({ list: [], keys: [], at: new Map(), lastTrade: -Infinity, lastLog: -Infinity, filled: 0, rejected: 0, n: 0 });

  // Sort keys [day, 0 filled or 1 rejected, first trade id or line number].
  const keyOrder = (a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : a[1] - b[1] || a[2] - b[2]);
  function findKey(keys, key) {
    let lo = 0, hi = keys.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (keyOrder(keys[mid], key) < 0) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }

  function addOrders(state, trades = [], logs = []) {
    const fresh = trades.filter((t) => t.id > state.lastTrade).sort((a, b) => a.id - b.id);
    const lines = logs.filter((l) => !isNum(l.id) || l.id > state.lastLog);
    if (!fresh.length && !lines.length) return state;
    const list = state.list.slice(), keys = state.keys.slice(), at = new Map(state.at);
    let { filled, rejected, n, lastLog } = state;
    const insert = (key, order) => {
      const i = findKey(keys, key);
      keys.splice(i, 0, key);
      list.splice(i, 0, order);
    };
    for (const t of fresh) {
      const k = `${t.order_book_id}\t${t.order_id}`, q = Number(t.last_quantity) || 0;
      let key = at.get(k), o;
      if (key === undefined) {
        key = [String(t.calendar_dt), 0, t.id];
        o = { calendar_dt: t.calendar_dt, order_id: String(t.order_id), order_book_id: t.order_book_id, side: t.side,
          position_effect: t.position_effect, quantity: 0, price: 0, cost: 0, status: 'filled', reason: '' };
        at.set(k, key);
        insert(key, o);
        filled++;
      }
      const i = findKey(keys, key);
      o = list[i] = { ...list[i] };
      o.price = o.quantity + q ? (o.price * o.quantity + Number(t.last_price) * q) / (o.quantity + q) : 0;
      o.quantity += q;
      o.cost += Number(t.transaction_cost) || 0;
    }
    for (const l of lines) {
      if (isNum(l.id)) lastLog = Math.max(lastLog, l.id);
      const r = rejectedOrder(l.text);
      if (!r) continue;
      insert([r.calendar_dt, 1, n++], { calendar_dt: r.calendar_dt, order_id: '', order_book_id: r.order_book_id,
        side: r.amount < 0 || /^sell/.test(r.kind) ? 'SELL' : 'BUY', position_effect: '', quantity: r.amount,
        price: null, cost: null, status: 'rejected', reason: `${r.kind}: ${r.reason}` });
      rejected++;
    }
    return { list, keys, at, lastTrade: fresh.length ? fresh[fresh.length - 1].id : state.lastTrade, lastLog, filled, rejected, n };
  }

  const orders = (trades, logs) => addOrders(orderState(), trades, logs).list;

  // Trades whose instrument contains `instrument` (any case) and whose side is `side` (any
  // when empty).
  function filterTrades(trades, { instrument = '', side = '' } = {}) {
    const needle = instrument.trim().toLowerCase();
    return trades.filter((t) => (!needle || String(t.order_book_id).toLowerCase().includes(needle)) && (!side || t.side === side));
  }

  // Rows sorted by a key, nulls last either way; a stable sort.
  function sortRows(rows, key, dir = 1) {
    if (!key) return rows;
    return [...rows].sort((a, b) => {
      const x = a[key], y = b[key];
      if (x === y) return 0;
      if (x === null || x === undefined) return 1;
      if (y === null || y === undefined) return -1;
      return (x < y ? -1 : 1) * dir;
    });
  }

  // Indexes of the markers to draw: at most one per `px` pixels for each kind, the first in
  // each. xs: pixel positions (sorted or not), kinds: a key per marker (e.g. the side).
  function thinMarkers(xs, kinds, px = 4) {
    const seen = new Set(), keep = [];
    xs.forEach((x, i) => {
      if (!isNum(x)) return;
      const k = `${kinds ? kinds[i] : ''}\t${Math.floor(x / px)}`;
      if (seen.has(k)) return;
      seen.add(k);
      keep.push(i);
    });
    return keep;
  }

  // ---- texts ----------------------------------------------------------------------------

  // CSV as the server writes it (RFC 4180, a header line): an array of objects; numbers as
  // numbers (except in the columns named in keepText), empty cells as null.
  function parseCsv(text, keepText = []) {
    const texts = new Set(keepText);
    const rows = [];
    let row = [], cell = '', quoted = false, i = 0, wasQuoted = false;
    const push = () => { row.push(wasQuoted ? cell : cell === '' ? null : cell); cell = ''; wasQuoted = false; };
    while (i < text.length) {
      const c = text[i];
      if (quoted) {
        if (c === '"') {
          if (text[i + 1] === '"') { cell += '"'; i += 2; continue; }
          quoted = false;
        } else cell += c;
        i++;
        continue;
      }
      if (c === '"') { quoted = true; wasQuoted = true; }
      else if (c === ',') push();
      else if (c === '\r' || c === '\n') {
        push();
        rows.push(row);
        row = [];
        if (c === '\r' && text[i + 1] === '\n') i++;
      } else cell += c;
      i++;
    }
    if (cell !== '' || row.length || wasQuoted) { push(); rows.push(row); }
    if (!rows.length) return [];
    const head = rows[0];
    return rows.slice(1).map((r) => {
      const o = {};
      head.forEach((h, k) => {
        const v = r[k] ?? null;
        o[h] = v !== null && !texts.has(h) && /^-?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?$/.test(v) ? Number(v) : v;
      });
      return o;
    });
  }

  // A run's settings as rows {key: "section.key", value}: a JSON object (as the results
  // database stores them) flattened, its texts as they are and other values as JSON; or the
  // "key = value" lines of a TOML text, values as written (comments and blank lines left out).
  function settingsRows(text) {
    const rows = [];
    let json;
    try { json = JSON.parse(text); } catch { json = undefined; }
    if (json && typeof json === 'object' && !Array.isArray(json)) {
      const walk = (o, prefix) => {
        for (const [k, v] of Object.entries(o)) {
          const key = prefix ? `${prefix}.${k}` : k;
          if (v && typeof v === 'object' && !Array.isArray(v) && Object.keys(v).length) walk(v, key);
          else rows.push({ key, value: typeof v === 'string' ? v : JSON.stringify(v) });
        }
      };
      walk(json, '');
      return rows;
    }
    let section = '';
    for (const raw of String(text || '').split(/\r?\n/)) {
      const line = raw.trim();
      if (!line || line.startsWith('#')) continue;
      const s = /^\[\[?\s*([^\]]+?)\s*\]\]?\s*(?:#.*)?$/.exec(line);
      if (s) { section = s[1]; continue; }
      const kv = /^([^=]+?)\s*=\s*(.*)$/.exec(line);
      if (!kv) continue;
      let value = kv[2];
      // A trailing comment outside quotes.
      let q = null;
      for (let k = 0; k < value.length; k++) {
        const c = value[k];
        if (q) { if (c === '\\' && q === '"') k++; else if (c === q) q = null; }
        else if (c === '"' || c === "'") q = c;
        else if (c === '#') { value = value.slice(0, k).trim(); break; }
      }
      rows.push({ key: section ? `${section}.${kv[1]}` : kv[1], value });
    }
    return rows;
  }

  // The parameters whose values differ between runs (or that some runs lack), sorted by name.
  function differingParams(paramsList) {
    const names = [...new Set(paramsList.flatMap((p) => Object.keys(p || {})))].sort();
    return names.filter((n) => new Set(paramsList.map((p) => JSON.stringify((p || {})[n] ?? null))).size > 1);
  }

  // "name=value name=value" of a run's parameters, in their order.
  const paramText = (params) => Object.entries(params || {}).map(([k, v]) => `${k}=${typeof v === 'string' ? v : JSON.stringify(v)}`).join(' ');

  // A run's search text matches when every word of the query is in its comment, its
  // parameters or its status (any case).
  function runMatches(run, query) {
    const hay = [run.comment || '', paramText(run.params), run.status || '', String(run.backtest_id ?? '')].join(' ').toLowerCase();
    return String(query || '').toLowerCase().split(/\s+/).filter(Boolean).every((w) => hay.includes(w));
  }

  // Seconds as "1 h 02 min", "3 min 05 s", "12.3 s".
  function duration(s) {
    if (!isNum(s)) return '';
    if (s < 60) return `${s < 10 ? s.toFixed(1) : Math.round(s)} s`;
    const m = Math.floor(s / 60), h = Math.floor(m / 60);
    if (h) return `${h} h ${String(m % 60).padStart(2, '0')} min`;
    return `${m} min ${String(Math.round(s % 60)).padStart(2, '0')} s`;
  }

  // A name safe as a file name: what is not a letter, digit, dot, dash or underscore becomes
  // "_".
  const fileName = (s) => String(s).replace(/[^0-9A-Za-z._-]+/g, '_').replace(/^_+|_+$/g, '') || 'run';

  return {
    DaySeries, drawdown, drawdownPeriods, monthlyReturns, returnsOf, rolling, histogram, exposure,
    summaryExtras, roundTripState, addRoundTrips, tripStats, roundTrips, rejectedOrder, orderState, addOrders, orders, filterTrades, sortRows, thinMarkers, parseCsv,
    settingsRows, differingParams, paramText, runMatches, duration, fileName,
  };
});
