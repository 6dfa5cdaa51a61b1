// Several runs side by side: equity normalised to 1.0 at the first day all of them have.
'use strict';

(() => {
  const $ = (id) => document.getElementById(id);
  const q = new URLSearchParams(location.search);
  const params = { runs: q.get('runs') || '', algorithm_ids: q.get('algorithm_ids') || '' };
  const colors = ['#2563c9', '#e8853d', '#1a8f4c', '#9c4dcc', '#c8372d', '#0f9aa8', '#7a6a00'];
  let chart = null;

  const table = new SortTable([
    { key: 'run', label: 'run', text: true, render: (r) => el('a', { href: runHref(r, true) }, `${r.backtest_id} · algorithm ${r.algorithm_id}`) },
    { key: 'last_day', label: 'last day', text: true },
    { key: 'normalised', label: 'since common start', fmt: (v) => pct(v), cls: signClass },
    { key: 'total_returns', label: 'total return', fmt: (v) => pct(v), cls: signClass },
    { key: 'annualized_returns', label: 'annual return', fmt: (v) => pct(v), cls: signClass },
    { key: 'sharpe', label: 'sharpe', fmt: (v) => num(v, 3) },
    { key: 'sortino', label: 'sortino', fmt: (v) => num(v, 3) },
    { key: 'annual_volatility', label: 'volatility', fmt: (v) => pct(v) },
    { key: 'max_drawdown', label: 'max drawdown', fmt: (v) => pct(v) },
    { key: 'alpha', label: 'alpha', fmt: (v) => num(v, 4) },
    { key: 'beta', label: 'beta', fmt: (v) => num(v, 4) },
    { key: 'annual_tracking_error', label: 'tracking error', fmt: (v) => pct(v) },
    { key: 'state', label: 'state', text: true, render: (r) => el('span', { class: 'badge ' + r.state }, r.state) },
  ], { rowKey: (r) => `${r.algorithm_id}\t${r.backtest_id}` });
  table.table.id = 'compare-table';
  $('compare-summary').append(table.table);
  $('compare-csv').href = csvUrl('/compare', params);

  let live = false;
  async function load() {
    const { runs } = await api('/compare', params);
    live = runs.some((r) => r.live);
    // The common start: the latest first day; each curve divided by its value there.
    const start = runs.reduce((m, r) => (r.equity.calendar_dt[0] > m ? r.equity.calendar_dt[0] : m), '');
    const dts = [...new Set(runs.flatMap((r) => r.equity.calendar_dt.filter((d) => d >= start)))].sort();
    const at = new Map(dts.map((d, i) => [d, i]));
    const lines = runs.map((r) => {
      const v = new Array(dts.length).fill(null);
      const k = r.equity.calendar_dt.findIndex((d) => d >= start);
      const base = k >= 0 ? r.equity.unit_net_value[k] : null;
      r.equity.calendar_dt.forEach((d, i) => {
        const x = r.equity.unit_net_value[i];
        if (at.has(d) && isNum(x) && isNum(base) && base !== 0) v[at.get(d)] = x / base;
      });
      r.normalised = v.reduce((last, x) => (isNum(x) ? x : last), null);
      return v;
    });
    $('start').textContent = start ? `(${day(start)})` : '';
    const data = [dts.map(toTs), ...lines];
    if (!chart) {
      const target = $('chart-compare');
      chart = new uPlot({
        width: Math.max(320, target.clientWidth), height: 360,
        tzDate: (ts) => uPlot.tzDate(new Date(ts * 1e3), 'Etc/UTC'),
        scales: { x: { time: true } },
        series: [{}, ...runs.map((r, k) => ({
          label: `${r.backtest_id} · algorithm ${r.algorithm_id}`, stroke: colors[k % colors.length], width: 1.5,
          spanGaps: true, points: { show: false }, value: (u, v) => (isNum(v) ? v.toFixed(4) : '–'),
        }))],
        axes: [{}, { size: 60 }],
      }, data, target);
      window.addEventListener('resize', () => chart.setSize({ width: Math.max(320, target.clientWidth), height: 360 }));
    } else {
      chart.setData(data);
    }
    table.set(runs.map((r) => ({
      ...r, ...r.summary, normalised: isNum(r.normalised) ? r.normalised - 1 : null,
      last_day: day(r.summary.portfolio_dt), state: r.live ? 'live' : 'finished',
    })));
  }

  window.veltraCompare = { chart: () => chart };
  load().then(() => poll(load, () => (live ? 1000 : 5000))).catch((e) => {
    if (e.status === 404 || e.status === 400 || e.status === 409) showMessage($('main'), 'Cannot compare these runs', e.message);
    else { console.error(e); showMessage($('main'), 'Cannot compare these runs', e.message); }
  });
})();
