// Render benchmark of the dashboard: a real 10-year, 200-stock `veltra run` (synthetic
// bundle, bench/dashboard/hold_all.lua) streamed to veltra-feedd, its run page opened in
// headless chromium several times, then more days posted while the page is open.
// Run through render.sh, which gives it a private network namespace.
//
// Prints: the first full render (navigation to every chart, table and the log drawn, as
// the page measures it, and as the browser's caller sees it), the whole trade history read
// and drawn (where the page reads it after the first paint), the series answer's size and
// time, and while streaming each redraw of new days and each whole poll, with the JS heap.
// The last line, "result {...}", holds the medians for bench/dashboard/compare.sh.
// PROFILE=FILE records Chromium's CPU profile of the first open (navigation to the first
// full render) into FILE (.cpuprofile, for DevTools) and prints where the time went, and
// the browser's own work on the page's main thread (style, layout, paint, parsing) by kind.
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

const profilePath = process.env.PROFILE;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ms = (x) => `${x.toFixed(0)} ms`;

function sh(cmd, args, opts = {}) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', ...opts });
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(" ")}: ${r.error?.message ?? r.stderr}`);
  return r;
}

// The functions of a CPU profile with the most time: self time, and total time (the samples
// with the function anywhere on their stack).
function printProfile(profile) {
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const parent = new Map();
  for (const n of profile.nodes) for (const c of n.children || []) parent.set(c, n.id);
  const name = (n) => {
    const f = n.callFrame;
    return `${f.functionName || '(anonymous)'} ${f.url ? path.basename(f.url) + ':' + (f.lineNumber + 1) : ''}`.trim();
  };
  const self = new Map(), total = new Map();
  profile.samples.forEach((id, k) => {
    const dt = (profile.timeDeltas[k + 1] ?? 0) / 1000;
    const n = byId.get(id);
    self.set(name(n), (self.get(name(n)) || 0) + dt);
    const seenNames = new Set();
    for (let m = id; m !== undefined; m = parent.get(m)) seenNames.add(name(byId.get(m)));
    for (const x of seenNames) total.set(x, (total.get(x) || 0) + dt);
  });
  const top = (m, n) => [...m].sort((a, b) => b[1] - a[1]).slice(0, n).map(([k, v]) => `    ${ms(v).padStart(8)}  ${k}`).join('\n');
  console.log(`CPU profile of the first open (${profilePath}); self time:\n${top(self, 25)}\n  total time:\n${top(total, 40)}`);
}

// The main thread's work by kind: each complete event's time less that of the events
// within it (a layout inside a script's run counts as layout).
function printTrace(events) {
  const main = events.filter((e) => e.ph === 'X' && e.dur && e.name !== 'RunTask' && e.name !== 'ThreadControllerImpl::RunTask');
  const threads = new Map();
  for (const e of main) threads.set(`${e.pid}:${e.tid}`, (threads.get(`${e.pid}:${e.tid}`) || 0) + (e.name === 'EvaluateScript' || e.name === 'FunctionCall' ? e.dur : 0));
  const [thread] = [...threads].sort((a, b) => b[1] - a[1])[0] || [];
  const list = main.filter((e) => `${e.pid}:${e.tid}` === thread).sort((a, b) => a.ts - b.ts || b.dur - a.dur);
  const self = new Map(), stack = [];
  for (const e of list) {
    while (stack.length && stack[stack.length - 1].ts + stack[stack.length - 1].dur <= e.ts) stack.pop();
    if (stack.length) stack[stack.length - 1].own -= e.dur;
    const x = { ts: e.ts, dur: e.dur, own: e.dur, name: e.name };
    stack.push(x);
    x.done = () => self.set(x.name, (self.get(x.name) || 0) + x.own / 1000);
    e._x = x;
  }
  for (const e of list) e._x.done();
  if (process.env.TRACE_DETAIL) {
    for (const e of list.filter((x) => ['Layout', 'UpdateLayoutTree', 'Commit', 'Paint', 'FunctionCall', 'EvaluateScript', 'TimerFire', 'ResourceReceivedData', 'EventDispatch'].includes(x.name) && x.dur > 3000)) {
      console.log(`    ${((e.ts - list[0].ts) / 1000).toFixed(0).padStart(6)} ${(e.dur / 1000).toFixed(1).padStart(7)} ${e.name} ${JSON.stringify(e.args?.data?.stackTrace?.[0] || e.args?.data?.functionName || e.args?.beginData?.stackTrace?.[0] || e.args?.data?.url || '').slice(0, 150)}`);
    }
  }
  console.log('  the page\'s main thread by kind (own time):\n' + [...self].sort((a, b) => b[1] - a[1]).slice(0, 15)
    .map(([k, v]) => `    ${ms(v).padStart(8)}  ${k}`).join('\n'));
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

  browser = await launchBrowser(['--enable-precise-memory-info', '--js-flags=--expose-gc']);
  const ready = () => window.veltraRun && performance.getEntriesByName('veltra:first-render').length > 0;
  const firsts = [], seen = [], series = [], tradesRead = [];
  for (let i = 0; i < opens; i++) {
    const page = await browser.newPage({ viewport: { width: 1400, height: 1000 } });
    const cdp = i === 0 && profilePath ? await page.context().newCDPSession(page) : null;
    const events = [];
    if (cdp) {
      cdp.on('Tracing.dataCollected', (e) => events.push(...e.value));
      await cdp.send('Tracing.start', { categories: 'devtools.timeline,disabled-by-default-devtools.timeline', transferMode: 'ReportEvents' });
      await cdp.send('Profiler.enable');
      await cdp.send('Profiler.setSamplingInterval', { interval: 100 });
      await cdp.send('Profiler.start');
    }
    t = performance.now();
    await page.goto(url);
    await page.waitForFunction(ready, null, { timeout: 30000 });
    seen.push(performance.now() - t);
    if (cdp) {
      const { profile } = await cdp.send('Profiler.stop');
      fs.writeFileSync(profilePath, JSON.stringify(profile));
      printProfile(profile);
      const done = new Promise((r) => cdp.once('Tracing.tracingComplete', r));
      await cdp.send('Tracing.end');
      await done;
      printTrace(events);
      await cdp.detach();
    }
    const m = await page.evaluate(() => {
      const r = performance.getEntriesByType('resource').find((e) => e.name.includes('/series'));
      return { first: performance.getEntriesByName('veltra:first-render')[0].duration,
        series: r.responseEnd - r.requestStart, bytes: r.encodedBodySize };
    });
    firsts.push(m.first);
    series.push(m);
    if (i === 0 && process.env.TRACE_DETAIL) {
      console.log(await page.evaluate(() => performance.getEntriesByType('resource').map((e) =>
        `    ${e.startTime.toFixed(0).padStart(6)} ${e.requestStart.toFixed(0).padStart(6)} ${e.responseStart.toFixed(0).padStart(6)} ${e.responseEnd.toFixed(0).padStart(6)} ${String(e.encodedBodySize).padStart(8)} ${e.name.replace(location.origin, '')}`).join('\n')));
    }
    // Pages that read the trades after the first paint measure when every one is drawn.
    const all = await page.waitForFunction(() => performance.getEntriesByName('veltra:trades')[0]?.duration,
      null, { timeout: 5000 }).then((h) => h.jsonValue()).catch(() => null);
    if (all !== null) tradesRead.push(all);
    await page.close();
  }
  console.log(`first full render (page's measure), ${opens} opens: median ${ms(median(firsts))}, ` +
    `min ${ms(Math.min(...firsts))}, max ${ms(Math.max(...firsts))}`);
  console.log(`  as the caller sees it (goto to drawn): median ${ms(median(seen))}`);
  if (tradesRead.length) console.log(`  every trade read and drawn: median ${ms(median(tradesRead))}`);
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
  // The heap the page keeps: measured after a full collection.
  const heap = () => page.evaluate(() => { window.gc?.(); return performance.memory.usedJSHeapSize; });
  const heapBefore = await heap();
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
    days: window.veltraRun.D.dts.length,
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
  s.heap = await heap();
  console.log(`  JS heap after a collection: ${(heapBefore / 1e6).toFixed(1)} MB before, ${(s.heap / 1e6).toFixed(1)} MB after`);
  console.log('result ' + JSON.stringify({
    first: median(firsts), seen: median(seen), trades: tradesRead.length ? median(tradesRead) : null,
    series: median(series.map((x) => x.series)), redraw: median(s.redraw), views: median(s.views), poll: median(s.poll),
    heapBefore: heapBefore / 1e6, heapAfter: s.heap / 1e6,
  }));
  await page.close();
} finally {
  await browser?.close();
  await stopFeedd(feedd);
  fs.rmSync(dir, { recursive: true, force: true });
}
