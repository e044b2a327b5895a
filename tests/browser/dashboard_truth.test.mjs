// The dashboard tells the artist the truth, tried as a new user would in Chromium against the
// real program: a failed drop turns its row failed with the reason (also in Needs Attention),
// Retry asks the worker to try again and the drop then completes; a reload keeps waiting
// artwork; a typed address opens its page; "Your first drop" does not cover the drops of a data
// folder that has them; the live log colours by level; no console error or CSP violation.
//
//   node dashboard_truth.test.mjs <tovrane binary> <artifact folder>
//
// The failed drop is recorded in failed_drops.json exactly as the drop worker records one
// (keyed by stem, as before drops had ids: failures, next_retry, reason, files); this test plays the worker's part of
// a retry (files back to incoming/, the record removed) so the real worker then runs the drop.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  check, launchBrowser, prerequisites, runTest, startProgram, startVendorSink, tiffBytes, waitFor,
} from './kit.mjs';

const { binary, artifacts, chromium } = await prerequisites();

const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tovrane-browser-truth-'));
fs.writeFileSync(path.join(dataDir, 'tovrane_config.json'), JSON.stringify({
  SHOPIFY_STORE: 'demo-store.myshopify.com',
  SHOPIFY_ACCESS_TOKEN: 'shpat_browser_test_token_0002',
  GELATO_API_KEY: 'gelato-browser-test-key-0002',
  GELATO_STORE_ID: 'store-browser-2',
  STORAGE_BACKEND: 'pod',
  ANTHROPIC_ENABLED: false,
  title_mode: 'filename',
  description_mode: 'filename',
  seo_title_mode: 'filename',
  seo_description_mode: 'filename',
  alt_text_mode: 'filename',
  setup_wizard_complete: true,
}, null, 2));

// The failed drop's files, held aside as the worker holds them until the retry.
const held = path.join(dataDir, 'held');
fs.mkdirSync(held);
fs.writeFileSync(path.join(held, 'storm.tif'), tiffBytes(64, 48));
fs.copyFileSync(path.join(held, 'storm.tif'), path.join(held, 'storm.jpg'));
const REASON = 'Storage refused the upload (HTTP 403 AccessDenied)';
const REFUSED = 'No product was made - Printful failed: Poster: HTTP 400: Invalid variant';
const failedPath = path.join(dataDir, 'failed_drops.json');
const retryPath = path.join(dataDir, 'failed_drops_retry.json');
fs.writeFileSync(failedPath, JSON.stringify({
  storm: { failures: 2, next_retry: new Date(Date.now() + 15 * 60 * 1000).toISOString(), reason: REASON,
    files: ['storm.tif', 'storm.jpg'] },
  // Every provider refused this one: no timer runs it again, only Retry.
  slate: { failures: 1, held: true, reason: REFUSED, files: ['slate.tif'] },
}, null, 2));
// What each provider made of two drops, as the worker records it in drop_outcomes.json: the
// failed one made nothing (Gelato refused), the other completed without Printful's product.
const GELATO_REASON = 'Fine Art Poster: Gelato 500: {"message":"Internal server error"}';
// As the artist reads it: Gelato's own message, not its JSON.
const GELATO_WORDS = 'Fine Art Poster: Gelato 500: Internal server error';
const PRINTFUL_REASON = 'Poster: Printful 500: Printful is down';
fs.writeFileSync(path.join(dataDir, 'drop_outcomes.json'), JSON.stringify({
  storm: { title: 'Storm Light', result: 'failed', at: new Date().toISOString(),
    providers: { gelato: { state: 'failed', reason: GELATO_REASON }, printify: { state: 'skipped', reason: 'not configured' } } },
  dusk: { title: 'Harbour Blue', result: 'partial', at: new Date().toISOString(),
    providers: { gelato: { state: 'created', count: 2 }, printful: { state: 'failed', reason: PRINTFUL_REASON } } },
}, null, 2));
// Artwork a stopped worker left staged: it waits, and the dashboard must say so after a reload.
fs.mkdirSync(path.join(dataDir, 'processing'));
fs.writeFileSync(path.join(dataDir, 'processing', 'kept.tif'), tiffBytes(32, 24));

const sink = await startVendorSink();
const sinkBase = `http://127.0.0.1:${sink.server.address().port}`;
let app;
let browser;

function contrast(fg, bg) {
  const lum = (c) => {
    const [r, g, b] = c.map((v) => {
      const s = v / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const a = lum(fg);
  const b = lum(bg);
  return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
}

async function main() {
  app = await startProgram({ binary, dataDir, artifacts, sinkBase, env: { DRY_RUN: '1' },
    logName: 'tovrane-dashboard-truth.log' });
  const { base } = app;
  browser = await launchBrowser(chromium, base);
  const { page } = browser;

  console.log('a data folder with drops, in a browser that never saw "Your first drop"');
  await page.goto(`${base}/`);
  await page.waitForSelector('#failed-drops-list .pending-row');
  await page.evaluate(() => refreshQueue());
  check(await page.isHidden('#first-drop-overlay'), 'the first-drop dialog does not cover the drops');

  console.log('a failed drop is shown as failed');
  const row = '.queue-row[data-stem="storm"]';
  await page.waitForSelector(`${row}[data-stage="failed"]`, { timeout: 60000 });
  const rowText = await page.textContent(row);
  check(rowText.includes('storm.tif') && rowText.includes(REASON), `the row names the artwork and the reason (${rowText})`);
  check(/next retry \d{1,2}:\d{2}/.test(rowText), 'and the time of the next retry');
  check(await page.locator(`${row} button:has-text("Retry")`).count() === 1, 'the row offers Retry');
  check((await page.getAttribute(`${row} a:has-text("Details")`, 'href')) === '/?page=log&drop=storm',
    'and a Details link to the log lines of that drop');
  await page.waitForSelector('#pending-sync-card:not(.is-hidden)');
  check((await page.textContent('#failed-drops-list')).includes(REASON), 'the failed drop appears in Needs Attention');
  check(rowText.includes(`Gelato: failed - ${GELATO_WORDS}`) && rowText.includes('Printify: skipped - not configured'),
    `the row names each provider's outcome with the vendor's reason (${rowText})`);
  check((await page.textContent('#failed-drops-list')).includes(`Gelato: failed - ${GELATO_WORDS}`),
    'and so does Needs Attention');
  const heldText = await page.textContent('.queue-row[data-stem="slate"]');
  check(heldText.includes(`${REFUSED} · runs again only on Retry`) && !heldText.includes('next retry'),
    `a drop every provider refused promises no retry time (${heldText})`);
  check(await page.locator('.queue-row[data-stem="slate"] button:has-text("Retry")').count() === 1,
    'and offers Retry');

  console.log('a drop that completed without one provider says which and why');
  fs.writeFileSync(path.join(dataDir, 'pending_sync.json'), JSON.stringify([{
    title: 'Harbour Blue', expected: 2, existing_ids: [], created_templates: ['Fine Art Poster', 'Framed Canvas'],
    description: '', alt_text: '', seo_title: '', seo_desc: '', b2_shopify_url: '', metadata: {},
    source_filename: 'dusk.tif', archived_path: '', tech_specs_nodes: [], done_ids: [], collection_created: false,
    collection_id: null, collected_ids: [], queued_at: Date.now() / 1000, social_fired: false, discord_fired: false,
    sync_timed_out: false,
  }], null, 2));
  await page.evaluate(() => loadPendingSync());
  const pendingText = await page.textContent('#pending-sync-list');
  check(pendingText.includes('0/2 products synced') && pendingText.includes('Gelato: 2 created') &&
    pendingText.includes(`Printful: failed - ${PRINTFUL_REASON}`),
    `the waiting drop counts only the products that exist and names the provider that made none (${pendingText})`);
  fs.rmSync(path.join(dataDir, 'pending_sync.json'));
  await page.evaluate(() => loadPendingSync());
  check(await page.locator('.queue-row[data-stem="kept"][data-stage="processing"]').count() === 1,
    'staged artwork shows as processing from the first queue reply');
  await page.screenshot({ path: path.join(artifacts, 'failed-drop.png') });

  console.log('a reload keeps waiting rows');
  await page.reload();
  await page.waitForSelector(`${row}[data-stage="failed"]`, { timeout: 60000 });
  await page.waitForSelector('.queue-row[data-stem="kept"][data-stage="processing"]');
  check(true, 'after a reload the failed and the staged artwork are both listed with their state');
  await page.waitForTimeout(1200);  // longer than any fade: a failed row never fades away
  check(await page.locator(`${row}.fading`).count() === 0 && await page.locator(row).count() === 1,
    'the failed row stays');

  console.log('Details');
  await page.click(`${row} a:has-text("Details")`);
  await page.waitForSelector('#page-log.active');
  check(new URL(page.url()).search === '?page=log&drop=storm', 'the address names the log page and the drop');
  check((await page.textContent('#log-filter-stem')) === 'storm', 'the log page says whose lines it shows');
  await page.click('.nav-item[data-page="dashboard"]');
  check(await page.evaluate(() => document.activeElement && document.activeElement.classList.contains('page-title') &&
    document.activeElement.closest('#page-dashboard') !== null), 'switching pages moves focus to the page heading');
  check((await page.getAttribute('.nav-item[data-page="dashboard"]', 'aria-current')) === 'page',
    'the active sidebar item is the current page');

  console.log('Retry, then success');
  fs.rmSync(path.join(dataDir, 'processing', 'kept.tif'));  // not part of this drop
  const retryReq = page.waitForRequest((r) => r.url().endsWith('/api/queue/retry'));
  await page.click(`${row} button:has-text("Retry")`);
  check(JSON.stringify((await retryReq).postDataJSON()) === '{"drop":"storm"}', 'Retry names the drop');
  await page.waitForSelector(`${row}[data-stage="queued"]`, { timeout: 30000 })
    .then(() => check(true, 'the retried row leaves the failed state at once'),
      () => check(false, 'the retried row leaves the failed state at once'));
  check((await page.textContent(row)).includes('retry requested'), 'and says a retry was asked for');
  await waitFor(() => fs.existsSync(retryPath), 'the retry request file');
  check(JSON.stringify(JSON.parse(fs.readFileSync(retryPath, 'utf8'))) === '{"drops":["storm"]}',
    'the worker is asked to retry that drop on its next tick');
  // The worker's part: the files go back to incoming/, then the record and the request go.
  for (const f of ['storm.tif', 'storm.jpg']) fs.renameSync(path.join(held, f), path.join(dataDir, 'incoming', f));
  fs.writeFileSync(failedPath, '{}');
  fs.rmSync(retryPath);
  const done = await waitFor(async () => {
    const text = await page.textContent('#log-viewer');
    return /\[pipeline\]\s+\S*storm\S*\s.*complete/i.test(text) ? text : null;
  }, 'the retried drop to complete', 150000, 500).catch((e) => e);
  check(!(done instanceof Error), `the retried drop completes${done instanceof Error ? ' (' + done.message + ')' : ''}`);
  await waitFor(async () => (await page.locator(row).count()) === 0, 'the row to complete and leave', 120000)
    .then(() => check(true, 'the row completes and leaves'),
      async (e) => check(false, `${e.message} (${await page.textContent(row).catch(() => 'gone')})`));
  check(await page.isHidden('#pending-sync-card'), 'Needs Attention empties');

  console.log('a completed drop whose failed provider is tried again alone');
  // As the worker records it when Printful failed for a reason that can pass: the drop is done,
  // its artwork archived, and only Printful waits for its retry.
  const partialRow = '.queue-row[data-stem="dusk"]';
  fs.writeFileSync(failedPath, JSON.stringify({
    dusk: { failures: 1, next_retry: new Date(Date.now() + 10 * 60 * 1000).toISOString(),
      reason: `Printful (${PRINTFUL_REASON})`, files: [], providers: ['printful'],
      drop: { title: 'Harbour Blue', archived_master: path.join(dataDir, 'archive', 'master', 'dusk.tif') } },
  }, null, 2));
  await page.evaluate(() => refreshQueue());
  await page.waitForSelector(`${partialRow}[data-stage="partial"]`, { timeout: 60000 });
  const partialText = await page.textContent(partialRow);
  check(partialText.includes(`Printful: failed - ${PRINTFUL_REASON}`) && partialText.includes('Gelato: 2 created'),
    `the row names the provider that failed, with the vendor's reason, and what was made (${partialText})`);
  check(partialText.includes('only Printful is tried again') && /next retry \d{1,2}:\d{2}/.test(partialText),
    'and says that Printful alone is tried again, and when');
  check(await page.locator(`${partialRow} button:has-text("Retry Printful")`).count() === 1, 'it offers Retry Printful');
  check((await page.textContent('#failed-drops-list')).includes('PARTIAL'), 'Needs Attention lists it as partial');
  const partialRetry = page.waitForRequest((r) => r.url().endsWith('/api/queue/retry'));
  await page.click(`${partialRow} button:has-text("Retry Printful")`);
  check(JSON.stringify((await partialRetry).postDataJSON()) === '{"drop":"dusk"}', 'Retry Printful names the drop');
  // The worker takes the request on its next tick; until the retry has run the row never goes
  // back to its old state, on any later answer of the queue.
  const stages = [];
  for (let i = 0; i < 8; i++) {
    await page.waitForTimeout(1000);
    await page.evaluate(() => refreshQueue());
    stages.push(await page.getAttribute(partialRow, 'data-stage'));
  }
  check(stages.every((st) => st === 'queued') && (await page.textContent(partialRow)).includes('retry requested'),
    `the retried row shows its new state at once and keeps it (${stages.join(', ')})`);
  check(!(await page.textContent('#failed-drops-list')).includes('Harbour Blue') &&
    !(await page.textContent('#failed-drops-list')).includes('dusk'), 'and it leaves Needs Attention');
  fs.writeFileSync(failedPath, '{}');
  if (fs.existsSync(retryPath)) fs.rmSync(retryPath);
  await page.evaluate(() => refreshQueue());
  await waitFor(async () => (await page.locator(partialRow).count()) === 0, 'the partial row to leave', 10000)
    .then(() => check(true, 'the row leaves once nothing waits for a retry'), (e) => check(false, e.message));

  console.log('a Discord announcement given up is shown');
  fs.writeFileSync(path.join(dataDir, 'announcements.json'), JSON.stringify({ fired: [], active: [],
    failed: [{ id: 'discord:x', kind: 'discord', title: 'Harbour Blue', reason: 'HTTP 429', refusals: 10,
      failed_at: Date.now() / 1000 }] }));
  await page.evaluate(() => loadPendingSync());
  await page.waitForSelector('#pending-sync-card:not(.is-hidden)');
  const announced = await page.textContent('#failed-announcements-list');
  check(announced.includes('Discord announcement of Harbour Blue was not posted') && announced.includes('HTTP 429') &&
    announced.includes('10 times'), `Needs Attention names the announcement Discord kept refusing (${announced})`);
  fs.writeFileSync(path.join(dataDir, 'announcements.json'), JSON.stringify({ fired: [], active: [], failed: [] }));
  await page.evaluate(() => loadPendingSync());

  console.log('live log');
  const log = await page.evaluate(() => {
    const id = 'log-viewer';
    appendLog({ ts: '23:59:59', line: '2026-12-14 10:00:01,123 - INFO - Gelato: NOT CONFIGURED' }, id);
    appendLog({ ts: '23:59:59', line: '2026-12-14 10:00:02,123 - INFO - Printify: UNAVAILABLE' }, id);
    appendLog({ ts: '23:59:59', line: '2026-12-14 10:00:03,123 - ERROR - Upload failed: HTTP 403' }, id);
    appendLog({ ts: '23:59:59', line: '2026-12-14 10:00:04,123 - WARNING - Retrying in 30s' }, id);
    const lines = [...document.querySelectorAll('#log-viewer .log-line')].slice(-4);
    const style = getComputedStyle(lines[0].querySelector('.log-text'));
    return {
      classes: lines.map((l) => l.querySelector('.log-text').className),
      stamps: lines.map((l) => l.querySelector('.log-ts').textContent),
      texts: lines.map((l) => l.querySelector('.log-text').textContent),
      wordBreak: style.wordBreak,
      role: document.getElementById(id).getAttribute('role'),
    };
  });
  check(log.classes[0] === 'log-text' && log.classes[1] === 'log-text', '"NOT CONFIGURED" and "UNAVAILABLE" are not green');
  check(log.classes[2] === 'log-text error' && log.classes[3] === 'log-text warn', 'the level decides the colour');
  check(JSON.stringify(log.stamps) === '["10:00:01","10:00:02","10:00:03","10:00:04"]' &&
    !log.texts.some((t) => /\d{2}:\d{2}:\d{2}/.test(t)), 'one timestamp per line');
  check(log.wordBreak !== 'break-all', 'words wrap at spaces, not mid-word');
  check(log.role === 'log', 'the live log is a log region');

  console.log('a typed address opens its page');
  await page.evaluate(() => localStorage.setItem('tovrane-current-page', 'settings'));
  await page.goto(`${base}/templates`);
  await page.waitForSelector('#page-templates.active');
  check(await page.isHidden('#page-settings'), '/templates opens Product Templates, not the remembered page');
  check((await page.title()).startsWith('Product Templates'), `the document title names the page (${await page.title()})`);
  await page.goto(`${base}/`);
  await page.waitForSelector('#page-settings.active');
  check((await page.title()).startsWith('Backup and Restore'), 'a bare / opens the remembered page');

  console.log('contrast and the toast');
  await page.click('.nav-item[data-page="dashboard"]');
  const note = await page.evaluate(() => {
    const parse = (c) => (c.match(/[\d.]+/g) || []).slice(0, 4).map(Number);
    const el = document.querySelector('.dz-note');
    let bg = el;
    while (bg && (parse(getComputedStyle(bg).backgroundColor)[3] === 0 || getComputedStyle(bg).backgroundColor === 'transparent')) {
      bg = bg.parentElement;
    }
    return { fg: parse(getComputedStyle(el).color), bg: parse(bg ? getComputedStyle(bg).backgroundColor : 'rgb(10,10,10)') };
  });
  const ratio = contrast(note.fg, note.bg);
  check(ratio >= 4.5, `the drop-zone note has at least 4.5:1 contrast (${ratio.toFixed(2)}:1)`);
  const roles = await page.evaluate(() => {
    toast('Saved', 'ok');
    const ok = document.getElementById('toast').getAttribute('role');
    toast('Upload failed', 'err');
    return [ok, document.getElementById('toast').getAttribute('role')];
  });
  check(roles[0] === 'status' && roles[1] === 'alert', 'the toast is a status, an alert only for errors');
}

await runTest(main, () => ({ browser, app, dataDir, artifacts, servers: [sink.server] }));
