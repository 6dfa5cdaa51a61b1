// One run: summary, charts on one time axis, monthly returns, positions of a day, trades and
// the log. While the run is live each view asks for what is new once a second.
'use strict';

(() => {
  const backtestId = decodeURIComponent(location.pathname.replace(/^\/runs\//, ''));
  const algorithmId = new URLSearchParams(location.search).get('algorithm_id');
  const base = '/runs/' + encodeURIComponent(backtestId);
  const withRun = (extra = {}) => ({ algorithm_id: algorithmId, ...extra });
  const $ = (id) => document.getElementById(id);
  const main = $('main');

  // ---- the run's series, by day -------------------------------------------------------
  const D = {
    dts: [], ts: [], at: new Map(),       // date-times, their seconds, index by date-time
    port: {}, bench: {}, risk: {},        // column name -> values by day
    plots: new Map(),                      // series name -> values by day
    lastRisk: null, lastPort: null,        // the newest stored records (by id)
    next: '0,0,0', live: false, received: '',
  };
  const tables = () => [D.port, D.bench, D.risk, Object.fromEntries(D.plots)];

  function slot(dt) {
    let i = D.at.get(dt);
    if (i !== undefined) return i;
    const n = D.dts.length;
    i = n === 0 || dt > D.dts[n - 1] ? n : D.dts.findIndex((d) => d > dt);
    D.dts.splice(i, 0, dt);
    D.ts.splice(i, 0, toTs(dt));
    for (const t of tables()) for (const a of Object.values(t)) a.splice(i, 0, null);
    if (i === n) D.at.set(dt, i); else D.dts.forEach((d, k) => D.at.set(d, k));
    return i;
  }
  const column = (table, key) => (table[key] ??= new Array(D.dts.length).fill(null));

  function merge(cols, table) {
    const rows = cols.id ? cols.id.length : 0;
    const keys = Object.keys(cols).filter((k) => k !== 'id' && k !== 'calendar_dt');
    for (let r = 0; r < rows; r++) {
      const i = slot(cols.calendar_dt[r]);
      for (const k of keys) column(table, k)[i] = cols[k][r];
    }
    if (!rows) return null;
    const last = {};
    for (const k of Object.keys(cols)) last[k] = cols[k][rows - 1];
    return last;
  }

  function mergeSeries(s) {
    D.lastRisk = merge(s.risk, D.risk) || D.lastRisk;
    D.lastPort = merge(s.portfolio, D.port) || D.lastPort;
    merge(s.benchmark, D.bench);
    const p = s.plots;
    for (let r = 0; r < p.id.length; r++) {
      const i = slot(p.calendar_dt[r]);
      const name = String(p.series_name[r]);
      if (!D.plots.has(name)) D.plots.set(name, new Array(D.dts.length).fill(null));
      D.plots.get(name)[i] = isNum(p.value[r]) ? p.value[r] : null;
    }
    D.next = s.next;
    D.algorithm = s.algorithm_id;
    D.live = s.live;
    D.received = s.last_received_at;
  }

  const drawdown = (v) => {
    if (!v) return [];
    let peak = -Infinity;
    return v.map((x) => (isNum(x) ? ((peak = Math.max(peak, x)), x / peak - 1) : null));
  };

  // ---- charts ---------------------------------------------------------------------------
  const colors = ['#2563c9', '#e8853d', '#1a8f4c', '#9c4dcc', '#c8372d', '#0f9aa8', '#7a6a00'];
  let logScale = false;
  let view = null;        // {min, max} when zoomed, else null (everything)
  let syncing = false;
  let pickedTs = null;    // the day whose positions are shown, marked on every chart
  let pickedTrade = null; // the trade marked on the equity chart
  const charts = [];

  const defs = [
    { id: 'equity', title: 'Equity: unit net value', height: 260, fmt: (v) => v.toFixed(4), log: true,
      lines: () => [['strategy', D.port.unit_net_value], ['benchmark', D.bench.unit_net_value]] },
    { id: 'drawdown', title: 'Drawdown', height: 150, fmt: (v) => pct(v), axis: (v) => pct(v, 0), fill: true,
      lines: () => [['strategy', drawdown(D.port.unit_net_value)], ['benchmark', drawdown(D.bench.unit_net_value)]] },
    { id: 'returns', title: 'Daily returns', height: 150, fmt: (v) => pct(v), axis: (v) => pct(v, 1), bars: true,
      lines: () => [['strategy', D.port.daily_returns]] },
    { id: 'ratios', title: 'Sharpe, Sortino, information ratio', height: 190, fmt: (v) => v.toFixed(3),
      lines: () => [['sharpe', D.risk.sharpe], ['sortino', D.risk.sortino], ['information ratio', D.risk.information_ratio]] },
    { id: 'levels', title: 'Volatility, tracking error, downside risk, max drawdown', height: 190,
      fmt: (v) => pct(v), axis: (v) => pct(v, 0),
      lines: () => [['volatility', D.risk.annual_volatility], ['tracking error', D.risk.annual_tracking_error],
        ['downside risk', D.risk.annual_downside_risk], ['max drawdown', D.risk.max_drawdown]] },
    { id: 'alphabeta', title: 'Alpha and beta', height: 190, fmt: (v) => v.toFixed(4),
      lines: () => [['alpha', D.risk.alpha], ['beta', D.risk.beta]] },
  ];

  const dataOf = (def) => [D.ts, ...def.lines().map(([, v]) => v || new Array(D.ts.length).fill(null))];

  function onScale(u, key) {
    if (key !== 'x' || syncing) return;
    const { min, max } = u.scales.x;
    if (min == null || max == null) return;
    const full = !D.ts.length || (min <= D.ts[0] && max >= D.ts[D.ts.length - 1]);
    view = full ? null : { min, max };
    for (const b of document.querySelectorAll('#ranges [data-range]')) b.classList.toggle('on', full && b.dataset.range === 'all');
    // uPlot calls this hook when it draws, in a microtask after setScale: a chart already on
    // the range is left alone, or every chart would redraw every other one.
    syncing = true;
    for (const c of charts) {
      if (c.u !== u && (c.u.scales.x.min !== min || c.u.scales.x.max !== max)) c.u.setScale('x', { min, max });
    }
    syncing = false;
  }

  function drawMarks(def) {
    return (u) => {
      const ctx = u.ctx, { left, top, width, height } = u.bbox;
      ctx.save();
      if (pickedTs !== null) {
        const x = u.valToPos(pickedTs, 'x', true);
        if (x >= left && x <= left + width) {
          ctx.strokeStyle = '#f59e0b';
          ctx.lineWidth = 2 * devicePixelRatio;
          ctx.beginPath();
          ctx.moveTo(x, top);
          ctx.lineTo(x, top + height);
          ctx.stroke();
        }
      }
      if (def.id === 'equity' && pickedTrade) {
        const i = D.at.get(pickedTrade.calendar_dt);
        const v = i === undefined ? null : (D.port.unit_net_value || [])[i];
        if (isNum(v)) {
          const x = u.valToPos(D.ts[i], 'x', true), y = u.valToPos(v, 'y', true);
          const s = 7 * devicePixelRatio, buy = pickedTrade.side === 'BUY';
          ctx.fillStyle = buy ? '#1a8f4c' : '#c8372d';
          ctx.beginPath();
          ctx.moveTo(x, buy ? y - s * 0.2 : y + s * 0.2);
          ctx.lineTo(x - s, buy ? y + s * 1.4 : y - s * 1.4);
          ctx.lineTo(x + s, buy ? y + s * 1.4 : y - s * 1.4);
          ctx.closePath();
          ctx.fill();
        }
      }
      ctx.restore();
    };
  }

  function build(def, target) {
    const width = Math.max(320, target.clientWidth || 600);
    const bars = def.bars ? uPlot.paths.bars({ size: [0.9, 6] }) : null;
    const series = [{}];
    def.lines().forEach(([label], k) => series.push({
      label, stroke: colors[k % colors.length], width: 1.5, spanGaps: true,
      fill: def.fill ? colors[k % colors.length] + '22' : bars ? colors[k % colors.length] + 'aa' : undefined,
      paths: bars || undefined, points: { show: false },
      value: (u, v) => (isNum(v) ? def.fmt(v) : '–'),
    }));
    const opts = {
      title: def.title, width, height: def.height, series,
      tzDate: (ts) => uPlot.tzDate(new Date(ts * 1e3), 'Etc/UTC'),
      scales: { x: { time: true }, y: def.log && logScale ? { distr: 3 } : {} },
      axes: [{}, { size: 60, values: def.axis ? (u, vals) => vals.map(def.axis) : undefined }],
      cursor: { sync: { key: 'run-' + backtestId }, drag: { x: true, y: false } },
      hooks: { setScale: [onScale], draw: [drawMarks(def)] },
    };
    target.replaceChildren();
    const u = new uPlot(opts, dataOf(def), target);
    // A click that is not a drag picks the day under the pointer.
    let downX = 0;
    u.over.addEventListener('mousedown', (e) => { downX = e.clientX; });
    u.over.addEventListener('click', (e) => {
      if (Math.abs(e.clientX - downX) > 3 || !D.ts.length) return;
      const i = u.posToIdx(e.clientX - u.over.getBoundingClientRect().left);
      if (i >= 0 && i < D.dts.length) pickDay(day(D.dts[i]));
    });
    const chart = { def, u, target, fresh: true, visible: false, stale: false };
    if (view) { syncing = true; u.setScale('x', view); syncing = false; }
    sight.observe(target);
    return chart;
  }

  // A chart out of sight takes new days when it comes into sight: drawing every chart of a
  // long run at each poll would keep the page busy for much of every second.
  const sight = new IntersectionObserver((entries) => {
    for (const e of entries) {
      const c = charts.find((x) => x.target === e.target);
      if (!c) continue;
      c.visible = e.isIntersecting;
      if (c.visible && c.stale) refresh(c);
    }
  }, { rootMargin: '200px' });

  function refresh(c) {
    c.stale = false;
    syncing = true;
    c.u.setData(dataOf(c.def), !view);
    if (view) c.u.setScale('x', view);
    syncing = false;
  }

  function plotDef(name) {
    return { id: 'plot:' + name, title: name, height: 170, fmt: (v) => plain(v), lines: () => [[name, D.plots.get(name)]] };
  }

  function drawCharts() {
    if (!charts.length) {
      for (const s of defs) charts.push(build(s, $('chart-' + s.id)));
    }
    for (const name of D.plots.keys()) {
      if (charts.some((c) => c.def.id === 'plot:' + name)) continue;
      const box = el('div', { class: 'chart', 'data-plot': name });
      $('plots').append(box);
      charts.push(build(plotDef(name), box));
    }
    $('no-plots').hidden = D.plots.size > 0;
    for (const c of charts) {
      if (c.fresh) c.fresh = false; // built with these data
      else if (c.visible) refresh(c);
      else c.stale = true;
    }
  }

  function redrawMarks() {
    for (const c of charts) {
      if (c.visible) c.u.redraw(false, false);
      else c.stale = true;
    }
  }

  function setRange(range) {
    if (!D.ts.length) return;
    const last = D.ts[D.ts.length - 1];
    let min = D.ts[0];
    if (range !== 'all') {
      const d = new Date(last * 1000);
      if (range === '1M') d.setUTCMonth(d.getUTCMonth() - 1);
      if (range === '3M') d.setUTCMonth(d.getUTCMonth() - 3);
      if (range === '1Y') d.setUTCFullYear(d.getUTCFullYear() - 1);
      min = Math.max(D.ts[0], d.getTime() / 1000);
    }
    charts[0].u.setScale('x', { min, max: last });
    for (const b of document.querySelectorAll('#ranges [data-range]')) b.classList.toggle('on', b.dataset.range === range);
  }

  for (const b of document.querySelectorAll('#ranges [data-range]')) b.addEventListener('click', () => setRange(b.dataset.range));
  $('log-scale').addEventListener('click', () => {
    logScale = !logScale;
    $('log-scale').classList.toggle('on', logScale);
    const k = charts.findIndex((c) => c.def.id === 'equity');
    charts[k].u.destroy();
    charts[k] = build(defs[0], $('chart-equity'));
  });
  window.addEventListener('resize', () => {
    for (const c of charts) c.u.setSize({ width: Math.max(320, c.target.clientWidth), height: c.def.height });
  });

  // ---- summary ------------------------------------------------------------------------
  const cards = [
    ['total_returns', 'Total return', 'port', pct], ['annualized_returns', 'Annual return', 'port', pct],
    ['sharpe', 'Sharpe', 'risk', (v) => num(v, 3)], ['sortino', 'Sortino', 'risk', (v) => num(v, 3)],
    ['annual_volatility', 'Volatility', 'risk', pct], ['max_drawdown', 'Max drawdown', 'risk', pct],
    ['alpha', 'Alpha', 'risk', (v) => num(v, 4)], ['beta', 'Beta', 'risk', (v) => num(v, 4)],
    ['annual_tracking_error', 'Tracking error', 'risk', pct],
    ['information_ratio', 'Information ratio', 'risk', (v) => num(v, 3)],
    ['unit_net_value', 'Unit net value', 'port', (v) => num(v, 4)],
  ];
  function drawSummary() {
    $('summary').replaceChildren(...cards.map(([key, label, from, f]) => {
      const rec = from === 'risk' ? D.lastRisk : D.lastPort;
      const v = rec ? rec[key] : null;
      return el('div', { class: 'card', 'data-key': key, 'data-value': v === null || v === undefined ? '' : String(v) },
        el('div', { class: 'k' }, label),
        el('div', { class: 'v ' + (key.includes('returns') ? signClass(v) : '') }, f(v)));
    }));
    const last = D.dts[D.dts.length - 1];
    $('asof').textContent = last ? `as of ${day(last)} · ${D.dts.length} days` : 'no days yet';
    $('state').textContent = D.live ? 'live' : 'finished';
    $('state').className = 'badge ' + (D.live ? 'live' : 'finished');
  }

  // ---- monthly returns -----------------------------------------------------------------
  const months = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
  function monthlyReturns() {
    const v = D.port.unit_net_value || [], first = (D.port.static_unit_net_value || [])[0];
    const ends = new Map(); // "YYYY-MM" -> last value of the month
    D.dts.forEach((dt, i) => { if (isNum(v[i])) ends.set(dt.slice(0, 7), v[i]); });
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
  function drawMonthly() {
    const years = monthlyReturns();
    let max = 0;
    for (const { months: m } of years.values()) for (const r of m) if (isNum(r)) max = Math.max(max, Math.abs(r));
    const shade = (r) => {
      if (!isNum(r) || max === 0) return '';
      const a = 0.08 + 0.6 * Math.min(1, Math.abs(r) / max);
      return `background: ${r >= 0 ? `rgba(26,143,76,${a.toFixed(2)})` : `rgba(200,55,45,${a.toFixed(2)})`}`;
    };
    const head = el('tr', {}, el('th', { class: 'text' }, 'year'), months.map((m) => el('th', {}, m)), el('th', {}, 'year'));
    const rows = [...years].map(([y, { months: m, total }]) => el('tr', { 'data-year': y },
      el('td', { class: 'text' }, y),
      m.map((r) => el('td', { style: shade(r), 'data-value': isNum(r) ? r : '' }, isNum(r) ? pct(r, 1) : '')),
      el('td', { class: signClass(total), style: 'font-weight:600' }, pct(total, 1))));
    $('monthly').replaceChildren(el('table', { class: 'monthly', id: 'monthly-table' }, el('thead', {}, head), el('tbody', {}, rows)));
  }
  $('monthly-csv').addEventListener('click', () => {
    const lines = ['year,' + months.join(',') + ',year_total'];
    for (const [y, { months: m, total }] of monthlyReturns()) lines.push([y, ...m.map((r) => (isNum(r) ? r : '')), total].join(','));
    download(`monthly-returns-${backtestId}.csv`, lines.join('\r\n') + '\r\n');
  });

  // ---- positions of one day -------------------------------------------------------------
  const positionFields = ['order_book_id', 'type', 'quantity', 'last_price', 'avg_price', 'market_value', 'margin',
    'pnl', 'transaction_cost', 'buy_pnl', 'buy_margin', 'buy_quantity', 'buy_avg_open_price', 'buy_market_value',
    'buy_transaction_cost', 'sell_pnl', 'sell_margin', 'sell_quantity', 'sell_avg_open_price', 'sell_market_value',
    'sell_transaction_cost'];
  const positions = new SortTable(positionFields.map((k) => ({ key: k, label: k.replace(/_/g, ' '), text: k === 'order_book_id' || k === 'type' })));
  positions.table.id = 'positions-table';
  $('positions').append(positions.table);
  let pickedDay = null; // null: follow the last day
  let shownDay = null;

  // Each view shows the answer to its latest request only: an older answer that arrives
  // late (a filter changed meanwhile) is dropped.
  const asked = { positions: 0, trades: 0, log: 0 };
  async function latest(view, request) {
    const mine = ++asked[view];
    const res = await request;
    return mine === asked[view] ? res : null;
  }

  async function loadPositions() {
    const res = await latest('positions', api(base + '/positions', withRun({ day: pickedDay })));
    if (!res) return;
    shownDay = res.day;
    positions.set(res.records);
    $('pos-day').textContent = res.day || 'no day yet';
    $('pos-count').textContent = `${res.records.length} position${res.records.length === 1 ? '' : 's'}` + (pickedDay ? '' : ' · last day');
    $('positions-csv').href = csvUrl(base + '/positions', withRun({ day: res.day }));
    const ts = res.day && pickedDay ? toTs(res.day) : null;
    for (const r of res.records) instruments.add(String(r.order_book_id));
    drawInstruments();
    if (ts !== pickedTs) {
      pickedTs = ts;
      redrawMarks();
    }
  }
  function pickDay(d) {
    pickedDay = d;
    $('pos-pick').value = d;
    loadPositions().catch(report);
  }
  $('pos-pick').addEventListener('change', (e) => { if (e.target.value) pickDay(e.target.value); });
  $('pos-last').addEventListener('click', () => { pickedDay = null; $('pos-pick').value = ''; loadPositions().catch(report); });

  // ---- trades ---------------------------------------------------------------------------
  const instruments = new Set();
  function drawInstruments() {
    const list = $('instruments');
    if (list.children.length === instruments.size) return;
    list.replaceChildren(...[...instruments].sort().map((i) => el('option', { value: i })));
  }
  const trade = { offset: 0, limit: 50, total: 0 };
  const trades = new SortTable([
    { key: 'id', label: 'id' }, { key: 'calendar_dt', label: 'day', text: true, fmt: day },
    { key: 'order_book_id', label: 'instrument', text: true }, { key: 'side', label: 'side', text: true },
    { key: 'position_effect', label: 'effect', text: true }, { key: 'last_quantity', label: 'quantity' },
    { key: 'last_price', label: 'price' }, { key: 'transaction_cost', label: 'cost' },
    { key: 'commission', label: 'commission' }, { key: 'tax', label: 'tax' },
    { key: 'order_id', label: 'order', text: true }, { key: 'exec_id', label: 'exec', text: true },
  ], {
    rowKey: (r) => r.id,
    onRow: (r) => {
      pickedTrade = trades.selected === r.id ? null : r;
      trades.selected = pickedTrade ? r.id : null;
      trades.render();
      redrawMarks();
    },
  });
  trades.table.id = 'trades-table';
  $('trades').append(trades.table);
  const tradeFilter = () => withRun({ order_book_id: $('trade-id').value.trim(), side: $('trade-side').value });

  async function loadTrades() {
    const res = await latest('trades', api(base + '/trades', { ...tradeFilter(), offset: trade.offset, limit: trade.limit }));
    if (!res) return;
    trade.total = res.total;
    trades.set(res.records);
    for (const r of res.records) instruments.add(String(r.order_book_id));
    drawInstruments();
    const to = Math.min(trade.offset + res.records.length, res.total);
    $('trade-page').textContent = res.total ? `${trade.offset + 1}–${to} of ${res.total}` : 'no trades';
    $('trade-count').textContent = `${res.total} trade${res.total === 1 ? '' : 's'}`;
    $('trade-prev').disabled = trade.offset === 0;
    $('trade-next').disabled = to >= res.total;
    $('trades-csv').href = csvUrl(base + '/trades', tradeFilter());
  }
  const refilter = () => { trade.offset = 0; loadTrades().catch(report); };
  $('trade-id').addEventListener('input', refilter);
  $('trade-side').addEventListener('change', refilter);
  $('trade-prev').addEventListener('click', () => { trade.offset = Math.max(0, trade.offset - trade.limit); loadTrades().catch(report); });
  $('trade-next').addEventListener('click', () => { trade.offset += trade.limit; loadTrades().catch(report); });

  // ---- log ------------------------------------------------------------------------------
  const log = { first: null, last: 0, lines: 0 };
  const maxLines = 5000;
  const logFilter = () => withRun({ level: $('log-level').value, tag: $('log-tag').value, q: $('log-q').value });
  const levelOf = (text) => (/^(?:\d{4}-\d{2}-\d{2}(?: \d{2}:\d{2}:\d{2}(?:\.\d+)?)?) ([A-Z]+) /.exec(text) || [])[1] || '';
  const line = (r) => el('div', { class: 'l-' + levelOf(String(r.text)), 'data-id': r.id, 'data-tag': r.log_tag }, String(r.text));

  async function loadLog(mode) {
    const box = $('log');
    const atEnd = box.scrollTop + box.clientHeight >= box.scrollHeight - 4;
    const params = logFilter();
    if (mode === 'new') params.after = log.last;
    if (mode === 'older') params.before = log.first;
    const res = await latest('log', api(base + '/logs', params));
    if (!res) return;
    const rows = res.records.map(line);
    if (mode === 'older') box.prepend(...rows);
    else if (mode === 'new') box.append(...rows);
    else box.replaceChildren(...rows);
    if (res.records.length) {
      if (mode !== 'new' || log.first === null) log.first = Math.min(log.first ?? Infinity, res.records[0].id);
      if (mode !== 'older') log.last = Math.max(mode === 'new' ? log.last : 0, res.records[res.records.length - 1].id);
    } else if (mode === undefined) {
      log.first = null;
      log.last = 0;
    }
    while (box.children.length > maxLines) box.firstChild.remove();
    $('log-count').textContent = `${res.total} line${res.total === 1 ? '' : 's'}` +
      (box.children.length < res.total ? `, ${box.children.length} shown` : '');
    $('log-older').disabled = !log.first || box.children.length >= res.total;
    if ((mode !== 'older' && $('log-follow').checked && atEnd) || mode === undefined) box.scrollTop = box.scrollHeight;
    $('log-csv').href = csvUrl(base + '/logs', logFilter());
  }
  for (const id of ['log-level', 'log-tag']) $(id).addEventListener('change', () => loadLog().catch(report));
  $('log-q').addEventListener('input', () => loadLog().catch(report));
  $('log-older').addEventListener('click', () => loadLog('older').catch(report));

  // ---- loading and following --------------------------------------------------------------
  function report(e) {
    $('status').textContent = e.message;
    $('status').className = 'error';
  }

  async function loadSeries() {
    let s;
    do {
      s = await api(base + '/series', withRun({ after: D.next }));
      mergeSeries(s);
    } while (s.more);
    return s;
  }

  function drawAll() {
    drawSummary();
    drawCharts();
    drawMonthly();
  }

  async function start() {
    $('title').textContent = `run ${backtestId}` + (algorithmId ? ` (algorithm ${algorithmId})` : '');
    try {
      await loadSeries();
    } catch (e) {
      if (e.status === 404) return showMessage(main, 'No such run', e.message);
      if (e.status === 409) return showMessage(main, 'Which run?', e.message + '. The runs list links to each of them.');
      throw e;
    }
    document.title = `Run ${backtestId} · veltra-feedd`;
    $('title').textContent = `run ${backtestId} · algorithm ${D.algorithm}`;
    $('series-csv').href = csvUrl(base + '/series', withRun());
    drawAll();
    await Promise.all([loadPositions(), loadTrades(), loadLog()]);
    // Timings for the render benchmark (bench/dashboard): from navigation to every view drawn,
    // each redraw of new days, each whole poll. uPlot draws in a microtask: a macrotask later
    // the drawing is done.
    const drawn = () => new Promise((r) => setTimeout(r, 0));
    await drawn();
    performance.measure('veltra:first-render', { start: 0 });
    let wasLive = D.live;
    poll(async () => {
      const started = performance.now();
      const before = D.dts.length, next = D.next;
      await loadSeries();
      const grew = D.next !== next;
      const drawing = performance.now();
      if (grew) drawAll(); else drawSummary();
      if (grew) {
        await drawn();
        performance.measure('veltra:redraw', { start: drawing });
      }
      const views = performance.now();
      // The other views follow while the run streams, and once more when it has finished.
      if (D.live || wasLive) {
        const days = D.dts.length !== before;
        await Promise.all([
          !pickedDay && (days || !D.live) ? loadPositions() : null,
          loadTrades(),
          $('log-follow').checked ? loadLog('new') : null,
        ]);
      }
      wasLive = D.live;
      if (grew) {
        await drawn();
        performance.measure('veltra:views', { start: views });
        performance.measure('veltra:poll', { start: started });
      }
      $('status').textContent = D.live ? `streaming · last post ${D.received.slice(11, 19)} UTC` : '';
      $('status').className = 'muted';
    }, () => (D.live ? 1000 : 5000));
  }

  // For tests and the console: the charts and the data they draw.
  window.veltraRun = { D, charts, setRange, pickDay, drawAll };
  start().catch((e) => { console.error(e); report(e); });
})();
