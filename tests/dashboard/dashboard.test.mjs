// The dashboard in a real browser: Debian's chromium (playwright-core) against a real
// veltra-feedd on 127.0.0.1:10300 fed by two real `veltra run`s of examples/run.toml, and a
// third run posted day by day while its pages are open. Run in a private network namespace
// (tests/dashboard/CMakeLists.txt), so the plug-in's fixed address is this test's own.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import {
  scratch, startFeedd, stopFeedd, runExample, launchBrowser, watchedPage, getJson, stored,
  tradingDays, postDays,
} from './fixture.mjs';

let dir, feedd, base, browser;
let runs;                        // the runs API's list after the two example runs
const live = { ids: [900, 'live-1'], days: tradingDays('2021-01-04', 40) };

const C = createRequire(import.meta.url)('../../feedd/dashboard/calc.js');
const pct = (v, d = 2) => (v * 100).toFixed(d) + '%';

before(async () => {
  dir = scratch('veltra-dashboard-');
  feedd = await startFeedd(path.join(dir, 'feeds.sqlite'), '127.0.0.1:10300');
  base = feedd.base;
  runExample(path.join(dir, 'run'));
  runExample(path.join(dir, 'run'));
  ({ runs } = await getJson(base, '/api/v1/runs'));
  assert.equal(runs.length, 2, 'two example runs stored');
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await stopFeedd(feedd);
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

// Opens a page, runs the checks, then asserts the page stayed on this server without errors.
async function withPage(p, check, { status = 200, allow = [] } = {}) {
  const page = await watchedPage(browser, base);
  page.allowed.push(...allow);
  try {
    const res = await page.goto(base + p);
    assert.equal(res.status(), status, `status of ${p}`);
    await check(page);
    await page.waitForTimeout(200);
    assert.deepEqual(page.problems, [], `problems on ${p}`);
  } finally {
    await page.close();
  }
}

// The trades come after the first paint: ready once the page has read and drawn them too.
const runPageReady = (page) => page.waitForFunction(() => window.veltraRun && window.veltraRun.charts.length >= 6 &&
  document.querySelectorAll('#positions-table tbody tr').length > 0 && document.querySelectorAll('#log div').length > 0 &&
  performance.getEntriesByName('veltra:trades').length > 0);

// Pixels of a colour on a chart's canvas: proof that the series was drawn, not only given.
const colourPixels = (page, chartId, rgb) => page.evaluate(([id, [r, g, b]]) => {
  const c = document.querySelector(`#${id} canvas`);
  const px = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
  let n = 0;
  for (let i = 0; i < px.length; i += 4) if (Math.abs(px[i] - r) < 30 && Math.abs(px[i + 1] - g) < 30 && Math.abs(px[i + 2] - b) < 30 && px[i + 3] > 100) n++;
  return n;
}, [chartId, rgb]);

test('the runs list shows both runs with their stored figures, sorts, and offers to compare', async () => {
  const portfolio = await stored(base, runs[0].backtest_id, 'portfolio_feeds');
  const last = portfolio.filter((r) => !r.is_benchmark).at(-1);
  await withPage('/', async (page) => {
    await page.waitForSelector('#runs-table tbody tr');
    const rows = await page.$$eval('#runs-table tbody tr', (trs) => trs.map((tr) => [...tr.children].map((td) => td.textContent)));
    assert.equal(rows.length, 2);
    const heads = await page.$$eval('#runs-table th', (ths) => ths.map((th) => th.textContent));
    const col = (name) => heads.indexOf(name);
    const row = rows.find((r) => r[col('backtest')] === String(runs[0].backtest_id));
    assert.ok(row, 'the first run is listed');
    assert.equal(row[col('days')], String(runs[0].counts.risk_feeds));
    assert.equal(row[col('total return')], pct(last.total_returns));
    assert.equal(row[col('first day')], runs[0].first_dt.slice(0, 10));
    assert.equal(row[col('records')], String(runs[0].records));
    // Sorting by backtest twice puts the later run first.
    await page.click('#runs-table th[data-key="backtest_id"]');
    await page.click('#runs-table th[data-key="backtest_id"]');
    assert.equal(await page.textContent(`#runs-table tbody tr:first-child td:nth-child(${col('backtest') + 1})`), String(runs[1].backtest_id));
    assert.equal(await page.isDisabled('#compare'), true);
    for (let i = 0; i < 2; i++) await page.locator('#runs-table input.pick').nth(i).check();
    await Promise.all([page.waitForURL(/\/compare\?runs=/), page.click('#compare')]);
    await page.waitForSelector('#compare-table tbody tr');
    assert.equal(await page.locator('#compare-table tbody tr').count(), 2);
  });
});

test('the run page draws every chart with the stored data and sums up the last risk record', async () => {
  const id = runs[0].backtest_id;
  const [risk, portfolio, plots] = await Promise.all(['risk_feeds', 'portfolio_feeds', 'plot_feeds'].map((k) => stored(base, id, k)));
  const strategy = portfolio.filter((r) => !r.is_benchmark), benchmark = portfolio.filter((r) => r.is_benchmark);
  await withPage(`/runs/${id}`, async (page) => {
    await runPageReady(page);
    const charts = await page.evaluate(() => Object.fromEntries(window.veltraRun.charts.map((c) => [c.def.id, c.u.data])));
    const days = strategy.map((r) => r.calendar_dt);
    const equity = charts.equity;
    assert.equal(equity[0].length, days.length, 'one point per stored day');
    assert.deepEqual(equity[1], strategy.map((r) => r.unit_net_value), 'equity is the stored unit net value');
    assert.deepEqual(equity[2], benchmark.map((r) => r.unit_net_value), 'benchmark is the stored unit net value');
    assert.deepEqual(charts.returns[1], strategy.map((r) => r.daily_returns));
    assert.deepEqual(charts.ratios[1], risk.map((r) => r.sharpe));
    assert.deepEqual(charts.levels[4], risk.map((r) => r.max_drawdown));
    assert.deepEqual(charts.alphabeta[2], risk.map((r) => r.beta));
    // Drawdown from the series: value over its running peak, less one.
    let peak = 0;
    const dd = strategy.map((r) => ((peak = Math.max(peak, r.unit_net_value)), r.unit_net_value / peak - 1));
    assert.deepEqual(charts.drawdown[1].map((v) => v.toFixed(12)), dd.map((v) => v.toFixed(12)));
    const names = [...new Set(plots.map((r) => r.series_name))];
    assert.ok(names.length >= 3, 'the example plots series');
    for (const name of names) {
      const want = new Map(plots.filter((r) => r.series_name === name).map((r) => [r.calendar_dt, r.value]));
      const got = charts['plot:' + name];
      assert.ok(got, `a chart for ${name}`);
      assert.deepEqual(got[1].filter((v) => v !== null), days.filter((d) => want.has(d)).map((d) => want.get(d)), name);
    }
    for (const [chart, rgb] of [['chart-equity', [37, 99, 201]], ['chart-equity', [232, 133, 61]], ['chart-drawdown', [37, 99, 201]],
      ['chart-returns', [37, 99, 201]], ['chart-ratios', [232, 133, 61]], ['chart-levels', [156, 77, 204]]]) {
      assert.ok(await colourPixels(page, chart, rgb) > 100, `${chart} draws rgb(${rgb})`);
    }
    // The summary shows the last stored risk and portfolio records.
    const lastRisk = risk.at(-1), lastPort = strategy.at(-1);
    const cards = await page.$$eval('#summary .card', (cs) => Object.fromEntries(cs.map((c) =>
      [c.dataset.key, { value: c.dataset.value, text: c.querySelector('.v').textContent }])));
    for (const key of ['sharpe', 'sortino', 'annual_volatility', 'max_drawdown', 'alpha', 'beta', 'annual_tracking_error', 'information_ratio']) {
      assert.equal(Number(cards[key].value), lastRisk[key], key);
    }
    assert.equal(Number(cards.total_returns.value), lastPort.total_returns);
    assert.equal(cards.total_returns.text, pct(lastPort.total_returns));
    assert.equal(cards.max_drawdown.text, pct(lastRisk.max_drawdown));
    assert.equal(cards.sharpe.text, lastRisk.sharpe.toFixed(3));
    // The monthly table compounds to the total return.
    const monthly = await page.$$eval('#monthly-table td[data-value]', (tds) => tds.filter((t) => t.dataset.value !== '').map((t) => +t.dataset.value));
    const total = monthly.reduce((p, r) => p * (1 + r), 1) - 1;
    assert.ok(Math.abs(total - lastPort.total_returns) < 1e-9, `monthly returns compound to ${total}`);
    // CSV of the series: a header and one line per day.
    const csv = await page.evaluate(async () => (await fetch(document.getElementById('series-csv').href)).text());
    const lines = csv.trim().split('\r\n');
    assert.equal(lines.length, days.length + 1);
    assert.match(lines[0], /^calendar_dt,.*unit_net_value/);
    const icon = await page.evaluate(async () => { const r = await fetch('/favicon.ico'); return [r.status, r.headers.get('content-type')]; });
    assert.deepEqual(icon, [200, 'image/svg+xml']);
  });
});

test('the run page asks for the positions, the log and the runs list with the series, not after drawing it', async () => {
  await withPage(`/runs/${runs[0].backtest_id}`, async (page) => {
    await runPageReady(page);
    const asked = await page.evaluate(() => performance.getEntriesByType('resource').map((e) =>
      ({ path: new URL(e.name).pathname + new URL(e.name).search, start: e.startTime, end: e.responseEnd })));
    const first = (re) => asked.find((e) => re.test(e.path));
    const series = first(/\/dashboard\/runs\/[^/]+\/series/);
    assert.ok(series, 'the series was read');
    for (const re of [/\/dashboard\/runs\/[^/]+\/positions/, /\/dashboard\/runs\/[^/]+\/logs(?!.*rejected)/, /^\/api\/v1\/runs$/]) {
      const e = first(re);
      assert.ok(e, `${re} was read`);
      assert.ok(e.start < series.end, `${e.path} asked at ${e.start.toFixed(0)} ms, before the series' answer ended at ${series.end.toFixed(0)} ms`);
    }
  });
});

test('a drag on one chart zooms all of them, a double-click resets, presets set the range', async () => {
  await withPage(`/runs/${runs[0].backtest_id}`, async (page) => {
    await runPageReady(page);
    const box = await page.locator('#chart-equity .u-over').boundingBox();
    const y = box.y + box.height / 2;
    await page.mouse.move(box.x + box.width * 0.3, y);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width * 0.6, y, { steps: 8 });
    await page.mouse.up();
    const scales = () => page.evaluate(() => window.veltraRun.charts.map((c) => [c.u.scales.x.min, c.u.scales.x.max]));
    const zoomed = await scales();
    const full = await page.evaluate(() => [window.veltraRun.D.ts[0], window.veltraRun.D.ts.at(-1)]);
    assert.ok(zoomed[0][0] > full[0] && zoomed[0][1] < full[1], 'the equity chart zoomed in');
    for (const s of zoomed) assert.deepEqual(s, zoomed[0], 'every chart shows the same range');
    await page.mouse.dblclick(box.x + box.width / 2, y);
    for (const [min, max] of await scales()) assert.ok(min <= full[0] && max >= full[1], 'reset to everything');
    // The log scale rebuilds the equity chart on the same range.
    await page.click('#log-scale');
    const equity = await page.evaluate(() => {
      const u = window.veltraRun.charts[0].u;
      return [u.scales.y.distr, u.scales.x.min, u.data[1].length === window.veltraRun.D.ts.length];
    });
    assert.deepEqual(equity, [3, full[0], true]);
    await page.click('#ranges [data-range="3M"]');
    for (const [min, max] of await scales()) {
      assert.ok(Math.abs((max - min) / 86400 - 92) < 4, `3M shows about three months (${(max - min) / 86400} days)`);
      assert.equal(max, full[1]);
    }
  });
});

test('a click on a chart shows the positions of that day', async () => {
  const id = runs[0].backtest_id;
  const positions = await stored(base, id, 'position_feeds');
  await withPage(`/runs/${id}`, async (page) => {
    await runPageReady(page);
    const lastDay = positions.at(-1).calendar_dt.slice(0, 10);
    assert.equal(await page.textContent('#pos-day'), lastDay, 'the last day by default');
    const box = await page.locator('#chart-drawdown .u-over').boundingBox();
    await page.mouse.click(box.x + box.width * 0.5, box.y + box.height / 2);
    await page.waitForFunction((d) => document.getElementById('pos-day').textContent !== d, lastDay);
    const picked = await page.textContent('#pos-day');
    const want = positions.filter((r) => r.calendar_dt.startsWith(picked));
    assert.ok(want.length > 0, `positions stored on ${picked}`);
    const heads = await page.$$eval('#positions-table th', (ths) => ths.map((th) => th.dataset.key));
    const rows = await page.$$eval('#positions-table tbody tr', (trs) => trs.map((tr) => [...tr.children].map((td) => td.textContent)));
    const got = rows.map((r) => [r[heads.indexOf('order_book_id')], r[heads.indexOf('quantity')]]).sort();
    assert.deepEqual(got, want.map((r) => [r.order_book_id, String(r.quantity)]).sort());
    // Sorting by quantity, descending on the second click.
    await page.click('#positions-table th[data-key="quantity"]');
    await page.click('#positions-table th[data-key="quantity"]');
    const q = await page.$$eval('#positions-table tbody tr', (trs, k) => trs.map((tr) => +tr.children[k].textContent), heads.indexOf('quantity'));
    assert.deepEqual(q, [...q].sort((a, b) => b - a));
  });
});

test('the trade filter and the log filter show what the stored records hold', async () => {
  const id = runs[0].backtest_id;
  const [trades, logs] = await Promise.all([stored(base, id, 'trade_feeds'), stored(base, id, 'log_feeds')]);
  await withPage(`/runs/${id}`, async (page) => {
    await runPageReady(page);
    assert.equal(await page.textContent('#trade-count'), `${trades.length} trades`);
    await page.fill('#trade-id', 'AAPL');
    await page.selectOption('#trade-side', 'SELL');
    const want = trades.filter((t) => t.order_book_id === 'AAPL' && t.side === 'SELL');
    await page.waitForFunction((n) => document.getElementById('trade-count').textContent === `${n} trades`, want.length);
    const rows = await page.$$eval('#trades-table tbody tr', (trs) => trs.map((tr) => tr.dataset.id));
    assert.deepEqual(rows, want.slice(0, 50).map((t) => String(t.id)));
    // A selected trade is marked on the equity chart.
    const before = await colourPixels(page, 'chart-equity', [200, 55, 45]);
    await page.click('#trades-table tbody tr:first-child');
    assert.equal(await page.getAttribute('#trades-table tbody tr:first-child', 'class'), 'sel');
    // A chart out of sight is drawn again when it comes into sight.
    await page.locator('#chart-equity').scrollIntoViewIfNeeded();
    await page.waitForFunction(([before]) => {
      const c = document.querySelector('#chart-equity canvas');
      const px = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      let n = 0;
      for (let i = 0; i < px.length; i += 4) if (Math.abs(px[i] - 200) < 30 && Math.abs(px[i + 1] - 55) < 30 && Math.abs(px[i + 2] - 45) < 30 && px[i + 3] > 100) n++;
      return n > before + 20;
    }, [before]);

    await page.selectOption('#log-tag', '1');
    const reports = logs.filter((l) => l.log_tag === 1);
    await page.waitForFunction((n) => document.querySelectorAll('#log div').length === n && document.querySelector('#log div[data-tag="1"]'), reports.length);
    await page.selectOption('#log-tag', '');
    await page.fill('#log-q', 'crosses down');
    const down = logs.filter((l) => String(l.text).toLowerCase().includes('crosses down'));
    await page.waitForFunction((n) => document.getElementById('log-count').textContent === `${n} lines`, down.length);
    const texts = await page.$$eval('#log div', (ds) => ds.map((d) => d.textContent));
    assert.deepEqual(texts, down.map((l) => l.text));
    await page.fill('#log-q', '');
    await page.selectOption('#log-level', 'WARNING');
    await page.waitForFunction(() => document.getElementById('log-count').textContent === '0 lines');
  });
});

test('a live run appears on the runs list and grows on its open page without a reload', async () => {
  // The runs list is open before the run posts anything.
  const list = await watchedPage(browser, base);
  await list.goto(base + '/');
  await list.waitForSelector('#runs-table tbody tr');
  await postDays(base, live.ids, live.days, 0, 5);
  await list.waitForSelector(`#runs-table tbody tr[data-id="900\tlive-1"]`);
  assert.match(await list.textContent(`#runs-table tbody tr[data-id="900\tlive-1"]`), /live/);
  const page = await watchedPage(browser, base);
  // Every answer of the trades view: a poll asks for the trades after the last one it has.
  const tradeAnswers = [];
  page.on('response', (r) => {
    const u = new URL(r.url());
    if (!u.pathname.endsWith('/runs/live-1/trades')) return;
    tradeAnswers.push(r.text().then((text) => ({
      after: Number(u.searchParams.get('after')),
      rows: text.split('\r\n').slice(1).filter(Boolean).map((l) => Number(l.split(',')[0])),
    })));
  });
  await page.goto(base + '/runs/live-1');
  await page.waitForFunction(() => window.veltraRun?.D.dts.length === 5 && document.querySelectorAll('#log div').length === 5);
  assert.equal(await page.textContent('#state'), 'live');
  await page.waitForFunction(() => document.getElementById('trade-count').textContent === '10 trades');
  await postDays(base, live.ids, live.days, 5, 12);
  await page.waitForFunction(() => window.veltraRun.D.dts.length === 12 && window.veltraRun.charts[0].u.data[0].length === 12, null, { timeout: 10000 });
  await page.waitForFunction(() => document.querySelectorAll('#log div').length === 12 && document.getElementById('pos-day').textContent === '2021-01-19');
  // Each view takes its own answer: the trades may come a moment after the positions.
  await page.waitForFunction(() => document.getElementById('trade-count').textContent === '24 trades');
  const trades = await stored(base, 'live-1', 'trade_feeds');
  assert.equal(trades.length, 24);
  const answers = await Promise.all(tradeAnswers);
  assert.ok(answers.length >= 2, 'the trades asked again while the run grows');
  let last = 0;
  for (const a of answers) {
    assert.equal(a.after, last, 'each request asks after the last trade it has');
    assert.ok(a.rows.every((id) => id > last), 'and gets only trades after it');
    last = a.rows.at(-1) ?? last;
  }
  assert.deepEqual(answers.flatMap((a) => a.rows), trades.map((t) => t.id), 'every trade read once');
  // The round trips and orders followed piece by piece equal those of the whole run.
  const whole = C.roundTrips(trades);
  assert.equal(await page.textContent('#trip-count'), `${whole.closed} closed, ${whole.trips.length - whole.closed} open`);
  assert.equal(await page.textContent('#order-count'), `${C.orders(trades, []).length} filled, 0 rejected`);
  assert.match(await page.textContent('#asof'), /as of 2021-01-19 · 12 days/);
  const { records } = await getJson(base, '/api/v1/runs/live-1/risk_feeds?limit=100');
  assert.equal(await page.getAttribute('#summary .card[data-key="sharpe"]', 'data-value'), String(records.at(-1).sharpe));
  await list.waitForFunction(() => [...document.querySelectorAll('#runs-table tbody tr')].some((tr) => tr.dataset.id === '900\tlive-1' && tr.textContent.includes('12')));
  for (const p of [page, list]) {
    assert.deepEqual(p.problems, []);
    await p.close();
  }
});

test('compare shows each run normalised to 1.0 at the common start, with its summary', async () => {
  const ids = runs.map((r) => r.backtest_id).join(',');
  await withPage(`/compare?runs=${ids},live-1`, async (page) => {
    await page.waitForFunction(() => document.querySelectorAll('#compare-table tbody tr').length === 3);
    const data = await page.evaluate(() => window.veltraCompare.chart().data);
    assert.equal(data.length, 4, 'time and three curves');
    // live-1 starts in 2021, after the example runs end: the common start is its first day.
    const first = data.slice(1).map((s) => s.find((v) => v !== null));
    assert.deepEqual(first, [undefined, undefined, 1]);
  });
  await withPage(`/compare?runs=${ids}`, async (page) => {
    await page.waitForFunction(() => document.querySelectorAll('#compare-table tbody tr').length === 2);
    const data = await page.evaluate(() => window.veltraCompare.chart().data);
    assert.deepEqual(data.slice(1).map((s) => s[0]), [1, 1]);
    const strategy = (await stored(base, runs[1].backtest_id, 'portfolio_feeds')).filter((r) => !r.is_benchmark);
    assert.ok(Math.abs(data[2].at(-1) - strategy.at(-1).unit_net_value / strategy[0].unit_net_value) < 1e-12);
  });
});

test('an unknown run gets a page that says so, and the queries a 404', async () => {
  await withPage('/runs/no-such-run', async (page) => {
    assert.match(await page.textContent('#message'), /No such run/);
    assert.match(await page.textContent('#message'), /"no-such-run"/);
    assert.equal(await page.locator('canvas').count(), 0);
  }, { status: 404, allow: [/status of 404/] });
  await withPage('/compare?runs=1,no-such-run', async (page) => {
    await page.waitForSelector('#message');
    assert.match(await page.textContent('#message'), /no run with backtest_id 'no-such-run'/);
  }, { allow: [/status of 404/] });
  for (const view of ['series', 'positions', 'trades', 'logs']) {
    const res = await fetch(`${base}/api/v1/dashboard/runs/no-such-run/${view}`);
    assert.equal(res.status, 404);
    assert.match((await res.json()).error, /no run with backtest_id 'no-such-run'/);
  }
});
