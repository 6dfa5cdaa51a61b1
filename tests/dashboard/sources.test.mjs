// The dashboard of a PostgreSQL store that two machines store into, in a real browser
// (Debian's chromium through playwright-core): a PostgreSQL server of the test's own
// (initdb and pg_ctl in a scratch folder, on a Unix socket only), two veltra-feedd with
// --store and their own --source, both posting a run with the same backtest id. Either
// machine's runs list shows both with their source; each run page is reachable from it and
// shows its own run; compare shows both side by side.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { scratch, startFeedd, stopFeedd, launchBrowser, watchedPage, getJson, tradingDays, postDays, need } from './fixture.mjs';

// initdb and pg_ctl of Debian's postgresql package, or none.
function pgBin() {
  const root = '/usr/lib/postgresql';
  if (!fs.existsSync(root)) return null;
  for (const v of fs.readdirSync(root).sort().reverse()) {
    const bin = path.join(root, v, 'bin');
    if (fs.existsSync(path.join(bin, 'initdb')) && fs.existsSync(path.join(bin, 'pg_ctl'))) return bin;
  }
  return null;
}

// PostgreSQL refuses to run as root: then as `nobody`, who owns the folder.
function runAs() {
  if (process.getuid() !== 0) return {};
  const id = (flag) => +spawnSync('id', [flag, 'nobody'], { encoding: 'utf8' }).stdout.trim();
  return { uid: id('-u'), gid: id('-g') };
}

function run(cmd, args) {
  const r = spawnSync(cmd, args, { ...runAs(), encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`${path.basename(cmd)} ${args.join(' ')}: ${r.status} ${r.stdout} ${r.stderr}`);
}

const bin = pgBin();
let dir, pgDir, feedds = [], browser;
const days = { alpha: tradingDays('2023-03-01', 5), beta: tradingDays('2023-06-01', 9) };

function stopPostgres() {
  if (pgDir && fs.existsSync(path.join(pgDir, 'data', 'postmaster.pid'))) {
    spawnSync(path.join(bin, 'pg_ctl'), ['-D', path.join(pgDir, 'data'), '-m', 'immediate', '-w', 'stop'], runAs());
  }
}

before(async () => {
  if (!bin) return;
  dir = scratch('veltra-sources-');
  pgDir = scratch('veltra-sources-pg-');
  const who = runAs();
  if (who.uid !== undefined) fs.chownSync(pgDir, who.uid, who.gid);
  run(path.join(bin, 'initdb'), ['-D', path.join(pgDir, 'data'), '-U', 'postgres', '-A', 'trust', '-E', 'UTF8',
    '--locale=C', '--no-sync']);
  process.on('exit', stopPostgres);
  run(path.join(bin, 'pg_ctl'), ['-D', path.join(pgDir, 'data'), '-l', path.join(pgDir, 'server.log'), '-o',
    `-k ${pgDir} -c listen_addresses='' -p 5432 -c fsync=off`, '-w', 'start']);
  const store = `host=${pgDir} port=5432 user=postgres dbname=postgres`;
  for (const source of ['alpha', 'beta']) {
    feedds.push(await startFeedd(path.join(dir, source), '127.0.0.1:0', need('VELTRA_FEEDD_BIN'),
      ['--store', store, '--source', source]));
  }
  // Backtest 1 on both machines; backtest 2 on alpha only.
  await postDays(feedds[0].base, [7, 1], days.alpha, 0, days.alpha.length);
  await postDays(feedds[0].base, [7, 2], days.alpha, 0, 2);
  await postDays(feedds[1].base, [7, 1], days.beta, 0, days.beta.length);
  // Posts are answered once journaled: wait until both machines' are stored.
  for (let t = 0; ; t++) {
    const { runs } = await getJson(feedds[0].base, '/api/v1/dashboard/runs');
    if (runs.length === 3 && runs.reduce((n, r) => n + r.days, 0) === 5 + 2 + 9) break;
    if (t > 200) throw new Error(`not stored: ${JSON.stringify(runs)}`);
    await new Promise((r) => setTimeout(r, 50));
  }
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  for (const f of feedds) await stopFeedd(f);
  stopPostgres();
  for (const d of [dir, pgDir]) if (d) fs.rmSync(d, { recursive: true, force: true });
});

async function withPage(base, p, check) {
  const page = await watchedPage(browser, base);
  // Requests the page makes and which of them failed.
  const failed = [];
  page.on('response', (r) => { if (r.status() >= 400) failed.push(`${r.status()} ${r.url()}`); });
  try {
    await page.goto(base + p);
    await check(page);
    assert.deepEqual(page.problems, []);
    assert.deepEqual(failed, []);
  } finally {
    await page.close();
  }
}

const rowsOf = (page) => page.$$eval('#runs-table tbody tr', (trs) => trs.map((tr) => ({
  cells: [...tr.children].map((td) => td.textContent), href: tr.querySelector('a')?.getAttribute('href'),
})));

test('either machine lists both runs of the shared backtest id with their sources; each run page shows its own run', { skip: !bin && 'PostgreSQL is not installed' }, async () => {
  for (const feedd of feedds) {
    await withPage(feedd.base, '/', async (page) => {
      await page.waitForFunction(() => document.querySelectorAll('#runs-table tbody tr').length === 3);
      const heads = await page.$$eval('#runs-table th', (ths) => ths.map((th) => th.textContent));
      const col = (name) => heads.indexOf(name);
      assert.ok(col('source') >= 0, `a source column: ${heads}`);
      const rows = await rowsOf(page);
      const listed = rows.map((r) => `${r.cells[col('source')]} ${r.cells[col('backtest')]} ${r.cells[col('days')]}`).sort();
      assert.deepEqual(listed, ['alpha 1 5', 'alpha 2 2', 'beta 1 9']);
      // The shared id is addressed by its source; the other one by its id alone.
      const href = (source, id) => rows.find((r) => r.cells[col('source')] === source && r.cells[col('backtest')] === id).href;
      assert.equal(href('beta', '1'), '/runs/1?algorithm_id=7&source=beta');
      assert.equal(href('alpha', '2'), '/runs/2');
    });
  }
  // Each run page, reached by a click on its row in the list (which waits for the list's
  // refresh under way, so that no request is cut by the navigation).
  for (const [source, id, n] of [['alpha', '1', 5], ['beta', '1', 9], ['alpha', '2', 2]]) {
    await withPage(feedds[0].base, '/', async (page) => {
      await page.waitForFunction(() => document.querySelectorAll('#runs-table tbody tr').length === 3);
      const heads = await page.$$eval('#runs-table th', (ths) => ths.map((th) => th.textContent));
      const rows = await rowsOf(page);
      const k = rows.findIndex((r) => r.cells[heads.indexOf('source')] === source && r.cells[heads.indexOf('backtest')] === id);
      const cell = `#runs-table tbody tr:nth-child(${k + 1}) td:nth-child(${heads.indexOf('days') + 1})`;
      await Promise.all([page.waitForURL(/\/runs\//), page.click(cell)]);
      await page.waitForFunction(() => window.veltraRun && performance.getEntriesByName('veltra:first-render').length > 0);
      await page.waitForFunction((s) => document.getElementById('title').textContent.endsWith(`· ${s}`), source);
      const shown = await page.evaluate(() => window.veltraRun.D.dts.length);
      assert.equal(shown, n, `${source} ${id} shows its own ${n} days`);
    });
  }
});

test('compare shows the two runs of the shared backtest id side by side, each with its source', { skip: !bin && 'PostgreSQL is not installed' }, async () => {
  await withPage(feedds[1].base, '/compare?runs=1,1&algorithm_ids=7,7&sources=alpha,beta', async (page) => {
    await page.waitForFunction(() => document.querySelectorAll('#compare-table tbody tr').length === 2);
    const text = await page.textContent('#compare-table tbody');
    assert.match(text, /alpha/);
    assert.match(text, /beta/);
  });
  // Without the sources the two are ambiguous: the API says which sources to choose from.
  const res = await fetch(feedds[1].base + '/api/v1/dashboard/compare?runs=1,2');
  assert.equal(res.status, 409);
  assert.match((await res.json()).error, /alpha, beta; give source/);
});
