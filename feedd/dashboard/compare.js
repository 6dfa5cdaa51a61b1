// Several runs side by side: equity normalised to 1.0 at the first day all of them have,
// named by comment and parameters, with the parameters that differ between them.
'use strict';

(() => {
  const C = VeltraCalc;
  const $ = (id) => document.getElementById(id);
  const q = new URLSearchParams(location.search);
  const params = { runs: q.get('runs') || '', algorithm_ids: q.get('algorithm_ids') || '', sources: q.get('sources') || '' };
  const colors = ['#2563c9', '#e8853d', '#1a8f4c', '#9c4dcc', '#c8372d', '#0f9aa8', '#7a6a00'];
  let chart = null;
  let shownText = '';

  // A run's legend: its comment, or its ids, and its parameters.
  const label = (r) => [r.fields.comment || `${r.backtest_id} · algorithm ${r.algorithm_id}`, r.source ?? '',
    r.fields.comment && C.paramText(r.fields.params).length && !r.fields.comment.includes(C.paramText(r.fields.params)) ? C.paramText(r.fields.params) : '']
    .filter(Boolean).join(' · ');

  const table = new SortTable([
    { key: 'run', label: 'run', text: true, render: (r) => el('a', { href: runHref(r, true) }, r.label) },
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
    { key: 'state', label: 'status', text: true, render: (r) => el('span', { class: 'badge ' + r.state }, r.state) },
  ], { rowKey: runKey });
  table.table.id = 'compare-table';
  $('compare-summary').append(table.table);
  $('compare-csv').href = csvUrl('/compare', params);
  $('compare-csv').download = 'compare-' + C.fileName(params.runs) + '.csv';

  function drawParams(runs) {
    const names = C.differingParams(runs.map((r) => r.fields.params || {}));
    $('params-section').hidden = names.length === 0;
    const fmt = (v) => (v === undefined || v === null ? '–' : typeof v === 'string' ? v : JSON.stringify(v));
    $('compare-params').replaceChildren(el('table', { id: 'compare-params-table' },
      el('thead', {}, el('tr', {}, el('th', { class: 'text' }, 'run'), names.map((n) => el('th', { class: 'text' }, n)))),
      el('tbody', {}, runs.map((r) => el('tr', {}, el('td', { class: 'text' }, r.label),
        names.map((n) => el('td', { class: 'text' }, fmt((r.fields.params || {})[n]))))))));
  }

  function describe(runs) {
    const canvas = chart.ctx.canvas;
    canvas.setAttribute('role', 'img');
    canvas.setAttribute('aria-label', 'Equity of the runs, 1.0 at the common start: ' +
      runs.map((r) => `${r.label} ends at ${isNum(r.normalised) ? r.normalised.toFixed(4) : 'no value'}`).join('; '));
  }

  let live = false;
  async function load() {
    const [{ runs }, fields] = await Promise.all([api('/compare', params), runFields()]);
    live = runs.some((r) => r.live);
    // A refresh that brings nothing new leaves the chart (and its zoom) alone.
    const text = JSON.stringify([runs, [...fields]]);
    if (text === shownText) return;
    shownText = text;
    for (const r of runs) {
      r.fields = fields.get(runKey(r)) || {};
      r.label = label(r);
    }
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
        width: Math.max(200, target.clientWidth), height: 360,
        tzDate: (ts) => uPlot.tzDate(new Date(ts * 1e3), 'Etc/UTC'),
        scales: { x: { time: true } },
        series: [{}, ...runs.map((r, k) => ({
          label: r.label, stroke: colors[k % colors.length], width: 1.5,
          spanGaps: true, points: { show: false }, value: (u, v) => (isNum(v) ? v.toFixed(4) : '–'),
        }))],
        axes: [{ ...axisStyle() }, { ...axisStyle(), size: 60 }],
      }, data, target);
      chart.colours = runs.map((r, k) => colors[k % colors.length]);
      const png = el('button', { class: 'png', title: 'Download as PNG', 'aria-label': 'PNG of the equity chart' }, 'PNG');
      png.addEventListener('click', () => chartPng(chart, 'Equity, 1.0 at the common start', 'compare-' + C.fileName(params.runs) + '.png'));
      target.append(png);
      window.addEventListener('resize', () => chart.setSize({ width: Math.max(200, target.clientWidth), height: 360 }));
    } else {
      // New days: the zoom stays where the user put it.
      const { min, max } = chart.scales.x, old = chart.data[0];
      const zoomed = old.length > 0 && (min > old[0] || max < old[old.length - 1]);
      chart.setData(data, !zoomed);
      if (zoomed) chart.setScale('x', { min, max });
    }
    describe(runs);
    drawParams(runs);
    table.set(runs.map((r) => ({
      ...r, ...r.summary, normalised: isNum(r.normalised) ? r.normalised - 1 : null,
      last_day: day(r.summary.portfolio_dt), state: statusOf(r.fields, r.live),
    })));
  }

  window.veltraCompare = { chart: () => chart, load };
  load().then(() => poll(load, () => (live ? 1000 : 5000))).catch((e) => {
    if (e.status !== 404 && e.status !== 400 && e.status !== 409) console.error(e);
    showMessage($('main'), 'Cannot compare these runs', e.message);
  });
})();
