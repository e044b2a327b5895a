// The control panel's own limits and a restart, in Debian's Chromium against the real program
// with local stand-ins for Gelato, Printful and Printify: a dozen quick loads of the Print on
// Demand pane ask each provider for its stores once and never blame the providers; a limit the
// panel does reach says it is the panel's (Store boxes, Products); and a setting typed while
// the program is stopped is saved by "Try again" once it runs again without APP_SECRET_KEY
// (new sessions, new CSRF tokens), the page not reloaded.
//
//   node panel_limits_restart.test.mjs <tovrane binary> <artifact folder>
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  check, configuredSettings, launchBrowser, prerequisites, runTest, startProgram, startVendorSink, waitFor,
} from './kit.mjs';
import { startVendorFakes } from './vendor_fakes.mjs';

const { binary, artifacts, chromium } = await prerequisites();

const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tovrane-panel-limits-'));
fs.writeFileSync(path.join(dataDir, 'tovrane_config.json'), JSON.stringify(configuredSettings({
  SHOPIFY_STORE: 'luna-prints.myshopify.com',
  SHOPIFY_ACCESS_TOKEN: 'shpat_panel_limits_token_0001',
  GELATO_API_KEY: 'gelato-panel-limits-key-0001',
  GELATO_STORE_ID: 'gst-1',
  PRINTFUL_TOKEN: 'pf-panel-limits-token-0001',
  PRINTFUL_STORE_ID: '777',
  PRINTIFY_API_KEY: 'py-panel-limits-token-0001',
  PRINTIFY_SHOP_ID: '4242',
  STORAGE_BACKEND: 'b2',
  B2_BUCKET_NAME: 'old-bucket',
}), null, 2));
const stored = () => JSON.parse(fs.readFileSync(path.join(dataDir, 'tovrane_config.json'), 'utf8'));

const sink = await startVendorSink();
const fakes = await startVendorFakes();
const STORE_LISTS = ['GET /v1/stores', 'GET /stores', 'GET /v1/shops.json'];
let app;
let browser;

async function main() {
  const sinkBase = `http://127.0.0.1:${sink.server.address().port}`;
  // Without APP_SECRET_KEY, as the desktop runs by default.
  const env = { DRY_RUN: '1', APP_SECRET_KEY: '' };
  app = await startProgram({ binary, dataDir, artifacts, sinkBase, redirects: fakes.redirects, env,
    logName: 'tovrane-panel-limits-1.log' });
  browser = await launchBrowser(chromium, app.base);
  const { page } = browser;
  await browser.context.addInitScript(() => { try { localStorage.setItem('tovrane-first-drop-done', '1'); } catch (e) { /* */ } });
  const storeReads = () => [fakes.gelato, fakes.printful, fakes.printify].flatMap((f) => f.seen)
    .filter((s) => STORE_LISTS.includes(s)).length;
  const blamesProviders = async () => /requests to the providers|Too many requests/i.test(await page.textContent('body'));

  console.log('a dozen quick loads of the Print on Demand pane');
  await page.goto(`${app.base}/`);
  await page.waitForSelector('#page-dashboard.active');
  await page.click('#sidebar .nav-item[data-action="_navToSettingsStep"][data-args="1"]');
  // Each box has its answer: a list (its entries named), a refusal or a failure.
  const filled = () => page.waitForFunction(() => ['GELATO_STORE_ID', 'PRINTFUL_STORE_ID', 'PRINTIFY_SHOP_ID']
    .every((id) => {
      const el = document.getElementById(id);
      const shown = el && el.selectedOptions[0] ? el.selectedOptions[0].textContent : '';
      const note = document.getElementById(`${id}-status`);
      if (!el || el.hasAttribute('aria-busy')) return false;
      return (shown && shown !== el.value && !/^Saved /.test(shown)) || /^- /.test(shown) ||
        (!!note && /could not be read/.test(note.textContent));
    }), null, { timeout: 20000 });
  await filled();
  let blamed = false;
  for (let i = 0; i < 12; i++) {
    await page.reload();
    await page.waitForSelector('#step-1.active');
    await filled();
    blamed = blamed || await blamesProviders();
  }
  check(!blamed, 'no load blames the providers');
  check(await page.inputValue('#GELATO_STORE_ID') === 'gst-1' && await page.inputValue('#PRINTFUL_STORE_ID') === '777' &&
    await page.inputValue('#PRINTIFY_SHOP_ID') === '4242', 'every load shows the saved stores');
  check(storeReads() === 3, `the providers were asked for their stores once each (${storeReads()} lists read)`);

  // A wait whose end is itself a check, so that the parts after it still run.
  const until = (fn, what) => waitFor(fn, what).then(() => true, () => false);

  console.log('a connection test the panel refuses');
  await page.click('#sidebar .nav-item[data-action="_navToSettingsStep"][data-args="0"]');
  await page.waitForSelector('#step-0.active #btn-test-shopify');
  // The allowance of connection tests spent, each one asking Shopify.
  const tests = await page.evaluate(async () => {
    const statuses = [];
    for (let i = 0; i < 10; i++) {
      const r = await fetch('/api/test-connections', { method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ service: 'shopify', values: {} }) });
      statuses.push(r.status);
    }
    return statuses;
  });
  check(tests.every((s) => s === 200), `ten connection tests answered (${tests})`);
  const shopifyCalls = sink.seen.length;
  await page.click('#btn-test-shopify');
  const testLine = '#shopify-oauth-status-selfserve';
  await until(async () => /^✗/.test(await page.textContent(testLine)), 'the refused test');
  const line = (await page.textContent(testLine)).trim();
  check(/^✗ Not tested: The panel is limiting requests: try again in \d+ s\.$/.test(line),
    `the Test line names the panel and the wait: "${line}"`);
  check(sink.seen.length === shopifyCalls, 'Shopify was not asked');
  await page.click('#sidebar .nav-item[data-action="_navToSettingsStep"][data-args="1"]');
  await page.waitForSelector('#step-1.active');

  console.log('the panel\'s own limit reached');
  // Refreshes ask the providers every time: spend the panel's allowance of provider calls.
  const status = await page.evaluate(async () => {
    let last = 0;
    for (let i = 0; i < 40 && last !== 429; i++) {
      const r = await fetch('/api/gelato-stores', { method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ api_key: '', refresh: true }) });
      last = r.status;
    }
    return last;
  });
  check(status === 429, `the panel limits provider calls at last (${status})`);
  await page.click('#card-gelato [data-action="gelatoStorePicker"][data-args="true"]');
  await until(async () => /could not be read/.test(await page.textContent('#GELATO_STORE_ID-status').catch(() => '')),
    'the refused refresh');
  const said = await page.textContent('#GELATO_STORE_ID-status .picker-status-text').catch(async () =>
    page.$eval('#GELATO_STORE_ID', (el) => el.selectedOptions[0].textContent));
  check(/The panel is limiting requests: try again in \d+ s\./.test(said), `the Store box names the panel's limit: "${said}"`);
  check(await page.inputValue('#GELATO_STORE_ID') === 'gst-1', 'the saved store stays selected');
  check(!(await blamesProviders()), 'nothing on the page blames the providers');

  // Products: the list's own limit of ten reads a minute, then the page.
  await page.evaluate(async () => {
    for (let i = 0; i < 12; i++) await fetch('/api/products/shopify');
  });
  await page.click('#sidebar .nav-item[data-page="products"]');
  await until(async () => /The panel is limiting requests/.test(await page.textContent('#product-grid')), 'the products message');
  const grid = await page.textContent('#product-grid');
  check(/^Products not loaded: The panel is limiting requests: try again in \d+ s\.$/.test(grid.trim()),
    `Products says the panel is limiting: "${grid.trim()}"`);
  await page.screenshot({ path: path.join(artifacts, 'products-limited.png'), fullPage: true });

  console.log('a setting typed while the program is stopped');
  await page.click('#sidebar .nav-item[data-action="_navToSettingsStep"][data-args="3"]');
  await page.waitForSelector('#step-3.active #B2_BUCKET_NAME');
  await app.stop();
  await page.fill('#B2_BUCKET_NAME', 'new-bucket');
  await page.click('#settings-page-title');
  const note = '#B2_BUCKET_NAME-save-error';
  await page.waitForSelector(`${note}:visible`, { timeout: 60000 });
  check((await page.textContent(`${note} .save-error-text`)).startsWith('Not saved: the server could not be reached'),
    'leaving the field while the program is stopped says it was not saved');
  // The same program, the same data folder and address, new sessions.
  app = await startProgram({ binary, dataDir, artifacts, sinkBase, redirects: fakes.redirects, env, port: app.port,
    logName: 'tovrane-panel-limits-2.log' });
  await page.click(`${note} button:has-text("Try again")`);
  const gone = await page.waitForSelector(note, { state: 'detached', timeout: 20000 }).then(() => true, () => false);
  check(gone, `"Try again" after the restart is not refused (${gone ? 'saved' : await page.textContent(note)})`);
  check(stored().B2_BUCKET_NAME === 'new-bucket', `the typed bucket is saved (${stored().B2_BUCKET_NAME})`);
  check(await page.inputValue('#B2_BUCKET_NAME') === 'new-bucket', 'the field still holds what was typed');
  await page.screenshot({ path: path.join(artifacts, 'saved-after-restart.png'), fullPage: true });
}

await runTest(main, () => ({ browser, app, dataDir, artifacts, servers: [sink.server, fakes.gelato.server,
  fakes.printful.server, fakes.printify.server] }));
