// An artwork dropped on a dashboard that was loaded before the program restarted, in Debian's
// Chromium against the real program: without APP_SECRET_KEY (as the desktop runs by default)
// the restart makes new sessions and CSRF tokens, so the page's token is stale; the upload is
// refused for it, fetches the token of the session it has now and is sent once more. The file
// lands in the queue and the artist reads that it was accepted, never the refusal.
//
//   node dashboard_upload_restart.test.mjs <tovrane binary> <artifact folder>
//
// The page is told a worker runs and none is started, so the drop stays queued.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  check, configuredSettings, launchBrowser, prerequisites, recordTexts, runTest, startProgram, startVendorSink,
  tiffBytes,
} from './kit.mjs';

const { binary, artifacts, chromium } = await prerequisites();

const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tovrane-browser-upload-restart-'));
fs.writeFileSync(path.join(dataDir, 'tovrane_config.json'), JSON.stringify(configuredSettings({
  SHOPIFY_STORE: 'demo-store.myshopify.com',
  SHOPIFY_ACCESS_TOKEN: 'shpat_browser_test_token_0068',
  PRINTFUL_TOKEN: 'pf-browser-token',
  PRINTFUL_STORE_ID: '777',
}), null, 2));

const sink = await startVendorSink();
let app;
let browser;

async function main() {
  const sinkBase = `http://127.0.0.1:${sink.server.address().port}`;
  const env = { DRY_RUN: '1', APP_SECRET_KEY: '' };
  app = await startProgram({ binary, dataDir, artifacts, sinkBase, env, logName: 'tovrane-upload-restart-1.log' });
  browser = await launchBrowser(chromium, app.base);
  const { page } = browser;
  await browser.context.addInitScript(() => { try { localStorage.setItem('tovrane-first-drop-done', '1'); } catch (e) { /* */ } });
  await page.route('**/api/worker/status', (r) => r.fulfill({ json: { running: true } }));
  await page.route('**/api/worker/start', (r) => r.fulfill({ json: { ok: true } }));
  await page.goto(`${app.base}/`);
  await page.waitForSelector('#page-dashboard.active');
  if (await page.isVisible('#first-drop-overlay')) await page.keyboard.press('Escape');

  console.log('the program restarts on the same address and data folder');
  await app.stop();
  app = await startProgram({ binary, dataDir, artifacts, sinkBase, env, port: app.port,
    logName: 'tovrane-upload-restart-2.log' });

  console.log('an artwork dropped on the page loaded before');
  await recordTexts(page, '#upload-status, #toast');
  const uploads = [];
  page.on('response', (res) => {
    if (res.url().endsWith('/api/upload')) uploads.push(res.status());
  });
  await page.setInputFiles('#file-input', { name: 'moon.tif', mimeType: 'image/tiff', buffer: tiffBytes(64, 48) });
  const row = '#upload-queue .queue-row[data-stem="moon"]';
  const landed = await page.waitForSelector(row, { timeout: 20000 }).then(() => true, () => false);
  check(landed, 'the dropped artwork has a queue row');
  if (landed) {
    check(await page.textContent(`${row} .queue-name`) === 'moon.tif', 'the row names the artwork');
    check(await page.textContent(`${row} .queue-status`) === 'queued', 'the row says it is queued');
  }
  check(fs.existsSync(path.join(dataDir, 'incoming', 'moon.tif')), 'the artwork is in the incoming folder');
  const labels = await page.evaluate(() => window.__labels);
  check(labels.includes('✓ Accepted 1 - starting worker…'), 'the drop zone says the file was accepted');
  check(labels.includes('Dropped: moon.tif'), 'the toast names the dropped file');
  check(!labels.some((t) => /CSRF|✗/.test(t)), `no refusal is shown (${JSON.stringify(labels)})`);
  check(JSON.stringify(uploads) === '[403,200]', `the stale token's refusal, then the upload sent once more (${uploads})`);
  await page.screenshot({ path: path.join(artifacts, 'dropped-after-restart.png'), fullPage: true });
}

await runTest(main, () => ({ browser, app, dataDir, artifacts, servers: [sink.server] }));
