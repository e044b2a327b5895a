// The Analytics page and the coach in Chromium against the real program and a local Shopify
// store: the no-Shopify notice, the six health sub-scores as the artist reads them, the sales
// and product cards, a two-week sparkline, a period tab switch without a request, "3 more →"
// for the dead weight; then the coach's badge, panel and widget over the real coach routes,
// with a dismissal and a suppression; a bookmarked address; then, on the page's own clock,
// Refresh showing the new data only when its job ends, the poll ending when the artist
// leaves, a store that cannot be reached: the reason and a Retry button beside the saved
// data, or in place of it when nothing was saved; a status read refused while a job runs;
// last, an empty store whose health card says there is no data instead of six failures.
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
const story = '<p>A hand-pulled print of a quiet evening, on heavy cotton paper.</p>';  // over 50 characters
const products = [
  { id: 1, title: 'Fox <Poster>', product_type: 'Poster', published_at: iso(2 * DAY), body_html: story, tags: 'fox',
    images: [{ id: 1, alt: 'Fox' }], variants: [{ price: '25.00' }] },
  { id: 2, title: 'Owl Poster', product_type: 'Poster', published_at: iso(30 * DAY), body_html: story, tags: 'owl',
    images: [{ id: 2, alt: '' }], variants: [{ price: '40.00' }] },
  { id: 3, title: 'Moth Mug', product_type: 'Mug', published_at: iso(200 * DAY), body_html: story, tags: '',
    images: [{ id: 3, alt: 'Moth' }], variants: [{ price: '10.00' }] },
];
for (let i = 0; i < 8; i++) {
  products.push({ id: 100 + i, title: `Still Life ${i}`, product_type: 'Poster', published_at: iso((100 + i) * DAY),
    body_html: '', tags: i < 3 ? 'still life' : '', variants: [{ price: '30.00' }] });
}
// The six sub-scores of these eleven products, worked out by hand:
// complete (a description and an image with alt text): Fox, Moth = 2/11 -> 18
// descriptions over 50 characters: Fox, Owl, Moth = 3/11 -> 27
// tagged: Fox, Owl, three still lifes = 5/11 -> 45
// weeks with a new product among the last 13: 2 (2 and 30 days ago) -> 2/13 -> 15
// ten posters of eleven (0.91 > 0.7): (1 - 10/11) / 0.3 -> 30
// lowest price within 20-200: all but the 10.00 mug = 10/11 -> 91
// overall 0.25*18 + 0.2*27 + 0.2*45 + 0.15*15 + 0.1*30 + 0.1*91 = 33.25 -> 33
const wantSubs = [
  ['catalog_completeness', 'Catalog completeness', '18%', '✗'],
  ['seo_coverage', 'SEO coverage', '27%', '✗'],
  ['collection_organization', 'Collection org.', '45%', '~'],
  ['publishing_frequency', 'Publishing frequency', '15%', '✗'],
  ['product_diversity', 'Product diversity', '30%', '✗'],
  ['price_positioning', 'Price positioning', '91%', '✓'],
];
// This week: 50.00 today; a week earlier: 30.00 more (the 90-day figure is 80.00).
const orders = [
  { id: 11, created_at: iso(60000), total_price: '50.00', billing_address: { country_code: 'US', name: 'A Buyer' },
    line_items: [{ product_id: 1, title: 'Fox <Poster>', quantity: 2, price: '25.00' }] },
  { id: 12, created_at: iso(8 * DAY), total_price: '30.00', billing_address: { country_code: 'DE' },
    line_items: [{ product_id: 2, title: 'Owl Poster', quantity: 1, price: '20.00' },
      { product_id: 3, title: 'Moth Mug', quantity: 1, price: '10.00' }] },
];

const shopSeen = [];
// `unreachable`: the store drops every connection. `hold`: the order list waits until released.
const shopState = { unreachable: false, hold: null };
const holdOrders = () => {
  let release;
  const gate = new Promise((r) => { release = r; });
  shopState.hold = gate;
  return () => { shopState.hold = null; release(); };
};
const shop = http.createServer((req, res) => {
  shopSeen.push(`${req.method} ${req.url}`);
  if (shopState.unreachable) { req.socket.destroy(); return; }
  req.resume();
  req.on('end', async () => {
    if (shopState.hold && /\/orders\.json/.test(req.url)) await shopState.hold;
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
  // The six rows as the artist reads them: label, value and mark, in order.
  const shownSubs = await page.$$eval('#analytics-health-body .an-sub-row', (rows) => rows.map((r) => [
    r.getAttribute('data-sub'), r.querySelector('.an-sub-label').textContent,
    r.querySelector('.an-sub-value').textContent, r.querySelector('.an-mark').textContent]));
  check(JSON.stringify(shownSubs) === JSON.stringify(wantSubs),
    `the six sub-scores read ${JSON.stringify(wantSubs.map((w) => w[2]))} (${JSON.stringify(shownSubs)})`);
  check(await text(page, '#analytics-health-body .an-score') === '33', 'the overall score reads 33');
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
  await page.waitForSelector('#coach-badge:not(.is-hidden)', { timeout: 60000 });
  check(true, 'the coach badge shows');
  await page.waitForSelector('#coach-panel-body .coach-warning-card', { timeout: 60000 });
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
  await page.waitForSelector('#coach-panel-body .coach-warning-card', { timeout: 60000 });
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
  check(await page.$('#analytics-refresh-error') === null, 'no refresh error after a good refresh');

  // The rest runs on the page's own clock: each poll interval is stepped through by hand.
  const timed = await context.newPage();
  await timed.clock.install();
  const reads = [];
  timed.on('request', (r) => { if (r.url().includes('/api/analytics/')) reads.push(new URL(r.url()).pathname); });
  const step = async (ms = 1000) => { await timed.clock.runFor(ms); };
  const tText = (sel) => text(timed, sel);
  await timed.goto(`${base}/?page=analytics`);
  await timed.waitForSelector('#analytics-health-body .an-score', { timeout: 30000 });
  check(await tText('#analytics-revenue') === '$50.00', 'the timed page shows the saved data');

  console.log('refresh waits for its job');
  // A new order today; the refresh's order list is held until released.
  orders.push({ id: 13, created_at: iso(30000), total_price: '70.00', billing_address: { country_code: 'US' },
    line_items: [{ product_id: 2, title: 'Owl Poster', quantity: 1, price: '70.00' }] });
  const orderReads = () => shopSeen.filter((x) => x.includes('/orders.json')).length;
  const ordersBefore = orderReads();
  let release = holdOrders();
  await timed.click('#analytics-refresh-btn');
  check(await tText('#analytics-refresh-btn') === 'Refreshing...', 'the button reads "Refreshing..."');
  await waitFor(async () => orderReads() > ordersBefore, 'the refresh at the store');
  const atRefresh = reads.length;
  for (let i = 0; i < 4; i++) await step(3000);
  await waitFor(async () => reads.slice(atRefresh).filter((x) => x.endsWith('/refresh/status')).length >= 3,
    'status polls while the job runs');
  check(await tText('#analytics-revenue') === '$50.00', 'the old data stays while the job runs');
  check(await tText('#analytics-refresh-btn') === 'Refreshing...', 'the button waits while the job runs');
  check(!reads.slice(atRefresh).includes('/api/analytics/store-data'), 'no store-data read before the job ends');
  release();
  await waitFor(async () => { await step(); return (await tText('#analytics-revenue')) === '$120.00'; },
    'the new data once the job ended');
  check(await tText('#analytics-refresh-btn') === 'Refresh', 'the button is back after the job');

  console.log('leaving ends the poll');
  release = holdOrders();
  const atSecond = reads.length;
  await timed.click('#analytics-refresh-btn');
  await step(3000);
  await waitFor(async () => reads.slice(atSecond).includes('/api/analytics/refresh/status'), 'a status poll');
  await timed.click('#sidebar [data-page="dashboard"]');
  const atLeave = reads.length;
  for (let i = 0; i < 5; i++) await step(3000);
  check(reads.length === atLeave, `no analytics read after leaving the page (${JSON.stringify(reads.slice(atLeave))})`);
  release();
  await waitFor(async () => { await step(); return (await tText('#analytics-refresh-btn')) === 'Refresh'; },
    'the button given back after leaving');
  await timed.click('#sidebar [data-page="analytics"]');
  await waitFor(async () => { await step(); return (await tText('#analytics-revenue')) === '$120.00'; },
    'the data on coming back');

  console.log('store unreachable');
  shopState.unreachable = true;
  await timed.click('#analytics-refresh-btn');
  // The refresh gives up after its retries (a few seconds of the program's own time, much longer in a
  // sanitizer build on a loaded machine).
  await waitFor(async () => { await step(); return timed.$('#analytics-refresh-error'); }, 'the refresh error', 180000);
  const failedLine = await tText('#analytics-refresh-error .an-error-text');
  check(failedLine.startsWith('Refresh failed: ') && failedLine.length > 'Refresh failed: '.length,
    `the error with its reason ("${failedLine}")`);
  check(await tText('#analytics-retry-btn') === 'Retry', 'a Retry button');
  check(await tText('#analytics-revenue') === '$120.00', 'the saved data stays beside the error');
  check(await tText('#analytics-refresh-btn') === 'Refresh', 'the button is back after the failure');
  // Reading the page again serves the saved data with the error, and starts no refresh.
  const shopBefore = shopSeen.length;
  await timed.click('#sidebar [data-page="dashboard"]');
  await timed.click('#sidebar [data-page="analytics"]');
  await waitFor(async () => { await step(); return (await tText('#analytics-refresh-error .an-error-text')) === failedLine; },
    'the error again on coming back');
  check(await tText('#analytics-revenue') === '$120.00', 'with the saved data');
  for (let i = 0; i < 3; i++) await step(3000);
  check(shopSeen.length === shopBefore, 'a read started no refresh over the failed one');

  // Nothing saved: the cards say the data is unavailable instead of showing placeholders.
  for (const f of ['analytics_cache.json', 'analytics_cache_ts.json']) fs.rmSync(path.join(dataDir, f), { force: true });
  await timed.reload();
  await waitFor(async () => { await step(); return timed.$('#analytics-refresh-error'); }, 'the error without saved data');
  check((await tText('#analytics-health-body')) === 'Store data unavailable.', 'the health card says the data is unavailable');
  check((await timed.$$('.an-ph')).length === 0, 'no placeholder waits for data that will not come');

  // Retry with the store back: the data, and the error gone.
  shopState.unreachable = false;
  await timed.click('#analytics-retry-btn');
  await waitFor(async () => { await step(); return (await timed.$('#analytics-health-body .an-score')) !== null; },
    'the data after Retry', 60000);
  check(await timed.$('#analytics-refresh-error') === null, 'the error is gone after a good retry');
  check(await tText('#analytics-revenue') === '$120.00', "today's revenue after Retry");

  console.log('a refused status read');
  // The status route refuses while a job runs (a session that ended): the wait ends with the
  // refusal shown, and the page stops asking.
  release = holdOrders();
  await timed.route('**/api/analytics/refresh/status', (route) => route.fulfill({
    status: 401, contentType: 'application/json', body: JSON.stringify({ ok: false, error: 'Sign in again' }),
  }));
  const atRefused = reads.length;
  const statusReads = () => reads.slice(atRefused).filter((x) => x.endsWith('/refresh/status')).length;
  await timed.click('#analytics-refresh-btn');
  await waitFor(async () => { await step(3000); return timed.$('#analytics-refresh-error'); }, 'the refusal shown');
  const refusedLine = await tText('#analytics-refresh-error .an-error-text');
  check(refusedLine === 'Refresh failed: status unavailable (Sign in again)', `the refusal with its reason ("${refusedLine}")`);
  check(await tText('#analytics-refresh-btn') === 'Refresh', 'the button is back after the refusal');
  const readsAtRefusal = statusReads();
  for (let i = 0; i < 4; i++) await step(3000);
  check(statusReads() === readsAtRefusal, `no status read after the refusal (${statusReads() - readsAtRefusal} more)`);
  await timed.unroute('**/api/analytics/refresh/status');
  release();
  await timed.close();

  console.log('an empty store');
  // Nothing published and nothing sold: no score to judge, so no sub-score reads as a failure.
  // The account has used its refreshes for this window above (the route answers "Too many
  // refreshes"), so the empty store is read the way a first visit reads it: with nothing saved,
  // opening the page refreshes from the store.
  // The refresh released above must have written its results first, or it writes them back after
  // they are removed.
  await waitFor(async () => {
    const st = await page.evaluate(() => fetch('/api/analytics/refresh/status').then((r) => r.json()).catch(() => null));
    return st && st.ok === true && st.running === false;
  }, 'the released refresh to finish', 60000, 250);
  products.length = 0;
  orders.length = 0;
  for (const f of ['analytics_cache.json', 'analytics_cache_ts.json']) fs.rmSync(path.join(dataDir, f), { force: true });
  const emptyReadsBefore = shopSeen.filter((x) => x.includes('/products.json')).length;
  await page.goto(`${base}/?page=analytics`);
  await waitFor(async () => (await page.$('#analytics-health-body .an-band')) !== null
    && (await text(page, '#analytics-health-body .an-band')) === 'No Data', "the empty store's health card", 60000);
  check(shopSeen.filter((x) => x.includes('/products.json')).length > emptyReadsBefore, 'the empty store was read again');
  await page.screenshot({ path: path.join(artifacts, 'analytics-empty-store.png'), fullPage: true });
  const emptyHealth = await text(page, '#analytics-health-body');
  check(emptyHealth.includes('No sales data yet.'), `the health card says there is no data yet ("${emptyHealth}")`);
  check(emptyHealth.includes('No products found. Publish products to your Shopify store first.'),
    'the health card tells the artist to publish products');
  check(!emptyHealth.includes('%') && !emptyHealth.includes('✗'), `no sub-score reads 0 % or ✗ ("${emptyHealth}")`);
  check((await page.$$('#analytics-health-body .an-sub-row')).length === 0, 'no sub-score rows for an empty store');
  check(await text(page, '#analytics-health-body .an-score') === '--', 'no overall score for an empty store');
  check((await text(page, '#analytics-sales-body')).includes('No sales data yet.'), 'Top Products: no sales data yet');
  check(await text(page, '#analytics-products-body') === 'No products found.', 'Product Performance: no products found');
  const emptyRecs = await text(page, '#analytics-recs-body');
  check(emptyRecs.includes('No published products yet') && !emptyRecs.includes('only 0'),
    `an empty store is told it has no published products yet, not "only 0" ("${emptyRecs}")`);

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
