// An accessibility scan with axe-core in Debian's Chromium against the real program: every
// control-panel page (the setup wizard of a new artist, then each page and settings pane of a
// configured installation, with the live logs full enough to scroll and each voice source tab
// of Copy and Data shown), an artist's store (home, product, cart, about), express setup, the
// sign-in page, the page of an unknown store and the customiser's page for a browser that is
// not its owner, each with no serious or critical finding.
// The logs scroll and the voice tabs switch from the keyboard.
//
//   node accessibility.test.mjs <tovrane binary> <artifact folder>
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import {
  check, configuredSettings, finalChecks, launchBrowser, prerequisites, skip, startProgram, startVendorSink,
} from './kit.mjs';

const { binary, artifacts, chromium } = await prerequisites();

let axeSource;
try {
  axeSource = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
} catch {
  skip('axe-core is not installed (run npm install in tests/browser)');
}

const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tovrane-browser-a11y-'));
const writeConfig = (settings) => fs.writeFileSync(path.join(dataDir, 'tovrane_config.json'), JSON.stringify(settings, null, 2));
const shopDir = path.join(dataDir, 'quorvintal_data', 'storefront', 'luna');
fs.mkdirSync(shopDir, { recursive: true });
fs.writeFileSync(path.join(shopDir, 'config.json'), JSON.stringify({ shop_name: 'Luna Prints', shop_slug: 'luna',
  tagline: 'Prints of the tide', about_text: 'Luna paints the coast.' }));
fs.writeFileSync(path.join(shopDir, 'products.json'), JSON.stringify([
  { id: 'p1', title: 'Moon Print', price: 19.99, compare_at_price: 24, currency: 'USD', slug: 'moon-print',
    description: 'Giclée on cotton rag.', category: 'Prints', tags: ['moon', 'night'],
    variants: [{ id: 'v-a4', title: 'A4', price: 19.99 }, { id: 'v-a3', title: 'A3', price: 25 }] },
  { id: 'p2', title: 'Tide Study', price: 12, currency: 'USD', slug: 'tide-study' },
]));

const sink = await startVendorSink();
const sinkBase = `http://127.0.0.1:${sink.server.address().port}`;
let app;
let browser;
const scanned = [];

// Runs axe over what the page shows once it is still; every serious or critical finding fails
// the check with its rule, its elements and the first lines of axe's explanation.
// A control's colours pass through in-between values while a transition runs (a Refresh button
// fading back in after its load ends, say), and axe would measure those. So the scan starts once
// no finite animation or transition runs, and a scan during which one ran (a page's poll ending
// mid-scan) is made again; a finding that is still there on a still page is reported.
async function axeOnStillPage(page) {
  const waitStill = () => page.waitForFunction(() => document.getAnimations().every((a) =>
    a.playState !== 'running' || a.effect.getComputedTiming().iterations === Infinity), null, { timeout: 15000 })
    .catch(() => {});
  let result;
  for (let attempt = 0; attempt < 4; attempt++) {
    await waitStill();
    result = await page.evaluate(async () => {
      let moved = document.getAnimations().some((a) =>
        a.playState === 'running' && a.effect.getComputedTiming().iterations !== Infinity);
      const mark = () => { moved = true; };
      document.addEventListener('transitionrun', mark, true);
      document.addEventListener('animationstart', mark, true);
      try {
        const r = await window.axe.run(document, { resultTypes: ['violations'] });
        return { violations: r.violations, moved };
      } finally {
        document.removeEventListener('transitionrun', mark, true);
        document.removeEventListener('animationstart', mark, true);
      }
    });
    const bad = result.violations.some((v) => v.impact === 'serious' || v.impact === 'critical');
    if (!bad || !result.moved) break;
  }
  return result;
}

async function scan(page, name) {
  await page.evaluate(axeSource);
  const result = await axeOnStillPage(page);
  const bad = result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
  const detail = bad.map((v) => `${v.impact} ${v.id}: ${v.nodes.slice(0, 4).map((n) =>
    `${n.target.join(' ')} (${(n.failureSummary || '').split('\n').slice(0, 2).join(' ').slice(0, 160)})`).join('; ')}`);
  scanned.push(name);
  check(bad.length === 0, `${name}: no serious or critical accessibility finding${bad.length ? '\n    ' + detail.join('\n    ') : ''}`);
}

// Fills a log viewer past its height with the page's own line renderer.
async function fillLog(page, viewerId) {
  await page.evaluate((id) => {
    for (let i = 1; i <= 60; i++) {
      appendLog({ ts: '08:15:02', line: `2026-12-14 08:15:02,123 - INFO - [GENERATION] tide.tif - step ${i}` }, id);
    }
  }, viewerId);
}

// A log reached with Tab scrolls with Home and End. The scroll is animated, and Chromium may
// drop a key pressed while the last animation ends: each key is given a few tries.
async function scrollsByKeyboard(page, viewerId, name) {
  const pressUntil = async (key, end) => {
    for (let i = 0; i < 3; i++) {
      await page.keyboard.press(key);
      const got = await page.waitForFunction(([id, toEnd]) => {
        const el = document.getElementById(id);
        return toEnd ? el.scrollTop >= el.scrollHeight - el.clientHeight - 1 : el.scrollTop === 0;
      }, [viewerId, end], { timeout: 1000 }).then(() => true, () => false);
      if (got) return true;
    }
    return false;
  };
  await page.focus(`#${viewerId}`);
  const top = await pressUntil('Home', false);
  const bottom = await pressUntil('End', true);
  const last = await page.$eval(`#${viewerId} .log-line:last-child`, (el) => el.textContent);
  check(await page.$eval(`#${viewerId}`, (el) => el.tabIndex === 0) && top && bottom && last.endsWith('step 60'),
    `${name} is in the Tab order and scrolls to its first and last line from the keyboard (last "${last}")`);
}

async function settle(page) {
  await page.waitForLoadState('networkidle').catch(() => {});
  await page.waitForTimeout(200);
}

async function main() {
  // A new artist: the setup wizard.
  writeConfig({});
  app = await startProgram({ binary, dataDir, artifacts, sinkBase, env: { DRY_RUN: '1' }, logName: 'tovrane-a11y-wizard.log' });
  browser = await launchBrowser(chromium, app.base);
  let { page } = browser;
  await page.goto(`${app.base}/`);
  await page.waitForSelector('#step-preflight.active');
  await scan(page, 'setup wizard: preflight');
  await page.click('#btn-start-wizard');
  await page.waitForSelector('#step-0.active');
  await scan(page, 'setup wizard: storefront');
  const firstWatch = browser.watch;
  await browser.close();
  await app.stop();

  // A configured installation: every page of the panel and each settings pane.
  writeConfig(configuredSettings({
    SHOPIFY_STORE: 'luna-prints.myshopify.com',
    SHOPIFY_ACCESS_TOKEN: 'shpat_a11y_browser_test_token_0001',
    GELATO_API_KEY: 'gelato-a11y-browser-key-0001',
    GELATO_STORE_ID: 'store-a11y',
    feature_coach: true,
    // Generated copy on: the Copy and Data pane shows the voice sources and the trainer.
    ANTHROPIC_ENABLED: true,
    ANTHROPIC_API_KEY: 'sk-ant-a11y-browser-key-0001',
  }));
  app = await startProgram({ binary, dataDir, artifacts, sinkBase, env: { DRY_RUN: '1', TOVRANE_FONTS_BASE_URL: '' },
    redirects: { 'api.stlouisfed.org': sinkBase, 'api.eia.gov': sinkBase, 'tovrane.app': sinkBase },
    logName: 'tovrane-a11y.log' });
  browser = await launchBrowser(chromium, app.base);
  ({ page } = browser);
  await browser.context.addInitScript(() => { try { localStorage.setItem('tovrane-first-drop-done', '1'); } catch (e) { /* */ } });
  await page.goto(`${app.base}/`);
  await page.waitForSelector('#page-dashboard.active');
  await settle(page);
  await fillLog(page, 'log-viewer');
  await scan(page, 'dashboard');
  await scrollsByKeyboard(page, 'log-viewer', 'the live log');
  // The sidebar's pages, then those opened from elsewhere (products, log; the voice trainer
  // lives in the Copy and Data pane).
  const pages = await page.$$eval('#sidebar .nav-item[data-page]', (els) => els.map((e) => e.getAttribute('data-page')));
  for (const name of pages.filter((p) => p !== 'dashboard')) {
    await page.click(`#sidebar .nav-item[data-page="${name}"]`);
    await page.waitForSelector(`#page-${name}.active`);
    await settle(page);
    if (name === 'log') await fillLog(page, 'log-viewer-full');
    await scan(page, `page ${name}`);
    if (name === 'log') await scrollsByKeyboard(page, 'log-viewer-full', 'the full log');
  }
  check(pages.includes('products') && pages.includes('log'), `the products and log pages have sidebar entries (${pages.join(', ')})`);
  const steps = await page.$$eval('#sidebar .nav-item[data-action="_navToSettingsStep"]',
    (els) => els.map((e) => [e.getAttribute('data-args'), e.textContent.trim()]));
  for (const [step, label] of steps) {
    await page.click(`#sidebar .nav-item[data-action="_navToSettingsStep"][data-args="${step}"]`);
    await page.waitForSelector(`#step-${step}.active`);
    await settle(page);
    await scan(page, `settings: ${label}`);
  }
  // The voice sources of Copy and Data: each tab shown in turn, reached with the arrow keys.
  await page.click('#sidebar .nav-item[data-action="_navToSettingsStep"][data-args="4"]');
  const tabs = page.getByRole('tablist', { name: 'Voice sources' }).getByRole('tab');
  check(await tabs.count() === 3, 'the voice sources are a tab list of three tabs');
  await page.getByRole('tab', { name: 'Upload Writing' }).focus();
  for (const [name, field] of [['Website', 'Website URL'], ['Store Identity', 'Artist / Creator Name']]) {
    await page.keyboard.press('ArrowRight');
    const tab = page.getByRole('tab', { name, selected: true });
    check(await tab.evaluate((el) => el === document.activeElement), `ArrowRight selects and focuses the "${name}" tab`);
    check(await page.getByRole('tabpanel', { name }).getByLabel(field).isVisible(), `the "${name}" panel shows "${field}"`);
    await scan(page, `settings: Copy and Data, voice tab ${name}`);
  }
  await page.keyboard.press('ArrowRight');
  check(await page.getByRole('tab', { name: 'Upload Writing', selected: true }).count() === 1, 'ArrowRight wraps to the first tab');
  if (await page.$('#coach-bell')) {
    await page.click('#coach-bell');
    await settle(page);
    await scan(page, 'life coach panel');
  }

  // The artist's store, in its light and its dark theme.
  for (const [url, name] of [['/store/luna/', 'store home'], ['/store/luna/product/moon-print', 'store product'],
    ['/store/luna/cart', 'store cart'], ['/store/luna/about', 'store about']]) {
    await page.goto(`${app.base}${url}`);
    await settle(page);
    await scan(page, `${name} (light)`);
  }
  await page.emulateMedia({ colorScheme: 'dark' });
  await page.goto(`${app.base}/store/luna/product/moon-print`);
  await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'dark'));
  await settle(page);
  await scan(page, 'store product (dark)');
  await page.screenshot({ path: path.join(artifacts, 'a11y-store-dark.png'), fullPage: true });

  // The pages outside the panel: express setup (as it opens, then with every step shown), the
  // sign-in page, and an address that names no store.
  await page.emulateMedia({ colorScheme: 'light' });
  await page.goto(`${app.base}/express/`);
  await settle(page);
  await scan(page, 'express setup');
  await page.evaluate(() => document.querySelectorAll('.step').forEach((s) => s.classList.add('current')));
  await scan(page, 'express setup, every step');
  check(await page.getByLabel('Drag an image here or click to browse').getAttribute('type') === 'file',
    'the express file input is labelled by its drop zone');
  await page.goto(`${app.base}/login`);
  await settle(page);
  await scan(page, 'sign-in page');
  const missing = await page.goto(`${app.base}/store/nowhere/`);
  await settle(page);
  const shown = await page.evaluate(() => ({ lang: document.documentElement.lang, title: document.title,
    heading: document.querySelector('h1') && document.querySelector('h1').textContent,
    back: [...document.querySelectorAll('a[href], button')].filter((e) => !e.hidden).map((e) => e.textContent.trim()) }));
  check(missing.status() === 404 && missing.headers()['content-type'].startsWith('text/html'),
    `an unknown store answers an HTML page with 404 (${missing.status()} ${missing.headers()['content-type']})`);
  check(shown.lang === 'en' && shown.title === 'Store not found' && shown.heading === 'Store not found'
    && shown.back.includes('Go back'), `it has a language, a title, a heading and a way back (${JSON.stringify(shown)})`);
  await scan(page, 'unknown store');
  await page.screenshot({ path: path.join(artifacts, 'a11y-unknown-store.png'), fullPage: true });
  const refused = await page.goto(`${app.base}/store/luna/admin`);
  await settle(page);
  check(refused.status() === 401, `the customiser without its owner answers 401 (${refused.status()})`);
  await scan(page, 'store customiser, refused');

  check(scanned.length >= 12, `every page was scanned (${scanned.length}: ${scanned.join(', ')})`);
  const watch = browser.watch;
  Object.keys(watch).forEach((k) => { watch[k] = firstWatch[k].concat(watch[k]); });
  return watch;
}

let code = 1;
try {
  code = finalChecks(await main());
} catch (e) {
  console.log(`FAIL ${e.stack || e}`);
  if (browser) await browser.page.screenshot({ path: path.join(artifacts, 'failure.png'), fullPage: true }).catch(() => {});
} finally {
  if (browser) await browser.close();
  if (app) await app.stop();
  sink.server.close();
  fs.rmSync(dataDir, { recursive: true, force: true });
}
process.exit(code);
