// One run: status and summary, charts on one time axis (equity with every trade, drawdown,
// returns, exposure, rolling and since-inception risk, the plotted series), the worst
// drawdowns and the returns' histogram, monthly returns, positions of a day, trades with
// their round trips, orders, the log and the strategy. While the run is live each view asks
// for what is new once a second.
'use strict';

(() => {
  const backtestId = decodeURIComponent(location.pathname.replace(/^\/runs\//, ''));
  const algorithmId = new URLSearchParams(location.search).get('algorithm_id');
  const sourceName = new URLSearchParams(location.search).get('source');
  const base = '/runs/' + encodeURIComponent(backtestId);
  const withRun = (extra = {}) => ({ algorithm_id: algorithmId, source: sourceName, ...extra });
  const $ = (id) => document.getElementById(id);
  const main = $('main');
  const C = VeltraCalc;
  // Downloads are named after the run: run-17-trades.csv, run-17-algorithm-2-equity.png.
  const fileBase = 'run-' + C.fileName(backtestId) + (algorithmId ? '-algorithm-' + C.fileName(algorithmId) : '');
  const named = (a, what) => { a.download = `${fileBase}-${what}`; };

  // ---- the run's series, by day -------------------------------------------------------
  const S = new C.DaySeries(toTs);
  const D = {
    dts: S.dts, ts: S.ts, at: S.at,       // date-times, their seconds, index by date-time
    port: S.table(), bench: S.table(), risk: S.table(),  // column name -> values by day
    plots: new Map(),                      // series name -> values by day
    lastRisk: null, lastPort: null,        // the newest stored records (by id)
    next: '0,0,0', live: false, received: '', fields: null,
  };
  const plotTable = S.table();

  function mergeSeries(s) {
    D.lastRisk = S.merge(s.risk, D.risk) || D.lastRisk;
    D.lastPort = S.merge(s.portfolio, D.port) || D.lastPort;
    S.merge(s.benchmark, D.bench);
    S.mergeNamed(s.plots, plotTable);
    for (const name of Object.keys(plotTable)) if (!D.plots.has(name)) D.plots.set(name, plotTable[name]);
    D.next = s.next;
    D.algorithm = s.algorithm_id;
    D.source = s.source;
    D.live = s.live;
    D.received = s.last_received_at;
  }

  // What the charts and tables compute from the series, once per change of the series.
  let derivedKey = null, derivedCache = null;
  function derived() {
    const key = `${D.next}|${D.dts.length}`;
    if (key === derivedKey) return derivedCache;
    const r = D.port.daily_returns || [], b = D.bench.daily_returns || [];
    derivedKey = key;
    derivedCache = {
      r6: C.rolling(r, b, 126), r12: C.rolling(r, b, 252),
      exposure: C.exposure(D.port.market_value, D.port.total_value),
      drawdown: C.drawdown(D.port.unit_net_value), benchDrawdown: C.drawdown(D.bench.unit_net_value),
    };
    return derivedCache;
  }

  // ---- charts ---------------------------------------------------------------------------
  const colors = ['#2563c9', '#e8853d', '#1a8f4c', '#9c4dcc', '#c8372d', '#0f9aa8', '#7a6a00'];
  let logScale = false;
  let view = null;        // {min, max} when zoomed, else null (everything)
  let preset = 'all';     // the range button pressed: 1M, 3M, 1Y, all, or null (a drag)
  let presetRange = null; // the range it set
  let syncing = false;
  let pickedTs = null;    // the day whose positions are shown, marked on every chart
  let pickedTrade = null; // the trade marked on the equity chart
  const charts = [];

  const defs = [
    { id: 'equity', title: 'Equity: unit net value', height: 260, fmt: (v) => v.toFixed(4), log: true,
      lines: () => [['strategy', D.port.unit_net_value], ['benchmark', D.bench.unit_net_value]] },
    { id: 'drawdown', title: 'Drawdown', height: 150, fmt: (v) => pct(v), axis: (v) => pct(v, 0), fill: true,
      lines: () => [['strategy', derived().drawdown], ['benchmark', derived().benchDrawdown]] },
    { id: 'returns', title: 'Daily returns', height: 150, fmt: (v) => pct(v), axis: (v) => pct(v, 1), bars: true,
      lines: () => [['strategy', D.port.daily_returns]] },
    { id: 'exposure', title: 'Exposure: market value over total value', height: 150, fmt: (v) => pct(v), axis: (v) => pct(v, 0), fill: true,
      lines: () => [['exposure', derived().exposure]] },
    { id: 'rolling-sharpe', title: 'Rolling sharpe', height: 190, fmt: (v) => v.toFixed(3),
      lines: () => [['6 months', derived().r6.sharpe], ['12 months', derived().r12.sharpe]] },
    { id: 'rolling-vol', title: 'Rolling volatility', height: 190, fmt: (v) => pct(v), axis: (v) => pct(v, 0),
      lines: () => [['6 months', derived().r6.vol], ['12 months', derived().r12.vol]] },
    { id: 'rolling-beta', title: 'Rolling beta', height: 190, fmt: (v) => v.toFixed(3),
      lines: () => [['6 months', derived().r6.beta], ['12 months', derived().r12.beta]] },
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

  function markPreset() {
    for (const b of document.querySelectorAll('#ranges [data-range]')) {
      const on = b.dataset.range === preset;
      b.classList.toggle('on', on);
      b.setAttribute('aria-pressed', String(on));
    }
  }

  function onScale(u, key) {
    if (key !== 'x' || syncing) return;
    const { min, max } = u.scales.x;
    if (min == null || max == null) return;
    const full = !D.ts.length || (min <= D.ts[0] && max >= D.ts[D.ts.length - 1]);
    view = full ? null : { min, max };
    // A range button stays pressed while its range is shown; a drag or a reset ends it.
    if (full) preset = 'all';
    else if (!presetRange || presetRange.min !== min || presetRange.max !== max) preset = null;
    markPreset();
    // uPlot calls this hook when it draws, in a microtask after setScale: a chart already on
    // the range is left alone, or every chart would redraw every other one.
    syncing = true;
    for (const c of charts) {
      if (c.u !== u && (c.u.scales.x.min !== min || c.u.scales.x.max !== max)) c.u.setScale('x', { min, max });
    }
    syncing = false;
  }

  // Every trade as a small triangle on the equity curve, at most one per side every 3 px.
  // Trades of one day and side share their place, so the marks are drawn from the days that
  // have buys and sells (not from each trade).
  const trades = [];          // every trade of the run read so far, by id
  const tradeDays = new Map(); // date-time -> 1 (buys), 2 (sells) or 3 (both)
  function drawTradeMarks(u) {
    if (!$('trade-marks').checked || !tradeDays.size) return;
    const v = D.port.unit_net_value || [], ctx = u.ctx, { left, width } = u.bbox;
    const xs = [], ys = [], sides = [];
    for (const [dt, has] of tradeDays) {
      const i = D.at.get(dt);
      if (i === undefined || !isNum(v[i])) continue;
      const x = u.valToPos(D.ts[i], 'x', true);
      if (x < left || x > left + width) continue;
      const y = u.valToPos(v[i], 'y', true);
      for (const [bit, side] of [[1, 'BUY'], [2, 'SELL']]) {
        if (!(has & bit)) continue;
        xs.push(x);
        ys.push(y);
        sides.push(side);
      }
    }
    const s = 3.5 * devicePixelRatio;
    for (const k of C.thinMarkers(xs, sides, 3 * devicePixelRatio)) {
      const buy = sides[k] === 'BUY', x = xs[k], y = ys[k] + (buy ? 2 : -2) * devicePixelRatio;
      ctx.fillStyle = buy ? '#0f6b36' : '#8f2a22';
      ctx.beginPath();
      ctx.moveTo(x, y);
      ctx.lineTo(x - s, buy ? y + s * 1.6 : y - s * 1.6);
      ctx.lineTo(x + s, buy ? y + s * 1.6 : y - s * 1.6);
      ctx.closePath();
      ctx.fill();
    }
  }

  function drawMarks(def) {
    return (u) => {
      const ctx = u.ctx, { left, top, width, height } = u.bbox;
      ctx.save();
      if (def.id === 'equity') drawTradeMarks(u);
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

  // A log scale on the data's own range (uPlot's default snaps to whole powers of ten, which
  // flattens a curve from 1.0 to 1.8), with ticks spread evenly in ratio.
  const logRange = (u, min, max) => (isNum(min) && isNum(max) && min > 0 ? [min / 1.02, max * 1.02] : [0.1, 10]);
  function logSplits(u, axis, min, max) {
    const n = Math.max(2, Math.round(u.bbox.height / devicePixelRatio / 45));
    const step = Math.pow(max / min, 1 / n), out = [];
    for (let k = 0; k <= n; k++) out.push(+(min * Math.pow(step, k)).toPrecision(3));
    return [...new Set(out)].filter((v) => v >= min && v <= max);
  }

  // The chart's text alternative: what it shows, over which days, and where each line ends.
  function describe(c) {
    const canvas = c.u.ctx.canvas, def = c.def;
    const first = D.dts[0], last = D.dts[D.dts.length - 1];
    const parts = def.lines().map(([label, v]) => {
      const xs = (v || []).filter(isNum);
      if (!xs.length) return `${label}: no values`;
      return `${label} ends at ${def.fmt(xs[xs.length - 1])} (lowest ${def.fmt(Math.min(...xs))}, highest ${def.fmt(Math.max(...xs))})`;
    });
    canvas.setAttribute('role', 'img');
    canvas.setAttribute('aria-label', `${def.title}, ${D.dts.length} days` + (first ? ` from ${day(first)} to ${day(last)}` : '') +
      (parts.length ? ': ' + parts.join('; ') : ''));
  }

  function pngButton(target, u, title, what) {
    const b = el('button', { class: 'png', title: `Download ${title} as PNG`, 'aria-label': `PNG of ${title}` }, 'PNG');
    b.addEventListener('click', () => chartPng(u, title, `${fileBase}-${what}.png`));
    target.append(b);
  }

  let pendingPick = null; // a click waits to be sure it is not half of a double-click
  function build(def, target, known = target.clientWidth) {
    const width = Math.max(200, known || 600);
    const bars = def.bars ? uPlot.paths.bars({ size: [0.9, 6] }) : null;
    const series = [{}];
    const used = [];
    def.lines().forEach(([label], k) => {
      const stroke = colors[k % colors.length];
      used.push(stroke);
      series.push({
        label, stroke, width: 1.5, spanGaps: true,
        fill: def.fill ? stroke + '22' : bars ? stroke + 'aa' : undefined,
        paths: bars || undefined, points: { show: false },
        value: (u, v) => (isNum(v) ? def.fmt(v) : '–'),
      });
    });
    const log = def.log && logScale;
    const opts = {
      title: def.title, width, height: def.height, series,
      tzDate: (ts) => uPlot.tzDate(new Date(ts * 1e3), 'Etc/UTC'),
      scales: { x: { time: true }, y: log ? { distr: 3, range: logRange } : {} },
      axes: [{ ...axisStyle() }, { ...axisStyle(), size: 60, splits: log ? logSplits : undefined,
        values: def.axis ? (u, vals) => vals.map(def.axis) : log ? (u, vals) => vals.map((v) => String(v)) : undefined }],
      cursor: { sync: { key: 'run-' + backtestId }, drag: { x: true, y: false } },
      hooks: { setScale: [onScale], draw: [drawMarks(def)] },
    };
    target.replaceChildren();
    const u = new uPlot(opts, dataOf(def), target);
    u.colours = used;
    pngButton(target, u, def.title, def.id.replace(/[^a-z0-9-]+/gi, '-'));
    // A click that is not a drag picks the day under the pointer, unless a second click
    // makes it a double-click (which resets the zoom).
    let downX = 0;
    u.over.addEventListener('mousedown', (e) => { downX = e.clientX; });
    u.over.addEventListener('click', (e) => {
      clearTimeout(pendingPick);
      if (Math.abs(e.clientX - downX) > 3 || !D.ts.length || e.detail > 1) return;
      const i = u.posToIdx(e.clientX - u.over.getBoundingClientRect().left);
      pendingPick = setTimeout(() => { if (i >= 0 && i < D.dts.length) pickDay(day(D.dts[i])); }, 300);
    });
    u.over.addEventListener('dblclick', () => clearTimeout(pendingPick));
    const chart = { def, u, target, fresh: true, visible: false, stale: false };
    if (view) { syncing = true; u.setScale('x', view); syncing = false; }
    describe(chart);
    // A target observed again gets no first entry: unobserve first, or a rebuilt chart would
    // never learn that it is in sight.
    sight.unobserve(target);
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
    describe(c);
  }

  function plotDef(name) {
    return { id: 'plot:' + name, title: name, height: 170, fmt: (v) => plain(v), lines: () => [[name, D.plots.get(name)]] };
  }

  function drawCharts() {
    const todo = charts.length ? [] : defs.map((s) => [s, $('chart-' + s.id)]);
    for (const name of D.plots.keys()) {
      if (charts.some((c) => c.def.id === 'plot:' + name)) continue;
      const box = el('div', { class: 'chart', 'data-plot': name });
      $('plots').append(box);
      todo.push([plotDef(name), box]);
    }
    $('no-plots').hidden = D.plots.size > 0;
    // Every width read before any chart is built: one layout, not one per chart (a chart
    // leaves the widths of the others as they are).
    const widths = todo.map(([, target]) => target.clientWidth);
    todo.forEach(([def, target], k) => charts.push(build(def, target, widths[k])));
    for (const c of charts) {
      if (c.fresh) c.fresh = false; // built with these data
      else if (c.visible) refresh(c);
      else c.stale = true;
    }
    drawHistogram();
  }

  function rebuild(k) {
    charts[k].u.destroy();
    charts[k] = build(charts[k].def, charts[k].target);
    charts[k].fresh = false;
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
    preset = range;
    presetRange = { min, max: last };
    markPreset();
    charts[0].u.setScale('x', { min, max: last });
  }

  for (const b of document.querySelectorAll('#ranges [data-range]')) b.addEventListener('click', () => setRange(b.dataset.range));
  $('log-scale').addEventListener('click', () => {
    logScale = !logScale;
    $('log-scale').classList.toggle('on', logScale);
    $('log-scale').setAttribute('aria-pressed', String(logScale));
    rebuild(charts.findIndex((c) => c.def.id === 'equity'));
  });
  $('trade-marks').addEventListener('change', redrawMarks);
  window.addEventListener('resize', () => {
    for (const c of [...charts, hist].filter(Boolean)) c.u.setSize({ width: Math.max(200, c.target.clientWidth), height: c.def.height });
  });
  // A change of the colour scheme draws every chart again in the new colours.
  darkScheme?.addEventListener('change', () => {
    charts.forEach((c, k) => rebuild(k));
    if (hist) { hist.u.destroy(); hist = null; drawHistogram(); }
  });

  // ---- the histogram of daily returns --------------------------------------------------------
  let hist = null;
  function drawHistogram() {
    const h = C.histogram(D.port.daily_returns || [], 40);
    const mid = h.counts.map((_, k) => h.lo + (k + 0.5) * h.width);
    const data = [mid, h.counts];
    const target = $('chart-histogram');
    const def = { id: 'histogram', title: 'Daily returns', height: 220 };
    if (!hist) {
      const u = new uPlot({
        width: Math.max(200, target.clientWidth || 500), height: def.height,
        scales: { x: { time: false } },
        series: [{ label: 'daily return', value: (u, v) => (isNum(v) ? pct(v) : '–') },
          { label: 'days', stroke: colors[0], fill: colors[0] + 'aa', paths: uPlot.paths.bars({ size: [0.95, 40] }), points: { show: false } }],
        axes: [{ ...axisStyle(), values: (u, vals) => vals.map((v) => pct(v, 1)) }, { ...axisStyle(), size: 50 }],
        cursor: { drag: { x: false, y: false } },
      }, data, target);
      u.colours = [colors[0]];
      pngButton(target, u, 'Histogram of daily returns', 'histogram');
      hist = { u, target, def };
    } else {
      hist.u.setData(data);
    }
    hist.u.ctx.canvas.setAttribute('role', 'img');
    const n = h.counts.reduce((s, x) => s + x, 0);
    const top = h.counts.indexOf(Math.max(...h.counts, 0));
    hist.u.ctx.canvas.setAttribute('aria-label', n ? `Histogram of ${n} daily returns in ${h.counts.length} bins from ${pct(h.lo)} to ` +
      `${pct(h.lo + h.width * h.counts.length)}; the most days (${h.counts[top]}) between ${pct(h.lo + top * h.width)} and ${pct(h.lo + (top + 1) * h.width)}`
      : 'Histogram of daily returns: no days yet');
  }

  // ---- summary ------------------------------------------------------------------------
  const dayCard = (v) => (v ? pct(v.value) : '–');
  const cards = [
    ['total_returns', 'Total return', 'port', pct], ['annualized_returns', 'Annual return', 'port', pct],
    ['benchmark_returns', 'Benchmark return', 'extra', pct], ['excess_returns', 'Excess return', 'extra', pct],
    ['sharpe', 'Sharpe', 'risk', (v) => num(v, 3)], ['sortino', 'Sortino', 'risk', (v) => num(v, 3)],
    ['calmar', 'Calmar', 'extra', (v) => num(v, 3)],
    ['annual_volatility', 'Volatility', 'risk', pct], ['max_drawdown', 'Max drawdown', 'risk', pct],
    ['alpha', 'Alpha', 'risk', (v) => num(v, 4)], ['beta', 'Beta', 'risk', (v) => num(v, 4)],
    ['annual_tracking_error', 'Tracking error', 'risk', pct],
    ['information_ratio', 'Information ratio', 'risk', (v) => num(v, 3)],
    ['unit_net_value', 'Unit net value', 'port', (v) => num(v, 4)],
    ['start_capital', 'Start capital', 'extra', money], ['end_capital', 'End capital', 'extra', money],
    ['best_day', 'Best day', 'extra', dayCard], ['worst_day', 'Worst day', 'extra', dayCard],
  ];
  function drawSummary() {
    const extra = C.summaryExtras({ dts: D.dts, port: D.port, bench: D.bench, maxDrawdown: D.lastRisk?.max_drawdown });
    $('summary').replaceChildren(...cards.map(([key, label, from, f]) => {
      const rec = from === 'risk' ? D.lastRisk : from === 'extra' ? extra : D.lastPort;
      const v = rec ? rec[key] : null;
      const value = v && typeof v === 'object' ? v.value : v;
      const cls = key.includes('returns') || key.endsWith('_day') ? signClass(value) : '';
      return el('div', { class: 'card', 'data-key': key, 'data-value': value === null || value === undefined ? '' : String(value) },
        el('div', { class: 'k' }, label),
        el('div', { class: 'v ' + cls }, f(v)),
        v && typeof v === 'object' ? el('div', { class: 'd' }, day(v.dt)) : null);
    }));
    const last = D.dts[D.dts.length - 1];
    $('asof').textContent = last ? `as of ${day(last)} · ${D.dts.length} days` : 'no days yet';
    drawHeader();
  }

  // The header: the run's name, status and parameters; a banner when it failed.
  function drawHeader() {
    const f = D.fields;
    const status = statusOf(f, D.live);
    $('state').textContent = status;
    $('state').className = 'badge ' + status;
    const name = f && f.comment ? f.comment : `run ${backtestId}`;
    $('title').textContent = `${name} · ${backtestId} · algorithm ${D.algorithm}` + (D.source !== undefined ? ` · ${D.source}` : '');
    document.title = `${f && f.comment ? f.comment + ' · ' : ''}Run ${backtestId} · veltra-feedd`;
    $('params').textContent = f ? C.paramText(f.params) : '';
    const failed = f && (f.status === 'failed' || f.status === 'interrupted') && f.exception;
    $('failure').hidden = !failed;
    if (failed) {
      const settled = D.lastRisk ? day(D.lastRisk.calendar_dt) : day(D.dts[D.dts.length - 1]);
      $('failure').querySelector('h2').firstChild.textContent = f.status === 'interrupted' ? 'The run was interrupted ' : 'The run failed ';
      $('failure-day').textContent = settled ? `· the last day it settled: ${settled}` : '· before it settled a day';
      $('failure-text').textContent = f.exception;
    }
  }

  // ---- drawdown periods and monthly returns -------------------------------------------------
  const drawdowns = new SortTable([
    { key: 'rank', label: '#' }, { key: 'start', label: 'start', text: true, fmt: day },
    { key: 'trough', label: 'trough', text: true, fmt: day },
    { key: 'recovery', label: 'recovery', text: true, fmt: (v) => (v ? day(v) : 'not yet') },
    { key: 'depth', label: 'depth', fmt: (v) => pct(v), cls: signClass }, { key: 'days', label: 'days' },
  ], { rowKey: (r) => r.rank });
  drawdowns.table.id = 'drawdowns-table';
  $('drawdowns').append(drawdowns.table);
  const drawdownRows = () => C.drawdownPeriods(D.dts, D.port.unit_net_value || [], 5).map((p, k) => ({ rank: k + 1, ...p }));
  $('drawdowns-csv').addEventListener('click', () => {
    const lines = ['rank,start,trough,recovery,depth,days',
      ...drawdownRows().map((p) => [p.rank, p.start, p.trough, p.recovery || '', p.depth, p.days].join(','))];
    download(`${fileBase}-drawdowns.csv`, lines.join('\r\n') + '\r\n');
  });

  const months = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
  const monthlyReturns = () => C.monthlyReturns(D.dts, D.port.unit_net_value || [], (D.port.static_unit_net_value || [])[0]);
  function drawMonthly() {
    const years = monthlyReturns();
    let max = 0;
    for (const { months: m } of years.values()) for (const r of m) if (isNum(r)) max = Math.max(max, Math.abs(r));
    const shade = (r) => {
      if (!isNum(r) || max === 0) return '';
      const a = 0.08 + 0.6 * Math.min(1, Math.abs(r) / max);
      return r >= 0 ? `rgba(26,143,76,${a.toFixed(2)})` : `rgba(200,55,45,${a.toFixed(2)})`;
    };
    // Colours through the element's style object: a style attribute is refused by the
    // pages' Content-Security-Policy.
    const cell = (r) => {
      const td = el('td', { 'data-value': isNum(r) ? r : '' }, isNum(r) ? pct(r, 1) : '');
      td.style.background = shade(r);
      return td;
    };
    const head = el('tr', {}, el('th', { class: 'text' }, 'year'), months.map((m) => el('th', {}, m)), el('th', {}, 'year'));
    const rows = [...years].map(([y, { months: m, total }]) => el('tr', { 'data-year': y },
      el('td', { class: 'text' }, y), m.map(cell), el('td', { class: 'total ' + signClass(total) }, pct(total, 1))));
    $('monthly').replaceChildren(el('table', { class: 'monthly', id: 'monthly-table' }, el('thead', {}, head), el('tbody', {}, rows)));
    drawdowns.set(drawdownRows());
  }
  $('monthly-csv').addEventListener('click', () => {
    const lines = ['year,' + months.join(',') + ',year_total'];
    for (const [y, { months: m, total }] of monthlyReturns()) lines.push([y, ...m.map((r) => (isNum(r) ? r : '')), total].join(','));
    download(`${fileBase}-monthly-returns.csv`, lines.join('\r\n') + '\r\n');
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

  // Each view shows the answer to its latest request only: an older answer that arrives
  // late (a filter changed meanwhile) is dropped.
  const asked = { positions: 0, log: 0 };
  async function latest(which, pending) {
    const mine = ++asked[which];
    const res = await pending;
    return mine === asked[which] ? res : null;
  }

  // `pending`: the answer asked for already (the first render asks with the series).
  async function loadPositions(pending = api(base + '/positions', withRun({ day: pickedDay }))) {
    const res = await latest('positions', pending);
    if (!res) return;
    positions.set(res.records);
    $('pos-day').textContent = res.day || 'no day yet';
    $('pos-count').textContent = `${res.records.length} position${res.records.length === 1 ? '' : 's'}` + (pickedDay ? '' : ' · last day');
    $('positions-csv').href = csvUrl(base + '/positions', withRun({ day: res.day }));
    named($('positions-csv'), `positions-${res.day || 'none'}.csv`);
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

  // ---- trades, round trips and orders ---------------------------------------------------------
  // Every trade of the run is read once, in pages after the first paint, then only the new
  // ones: sorting, the instrument filter and the round trips see all of them, not a page.
  // The round trips and orders follow the trades as they come (VeltraCalc.addRoundTrips,
  // addOrders), and a table redraws only when the rows of its page changed.
  const tradeText = ['calendar_dt', 'order_book_id', 'side', 'position_effect', 'order_id', 'exec_id'];
  const tradePage = 5000;     // trades per request
  let tradeAfter = 0, tradesRead = false;
  let logAfter = 0;           // the runner's warnings of rejected orders
  let tripState = C.roundTripState(), orderState = C.orderState();
  const instruments = new Set();
  function drawInstruments() {
    const list = $('instruments');
    if (list.children.length === instruments.size) return;
    list.replaceChildren(...[...instruments].sort().map((i) => el('option', { value: i })));
  }
  const tradeTable = new SortTable([
    { key: 'id', label: 'id' }, { key: 'calendar_dt', label: 'day', text: true, fmt: day },
    { key: 'order_book_id', label: 'instrument', text: true }, { key: 'side', label: 'side', text: true },
    { key: 'position_effect', label: 'effect', text: true }, { key: 'last_quantity', label: 'quantity' },
    { key: 'last_price', label: 'price' }, { key: 'transaction_cost', label: 'cost' },
    { key: 'commission', label: 'commission' }, { key: 'tax', label: 'tax' },
    { key: 'order_id', label: 'order', text: true }, { key: 'exec_id', label: 'exec', text: true },
  ], {
    page: 50,
    fixedRows: true,
    rowKey: (r) => r.id,
    onRow: (r) => {
      pickedTrade = tradeTable.selected === r.id ? null : r;
      tradeTable.selected = pickedTrade ? r.id : null;
      tradeTable.render();
      redrawMarks();
    },
    onDraw: (t) => {
      const total = t.rows.length, to = Math.min(t.offset + t.page, total);
      $('trade-page').textContent = total ? `${t.offset + 1}–${to} of ${total}` : 'no trades';
      $('trade-prev').disabled = t.offset === 0;
      $('trade-next').disabled = to >= total;
    },
  });
  tradeTable.table.id = 'trades-table';
  $('trades').append(tradeTable.table);
  const trips = new SortTable([
    { key: 'order_book_id', label: 'instrument', text: true }, { key: 'side', label: 'direction', text: true },
    { key: 'open_dt', label: 'opened', text: true, fmt: day },
    { key: 'close_dt', label: 'closed', text: true, fmt: (v) => (v ? day(v) : 'open') },
    { key: 'trades', label: 'trades' }, { key: 'quantity', label: 'largest position' },
    { key: 'pnl', label: 'realised P&L', fmt: (v) => num(v, 2), cls: signClass },
  ], { fixedRows: true });
  trips.table.id = 'trips-table';
  $('trips').append(trips.table);
  const orderTable = new SortTable([
    { key: 'calendar_dt', label: 'day', text: true, fmt: day }, { key: 'order_book_id', label: 'instrument', text: true },
    { key: 'side', label: 'side', text: true }, { key: 'position_effect', label: 'effect', text: true },
    { key: 'quantity', label: 'quantity' }, { key: 'price', label: 'average price', fmt: (v) => (isNum(v) ? plain(v) : '') },
    { key: 'cost', label: 'cost', fmt: (v) => (isNum(v) ? plain(v) : '') },
    { key: 'status', label: 'status', text: true, render: (r) => el('span', { class: 'badge ' + (r.status === 'rejected' ? 'failed' : 'completed') }, r.status) },
    { key: 'reason', label: 'reason', text: true }, { key: 'order_id', label: 'order', text: true },
  ], { page: 200, fixedRows: true });
  orderTable.table.id = 'orders-table';
  $('orders').append(orderTable.table);

  // The filtered trades, kept while neither the filter nor the trades changed.
  const tradeFilter = () => ({ instrument: $('trade-id').value, side: $('trade-side').value });
  let filtered = { key: null, rows: trades };
  function shownTrades() {
    const f = tradeFilter(), key = `${f.instrument.trim().toLowerCase()}\t${f.side}\t${trades.length}`;
    if (filtered.key !== key) filtered = { key, rows: f.instrument.trim() || f.side ? C.filterTrades(trades, f) : trades };
    return filtered.rows;
  }
  let tripsShown = { state: null, needle: null, rows: [] };
  function drawTrades() {
    const shown = shownTrades();
    tradeTable.set(shown);
    $('trade-count').textContent = `${shown.length} trade${shown.length === 1 ? '' : 's'}`;
    $('trades-csv').href = csvUrl(base + '/trades', withRun({ side: $('trade-side').value }));
    named($('trades-csv'), 'trades.csv');
    // Round trips of the instruments shown (either side: a round trip has both).
    const needle = $('trade-id').value.trim().toLowerCase();
    if (tripsShown.state !== tripState || tripsShown.needle !== needle) {
      const match = needle ? (id) => String(id).toLowerCase().includes(needle) : null;
      const rows = match ? tripState.trips.filter((t) => match(t.order_book_id)) : tripState.trips;
      const rt = C.tripStats(tripState, match);
      tripsShown = { state: tripState, needle, rows };
      trips.set(rows);
      const pnl = rt.gross_profit - rt.gross_loss;
      $('trip-count').textContent = `${rt.closed} closed, ${rows.length - rt.closed} open`;
      $('trip-stats').replaceChildren(
        el('span', { 'data-key': 'closed' }, 'round trips ', el('b', {}, String(rt.closed))),
        el('span', { 'data-key': 'win_rate', 'data-value': rt.win_rate ?? '' }, 'win rate ', el('b', {}, pct(rt.win_rate, 1))),
        el('span', { 'data-key': 'profit_factor', 'data-value': rt.profit_factor ?? '' }, 'profit factor ', el('b', {}, num(rt.profit_factor, 2))),
        el('span', { 'data-key': 'realised', 'data-value': pnl }, 'realised P&L ', el('b', { class: signClass(pnl) }, num(pnl, 2))));
    }
    drawOrders();
  }
  let ordersShown = { state: null, status: null };
  function drawOrders() {
    const status = $('order-status').value;
    if (ordersShown.state === orderState && ordersShown.status === status) return;
    ordersShown = { state: orderState, status };
    const all = orderState.list;
    orderTable.set(status ? all.filter((o) => o.status === status) : all);
    $('order-count').textContent = `${orderState.filled} filled, ${orderState.rejected} rejected`;
  }
  function takeTrades(fresh) {
    for (const t of fresh) {
      trades.push(t);
      instruments.add(t.order_book_id);
      tradeDays.set(t.calendar_dt, (tradeDays.get(t.calendar_dt) || 0) | (t.side === 'SELL' ? 2 : 1));
    }
    tripState = C.addRoundTrips(tripState, fresh);
    orderState = C.addOrders(orderState, fresh);
    tradeAfter = fresh[fresh.length - 1].id;
  }
  // Reads the trades after the last one read (the first time every trade of the run, a page
  // at a time, the page drawn between pages) and the new warnings of rejected orders. One
  // reading at a time: a poll during the first one waits for it.
  let reading = null;
  function loadTrades() {
    reading ??= readTrades().finally(() => { reading = null; });
    return reading;
  }
  async function readTrades() {
    // The warnings and the first page asked together; each next page as soon as the one
    // before it is parsed (it starts after that page's last trade), while that one is taken in.
    const ask = (after) => {
      const p = apiCsv(base + '/trades', withRun({ after, limit: tradePage }), tradeText);
      p.catch(() => {}); // awaited below, or dropped when a page before it failed
      return p;
    };
    let pending = ask(tradeAfter);
    const refused = await apiCsv(base + '/logs', withRun({ level: 'WARNING', q: ' rejected: ', after: logAfter }), ['datetime', 'text']);
    if (refused.length) {
      orderState = C.addOrders(orderState, [], refused);
      logAfter = refused[refused.length - 1].id;
    }
    let fresh;
    do {
      fresh = await pending;
      if (fresh.length === tradePage) pending = ask(fresh[fresh.length - 1].id);
      if (fresh.length) takeTrades(fresh);
      if (fresh.length || refused.length || !tradesRead) {
        drawInstruments();
        drawTrades();
      }
      if (fresh.length) redrawMarks();
    } while (fresh.length === tradePage);
    tradesRead = true;
  }
  $('trade-id').addEventListener('input', () => { tradeTable.offset = 0; drawTrades(); });
  $('trade-side').addEventListener('change', () => { tradeTable.offset = 0; drawTrades(); });
  $('order-status').addEventListener('change', drawOrders);
  $('trade-prev').addEventListener('click', () => tradeTable.turn(-1));
  $('trade-next').addEventListener('click', () => tradeTable.turn(1));
  $('orders-csv').addEventListener('click', () => {
    const keys = ['calendar_dt', 'order_book_id', 'side', 'position_effect', 'quantity', 'price', 'cost', 'status', 'reason', 'order_id'];
    const cell = (v) => (v === null || v === undefined ? '' : /[",\r\n]/.test(String(v)) ? `"${String(v).replace(/"/g, '""')}"` : String(v));
    const lines = [keys.join(','), ...orderState.list.map((o) => keys.map((k) => cell(o[k])).join(','))];
    download(`${fileBase}-orders.csv`, lines.join('\r\n') + '\r\n');
  });

  // ---- log ------------------------------------------------------------------------------
  const log = { first: null, last: 0, lines: 0 };
  const maxLines = 5000;
  const logFilter = () => withRun({ level: $('log-level').value, tag: $('log-tag').value, q: $('log-q').value });
  const levelOf = (text) => (/^(?:\d{4}-\d{2}-\d{2}(?: \d{2}:\d{2}:\d{2}(?:\.\d+)?)?) ([A-Z]+) /.exec(text) || [])[1] || '';
  const line = (r) => el('div', { class: 'l-' + levelOf(String(r.text)), 'data-id': r.id, 'data-tag': r.log_tag }, String(r.text));

  async function loadLog(mode, pending = null) {
    const box = $('log');
    const atEnd = box.scrollTop + box.clientHeight >= box.scrollHeight - 4;
    const params = logFilter();
    if (mode === 'new') params.after = log.last;
    if (mode === 'older') params.before = log.first;
    const res = await latest('log', pending ?? api(base + '/logs', params));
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
    named($('log-csv'), 'log.csv');
  }
  for (const id of ['log-level', 'log-tag']) $(id).addEventListener('change', () => loadLog().catch(report));
  $('log-q').addEventListener('input', () => loadLog().catch(report));
  $('log-older').addEventListener('click', () => loadLog('older').catch(report));

  // ---- the run's fields and its strategy ----------------------------------------------------
  let strategyShown = false;
  // `pending`: the runs list asked for already (the first render asks with the series);
  // the strategy, unless `strategy` is false (the first render reads it after its paint).
  async function loadFields(pending = runFields(), { strategy = true } = {}) {
    const byKey = await pending;
    D.fields = byKey.get(runKey({ source: D.source, algorithm_id: D.algorithm, backtest_id: backtestId })) || null;
    drawHeader();
    if (strategy) await strategyOnce();
  }
  // The source and settings, from servers that give a run's status (and so its strategy).
  async function strategyOnce() {
    if (strategyShown || !D.fields || !('status' in D.fields)) return;
    strategyShown = true;
    await loadStrategy().catch((e) => { strategyShown = false; throw e; });
  }
  async function loadStrategy() {
    let s;
    try {
      s = await getJson(`/api/v1/runs/${encodeURIComponent(backtestId)}/strategy` + query({ algorithm_id: D.algorithm, source: D.source }));
    } catch (e) {
      if (e.status === 404) { $('strategy-note').textContent = 'no source stored for this run'; return; }
      throw e;
    }
    const lines = s.code === null || s.code === undefined ? [] : String(s.code).replace(/\n$/, '').split('\n');
    $('source').replaceChildren(lines.length
      ? el('table', { id: 'source-table' }, el('tbody', {}, lines.map((l, k) => el('tr', {}, el('td', { class: 'n' }, String(k + 1)), el('td', {}, l)))))
      : el('p', { class: 'muted' }, 'The results database holds no source for this run.'));
    const settings = C.settingsRows(s.config);
    $('settings').replaceChildren(settings.length
      ? el('table', { id: 'settings-table' }, el('tbody', {}, settings.map((r) => el('tr', {}, el('td', { class: 'text' }, r.key), el('td', { class: 'text wrap' }, r.value)))))
      : el('p', { class: 'muted' }, 'No settings stored.'));
    const params = Object.entries(s.params || {});
    $('params-table').replaceChildren(params.length
      ? el('table', { id: 'run-params-table' }, el('tbody', {}, params.map(([k, v]) => el('tr', {}, el('td', { class: 'text' }, k), el('td', { class: 'text wrap' }, typeof v === 'string' ? v : JSON.stringify(v))))))
      : el('p', { class: 'muted' }, 'This run has no parameters.'));
    $('strategy-note').textContent = '';
  }

  // ---- loading and following --------------------------------------------------------------
  function report(e) {
    if (e.status === 0) return; // the notice says it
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

  // Resolves after the browser's next frame (at once in a hidden page, which has none).
  const afterFrame = () => new Promise((r) => (document.hidden ? r() : requestAnimationFrame(() => setTimeout(r, 0))));

  async function start() {
    $('title').textContent = `run ${backtestId}` + (algorithmId ? ` (algorithm ${algorithmId})` : '');
    // The other views ask with the series, so their answers are there once the charts are
    // drawn; they draw after the charts, when their panels are out of sight (laid out only
    // near the screen) and the series has named the algorithm.
    const series = loadSeries();
    const runs = runFields(), positionsAnswer = api(base + '/positions', withRun()), logAnswer = api(base + '/logs', logFilter());
    for (const p of [series, runs, positionsAnswer, logAnswer]) p.catch(() => {});
    // The chart library's script comes after this one (run.html), so that it loads while
    // the series is asked for: the charts wait for the page's scripts.
    const loaded = document.readyState === 'loading' ? new Promise((r) => document.addEventListener('DOMContentLoaded', r, { once: true })) : null;
    try {
      await series;
    } catch (e) {
      if (e.status === 404) {
        showMessage(main, 'No such run', e.message + '. This page shows the run as soon as its first records arrive.');
        poll(async () => { await api(base + '/series', withRun({ after: '0,0,0' })); location.reload(); }, 1000);
        return;
      }
      if (e.status === 409) return showMessage(main, 'Which run?', e.message + '. The runs list links to each of them.');
      throw e;
    }
    await loaded;
    $('series-csv').href = csvUrl(base + '/series', withRun());
    named($('series-csv'), 'series.csv');
    drawAll();
    // Two frames with the charts first: the browser learns in a frame that the panels under
    // them are out of sight and skips them from the next one; until then it lays out what
    // they are given (a table of every position, the log).
    await afterFrame();
    await afterFrame();
    await Promise.all([loadPositions(positionsAnswer), loadLog(undefined, logAnswer), loadFields(runs, { strategy: false }).catch(report)]);
    // Timings for the render benchmark (bench/dashboard): from navigation to every view drawn
    // (but the trades and the strategy), to every trade read and drawn, each redraw of new days, each whole
    // poll. uPlot draws in a microtask: a macrotask later the drawing is done.
    const drawn = () => new Promise((r) => setTimeout(r, 0));
    await drawn();
    performance.measure('veltra:first-render', { start: 0 });
    // The trade history (tens of thousands of rows in a long run) and the strategy come
    // after the first paint.
    await Promise.all([loadTrades().catch(report), strategyOnce().catch(report)]);
    await drawn();
    performance.measure('veltra:trades', { start: 0 });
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
      if (D.live || wasLive || !D.fields) {
        const days = D.dts.length !== before;
        await Promise.all([
          !pickedDay && (days || !D.live) ? loadPositions() : null,
          loadTrades(),
          $('log-follow').checked ? loadLog('new') : null,
          loadFields(),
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
  window.veltraRun = {
    D, charts, setRange, pickDay, drawAll, derived, histogram: () => hist, trades: () => trades,
    roundTrips: () => tripState, orders: () => orderState,
  };
  start().catch((e) => { console.error(e); report(e); });
})();
