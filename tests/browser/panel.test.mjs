// Drives the control panel in Debian's Chromium against the real tovrane program:
// render, switch pages, settings mode with save on blur, a drop of a TIFF master and a
// JPEG preview through the drop zone, the queue, the live log and the pending syncs.
//
//   node panel.test.mjs <tovrane binary> <artifact folder>
//
// Exits 77 (skipped) when Chromium or playwright-core is not installed.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const SKIP = 77;
const binary = process.argv[2] || process.env.TOVRANE_BINARY;
const artifacts = process.argv[3] || process.env.TOVRANE_BROWSER_ARTIFACTS || os.tmpdir();
const chromiumPath = process.env.CHROMIUM_PATH || '/usr/bin/chromium';

function skip(why) {
  console.log(`SKIP: ${why}`);
  process.exit(SKIP);
}

if (!binary || !fs.existsSync(binary)) skip(`tovrane binary not found (${binary})`);
if (!fs.existsSync(chromiumPath)) skip(`no Chromium at ${chromiumPath}`);
let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch (e) {
  skip('playwright-core is not installed (run npm install in tests/browser)');
}

// ---------------------------------------------------------------- helpers

const failures = [];
function check(ok, what) {
  if (ok) {
    console.log(`  ok   ${what}`);
  } else {
    console.log(`  FAIL ${what}`);
    failures.push(what);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

async function waitFor(fn, what, timeoutMs = 20000, everyMs = 100) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await new Promise((r) => setTimeout(r, everyMs));
  }
  throw new Error(`timed out waiting for ${what}${last instanceof Error ? ': ' + last.message : ''}`);
}

// A baseline uncompressed RGB TIFF of w x h pixels.
function tiffBytes(w, h) {
  const entries = 10;
  const ifdOffset = 8;
  const ifdSize = 2 + entries * 12 + 4;
  const bitsOffset = ifdOffset + ifdSize;
  const dataOffset = bitsOffset + 6;
  const dataSize = w * h * 3;
  const buf = Buffer.alloc(dataOffset + dataSize);
  buf.write('II', 0, 'latin1');
  buf.writeUInt16LE(42, 2);
  buf.writeUInt32LE(ifdOffset, 4);
  buf.writeUInt16LE(entries, ifdOffset);
  const tags = [
    [256, 3, 1, w], [257, 3, 1, h], [258, 3, 3, bitsOffset], [259, 3, 1, 1], [262, 3, 1, 2],
    [273, 4, 1, dataOffset], [277, 3, 1, 3], [278, 3, 1, h], [279, 4, 1, dataSize], [284, 3, 1, 1],
  ];
  tags.forEach(([tag, type, count, value], i) => {
    const at = ifdOffset + 2 + i * 12;
    buf.writeUInt16LE(tag, at);
    buf.writeUInt16LE(type, at + 2);
    buf.writeUInt32LE(count, at + 4);
    if (type === 3 && count === 1) buf.writeUInt16LE(value, at + 8);
    else buf.writeUInt32LE(value, at + 8);
  });
  buf.writeUInt32LE(0, ifdOffset + 2 + entries * 12);
  for (let i = 0; i < 3; i++) buf.writeUInt16LE(8, bitsOffset + i * 2);
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const p = dataOffset + (y * w + x) * 3;
      buf[p] = (x * 255) / w;
      buf[p + 1] = 120;
      buf[p + 2] = (y * 255) / h;
    }
  }
  return buf;
}

// Every vendor address points here, so nothing can leave the machine.
function startVendorSink() {
  const seen = [];
  const server = http.createServer((req, res) => {
    seen.push(`${req.method} ${req.headers['x-forwarded-host'] || ''}${req.url}`);
    req.resume();
    req.on('end', () => {
      res.writeHead(503, { 'Content-Type': 'application/json' });
      res.end('{"error":"vendor unavailable in tests"}');
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, seen })));
}

// ---------------------------------------------------------------- the program

const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tovrane-browser-data-'));
const profileDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tovrane-browser-profile-'));
fs.mkdirSync(artifacts, { recursive: true });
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
const vendorHosts = ['*.myshopify.com', 'ecommerce.gelatoapis.com', 'order.gelatoapis.com', 'product.gelatoapis.com',
  'api.printful.com', 'api.printify.com', 'api.anthropic.com', 'api.openai.com', 'api.backblazeb2.com',
  '*.backblazeb2.com', 'api.resend.com', 'discord.com'];
const port = await freePort();
const base = `http://127.0.0.1:${port}`;
const logPath = path.join(artifacts, 'tovrane-browser-test.log');
const log = fs.createWriteStream(logPath);
const app = spawn(binary, [], {
  cwd: dataDir,
  env: {
    ...process.env,
    TOVRANE_DATA_DIR: dataDir,
    HOST: '127.0.0.1',
    PORT: String(port),
    TOVRANE_NO_BROWSER: '1',
    DRY_RUN: '1',
    TOVRANE_HTTP_REDIRECTS: vendorHosts.map((h) => `${h}=${sinkBase}`).join(';'),
  },
  stdio: ['ignore', 'pipe', 'pipe'],
});
app.stdout.pipe(log);
app.stderr.pipe(log);
let appExited = null;
app.on('exit', (code, signal) => { appExited = { code, signal }; });

let context;
const pageErrors = [];
const cspViolations = [];
const consoleErrors = [];
const outsideRequests = [];

async function main() {
  await waitFor(async () => {
    if (appExited) throw new Error(`tovrane exited early (${JSON.stringify(appExited)}); see ${logPath}`);
    const r = await fetch(`${base}/health`);
    return r.ok;
  }, 'the web process to answer /health', 30000, 200);

  context = await chromium.launchPersistentContext(profileDir, {
    executablePath: chromiumPath,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
    viewport: { width: 1280, height: 900 },
  });
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error(`CSP violation: ${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  const page = context.pages()[0] || (await context.newPage());
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  page.on('console', (msg) => {
    if (msg.type() !== 'error') return;
    const text = msg.text();
    if (/Content Security Policy|CSP violation/i.test(text)) cspViolations.push(text);
    else consoleErrors.push(text);
  });
  page.on('request', (req) => {
    const url = req.url();
    if (/^(data|blob):/.test(url)) return;
    if (!url.startsWith(base)) outsideRequests.push(url);
  });

  console.log('render');
  await page.goto(`${base}/`);
  await page.waitForSelector('#page-dashboard.active');
  check(await page.isVisible('#first-drop-overlay'), 'the first-drop overlay greets a new artist');
  await page.click('text=Got it - let\'s drop!');
  check(await page.isHidden('#first-drop-overlay'), 'the overlay closes');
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
  check((await page.textContent('#pending-sync-list')).includes('1/3 products synced (all providers) · age: 6m'),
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

let exitCode = 0;
try {
  await main();
} catch (e) {
  console.log(`FAIL ${e.stack || e}`);
  failures.push(String(e.message || e));
}
check(pageErrors.length === 0, `no script errors ${pageErrors.length ? JSON.stringify(pageErrors) : ''}`);
check(cspViolations.length === 0, `no CSP violations ${cspViolations.length ? JSON.stringify(cspViolations) : ''}`);
check(outsideRequests.length === 0, `nothing is loaded from outside ${outsideRequests.length ? JSON.stringify(outsideRequests) : ''}`);
if (consoleErrors.length) console.log(`console errors (not failures): ${JSON.stringify(consoleErrors)}`);
if (sink.seen.length) console.log(`vendor calls answered by the local sink: ${sink.seen.length}`);

try { if (context) await context.close(); } catch { /* closing */ }
app.kill('SIGTERM');
await new Promise((r) => { if (appExited) r(); else { app.once('exit', r); setTimeout(r, 10000); } });
sink.server.close();
fs.rmSync(profileDir, { recursive: true, force: true });
if (failures.length) {
  console.log(`\n${failures.length} check(s) failed; data folder kept at ${dataDir}, program log ${logPath}`);
  exitCode = 1;
} else {
  fs.rmSync(dataDir, { recursive: true, force: true });
  console.log(`\nall checks passed; screenshots in ${artifacts}`);
}
process.exit(exitCode);
