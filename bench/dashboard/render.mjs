// Render benchmark of the dashboard: a real 10-year, 200-stock `veltra run` (synthetic
// bundle, bench/dashboard/hold_all.lua) streamed to veltra-feedd, its run page opened in
// headless chromium several times, then more days posted while the page is open.
// Run through render.sh, which gives it a private network namespace.
//
// Prints: the first full render (navigation to every chart, table and the log drawn, as
// the page measures it, and as the browser's caller sees it), the series answer's size and
// time, and while streaming each redraw of new days and each whole poll, with the JS heap.
import path from 'node:path';
import fs from 'node:fs';
import { spawnSync } from 'node:child_process';
import {
  scratch, startFeedd, stopFeedd, launchBrowser, getJson, tradingDays, postDays,
} from '../../tests/dashboard/fixture.mjs';

const opens = Number(process.env.OPENS || 5);
const streamSeconds = Number(process.env.STREAM_SECONDS || 20);
const stocks = Number(process.env.STOCKS || 200);
const build = path.resolve(process.env.BUILD || 'build');
const source = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../..');
process.env.VELTRA_BIN ??= path.join(build, 'bin/veltra');
process.env.VELTRA_FEEDD_BIN ??= path.join(build, 'bin/veltra-feedd');

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ms = (x) => `${x.toFixed(0)} ms`;

function sh(cmd, args, opts = {}) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', ...opts });
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(" ")}: ${r.error?.message ?? r.stderr}`);
  return r;
}

const dir = scratch('veltra-render-');
let feedd, browser;
try {
  console.log(`synthetic bundle: ${stocks} stocks, 2010-2019`);
  sh(process.env.VELTRA_BIN, ['bundle', 'synth', '--out', path.join(dir, 'bundle'), '--stocks', String(stocks),
    '--futures', '0', '--from', '2010-01-01', '--to', '2019-12-31']);
  fs.writeFileSync(path.join(dir, 'run.toml'), `[base]
start_date = 2010-01-04
end_date = 2019-12-31
strategy_file = "${path.join(source, 'bench/dashboard/hold_all.lua')}"
accounts = { STOCK = 10000000 }
benchmark = "S0001"
frequency = "1d"
data_bundle_path = "${path.join(dir, 'bundle')}"
[mod.veltra_pro]
enabled = true
comment = "render benchmark"
`);
  sh('sqlite3', [path.join(dir, 'results.sqlite')], { input: fs.readFileSync(path.join(source, 'schema/results.sql')) });
  fs.writeFileSync(path.join(dir, 'conf.toml'), [`sqlite_path = "${dir}/results.sqlite"`, `pid_path = "${dir}/pids"`,
    `bundle_path = "${dir}/bundle"`, 'dalvex_username = "bench"', 'dalvex_host = "127.0.0.1"', 'dalvex_port = 16010', ''].join('\n'));

  feedd = await startFeedd(path.join(dir, 'feeds.sqlite'), '127.0.0.1:10300');
  const base = feedd.base;
  let t = Date.now();
  sh(process.env.VELTRA_BIN, ['run', path.join(dir, 'run.toml'), '--quiet'],
    { env: { ...process.env, VELTRA_PRO_CONF: path.join(dir, 'conf.toml'), VELTRA_PRO_DALVEX_PASSWORD: 'bench' } });
  const [run] = (await getJson(base, '/api/v1/runs')).runs;
  console.log(`veltra run: ${ms(Date.now() - t)}; stored ${run.records} records, ${run.counts.risk_feeds} days, ` +
    `${run.counts.position_feeds} positions, ${run.counts.trade_feeds} trades, ${run.counts.plot_feeds} plot values`);
  const url = `${base}/runs/${run.backtest_id}`;

  browser = await launchBrowser(['--enable-precise-memory-info']);
  const ready = () => window.veltraRun && performance.getEntriesByName('veltra:first-render').length > 0;
  const firsts = [], seen = [], series = [];
  for (let i = 0; i < opens; i++) {
    const page = await browser.newPage({ viewport: { width: 1400, height: 1000 } });
    t = performance.now();
    await page.goto(url);
    await page.waitForFunction(ready, null, { timeout: 30000 });
    seen.push(performance.now() - t);
    const m = await page.evaluate(() => {
      const r = performance.getEntriesByType('resource').find((e) => e.name.includes('/series'));
      return { first: performance.getEntriesByName('veltra:first-render')[0].duration,
        series: r.responseEnd - r.requestStart, bytes: r.encodedBodySize };
    });
    firsts.push(m.first);
    series.push(m);
    await page.close();
  }
  console.log(`first full render (page's measure), ${opens} opens: median ${ms(median(firsts))}, ` +
    `min ${ms(Math.min(...firsts))}, max ${ms(Math.max(...firsts))}`);
  console.log(`  as the caller sees it (goto to drawn): median ${ms(median(seen))}`);
  console.log(`  series answer: median ${ms(median(series.map((s) => s.series)))}, ` +
    `${(series[0].bytes / 1e6).toFixed(2)} MB`);

  // Streaming: one more day every 250 ms into the same run, with the run's plot names.
  const page = await browser.newPage({ viewport: { width: 1400, height: 1000 } });
  await page.goto(url);
  await page.waitForFunction(ready, null, { timeout: 30000 });
  const plotNames = await page.evaluate(() => [...window.veltraRun.D.plots.keys()]);
  const ids = [run.algorithm_id, run.backtest_id];
  const days = tradingDays('2020-01-01', streamSeconds * 4 + 4);
  const options = { stocks, plots: plotNames.length, plotNames, trades: 50, logs: 20 };
  const heapBefore = await page.evaluate(() => performance.memory.usedJSHeapSize);
  t = Date.now();
  for (let k = 0; k < days.length; k++) {
    await postDays(base, ids, days, k, k + 1, options);
    const wait = t + (k + 1) * 250 - Date.now();
    if (wait > 0) await new Promise((r) => setTimeout(r, wait));
  }
  await page.waitForFunction((n) => window.veltraRun.D.dts.length >= n, run.counts.risk_feeds + days.length, { timeout: 30000 });
  await page.waitForTimeout(1500);
  const s = await page.evaluate(() => ({
    redraw: performance.getEntriesByName('veltra:redraw').map((e) => e.duration),
    poll: performance.getEntriesByName('veltra:poll').map((e) => e.duration),
    views: performance.getEntriesByName('veltra:views').map((e) => e.duration),
    heap: performance.memory.usedJSHeapSize, days: window.veltraRun.D.dts.length,
    // Each request's time from sending to the last byte, by view.
    requests: Object.fromEntries(['series', 'positions', 'trades', 'logs'].map((v) => [v,
      performance.getEntriesByType('resource').filter((e) => /\/(series|positions|trades|logs)(\?|$)/.test(e.name) && e.name.includes('/' + v) && e.startTime > 3000)
        .map((e) => e.responseEnd - e.requestStart)])),
    queued: performance.getEntriesByType('resource').filter((e) => e.name.includes('/dashboard/runs/') && e.startTime > 3000).map((e) => Math.round(e.requestStart - e.startTime)),
    long: performance.getEntriesByType('longtask').map((e) => Math.round(e.duration)),
  }));
  console.log(`streaming ${days.length} days (${stocks} positions, 50 trades, 20 log lines each) over ` +
    `${streamSeconds} s: ${s.redraw.length} redraws, now ${s.days} days`);
  console.log(`  redraw of new days: median ${ms(median(s.redraw))}, max ${ms(Math.max(...s.redraw))}`);
  console.log(`  the other views (positions, trades, log: requests and drawing): median ${ms(median(s.views))}`);
  console.log(`  whole poll (all views' requests and drawing): median ${ms(median(s.poll))}, max ${ms(Math.max(...s.poll))}`);
  console.log('  requests while streaming (send to last byte), median: ' +
    Object.entries(s.requests).map(([v, xs]) => `${v} ${xs.length ? ms(median(xs)) : '-'}`).join(', '));
  console.log('  queued before sending: ' + s.queued.join(' '));
  console.log(`  JS heap: ${(heapBefore / 1e6).toFixed(1)} MB before, ${(s.heap / 1e6).toFixed(1)} MB after`);
  await page.close();
} finally {
  await browser?.close();
  await stopFeedd(feedd);
  fs.rmSync(dir, { recursive: true, force: true });
}
