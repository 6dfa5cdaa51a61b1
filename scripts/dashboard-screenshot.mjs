// Makes docs/dashboard.png and docs/dashboard-phone.png: a real `veltra run` of
// examples/run.toml streamed to a real veltra-feedd that reads the run's results database,
// its run page opened in headless chromium at 1280 px and at a phone's 390 px, and
// photographed. Run through scripts/dashboard-screenshot, which gives it a private network
// namespace.
import path from 'node:path';
import fs from 'node:fs';
import {
  scratch, startFeedd, stopFeedd, runExample, launchBrowser, getJson, packageConf, need,
} from '../tests/dashboard/fixture.mjs';

const out = path.resolve(process.argv[2] || 'docs/dashboard.png');
const phoneOut = out.replace(/\.png$/, '-phone.png');
const dir = scratch('veltra-screenshot-');
let feedd, browser;
try {
  const { results } = packageConf(path.join(dir, 'run'));
  feedd = await startFeedd(path.join(dir, 'feeds.sqlite'), '127.0.0.1:10300', need('VELTRA_FEEDD_BIN'), ['--results-db', results]);
  runExample(path.join(dir, 'run'));
  const [run] = (await getJson(feedd.base, '/api/v1/runs')).runs;
  browser = await launchBrowser();
  const open = async (viewport, scale) => {
    const page = await browser.newPage({ viewport, deviceScaleFactor: scale });
    await page.goto(`${feedd.base}/runs/${run.backtest_id}`);
    await page.waitForFunction(() => window.veltraRun && performance.getEntriesByName('veltra:first-render').length > 0);
    return page;
  };
  const page = await open({ width: 1280, height: 1100 }, 1);
  // Marks one trade on the equity chart, as a user who selected it would see it.
  await page.click('#trades-table tbody tr:nth-child(4)');
  // A finished run, as a reader of the README meets it (live lasts 10 s after the last post).
  await page.waitForFunction(() => !['', 'live'].includes(document.getElementById('state').textContent), null, { timeout: 30000 });
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.mouse.move(0, 0);
  await page.waitForTimeout(300);
  await page.screenshot({ path: out, clip: { x: 0, y: 0, width: 1280, height: 1100 } });
  const phone = await open({ width: 390, height: 844 }, 2);
  await phone.waitForFunction(() => !['', 'live'].includes(document.getElementById('state').textContent), null, { timeout: 30000 });
  await phone.waitForTimeout(300);
  await phone.screenshot({ path: phoneOut });
  console.log(`wrote ${out} and ${phoneOut} (run ${run.backtest_id} of examples/run.toml)`);
} finally {
  await browser?.close();
  await stopFeedd(feedd);
  fs.rmSync(dir, { recursive: true, force: true });
}
