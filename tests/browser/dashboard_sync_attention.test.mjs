// Needs Attention tells the truth about the Shopify syncs, in Chromium as the artist sees it:
// a drop whose listings the sync left unfinished at its hard timeout reads UNFINISHED with the
// reason (not complete, though every product was made), and Retry Sync says what it queued; a
// drop that is still running shows no "WAITING 0/2" row beside its queue row; a drop that made
// no product is one entry, not one by file name and another by title; a drop with some products
// whose Printful failed is one entry while its listings sync, telling both (PARTIAL with Retry
// Printful, and what the sync says, with Retry Sync once it timed out). On a phone (390 x 844)
// that entry reads as text above its buttons, none beyond the screen. A keyboard user keeps
// the focus on a control whose row is drawn again with new words (the next retry's time, the
// state going from TIMED OUT to UNFINISHED), and on the row itself when the control is gone.
// "Your first drop" greets the empty data folder, never a dashboard with drops. A possible
// duplicate a look-up left (two Printful products of one name) reads as the artist should act on
// it, Dismiss lets it go, and a list that cannot be read (it, or the announcements not posted)
// says so with why.
//
//   node dashboard_sync_attention.test.mjs <tovrane binary> <artifact folder>
//
// The worker's files (pending_sync.json, pending_sync_unfinished.json, failed_drops.json,
// drop_outcomes.json, worker_stats.json, possible_duplicates.json) are written as the drop
// worker writes them; no worker runs, so the retry waits in pending_sync_retry.json.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  check, configuredSettings, launchBrowser, prerequisites, recordTexts, runTest, startProgram, startVendorSink, waitFor,
  writeStateFile,
} from './kit.mjs';

const { binary, artifacts, chromium } = await prerequisites();

const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tovrane-browser-sync-attention-'));
fs.writeFileSync(path.join(dataDir, 'tovrane_config.json'), JSON.stringify(configuredSettings({
  SHOPIFY_STORE: 'demo-store.myshopify.com',
  SHOPIFY_ACCESS_TOKEN: 'shpat_browser_test_token_0005',
  GELATO_API_KEY: 'gelato-browser-test-key-0005',
  GELATO_STORE_ID: 'store-browser-5',
}), null, 2));
const writeState = (name, value) => writeStateFile(dataDir, name, value);

const REASON = 'None of the 4 products made appeared in Shopify within 2 hours: nothing was completed, no collection was made and ' +
  'the drop was not announced.';
const now = () => Date.now() / 1000;
// A pending record as the worker writes it.
const record = (title, extra) => ({
  title, expected: 4, existing_ids: [], created_templates: ['Fine Art Poster'], description: '', alt_text: '',
  seo_title: title, seo_desc: '', b2_shopify_url: '', metadata: { title }, source_filename: 'dusk.tif',
  archived_path: path.join(dataDir, 'archive', 'master', 'dusk.tif'), tech_specs_nodes: [], done_ids: [],
  collection_created: false, collection_id: null, collected_ids: [], queued_at: now() - 7300, social_fired: false,
  discord_fired: false, sync_timed_out: false, ...extra,
});

const sink = await startVendorSink();
let app;
let browser;

async function main() {
  app = await startProgram({ binary, dataDir, artifacts, sinkBase: `http://127.0.0.1:${sink.server.address().port}`,
    logName: 'tovrane-sync-attention.log' });
  const { base } = app;
  browser = await launchBrowser(chromium, base);
  const { page } = browser;
  await page.goto(`${base}/`);
  const greeted = await page.waitForSelector('#first-drop-overlay:not(.is-hidden)', { timeout: 25000 })
    .then(() => true, () => false);
  check(greeted, '"Your first drop" greets the empty data folder');
  if (greeted) await page.keyboard.press('Escape');
  // Every state label Needs Attention ever shows.
  await recordTexts(page, '#pending-sync-card .pending-state');
  // Reads what the dashboard polls now (its queue and its pending list) instead of waiting for the poll.
  const poll = () => page.evaluate(() => Promise.all([refreshQueue(), loadPendingSync()]));
  // The Needs Attention rows that name a drop (by its file name or its title).
  const rowsNaming = (names) => page.evaluate((wanted) => Array.from(
    document.querySelectorAll('#pending-sync-card .pending-row')).filter((row) => !row.closest('.is-hidden') &&
    wanted.some((w) => row.textContent.includes(w))).map((row) => row.textContent.replace(/\s+/g, ' ').trim()), names);

  console.log('a possible duplicate a look-up left at Printful');
  const cardShown = () => page.isVisible('#pending-sync-card');
  check(!(await cardShown()), 'Needs Attention is hidden while nothing needs the artist');
  const DUPLICATE = "Printful holds 2 products named 'Dusk | Poster' (ids 7001, 7002) - this drop uses 7001; " +
    'check them in Printful and delete the one you do not want';
  const dupKey = 'printful/product/Dusk | Poster/7001,7002';
  // As the worker keeps it (possible_duplicates.json).
  writeState('possible_duplicates.json', { notices: [{
    key: dupKey, vendor: 'Printful', kind: 'product', name: 'Dusk | Poster', what: "the product 'Dusk | Poster'",
    ids: ['7001', '7002'], kept: '7001', unremoved: [], drop: '', stem: 'dusk', at: now() - 30, message: DUPLICATE,
  }], dismissed: [] });
  await poll();
  const dupRow = '#possible-duplicates-list .pending-row';
  await page.waitForSelector(dupRow, { timeout: 60000 });
  check(await cardShown(), 'the notice alone shows Needs Attention');
  const dupTitle = (await page.textContent(`${dupRow} .pending-title`)).trim();
  check(dupTitle === DUPLICATE, `the row says what Printful holds and what to do (${dupTitle})`);
  check((await page.textContent(`${dupRow} .pending-state`)).trim() === 'POSSIBLE DUPLICATE', 'it reads POSSIBLE DUPLICATE');
  await page.locator('#pending-sync-card').screenshot({ path: path.join(artifacts, 'possible-duplicate.png') });
  await page.click(`${dupRow} button:text-is("Dismiss")`);
  const gone = await waitFor(async () => ((await page.$$(dupRow)).length === 0 ? true : null), 'the notice dismissed')
    .then(() => true, () => false);
  const kept = JSON.parse(fs.readFileSync(path.join(dataDir, 'possible_duplicates.json'), 'utf8'));
  check(gone && kept.notices.length === 0 && kept.dismissed.includes(dupKey),
    `Dismiss removes the row and the notice (${JSON.stringify(kept)})`);
  await poll();
  check((await page.$$(dupRow)).length === 0 && !(await cardShown()), 'it stays gone, and the card with it');

  console.log('the list of possible duplicates cannot be read');
  fs.writeFileSync(path.join(dataDir, 'possible_duplicates.json'), '{ not json');
  await poll();
  const unreadRow = `${dupRow}:has-text("could not be read")`;
  const unread = await page.waitForSelector(unreadRow, { timeout: 60000 }).then(() => true, () => false);
  const unreadText = unread ? (await page.textContent(unreadRow)).replace(/\s+/g, ' ') : '';
  check(unread && unreadText.includes('possible_duplicates.json cannot be read') && unreadText.includes('NOT LOADED') &&
    await cardShown(), `a failed load is shown with its reason, not as an empty list (${unreadText})`);
  await page.locator('#pending-sync-card').screenshot({ path: path.join(artifacts, 'possible-duplicates-not-loaded.png') });
  writeState('possible_duplicates.json', { notices: [], dismissed: [dupKey] });
  await poll();
  check((await page.$$(dupRow)).length === 0 && !(await cardShown()), 'read again, the list is empty and the card hidden');

  console.log('the list of announcements not posted cannot be read');
  // The control panel answers as it does when the worker's announcement journal cannot be read.
  const WHY = 'announcement_journal.json cannot be read: Permission denied';
  await page.route('**/api/announcements', (route) => route.fulfill({
    status: 500, contentType: 'application/json', body: JSON.stringify({ error: WHY }) }));
  await poll();
  const annRow = '#failed-announcements-list .pending-row';
  const annUnread = await page.waitForSelector(`${annRow}:has-text("could not be read")`, { timeout: 60000 })
    .then(() => true, () => false);
  const annText = annUnread ? (await page.textContent(annRow)).replace(/\s+/g, ' ') : '';
  check(annUnread && annText.includes('Announcements not posted could not be read') && annText.includes(WHY) &&
    annText.includes('NOT LOADED') && await cardShown(), `a failed load names its reason (${annText})`);
  await page.locator('#pending-sync-card').screenshot({ path: path.join(artifacts, 'announcements-not-loaded.png') });
  await page.unroute('**/api/announcements');
  await poll();
  check((await page.$$(annRow)).length === 0 && !(await cardShown()), 'read again, nothing is listed and the card hidden');

  console.log('a drop whose listings were left unfinished');
  const dropId = '3f9a0c21d4e8';
  writeState('drop_outcomes.json', {
    [dropId]: { stem: 'dusk', title: 'Harbour Blue', result: 'complete', at: new Date().toISOString(), made: 4,
      expected: 4, providers: { gelato: { state: 'created', count: 2 }, printful: { state: 'created', count: 2 } } },
  });
  writeState('pending_sync_unfinished.json', [{
    key: 'Harbour Blue', reason: REASON, unfinished_at: now() - 60, record: record('Harbour Blue', { drop_id: dropId }),
  }]);
  await poll();
  const row = '#pending-sync-list .pending-row:has-text("Harbour Blue")';
  await page.waitForSelector(row, { timeout: 60000 });
  const text = (await page.textContent(row)).replace(/\s+/g, ' ');
  check((await page.textContent(`${row} .pending-state`)).trim() === 'UNFINISHED', `the drop reads UNFINISHED (${text})`);
  check(text.includes(REASON), `with the reason (${text})`);
  check(await page.isVisible(`${row} button:has-text("Retry Sync")`) && await page.isVisible(`${row} button:has-text("Dismiss")`),
    'it offers Retry Sync and Dismiss');
  await page.locator('#pending-sync-card').screenshot({ path: path.join(artifacts, 'sync-unfinished.png') });
  await page.click(`${row} button:has-text("Retry Sync")`);
  const toast = await waitFor(async () => {
    const t = await page.textContent('#toast');
    return t && t.startsWith('Retry queued for') ? t : null;
  }, 'the retry toast');
  check(toast === 'Retry queued for Harbour Blue - the worker is not running; it applies the retry when it starts',
    `the answer says what was queued and when it applies (${toast})`);
  const sentinel = JSON.parse(fs.readFileSync(path.join(dataDir, 'pending_sync_retry.json'), 'utf8'));
  check(JSON.stringify(sentinel.titles) === '["Harbour Blue"]', `the worker is asked to retry it (${JSON.stringify(sentinel)})`);

  console.log('a drop running for the first time');
  const heartbeat = (running) => writeState('worker_stats.json', { last_update: now(), drops_running: running });
  heartbeat([{ drop: '0a1b2c3d4e5f', stem: 'storm' }]);
  writeState('pending_sync.json', [record('Storm Light', {
    drop_id: '0a1b2c3d4e5f', source_filename: 'storm.tif', expected: 2, queued_at: now(), settling: true })]);
  await poll();
  await poll();
  check((await rowsNaming(['Storm Light', 'storm'])).length === 0,
    `no row waits for a drop still running (${JSON.stringify(await rowsNaming(['Storm Light', 'storm']))})`);

  console.log('the drop made no product and waits for its retry; its record is still there');
  heartbeat([]);
  writeState('failed_drops.json', {
    '0a1b2c3d4e5f': { stem: 'storm', failures: 1, next_retry: new Date(Date.now() + 15 * 60 * 1000).toISOString(),
      reason: 'No product was made - Gelato failed: Fine Art Poster: Gelato 500', files: ['storm.tif'] },
  });
  const outcomes = JSON.parse(fs.readFileSync(path.join(dataDir, 'drop_outcomes.json'), 'utf8'));
  outcomes['0a1b2c3d4e5f'] = { stem: 'storm', title: 'Storm Light', result: 'failed', at: new Date().toISOString(),
    made: 0, expected: 2, providers: { gelato: { state: 'failed', reason: 'Fine Art Poster: Gelato 500' } } };
  writeState('drop_outcomes.json', outcomes);
  await poll();
  await page.waitForSelector('#failed-drops-list .pending-row:has-text("storm")', { timeout: 60000 });
  await poll();
  const entries = await rowsNaming(['Storm Light', 'storm']);
  check(entries.length === 1, `one entry for the drop (${JSON.stringify(entries)})`);
  check(entries.length > 0 && entries[0].includes('FAILED'), 'and it reads FAILED');

  console.log('a drop with some products whose Printful failed, while its listings sync');
  const tideId = '7c7c7c7c7c7c';
  const PRINTFUL_500 = 'Poster: Printful: HTTP 500 {"error":{"message":"Printful is down"}}';
  outcomes[tideId] = { stem: 'tide', title: 'Copper Tide', result: 'partial', at: new Date().toISOString(), made: 2,
    expected: 3, providers: { gelato: { state: 'created', count: 2 }, printful: { state: 'failed', reason: PRINTFUL_500 } } };
  writeState('drop_outcomes.json', outcomes);
  const failed = JSON.parse(fs.readFileSync(path.join(dataDir, 'failed_drops.json'), 'utf8'));
  failed[tideId] = { stem: 'tide', failures: 1, next_retry: new Date(Date.now() + 30 * 60 * 1000).toISOString(),
    reason: `Printful (${PRINTFUL_500})`, files: [], providers: ['printful'],
    drop: { title: 'Copper Tide', source_filename: 'tide.tif' } };
  writeState('failed_drops.json', failed);
  const tideRecord = (extra) => record('Copper Tide', {
    drop_id: tideId, source_filename: 'tide.tif', expected: 2, done_ids: [9101], queued_at: now() - 90, ...extra });
  writeState('pending_sync.json', [tideRecord({})]);
  await poll();
  await poll();
  let tide = await rowsNaming(['Copper Tide', 'tide']);
  check(tide.length === 1, `one entry for the drop while it syncs (${JSON.stringify(tide)})`);
  check(tide.length > 0 && tide[0].includes('PARTIAL') &&
    tide[0].includes('Printful: failed - Poster: Printful: HTTP 500: Printful is down') &&
    tide[0].includes('Copper Tide') && tide[0].includes('1/2 products synced'),
  `it reads PARTIAL, names Printful's failure and tells the sync (${tide[0]})`);
  const tideRow = '#pending-sync-card .pending-row:has-text("Copper Tide")';
  check(await page.isVisible(`${tideRow} button:has-text("Retry Printful")`), 'with Retry Printful');

  console.log('its sync times out');
  writeState('pending_sync.json', [tideRecord({ sync_timed_out: true, done_ids: [], queued_at: now() - 400 })]);
  await poll();
  await poll();
  tide = await rowsNaming(['Copper Tide', 'tide']);
  check(tide.length === 1 && tide[0].includes('sync timed out') && tide[0].includes('PARTIAL'),
    `still one entry, saying the sync timed out (${JSON.stringify(tide)})`);
  check(await page.isVisible(`${tideRow} button:has-text("Retry Printful")`) &&
    await page.isVisible(`${tideRow} button:has-text("Retry Sync")`) &&
    await page.isVisible(`${tideRow} button:has-text("Dismiss Sync")`),
  'Retry Printful, Retry Sync and Dismiss Sync are all on it');

  console.log('the same entry on a phone, 390 x 844');
  await page.setViewportSize({ width: 390, height: 844 });
  for (const colorScheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme });
    await page.locator(tideRow).scrollIntoViewIfNeeded();
    // Where everything of the entry is drawn, in the page's own pixels.
    const box = await page.$eval(tideRow, (row) => {
      const r = (el) => { const b = el.getBoundingClientRect(); return { left: b.left, right: b.right, top: b.top, bottom: b.bottom }; };
      // The lines of text as drawn (a word too long for its box is drawn beyond it).
      const range = document.createRange();
      range.selectNodeContents(row.querySelector('.pending-main'));
      return { row: r(row), text: r(row.querySelector('.pending-main')), state: r(row.querySelector('.pending-state')),
        texts: [...range.getClientRects()].filter((t) => t.width > 0)
          .map((t) => ({ left: t.left, right: t.right, top: t.top, bottom: t.bottom })),
        buttons: [...row.querySelectorAll('button')].map((b) => ({ label: b.textContent, ...r(b) })),
        page: document.documentElement.scrollWidth, screen: window.innerWidth };
    });
    const inside = (a, b) => a.left >= b.left - 0.5 && a.right <= b.right + 0.5 && a.top >= b.top - 0.5 && a.bottom <= b.bottom + 0.5;
    const meets = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
    const height = Math.round(box.row.bottom - box.row.top);
    check(height <= 844 && box.row.right <= 390 && box.page <= box.screen,
      `${colorScheme}: the entry is no taller than the screen (${height} px) nor wider (right edge ${Math.round(box.row.right)}, page ${box.page})`);
    check(box.buttons.length === 3 && box.buttons.every((b) => inside(b, box.row) && b.left >= 0 && b.right <= 390),
      `${colorScheme}: every button lies inside the entry and the screen (${JSON.stringify(box.buttons.map((b) =>
        [b.label, Math.round(b.left), Math.round(b.right)]))})`);
    check(box.text.right - box.text.left >= box.row.right - box.row.left - 1 &&
      box.buttons.every((b) => b.top >= box.text.bottom) && box.state.top >= box.text.bottom,
    `${colorScheme}: its text takes the whole width, the label and buttons below it ` +
      `(text ${Math.round(box.text.right - box.text.left)} of ${Math.round(box.row.right - box.row.left)} px)`);
    check(box.texts.length > 0 && !box.texts.some((t) => meets(t, box.state) || !inside(t, box.row)),
      `${colorScheme}: the text stays inside the entry and the PARTIAL label covers none of it`);
    // Its row in the upload queue: the reason across the row, Retry Printful below it.
    const queued = await page.$eval('.queue-row[data-stem="tide"]', (row) => {
      const r = (el) => { const b = el.getBoundingClientRect(); return { left: b.left, right: b.right, top: b.top, bottom: b.bottom }; };
      return { row: r(row), reason: r(row.querySelector('.queue-reason')), buttons: [...row.querySelectorAll('button')].map(r) };
    });
    check(queued.reason.right - queued.reason.left >= (queued.row.right - queued.row.left) * 0.8 &&
      queued.buttons.length > 0 && queued.buttons.every((b) => b.top >= queued.reason.bottom && inside(b, queued.row)),
    `${colorScheme}: the queue row's reason spans the row, its Retry below it ` +
      `(reason ${Math.round(queued.reason.right - queued.reason.left)} of ${Math.round(queued.row.right - queued.row.left)} px)`);
    await page.locator('#pending-sync-card').screenshot({ path: path.join(artifacts, `sync-partial-390-${colorScheme}.png`) });
  }
  await page.emulateMedia({ colorScheme: null });
  await page.setViewportSize({ width: 1280, height: 900 });

  console.log('a keyboard user on Needs Attention while the ages change');
  // The age a row shows ("age: 6m 40s"), which the server counts on at every read.
  const ageOf = async (sel) => ((await page.textContent(sel)).match(/age: (?:\d+m )?\d+s/) || [''])[0];
  // The focused control as the artist reads it: its label and its row's title.
  const focused = () => page.evaluate(() => {
    const a = document.activeElement;
    const r = a && a.closest('.pending-row');
    return r ? `${r.querySelector('.pending-title').textContent} / ${a.textContent}` : `(focus on ${a ? a.tagName : 'nothing'})`;
  });
  const stormRow = '#failed-drops-list .pending-row:has-text("storm")';
  const controls = [
    [`${tideRow} button:text-is("Retry Sync")`, 'tide', 'Retry Sync'],
    [`${tideRow} button:text-is("Retry Printful")`, 'tide', 'Retry Printful'],
    [`${row} button:text-is("Retry Sync")`, 'Harbour Blue', 'Retry Sync'],
    [`${stormRow} button:text-is("Retry")`, 'storm', 'Retry'],
  ];
  for (const [button, name, label] of controls) {
    await page.focus(button);
    const ages = [await ageOf(tideRow)];
    for (let i = 0; i < 3; i++) {
      // One poll after another until the ageing row shows a new age.
      ages.push(await waitFor(async () => {
        await poll();
        const age = await ageOf(tideRow);
        return age !== ages[ages.length - 1] ? age : null;
      }, `a new age on Copper Tide (after ${ages[ages.length - 1]})`, 30000, 250).catch(() => ages[ages.length - 1]));
    }
    const now = await focused();
    check(new Set(ages).size === 4 && now.startsWith(name) && now.endsWith(`/ ${label}`),
      `${label} on ${name} keeps its focus through three polls (ages ${ages.join(', ')}; focus: ${now})`);
  }

  console.log('a keyboard user on Needs Attention while a row\'s words change');
  const metaOf = (sel) => page.textContent(`${sel} .pending-main > .pending-meta`);
  // Polls until `what` answers true, then says where the focus is.
  const focusAfter = async (what, until) => {
    await waitFor(async () => { await poll(); return until(); }, what, 30000, 250).catch(() => null);
    return focused();
  };
  await page.focus(`${tideRow} button:text-is("Retry Sync")`);
  const retryBefore = await metaOf(tideRow);
  failed[tideId].next_retry = new Date(Date.now() + 75 * 60 * 1000).toISOString();
  writeState('failed_drops.json', failed);
  let got = await focusAfter('the next retry\'s new time', async () => (await metaOf(tideRow)) !== retryBefore);
  check((await metaOf(tideRow)) !== retryBefore && got === 'tide / Retry Sync',
    `Retry Sync keeps its focus when the next retry's time changes (${retryBefore} -> ${await metaOf(tideRow)}; focus: ${got})`);

  const marshRow = '#pending-sync-list .pending-row:has-text("Salt Marsh")';
  const marsh = record('Salt Marsh', { source_filename: 'marsh.tif', sync_timed_out: true, queued_at: now() - 7300 });
  writeState('pending_sync.json', [tideRecord({ sync_timed_out: true, done_ids: [], queued_at: now() - 400 }), marsh]);
  await waitFor(async () => { await poll(); return page.isVisible(`${marshRow} button:text-is("Dismiss")`); }, 'Salt Marsh timed out');
  check((await page.textContent(`${marshRow} .pending-state`)).trim() === 'TIMED OUT', 'a sync that timed out reads TIMED OUT');
  await page.focus(`${marshRow} button:text-is("Dismiss")`);
  // As the worker does at the hard timeout: the record is kept as unfinished, then leaves the queue.
  const unfinished = JSON.parse(fs.readFileSync(path.join(dataDir, 'pending_sync_unfinished.json'), 'utf8'));
  writeState('pending_sync_unfinished.json', [...unfinished,
    { key: 'Salt Marsh', reason: REASON, unfinished_at: now(), record: { ...marsh, sync_timed_out: false } }]);
  writeState('pending_sync.json', [tideRecord({ sync_timed_out: true, done_ids: [], queued_at: now() - 400 })]);
  got = await focusAfter('Salt Marsh unfinished', async () => (await page.textContent(`${marshRow} .pending-state`)).trim() === 'UNFINISHED');
  check((await page.textContent(`${marshRow} .pending-state`)).trim() === 'UNFINISHED' && got === 'Salt Marsh / Dismiss',
    `Dismiss keeps its focus when the row goes from TIMED OUT to UNFINISHED (focus: ${got})`);

  // The sync of the partial drop ends: its row has no Retry Sync any more, the row takes the focus.
  await page.focus(`${tideRow} button:text-is("Retry Sync")`);
  writeState('pending_sync.json', []);
  const onRow = () => page.evaluate(() => {
    const a = document.activeElement;
    return a && a.classList.contains('pending-row') ? a.querySelector('.pending-title').textContent : `(focus on ${a ? a.tagName : 'nothing'})`;
  });
  await waitFor(async () => { await poll(); return !(await page.isVisible(`${tideRow} button:text-is("Retry Sync")`)); },
    'the partial drop without its sync', 30000, 250).catch(() => null);
  got = await onRow();
  check(got === 'tide', `with its Retry Sync gone, the focus is on the drop's row, not the page (${got})`);
  writeState('pending_sync.json', [tideRecord({ sync_timed_out: true, done_ids: [], queued_at: now() - 400 })]);
  await waitFor(async () => { await poll(); return page.isVisible(`${tideRow} button:text-is("Retry Sync")`); }, 'the sync back');

  await page.click(`${tideRow} button:has-text("Retry Sync")`);
  const asked = await waitFor(() => {
    try {
      const s = JSON.parse(fs.readFileSync(path.join(dataDir, 'pending_sync_retry.json'), 'utf8'));
      return (s.titles || []).includes('Copper Tide') ? s : null;
    } catch (e) {
      return null;
    }
  }, 'the sync retry of Copper Tide').then(() => true, () => false);
  check(asked, 'its Retry Sync asks the worker to retry that sync');
  await page.locator('#pending-sync-card').screenshot({ path: path.join(artifacts, 'sync-partial-one-entry.png') });
  await page.screenshot({ path: path.join(artifacts, 'sync-attention.png') });

  const labels = await page.evaluate(() => window.__labels);
  check(!labels.includes('WAITING'), `WAITING was never shown (${JSON.stringify([...new Set(labels)])})`);
  check(!labels.includes('COMPLETE'), 'COMPLETE was never shown');

  console.log('the dashboard opened again, its clock stopped before the first poll, in a browser new to the overlay');
  await page.evaluate(() => localStorage.removeItem('tovrane-first-drop-done'));
  // Whether "Your first drop" is ever shown, however briefly, from the first moment of the page.
  await browser.context.addInitScript(() => document.addEventListener('DOMContentLoaded', () => {
    const overlay = document.getElementById('first-drop-overlay');
    const seen = () => { if (overlay && !overlay.classList.contains('is-hidden')) window.__firstDropShown = true; };
    if (overlay) new MutationObserver(seen).observe(overlay, { attributes: true });
  }));
  await page.clock.install();
  await page.clock.pauseAt(Date.now() + 1000);
  await page.reload();
  const opened = await page.waitForSelector(`${tideRow} button:text-is("Retry Sync")`, { timeout: 25000 })
    .then(() => true, () => false);
  check(opened, 'the partial drop\'s Retry Sync is there as the dashboard opens, before any poll');
  if (opened) {
    const text = (await page.textContent(tideRow)).replace(/\s+/g, ' ');
    check(text.includes('sync timed out') && text.includes('Retry Printful') && text.includes('Dismiss Sync'),
      `with what its sync says (${text})`);
  }
  await page.evaluate(() => refreshQueue());
  check(await page.isHidden('#first-drop-overlay') && !(await page.evaluate(() => window.__firstDropShown)),
    '"Your first drop" does not cover a dashboard that has drops');
}

await runTest(main, () => ({ browser, app, dataDir, artifacts, servers: [sink.server] }));
