// What the panel claims next to figures it could not measure, in Chromium against the real
// program: the provider cost card when every price call is refused reads as estimates; the
// Insights page before any signal shows its niches as reference scores without demand or
// competition claims; with Shopify connected, the bestsellers card never asks to connect a
// store but says whether the store was read or is empty.
//
//   node measured_texts.test.mjs <tovrane binary> <artifact folder>
//
// Exits 77 (skipped) when Chromium or playwright-core is not installed.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  check, configuredSettings, launchBrowser, prerequisites, runTest, startProgram, startVendorSink, waitFor,
  writeStateFile,
} from './kit.mjs';

const { binary, artifacts, chromium } = await prerequisites();

const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tovrane-browser-measured-'));
fs.writeFileSync(path.join(dataDir, 'tovrane_config.json'), JSON.stringify(configuredSettings({
  SHOPIFY_STORE: 'measured-demo.myshopify.com',
  SHOPIFY_ACCESS_TOKEN: 'shpat_browser_test_token_0041',
  GELATO_API_KEY: 'gelato-browser-test-key-0041',
  GELATO_STORE_ID: 'store-browser-41',
  PRINTFUL_API_KEY: 'printful-browser-test-key-0041',
  PRINTIFY_API_KEY: 'printify-browser-test-key-0041',
  feature_intelligence: true,
  feature_coach: false,
}), null, 2));

// The print providers refuse every key: no price call answers.
const refusing = await startVendorSink({ status: 401, body: '{"error":"invalid api key"}' });
const priceCalls = refusing.seen;
const providersBase = `http://127.0.0.1:${refusing.server.address().port}`;

const sink = await startVendorSink();
const sinkBase = `http://127.0.0.1:${sink.server.address().port}`;
let app;
let browser;

const text = (page, sel) => page.$eval(sel, (el) => el.textContent.trim());

async function main() {
  app = await startProgram({ binary, dataDir, artifacts, sinkBase, env: { DRY_RUN: '1' },
    redirects: {
      'ecommerce.gelatoapis.com': providersBase, 'order.gelatoapis.com': providersBase,
      'product.gelatoapis.com': providersBase, 'api.printful.com': providersBase, 'api.printify.com': providersBase,
      'api.stlouisfed.org': sinkBase, 'api.eia.gov': sinkBase, 'tovrane.app': sinkBase,
    },
    logName: 'tovrane-measured-texts.log' });
  const { base } = app;
  browser = await launchBrowser(chromium, base);
  const { page, context } = browser;
  await context.addInitScript(() => { try { localStorage.setItem('tovrane-first-drop-done', '1'); } catch (e) { /* */ } });
  // No signal collection runs: the page's request to start one is answered, nothing collects.
  await context.route('**/api/intelligence/refresh', (route) => route.fulfill({ status: 200, contentType: 'application/json',
    body: JSON.stringify({ ok: true, status: 'started', message: 'Signal refresh started in background' }) }));

  console.log('cost card with every price call refused');
  await page.goto(`${base}/?page=templates`);
  await page.waitForSelector('#page-templates.active');
  await page.waitForSelector('#provider-comparison-body table', { timeout: 120000 });
  check(priceCalls.length > 0, `the providers were asked for prices (${priceCalls.length} calls)`);
  const note = await text(page, '#provider-comparison-note');
  check(note.startsWith('Estimated costs from the reference catalogue: no live price was fetched.') && !/live pricing/i.test(note),
    `the card is headed as estimates ("${note}")`);
  const costs = await page.$$eval('#provider-comparison-body tbody td', (tds) =>
    tds.map((td) => td.textContent).filter((t) => t.startsWith('$')));
  const rows = await page.$$eval('#provider-comparison-body tbody tr', (trs) => trs.map((tr) => tr.children[2].textContent));
  check(rows.length > 0 && rows.every((t) => t === '—' || t.endsWith(' est.')),
    `every cost cell is marked as an estimate (${rows.slice(0, 4).join(' | ')})`);
  check(costs.some((t) => t.endsWith(' est.')), 'estimated costs are shown');
  check((await text(page, '#cmp-source')).startsWith('Estimates (live prices unavailable:'), 'the closing line names the estimates');
  await page.screenshot({ path: path.join(artifacts, 'cost-card-estimates.png'), fullPage: true });

  console.log('insights before any signal');
  await page.goto(`${base}/?page=intelligence`);
  await page.waitForSelector('#page-intelligence.active');
  await waitFor(async () => !(await text(page, '#intel-niche-body')).includes('Loading'), 'the niche card', 60000);
  const niches = await text(page, '#intel-niche-body');
  const nicheNote = await text(page, '#intel-niche-note');
  check(!/real demand|low competition/i.test(nicheNote) && !/real demand|low competition/i.test(niches),
    `no demand or competition claim without signals ("${nicheNote}")`);
  check(nicheNote.startsWith('No signals collected yet'), 'the note says the niches come from the built-in table');
  check(!niches.includes('opportunity score') && !/listing density|near zero/i.test(niches),
    `no measured-sounding score or reason ("${niches.slice(0, 160)}")`);
  check(/\d+% reference score \(built-in table, not measured demand\)/.test(niches), 'scores read as reference scores');

  console.log('bestsellers with Shopify connected');
  await waitFor(async () => !(await text(page, '#intel-bestsellers-body')).includes('Loading'), 'the bestsellers card', 30000);
  let best = await text(page, '#intel-bestsellers-body');
  check(!best.includes('Connect a Shopify storefront') &&
    best.startsWith('Your Shopify store is connected, but its products have not been read yet'),
  `an unread connected store is not asked to be connected ("${best}")`);
  await page.screenshot({ path: path.join(artifacts, 'insights-reference-niches.png'), fullPage: true });
  writeStateFile(dataDir, 'analytics_cache.json', { products: [], sales_summary: { top_products: [] } });
  await page.reload();
  await page.waitForSelector('#page-intelligence.active');
  await waitFor(async () => !(await text(page, '#intel-bestsellers-body')).includes('Loading'), 'the bestsellers card again', 30000);
  best = await text(page, '#intel-bestsellers-body');
  check(best.startsWith('Your Shopify store is connected and has no products yet'), `an empty store says so ("${best}")`);
}

await runTest(main, () => ({ browser, app, dataDir, artifacts, servers: [sink.server, refusing.server] }));
