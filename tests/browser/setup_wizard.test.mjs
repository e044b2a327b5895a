// A new artist walks the setup wizard in Debian's Chromium against the real program, with
// local stand-ins for Gelato, Printful and Printify: preflight, each pane's refusals (a shop
// list that timed out named as such), the Shopify install address, the store pickers, both
// template modals, the step restore and Finish; then the Product Templates page (id check, the
// three Saves, the unsaved-changes dialog by mouse and keyboard, and the comparison card); then
// the wizard walked again over saved settings, whose stored keys read as saved and let each
// step continue untyped. Every step change puts focus on the step's heading.
//
//   node setup_wizard.test.mjs <tovrane binary> <artifact folder>
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  check, failureReport, failures, finalChecks, launchBrowser, prerequisites, recordFocus, startProgram, startVendorSink, waitFor,
} from './kit.mjs';
import { GELATO_TEMPLATE_ID, serve, startVendorFakes } from './vendor_fakes.mjs';

const { binary, artifacts, chromium } = await prerequisites();

const SECRETS = {
  clientSecret: 'shpss_client_secret_value_0001',
  accessToken: 'shpat_0123456789abcdef0123456789abcdef',
  gelatoKey: 'gelato-key-browser-000000001',
  printfulToken: 'pf-token-browser-0000000001',
  printifyToken: 'py-token-browser-0000000001',
};

const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tovrane-wizard-data-'));
fs.writeFileSync(path.join(dataDir, 'tovrane_config.json'), '{}');
const sink = await startVendorSink();
const sinkBase = `http://127.0.0.1:${sink.server.address().port}`;
const fakes = await startVendorFakes();
// The shop and B2's account authorisation answer only the credentials the artist types last.
const B2_APP_KEY = 'K004b2-application-key-0001';
const shop = await serve([
  ['GET', /^\/admin\/api\/[^/]+\/shop\.json$/, (m, url, body, req) => (req.headers['x-shopify-access-token'] === SECRETS.accessToken
    ? [200, { shop: { name: 'My <Art> Shop' } }] : [401, { errors: '[API] Invalid API key or access token' }])],
]);
const b2 = await serve([
  ['GET', /^\/b2api\/v2\/b2_authorize_account$/, (m, url, body, req) => (req.headers.authorization ===
    `Basic ${Buffer.from(`000123456789:${B2_APP_KEY}`).toString('base64')}` ? [200, { accountId: 'acc-1' }] : [401, { code: 'unauthorized' }])],
]);
let app;
let browser;

const readJson = (name, fallback) => {
  try { return JSON.parse(fs.readFileSync(path.join(dataDir, name), 'utf8')); } catch { return fallback; }
};

async function main() {
  app = await startProgram({ binary, dataDir, artifacts, sinkBase,
    redirects: { ...fakes.redirects, '*.myshopify.com': shop.base, 'api.backblazeb2.com': b2.base },
    env: { DRY_RUN: '1', PUBLIC_APP_URL: 'http://127.0.0.1' }, logName: 'tovrane-wizard-test.log' });
  const { base } = app;
  browser = await launchBrowser(chromium, base);
  const { page } = browser;
  const toastText = () => page.textContent('#toast');
  const activePane = () => page.evaluate(() => {
    const p = document.querySelector('#page-setup .wizard-pane.active');
    return p ? p.id : '';
  });
  const shot = (name) => page.screenshot({ path: path.join(artifacts, `${name}.png`), fullPage: true });
  // What a screen reader announces after a step change: the focused element's text.
  const focusedText = () => page.evaluate(() => (document.activeElement ? document.activeElement.textContent.trim() : ''));
  const focusLandsOn = async (want, how) => {
    const got = await focusedText();
    check(got === want, `${how}: focus is on the heading "${want}" (${got.slice(0, 60)})`);
  };

  console.log('preflight');
  await page.goto(`${base}/`);
  await page.waitForSelector('#step-preflight.active');
  check(await page.textContent('#preflight-title') === 'Before you begin', 'a new artist sees "Before you begin"');
  check((await page.textContent('#preflight-lead')).startsWith('Tovrane connects your existing accounts.'),
    'the lead sentence for nothing connected');
  await shot('01-preflight');
  await page.click('.wizard-step-tab[data-step="3"]');
  await page.click('.wizard-step-tab[data-step="0"]');
  const afterClicks = await activePane();
  check(afterClicks === 'step-preflight', `muted tabs refuse clicks (${afterClicks}, max ${await page.evaluate(() => _getMaxReachedIdx())})`);

  // A remembered step whose pane does not exist brings the preflight pane back.
  await page.evaluate(() => localStorage.setItem('tovrane-wizard-step', '6'));
  await page.reload();
  await page.waitForSelector('#step-preflight.active');
  check(await page.isHidden('#wizard-steps-nav'), 'a missing remembered pane restores preflight and hides the tabs');
  check(await page.evaluate(() => localStorage.getItem('tovrane-wizard-step')) === null, 'the bad step is forgotten');

  await page.click('#btn-start-wizard');
  check(await activePane() === 'step-0', '"I\'m ready" opens Storefront');
  await focusLandsOn('Step 1 of 5: Storefront', '"I\'m ready"');
  check(await page.getAttribute('.wizard-step-tab[data-step="0"]', 'class').then((c) => c.includes('active')),
    'the Storefront tab is active');
  await page.click('.wizard-step-tab[data-step="1"]');
  check(await activePane() === 'step-0', 'a tab not reached yet does nothing');

  console.log('storefront');
  await page.click('#step-0 [data-action="wizardNext"]');
  check((await toastText()).startsWith('Enter your Shopify store URL'), 'Continue without a shop is refused');
  check(await activePane() === 'step-0', 'the refused step stays');
  await page.fill('#SHOPIFY_STORE_SELFSERVE', 'HTTPS://My-Art-Shop/');
  await page.fill('#SHOPIFY_CLIENT_ID', 'client-id-123');
  await page.click('#btn-shopify-install-selfserve');
  check(await toastText() === 'Paste Client Secret first', 'the install asks for the secret');
  await page.fill('#SHOPIFY_CLIENT_SECRET', SECRETS.clientSecret);
  let installUrl = '';
  await page.route('**/shopify/auth?**', (route) => {
    installUrl = route.request().url();
    route.fulfill({ status: 200, contentType: 'text/html', body: '<p>install</p>' });
  });
  await page.click('#btn-shopify-install-selfserve');
  await waitFor(() => installUrl, 'the install navigation');
  const q = new URL(installUrl).searchParams;
  check(q.get('shop') === 'my-art-shop.myshopify.com', `the install address carries the shop (${q.get('shop')})`);
  check(q.get('client_id') === 'client-id-123', 'the install address carries the client id');
  check(!installUrl.includes(SECRETS.clientSecret) && !installUrl.includes('secret'), 'no secret in the install address');
  check(readJson('tovrane_config.json', {}).SHOPIFY_STORE === 'my-art-shop.myshopify.com', 'the shop was saved first');
  await page.unroute('**/shopify/auth?**');

  // Back from Shopify: the remembered step brings the Storefront pane back.
  await page.goto(`${base}/`);
  await page.waitForSelector('#step-0.active');
  check(true, 'the remembered Storefront pane is restored');
  // "Test" checks what the form holds now, before anything is saved.
  const shopStatus = () => page.textContent('#shopify-oauth-status-selfserve');
  await page.fill('#SHOPIFY_ACCESS_TOKEN', 'shpat_wrong_token_0000000000000000');
  await page.click('#btn-test-shopify');
  await waitFor(async () => (await shopStatus()).startsWith('✗'), 'the failed Shopify test');
  check(await shopStatus() === '✗ Test failed: Shopify rejected your access token. Check that it\'s correct.',
    `a wrong token fails its test, in words (${await shopStatus()})`);
  await page.fill('#SHOPIFY_ACCESS_TOKEN', SECRETS.accessToken);
  await page.click('#btn-test-shopify');
  await waitFor(async () => (await shopStatus()).startsWith('✓'), 'the Shopify test');
  check(await shopStatus() === '✓ My <Art> Shop', `the typed token reaches the shop, its name shown as text (${await shopStatus()})`);
  check(!readJson('tovrane_config.json', {}).SHOPIFY_ACCESS_TOKEN, 'a test saves nothing');
  await page.click('#step-0 [data-action="wizardNext"]');
  await page.waitForSelector('#step-3.active');
  await focusLandsOn('Step 2 of 5: Storage', 'Continue on Storefront');

  console.log('storage');
  await page.check('input[name="STORAGE_BACKEND"][value="b2"]');
  check(await page.isVisible('#storage-block-b2') && await page.isHidden('#storage-block-r2'), 'only the B2 block shows');
  const b2Refusal = 'Fill in all 5 Backblaze B2 fields, or choose "I\'ll use the POD\'s storage".';
  const b2Required = await page.$$eval('#storage-block-b2 input', (els) => els.map((e) => e.getAttribute('aria-required')));
  check(b2Required.length === 5 && b2Required.every((v) => v === 'true'), 'the five B2 fields are marked required');
  await page.click('#step-3 [data-action="wizardNext"]');
  check(await toastText() === b2Refusal, `B2 with every required field blank is refused (${await toastText()})`);
  check(await activePane() === 'step-3' && readJson('tovrane_config.json', {}).STORAGE_BACKEND !== 'b2',
    'the refused step stays and nothing is saved');
  check(await page.evaluate(() => document.activeElement && document.activeElement.id) === 'B2_KEY_ID',
    'the first blank required field takes focus');
  await page.fill('#B2_KEY_ID', '000123456789');
  await page.fill('#B2_BUCKET_NAME', 'prints');
  await page.fill('#B2_BUCKET_ID', 'bucket-1');
  await page.click('#step-3 [data-action="wizardNext"]');
  check(await toastText() === b2Refusal, 'a partly filled backend is refused');
  check(await activePane() === 'step-3', 'the refused step stays');
  check(await page.getAttribute('#B2_APP_KEY', 'aria-invalid') === 'true' &&
    await page.getAttribute('#B2_KEY_ID', 'aria-invalid') === 'false', 'the blank field is marked invalid, the filled one not');
  const b2Status = () => page.textContent('#b2-test-status');
  await page.click('#btn-test-b2');
  await waitFor(async () => (await b2Status()).startsWith('✗'), 'the B2 test without a key');
  check((await b2Status()).startsWith('✗ Test failed: Enter the Key ID'), `the test names what is missing (${await b2Status()})`);
  await page.fill('#B2_APP_KEY', B2_APP_KEY);
  await page.click('#btn-test-b2');
  await waitFor(async () => (await b2Status()).startsWith('✓'), 'the B2 test');
  check(await b2Status() === '✓ Authorized', 'the typed B2 key authorises');
  await page.check('input[name="STORAGE_BACKEND"][value="pod"]');
  check(await page.isHidden('#storage-block-b2'), 'the POD choice hides every block');
  await page.click('#step-3 [data-action="wizardNext"]');
  await page.waitForSelector('#step-1.active');
  await focusLandsOn('Step 3 of 5: Printers', 'Continue on Storage');
  await page.click('#step-1 [data-action="wizardBack"]');
  await page.waitForSelector('#step-3.active');
  await focusLandsOn('Step 2 of 5: Storage', 'Back on Printers');
  await page.click('.wizard-step-tab[data-step="1"]');
  await page.waitForSelector('#step-1.active');
  await focusLandsOn('Step 3 of 5: Printers', 'the Printers tab');

  console.log('printers');
  await page.click('#step-1 [data-action="wizardNext"]');
  check(await toastText() === 'Enter credentials for at least one print provider to continue', 'no provider is refused');
  // A Printify token typed, its shop list not read yet: Continue waits for the list.
  const releaseShops = fakes.printify.holdShops();
  await page.fill('#PRINTIFY_API_KEY', SECRETS.printifyToken);
  await waitFor(async () => (await page.textContent('#PRINTIFY_SHOP_ID option')) === 'Loading shops…', 'the shop list loading');
  await page.click('#step-1 [data-action="wizardNext"]');
  const loadingSaid = await toastText();
  check(loadingSaid === 'The Printify shop list is still loading - continue once your shop is selected',
    `Continue while the shops load says so, not that credentials are missing (${loadingSaid})`);
  // Printify never answers: the panel gives up on the list (after its 8 s) and the box says so.
  const shopNote = () => page.textContent('#PRINTIFY_SHOP_ID-status').catch(() => '');
  await waitFor(async () => (await shopNote()).includes('could not be read'), 'the shop list to time out', 60000, 250);
  await page.click('#step-1 [data-action="wizardNext"]');
  const timedOutSaid = await toastText();
  check(timedOutSaid === 'The Printify shop list could not be read: Connection timed out. Press Try again, or clear the ' +
    'Printify API token to continue with another provider.',
  `Continue after the list timed out names the list and Try again, not missing credentials (${timedOutSaid})`);
  check(await page.evaluate(() => document.activeElement && document.activeElement.textContent) === 'Try again',
    'and puts the focus on Try again');
  // Enter on Try again by keyboard: while the list times out again the box holds the focus and
  // the new Try again takes it; when the list then loads, the loaded box keeps it. The focus
  // never falls to the page, where a screen reader has nothing to say.
  const shopBusy = () => page.$eval('#PRINTIFY_SHOP_ID', (el) => el.hasAttribute('aria-busy'));
  let focusTrail = await recordFocus(page);
  await page.keyboard.press('Enter');
  check(await shopBusy(), 'Try again reads the shop list again');
  await waitFor(async () => !(await shopBusy()), 'the shop list to time out again', 60000, 250);
  const againTrail = await focusTrail();
  check(!againTrail.includes('page') && (await focusedText()) === 'Try again' &&
    await page.evaluate(() => document.getElementById('PRINTIFY_SHOP_ID-status').contains(document.activeElement)),
  `while the list times out again the focus stays on a control, ending on the new Try again (${againTrail.join(' > ')})`);
  releaseShops();
  focusTrail = await recordFocus(page);
  await page.keyboard.press('Enter');
  await waitFor(async () => (await page.inputValue('#PRINTIFY_SHOP_ID')) === '4242', 'the Printify shop once listed');
  const loadedTrail = await focusTrail();
  check(!loadedTrail.includes('page') && await page.evaluate(() => document.activeElement.id) === 'PRINTIFY_SHOP_ID',
    `when the list loads the focus is on the loaded box (${loadedTrail.join(' > ')})`);
  // The key typed 40 ms a key: the picker looks the stores up for a key the artist stopped at
  // (one the next key did not follow within the picker's 800 ms wait), once each, and shows the
  // list of the last one. A busy machine may stretch a pause past the wait; a look-up for that
  // key is then right.
  const storeLookups = [];
  const noteLookup = (req) => {
    if (new URL(req.url()).pathname === '/api/gelato-stores') storeLookups.push(JSON.parse(req.postData() || '{}').api_key);
  };
  page.on('request', noteLookup);
  await page.evaluate(() => {
    window.__keyTimes = [];
    document.getElementById('GELATO_API_KEY').addEventListener('input', (e) => {
      window.__keyTimes.push({ value: e.target.value, at: performance.now() });
    });
  });
  await page.type('#GELATO_API_KEY', SECRETS.gelatoKey, { delay: 40 });
  await waitFor(async () => storeLookups.includes(SECRETS.gelatoKey) &&
    !(await page.$eval('#GELATO_STORE_ID', (el) => el.hasAttribute('aria-busy'))), 'the look-up of the whole key');
  page.off('request', noteLookup);
  const keyTimes = await page.evaluate(() => window.__keyTimes);
  const stood = (key) => {
    const i = keyTimes.findIndex((k) => k.value === key);
    return i < 0 ? -1 : (i + 1 < keyTimes.length ? keyTimes[i + 1].at - keyTimes[i].at : Infinity);
  };
  const unsettled = storeLookups.filter((key) => stood(key) < 800);
  check(storeLookups.length >= 1 && storeLookups[storeLookups.length - 1] === SECRETS.gelatoKey && unsettled.length === 0 &&
    new Set(storeLookups).size === storeLookups.length,
  `typing the key looks the stores up once per key the typing stopped at, the whole key last (${storeLookups.length}: ` +
    `${storeLookups.map((k) => `${k.length} chars, stood ${Math.round(stood(k))} ms`).join('; ')})`);
  check((await page.$$eval('#GELATO_STORE_ID option', (o) => o.map((x) => x.value))).includes('gst-1'),
    'the stores of the whole key are listed');
  check(await page.textContent('#GELATO_STORE_ID option') === 'Gallery <Store>', 'store names are shown as text');
  // The shipping monitor's switch: the box on the line of its text, before it.
  const draftSwitch = await page.$eval('#SHIPPING_GELATO_DRAFT_FALLBACK', (box) => {
    const b = box.getBoundingClientRect();
    const t = box.closest('label').querySelector('span').getBoundingClientRect();
    return { beside: b.right <= t.left && b.top < t.bottom && t.top < b.bottom, width: b.width };
  });
  check(draftSwitch.beside && draftSwitch.width < 40,
    `the draft-order switch sits beside its text (${JSON.stringify(draftSwitch)})`);
  await page.click('#step-1 [data-action="wizardNext"]');
  check(await toastText() === 'Add at least one active Gelato template to continue', 'a Gelato key needs an active template');
  await page.waitForSelector('#wizard-gelato-templates-inline:not(.is-hidden)');
  await page.fill('#tpl-rows-wizard .tpl-gelato-id >> nth=0', GELATO_TEMPLATE_ID);
  await waitFor(async () => (await page.textContent('#tpl-rows-wizard .tpl-id-status')) === '✓ Valid', 'the template check');
  check(await page.inputValue('#tpl-rows-wizard .tpl-name') === 'Museum Poster', 'a blank name takes the template name');

  await page.fill('#PRINTFUL_TOKEN', SECRETS.printfulToken);
  await waitFor(async () => (await page.inputValue('#PRINTFUL_STORE_ID')) === '777', 'the Printful API store');
  check(await page.$eval('#PRINTFUL_STORE_ID option[value="501"]', (o) => o.disabled), 'a non-API store is listed disabled');
  await page.waitForSelector('#wizard-pf-card:not(.is-hidden)');
  await waitFor(() => page.evaluate(() => _tplLoaded('pf-tpl-rows-wizard')), 'the stored Printful rows');
  await page.click('#wizard-pf-card [data-action="pfOpenAddModal"]');
  await page.fill('#pf-modal .tpl-search-input', 'poster');
  await page.press('#pf-modal .tpl-search-input', 'Enter');
  await page.waitForSelector('#pf-modal .tpl-result');
  check((await page.textContent('#pf-search-results')).includes('1 result'), 'the Printful search lists its results');
  await page.click('#pf-modal .tpl-result >> nth=0');
  await page.waitForSelector('#pf-modal .tpl-variant-row');
  check(await page.inputValue('#pf-modal .tpl-variant-row[data-variant="4011"] .tpl-variant-price') === '22.00',
    'the margin is applied to a variant with a base price');
  check((await toastText()).includes('1 variant(s) skipped (no base price)'), 'a variant without base price is skipped');
  await page.click('#pf-modal [data-action="_tplSelectAll"][data-args$="false"]');
  await page.click('#pf-modal [data-action="_pfConfirm"]');
  check(await toastText() === 'Select at least one variant', 'confirming with nothing ticked is refused');
  await page.check('#pf-modal .tpl-variant-row[data-variant="4011"] .tpl-variant-check');
  await page.click('#pf-modal [data-action="_pfConfirm"]');
  check((await page.textContent('#pf-tpl-rows-wizard')).includes('1 variant'), 'the Printful row is added');
  await page.click('#pf-tpl-rows-wizard [data-action="_pfEditRow"]');
  await page.waitForSelector('#pf-modal [data-action="_pfConfirm"]');
  check(await page.textContent('#pf-modal [data-action="_pfConfirm"]') === 'Update Product →', 'editing opens step 2');
  await page.check('#pf-modal .tpl-variant-row[data-variant="4012"] .tpl-variant-check');
  await page.click('#pf-modal [data-action="_pfConfirm"]');
  check((await page.textContent('#pf-tpl-rows-wizard')).includes('2 variants'), 'the edit replaces the row');
  await shot('02-printful-row');

  await page.fill('#PRINTIFY_API_KEY', SECRETS.printifyToken);
  await waitFor(async () => (await page.inputValue('#PRINTIFY_SHOP_ID')) === '4242', 'the Printify shop');
  await page.waitForSelector('#wizard-py-card:not(.is-hidden)');
  await waitFor(() => page.evaluate(() => _tplLoaded('py-tpl-rows-wizard')), 'the stored Printify rows');
  // The dialog: named, focus inside and kept there, Escape closes and gives focus back.
  await page.click('#wizard-py-card [data-action="pyOpenAddModal"]');
  const dialog = page.getByRole('dialog', { name: 'Add Printify product' });
  await dialog.waitFor();
  const focusInDialog = () => page.evaluate(() => document.getElementById('py-modal').contains(document.activeElement));
  check(await focusInDialog(), 'opening the Printify dialog moves focus into it');
  let stayed = true;
  for (let i = 0; i < 6; i++) {
    await page.keyboard.press(i % 2 ? 'Shift+Tab' : 'Tab');
    await page.keyboard.press('Tab');
    stayed = stayed && await focusInDialog();
  }
  check(stayed, 'Tab and Shift+Tab stay inside the dialog');
  await page.keyboard.press('Escape');
  await page.waitForSelector('#py-modal', { state: 'detached' });
  check(await page.evaluate(() => document.activeElement && document.activeElement.getAttribute('data-action')) === 'pyOpenAddModal',
    'Escape closes the dialog and focus returns to its button');
  await page.click('#wizard-py-card [data-action="pyOpenAddModal"]');
  await page.getByLabel('Have a Printify blueprint ID? Paste it here:').fill('282');
  await page.waitForSelector('#py-modal [data-action="_pyPickProvider"]');
  check((await page.textContent('#py-provider-list')).includes('1 print provider available'), 'the blueprint id opens the providers');
  await page.click('#py-modal [data-action="_pyPickProvider"]');
  await page.waitForSelector('#py-modal .tpl-variant-row');
  check(await page.getByLabel('Canvas W', { exact: true }).count() === 1, 'the print settings are found by their labels');
  check(await page.inputValue('#py-modal .tpl-variant-row[data-variant="501"] .tpl-variant-price') === '28',
    'a 1250-cent cost gets the price 28');
  await page.click('#py-modal [data-action="_pyConfirm"]');
  check((await page.textContent('#py-tpl-rows-wizard')).includes('2 variants'), 'the Printify row is added');
  await page.evaluate(() => { document.querySelector('#py-tpl-rows-wizard .tpl-summary-row')._entry.retail_price = '65.00'; });
  await page.click('#py-tpl-rows-wizard [data-action="_pyEditRow"]');
  await page.waitForSelector('#py-modal [data-action="_pyConfirm"]');
  await page.click('#py-modal [data-action="_pyConfirm"]');
  check(await page.evaluate(() => _collectPyRows('py-tpl-rows-wizard')[0].retail_price) === '65.00',
    'editing a Printify entry keeps its retail price');
  await page.click('#step-1 [data-action="wizardNext"]');
  await page.waitForSelector('#step-7.active');
  await waitFor(() => readJson('printify_templates.json', []).length === 1, 'the Printify rows saved on Continue');
  await waitFor(() => readJson('printful_templates.json', []).length === 1, 'the Printful rows saved on Continue');
  await waitFor(() => readJson('templates.json', []).some((t) => t.gelato_id === GELATO_TEMPLATE_ID),
    'the Gelato rows saved on Continue');
  check(true, 'the three template lists were saved on Continue');

  console.log('social and copy');
  await page.fill('#social_bluesky_handle', 'artist.bsky.social');
  // As on a busy machine, the step's save is still on its way when the artist reloads: the
  // save must land all the same, and nothing sent later may undo it.
  await page.route('**/api/config/save', async (route) => {
    if ((route.request().postData() || '').includes('bluesky')) await new Promise((r) => setTimeout(r, 800));
    await route.continue().catch(() => {});
  });
  await page.click('#step-7 [data-action="wizardNext"]');
  await page.waitForSelector('#step-4.active');
  await page.reload();
  await page.waitForSelector('#step-4.active');
  await page.unroute('**/api/config/save');
  check(true, 'a reload restores the Copy pane');
  check(await page.getAttribute('.wizard-step-tab[data-step="7"]', 'class').then((c) => c.includes('done')),
    'earlier tabs stay reachable after the reload');
  await page.click('#btn-finish-copy');
  check((await toastText()).startsWith('Enter an Anthropic API key, or pick'), 'AI on without a key is refused');
  await page.check('#AI_CHOICE_NO');
  check(await page.isVisible('#ai-no-pane') && await page.isHidden('#ai-key-inline'), '"No" shows the copy-sheet card');
  await page.selectOption('#EXIF_MODE', 'tags');

  let finishBodies = [];
  await page.route('**/api/config/save', async (route) => {
    finishBodies.push(route.request().postDataJSON());
    route.fulfill({ status: 200, contentType: 'application/json',
      body: JSON.stringify({ ok: true, configured: false, reasons: ['Shopify <store>', 'a POD provider'] }) });
  });
  await page.click('#btn-finish-copy');
  await waitFor(async () => (await toastText()).startsWith('Setup incomplete'), 'the incomplete toast');
  check(await toastText() === 'Setup incomplete - Shopify <store> · a POD provider', 'Finish shows the reasons');
  check(await activePane() === 'step-4', 'an incomplete Finish stays on the pane');
  check(finishBodies.length === 1 && !('templates' in finishBodies[0]),
    'a Finish after a reload (Printers not loaded) leaves the Gelato list out');
  await page.unroute('**/api/config/save');

  // Finish is complete only once everything it writes is written: a refused mark, or a template
  // list that could not be saved, keeps the artist on the pane with the reason.
  const fullDisk = (file) => `Could not save ${file}: No space left on device`;
  await page.route('**/api/setup/complete', (route) => route.fulfill({ status: 500, contentType: 'application/json',
    body: JSON.stringify({ ok: false, error: fullDisk('tovrane_config.json') }) }));
  await page.click('#btn-finish-copy');
  await waitFor(async () => (await toastText()) === `Save failed: ${fullDisk('tovrane_config.json')}`,
    'the refused completion\'s message');
  check(await activePane() === 'step-4', 'a Finish whose completion was refused stays on the pane');
  await page.unroute('**/api/setup/complete');
  check(readJson('tovrane_config.json', {}).setup_wizard_complete !== true, 'and setup is not complete');
  await page.click('.wizard-step-tab[data-step="1"]');
  await page.waitForSelector('#pf-tpl-rows-wizard .tpl-summary-row');
  await page.click('.wizard-step-tab[data-step="4"]');
  await page.waitForSelector('#step-4.active');
  await page.route('**/api/printful-templates/save', (route) => route.fulfill({ status: 500, contentType: 'application/json',
    body: JSON.stringify({ ok: false, error: fullDisk('printful_templates.json') }) }));
  await page.click('#btn-finish-copy');
  await waitFor(async () => (await toastText()) === `Printful templates not saved: ${fullDisk('printful_templates.json')}`,
    'the failed list\'s message');
  check(await activePane() === 'step-4', 'a Finish whose Printful list was not saved stays on the pane');
  await shot('03a-finish-refused');
  await page.unroute('**/api/printful-templates/save');
  check(readJson('tovrane_config.json', {}).setup_wizard_complete !== true, 'and setup is still not complete');

  await page.click('#btn-finish-copy');
  await page.waitForURL(`${base}/`);
  await page.waitForSelector('#page-dashboard.active');
  check(true, 'a good Finish lands on the dashboard');
  const cfg = readJson('tovrane_config.json', {});
  check(cfg.setup_wizard_complete === true, 'setup is complete');
  check(cfg.ANTHROPIC_ENABLED === false && cfg.exif_mode === 'tags', 'the Copy choices are stored');
  check(cfg.social && cfg.social.platforms.bluesky.handle === 'artist.bsky.social', 'the social block is stored');
  check(readJson('templates.json', []).length === 1, 'the Gelato list is unchanged by Finish');
  await shot('03-dashboard');

  console.log('secrets');
  const html = await (await page.request.get(`${base}/`)).text();
  const leaked = Object.entries(SECRETS).filter(([, v]) => html.includes(v)).map(([k]) => k);
  check(leaked.length === 0, `the document holds no stored secret ${leaked.join(', ')}`);

  console.log('product templates page');
  await page.click('text=Got it - let\'s drop!');
  // The first answer is the server's sweep still running; the card shows its progress and asks again.
  const compareAsked = [];
  await page.route('**/api/providers/compare?**', (route) => {
    compareAsked.push(new URL(route.request().url()).searchParams.get('refresh'));
    if (compareAsked.length === 3) {
      return route.fulfill({ status: 429, contentType: 'application/json',
        body: JSON.stringify({ ok: false, error: 'Too many refreshes - try again in a minute' }) });
    }
    if (compareAsked.length === 1) {
      return route.fulfill({ status: 202, contentType: 'application/json', body: JSON.stringify({ ok: false, pending: true,
        progress: { done: 3, total: 23, label: 'product prices' }, error: 'Fetching live provider prices: product prices' }) });
    }
    return route.fulfill({ status: 200, contentType: 'application/json',
      body: JSON.stringify({ ok: true, source: 'live', comparisons: {
        mug: [{ provider_name: 'Gelato', base_cost: 5 }, { provider_name: 'Printful', base_cost: 5 }],
        wall_clock: [{ provider_name: 'Printify', base_cost: 12.5 }, { provider_name: 'Gelato', base_cost: 14 },
          { provider_name: '<b>x</b>', base_cost: 15 }] } }) });
  });
  await page.click('.nav-item[data-page="templates"]');
  await page.waitForSelector('#page-templates.active');
  const progressShown = await page.waitForFunction(() => {
    const body = document.querySelector('#provider-comparison-body');
    return !!body && body.textContent.includes('Fetching live provider prices: product prices (3 of 23)') &&
      !!body.querySelector('progress');
  }).then(() => true, () => false);
  check(progressShown, 'the cost card shows the sweep\'s progress while prices are fetched');
  await page.waitForSelector('#provider-comparison-body table');
  check(compareAsked.length === 2 && compareAsked.every((r) => r === '0'), 'the card polls once more, without forcing a sweep');
  const cells = await page.$$eval('#provider-comparison-body tbody tr', (rows) =>
    rows.map((r) => [...r.querySelectorAll('td')].map((td) => td.textContent)));
  check(cells[0][0] === 'Mug' && cells[0][7] === '—' && cells[0][5] === '—', 'a tie shows no saving and no third provider');
  check(cells[1][0] === 'Wall Clock' && cells[1][7] === '$1.50' && cells[1][5] === '<b>x</b>',
    'unknown categories get a label, savings show, names stay text');
  // Refresh forces one sweep (refused here); coming back to the page later is not a Refresh click.
  await page.click('#btn-provider-compare-refresh');
  await waitFor(async () => (await page.textContent('#provider-comparison-body')).startsWith('Failed to load comparison data'),
    'the refused refresh');
  await page.click('.nav-item[data-page="dashboard"]');
  await page.waitForSelector('#page-dashboard.active');
  await page.click('.nav-item[data-page="templates"]');
  await page.waitForSelector('#provider-comparison-body table');
  check(compareAsked.join(',') === '0,0,1,0',
    `Refresh forces one sweep, and the page opened again asks without forcing one (asked: ${compareAsked.join(', ')})`);
  await page.waitForSelector('#tpl-rows-main .tpl-row-dynamic');
  const lookups = () => fakes.gelato.seen.filter((s) => s.startsWith('GET /v1/templates/')).length;
  const lookupsBefore = lookups();
  await page.click('#tpl-rows-main ~ .flex-row [data-action="addTplRow"]');
  await page.fill('#tpl-rows-main .tpl-row-dynamic >> nth=1 >> .tpl-gelato-id', 'not-a-uuid');
  await page.waitForTimeout(800);
  check(lookups() === lookupsBefore, 'a value that is not a UUID is never looked up');
  await page.fill('#tpl-rows-main .tpl-row-dynamic >> nth=1 >> .tpl-gelato-id', '00000000-0000-0000-0000-000000000000');
  await waitFor(async () => (await page.textContent('#tpl-rows-main .tpl-row-dynamic >> nth=1 >> .tpl-id-status')).startsWith('✗'),
    'the unknown template');
  await page.click('#btn-save-gelato');
  await waitFor(async () => (await page.textContent('#tpl-save-status')) === '✓ Saved 2 active template(s)', 'the Gelato save');
  check(readJson('templates.json', []).length === 2, 'the Gelato Save stores the rows');
  await page.click('#btn-save-printful');
  await waitFor(async () => (await page.textContent('#pf-save-status')) === 'Saved - 1 active', 'the Printful save');
  await page.click('#btn-save-printify');
  await waitFor(async () => (await page.textContent('#py-save-status')) === 'Saved - 1 active', 'the Printify save');

  // The page watches for edits a moment after it is shown; a busy machine may take longer.
  await page.waitForFunction(() => _tplWatching);
  await page.fill('#tpl-rows-main .tpl-name >> nth=0', 'Renamed poster');
  await page.click('.nav-item[data-page="dashboard"]');
  await page.waitForSelector('#tpl-dirty-dialog');
  check((await page.textContent('#tpl-dirty-dialog')).includes('Unsaved changes'), 'leaving with edits asks first');
  await shot('04-unsaved-dialog');
  // By keyboard: the dialog has the focus, Tab goes round its three buttons only, Escape stays.
  const dirtyDialog = page.getByRole('dialog', { name: 'Unsaved changes' });
  const focusLabel = () => page.evaluate(() => {
    const a = document.activeElement;
    return a && document.getElementById('tpl-dirty-dialog').contains(a) ? a.textContent : `(outside: ${a ? a.tagName : 'nothing'})`;
  });
  check(await dirtyDialog.count() === 1 && await focusLabel() === 'Stay', `the dialog takes the focus, on Stay (${await focusLabel()})`);
  const tabbed = [];
  for (let i = 0; i < 4; i++) {
    await page.keyboard.press('Tab');
    tabbed.push(await focusLabel());
  }
  await page.keyboard.press('Shift+Tab');
  tabbed.push(await focusLabel());
  check(JSON.stringify(tabbed) === JSON.stringify(['Discard', 'Save & Continue', 'Stay', 'Discard', 'Stay']),
    `Tab and Shift+Tab go round Stay, Discard and Save & Continue (${tabbed.join(' > ')})`);
  // Clicked on its text, the dialog's box has the focus: Shift+Tab goes to its last button, not
  // to the page behind.
  await page.evaluate(() => document.querySelector('#tpl-dirty-dialog .unsaved-modal-box').focus());
  await page.keyboard.press('Shift+Tab');
  const fromBox = await focusLabel();
  check(fromBox === 'Save & Continue', `Shift+Tab from the dialog's box stays in the dialog (${fromBox})`);
  await page.keyboard.press('Escape');
  check(await page.isHidden('#tpl-dirty-dialog') && await page.isVisible('#page-templates.active') &&
    await page.inputValue('#tpl-rows-main .tpl-name >> nth=0') === 'Renamed poster',
  'Escape closes the dialog and stays on the page with the edit');
  await page.click('.nav-item[data-page="dashboard"]');
  await page.click('#tpl-dirty-stay');
  check(await page.isHidden('#tpl-dirty-dialog') && await page.isVisible('#page-templates.active'), 'Stay stays on the page');
  await page.click('.nav-item[data-page="dashboard"]');
  await page.click('#tpl-dirty-discard');
  await page.waitForSelector('#page-dashboard.active');
  check(readJson('templates.json', [])[0].name !== 'Renamed poster', '"Discard" leaves without saving');
  await page.click('.nav-item[data-page="templates"]');
  await page.waitForSelector('#tpl-rows-main .tpl-row-dynamic');
  await page.waitForFunction(() => _tplWatching);
  await page.fill('#tpl-rows-main .tpl-name >> nth=0', 'Renamed poster');
  // A save that fails keeps the artist on the page with her edit, and says why.
  const refusal = 'Could not save templates.json: No space left on device';
  await page.route('**/api/templates/save', (route) => route.fulfill({
    status: 500, contentType: 'application/json', body: JSON.stringify({ ok: false, error: refusal }) }));
  // The Printify list saves too, and answers after the failure: its "saved" must not hide it.
  await page.route('**/api/printify-templates/save', async (route) => {
    await new Promise((r) => setTimeout(r, 500));
    await route.continue();
  });
  await page.evaluate(() => { document.getElementById('py-save-status').textContent = ''; });
  await page.click('.nav-item[data-page="dashboard"]');
  await page.click('#tpl-dirty-save');
  await waitFor(async () => (await page.textContent('#py-save-status')).startsWith('Saved'), 'the Printify list\'s save');
  await waitFor(async () => (await page.textContent('#toast')) === refusal,
    'the failed save\'s message, shown after the other list\'s save');
  check(await page.isVisible('#page-templates.active') &&
    await page.inputValue('#tpl-rows-main .tpl-name >> nth=0') === 'Renamed poster',
  '"Save & Continue" whose save failed stays on the page with the edit');
  await page.unroute('**/api/templates/save');
  await page.unroute('**/api/printify-templates/save');
  await page.click('.nav-item[data-page="dashboard"]');
  await page.click('#tpl-dirty-save');
  await page.waitForSelector('#page-dashboard.active');
  check(readJson('templates.json', [])[0].name === 'Renamed poster', '"Save & Continue" saves and leaves');
  await shot('05-after-templates');

  console.log('the wizard again, over saved settings');
  // B2 was set up since (by the settings or an import); the artist walks the wizard again.
  const B2_KEY_ID = '000123456789';
  fs.writeFileSync(path.join(dataDir, 'tovrane_config.json'), JSON.stringify({ ...readJson('tovrane_config.json', {}),
    STORAGE_BACKEND: 'b2', B2_KEY_ID, B2_APP_KEY, B2_BUCKET_NAME: 'prints', B2_BUCKET_ID: 'bucket-1',
    B2_ENDPOINT: 'https://s3.us-west-004.backblazeb2.com' }, null, 2));
  await page.goto(`${base}/?fresh=1`);
  await page.waitForSelector('#step-preflight.active');
  await page.click('#btn-start-wizard');
  await page.waitForSelector('#step-0.active');
  check(await page.inputValue('#SHOPIFY_STORE_SELFSERVE') === 'my-art-shop.myshopify.com', 'the saved shop is in its field');
  check(await page.textContent('#SHOPIFY_ACCESS_TOKEN-saved') === 'Saved (...cdef). Leave blank to keep it.',
    `the saved Shopify token reads as saved (${await page.textContent('#SHOPIFY_ACCESS_TOKEN-saved').catch(() => 'none')})`);
  await page.click('#step-0 [data-action="wizardNext"]');
  await page.waitForSelector('#step-3.active');
  check(await page.isChecked('input[name="STORAGE_BACKEND"][value="b2"]') && await page.isVisible('#storage-block-b2'),
    'the saved backend, Backblaze B2, is chosen and its fields shown');
  const savedKeyId = await page.getAttribute('#B2_KEY_ID', 'placeholder');
  check(savedKeyId === '...6789', `the saved Key ID shows masked, not blank (${savedKeyId})`);
  const notes = await page.$$eval('#storage-block-b2 .saved-hint', (els) => els.map((e) => e.textContent));
  check(JSON.stringify(notes) === JSON.stringify(['Saved (...6789). Leave blank to keep it.', 'Saved (...0001). Leave blank to keep it.']),
    `the Key ID and Application Key read as saved (${notes.join(' | ')})`);
  check(await page.inputValue('#B2_BUCKET_NAME') === 'prints' && await page.inputValue('#B2_BUCKET_ID') === 'bucket-1',
    'the saved bucket is in its fields');
  check(await page.getAttribute('#B2_KEY_ID', 'aria-describedby') === 'B2_KEY_ID-saved', 'the Key ID field is described by its note');
  await shot('06-wizard-again-storage');
  await Promise.all([page.waitForResponse((r) => r.url().endsWith('/api/config/save')),
    page.click('#step-3 [data-action="wizardNext"]')]);
  await page.waitForSelector('#step-1.active');
  await focusLandsOn('Step 3 of 5: Printers', 'Continue over saved B2 settings');
  check(!(await toastText()).startsWith('Fill in all'), `Continue is not refused (${await toastText()})`);
  const afterSave = readJson('tovrane_config.json', {});
  check(afterSave.B2_KEY_ID === B2_KEY_ID && afterSave.B2_APP_KEY === B2_APP_KEY && afterSave.B2_BUCKET_ID === 'bucket-1',
    'the saved B2 settings are kept, none blanked or masked');
  await shot('07-wizard-again-printers');

  return finalChecks(browser.watch);
}

let code = 1;
try {
  code = await main();
} catch (e) {
  console.log(`FAIL ${e.stack || e}`);
  failureReport(browser?.watch);
  if (browser) await browser.page.screenshot({ path: path.join(artifacts, 'failure.png'), fullPage: true }).catch(() => {});
  code = 1;
} finally {
  if (browser) await browser.close();
  if (app) await app.stop();
  sink.server.close();
  shop.server.close();
  b2.server.close();
  fakes.close();
}
if (failures.length && code === 0) code = 1;
process.exit(code);
