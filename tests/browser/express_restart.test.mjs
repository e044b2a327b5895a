// Express setup on a page loaded before the program restarted, in Debian's Chromium against the
// real program: without APP_SECRET_KEY (as the desktop runs by default) a restart makes new
// sessions and CSRF tokens, so the page's token is stale. The Shopify token saved by hand and
// the quick drop, each sent right after a restart, are refused for it, fetch the token of the
// session the program has now and are sent once more: the artist reads the next step, never
// the refusal, and what was typed or dropped is kept.
//
//   node express_restart.test.mjs <tovrane binary> <artifact folder>
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  check, launchBrowser, prerequisites, recordTexts, runTest, startProgram, startVendorSink, tiffBytes, waitFor,
} from './kit.mjs';
import { startVendorFakes } from './vendor_fakes.mjs';

const { binary, artifacts, chromium } = await prerequisites();

const SHOP = 'moon-prints.myshopify.com';
const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tovrane-browser-express-restart-'));
const sink = await startVendorSink();
const fakes = await startVendorFakes();
let app;
let browser;

const readConfig = () => JSON.parse(fs.readFileSync(path.join(dataDir, 'tovrane_config.json'), 'utf8'));
const currentStep = (page) => page.evaluate(() => {
  const s = document.querySelector('.step.current');
  return s ? Number(s.id.replace('step-', '')) : 0;
});

async function main() {
  const sinkBase = `http://127.0.0.1:${sink.server.address().port}`;
  const options = { binary, dataDir, artifacts, sinkBase, redirects: fakes.redirects, env: { APP_SECRET_KEY: '' } };
  let runs = 0;
  const restart = async () => {
    console.log('the program restarts on the same address and data folder');
    await app.stop();
    app = await startProgram({ ...options, port: app.port, logName: `express_restart_${++runs}.log` });
  };
  app = await startProgram({ ...options, logName: 'express_restart_0.log' });
  browser = await launchBrowser(chromium, app.base);
  const { page } = browser;
  const answers = [];
  page.on('response', (res) => {
    const { pathname } = new URL(res.url());
    if (pathname.startsWith('/express/save-') || pathname === '/express/quick-drop') answers.push(`${res.status()} ${pathname}`);
  });
  await page.goto(`${app.base}/express/`);
  check(await currentStep(page) === 1, 'a new install opens at step 1');
  await recordTexts(page, '#toast');

  await restart();
  console.log('the Shopify token typed on the page loaded before');
  await page.click('#manual-toggle');
  await page.fill('#manual-store', 'moon-prints');
  await page.fill('#manual-token', 'shpat_typed_before_restart');
  await page.click('#manual-save');
  await waitFor(() => currentStep(page).then((s) => s === 2), 'step 2 after the manual token');
  check(await page.textContent('#connected-store') === SHOP, 'the connected box names the store');
  const cfg = readConfig();
  check(cfg.SHOPIFY_STORE === SHOP && cfg.SHOPIFY_ACCESS_TOKEN === 'shpat_typed_before_restart',
    'the typed store and token are saved');

  console.log('Printful, in the same page and session');
  await page.click('.card[data-provider="printful"]');
  await page.fill('#api-key', 'printful-token');
  await page.click('#provider-save');
  await waitFor(() => currentStep(page).then((s) => s === 3), 'step 3 after Printful');

  await restart();
  console.log('the quick drop from the page loaded before');
  await page.setInputFiles('#file-input', { name: 'moon.tif', mimeType: 'image/tiff', buffer: tiffBytes(64, 48) });
  await page.click('#create-btn');
  await waitFor(() => currentStep(page).then((s) => s === 4), 'step 4 after the quick drop');
  check(await page.textContent('#done-artwork') === 'moon.tif', 'step 4 names the artwork');
  check(await page.textContent('#done-provider') === 'Printful', 'step 4 names Printful');
  check(fs.existsSync(path.join(dataDir, 'incoming', 'moon.tif')), 'the artwork is in the incoming folder');

  const toasts = await page.evaluate(() => window.__labels);
  check(toasts.includes('Printful connected'), `the provider step said it connected (${JSON.stringify(toasts)})`);
  check(!toasts.some((t) => /CSRF|failed|error/i.test(t)), `no refusal is shown (${JSON.stringify(toasts)})`);
  check(JSON.stringify(answers) === JSON.stringify([
    '403 /express/save-shopify', '200 /express/save-shopify', '200 /express/save-provider',
    '403 /express/quick-drop', '200 /express/quick-drop',
  ]), `each stale token's refusal, then the request sent once more (${answers.join(', ')})`);
  await page.screenshot({ path: path.join(artifacts, 'express-live-after-restarts.png'), fullPage: true });
}

await runTest(main, () => ({ browser, app, dataDir, artifacts, servers: [sink.server], beforeStop: () => fakes.close() }));
