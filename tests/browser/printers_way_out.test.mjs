// The ways out the setup wizard names work, in Debian's Chromium against the real program:
// Test beside the Shopify and B2 fields says in words what a refused key and a fault on the
// vendor's side mean, with no status; on the Printers step, with Gelato's list loaded and
// Printify's shop list failing, a mouse click on the Try again that Continue's message names
// reaches the button while the message shows, and clearing the Printify token (typed and then
// emptied, or a saved one after a reload through the line under its field) lets Continue go on
// with Gelato and removes that token. At 390 px a saved store that a loaded list does not hold is
// named in full on the line under its box.
//
//   node printers_way_out.test.mjs <tovrane binary> <artifact folder>
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  check, configuredSettings, launchBrowser, prerequisites, runTest, startProgram, startVendorSink, waitFor, writeStateFile,
} from './kit.mjs';
import { GELATO_TEMPLATE_ID, serve, startVendorFakes } from './vendor_fakes.mjs';

const { binary, artifacts, chromium } = await prerequisites();

const PRINTIFY_TOKEN = 'py-way-out-token-0001';
const LONG_STORE = '12345678901234567890';
const settings = (extra = {}) => ({
  ...configuredSettings({
    setup_wizard_complete: false,
    STORAGE_BACKEND: 'b2',
    B2_KEY_ID: '000123456789',
    B2_APP_KEY: 'K004-way-out-application-key-0001',
    B2_BUCKET_NAME: 'prints',
    B2_BUCKET_ID: 'bucket-1',
    B2_ENDPOINT: 's3.us-west-004.backblazeb2.com',
    SHOPIFY_STORE: 'luna-prints.myshopify.com',
    SHOPIFY_ACCESS_TOKEN: 'shpat_way_out_token_0001',
    GELATO_API_KEY: 'gelato-way-out-key-0001',
    GELATO_STORE_ID: 'gst-1',
    // A Printify token saved as the artist typed it, its shop never listed.
    PRINTIFY_API_KEY: PRINTIFY_TOKEN,
  }),
  ...extra,
});
const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tovrane-printers-way-out-'));
writeStateFile(dataDir, 'tovrane_config.json', settings());
writeStateFile(dataDir, 'templates.json', [{ name: 'Museum Poster', gelato_id: GELATO_TEMPLATE_ID, enabled: true }]);
const stored = () => JSON.parse(fs.readFileSync(path.join(dataDir, 'tovrane_config.json'), 'utf8'));

// Shopify's shop, B2's account authorisation and Printify's shop list answer what the test says.
const answer = { shop: 401, b2: 401, shops: 500 };
const shop = await serve([['GET', /^\/admin\/api\/[^/]+\/shop\.json$/, () => [answer.shop, { errors: 'upstream said no' }]]]);
const b2 = await serve([['GET', /^\/b2api\/v2\/b2_authorize_account$/, () => [answer.b2, { code: 'nope', status: answer.b2 }]]]);
const printify = await serve([['GET', /^\/v1\/shops\.json$/, () => [answer.shops, { error: 'upstream exploded' }]]]);
const fakes = await startVendorFakes();
const sink = await startVendorSink();
let app;
let browser;

// A text an artist reads: no status number, no "HTTP".
const inWords = (text) => !/HTTP|\b[1-5]\d\d\b/.test(text);

async function main() {
  app = await startProgram({ binary, dataDir, artifacts, sinkBase: `http://127.0.0.1:${sink.server.address().port}`,
    redirects: { 'ecommerce.gelatoapis.com': fakes.gelato.base, 'api.printify.com': printify.base,
      '*.myshopify.com': shop.base, 'api.backblazeb2.com': b2.base },
    env: { DRY_RUN: '1' }, logName: 'tovrane-printers-way-out.log' });
  browser = await launchBrowser(chromium, app.base, { viewport: { width: 1366, height: 900 } });
  const { page } = browser;
  // The wizard's saves under way: the test writes the settings file itself only once none is left.
  let saving = 0;
  const isSave = (r) => r.method() === 'POST' && new URL(r.url()).pathname.startsWith('/api/');
  page.on('request', (r) => { if (isSave(r)) saving += 1; });
  for (const done of ['requestfinished', 'requestfailed']) page.on(done, (r) => { if (isSave(r)) saving -= 1; });
  const toastText = () => page.textContent('#toast');
  const activePane = () => page.evaluate(() => document.querySelector('#page-setup .wizard-pane.active')?.id || '');
  const shot = (name) => page.screenshot({ path: path.join(artifacts, `${name}.png`), fullPage: true });

  await page.goto(`${app.base}/?fresh=1`);
  await page.waitForSelector('#step-preflight.active');
  await page.click('#btn-start-wizard');
  await page.waitForSelector('#step-0.active');

  console.log('Test under a refused key and a fault on the vendor\'s side');
  // Each pane's Test button, with what it must say for each answer of its service.
  const tests = [
    { pane: 0, name: 'Shopify', answer: 'shop', button: '#btn-test-shopify', status: '#shopify-oauth-status-selfserve', says: {
      401: '✗ Test failed: Shopify rejected your access token. Check that it\'s correct.',
      403: '✗ Test failed: Shopify refused your access token. Check that it\'s correct and that it has the access Tovrane needs.',
      500: '✗ Test failed: Shopify had a fault on its side. Try again in a few minutes.' } },
    { pane: 3, name: 'B2', answer: 'b2', button: '#btn-test-b2', status: '#b2-test-status', says: {
      401: '✗ Test failed: Backblaze rejected your Key ID and Application Key. Check that they\'re correct.',
      500: '✗ Test failed: Backblaze had a fault on its side. Try again in a few minutes.' } },
  ];
  for (const t of tests) {
    await page.waitForSelector(`#step-${t.pane}.active`);
    for (const [status, want] of Object.entries(t.says)) {
      answer[t.answer] = Number(status);
      await page.click(t.button);
      await waitFor(async () => (await page.textContent(t.status)).startsWith('✗'), `the ${t.name} test`);
      const said = await page.textContent(t.status);
      check(said === want && inWords(said), `${t.name} answering ${status}: "${said}"`);
    }
    await page.click(`#step-${t.pane} [data-action="wizardNext"]`);
  }
  await page.waitForSelector('#step-1.active');

  console.log('Printers: Gelato loaded, the Printify shop list failing');
  check(!(await page.isVisible('#btn-save-printers')), 'the settings-only Save templates button stays hidden in the wizard');
  // What the line under the shop box says now ('' while there is none: never waits for one).
  const shopNote = () => page.$eval('#PRINTIFY_SHOP_ID-status .picker-status-text', (el) => el.textContent).catch(() => '');
  const shopBusy = () => page.$eval('#PRINTIFY_SHOP_ID', (el) => el.hasAttribute('aria-busy'));
  await waitFor(async () => (await shopNote()).includes('could not be read') && !(await shopBusy()), 'the shop list to fail');
  await waitFor(async () => (await page.inputValue('#GELATO_STORE_ID')) === 'gst-1' &&
    !(await page.$eval('#GELATO_STORE_ID', (el) => el.hasAttribute('aria-busy'))), 'the Gelato stores');
  const failedNote = await shopNote();
  check(failedNote === 'The Printify shop list could not be read: Printify had a fault on its side. Try again in a few ' +
    'minutes.', `the box says what the failure means: "${failedNote}"`);

  // Continue names Try again and puts the focus on it; while its message shows, a mouse click on
  // the button's centre reaches the button and asks Printify again.
  const shopAsks = () => printify.seen.filter((s) => s.startsWith('GET /v1/shops.json')).length;
  await page.click('#step-1 [data-action="wizardNext"]');
  const refusal = await toastText();
  check(refusal === `${failedNote} Press Try again, or clear the ` +
    'Printify API token to continue with another provider.', `Continue names the way out: "${refusal}"`);
  // The artist reads the message first: it has finished coming in.
  await page.waitForFunction(() => {
    const el = document.getElementById('toast');
    const t = getComputedStyle(el).transform;
    return el.classList.contains('show') && (t === 'none' || t === 'matrix(1, 0, 0, 1, 0, 0)') && getComputedStyle(el).opacity === '1';
  });
  const place = await page.evaluate(() => {
    const again = document.querySelector('#PRINTIFY_SHOP_ID-status .picker-retry');
    const b = again.getBoundingClientRect();
    const t = document.getElementById('toast').getBoundingClientRect();
    const x = b.left + b.width / 2;
    const y = b.top + b.height / 2;
    return { x, y, focused: document.activeElement === again, shown: document.getElementById('toast').classList.contains('show'),
      hit: document.elementFromPoint(x, y) === again, button: [b.left, b.top, b.right, b.bottom].map(Math.round),
      toast: [t.left, t.top, t.right, t.bottom].map(Math.round) };
  });
  await shot('01-continue-refused');
  const asksBefore = shopAsks();
  await page.mouse.click(place.x, place.y);
  const shownAtClick = await page.$eval('#toast', (el) => el.classList.contains('show'));
  check(place.focused && place.shown && shownAtClick, 'the message shows and the focus is on Try again');
  await waitFor(() => shopAsks() > asksBefore, 'the click to ask Printify again', 10000).catch(() => false);
  check(place.hit && shopAsks() > asksBefore,
    `a mouse click on Try again sends the request (button ${place.button}, message ${place.toast})`);
  await waitFor(async () => !(await shopBusy()) && (await shopNote()).includes('could not be read'), 'the list to fail again');

  // A token typed and then emptied: the field now means "leave Printify out", and says so.
  await page.fill('#PRINTIFY_API_KEY', 'py-typed-token-0000000002');
  await page.click('#step-1 [data-action="wizardNext"]');
  check(await activePane() === 'step-1', 'with a token typed whose list is not read, Continue stays');
  await page.fill('#PRINTIFY_API_KEY', '');
  const leftLine = await page.textContent('#PRINTIFY_API_KEY-leave', { timeout: 5000 }).catch(() => '(no line)');
  check(leftLine.startsWith('Cleared: Printify is left out when you continue, and its saved API token (...0001) is removed.'),
    `the emptied field says what it means: "${leftLine}"`);
  await page.click('#step-1 [data-action="wizardNext"]');
  await page.waitForSelector('#step-7.active', { timeout: 10000 }).catch(() => {});
  check(await activePane() === 'step-7', `with the token cleared Continue goes on (${await activePane()}, "${await toastText()}")`);
  await waitFor(() => !stored().PRINTIFY_API_KEY, 'the cleared token to be saved as cleared', 30000).catch(() => {});
  let now = stored();
  check(!now.PRINTIFY_API_KEY && now.GELATO_API_KEY === 'gelato-way-out-key-0001' && now.GELATO_STORE_ID === 'gst-1',
    `the Printify token is removed, Gelato is kept (${JSON.stringify({ py: now.PRINTIFY_API_KEY, gelato: now.GELATO_STORE_ID })})`);

  console.log('after a reload: a saved token, its field empty');
  // The step's saves come one after another: the settings are written once they have all answered.
  let idleSince = 0;
  await waitFor(() => {
    if (saving > 0) idleSince = 0;
    else if (!idleSince) idleSince = Date.now();
    return idleSince && Date.now() - idleSince > 1500;
  }, 'the wizard\'s saves to be answered', 60000, 100);
  now = stored();
  writeStateFile(dataDir, 'tovrane_config.json', { ...now, PRINTIFY_API_KEY: PRINTIFY_TOKEN, GELATO_STORE_ID: LONG_STORE });
  await page.goto(`${app.base}/setup`);
  await page.waitForSelector('#page-setup .wizard-pane.active');
  await page.click('.wizard-step-tab[data-step="1"]');
  await page.waitForSelector('#step-1.active');
  await waitFor(async () => (await shopNote()).includes('could not be read') && !(await shopBusy()), 'the shop list to fail');
  check(await page.inputValue('#PRINTIFY_API_KEY') === '' && await page.getAttribute('#PRINTIFY_API_KEY', 'placeholder') === '...0001',
    'the saved token shows only as its mask, in an empty field');

  // At 390 px the saved Gelato store, which the loaded list does not hold, is named in full
  // under its box, on the page's width.
  await page.setViewportSize({ width: 390, height: 844 });
  const gelatoNote = '#GELATO_STORE_ID-status .picker-status-text';
  await waitFor(() => page.isVisible(gelatoNote), 'the line under the Gelato box');
  const missing = await page.evaluate((sel) => {
    const note = document.querySelector(sel);
    const r = note.getBoundingClientRect();
    const box = document.getElementById('GELATO_STORE_ID');
    return { text: note.textContent, right: r.right, width: document.documentElement.clientWidth,
      overflow: document.documentElement.scrollWidth - document.documentElement.clientWidth,
      selected: box.value, below: r.top >= box.getBoundingClientRect().bottom - 1 };
  }, gelatoNote);
  check(missing.selected === LONG_STORE && missing.text === `Your saved store (${LONG_STORE}) is not in Gelato's list for this ` +
    'API key. Pick one of the listed stores, or keep it if you know it is right.',
  `the saved store missing from the list stays selected and the line names it: "${missing.text}"`);
  check(missing.below && missing.right <= missing.width && missing.overflow <= 0,
    `the line is under the box, within the page (${JSON.stringify(missing)})`);
  await shot('02-missing-store-390');
  await page.setViewportSize({ width: 1366, height: 900 });

  // The line under the empty field offers to clear the saved token; cleared, Continue goes on.
  const offer = await page.textContent('#PRINTIFY_API_KEY-leave', { timeout: 5000 }).catch(() => '(no line)');
  check(offer === 'Not using Printify? Clear API token', `the field's line offers to clear the saved token: "${offer}"`);
  await page.click('#PRINTIFY_API_KEY-leave button');
  check((await page.textContent('#PRINTIFY_API_KEY-leave')).startsWith('Cleared: Printify is left out'),
    'and then says the token is cleared');
  check(await page.evaluate(() => document.activeElement.textContent) === 'Keep saved API token',
    'the focus stays on the line, on its Keep button');
  const noteGone = await waitFor(async () => !(await shopNote()), 'the shop box\'s failure to go', 10000).then(() => true, () => false);
  check(noteGone, `the shop box no longer reports its failure (${await shopNote()})`);
  await page.click('#step-1 [data-action="wizardNext"]');
  await page.waitForSelector('#step-7.active', { timeout: 10000 }).catch(() => {});
  check(await activePane() === 'step-7', `after a reload, the saved token cleared, Continue goes on (${await activePane()}, "${await toastText()}")`);
  await waitFor(() => !stored().PRINTIFY_API_KEY, 'the cleared token to be saved as cleared', 30000).catch(() => {});
  now = stored();
  check(!now.PRINTIFY_API_KEY && now.GELATO_STORE_ID === LONG_STORE,
    `the saved token is removed, the stores kept (${JSON.stringify({ py: now.PRINTIFY_API_KEY, gelato: now.GELATO_STORE_ID })})`);
}

await runTest(main, () => ({ browser, app, dataDir, artifacts,
  servers: [shop.server, b2.server, printify.server, sink.server, ...Object.values(fakes).filter((f) => f.server).map((f) => f.server)] }));
