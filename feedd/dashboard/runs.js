// The runs list: every run of the database, newest first, refreshed once a second; a search
// over comment, parameters and status, a status filter, and a selection to compare.
'use strict';

(() => {
  const C = VeltraCalc;
  const $ = (id) => document.getElementById(id);
  const selected = new Set();  // runKey
  const keyOf = runKey;
  let shared = new Set();      // backtest ids that several runs use
  let sources = false;         // the server names each run's source
  let all = [];                // every run, newest first
  let paramNames = [];

  const box = (r) => el('input', {
    type: 'checkbox', class: 'pick', checked: selected.has(keyOf(r)), 'aria-label': `select run ${r.backtest_id}`,
    onclick: (e) => {
      e.stopPropagation();
      if (e.target.checked) selected.add(keyOf(r)); else selected.delete(keyOf(r));
      update();
    },
  });
  const columns = () => [
    { key: 'pick', label: '', render: box },
    { key: 'status', label: 'status', text: true, render: (r) => el('span', { class: 'badge ' + r.status }, r.status) },
    { key: 'comment', label: 'comment', text: true, render: (r) => r.comment || '' },
    { key: 'backtest_id', label: 'backtest', text: true,
      render: (r) => el('a', { href: runHref(r, shared.has(String(r.backtest_id))) }, String(r.backtest_id)) },
    { key: 'algorithm_id', label: 'algorithm', text: true },
    ...(sources ? [{ key: 'source', label: 'source', text: true }] : []),
    ...paramNames.map((n) => ({ key: 'param:' + n, label: n, text: true, value: (r) => (r.params || {})[n] ?? null,
      fmt: (v) => (v === null ? '' : typeof v === 'string' ? v : JSON.stringify(v)) })),
    { key: 'started_at', label: 'started (UTC)', text: true, fmt: (v) => v || '' },
    { key: 'duration_s', label: 'duration', fmt: (v) => C.duration(v) },
    { key: 'first_day', label: 'first day', text: true },
    { key: 'last_day', label: 'last day', text: true },
    { key: 'days', label: 'days' },
    { key: 'total_returns', label: 'total return', fmt: (v) => pct(v), cls: signClass },
    { key: 'annualized_returns', label: 'annual return', fmt: (v) => pct(v), cls: signClass },
    { key: 'sharpe', label: 'sharpe', fmt: (v) => num(v) },
    { key: 'max_drawdown', label: 'max drawdown', fmt: (v) => pct(v) },
    { key: 'records', label: 'records' },
    { key: 'trades', label: 'trades' },
    { key: 'logs', label: 'log lines' },
  ];
  // A new page is opened once the refresh under way has its answer: a request cut by the
  // navigation would be a failed request for nothing.
  let loading = null, stop = null;
  async function go(url) {
    if (stop) stop();
    await loading?.catch(() => {});
    location.href = url;
  }
  const table = new SortTable(columns(), { rowKey: keyOf, onRow: (r, tr, e) => { if (e.target.tagName !== 'A' && e.target.tagName !== 'INPUT') go(runHref(r, shared.has(String(r.backtest_id)))); } });
  $('runs').append(table.table);
  table.table.id = 'runs-table';

  const shownRuns = () => all.filter((r) => (!$('status-filter').value || r.status === $('status-filter').value) && C.runMatches(r, $('search').value));
  function draw() {
    const shown = shownRuns();
    table.set(shown);
    $('shown').textContent = shown.length === all.length ? '' : `${shown.length} of ${all.length} shown`;
    $('none-shown').hidden = !all.length || shown.length > 0;
    update();
  }
  $('search').addEventListener('input', draw);
  $('status-filter').addEventListener('change', draw);
  $('select-shown').addEventListener('click', () => {
    for (const r of shownRuns()) selected.add(keyOf(r));
    table.render();
    update();
  });

  const compare = $('compare');
  compare.addEventListener('click', () => {
    const picked = all.filter((r) => selected.has(keyOf(r)));
    go('/compare?runs=' + picked.map((r) => encodeURIComponent(r.backtest_id)).join(',') +
      '&algorithm_ids=' + picked.map((r) => encodeURIComponent(r.algorithm_id)).join(',') +
      (sources ? '&sources=' + picked.map((r) => encodeURIComponent(r.source ?? '')).join(',') : ''));
  });

  function update() {
    const n = all.filter((r) => selected.has(keyOf(r))).length;
    compare.disabled = n < 2 || n > 20;
    compare.textContent = n ? `Compare ${n} selected` : 'Compare selected';
  }

  let shownText = '';
  async function load() {
    const [{ runs }, fields] = await Promise.all([api('/runs'), runFields()]);
    // Rows are drawn again only when something changed, so a click is not lost in a redraw.
    const text = JSON.stringify([runs, [...fields]]);
    if (text === shownText) return;
    shownText = text;
    const seen = new Map();
    for (const r of runs) seen.set(String(r.backtest_id), (seen.get(String(r.backtest_id)) || 0) + 1);
    shared = new Set([...seen].filter(([, n]) => n > 1).map(([id]) => id));
    // Newest first: by the wall-clock start where the server gives it, else by the order
    // the runs were stored in.
    all = runs.map((r, k) => {
      const f = fields.get(keyOf(r)) || {};
      return {
        ...r, order: k, status: statusOf(f, r.live), comment: f.comment ?? null, params: f.params || {},
        started_at: f.started_at ?? null, duration_s: f.duration_s ?? null, exception: f.exception ?? null,
        first_day: day(r.first_dt), last_day: day(r.last_dt),
        total_returns: r.summary.total_returns, annualized_returns: r.summary.annualized_returns,
        sharpe: r.summary.sharpe, max_drawdown: r.summary.max_drawdown,
        trades: r.counts.trade_feeds, logs: r.counts.log_feeds,
      };
    }).sort((a, b) => (a.started_at && b.started_at && a.started_at !== b.started_at ? (a.started_at < b.started_at ? 1 : -1) : b.order - a.order));
    const names = [...new Set(all.flatMap((r) => Object.keys(r.params)))].sort();
    const named = runs.some((r) => 'source' in r);
    if (JSON.stringify(names) !== JSON.stringify(paramNames) || named !== sources) {
      paramNames = names;
      sources = named;
      table.setColumns(columns());
    }
    draw();
    $('empty').hidden = all.length > 0;
    const live = all.filter((r) => r.status === 'live').length;
    $('status').textContent = `${all.length} run${all.length === 1 ? '' : 's'} · ${live} live`;
  }

  const tracked = () => (loading = load().finally(() => { loading = null; }));
  tracked().catch((e) => { if (e.status !== 0) showMessage($('main'), 'Cannot read the runs', e.message); });
  stop = poll(tracked, 1000);
})();
