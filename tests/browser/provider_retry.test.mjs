// A drop that completed without one provider's products, tried as an artist would in Chromium
// against the real program and its real worker: the dashboard names the provider that failed
// with the vendor's reason and says that it alone is tried again; a Retry while Printful answers
// 500 sends the create once (it may have been made all the same, so it is looked for, never sent
// again by that run) and tells the artist the product, the vendor and what happens next (the
// request path and status go to the worker's log only); Retry Printful once Printful works makes
// the worker look the product up and create only that one product; the row then leaves.
//
//   node provider_retry.test.mjs <tovrane binary> <artifact folder>
//
// The drop's record in failed_drops.json and drop_outcomes.json is written as the drop worker
// writes one for a completed drop whose Printful create failed with a 500. Printful is a
// small local fake; every other vendor address goes to the test's sink.
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import {
  check, launchBrowser, prerequisites, runTest, startProgram, startVendorSink, tiffBytes, waitFor,
} from './kit.mjs';

const { binary, artifacts, chromium } = await prerequisites();

// Printful: product search, file registration by address, sync product creation (which answers
// 500 while `failCreates.left` is above 0).
const failCreates = { left: 0 };
function startPrintful() {
  const seen = [];
  const products = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      const url = new URL(req.url, 'http://fake');
      seen.push(`${req.method} ${url.pathname}`);
      const reply = (status, payload) => {
        res.writeHead(status, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(payload));
      };
      if (req.headers.authorization !== 'Bearer pf-browser-token') return reply(401, { error: 'unauthorized' });
      if (req.method === 'GET' && url.pathname === '/store/products') {
        return reply(200, { code: 200, result: products.map((p) => ({ id: p.id, name: p.name, external_id: p.external_id })) });
      }
      if (req.method === 'POST' && url.pathname === '/files') return reply(200, { code: 200, result: { id: 901, preview_url: '' } });
      if (req.method === 'POST' && url.pathname === '/store/products' && failCreates.left > 0) {
        failCreates.left -= 1;
        return reply(500, { error: { message: 'Printful is down' } });
      }
      if (req.method === 'POST' && url.pathname === '/store/products') {
        const sent = JSON.parse(body || '{}');
        const product = { id: 7000 + products.length, name: sent.sync_product && sent.sync_product.name, external_id: `ext-${products.length}` };
        products.push(product);
        return reply(200, { code: 200, result: product });
      }
      return reply(404, { error: 'not found' });
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => {
    resolve({ server, seen, products, base: `http://127.0.0.1:${server.address().port}` });
  }));
}

const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tovrane-browser-provider-retry-'));
fs.writeFileSync(path.join(dataDir, 'tovrane_config.json'), JSON.stringify({
  SHOPIFY_STORE: 'demo-store.myshopify.com',
  SHOPIFY_ACCESS_TOKEN: 'shpat_browser_test_token_0003',
  PRINTFUL_TOKEN: 'pf-browser-token',
  PRINTFUL_STORE_ID: '777',
  STORAGE_BACKEND: 'pod',
  ANTHROPIC_ENABLED: false,
  title_mode: 'filename',
  description_mode: 'filename',
  seo_title_mode: 'filename',
  seo_description_mode: 'filename',
  alt_text_mode: 'filename',
  setup_wizard_complete: true,
}, null, 2));
fs.writeFileSync(path.join(dataDir, 'printful_templates.json'), JSON.stringify([
  { name: 'Poster', enabled: true, catalog_variant_ids: [4011], retail_price: '39.00' }]));
const archive = path.join(dataDir, 'archive', 'master');
fs.mkdirSync(archive, { recursive: true });
fs.writeFileSync(path.join(archive, 'dusk.tif'), tiffBytes(64, 48));
fs.writeFileSync(path.join(archive, 'dusk.jpg'), tiffBytes(64, 48));
// What failed, as the worker tells the artist: the product, the vendor and what to do next.
const REASON = 'Poster: Printful had a fault on its side (Printful said: Printful is down) - it is tried again later ' +
  'by itself, or press Retry once Printful works again';
fs.writeFileSync(path.join(dataDir, 'failed_drops.json'), JSON.stringify({
  dusk: {
    failures: 1, next_retry: new Date(Date.now() + 30 * 60 * 1000).toISOString(), reason: `Printful (${REASON})`,
    files: [], providers: ['printful'],
    drop: {
      title: 'Harbour Blue', source_filename: 'dusk.tif', archived_master: path.join(archive, 'dusk.tif'),
      archived_preview: path.join(archive, 'dusk.jpg'), drop_date: '2026-12-15', drop_time: '10:00:00',
      metadata: { title: 'Harbour Blue', description: 'Boats at dusk.', seo_title: 'Harbour Blue Art Print',
        b2_printful_png_url: 'https://f001.backblazeb2.com/file/art-bucket/printful/dusk.png',
        b2_shopify_url: 'https://f001.backblazeb2.com/file/art-bucket/shopify/dusk.png' },
      last_tags: ['src:dusk', 'artwork:harbour-blue'], exif_tags: [], tech_specs_nodes: [],
    },
  },
}, null, 2));
fs.writeFileSync(path.join(dataDir, 'drop_outcomes.json'), JSON.stringify({
  dusk: { title: 'Harbour Blue', result: 'partial', at: new Date().toISOString(),
    providers: { gelato: { state: 'created', count: 2 }, printful: { state: 'failed', reason: REASON } } },
}, null, 2));

const sink = await startVendorSink();
const printful = await startPrintful();
let app;
let browser;

async function main() {
  app = await startProgram({ binary, dataDir, artifacts, sinkBase: `http://127.0.0.1:${sink.server.address().port}`,
    redirects: { 'api.printful.com': printful.base }, logName: 'tovrane-provider-retry.log' });
  const { base } = app;
  browser = await launchBrowser(chromium, base);
  const { page } = browser;
  await page.goto(`${base}/`);
  if (await page.isVisible('#first-drop-overlay')) await page.keyboard.press('Escape');

  console.log('the partial drop names the provider that failed and why');
  const row = '.queue-row[data-stem="dusk"]';
  await page.waitForSelector(`${row}[data-stage="partial"]`, { timeout: 60000 });
  const text = await page.textContent(row);
  check(text.includes(`Printful: failed - ${REASON}`) && text.includes('Gelato: 2 created'),
    `the row shows the vendor's reason and what was made (${text})`);
  check(text.includes('only Printful is tried again'), 'and that Printful alone is tried again');
  check(printful.seen.length === 0 || printful.seen.every((r) => r !== 'POST /store/products'),
    'nothing was made before the retry');

  console.log('Retry Printful while Printful still fails');
  // The create answers 500: it is looked for, not sent again, and the worker's own account of it
  // reaches the row and Needs Attention in the artist's words, and the request path and status
  // only its log.
  failCreates.left = 1;
  const outcomeAt = () => {
    const o = JSON.parse(fs.readFileSync(path.join(dataDir, 'drop_outcomes.json'), 'utf8')).dusk;
    return o ? String(o.at) : '';
  };
  const firstAt = outcomeAt();
  await page.click(`${row} button:has-text("Retry Printful")`);
  const failedAgain = await waitFor(() => outcomeAt() !== firstAt && failCreates.left === 0,
    'the worker to try Printful again', 120000, 500).then(() => true, () => false);
  check(failedAgain, 'the retry asked Printful and failed');
  const creates = () => printful.seen.filter((r) => r === 'POST /store/products').length;
  check(creates() === 1, `the create was sent once (${creates()})`);
  await waitFor(async () => (await page.getAttribute(row, 'data-stage')) === 'partial', 'the row to read partial again', 30000)
    .catch(() => {});
  const again = await page.textContent(row);
  const attention = await waitFor(async () => {
    const t = await page.textContent('#failed-drops-list');
    return t.includes('dusk') || t.includes('Harbour Blue') ? t : '';
  }, 'Needs Attention to list the drop', 30000).catch(() => '');
  const fromWorker = /Poster: Printful had a fault on its side \(Printful said: Printful is down\) - whether it was made is not known yet, so it was not sent again; the next try looks it up first and makes it only if it is still missing/;
  check(fromWorker.test(again) && !/\/store\/products|HTTP 500|all retries/.test(again),
    `the row names the product, the vendor and what to do, without the request path (${again})`);
  check(fromWorker.test(attention) && !/\/store\/products|HTTP 500|all retries/.test(attention),
    `Needs Attention says the same (${attention})`);
  const workerLog = fs.readFileSync(path.join(dataDir, 'worker.log'), 'utf8');
  check(/POST \/store\/products did not appear by its deadline \(HTTP 500: .*Printful is down/.test(workerLog),
    'the request path and status are in the worker log');

  console.log('Retry Printful');
  await page.click(`${row} button:has-text("Retry Printful")`);
  await page.waitForSelector(`${row}[data-stage="queued"]`, { timeout: 30000 })
    .then(() => check(true, 'the row shows the retry at once'), () => check(false, 'the row shows the retry at once'));
  const outcome = await waitFor(() => {
    const o = JSON.parse(fs.readFileSync(path.join(dataDir, 'drop_outcomes.json'), 'utf8')).dusk;
    return o && o.result === 'complete' ? o : null;
  }, 'the worker to retry Printful', 120000, 500).catch((e) => e);
  check(!(outcome instanceof Error), `the retry completes the drop${outcome instanceof Error ? ' (' + outcome.message + ')' : ''}`);
  check(printful.products.length === 1 && printful.products[0].name === 'Harbour Blue | Poster',
    `the retry created only Printful's product (${JSON.stringify(printful.products)})`);
  const lookup = printful.seen.indexOf('GET /store/products');
  const create = printful.seen.indexOf('POST /store/products');
  check(lookup >= 0 && lookup < create, `it looked the product up before making it (${printful.seen.join(', ')})`);
  check(!sink.seen.some((r) => /gelatoapis|printify/.test(r)), 'no other provider was asked for anything');
  await waitFor(async () => (await page.locator(row).count()) === 0, 'the row to leave', 30000)
    .then(() => check(true, 'the row leaves once nothing is left to retry'), (e) => check(false, e.message));
  check(!(await page.textContent('#failed-drops-list')).includes('dusk'), 'and Needs Attention no longer lists it');
  await page.screenshot({ path: path.join(artifacts, 'provider-retry.png') });
}

await runTest(main, () => ({ browser, app, dataDir, artifacts, servers: [sink.server, printful.server] }));
