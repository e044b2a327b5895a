// Two drops followed in Chromium from an empty queue, as the artist watches them, with every label
// the queue and Needs Attention ever show recorded: one whose Printify answered 500 while
// Printful made its products, and one that every provider failed. Neither ever reads COMPLETE:
// the row shows the stage the drop is in ("creating products" once its files are archived) and
// turns PARTIAL or FAILED straight from the drop's outcome, without a reload. The drop that made
// no product reads FAILED with the same count on its queue row and in Needs Attention, also
// while its sync record is still there. Its Remove (its file waits in the incoming folder) asks
// first, deletes the file and the failed entry, and a new export dropped under the same name is
// queued as new artwork. While the first drop waits for disk space its row and a banner say so,
// with the disk's figures.
//
//   node dashboard_drop_outcome.test.mjs <tovrane binary> <artifact folder>
//
// The artwork is uploaded through the drop zone; the worker's part is played on its files as
// the drop worker writes them (incoming/, processing/, worker_stats.json with the drops it runs,
// drop_outcomes.json, failed_drops.json and pending_sync.json keyed by the drop id), so the page
// reads them through the real program. The page is told a worker runs and none is started.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  check, configuredSettings, launchBrowser, prerequisites, runTest, startProgram, startVendorSink, tiffBytes, waitFor,
  writeStateFile,
} from './kit.mjs';

const { binary, artifacts, chromium } = await prerequisites();

const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tovrane-browser-drop-outcome-'));
fs.writeFileSync(path.join(dataDir, 'tovrane_config.json'), JSON.stringify(configuredSettings({
  SHOPIFY_STORE: 'demo-store.myshopify.com',
  SHOPIFY_ACCESS_TOKEN: 'shpat_browser_test_token_0005',
  PRINTFUL_TOKEN: 'pf-browser-token',
  PRINTFUL_STORE_ID: '777',
  PRINTIFY_API_KEY: 'py-browser-token',
  PRINTIFY_SHOP_ID: '4242',
}), null, 2));
const writeState = (name, value) => writeStateFile(dataDir, name, value);
const incoming = path.join(dataDir, 'incoming');
const processing = path.join(dataDir, 'processing');
const archive = path.join(dataDir, 'archive', 'master');
fs.mkdirSync(processing, { recursive: true });
fs.mkdirSync(archive, { recursive: true });

const PRINTIFY_500 = 'Classic Tee: Printify: HTTP 500 {"error":"Internal Server Error"}';
const PRINTFUL_500 = 'Poster: Printful: HTTP 500 {"error":{"message":"Printful is down"}}';
// What the artist reads of them: the vendor's own message, not its JSON.
const PRINTIFY_WORDS = 'Classic Tee: Printify: HTTP 500: Internal Server Error';
const PRINTFUL_WORDS = 'Poster: Printful: HTTP 500: Printful is down';
const utcNow = () => `${new Date().toISOString().slice(0, 19)}Z`;
const heartbeat = (running) => writeState('worker_stats.json', {
  running: true, last_update: Date.now() / 1000, drops_running: running,
});

const sink = await startVendorSink();
let app;
let browser;

async function main() {
  app = await startProgram({ binary, dataDir, artifacts, sinkBase: `http://127.0.0.1:${sink.server.address().port}`,
    logName: 'tovrane-drop-outcome.log' });
  const { base } = app;
  browser = await launchBrowser(chromium, base);
  const { page } = browser;
  // A worker runs (played by this test): the page must not start a real one.
  await page.route('**/api/worker/status', (r) => r.fulfill({ json: { running: true } }));
  await page.route('**/api/worker/start', (r) => r.fulfill({ json: { ok: true } }));
  heartbeat([]);
  await browser.context.addInitScript(() => { try { localStorage.setItem('tovrane-first-drop-done', '1'); } catch (e) { /* */ } });
  await page.goto(`${base}/`);
  check(await page.locator('#upload-queue .queue-row').count() === 0, 'the queue starts empty');
  // Every label the artist could have read, in the order they appeared.
  await page.evaluate(() => {
    window.__labels = [];
    const seen = () => document.querySelectorAll('#upload-queue .queue-row, #pending-sync-card .pending-row').forEach((row) => {
      const label = row.querySelector('.queue-status, .pending-state');
      const name = row.querySelector('.queue-name, .pending-title');
      if (!label) return;
      const text = `${name ? name.textContent.trim() : ''} ${label.textContent.trim().toUpperCase()}`;
      if (window.__labels[window.__labels.length - 1] !== text) window.__labels.push(text);
    });
    new MutationObserver(seen).observe(document.body, { childList: true, subtree: true, characterData: true, attributes: true });
  });
  const stageOf = async (stem) => page.evaluate((s) => {
    const row = document.querySelector(`#upload-queue .queue-row[data-stem="${s}"]`);
    return row ? row.getAttribute('data-stage') : null;
  }, stem);
  const waitStage = async (stem, stage, what) => {
    const ok = await waitFor(async () => (await stageOf(stem)) === stage, what, 30000, 200).then(() => true, () => false);
    check(ok, `${what} (last seen: ${await stageOf(stem)})`);
    return ok;
  };

  // The artist drops the artwork; the worker takes it (staged in processing/) and archives it
  // while the drop runs.
  const dropAndRun = async (stem, drop) => {
    await page.setInputFiles('#file-input', { name: `${stem}.tif`, mimeType: 'image/tiff', buffer: tiffBytes(64, 48) });
    await waitStage(stem, 'queued', `${stem}: the uploaded artwork is queued`);
    fs.renameSync(path.join(incoming, `${stem}.tif`), path.join(processing, `${stem}.tif`));
    heartbeat([{ drop, stem }]);
    await waitStage(stem, 'processing', `${stem}: the row shows the drop processing`);
    fs.renameSync(path.join(processing, `${stem}.tif`), path.join(archive, `${stem}.tif`));
    await waitStage(stem, 'creating', `${stem}: once its files are archived the row says it is creating products`);
    check((await page.textContent(`#upload-queue .queue-row[data-stem="${stem}"] .queue-status`)) === 'creating products',
      `${stem}: in those words`);
  };

  // The disk fills while the drop runs: the worker's heartbeat names what waits, with the disk's
  // figures; the row and a banner say so until the drop goes on.
  const waitForDisk = async (stem, drop) => {
    const wait = { record: "the drop's progress (drop_journal.json)", drop: stem, no_space: true, free_bytes: 0,
      needed_bytes: 4096, reserve_bytes: 0, since: Date.now() / 1000,
      message: `Waiting for disk space: the disk of the data folder is full (0 B free) and the drop of ${stem} needs `
        + "about 4.0 KB to save the drop's progress. It goes on by itself once space is freed; "
        + 'nothing is made twice.' };
    writeState('worker_stats.json', { running: true, last_update: Date.now() / 1000, disk_wait: wait,
      drops_running: [{ drop, stem, disk_wait: wait }] });
    await page.evaluate(() => _dashboardTick());
    await waitStage(stem, 'waiting-disk', `${stem}: the row shows the drop waiting for disk space`);
    const status = await page.textContent(`#upload-queue .queue-row[data-stem="${stem}"] .queue-status`);
    check(status === 'waiting for disk space - 0 B free, about 4.0 KB needed', `${stem}: with the figures (${status})`);
    // On a phone the long stage still leaves the file's name readable beside it.
    const wide = page.viewportSize();
    await page.setViewportSize({ width: 390, height: 844 });
    const nameWidth = await page.evaluate((s) =>
      document.querySelector(`#upload-queue .queue-row[data-stem="${s}"] .queue-name`).getBoundingClientRect().width, stem);
    await page.screenshot({ path: path.join(artifacts, `${stem}-waiting-390.png`) });
    await page.setViewportSize(wide);
    check(nameWidth >= 100, `${stem}: at 390 px the name keeps ${Math.round(nameWidth)} px beside the stage`);
    const banner = await waitFor(async () => page.isVisible('#disk-wait-banner'), 'the disk banner', 15000, 200)
      .then(() => page.textContent('#disk-wait-banner'), () => '');
    check(banner === `⏸ ${wait.message}`, `the banner says what waits and why (${banner})`);
    // The volume turns read-only instead: the row and the banner name that cause, not disk space.
    const readOnly = { ...wait, no_space: false, cause: 'read_only', error: 'Read-only file system',
      message: `Waiting for the data folder to take writes again: its volume is read-only, so the drop of ${stem} `
        + "cannot save the drop's progress. It goes on by itself once the volume can be written again; nothing is "
        + 'made twice.' };
    writeState('worker_stats.json', { running: true, last_update: Date.now() / 1000, disk_wait: readOnly,
      drops_running: [{ drop, stem, disk_wait: readOnly }] });
    await page.evaluate(() => _dashboardTick());
    const readOnlyRow = await waitFor(async () => {
      const t = await page.textContent(`#upload-queue .queue-row[data-stem="${stem}"] .queue-status`);
      return t === 'waiting - the data folder is read-only' ? t : null;
    }, 'the read-only cause on the row', 15000, 200).catch(() => '');
    check(readOnlyRow !== '', `${stem}: a read-only volume is named on the row, not disk space`);
    const readOnlyBanner = await waitFor(async () => {
      const t = await page.textContent('#disk-wait-banner');
      return t === `⏸ ${readOnly.message}` ? t : null;
    }, 'the read-only banner', 15000, 200).catch(() => '');
    check(readOnlyBanner !== '', `and the banner says the volume is read-only (${await page.textContent('#disk-wait-banner')})`);
    // A cause the worker could not name among those is never called a full disk either.
    const other = { ...wait, no_space: false, cause: 'other', error: 'Permission denied',
      message: `Waiting: the drop of ${stem} cannot save the drop's progress (Permission denied). It goes on by `
        + 'itself once it can be saved; nothing is made twice.' };
    writeState('worker_stats.json', { running: true, last_update: Date.now() / 1000, disk_wait: other,
      drops_running: [{ drop, stem, disk_wait: other }] });
    await page.evaluate(() => _dashboardTick());
    const otherRow = await waitFor(async () => {
      const t = await page.textContent(`#upload-queue .queue-row[data-stem="${stem}"] .queue-status`);
      return t === 'waiting - the data folder cannot be written' ? t : null;
    }, 'the unnamed cause on the row', 15000, 200).catch(() => '');
    check(otherRow !== '', `${stem}: a folder that takes no writes for another cause is not called full `
      + `(${await page.textContent(`#upload-queue .queue-row[data-stem="${stem}"] .queue-status`)})`);
    heartbeat([{ drop, stem }]);
    await page.evaluate(() => _dashboardTick());
    await waitStage(stem, 'creating', `${stem}: once space is back the row says it is creating products again`);
    const hidden = await waitFor(async () => !(await page.isVisible('#disk-wait-banner')), 'the banner to go', 15000, 200)
      .then(() => true, () => false);
    check(hidden, 'the banner goes once the drop goes on');
  };

  // A create got no answer: the worker looks for it at its vendor before anything is sent again.
  // The drop is still making its products, and the row says what it waits for, then goes on.
  const waitForCreate = async (stem, drop) => {
    const since = Date.now() / 1000;
    const wait = { drop, stem, vendor: 'Printful', what: `the products of '${stem}'`, since, until: since + 60,
      message: `Waiting to see whether the products of '${stem}' reached Printful.` };
    writeState('worker_stats.json', { running: true, last_update: since, create_waits: [wait],
      drops_running: [{ drop, stem, create_wait: wait }] });
    await page.evaluate(() => _dashboardTick());
    await waitStage(stem, 'waiting-create', `${stem}: the row shows the drop waiting to see whether a product was made`);
    const status = await page.textContent(`#upload-queue .queue-row[data-stem="${stem}"] .queue-status`);
    check(status === `waiting to see whether the products of '${stem}' reached Printful`,
      `${stem}: naming what it waits for and the vendor (${status})`);
    heartbeat([{ drop, stem }]);
    await page.evaluate(() => _dashboardTick());
    await waitStage(stem, 'creating', `${stem}: the wait over, the row says it is creating products again`);
  };

  // ---- a drop whose Printify failed while Printful made its products ----
  console.log('copper-tide: Printify answers 500, Printful makes its products');
  const copper = 'c0ffee000001';
  await dropAndRun('copper-tide', copper);
  await waitForDisk('copper-tide', copper);
  await waitForCreate('copper-tide', copper);
  // The providers have answered: the outcome, Printify's retry and the sync record.
  writeState('drop_outcomes.json', {
    [copper]: { stem: 'copper-tide', title: 'Copper Tide', result: 'partial', at: utcNow(), made: 1, expected: 2,
      providers: { printful: { state: 'created', count: 1 }, printify: { state: 'failed', reason: PRINTIFY_500 } } },
  });
  writeState('failed_drops.json', {
    [copper]: { stem: 'copper-tide', failures: 1, next_retry: new Date(Date.now() + 30 * 60 * 1000).toISOString(),
      reason: `Printify (${PRINTIFY_500})`, files: [], providers: ['printify'],
      drop: { title: 'Copper Tide', source_filename: 'copper-tide.tif' } },
  });
  writeState('pending_sync.json', [{ title: 'Copper Tide', expected: 1, done_ids: [], queued_at: Date.now() / 1000,
    source_filename: 'copper-tide.tif', collection_created: false, sync_timed_out: false, drop_id: copper }]);
  await waitStage('copper-tide', 'partial', 'the row turns PARTIAL from the outcome without a reload');
  heartbeat([]);
  const copperRow = await page.textContent('#upload-queue .queue-row[data-stem="copper-tide"]');
  check(copperRow.includes('partial - Printify failed') && copperRow.includes(`Printify: failed - ${PRINTIFY_WORDS}`) &&
    !copperRow.includes('{"'),
    `the row says Printify failed and why (${copperRow})`);
  // On a phone the status goes under the name, leaving no separator alone at the right, and the
  // name, which a narrow row may cut short, carries its whole text in its tooltip.
  const wideView = page.viewportSize();
  await page.setViewportSize({ width: 390, height: 844 });
  const onPhone = await page.$eval('#upload-queue .queue-row[data-stem="copper-tide"]', (row) => {
    const sep = row.querySelector('.queue-sep').getBoundingClientRect();
    const status = row.querySelector('.queue-status').getClientRects()[0];
    const name = row.querySelector('.queue-name');
    return { sepShown: sep.width > 0, sepBesideStatus: Math.abs(sep.top - status.top) < 4, title: name.title,
      text: name.textContent };
  });
  await page.screenshot({ path: path.join(artifacts, 'copper-tide-partial-390.png') });
  await page.setViewportSize(wideView);
  check(!onPhone.sepShown || onPhone.sepBesideStatus,
    `at 390 px the separator is not left alone beside the wrapped status (${JSON.stringify(onPhone)})`);
  check(onPhone.text !== '' && onPhone.title === onPhone.text, `the name's whole text is its tooltip (${onPhone.title})`);
  // The listings complete: the sync record goes, the drop stays partial.
  writeState('pending_sync.json', []);
  await page.waitForTimeout(11000);
  check(await stageOf('copper-tide') === 'partial', 'still partial once its listings are complete');
  check((await page.textContent('#failed-drops-list')).includes('PARTIAL'), 'Needs Attention lists it as PARTIAL');

  // ---- a drop that every provider failed ----
  console.log('slate-sea: Printful and Printify both answer 500');
  const slate = 'c0ffee000002';
  await dropAndRun('slate-sea', slate);
  // No product: the outcome says failed while its sync record, whose expected count the
  // providers have lowered to 0, is still there.
  const outcomes = JSON.parse(fs.readFileSync(path.join(dataDir, 'drop_outcomes.json'), 'utf8'));
  outcomes[slate] = { stem: 'slate-sea', title: 'Slate Sea', result: 'failed', at: utcNow(), made: 0, expected: 2,
    providers: { printful: { state: 'failed', reason: PRINTFUL_500 }, printify: { state: 'failed', reason: PRINTIFY_500 } } };
  writeState('drop_outcomes.json', outcomes);
  writeState('pending_sync.json', [{ title: 'Slate Sea', expected: 0, done_ids: [], queued_at: Date.now() / 1000,
    source_filename: 'slate-sea.tif', collection_created: false, sync_timed_out: false, drop_id: slate }]);
  await waitStage('slate-sea', 'failed', 'the row turns FAILED from the outcome without a reload');
  await page.waitForSelector('#pending-sync-list .pending-row:has-text("Slate Sea")', { timeout: 60000 });
  const pendingRow = await page.textContent('#pending-sync-list .pending-row:has-text("Slate Sea")');
  check(/FAILED/.test(pendingRow) && pendingRow.includes('0/2 products made'),
    `its sync record reads FAILED with the drop's count (${pendingRow})`);
  // The worker puts the artwork back for a later try, and the record goes.
  fs.renameSync(path.join(archive, 'slate-sea.tif'), path.join(incoming, 'slate-sea.tif'));
  const failed = JSON.parse(fs.readFileSync(path.join(dataDir, 'failed_drops.json'), 'utf8'));
  failed[slate] = { stem: 'slate-sea', failures: 1, next_retry: new Date(Date.now() + 30 * 60 * 1000).toISOString(),
    reason: `No product was made - Printful, Printify failed: Printful (${PRINTFUL_500})`, files: ['slate-sea.tif'] };
  writeState('failed_drops.json', failed);
  heartbeat([]);
  writeState('pending_sync.json', []);
  await page.waitForTimeout(11000);
  check(await stageOf('slate-sea') === 'failed', 'the row stays FAILED once the artwork waits for its next try');
  const count = (text) => (/(\d+\/\d+) products made/.exec(text) || [])[1];
  const queueText = await page.textContent('#upload-queue .queue-row[data-stem="slate-sea"]');
  const attention = await page.textContent('#failed-drops-list .failed-drop-row[data-stem="slate-sea"]');
  check(count(queueText) === '0/2' && count(attention) === '0/2',
    `the queue row and Needs Attention give the same count (${count(queueText)} / ${count(attention)})`);
  check(/FAILED/.test(attention) && !/PARTIAL/.test(attention), `Needs Attention reads FAILED (${attention})`);
  check(attention.includes(`Printful (${PRINTFUL_WORDS})`) && !/[{}]/.test(attention + queueText),
    'the failed drop\'s reasons are in words, without the vendors\' JSON');

  const labels = await page.evaluate(() => window.__labels);
  console.log(`labels seen: ${JSON.stringify(labels)}`);
  check(!labels.some((l) => /COMPLETE/.test(l)), 'COMPLETE was never shown');
  check(!labels.some((l) => /^Slate Sea PARTIAL|^slate-sea\S* PARTIAL/.test(l)), 'the drop without products never read PARTIAL');
  check(labels.some((l) => /copper-tide\.tif PARTIAL/.test(l)) && labels.some((l) => /slate-sea\.tif FAILED/.test(l)),
    'PARTIAL and FAILED were shown on the rows');
  await page.screenshot({ path: path.join(artifacts, 'drop-outcome.png'), fullPage: true });

  // ---- the artist takes the failed drop out of the queue ----
  console.log('slate-sea: Remove, then a new export under the same name');
  const slateRow = '#upload-queue .queue-row[data-stem="slate-sea"]';
  check(await page.isVisible('#failed-drops-list .failed-drop-row[data-stem="slate-sea"] button:has-text("Remove")'),
    'Needs Attention offers Remove too');
  check(await page.locator('#failed-drops-list .failed-drop-row[data-stem="copper-tide"] button:has-text("Remove")').count() === 0,
    'a partial drop, whose artwork is archived, has nothing to remove');
  // A keyboard user on Needs Attention's Remove keeps it through the dashboard's polls.
  await page.focus('#failed-drops-list .failed-drop-row[data-stem="slate-sea"] button:has-text("Remove")');
  await page.evaluate(() => Promise.all([refreshQueue(), loadPendingSync()]));
  const focused = await page.evaluate(() => {
    const a = document.activeElement;
    return a && a.closest('.failed-drop-row') ? `${a.closest('.failed-drop-row').getAttribute('data-stem')} ${a.textContent}` : '';
  });
  check(focused === 'slate-sea Remove', `the focused Remove keeps its focus through a poll (${focused})`);
  let asked = '';
  page.once('dialog', (d) => { asked = d.message(); d.accept(); });
  await page.click(`${slateRow} button:has-text("Remove")`);
  const gone = await waitFor(async () => (await page.locator(slateRow).count()) === 0, 'the row to leave', 20000, 200)
    .then(() => true, () => false);
  check(asked.includes('slate-sea.tif'), `Remove asks first, naming the file (${asked})`);
  check(gone, 'the row leaves the queue');
  check(!fs.existsSync(path.join(incoming, 'slate-sea.tif')), 'its file is deleted');
  const left = JSON.parse(fs.readFileSync(path.join(dataDir, 'failed_drops.json'), 'utf8'));
  check(!left[slate] && !!left[copper], `its failed entry goes, the partial drop's stays (${Object.keys(left)})`);
  await page.evaluate(() => Promise.all([refreshQueue(), loadPendingSync()]));
  check(await page.locator(slateRow).count() === 0 && !(await page.textContent('#failed-drops-list')).includes('slate-sea'),
    'neither the queue nor Needs Attention lists it again');
  await page.setInputFiles('#file-input', { name: 'slate-sea.tif', mimeType: 'image/tiff', buffer: tiffBytes(64, 48) });
  await waitStage('slate-sea', 'queued', 'the new export dropped under the same name is queued as new artwork');
  check(fs.existsSync(path.join(incoming, 'slate-sea.tif')), 'under its own name');

  // ---- a failed drop taken up again under a new drop id ----
  // A record kept by its artwork's name, as before drops had ids, is gone by the time the worker
  // takes the artwork (it runs as a new drop), and the page sees it only staged before it ends:
  // the row must follow the new drop's outcome, not wait for one under the failed drop's key.
  console.log('tide-pool: a failed drop runs again under a new drop id');
  fs.rmSync(path.join(incoming, 'slate-sea.tif'));
  const tideOld = 'tide-pool';
  const tideNew = 'c0ffee000004';
  fs.writeFileSync(path.join(incoming, 'tide-pool.tif'), tiffBytes(64, 48));
  const withTide = JSON.parse(fs.readFileSync(path.join(dataDir, 'failed_drops.json'), 'utf8'));
  withTide[tideOld] = { stem: 'tide-pool', failures: 1, next_retry: new Date(Date.now() + 60 * 1000).toISOString(),
    reason: 'Storage refused the upload (HTTP 403 AccessDenied)', files: ['tide-pool.tif'] };
  writeState('failed_drops.json', withTide);
  const before = JSON.parse(fs.readFileSync(path.join(dataDir, 'drop_outcomes.json'), 'utf8'));
  before[tideOld] = { stem: 'tide-pool', title: 'Tide Pool', result: 'failed', at: '2026-01-01T00:00:00Z', made: 0,
    expected: 1, providers: { printful: { state: 'failed', reason: PRINTFUL_500 } } };
  writeState('drop_outcomes.json', before);
  await page.evaluate(() => refreshQueue());
  await waitStage('tide-pool', 'failed', 'tide-pool: the failed drop is shown failed');
  delete withTide[tideOld];
  writeState('failed_drops.json', withTide);
  await page.evaluate(() => refreshQueue());
  await waitStage('tide-pool', 'queued', 'tide-pool: taken up again, its row is queued');
  fs.renameSync(path.join(incoming, 'tide-pool.tif'), path.join(processing, 'tide-pool.tif'));
  await page.evaluate(() => refreshQueue());
  await waitStage('tide-pool', 'processing', 'tide-pool: staged, its row is processing');
  fs.renameSync(path.join(processing, 'tide-pool.tif'), path.join(archive, 'tide-pool.tif'));
  const after = JSON.parse(fs.readFileSync(path.join(dataDir, 'drop_outcomes.json'), 'utf8'));
  after[tideNew] = { stem: 'tide-pool', title: 'Tide Pool', result: 'complete', at: utcNow(), made: 1, expected: 1,
    providers: { printful: { state: 'created', count: 1 } } };
  writeState('drop_outcomes.json', after);
  await page.evaluate(() => refreshQueue());
  const tideRow = '#upload-queue .queue-row[data-stem="tide-pool"]';
  const tideLeft = await waitFor(async () => (await page.locator(tideRow).count()) === 0, 'the tide-pool row to leave', 30000, 200)
    .then(() => true, () => false);
  check(tideLeft, `tide-pool: the row completes and leaves once the new drop's outcome is in (last seen: ${await stageOf('tide-pool')})`);
}

await runTest(main, () => ({ browser, app, dataDir, artifacts, servers: [sink.server] }));
