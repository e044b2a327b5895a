// A drop in which one provider failed, followed in Chromium from an empty queue as the artist
// sees it: the dashboard is opened before the drop exists and is never reloaded. While the
// drop's products sync, Needs Attention shows it as PARTIAL (never COMPLETE, though every
// product that exists is synced); once its sync record is gone, the queue row of the partial
// drop and its "Retry Printify" button appear by themselves.
//
//   node dashboard_partial_drop.test.mjs <tovrane binary> <artifact folder>
//
// The worker's files (pending_sync.json, drop_outcomes.json, failed_drops.json) are written
// exactly as the drop worker writes them for a drop whose Printify create answered 500 while
// Printful made its two products.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  check, configuredSettings, launchBrowser, prerequisites, recordTexts, runTest, startProgram, startVendorSink, waitFor,
  writeStateFile,
} from './kit.mjs';

const { binary, artifacts, chromium } = await prerequisites();

const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tovrane-browser-partial-drop-'));
fs.writeFileSync(path.join(dataDir, 'tovrane_config.json'), JSON.stringify(configuredSettings({
  SHOPIFY_STORE: 'demo-store.myshopify.com',
  SHOPIFY_ACCESS_TOKEN: 'shpat_browser_test_token_0004',
  PRINTFUL_TOKEN: 'pf-browser-token',
  PRINTFUL_STORE_ID: '777',
  PRINTIFY_API_KEY: 'py-browser-token',
  PRINTIFY_SHOP_ID: '4242',
}), null, 2));

// Printify's refusal as the worker records it: the vendor's JSON, naming a file by its path.
const REASON = 'Poster: Printify: HTTP 422 {"errors":{"reason":"Image /home/ana/.local/share/tovrane/archive/dusk.tif is too small"}}';
// What the artist reads: Printify's own reason, the file by its name.
const WORDS = 'Poster: Printify: HTTP 422: Image dusk.tif is too small';
const writeState = (name, value) => writeStateFile(dataDir, name, value);

const sink = await startVendorSink();
let app;
let browser;

async function main() {
  app = await startProgram({ binary, dataDir, artifacts, sinkBase: `http://127.0.0.1:${sink.server.address().port}`,
    logName: 'tovrane-partial-drop.log' });
  const { base } = app;
  browser = await launchBrowser(chromium, base);
  const { page } = browser;
  await browser.context.addInitScript(() => { try { localStorage.setItem('tovrane-first-drop-done', '1'); } catch (e) { /* */ } });
  await page.goto(`${base}/`);
  check(await page.locator('#upload-queue .queue-row').count() === 0, 'the queue starts empty');
  // Every state label Needs Attention ever shows, as the artist would have read it.
  await recordTexts(page, '#pending-sync-card .pending-state');

  console.log('the drop syncs its two Printful products; Printify made none');
  const queuedAt = Date.now() / 1000;
  writeState('drop_outcomes.json', {
    dusk: { title: 'Harbour Blue', result: 'partial', at: new Date().toISOString(),
      providers: { printful: { state: 'created', count: 2 }, printify: { state: 'failed', reason: REASON } } },
  });
  writeState('pending_sync.json', [{
    title: 'Harbour Blue', expected: 2, done_ids: [9101, 9102], queued_at: queuedAt, source_filename: 'dusk.tif',
    collection_created: false,
  }]);
  const pendingRow = '#pending-sync-list .pending-row';
  await page.waitForSelector(`${pendingRow}:has-text("Harbour Blue")`, { timeout: 60000 });
  const pendingText = await page.textContent(pendingRow);
  check(pendingText.includes(`Printify: failed - ${WORDS}`), `the row names Printify's failure in words (${pendingText})`);
  check((await page.textContent(`${pendingRow} .pending-state`)).trim() === 'PARTIAL',
    `the drop reads PARTIAL while its products sync (${pendingText})`);

  console.log('the sync record is done; the drop waits for its Printify retry');
  writeState('failed_drops.json', {
    dusk: {
      failures: 1, next_retry: new Date(Date.now() + 30 * 60 * 1000).toISOString(), reason: `Printify (${REASON})`,
      files: [], providers: ['printify'],
      drop: { title: 'Harbour Blue', source_filename: 'dusk.tif', drop_date: '2026-12-15', drop_time: '10:00:00',
        metadata: { title: 'Harbour Blue' } },
    },
  });
  writeState('pending_sync.json', []);
  const row = '.queue-row[data-stem="dusk"]';
  const shown = await page.waitForSelector(`${row}[data-stage="partial"]`, { timeout: 25000 }).then(() => true, () => false);
  check(shown, 'the partial row appears without a reload');
  if (shown) {
    const text = await page.textContent(row);
    check(text.includes('partial - Printify failed') && text.includes(`Printify: failed - ${WORDS}`) &&
      text.includes(`Printify (${WORDS})`) && !/[{}]|\/home\//.test(text), `the row says Printify failed and why, in words (${text})`);
    check(await page.isVisible(`${row} button:has-text("Retry Printify")`), 'with its Retry Printify button');
  }
  const attention = await waitFor(async () => {
    const t = await page.textContent('#failed-drops-list');
    return t.includes('PARTIAL') && t.includes('Retry Printify') ? t : null;
  }, 'Needs Attention to list the partial drop', 25000, 250).catch((e) => e);
  check(!(attention instanceof Error), 'Needs Attention lists the drop as PARTIAL with Retry Printify');
  const labels = await page.evaluate(() => window.__labels);
  check(!labels.includes('COMPLETE'), `COMPLETE was never shown (${JSON.stringify([...new Set(labels)])})`);
  await page.screenshot({ path: path.join(artifacts, 'partial-drop.png') });
}

await runTest(main, () => ({ browser, app, dataDir, artifacts, servers: [sink.server] }));
