// Drives the control panel in Debian's Chromium against the real tovrane program:
// render ("Your first drop" greets the empty data folder, usable by keyboard), switch pages, settings mode with save on blur, a drop of a TIFF master and a
// JPEG preview through the drop zone, the queue, the live log and the pending syncs.
//
//   node control_panel.test.mjs <tovrane binary> <artifact folder>
//
// Exits 77 (skipped) when Chromium or playwright-core is not installed.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  check, failures, finalChecks, launchBrowser, prerequisites, startProgram, startVendorSink, tiffBytes, waitFor,
} from './kit.mjs';

const { binary, artifacts, chromium } = await prerequisites();

// ---------------------------------------------------------------- the program

const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tovrane-browser-data-'));
fs.writeFileSync(path.join(dataDir, 'tovrane_config.json'), JSON.stringify({
  SHOPIFY_STORE: 'demo-store.myshopify.com',
  SHOPIFY_ACCESS_TOKEN: 'shpat_browser_test_token_0001',
  GELATO_API_KEY: 'gelato-browser-test-key-0001',
  GELATO_STORE_ID: 'store-browser-1',
  STORAGE_BACKEND: 'pod',
  ANTHROPIC_ENABLED: false,
  title_mode: 'filename',
  description_mode: 'filename',
  seo_title_mode: 'filename',
  seo_description_mode: 'filename',
  alt_text_mode: 'filename',
  setup_wizard_complete: true,
}, null, 2));
fs.mkdirSync(path.join(dataDir, 'starter_packs'));
fs.writeFileSync(path.join(dataDir, 'starter_packs', 'oil-landscapes.json'), JSON.stringify({
  _starter_pack: 'Oil Landscapes', _description: 'Warm, painterly copy', _version: '1.0', artwork_type: 'painting',
  copy_voice_rules: 'Speak of light.',
}));
const now = Date.now() / 1000;
fs.writeFileSync(path.join(dataDir, 'pending_sync.json'), JSON.stringify([
  { title: 'Dawn, over the hills', expected: 3, existing_ids: [], created_templates: [], description: '', alt_text: '',
    seo_title: '', seo_desc: '', b2_shopify_url: '', metadata: {}, source_filename: 'dawn.tif', archived_path: '',
    tech_specs_nodes: [], done_ids: [11], collection_created: false, collection_id: null, collected_ids: [],
    queued_at: now - 400, social_fired: false, sync_timed_out: true },
], null, 2));

const sink = await startVendorSink();
const sinkBase = `http://127.0.0.1:${sink.server.address().port}`;
let app;
let browser;

async function main() {
  app = await startProgram({ binary, dataDir, artifacts, sinkBase, env: { DRY_RUN: '1' },
    logName: 'tovrane-browser-test.log' });
  const { base } = app;
  browser = await launchBrowser(chromium, base);
  const { page } = browser;

  console.log('render');
  await page.goto(`${base}/`);
  await page.waitForSelector('#page-dashboard.active');
  check(await page.waitForSelector('#first-drop-overlay:not(.is-hidden)').then(() => true, () => false),
    'the first-drop overlay greets a new artist');
  const overlay = await page.textContent('#first-drop-overlay');
  check(overlay.includes('as drafts') && overlay.includes('set each one to Active') && !overlay.includes('are live'),
    `the dialog says the products are drafts and where to publish them (${overlay.replace(/\s+/g, ' ')})`);
  check(await page.evaluate(() => document.getElementById('first-drop-overlay').contains(document.activeElement)),
    'the dialog takes focus when it opens');
  await page.keyboard.press('Tab');
  await page.keyboard.press('Tab');
  await page.keyboard.press('Shift+Tab');
  check(await page.evaluate(() => document.getElementById('first-drop-overlay').contains(document.activeElement)),
    'Tab and Shift+Tab stay inside the dialog');
  await page.keyboard.press('Escape');
  check(await page.isHidden('#first-drop-overlay'), 'Escape closes it');
  check(await page.evaluate(() => !document.getElementById('first-drop-overlay').contains(document.activeElement) &&
    document.activeElement !== document.body), 'focus goes back to the page');
  check(await page.evaluate(() => localStorage.getItem('tovrane-first-drop-done')) === '1',
    'the overlay is remembered (no namespace on the desktop)');
  check(await page.locator('#sidebar svg.icon').count() >= 8 && await page.locator('[data-lucide]').count() === 0,
    'sidebar icons are drawn in-house');
  const inlineWithoutNonce = await page.evaluate(() =>
    [...document.querySelectorAll('script:not([src]), style')].filter((el) => !el.nonce).length);
  check(inlineWithoutNonce === 0, 'every inline script and style carries the nonce');

  console.log('page switching');
  await page.click('.nav-item[data-page="settings"]');
  check(await page.isVisible('#page-settings') && await page.isHidden('#page-dashboard'), 'Backup and Restore shows');
  check(await page.getAttribute('.nav-item[data-page="settings"]', 'class').then((c) => c.includes('active')),
    'its sidebar entry is active');
  check(await page.evaluate(() => localStorage.getItem('tovrane-current-page')) === 'settings', 'the page is remembered');
  await page.click('.nav-item[data-page="dashboard"]');
  check(await page.isVisible('#page-dashboard'), 'back on the Drop Zone');

  console.log('settings mode');
  await page.click('.nav-item[data-args="0"]');
  check(await page.evaluate(() => document.body.classList.contains('settings-mode')), 'settings mode is on');
  check(await page.isVisible('#page-setup'), 'the setup page shows');
  check((await page.textContent('#settings-page-title')).trim() === 'Storefront', 'the title names the entry');
  await page.evaluate(() => {
    // The wizard's own panes fill step-0; a few fields stand in for them here.
    const pane = document.getElementById('step-0');
    pane.classList.add('active');
    pane.insertAdjacentHTML('beforeend',
      '<div class="field"><input id="artist_name" type="text"><input id="thumbnail_enabled" type="checkbox">' +
      '<input id="SHOPIFY_STORE_SELFSERVE" type="text"><input id="SHOPIFY_STORE" type="hidden">' +
      '<input id="GELATO_API_KEY" type="password" placeholder="...0001"></div>');
  });
  const saves = [];
  page.on('request', (req) => {
    if (req.url().endsWith('/api/config/save')) {
      saves.push({ body: req.postDataJSON(), token: req.headers()['x-csrf-token'] });
    }
  });
  const token = await page.getAttribute('meta[name="csrf-token"]', 'content');
  await page.fill('#artist_name', '  Ana  ');
  await page.click('#thumbnail_enabled');
  await page.fill('#SHOPIFY_STORE_SELFSERVE', 'my-shop.myshopify.com');
  await page.click('#GELATO_API_KEY');
  await page.click('#settings-page-title');
  await waitFor(() => saves.length >= 3, 'three blur saves');
  check(JSON.stringify(saves[0].body) === '{"artist_name":"Ana"}', 'a text field saves its trimmed value on blur');
  check(JSON.stringify(saves[1].body) === '{"thumbnail_enabled":true}', 'a checkbox saves a boolean');
  check(JSON.stringify(saves[2].body) === '{"SHOPIFY_STORE":"my-shop.myshopify.com"}', 'the visible shop field saves SHOPIFY_STORE');
  check(await page.inputValue('#SHOPIFY_STORE') === 'my-shop.myshopify.com', 'and mirrors it into the canonical input');
  check(saves.every((s) => s.token === token && token.length > 0), 'every save carries X-CSRF-Token');
  check(!saves.some((s) => 'GELATO_API_KEY' in s.body), 'an untouched secret field sends nothing');
  await page.click('.nav-item[data-page="dashboard"]');
  check(!(await page.evaluate(() => document.body.classList.contains('settings-mode'))), 'a page entry leaves settings mode');

  console.log('delegation');
  const args = await page.evaluate(() => {
    window.__probe = function (...a) { window.__probeArgs = [a[0] === this, ...a.slice(1)]; };
    const b = document.createElement('button');
    b.setAttribute('data-action', '__probe');
    b.setAttribute('data-args', "this, products, '5', true, 7");
    document.body.appendChild(b);
    b.click();
    b.remove();
    return window.__probeArgs;
  });
  check(JSON.stringify(args) === '[true,"products",5,true,7]', 'data-args: this, text, quoted number, boolean, number');

  console.log('needs attention');
  await page.evaluate(() => loadPendingSync());
  await page.waitForSelector('#pending-sync-card:not(.is-hidden)');
  // The record was queued 400 s before the program started; a slow machine adds minutes.
  const ageMatch = (await page.textContent('#pending-sync-list')).match(/1\/3 products synced \(all providers\) · age: (\d+)m/);
  check(ageMatch !== null && Number(ageMatch[1]) >= 6 && Number(ageMatch[1]) < 30,
    'a pending record shows its progress and age');
  const retry = page.waitForRequest((r) => r.url().endsWith('/api/sync/retry'));
  await page.click('#pending-sync-list button:has-text("Retry Sync")');
  check(JSON.stringify((await retry).postDataJSON()) === '{"titles":["Dawn, over the hills"]}',
    'a title with a comma is sent whole');
  await waitFor(async () => (await page.textContent('#toast')).startsWith('Retry queued'), 'the retry toast');
  const sentinel = JSON.parse(fs.readFileSync(path.join(dataDir, 'pending_sync_retry.json'), 'utf8'));
  check(JSON.stringify(sentinel.titles) === '["Dawn, over the hills"]', 'the worker is asked to retry that record');

  console.log('drop a master and its preview');
  const tiff = tiffBytes(64, 48).toString('base64');
  const uploadReply = page.waitForResponse((r) => r.url().endsWith('/api/upload'));
  await page.evaluate(async (tiffB64) => {
    const canvas = document.createElement('canvas');
    canvas.width = 64;
    canvas.height = 48;
    const g = canvas.getContext('2d');
    g.fillStyle = '#b8ff6e';
    g.fillRect(0, 0, 64, 48);
    g.fillStyle = '#0a0a0a';
    g.fillRect(16, 12, 32, 24);
    const jpeg = await new Promise((res) => canvas.toBlob(res, 'image/jpeg', 0.9));
    const tiffBin = Uint8Array.from(atob(tiffB64), (c) => c.charCodeAt(0));
    const dt = new DataTransfer();
    dt.items.add(new File([tiffBin], 'art.tif', { type: 'image/tiff' }));
    dt.items.add(new File([jpeg], 'art.jpg', { type: 'image/jpeg' }));
    const zone = document.getElementById('drop-zone');
    zone.dispatchEvent(new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true }));
    window.__dragOverClass = zone.classList.contains('drag-over');
    zone.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
  }, tiff);
  check(await page.evaluate(() => window.__dragOverClass), 'dragging over highlights the drop zone');
  const reply = await (await uploadReply).json();
  check(JSON.stringify(reply.saved) === '["art.tif","art.jpg"]' && reply.errors.length === 0,
    `the upload saves both files (${JSON.stringify(reply)})`);
  await page.waitForSelector('.queue-row[data-stem="art"]');
  check((await page.textContent('.queue-row[data-stem="art"] .queue-name')) === 'art.tif',
    'one queue row for the artwork, showing the master');
  check(/Accepted 2/.test(await page.textContent('#upload-status')), 'the drop zone reports the accepted files');

  console.log('worker, live log and completion');
  const started = await waitFor(async () => {
    const t = await page.textContent('#toast');
    return /Worker started|already running|Setup not complete|failed/i.test(t) ? t : null;
  }, 'the dashboard to start the worker', 15000);
  check(started.includes('Worker started'), `the dashboard starts the worker (${started})`);
  await page.screenshot({ path: path.join(artifacts, 'dashboard-uploading.png') });
  const pipelineLine = await waitFor(async () => {
    const text = await page.textContent('#log-viewer');
    return /\[pipeline\]\s+\S+\s.*complete/i.test(text) ? text : null;
  }, 'the drop\'s completion line in the live log', 120000, 500).catch((e) => e);
  check(!(pipelineLine instanceof Error), `the completion line arrives in the live log${pipelineLine instanceof Error ? ' (' + pipelineLine.message + ')' : ''}`);
  if (!(pipelineLine instanceof Error)) {
    await waitFor(async () => (await page.locator('.queue-row[data-stem="art"]').count()) === 0,
      'the queue row to complete and leave', 10000).then(() => check(true, 'the queue row turns complete and leaves'),
      (e) => check(false, e.message));
  }
  await page.evaluate(() => document.getElementById('main').scrollTo(0, 0));
  await page.screenshot({ path: path.join(artifacts, 'dashboard.png'), fullPage: false });
  await page.setViewportSize({ width: 800, height: 900 });
  check((await page.locator('#sidebar').boundingBox()).width === 56, 'narrow screens get the icon rail');
  await page.screenshot({ path: path.join(artifacts, 'dashboard-narrow.png') });
  await page.setViewportSize({ width: 1280, height: 900 });

  console.log('backup and restore');
  await page.click('.nav-item[data-page="settings"]');
  const exported = await page.evaluate(async () => (await fetch('/api/voice-config/download')).json());
  check(exported.artist_name === 'Ana' && exported.setup_wizard_complete === true, 'the download holds the settings');
  await page.evaluate(() => { window.__beforeReload = true; });
  const importRequest = page.waitForRequest((r) => r.url().endsWith('/api/voice-config/upload'));
  await page.setInputFiles('#settings-config-upload', {
    name: 'restore.json', mimeType: 'application/json', buffer: Buffer.from(JSON.stringify({ brand_voice: 'Quiet and warm' })),
  });
  const importReq = await importRequest;
  check((importReq.headers()['content-type'] || '').startsWith('multipart/form-data') &&
    importReq.headers()['x-csrf-token'] === token, 'the chosen file is posted as a form with the CSRF token');
  await waitFor(async () => (await page.textContent('#toast')) === 'Settings loaded - reloading...', 'the import toast');
  await page.waitForFunction(() => !window.__beforeReload && document.readyState === 'complete');
  check(page.url() === `${base}/`, 'the settings page reloads the panel');
  await page.waitForSelector('#page-settings.active');
  check((await page.textContent('#page-settings')).includes('restore.json'), 'after the reload the page names the loaded file');

  await page.evaluate(() => {
    // The wizard's voice step holds this grid; it stands in for it here.
    document.getElementById('page-settings').insertAdjacentHTML('beforeend', '<div id="starter-packs-grid"></div>');
    loadStarterPacks();
  });
  await page.waitForSelector('.starter-pack-btn');
  check((await page.textContent('.starter-pack-btn')).startsWith('Oil Landscapes'), 'a starter pack is offered by name');
  await page.evaluate(() => { window.__beforeReload = true; });
  await page.click('.starter-pack-btn');
  await waitFor(async () => (await page.textContent('#toast')) === 'Starter pack loaded - reloading...', 'the pack toast');
  await page.waitForFunction(() => !window.__beforeReload && document.readyState === 'complete');
  check(new URL(page.url()).pathname === '/setup', 'the pack reloads into the setup page');
  const after = await page.evaluate(async () => (await fetch('/api/voice-config/download')).json());
  check(after.brand_voice === 'Quiet and warm' && after.copy_voice_rules === 'Speak of light.',
    'the imported file and the starter pack reached the settings');
}

try {
  await main();
} catch (e) {
  console.log(`FAIL ${e.stack || e}`);
  failures.push(String(e.message || e));
}
if (sink.seen.length) console.log(`vendor calls answered by the local sink: ${sink.seen.length}`);
const exitCode = finalChecks(browser && browser.watch);
if (browser) await browser.close();
if (app) await app.stop();
sink.server.close();
if (exitCode) {
  console.log(`data folder kept at ${dataDir}${app ? ', program log ' + app.logPath : ''}`);
} else {
  fs.rmSync(dataDir, { recursive: true, force: true });
  console.log(`screenshots in ${artifacts}`);
}
process.exit(exitCode);
