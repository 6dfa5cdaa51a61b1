// Fixtures of the dashboard's browser tests and benchmark: a real veltra-feedd, real
// `veltra run`s of the example strategy posting to it, Debian's chromium driven by
// playwright-core, and form posts of records for runs that grow while a page is open.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);

export function need(name) {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set: run this through ctest (tests/dashboard/CMakeLists.txt)`);
  return v;
}

export function scratch(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// veltra-feedd on `listen` (127.0.0.1:0 for a free port), with more `args`; resolves once
// it listens.
export function startFeedd(db, listen = '127.0.0.1:0', bin = need('VELTRA_FEEDD_BIN'), args = []) {
  return new Promise((resolve, reject) => {
    const child = spawn(bin, ['--listen', listen, '--db', db, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '', err = '';
    child.stderr.on('data', (d) => { err += d; });
    child.stdout.on('data', (d) => {
      out += d;
      const m = /^listening (\S+):(\d+)$/m.exec(out);
      if (m) resolve({ child, port: +m[2], base: `http://127.0.0.1:${m[2]}`, stderr: () => err });
    });
    child.on('exit', (code) => reject(new Error(`veltra-feedd ended with ${code} before listening: ${err}`)));
  });
}

export async function stopFeedd(feedd) {
  if (!feedd || feedd.child.exitCode !== null) return;
  const done = new Promise((r) => feedd.child.on('exit', r));
  feedd.child.kill('SIGTERM');
  await done;
}

// The package configuration and results database of runs made in `dir`.
export function packageConf(dir) {
  const source = need('VELTRA_SOURCE_DIR');
  fs.mkdirSync(dir, { recursive: true });
  const results = path.join(dir, 'results.sqlite');
  if (!fs.existsSync(results)) {
    const made = spawnSync('sqlite3', [results], { input: fs.readFileSync(path.join(source, 'schema/results.sql')) });
    if (made.status !== 0) throw new Error(`sqlite3 ${results}: ${made.stderr}`);
  }
  const conf = path.join(dir, 'veltra-pro.toml');
  fs.writeFileSync(conf, [
    `sqlite_path = "${results}"`, `pid_path = "${path.join(dir, 'pids')}"`,
    `bundle_path = "${path.join(source, 'examples/bundle')}"`, 'dalvex_username = "test"',
    'dalvex_host = "127.0.0.1"', 'dalvex_port = 16010', ''].join('\n'));
  return { conf, results };
}

// One `veltra run` of a run config with the plug-in, posting to 127.0.0.1:10300; the
// runner's exit status must be `status`.
export function runConfig(dir, config, { status = 0 } = {}) {
  const { conf } = packageConf(dir);
  const run = spawnSync(need('VELTRA_BIN'), ['run', config, '--quiet'], {
    env: { ...process.env, VELTRA_PRO_CONF: conf, VELTRA_PRO_DALVEX_PASSWORD: 'test' }, encoding: 'utf8',
  });
  if (run.status !== status) throw new Error(`veltra run ${config} ended with ${run.status}, not ${status}: ${run.stderr}`);
  return run;
}

// One `veltra run` of examples/run.toml with the plug-in, posting to 127.0.0.1:10300.
export function runExample(dir) {
  return runConfig(dir, path.join(need('VELTRA_SOURCE_DIR'), 'examples/run.toml'));
}

// examples/run.toml with its strategy, comment and [params] replaced, written into `dir`.
export function exampleConfig(dir, name, { strategy, comment, params } = {}) {
  const source = need('VELTRA_SOURCE_DIR');
  let text = fs.readFileSync(path.join(source, 'examples/run.toml'), 'utf8')
    .replace('"strategies/ma_cross.lua"', JSON.stringify(strategy ?? path.join(source, 'examples/strategies/ma_cross.lua')))
    .replace('data_bundle_path = "bundle"', `data_bundle_path = ${JSON.stringify(path.join(source, 'examples/bundle'))}`);
  if (comment !== undefined) text = text.replace(/^comment = .*$/m, `comment = ${JSON.stringify(comment)}`);
  else text = text.replace(/^comment = .*$/m, '');
  if (params) text += '\n[params]\n' + Object.entries(params).map(([k, v]) => `${k} = ${JSON.stringify(v)}`).join('\n') + '\n';
  fs.mkdirSync(dir, { recursive: true });
  const file = path.join(dir, name);
  fs.writeFileSync(file, text);
  return file;
}

export async function launchBrowser(args = []) {
  let chromium;
  try {
    ({ chromium } = require('playwright-core'));
  } catch (e) {
    throw new Error(`playwright-core is not installed (${e.message}): run scripts/install-deps, which runs npm ci`);
  }
  // Debian's chromium; as root it needs --no-sandbox. playwright-core never downloads one.
  return chromium.launch({ executablePath: process.env.VELTRA_CHROMIUM || '/usr/bin/chromium', args: ['--no-sandbox', ...args] });
}

// A page that records console errors, page errors and requests to any other host.
export async function watchedPage(browser, base, viewport = { width: 1400, height: 1000 }) {
  const page = await browser.newPage({ viewport });
  const host = new URL(base).host;
  page.problems = [];
  page.allowed = [];  // regular expressions of console errors the test expects
  page.on('console', (m) => {
    if (m.type() === 'error' && !page.allowed.some((re) => re.test(m.text()))) page.problems.push(`console error: ${m.text()}`);
  });
  page.on('pageerror', (e) => page.problems.push(`page error: ${e.message}`));
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.protocol !== 'data:' && u.protocol !== 'blob:' && u.host !== host) page.problems.push(`request to another host: ${r.url()}`);
  });
  page.on('requestfailed', (r) => page.problems.push(`request failed: ${r.url()} ${r.failure()?.errorText}`));
  return page;
}

export async function getJson(base, p) {
  const res = await fetch(base + p);
  if (!res.ok) throw new Error(`GET ${p}: ${res.status} ${await res.text()}`);
  return res.json();
}

// Every stored record of a kind of a backtest, through the records API.
export async function stored(base, backtestId, kind) {
  const all = [];
  let after = 0;
  for (;;) {
    const { records } = await getJson(base, `/api/v1/runs/${encodeURIComponent(backtestId)}/${kind}?after=${after}&limit=10000`);
    all.push(...records);
    if (records.length < 10000) return all;
    after = records[records.length - 1].id;
  }
}

// ---- records of a run made up day by day, posted as the plug-in posts them ---------------

const dt = (d) => `${d} 15:00:00`;

export function tradingDays(from, n) {
  const days = [];
  const t = new Date(from + 'T00:00:00Z');
  while (days.length < n) {
    if (t.getUTCDay() !== 0 && t.getUTCDay() !== 6) days.push(t.toISOString().slice(0, 10));
    t.setUTCDate(t.getUTCDate() + 1);
  }
  return days;
}

// The records of day k of a run holding `stocks` stocks, with `plots` plotted series.
export function dayRecords(ids, days, k, { stocks = 3, plots = 1, trades = 2, logs = 1, plotNames = [] } = {}) {
  const [a, b] = ids, d = dt(days[k]);
  const unv = 1 + 0.1 * Math.sin(k / 20) + k * 0.0004, prev = k ? 1 + 0.1 * Math.sin((k - 1) / 20) + (k - 1) * 0.0004 : 1;
  const bench = 1 + 0.08 * Math.sin(k / 33) + k * 0.0003, bprev = k ? 1 + 0.08 * Math.sin((k - 1) / 33) + (k - 1) * 0.0003 : 1;
  const years = (k + 1) / 252;
  const portfolio = (isBench, v, p) => [a, b, d, isBench, 1000, v * 1e5, v * 1e5 - 1000, v, 1e5, p, v - 1,
    Math.pow(v, 1 / years) - 1, v * 1e5, v / p - 1, 1e5];
  const r = {
    risk_feeds: [[a, b, d, 0.01 + k * 1e-5, 0.9, 1 + Math.sin(k / 50), 1.5 + Math.sin(k / 40), 0.2, 0.15, 0.1 + k * 1e-5, 0.05, 0.09]],
    portfolio_feeds: [portfolio(false, unv, prev), portfolio(true, bench, bprev)],
    account_feeds: [[a, b, d, 'STOCK', 1000, 5, unv * 1e5 - 1000, unv * 1e5, 0]],
    plot_feeds: [],
    position_feeds: [],
    trade_feeds: [],
    log_feeds: [],
  };
  for (let p = 0; p < plots; p++) r.plot_feeds.push([a, b, d, plotNames[p] ?? `series ${p}`, 100 + p + Math.sin(k / (5 + p))]);
  for (let s = 0; s < stocks; s++) {
    const id = `S${String(s).padStart(4, '0')}`, price = 50 + s + Math.sin((k + s) / 9);
    r.position_feeds.push([a, b, d, id, 'CS', 100 + s, price, 50, (100 + s) * price, null, null, null, null, null,
      null, null, null, null, null, null, (price - 50) * (100 + s), 0.5, null, null]);
  }
  for (let t = 0; t < trades; t++) {
    const n = k * trades + t, id = `S${String(n % stocks).padStart(4, '0')}`;
    r.trade_feeds.push([a, b, d, id, n + 1, n % 2 ? 'SELL' : 'BUY', n % 2 ? 'CLOSE' : 'OPEN', String(n + 1), 1.5, 10, 50 + (n % 7), 1, 0.5]);
  }
  for (let l = 0; l < logs; l++) r.log_feeds.push([a, b, d, `${d} INFO day ${k + 1} line ${l + 1}`, 0]);
  return r;
}

export function formBody(records) {
  return Object.entries(records).filter(([, v]) => v.length)
    .map(([kind, v]) => `${kind}=${encodeURIComponent(JSON.stringify(v))}`).join('&');
}

export async function postDays(base, ids, days, from, to, options) {
  for (let k = from; k < to; k++) {
    const res = await fetch(base + '/api/v1/feedgroup', {
      method: 'POST', headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: formBody(dayRecords(ids, days, k, options)),
    });
    if (res.status !== 200) throw new Error(`post of day ${k}: ${res.status} ${await res.text()}`);
  }
}
