// The runs list: every run of the database, refreshed once a second.
'use strict';

(() => {
  const selected = new Set();  // "algorithm_id\tbacktest_id"
  const keyOf = (r) => `${r.algorithm_id}\t${r.backtest_id}`;
  let shared = new Set();      // backtest ids that several algorithms use

  const box = (r) => el('input', {
    type: 'checkbox', class: 'pick', checked: selected.has(keyOf(r)),
    onclick: (e) => {
      e.stopPropagation();
      if (e.target.checked) selected.add(keyOf(r)); else selected.delete(keyOf(r));
      update();
    },
  });
  const table = new SortTable([
    { key: 'pick', label: '', render: box },
    { key: 'backtest_id', label: 'backtest', text: true,
      render: (r) => el('a', { href: runHref(r, shared.has(String(r.backtest_id))) }, String(r.backtest_id)) },
    { key: 'algorithm_id', label: 'algorithm', text: true },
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
    { key: 'state', label: 'state', text: true,
      render: (r) => el('span', { class: 'badge ' + r.state }, r.state) },
  ], { rowKey: keyOf, onRow: (r, tr, e) => { if (e.target.tagName !== 'A' && e.target.tagName !== 'INPUT') location.href = runHref(r, shared.has(String(r.backtest_id))); } });
  document.getElementById('runs').append(table.table);
  table.table.id = 'runs-table';

  const compare = document.getElementById('compare');
  compare.addEventListener('click', () => {
    const picked = table.rows.filter((r) => selected.has(keyOf(r)));
    location.href = '/compare?runs=' + picked.map((r) => encodeURIComponent(r.backtest_id)).join(',') +
      '&algorithm_ids=' + picked.map((r) => encodeURIComponent(r.algorithm_id)).join(',');
  });

  function update() {
    const n = table.rows.filter((r) => selected.has(keyOf(r))).length;
    compare.disabled = n < 2;
    compare.textContent = n ? `Compare ${n} selected` : 'Compare selected';
  }

  let shown = '';
  async function load() {
    const { runs } = await api('/runs');
    // Rows are drawn again only when something changed, so a click is not lost in a redraw.
    const text = JSON.stringify(runs);
    if (text === shown) return;
    shown = text;
    const seen = new Map();
    for (const r of runs) seen.set(String(r.backtest_id), (seen.get(String(r.backtest_id)) || 0) + 1);
    shared = new Set([...seen].filter(([, n]) => n > 1).map(([id]) => id));
    table.set(runs.map((r) => ({
      ...r, first_day: day(r.first_dt), last_day: day(r.last_dt),
      total_returns: r.summary.total_returns, annualized_returns: r.summary.annualized_returns,
      sharpe: r.summary.sharpe, max_drawdown: r.summary.max_drawdown,
      trades: r.counts.trade_feeds, logs: r.counts.log_feeds, state: r.live ? 'live' : 'finished',
    })));
    document.getElementById('empty').hidden = runs.length > 0;
    document.getElementById('status').textContent =
      `${runs.length} run${runs.length === 1 ? '' : 's'} · ${runs.filter((r) => r.live).length} live`;
    update();
  }

  load().catch((e) => showMessage(document.getElementById('main'), 'Cannot read the runs', e.message));
  poll(load, 1000);
})();
