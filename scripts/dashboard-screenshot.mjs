// Makes docs/dashboard.png: a real `veltra run` of examples/run.toml streamed to a real
// veltra-feedd, its run page opened in headless chromium and photographed. Run through
// scripts/dashboard-screenshot, which gives it a private network namespace.
import path from 'node:path';
import fs from 'node:fs';
import { scratch, startFeedd, stopFeedd, runExample, launchBrowser, getJson } from '../tests/dashboard/fixture.mjs';

const out = path.resolve(process.argv[2] || 'docs/dashboard.png');
const dir = scratch('veltra-screenshot-');
let feedd, browser;
try {
  feedd = await startFeedd(path.join(dir, 'feeds.sqlite'), '127.0.0.1:10300');
  runExample(path.join(dir, 'run'));
  const [run] = (await getJson(feedd.base, '/api/v1/runs')).runs;
  browser = await launchBrowser();
  const page = await browser.newPage({ viewport: { width: 1280, height: 1100 }, deviceScaleFactor: 1 });
  await page.goto(`${feedd.base}/runs/${run.backtest_id}`);
  await page.waitForFunction(() => window.veltraRun && performance.getEntriesByName('veltra:first-render').length > 0);
  // Marks one trade on the equity chart, as a user who selected it would see it.
  await page.click('#trades-table tbody tr:nth-child(4)');
  // A finished run, as a reader of the README meets it (live lasts 10 s after the last post).
  await page.waitForFunction(() => !['', 'live'].includes(document.getElementById('state').textContent), null, { timeout: 30000 });
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.mouse.move(0, 0);
  await page.waitForTimeout(300);
  await page.screenshot({ path: out, clip: { x: 0, y: 0, width: 1280, height: 1100 } });
  console.log(`wrote ${out} (run ${run.backtest_id} of examples/run.toml)`);
} finally {
  await browser?.close();
  await stopFeedd(feedd);
  fs.rmSync(dir, { recursive: true, force: true });
}
