// The dashboard's pages in a real browser (Debian's chromium through playwright-core) under
// the pages' Content-Security-Policy, against a real veltra-feedd on 127.0.0.1:10300 fed by
// a real `veltra run` of examples/run.toml and by runs posted as the plug-in posts them:
// stored markup shown as text, the interactions of the charts and tables, a phone's width,
// the dark scheme, labels and text alternatives, downloads, the tear sheet's figures against
// the stored records, the server going away and coming back, and the runs' status, search
// and strategy. Run in a private network namespace (tests/dashboard/CMakeLists.txt).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import {
  scratch, startFeedd, stopFeedd, runExample, runConfig, exampleConfig, launchBrowser, watchedPage, getJson,
  stored, tradingDays, formBody, postDays, packageConf, need,
} from './fixture.mjs';

const require = createRequire(import.meta.url);
const C = require('../../feedd/dashboard/calc.js');

// The policy every page is served with.
const policy = "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; " +
  "connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'self'";

let dir, feedd, base, browser, db, results, example;
const markup = {
  ids: [901, 'markup-1'], days: tradingDays('2022-01-03', 6),
  log: '<img src=x onerror="window.__pwned=\'log\'"><script>window.__pwned=\'log\'</script>',
  plot: '<img src=x onerror="window.__pwned=\'plot\'">',
  symbol: '<b id="pwned" onmouseover="window.__pwned=\'symbol\'">X</b>',
};
const rejects = { ids: [902, 'rejects-1'], days: tradingDays('2022-02-01', 8) };
const rejectLine = (d) => `${d} 15:00:00 WARNING order_shares(ZZZ, 100) rejected: unknown instrument 'ZZZ'`;

async function post(records) {
  const res = await fetch(base + '/api/v1/feedgroup', {
    method: 'POST', headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body: formBody(records),
  });
  assert.equal(res.status, 200, await res.text());
}

before(async () => {
  dir = scratch('veltra-pages-');
  db = path.join(dir, 'feeds.sqlite');
  results = packageConf(path.join(dir, 'run')).results;
  feedd = await startFeedd(db, '127.0.0.1:10300', need('VELTRA_FEEDD_BIN'), ['--results-db', results]);
  base = feedd.base;
  runExample(path.join(dir, 'run'));
  ({ runs: [example] } = await getJson(base, '/api/v1/runs'));
  // A run whose log line, plot name and instrument are markup.
  const [a, b] = markup.ids;
  await postDays(base, markup.ids, markup.days, 0, markup.days.length, { plots: 1, plotNames: [markup.plot] });
  const d = `${markup.days[2]} 15:00:00`;
  await post({
    log_feeds: [[a, b, d, `${d} INFO ${markup.log}`, 0]],
    position_feeds: [[a, b, d, markup.symbol, 'CS', 5, 10, 9, 50, null, null, null, null, null, null, null, null, null, null, null, 5, 0.1, null, null]],
    trade_feeds: [[a, b, d, markup.symbol, 99, 'BUY', 'OPEN', '99', 0.1, 5, 10, 0.1, 0]],
  });
  // A run with rejected orders among its warnings.
  await postDays(base, rejects.ids, rejects.days, 0, rejects.days.length);
  const [ra, rb] = rejects.ids;
  await post({ log_feeds: [1, 4].map((k) => [ra, rb, `${rejects.days[k]} 15:00:00`, rejectLine(rejects.days[k]), 0]) });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await stopFeedd(feedd);
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

async function addPolicy(route) {
  let res;
  try {
    res = await route.fetch();
  } catch {
    return route.abort('connectionrefused'); // the server is down: as the browser meets it
  }
  const headers = res.headers();
  if ((headers['content-type'] || '').startsWith('text/html') && !headers['content-security-policy']) {
    headers['content-security-policy'] = policy;
  }
  await route.fulfill({ response: res, headers });
}

// A page whose HTML documents carry the policy (added here when the server sends none),
// recording every violation; `options` as watchedPage's browser context (viewport, scheme).
async function openPage(p, { viewport, colorScheme, allow = [], status = 200 } = {}) {
  const page = await watchedPage(browser, base, viewport);
  if (colorScheme) await page.emulateMedia({ colorScheme });
  page.allowed.push(...allow);
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(`${e.violatedDirective}: ${e.blockedURI} ${e.sample}`));
  });
  // A request may still be under way when its page closes: what the route does then fails
  // and does not matter.
  await page.route('**/*', (route) => addPolicy(route).catch(() => {}));
  const res = await page.goto(base + p);
  assert.equal(res.status(), status, `status of ${p}`);
  return page;
}

async function closePage(page, ignore = []) {
  await page.waitForTimeout(150);
  const violations = await page.evaluate(() => window.__violations).catch(() => []);
  assert.deepEqual(violations, [], `policy violations on ${page.url()}`);
  assert.deepEqual(page.problems.filter((p) => !ignore.some((re) => re.test(p))), [], `problems on ${page.url()}`);
  await page.close();
}

async function withPage(p, check, options = {}) {
  const page = await openPage(p, options);
  try {
    await check(page);
    await closePage(page, options.ignore);
  } catch (e) {
    await page.close();
    throw e;
  }
}

const runReady = (page) => page.waitForFunction(() => window.veltraRun && window.veltraRun.charts.length >= 10 &&
  performance.getEntriesByName('veltra:first-render').length > 0);
// Waits until a page has drawn what it shows.
async function ready(page, p) {
  if (p.startsWith('/runs/')) await runReady(page);
  else if (p === '/') await page.waitForSelector('#runs-table tbody tr');
  else await page.waitForSelector('#compare-table tbody tr');
}
const exampleUrl = () => `/runs/${example.backtest_id}`;
const pages = () => ['/', exampleUrl(), `/runs/${markup.ids[1]}`, `/compare?runs=${example.backtest_id},${rejects.ids[1]}`];
const notFound = { status: 404, allow: [/status of 404/] };

// Every input has a label and every chart a text alternative.
async function labelled(page, p) {
  const unlabelled = await page.evaluate(() => [...document.querySelectorAll('input, select, textarea, button')].filter((e) => {
    if (e.getAttribute('aria-label')?.trim()) return false;
    if (e.tagName === 'BUTTON') return !e.textContent.trim();
    if (e.id && document.querySelector(`label[for="${e.id}"]`)?.textContent.trim()) return false;
    return !e.closest('label')?.textContent.trim();
  }).map((e) => e.outerHTML.slice(0, 80)));
  assert.deepEqual(unlabelled, [], `${p}: inputs without a label`);
  const charts = await page.$$eval('.chart canvas', (cs) => cs.map((c) => [c.getAttribute('role'), c.getAttribute('aria-label') || '']));
  if (p !== '/') assert.ok(charts.length > 0, `${p} has charts`);
  for (const [role, label] of charts) {
    assert.equal(role, 'img');
    assert.ok(label.length > 20, `${p}: a chart described as ${JSON.stringify(label)}`);
  }
}

// Pixels of the canvas of `selector` within `tolerance` of rgb, per canvas column.
const pixelColumns = (page, selector, rgb, tolerance = 30) => page.evaluate(([sel, [r, g, b], tol]) => {
  const c = document.querySelector(sel);
  const px = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
  const cols = new Map();
  for (let i = 0; i < px.length; i += 4) {
    if (Math.abs(px[i] - r) < tol && Math.abs(px[i + 1] - g) < tol && Math.abs(px[i + 2] - b) < tol && px[i + 3] > 100) {
      const x = (i / 4) % c.width;
      cols.set(x, (cols.get(x) || 0) + 1);
    }
  }
  return [...cols];
}, [selector, rgb, tolerance]);
const count = (cols) => cols.reduce((s, [, n]) => s + n, 0);

test('every page runs under the policy, labels its inputs, describes its charts and fits a phone; stored markup shows as text', async () => {
  for (const p of pages()) {
    await withPage(p, async (page) => {
      await ready(page, p);
      await labelled(page, p);
      // A phone's width: the page itself never scrolls sideways; wide tables scroll inside
      // their panel.
      assert.match(await page.evaluate(() => document.querySelector('meta[name="viewport"]')?.content), /width=device-width/);
      await page.setViewportSize({ width: 390, height: 844 });
      await page.waitForTimeout(300);
      const [doc, body] = await page.evaluate(() => [document.documentElement.scrollWidth, document.body.scrollWidth]);
      assert.ok(doc <= 390 && body <= 390, `${p} is ${doc} px wide at 390 px`);
      for (const box of { [exampleUrl()]: ['#positions', '#trades'], '/': ['#runs'] }[p] || []) {
        const [inner, outer] = await page.$eval(box, (e) => [e.scrollWidth, e.clientWidth]);
        assert.ok(inner > outer, `${p}: ${box} scrolls inside its panel (${inner} in ${outer} px)`);
      }
    });
  }
  await withPage('/runs/no-such-run', async (page) => {
    assert.match(await page.textContent('#message'), /"no-such-run"/);
    await page.setViewportSize({ width: 390, height: 844 });
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth) <= 390);
  }, notFound);
  await withPage(exampleUrl(), async (page) => {
    await runReady(page);
    const equity = await page.getAttribute('#chart-equity canvas', 'aria-label');
    assert.match(equity, new RegExp(`^Equity: unit net value, ${example.counts.risk_feeds} days from ${example.first_dt.slice(0, 10)} to ${example.last_dt.slice(0, 10)}: strategy ends at `));
  });
  await withPage(`/runs/${markup.ids[1]}`, async (page) => {
    await runReady(page);
    await page.waitForFunction(() => document.querySelectorAll('#trades-table tbody tr').length > 0 && document.querySelectorAll('#log div').length > 0);
    await page.click('#pos-last');
    await page.fill('#pos-pick', markup.days[2]);
    await page.dispatchEvent('#pos-pick', 'change');
    await page.waitForFunction((s) => [...document.querySelectorAll('#positions-table td')].some((td) => td.textContent === s), markup.symbol);
    const seen = await page.evaluate(() => ({
      log: document.getElementById('log').textContent,
      plot: document.querySelector('#plots .chart .u-title')?.textContent,
      trades: [...document.querySelectorAll('#trades-table td')].map((td) => td.textContent),
      legend: document.querySelector('#plots .chart .u-legend')?.textContent,
      injected: document.querySelectorAll('#log img, #log script, #plots img, #pwned, #positions b, #trades b').length,
      pwned: window.__pwned ?? null,
    }));
    assert.ok(seen.log.includes(markup.log), 'the log line as its text');
    assert.equal(seen.plot, markup.plot, 'the plot name as its text');
    assert.ok(seen.trades.includes(markup.symbol), 'the instrument as its text');
    assert.deepEqual([seen.injected, seen.pwned], [0, null], 'no element made, no script run');
    await page.hover('#positions-table tbody tr');
    assert.equal(await page.evaluate(() => window.__pwned ?? null), null);
  });
});

test('range buttons show which range is on; a drag or a reset releases them', async () => {
  await withPage(exampleUrl(), async (page) => {
    await runReady(page);
    const pressed = () => page.$$eval('#ranges [data-range]', (bs) => bs.filter((b) => b.classList.contains('on') && b.getAttribute('aria-pressed') === 'true').map((b) => b.dataset.range));
    assert.deepEqual(await pressed(), ['all']);
    for (const r of ['1M', '3M', '1Y']) {
      await page.click(`#ranges [data-range="${r}"]`);
      await page.waitForTimeout(50);
      assert.deepEqual(await pressed(), [r], `${r} pressed`);
    }
    const box = await page.locator('#chart-equity .u-over').boundingBox();
    const y = box.y + box.height / 2;
    await page.mouse.move(box.x + box.width * 0.4, y);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width * 0.6, y, { steps: 6 });
    await page.mouse.up();
    await page.waitForTimeout(50);
    assert.deepEqual(await pressed(), [], 'a drag is no preset');
    await page.mouse.dblclick(box.x + box.width / 2, y);
    await page.waitForTimeout(50);
    assert.deepEqual(await pressed(), ['all']);
  });
});

test('a double-click resets the zoom without picking a day; a single click picks one', async () => {
  await withPage(exampleUrl(), async (page) => {
    await runReady(page);
    const last = await page.textContent('#pos-day');
    const box = await page.locator('#chart-returns .u-over').boundingBox();
    await page.mouse.dblclick(box.x + box.width * 0.3, box.y + box.height / 2);
    await page.waitForTimeout(700);
    assert.equal(await page.textContent('#pos-day'), last, 'the positions still show the last day');
    await page.mouse.click(box.x + box.width * 0.3, box.y + box.height / 2);
    await page.waitForFunction((d) => document.getElementById('pos-day').textContent !== d, last);
  });
});

test('the log scale fits the curve, and the day marker follows a new pick after the toggle', async () => {
  // The equity chart draws the strategy and the benchmark.
  const values = (await stored(base, example.backtest_id, 'portfolio_feeds')).map((r) => r.unit_net_value);
  await withPage(exampleUrl(), async (page) => {
    await runReady(page);
    await page.evaluate(() => window.veltraRun.pickDay(window.veltraRun.D.dts[20].slice(0, 10)));
    await page.waitForFunction(() => document.getElementById('pos-day').textContent === window.veltraRun.D.dts[20].slice(0, 10));
    await page.click('#log-scale');
    const [min, max, distr] = await page.evaluate(() => { const u = window.veltraRun.charts[0].u; return [u.scales.y.min, u.scales.y.max, u.scales.y.distr]; });
    const lo = Math.min(...values), hi = Math.max(...values);
    assert.equal(distr, 3);
    assert.ok(min <= lo && min > lo * 0.9 && max >= hi && max < hi * 1.1, `the scale ${min}..${max} fits the curve ${lo}..${hi}`);
    const pick = await page.evaluate(() => window.veltraRun.D.dts[600].slice(0, 10));
    await page.evaluate((d) => window.veltraRun.pickDay(d), pick);
    await page.waitForFunction((d) => document.getElementById('pos-day').textContent === d, pick);
    await page.waitForTimeout(100);
    const [xOld, xNew] = await page.evaluate(() => {
      const { D, charts } = window.veltraRun;
      return [20, 600].map((i) => Math.round(charts[0].u.valToPos(D.ts[i], 'x', true)));
    });
    const orange = await pixelColumns(page, '#chart-equity canvas', [245, 158, 11]);
    const near = (x) => count(orange.filter(([c]) => Math.abs(c - x) <= 3));
    assert.ok(near(xNew) > 50, `the marker is on the new day (${near(xNew)} pixels at x ${xNew})`);
    assert.equal(near(xOld), 0, 'and no longer on the old one');
  });
});

test('trades sort and filter over every trade of the run, the instrument in any case and part', async () => {
  const trades = await stored(base, example.backtest_id, 'trade_feeds');
  assert.ok(trades.length > 50, 'more trades than a page');
  await withPage(exampleUrl(), async (page) => {
    await runReady(page);
    await page.waitForFunction((n) => document.getElementById('trade-count').textContent === `${n} trades`, trades.length);
    await page.click('#trades-table th[data-key="last_price"]');
    await page.click('#trades-table th[data-key="last_price"]');
    const top = await page.$$eval('#trades-table tbody tr', (trs) => trs.map((tr) => tr.dataset.id));
    const want = [...trades].sort((a, b) => b.last_price - a.last_price || 0).slice(0, 50);
    assert.equal(top.length, 50);
    assert.deepEqual(top, want.map((t) => String(t.id)), 'the first page is the dearest trades of the run');
    await page.click('#trade-next');
    const second = await page.$$eval('#trades-table tbody tr', (trs) => trs.map((tr) => tr.dataset.id));
    assert.equal(second.length, Math.min(50, trades.length - 50));
    assert.ok(!second.some((id) => top.includes(id)), 'the next page goes on in the same order');
    for (const [text, match] of [['aapl', (id) => id === 'AAPL'], ['oo', (id) => id.includes('OO')], ['  Tsla ', (id) => id === 'TSLA']]) {
      await page.fill('#trade-id', text);
      const n = trades.filter((t) => match(t.order_book_id)).length;
      assert.ok(n > 0, `trades of ${text}`);
      await page.waitForFunction((k) => document.getElementById('trade-count').textContent === `${k} trades`, n);
    }
  });
});

test('compare keeps its zoom when it refreshes', async () => {
  await withPage(`/compare?runs=${example.backtest_id},${rejects.ids[1]}`, async (page) => {
    await page.waitForFunction(() => window.veltraCompare.chart() && document.querySelectorAll('#compare-table tbody tr').length === 2);
    const scale = () => page.evaluate(() => { const u = window.veltraCompare.chart(); return [u.scales.x.min, u.scales.x.max]; });
    const full = await scale();
    const box = await page.locator('#chart-compare .u-over').boundingBox();
    await page.mouse.move(box.x + box.width * 0.2, box.y + 50);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width * 0.5, box.y + 50, { steps: 6 });
    await page.mouse.up();
    const zoomed = await scale();
    assert.ok(zoomed[0] > full[0] && zoomed[1] < full[1], 'zoomed in');
    await page.evaluate(() => window.veltraCompare.load());
    assert.deepEqual(await scale(), zoomed, 'the refresh keeps the zoom');
  });
});

test('the dark scheme darkens the pages and the charts\' axes', async () => {
  const luminance = (rgb) => { const [r, g, b] = rgb.match(/\d+/g).map(Number); return (r + g + b) / 3; };
  for (const scheme of ['light', 'dark']) {
    await withPage(exampleUrl(), async (page) => {
      await runReady(page);
      const seen = await page.evaluate(() => {
        const u = window.veltraRun.charts[0].u;
        return { body: getComputedStyle(document.body).backgroundColor, section: getComputedStyle(document.querySelector('section')).backgroundColor,
          text: getComputedStyle(document.body).color, axis: u.axes[1].stroke(u, 1), input: getComputedStyle(document.getElementById('trade-id')).backgroundColor };
      });
      const dark = scheme === 'dark';
      for (const k of ['body', 'section', 'input']) assert.equal(luminance(seen[k]) < 80, dark, `${scheme}: ${k} ${seen[k]}`);
      assert.equal(luminance(seen.text) > 150, dark, `${scheme}: text ${seen.text}`);
      const axis = seen.axis.startsWith('#') ? `${parseInt(seen.axis.slice(1, 3), 16)},${parseInt(seen.axis.slice(3, 5), 16)},${parseInt(seen.axis.slice(5, 7), 16)}` : seen.axis;
      assert.equal(luminance(axis) > 128, dark, `${scheme}: the axes are drawn in ${seen.axis}`);
    }, { colorScheme: scheme });
  }
});

test('downloads are named after the run; a chart downloads as PNG', async () => {
  const id = example.backtest_id;
  await withPage(exampleUrl(), async (page) => {
    await runReady(page);
    await page.waitForFunction(() => document.querySelectorAll('#trades-table tbody tr').length > 0 && document.getElementById('positions-csv').href);
    const days = await page.textContent('#pos-day');
    for (const [selector, name] of [['#trades-csv', `run-${id}-trades.csv`], ['#series-csv', `run-${id}-series.csv`],
      ['#log-csv', `run-${id}-log.csv`], ['#positions-csv', `run-${id}-positions-${days}.csv`], ['#monthly-csv', `run-${id}-monthly-returns.csv`],
      ['#orders-csv', `run-${id}-orders.csv`], ['#drawdowns-csv', `run-${id}-drawdowns.csv`], ['#chart-equity .png', `run-${id}-equity.png`],
      ['#chart-histogram .png', `run-${id}-histogram.png`]]) {
      const [dl] = await Promise.all([page.waitForEvent('download'), page.click(selector)]);
      assert.equal(dl.suggestedFilename(), name, selector);
      const bytes = fs.readFileSync(await dl.path());
      if (name.endsWith('.png')) assert.deepEqual([...bytes.subarray(0, 8)], [137, 80, 78, 71, 13, 10, 26, 10], `${name} is a PNG`);
      else assert.ok(bytes.toString('utf8').split('\r\n').length > 2, `${name} has rows`);
    }
  });
});

test('the tear sheet: rolling windows, drawdown periods, histogram, exposure and the summary from the stored records', async () => {
  const id = example.backtest_id;
  const [portfolio, risk] = await Promise.all(['portfolio_feeds', 'risk_feeds'].map((k) => stored(base, id, k)));
  const strategy = portfolio.filter((r) => !r.is_benchmark), benchmark = portfolio.filter((r) => r.is_benchmark);
  const r = strategy.map((x) => x.daily_returns), b = benchmark.map((x) => x.daily_returns);
  await withPage(exampleUrl(), async (page) => {
    await runReady(page);
    const charts = await page.evaluate(() => Object.fromEntries(window.veltraRun.charts.map((c) => [c.def.id, c.u.data])));
    const [r6, r12] = [126, 252].map((w) => C.rolling(r, b, w));
    assert.ok(r12.sharpe.filter((v) => v !== null).length > 300, 'a year of rolling values');
    for (const [chart, k, want] of [['rolling-sharpe', 1, r6.sharpe], ['rolling-sharpe', 2, r12.sharpe], ['rolling-vol', 1, r6.vol],
      ['rolling-vol', 2, r12.vol], ['rolling-beta', 1, r6.beta], ['rolling-beta', 2, r12.beta]]) {
      assert.deepEqual(charts[chart][k], want, `${chart} line ${k}`);
    }
    assert.deepEqual(charts.exposure[1], strategy.map((x) => x.market_value / x.total_value));
    // The drawdown periods table, deepest first.
    const periods = C.drawdownPeriods(strategy.map((x) => x.calendar_dt), strategy.map((x) => x.unit_net_value), 5);
    const rows = await page.$$eval('#drawdowns-table tbody tr', (trs) => trs.map((tr) => [...tr.children].map((td) => td.textContent)));
    assert.equal(rows.length, 5);
    assert.deepEqual(rows, periods.map((p, k) => [String(k + 1), p.start.slice(0, 10), p.trough.slice(0, 10),
      p.recovery ? p.recovery.slice(0, 10) : 'not yet', (p.depth * 100).toFixed(2) + '%', String(p.days)]));
    assert.ok(Math.abs(periods[0].depth - Math.min(...C.drawdown(strategy.map((x) => x.unit_net_value)))) < 1e-12);
    // The histogram holds every day's return.
    const hist = await page.evaluate(() => window.veltraRun.histogram().u.data);
    assert.equal(hist[1].reduce((s, n) => s + n, 0), r.filter((x) => Number.isFinite(x)).length);
    // The summary's added figures.
    const cards = await page.$$eval('#summary .card', (cs) => Object.fromEntries(cs.map((c) => [c.dataset.key, c.dataset.value])));
    const last = strategy.at(-1), bench = benchmark.at(-1);
    const best = Math.max(...r), worst = Math.min(...r);
    for (const [key, want] of [['start_capital', strategy[0].starting_cash], ['end_capital', last.total_value],
      ['benchmark_returns', bench.total_returns], ['excess_returns', last.total_returns - bench.total_returns],
      ['calmar', last.annualized_returns / Math.abs(risk.at(-1).max_drawdown)], ['best_day', best], ['worst_day', worst]]) {
      assert.ok(Math.abs(Number(cards[key]) - want) < 1e-9 * Math.max(1, Math.abs(want)), `${key}: ${cards[key]} against ${want}`);
    }
    assert.equal(await page.textContent('#summary .card[data-key="best_day"] .d'), strategy[r.indexOf(best)].calendar_dt.slice(0, 10));
  });
});

test('round trips, win rate and profit factor from every trade; trades marked on the equity chart', async () => {
  const trades = await stored(base, example.backtest_id, 'trade_feeds');
  const want = C.roundTrips(trades);
  assert.ok(want.closed > 3, 'the example closes round trips');
  await withPage(exampleUrl(), async (page) => {
    await runReady(page);
    await page.waitForFunction(() => document.querySelector('#trip-stats [data-key="win_rate"]'));
    const stats = await page.$$eval('#trip-stats [data-key]', (ss) => Object.fromEntries(ss.map((s) => [s.dataset.key, s.dataset.value ?? s.textContent])));
    assert.ok(Math.abs(Number(stats.win_rate) - want.win_rate) < 1e-12);
    assert.ok(Math.abs(Number(stats.profit_factor) - want.profit_factor) < 1e-9);
    assert.equal(await page.locator('#trips-table tbody tr').count(), want.trips.length);
    await page.locator('#chart-equity').scrollIntoViewIfNeeded();
    const marks = async () => count(await pixelColumns(page, '#chart-equity canvas', [15, 107, 54], 12)) +
      count(await pixelColumns(page, '#chart-equity canvas', [143, 42, 34], 12));
    const shown = await marks();
    assert.ok(shown > 100, `trade marks drawn (${shown} pixels)`);
    await page.uncheck('#trade-marks');
    await page.waitForTimeout(100);
    assert.ok(await marks() < shown / 10, 'and hidden with the box');
  });
});

test('the orders view lists filled orders and the rejected ones from the warnings', async () => {
  const trades = await stored(base, rejects.ids[1], 'trade_feeds');
  await withPage(`/runs/${rejects.ids[1]}`, async (page) => {
    await runReady(page);
    await page.waitForFunction(() => document.querySelectorAll('#orders-table tbody tr').length > 0);
    const filled = new Set(trades.map((t) => `${t.order_book_id}\t${t.order_id}`)).size;
    assert.equal(await page.textContent('#order-count'), `${filled} filled, 2 rejected`);
    await page.selectOption('#order-status', 'rejected');
    const rows = await page.$$eval('#orders-table tbody tr', (trs) => trs.map((tr) => tr.textContent));
    assert.equal(rows.length, 2);
    for (const [k, row] of rows.entries()) {
      assert.ok(row.includes(rejects.days[[1, 4][k]]) && row.includes('ZZZ') && row.includes("order_shares: unknown instrument 'ZZZ'") && row.includes('rejected'), row);
    }
  });
});

test('when the server goes away the pages say so, and they pick up again when it is back', async () => {
  const live = { ids: [903, 'away-1'], days: tradingDays('2023-01-02', 20) };
  await postDays(base, live.ids, live.days, 0, 5);
  const gone = [/ERR_CONNECTION_REFUSED/, /Failed to load resource/, /request failed/];
  const list = await openPage('/');
  const page = await openPage(`/runs/${live.ids[1]}`);
  await runReady(page);
  // A run page opened before the run's first post.
  const late = await openPage('/runs/late-1', notFound);
  await stopFeedd(feedd);
  for (const p of [list, page]) {
    await p.waitForSelector('#notice:not([hidden])', { timeout: 10000 });
    assert.match(await p.textContent('#notice'), /veltra-feedd does not answer since \d\d:\d\d:\d\d UTC/);
  }
  assert.equal(await page.evaluate(() => window.veltraRun.D.dts.length), 5, 'the page keeps what it had');
  feedd = await startFeedd(db, '127.0.0.1:10300', need('VELTRA_FEEDD_BIN'), ['--results-db', results]);
  await postDays(base, live.ids, live.days, 5, 9);
  for (const p of [list, page]) await p.waitForSelector('#notice', { state: 'hidden', timeout: 10000 });
  await page.waitForFunction(() => window.veltraRun.D.dts.length === 9 && window.veltraRun.charts[0].u.data[0].length === 9, null, { timeout: 10000 });
  await postDays(base, [904, 'late-1'], live.days, 0, 3);
  await late.waitForFunction(() => window.veltraRun?.D.dts.length === 3, null, { timeout: 10000 });
  for (const p of [list, page, late]) await closePage(p, gone);
});

// The runs' status, comment, parameters and strategy come from the results database; the
// checks wait for a server that gives them.
test('runs by status and parameters: badges, search, two clicks to compare, the failed run\'s banner and the source', async (t) => {
  const { runs } = await getJson(base, '/api/v1/runs');
  if (!('status' in runs[0])) return t.skip('this veltra-feedd gives no run status');
  const runDir = path.join(dir, 'run');
  for (const fast of [5, 8]) runConfig(runDir, exampleConfig(runDir, `sweep-${fast}.toml`, { params: { fast, slow: 30 } }));
  const raising = path.join(runDir, 'raises.lua');
  fs.writeFileSync(raising, 'function handle_bar(context, bars)\n  if context.now >= "2015-03-10" then error("the strategy gave up") end\nend\n');
  runConfig(runDir, exampleConfig(runDir, 'raises.toml', { strategy: raising, comment: 'raises on day 7' }), { status: 1 });
  const all = (await getJson(base, '/api/v1/runs')).runs;
  const failed = all.find((r) => r.comment === 'raises on day 7');
  assert.equal(failed?.status, 'failed');
  await withPage('/', async (page) => {
    await page.waitForFunction((n) => document.querySelectorAll('#runs-table tbody tr').length === n, all.length);
    const heads = await page.$$eval('#runs-table th', (ths) => ths.map((th) => th.textContent));
    assert.ok(heads.includes('fast') && heads.includes('slow'), 'a column per parameter');
    const badges = await page.$$eval('#runs-table tbody tr', (trs) => trs.map((tr) => tr.querySelector('.badge').className));
    assert.ok(badges[0].includes('failed'), 'newest first: the failing run is on top');
    const started = await page.$$eval('#runs-table tbody tr', (trs, k) => trs.map((tr) => tr.children[k].textContent), heads.indexOf('started (UTC)'));
    assert.deepEqual(started, [...started].sort().reverse());
    await page.fill('#search', 'slow=30');
    await page.waitForFunction(() => document.querySelectorAll('#runs-table tbody tr').length === 2);
    await page.click('#select-shown');
    await Promise.all([page.waitForURL(/\/compare\?runs=/), page.click('#compare')]);
    await page.waitForFunction(() => document.querySelectorAll('#compare-params-table tbody tr').length === 2);
    assert.deepEqual(await page.$$eval('#compare-params-table th', (ths) => ths.map((th) => th.textContent)), ['run', 'fast']);
    const legend = await page.$$eval('#chart-compare .u-legend th', (ths) => ths.map((th) => th.textContent).join(' | '));
    assert.ok(legend.includes('fast=5') && legend.includes('fast=8'), legend);
   }, { ignore: [/net::ERR_ABORTED/] }); // the list's polls, cut by the click to compare
  await withPage(`/?`, async (page) => {
    await page.selectOption('#status-filter', 'failed');
    await page.waitForFunction(() => document.querySelectorAll('#runs-table tbody tr').length === 1);
  });
  await withPage(`/runs/${failed.backtest_id}`, async (page) => {
    await runReady(page);
    await page.waitForSelector('#failure:not([hidden])');
    assert.match(await page.textContent('#failure-text'), /the strategy gave up/);
    assert.match(await page.textContent('#failure-day'), /the last day it settled: 2015-03-0\d/);
    assert.equal(await page.textContent('#state'), 'failed');
    await page.waitForSelector('#source-table');
    const source = await page.$$eval('#source-table tr', (trs) => trs.map((tr) => [...tr.children].map((td) => td.textContent)));
    assert.deepEqual(source[1], ['2', '  if context.now >= "2015-03-10" then error("the strategy gave up") end']);
    assert.equal(await page.$eval('#source', (e) => getComputedStyle(e).fontFamily.includes('mono')), true);
    const settings = await page.$$eval('#settings-table tr', (trs) => trs.map((tr) => tr.textContent));
    assert.ok(settings.some((s) => s.includes('start_date') && s.includes('2015-03-02')), settings.join('|'));
  });
});
