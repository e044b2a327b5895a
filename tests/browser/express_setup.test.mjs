// Express setup in Debian's Chromium against the real tovrane program, tried as a new artist
// would: Shopify through the OAuth popup (fake Shopify), then, on a second fresh install,
// the manual token, a provider whose drop cannot make products yet (what is missing is
// shown, step 4 is not), and Printful, whose quick drop reaches "You're live!".
//
//   node express_setup.test.mjs <tovrane binary> <artifact folder>
//
// Exits 77 (skipped) when Chromium or playwright-core is not installed.
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import {
  check, finalChecks, freePort, launchBrowser, prerequisites, startProgram, startVendorSink, tiffBytes, waitFor,
} from './kit.mjs';
import { startVendorFakes } from './vendor_fakes.mjs';

const { binary, artifacts, chromium } = await prerequisites();

const SHOP = 'moon-prints.myshopify.com';
const CLIENT_SECRET = 'express-test-secret';

// Fake Shopify admin: the token exchange and the compliance-webhook registrations.
const shopifySeen = [];
const shopify = http.createServer((req, res) => {
  req.resume();
  req.on('end', () => {
    shopifySeen.push(`${req.method} ${req.url}`);
    res.writeHead(200, { 'Content-Type': 'application/json' });
    if (req.url.startsWith('/admin/oauth/access_token')) {
      res.end(JSON.stringify({ access_token: 'shpat_from_oauth', scope: 'write_products' }));
    } else {
      res.end(JSON.stringify({ data: { webhookSubscriptionCreate: {
        webhookSubscription: { id: 'gid://1' }, userErrors: [] } } }));
    }
  });
});
await new Promise((r) => shopify.listen(0, '127.0.0.1', r));
const shopifyBase = `http://127.0.0.1:${shopify.address().port}`;

const sink = await startVendorSink();
const sinkBase = `http://127.0.0.1:${sink.server.address().port}`;
const fakes = await startVendorFakes();

function signedCallback(base, state) {
  const params = { code: 'auth-code', shop: SHOP, state, timestamp: '1700000000' };
  const message = Object.keys(params).sort().map((k) => `${k}=${params[k]}`).join('&');
  const hmac = crypto.createHmac('sha256', CLIENT_SECRET).update(message).digest('hex');
  return `${base}/oauth/shopify/callback?${new URLSearchParams({ ...params, hmac })}`;
}

async function freshProgram(name) {
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), `tovrane-browser-express-${name}-`));
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const program = await startProgram({
    binary, dataDir, artifacts, sinkBase, port,
    redirects: { ...fakes.redirects, '*.myshopify.com': shopifyBase },
    env: { SHOPIFY_CLIENT_ID: 'express-client', SHOPIFY_CLIENT_SECRET: CLIENT_SECRET, PUBLIC_APP_URL: base },
    logName: `express_setup_${name}.log`,
  });
  return { program, dataDir };
}

const readConfig = (dataDir) => JSON.parse(fs.readFileSync(path.join(dataDir, 'tovrane_config.json'), 'utf8'));
const currentStep = (page) => page.evaluate(() => {
  const s = document.querySelector('.step.current');
  return s ? Number(s.id.replace('step-', '')) : 0;
});
const toastText = async (page, text) => {
  await page.waitForSelector(`#toast:not(.hidden):has-text("${text}")`);
  return true;
};

let code = 1;
const programs = [];
const browsers = [];
try {
  // ---- the OAuth popup ----
  console.log('Connect through the OAuth popup');
  {
    const { program, dataDir } = await freshProgram('popup');
    programs.push(program);
    const b = await launchBrowser(chromium, program.base);
    browsers.push(b);
    const { context, page } = b;
    // The shop's authorise page answers at once with a signed callback to the app.
    await context.route(`https://${SHOP}/**`, (route) => {
      const state = new URL(route.request().url()).searchParams.get('state');
      route.fulfill({ status: 302, headers: { Location: signedCallback(program.base, state) } });
    });
    await page.goto(program.base + '/express/');
    check(await currentStep(page) === 1, 'a new install starts at step 1');
    await page.fill('#store-input', 'moon-prints');
    await page.click('#connect-btn');
    await waitFor(() => currentStep(page).then((s) => s === 2), 'step 2 after the popup');
    check(await page.textContent('#connected-store') === SHOP, 'the connected box names the store');
    check(await page.isHidden('#store-row'), 'the store input row is hidden');
    check(readConfig(dataDir).SHOPIFY_STORE === SHOP, 'the store is saved');
    check(shopifySeen.some((s) => s.startsWith('POST /admin/oauth/access_token')), 'the code was exchanged server-side');
    check(context.pages().length === 1, 'the popup closed');
    await page.reload();
    check(await currentStep(page) === 2, 'the claimed token counts as connected after a reload');
    // The only outside address is the shop's authorise page the popup was sent to.
    b.watch.outsideRequests = b.watch.outsideRequests.filter((u) => !u.startsWith(`https://${SHOP}/admin/oauth/authorize`));
  }

  // ---- manual token, a provider that cannot make products, then Printful ----
  console.log('Manual token, Gelato without templates, then Printful');
  {
    const { program, dataDir } = await freshProgram('manual');
    programs.push(program);
    const b = await launchBrowser(chromium, program.base);
    browsers.push(b);
    const { page } = b;
    await page.goto(program.base + '/express/');
    check(await page.isHidden('#manual-section'), 'the manual section starts hidden');
    await page.click('#manual-toggle');
    check(await page.isVisible('#manual-section'), 'the link shows the manual section');
    await page.click('#manual-save');
    check(await toastText(page, 'Both store URL and access token are required'), 'both manual fields are required');
    await page.fill('#manual-store', 'https://moon-prints/');
    await page.fill('#manual-token', 'shpat_manual');
    await page.click('#manual-save');
    await waitFor(() => currentStep(page).then((s) => s === 2), 'step 2 after the manual token');
    check(readConfig(dataDir).SHOPIFY_STORE === SHOP, 'the typed shop name gets the shop domain');

    check(await page.isHidden('#key-section'), 'the key section waits for a provider');
    await page.click('.card[data-provider="gelato"]');
    check(await page.textContent('#key-label') === 'Gelato API Key', 'the key label names Gelato');
    check(await page.evaluate(() => document.activeElement.id) === 'api-key', 'the key input has the focus');
    await page.fill('#api-key', 'gelato-key');
    await page.click('#provider-save');
    check(await toastText(page, 'Gelato connected'), 'Gelato connected');
    await waitFor(() => currentStep(page).then((s) => s === 3), 'step 3');

    await page.setInputFiles('#file-input', { name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('x') });
    check(await toastText(page, 'Unsupported file type. Use TIF, PNG, or JPG.'), 'a text file is refused in the page');
    await page.setInputFiles('#file-input', { name: 'sunset.tif', mimeType: 'image/tiff', buffer: tiffBytes(64, 48) });
    check(await page.textContent('#preview-name') === 'sunset.tif', 'the preview names the file');
    check(await page.isHidden('#preview-img'), 'no thumbnail for a TIFF');
    const firstDrop = page.waitForResponse((r) => r.url().endsWith('/express/quick-drop'));
    await page.click('#create-btn');
    const firstReply = await (await firstDrop).json();
    check(firstReply.ok && firstReply.filename === 'sunset.tif' && firstReply.ready === false,
      `the drop is saved but not ready: ${JSON.stringify(firstReply)}`);
    await page.waitForSelector('#missing-box:not(.hidden)');
    const missing = await page.textContent('#missing-list');
    check(/Gelato product templates/.test(missing), `what is missing is named: ${missing}`);
    check(await currentStep(page) === 3, 'no "You\'re live!" when nothing will be made');

    // The artist connects Printful instead and drops again.
    await page.click('#other-provider');
    await waitFor(() => currentStep(page).then((s) => s === 2), 'back at step 2');
    await page.click('.card[data-provider="printful"]');
    check(await page.textContent('#key-label') === 'Printful API Token', 'the key label names Printful');
    await page.fill('#api-key', 'printful-token');
    await page.click('#provider-save');
    check(await toastText(page, 'Printful connected'), 'Printful connected');
    await waitFor(() => currentStep(page).then((s) => s === 3), 'step 3 again');
    await page.reload();
    check(await currentStep(page) === 3, 'with Shopify and a provider the page opens at step 3');
    const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');
    await page.setInputFiles('#file-input', { name: 'moon.png', mimeType: 'image/png', buffer: png });
    await page.waitForSelector('#preview-img:not(.hidden)');
    check(true, 'a PNG gets a thumbnail');
    await page.click('#create-btn');
    await waitFor(() => currentStep(page).then((s) => s === 4), 'step 4 once the drop is ready');
    check(await page.textContent('#step-4 h2') === "You're live!", 'step 4 says "You\'re live!"');
    check(await page.textContent('#done-artwork') === 'moon.png', 'step 4 names the artwork');
    check(await page.textContent('#done-store') === SHOP, 'step 4 names the store');
    check(await page.textContent('#done-provider') === 'Connected', 'the provider row after a reload');
    const cfg = readConfig(dataDir);
    check(cfg.PRINTFUL_STORE_ID === '777', 'Printful saved its first API store');
    check(cfg.PRICING_MODE === 'auto' && cfg.COPY_MODE_TITLE === 'auto', 'the smart defaults are saved');
    const templates = JSON.parse(fs.readFileSync(path.join(dataDir, 'printful_templates.json'), 'utf8'));
    check(templates.length === 3 && templates.every((t) => t.enabled && t.catalog_variant_ids.length === 1),
      'three starter Printful templates');
  }
  const watch = { pageErrors: [], cspViolations: [], consoleErrors: [], outsideRequests: [], errorResponses: [] };
  for (const b of browsers) for (const k of Object.keys(watch)) watch[k].push(...b.watch[k]);
  code = finalChecks(watch);
} catch (e) {
  console.log(`FAIL ${e.stack || e}`);
  code = 1;
} finally {
  for (const b of browsers) await b.close();
  for (const p of programs) await p.stop();
  sink.server.close();
  shopify.close();
  fakes.close();
}
process.exit(code);
