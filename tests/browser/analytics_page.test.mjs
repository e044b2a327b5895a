// The Analytics page and the coach in Chromium against the real program and a local Shopify
// store: the no-Shopify notice, the health, sales and product cards, a two-week sparkline,
// a period tab switch without a request, "3 more →" for the dead weight; then the coach's
// badge, panel and widget over the real coach routes, with a dismissal and a suppression.
//
//   node analytics_page.test.mjs <tovrane binary> <artifact folder>
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import {
  check, finalChecks, launchBrowser, prerequisites, startProgram, startVendorSink, waitFor,
} from './kit.mjs';

const { binary, artifacts, chromium } = await prerequisites();

const DAY = 86400000;
const iso = (msAgo) => new Date(Date.now() - msAgo).toISOString();

// Three selling products (one star), eight that never sold in 100 days (dead weight).
const products = [
  { id: 1, title: 'Fox <Poster>', product_type: 'Poster', published_at: iso(200 * DAY), body_html: '', tags: '', variants: [{ price: '25.00' }] },
  { id: 2, title: 'Owl Poster', product_type: 'Poster', published_at: iso(200 * DAY), body_html: '', tags: '', variants: [{ price: '40.00' }] },
  { id: 3, title: 'Moth Mug', product_type: 'Mug', published_at: iso(200 * DAY), body_html: '', tags: '', variants: [{ price: '10.00' }] },
];
for (let i = 0; i < 8; i++) {
  products.push({ id: 100 + i, title: `Still Life ${i}`, product_type: 'Poster', published_at: iso((100 + i) * DAY),
    body_html: '', tags: '', variants: [{ price: '30.00' }] });
}
// This week: 50.00 today; a week earlier: 30.00 more (the 90-day figure is 80.00).
const orders = [
  { id: 11, created_at: iso(60000), total_price: '50.00', billing_address: { country_code: 'US', name: 'A Buyer' },
    line_items: [{ product_id: 1, title: 'Fox <Poster>', quantity: 2, price: '25.00' }] },
  { id: 12, created_at: iso(8 * DAY), total_price: '30.00', billing_address: { country_code: 'DE' },
    line_items: [{ product_id: 2, title: 'Owl Poster', quantity: 1, price: '20.00' },
      { product_id: 3, title: 'Moth Mug', quantity: 1, price: '10.00' }] },
];

const shopSeen = [];
const shop = http.createServer((req, res) => {
  shopSeen.push(`${req.method} ${req.url}`);
  req.resume();
  req.on('end', () => {
    const url = new URL(req.url, 'http://fake');
    let body = { errors: 'Not Found' };
    let status = 404;
    if (/\/products\.json$/.test(url.pathname)) { status = 200; body = { products }; }
    if (/\/orders\.json$/.test(url.pathname)) { status = 200; body = { orders }; }
    res.writeHead(status, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(body));
  });
});
await new Promise((r) => shop.listen(0, '127.0.0.1', r));
const shopBase = `http://127.0.0.1:${shop.address().port}`;

const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tovrane-browser-analytics-'));
fs.writeFileSync(path.join(dataDir, 'tovrane_config.json'), JSON.stringify({
  SHOPIFY_STORE: 'analytics-demo.myshopify.com',
  SHOPIFY_ACCESS_TOKEN: 'shpat_browser_test_token_0028',
  GELATO_API_KEY: 'gelato-browser-test-key-0028',
  GELATO_STORE_ID: 'store-browser-28',
  STORAGE_BACKEND: 'pod',
  ANTHROPIC_ENABLED: false,
  title_mode: 'filename',
  description_mode: 'filename',
  seo_title_mode: 'filename',
  seo_description_mode: 'filename',
  alt_text_mode: 'filename',
  feature_coach: true,
  setup_wizard_complete: true,
}, null, 2));
// A coach past its first week, and a store whose last artwork is 50 days old (a stalled store).
const statePath = path.join(dataDir, 'coach_state.json');
const freshCoach = () => ({ first_use: iso(30 * DAY), last_fired: {}, dismissed_warnings: {}, suppressed_rules: [],
  coach_last_evaluated: null });
fs.writeFileSync(statePath, JSON.stringify(freshCoach()));
const master = path.join(dataDir, 'archive', 'master');
fs.mkdirSync(master, { recursive: true });
fs.writeFileSync(path.join(master, 'old.tif'), 'x');
const old = new Date(Date.now() - 50 * DAY);
fs.utimesSync(path.join(master, 'old.tif'), old, old);

const sink = await startVendorSink();
const sinkBase = `http://127.0.0.1:${sink.server.address().port}`;
let app;
let browser;

const text = (page, sel) => page.$eval(sel, (el) => el.textContent.trim());
const readState = () => JSON.parse(fs.readFileSync(statePath, 'utf8'));

async function main() {
  // The program five hours behind the browser (as a hosted server in UTC is for an artist in
  // Europe or Asia): the store data's age must not come out hours off.
  app = await startProgram({ binary, dataDir, artifacts, sinkBase, env: { DRY_RUN: '1', TZ: 'XXX+5' },
    redirects: { '*.myshopify.com': shopBase }, logName: 'tovrane-analytics.log' });
  const { base } = app;
  browser = await launchBrowser(chromium, base);
  const { page, context } = browser;
  const apiCalls = [];
  page.on('request', (r) => { if (r.url().includes('/api/analytics/')) apiCalls.push(r.url()); });

  await context.addInitScript(() => { try { localStorage.setItem('tovrane-first-drop-done', '1'); } catch (e) { /* */ } });
  await page.goto(`${base}/`);
  check(await page.$('#sidebar [data-page="analytics"]') !== null, 'the sidebar has an "Analytics" entry');

  // No Shopify store: the notice, the placeholders, no toast.
  await context.route('**/api/analytics/store-data', (route) => route.fulfill({
    status: 200, contentType: 'application/json', body: JSON.stringify({ ok: false, error: 'no_shopify' }) }));
  await page.click('#sidebar [data-page="analytics"]');
  await page.waitForSelector('#analytics-no-shopify:not(.is-hidden)');
  check(true, 'the no-Shopify notice shows');
  check((await page.$$('#analytics-health-body .an-ph')).length === 3, 'the health card keeps its placeholders');
  check(!(await page.$eval('#toast', (el) => el.className.includes('err'))), 'no error toast for a store without Shopify');
  await context.unroute('**/api/analytics/store-data');

  // The real store data: the first visit refreshes from the fake store.
  await page.click('#sidebar [data-page="dashboard"]');
  await page.click('#sidebar [data-page="analytics"]');
  await page.waitForSelector('#analytics-health-body .an-score', { timeout: 30000 });
  check(await page.$eval('#analytics-no-shopify', (el) => el.classList.contains('is-hidden')), 'the notice hides with data');
  check((await page.$$('#analytics-health-body .an-sub-row')).length === 6, 'six health rows');
  // Each row shows the score the route gives under health_scores.sub_scores, not 0.
  const served = await page.evaluate(async () => (await (await fetch('/api/analytics/store-data')).json()));
  const servedSubs = ((served.data || {}).health_scores || {}).sub_scores || {};
  const shownSubs = await page.$$eval('#analytics-health-body .an-sub-row', (rows) => rows.map((r) =>
    [r.getAttribute('data-sub'), r.querySelector('.an-sub-value').textContent]));
  check(shownSubs.length === 6 && shownSubs.every(([k, v]) => typeof servedSubs[k] === 'number' && v === servedSubs[k] + '%'),
    `each sub-score shows the served value (${JSON.stringify(shownSubs)} vs ${JSON.stringify(servedSubs)})`);
  check(shownSubs.some(([, v]) => v !== '0%'), `not every sub-score reads 0% (${JSON.stringify(shownSubs)})`);
  check(await text(page, '#analytics-health-last-updated') === 'Just updated', '"Just updated" under the health card');
  check(await text(page, '#analytics-revenue') === '$50.00', "today's revenue $50.00");
  const points = await page.$eval('#analytics-sparkline polyline', (el) => el.getAttribute('points'));
  check(/^4\.0,20\.0 396\.0,4\.0$/.test(points), `a two-week sparkline from x 4 to x 396 (${points})`);
  check((await page.$$('#analytics-type-shares rect')).length === 2, 'type shares as two bar segments');
  check((await text(page, '#analytics-stars')).includes('★ Best seller'), 'one star marked best seller');
  check((await page.$$('#analytics-stars .an-row')).length === 1, 'three selling products give one star');
  check((await text(page, '#analytics-products-body')).includes('Fox <Poster>'), 'titles go in as text');

  // A tab switch redraws from the data held, without a request.
  const before = apiCalls.length;
  await page.click('#analytics-period-tabs [data-period="90d"]');
  await waitFor(async () => await text(page, '#analytics-revenue') === '$80.00', 'the 90-day revenue');
  check(apiCalls.length === before, 'the tab switch made no request');
  check(await page.$eval('#analytics-period-tabs [data-period="90d"]', (el) => el.classList.contains('active')),
    'the 90d tab is active');

  // Eight stale products: five rows and "3 more →", then all eight.
  check((await page.$$('#analytics-dead-list .an-row')).length === 5, 'five dead-weight rows');
  check(await text(page, '#analytics-dead-more') === '3 more →', '"3 more →"');
  await page.click('#analytics-dead-more');
  await page.waitForSelector('#analytics-dead-more', { state: 'detached' });
  check((await page.$$('#analytics-dead-list .an-row')).length === 8, 'all eight after "3 more →"');
  await page.screenshot({ path: path.join(artifacts, 'analytics-page.png'), fullPage: true });

  // Nothing stale: the note under Dead Weight tells a store with no sale at all from one where
  // everything sold or the unsold products are still young.
  const deadNote = async (list) => page.evaluate((ps) => {
    _analyticsRenderProducts({ products: ps });
    return document.getElementById('analytics-dead-list').textContent.trim();
  }, list);
  const young = { title: 'New Print', _age_days: 12, _stale: false, _sales: { revenue: 0, units: 0 } };
  const sold = { title: 'Sold Print', _age_days: 90, _stale: false, _sales: { revenue: 25, units: 1 } };
  for (const [list, want] of [
    [[young], 'No sales yet - a product shows here after 60 days without a sale.'],
    [[sold, young], 'No dead weight yet - the products without a sale are under 60 days old.'],
    [[sold], 'No dead weight, everything has sold at least once.'],
  ]) {
    const got = await deadNote(list);
    check(got === want, `dead-weight note "${got}"`);
  }

  // The coach: badge, panel and widget from the real routes.
  await page.waitForSelector('#coach-badge:not(.is-hidden)', { timeout: 15000 });
  check(true, 'the coach badge shows');
  await page.waitForSelector('#coach-panel-body .coach-warning-card', { timeout: 15000 });
  const panelRules = await page.$$eval('#coach-panel-body [data-args="this,true"]', (els) => els.map((e) => e.getAttribute('data-rule')));
  check(panelRules.includes('cadence_stall'), `the panel lists the stalled store (${panelRules.join(', ')})`);
  await page.click('#sidebar [data-page="dashboard"]');
  await page.waitForSelector('#coach-widget-card:not(.is-hidden)');
  const widgetRule = await page.$eval('#coach-widget-body [data-action="_coachWidgetDismiss"]', (el) => el.getAttribute('data-rule'));
  check(widgetRule === panelRules[0], 'the widget shows the first warning');

  // "Got it, thanks" on the widget snoozes that rule (and the coach evaluates again).
  const evaluated = readState().coach_last_evaluated;
  await page.click('#coach-widget-body [data-action="_coachWidgetDismiss"]');
  await waitFor(async () => (await text(page, '#toast')) === 'Dismissed', 'the "Dismissed" toast');
  await waitFor(async () => readState().coach_last_evaluated !== evaluated, 'the evaluation after the dismissal');
  check(Object.keys(readState().dismissed_warnings).includes(widgetRule), `"${widgetRule}" is snoozed in the coach state`);

  // A week later (its firings forgotten): "Don’t remind me again" in the panel suppresses one.
  const st = readState();
  st.last_fired = {};
  fs.writeFileSync(statePath, JSON.stringify(st));
  await page.reload();
  await page.waitForSelector('#coach-panel-body .coach-warning-card', { timeout: 15000 });
  const rules = await page.$$eval('#coach-panel-body [data-args="this,true"]', (els) => els.map((e) => e.getAttribute('data-rule')));
  const target = rules.find((r) => r !== 'cadence_stall');
  check(Boolean(target), `a second warning to suppress (${rules.join(', ')})`);
  await page.click('#coach-bell');
  await page.waitForSelector('#coach-panel.open');
  const evaluatedBefore = readState().coach_last_evaluated;
  await page.click(`#coach-panel-body [data-args="this,true"][data-rule="${target}"]`);
  await waitFor(async () => (await text(page, '#toast')) === "Rule suppressed - won't fire again", 'the suppression toast');
  check(readState().suppressed_rules.includes(target), `"${target}" is suppressed in the coach state`);
  await waitFor(async () => readState().coach_last_evaluated !== evaluatedBefore, 'the evaluation after the suppression');
  await waitFor(async () => !(await page.$(`#coach-panel-body [data-rule="${target}"]`)), 'the panel without the suppressed rule');
  check(true, 'the suppressed rule left the panel');
  check(shopSeen.some((s) => s.includes('/orders.json')), 'the store data came from the fake store');

  // A bookmarked address opens the page with its data.
  await page.goto(`${base}/?page=analytics`);
  await page.waitForSelector('#analytics-health-body .an-score', { timeout: 30000 });
  check(await text(page, '#analytics-revenue') === '$50.00', "a bookmarked analytics address shows today's revenue");
  return browser.watch;
}

let watch;
let code = 1;
try {
  watch = await main();
  code = finalChecks(watch);
} catch (e) {
  console.log(`FAIL ${e.stack || e}`);
  code = 1;
} finally {
  if (browser) await browser.close();
  if (app) await app.stop();
  sink.server.close();
  shop.close();
  fs.rmSync(dataDir, { recursive: true, force: true });
}
process.exit(code);
