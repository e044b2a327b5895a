// The settings panes in Debian's Chromium against the real program, with local stand-ins for
// Gelato, Printful and Printify: a Drop Zone load asks no provider for its stores (the store
// pickers read them when the Print on Demand pane is opened), and a setting left while the
// server cannot be reached, answers 500 or refuses the save says so beside the field, keeps
// what was typed, and is saved once the artist tries again.
//
//   node settings_panes.test.mjs <tovrane binary> <artifact folder>
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  check, configuredSettings, launchBrowser, prerequisites, runTest, startProgram, startVendorSink,
} from './kit.mjs';
import { startVendorFakes } from './vendor_fakes.mjs';

const { binary, artifacts, chromium } = await prerequisites();

const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tovrane-settings-panes-'));
fs.writeFileSync(path.join(dataDir, 'tovrane_config.json'), JSON.stringify(configuredSettings({
  SHOPIFY_STORE: 'luna-prints.myshopify.com',
  SHOPIFY_ACCESS_TOKEN: 'shpat_settings_panes_token_0001',
  GELATO_API_KEY: 'gelato-settings-panes-key-0001',
  GELATO_STORE_ID: 'gst-1',
  PRINTFUL_TOKEN: 'pf-settings-panes-token-0001',
  PRINTFUL_STORE_ID: '777',
  PRINTIFY_API_KEY: 'py-settings-panes-token-0001',
  PRINTIFY_SHOP_ID: '4242',
  STORAGE_BACKEND: 'b2',
  B2_BUCKET_NAME: 'old-bucket',
  artist_name: 'Ana',
  // Generated copy on: the Copy and Data pane shows the voice sources with the artist's name.
  ANTHROPIC_ENABLED: true,
  ANTHROPIC_API_KEY: 'sk-ant-settings-panes-key-0001',
}), null, 2));
const stored = () => JSON.parse(fs.readFileSync(path.join(dataDir, 'tovrane_config.json'), 'utf8'));

const sink = await startVendorSink();
const fakes = await startVendorFakes();
let app;
let browser;

const PICKER_ROUTES = ['/api/gelato-stores', '/api/printful-stores', '/api/printify-shops'];
const STORE_LISTS = ['GET /v1/stores', 'GET /stores', 'GET /v1/shops.json'];

async function main() {
  app = await startProgram({ binary, dataDir, artifacts, sinkBase: `http://127.0.0.1:${sink.server.address().port}`,
    redirects: fakes.redirects, env: { DRY_RUN: '1' }, logName: 'tovrane-settings-panes.log' });
  browser = await launchBrowser(chromium, app.base);
  const { page } = browser;
  await browser.context.addInitScript(() => { try { localStorage.setItem('tovrane-first-drop-done', '1'); } catch (e) { /* */ } });
  const shot = (name) => page.screenshot({ path: path.join(artifacts, `${name}.png`), fullPage: true });
  const pickerCalls = [];
  page.on('request', (req) => {
    const p = new URL(req.url()).pathname;
    if (PICKER_ROUTES.includes(p)) pickerCalls.push(p);
  });
  const vendorStoreCalls = () => [fakes.gelato, fakes.printful, fakes.printify]
    .flatMap((f) => f.seen).filter((s) => STORE_LISTS.includes(s));
  const settle = async () => {
    await page.waitForLoadState('networkidle').catch(() => {});
    await page.waitForTimeout(1500);
  };

  console.log('Drop Zone loads');
  for (let i = 0; i < 3; i++) {
    await page.goto(`${app.base}/`);
    await page.waitForSelector('#page-dashboard.active #drop-zone');
    await settle();
  }
  check(pickerCalls.length === 0, `three Drop Zone loads call no store picker (${pickerCalls.join(', ') || 'none'})`);
  check(vendorStoreCalls().length === 0, `and no provider is asked for its stores (${vendorStoreCalls().join(', ') || 'none'})`);

  console.log('Print on Demand pane');
  await page.click('#sidebar .nav-item[data-action="_navToSettingsStep"][data-args="1"]');
  await page.waitForSelector('#step-1.active');
  const filled = await page.waitForSelector('#GELATO_STORE_ID option[value="gst-1"]', { state: 'attached', timeout: 60000 })
    .then(() => true, () => false);
  await settle();
  check(filled && await page.$eval('#GELATO_STORE_ID', (el) => el.selectedOptions[0].textContent) === 'Gallery <Store>',
    'opening the pane fills the Gelato store picker ("Gallery <Store>")');
  check(await page.$eval('#PRINTFUL_STORE_ID', (el) => el.value) === '777'
    && await page.$eval('#PRINTIFY_SHOP_ID', (el) => el.value) === '4242',
  'and selects the saved Printful store and Printify shop');
  check(PICKER_ROUTES.every((r) => pickerCalls.filter((c) => c === r).length === 1),
    `each picker asks once when the pane opens (${pickerCalls.join(', ')})`);

  console.log('failed saves');
  await page.click('#sidebar .nav-item[data-action="_navToSettingsStep"][data-args="3"]');
  await page.waitForSelector('#step-3.active #B2_BUCKET_NAME');
  // How each save fails, and what the artist reads beside the field.
  const failures = [
    { what: 'the server cannot be reached', fail: (route) => route.abort('connectionrefused'),
      says: 'Not saved: the server could not be reached' },
    { what: 'the server answers 500', fail: (route) => route.fulfill({ status: 500, contentType: 'text/plain', body: 'Internal Server Error' }),
      says: 'Not saved: the server answered 500' },
    { what: 'the save is refused', fail: (route) => route.fulfill({ status: 429, contentType: 'application/json',
      body: JSON.stringify({ ok: false, error: 'Rate limit exceeded. Try again in a minute.' }) }),
    says: 'Not saved: Rate limit exceeded. Try again in a minute.' },
  ];
  const leave = async (field, value) => {
    await page.fill(field, value);
    await page.click('#settings-page-title');
  };
  const cases = [
    { name: 'bucket name', step: 3, note: '#B2_BUCKET_NAME-save-error', field: '#B2_BUCKET_NAME',
      key: 'B2_BUCKET_NAME', before: 'old-bucket', after: 'new-bucket',
      enter: () => leave('#B2_BUCKET_NAME', 'new-bucket') },
    { name: 'storage choice', step: 3, note: '#storage-backend-radios-save-error',
      key: 'STORAGE_BACKEND', before: 'b2', after: 'r2',
      enter: () => page.check('input[name="STORAGE_BACKEND"][value="r2"]') },
    { name: 'artist name', step: 4, note: '#artist_name-save-error', field: '#artist_name',
      key: 'artist_name', before: 'Ana', after: 'Ana Marsh',
      enter: async () => {
        await page.click('#vs-identity-tab');
        await leave('#artist_name', 'Ana Marsh');
      } },
  ];
  for (const [i, c] of cases.entries()) {
    const how = failures[i];
    await page.click(`#sidebar .nav-item[data-action="_navToSettingsStep"][data-args="${c.step}"]`);
    await page.waitForSelector(`#step-${c.step}.active`);
    await page.route('**/api/config/save', how.fail);
    await c.enter();
    const shown = await page.waitForSelector(`${c.note}:visible`, { timeout: 30000 }).then(() => true, () => false);
    // The Copy pane also saves its fields together 800 ms after the last one is left.
    await page.waitForTimeout(1200);
    const said = shown ? await page.textContent(`${c.note} .save-error-text`) : '';
    check(shown && said.startsWith(how.says), `${c.name}, when ${how.what}: "${said}" beside the field`);
    if (c.field) {
      check(await page.inputValue(c.field) === c.after, `the ${c.name} keeps what was typed`);
      check((await page.getAttribute(c.field, 'aria-describedby') || '').split(' ').includes(c.note.slice(1)),
        `the ${c.name} field is described by its note`);
    }
    check(stored()[c.key] === c.before, `nothing was stored yet (${c.key} = ${stored()[c.key]})`);
    if (i === 0) await shot('settings-save-failed');
    await page.unroute('**/api/config/save');
    await page.click(`${c.note} button:has-text("Try again")`);
    const gone = await page.waitForSelector(c.note, { state: 'detached', timeout: 30000 }).then(() => true, () => false);
    check(gone && stored()[c.key] === c.after, `Try again saves the ${c.name} (${c.key} = ${stored()[c.key]}) and clears the note`);
  }
  await shot('settings-save-retried');
}

await runTest(main, () => ({ browser, app, dataDir, artifacts, servers: [sink.server, fakes.gelato.server,
  fakes.printful.server, fakes.printify.server] }));
