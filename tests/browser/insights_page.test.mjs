// The Insights page in Chromium against the real program: the onboarding pre-filled from the
// store's analytics cache and saved, Business Weather's score ring and sub-score bars, a
// Business Weather refresh answered with progress first, the first signal collection started
// by the page itself (banner once per load, progress while the collection runs), the thumbs
// toast, colours from a reply kept out of styles unless they are plain hex colours, provider
// comparisons marked as dated reference prices between the providers set up, Market Weather
// without a temperature when no source answered, the community card naming a failed service,
// and no page, entry or script with the feature off.
//
// The snapshot and the signal refresh are scripted in the browser (a real collection would
// reach the trend sources); every other card talks to the real routes.
//
//   node insights_page.test.mjs <tovrane binary> <artifact folder>
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  check, configuredSettings, finalChecks, launchBrowser, prerequisites, startProgram, startVendorSink, waitFor,
} from './kit.mjs';

const { binary, artifacts, chromium } = await prerequisites();

const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tovrane-browser-insights-'));
const writeConfig = (extra) => fs.writeFileSync(path.join(dataDir, 'tovrane_config.json'), JSON.stringify(configuredSettings({
  SHOPIFY_STORE: 'insights-demo.myshopify.com',
  SHOPIFY_ACCESS_TOKEN: 'shpat_browser_test_token_0027',
  GELATO_API_KEY: 'gelato-browser-test-key-0027',
  GELATO_STORE_ID: 'store-browser-27',
  PRINTIFY_API_KEY: 'printify-browser-test-key-0027',
  artwork_type: 'Oil painting',
  feature_coach: false,
  ...extra,
}), null, 2));
writeConfig({});
// The store the onboarding suggestions and the bestsellers card read.
fs.writeFileSync(path.join(dataDir, 'analytics_cache.json'), JSON.stringify({
  products: [
    { id: 1, title: 'Harbour <b>Dawn</b>', product_type: 'Mug', tags: 'Sea, Dawn' },
    { id: 2, title: 'Fern Tote', product_type: 'Tote Bag', tags: ['botanical'] },
  ],
  sales_summary: {
    top_products: [{ product_id: 1, title: 'Harbour <b>Dawn</b>', units: 3, revenue: 45.5 }],
    by_country: { US: 2, DE: 1 },
  },
}));

// ---------------------------------------------------------------- scripted snapshots

const HOSTILE = 'red;background:url(http://evil.example/x.png)';
function snapshot({ signals, running = false, error = null }) {
  const data = {
    generated_at: new Date().toISOString(),
    market_weather: signals
      ? { temperature: { temperature: 'Warm', score: 61, label: 'Solid trend activity detected', signal_count: 42,
        active_providers: 7, top_topics: ['cottagecore', 'sea glass', 'moths', 'ignored'] },
      provider_health: { reddit: 'ok', tmdb: 'ok', youtube: 'partial', etsy: 'error' } }
      : { temperature: { temperature: 'Cold', score: 0, label: 'No signals available', signal_count: 0 } },
    refresh_status: { running, error, progress: running ? { done: 3, total: 12, label: 'reddit' } : { done: 0, total: 0, label: '' } },
    recommendations: signals ? [
      { title: 'Sea glass <i>mugs</i>', confidence: 0.82, description: 'Rising searches', suggested_action: 'create_product',
        best_provider: { provider_name: 'Gelato', base_cost: 6.5 }, margin_estimate: { margin_percent: 48 } },
      { id: 'sig-77', title: 'Moth posters', confidence: 0.4, suggested_action: 'seasonal_push' },
    ] : [],
    color_alignment: signals ? { overall_alignment: 0.74, verdict: 'On trend', strong_matches: [
      { palette_title: 'Coastal', best_match_distance: 8, matched_pair: { artwork_color: HOSTILE, trend_color: '#aabbcc' } }] } : null,
    entertainment_opportunities: signals ? { opportunities: [
      { source_title: 'A Film', opportunity_score: 0.5, hex_palette: ['#abc', 'url(javascript:alert(1))', HOSTILE] }] } : {},
    niche_opportunities: signals ? [{ niche_name: 'Moth maximalism', reasoning: 'Low competition', opportunity_score: 0.66 }] : [],
  };
  return { ok: true, data };
}

const sink = await startVendorSink();
const sinkBase = `http://127.0.0.1:${sink.server.address().port}`;
let app;
let browser;

const text = (page, sel) => page.$eval(sel, (el) => el.textContent.trim());
const selectedIn = (page, id) => page.$$eval(`#${id} .in-opt.selected`, (els) => els.map((e) => e.getAttribute('data-value')));

async function main() {
  // The community service is the sink, which answers 503: the community card must say it failed.
  app = await startProgram({ binary, dataDir, artifacts, sinkBase, env: { DRY_RUN: '1', TOVRANE_COMMUNITY_URL: sinkBase },
    redirects: { 'api.stlouisfed.org': sinkBase, 'api.eia.gov': sinkBase, 'tovrane.app': sinkBase },
    logName: 'tovrane-insights.log' });
  const { base } = app;
  browser = await launchBrowser(chromium, base);
  const { page, context } = browser;
  await context.addInitScript(() => { try { localStorage.setItem('tovrane-first-drop-done', '1'); } catch (e) { /* */ } });

  // The scripted collection: the page's first snapshot has no signals; after a refresh the
  // next read shows the collection running, the one after shows signals.
  let refreshPosts = 0;
  let snapMode = 'empty';
  let runningReads = 0;
  let refuseNext = false;
  let nextRun = 'running';  // what an accepted collection does: 'running' ends with signals
  let runningLeft = 1;      // reads that still show the collection running
  await context.route('**/api/intelligence/refresh', async (route) => {
    refreshPosts += 1;
    if (refuseNext) {
      refuseNext = false;
      // The panel's own limit, as the program answers it.
      await route.fulfill({ status: 429, contentType: 'application/json', headers: { 'Retry-After': '42' },
        body: JSON.stringify({ ok: false, error: 'Rate limit exceeded. Try again in a minute.', limited_by: 'panel',
          retry_after: 42 }) });
      return;
    }
    snapMode = snapMode === 'failing' ? 'failing-running' : nextRun;
    runningReads = 0;
    await route.fulfill({ status: 200, contentType: 'application/json',
      body: JSON.stringify({ ok: true, status: 'started', message: 'Signal refresh started in background' }) });
  });
  await context.route('**/api/intelligence/snapshot', async (route) => {
    let reply;
    if (snapMode === 'offline' || snapMode === 'dead') {
      // What the program answers after a collection in which no outside source answered and
      // only the built-in calendar entries remain ("offline": one source answered with nothing;
      // "dead": none answered at all).
      reply = snapshot({ signals: false });
      reply.data.market_weather = {
        temperature: { temperature: 'Unknown', score: 0, label: 'No source answered', active_providers: 0, signal_count: 0,
          failed_providers: ['reddit', 'etsy', 'google_trends'], built_in_signals: 24 },
        last_refresh: new Date().toISOString(), stale: false,
        provider_health: { reddit: 'error', etsy: 'error', google_trends: 'error', uk_local: snapMode === 'dead' ? 'error' : 'ok' } };
    } else if (snapMode === 'failing-running') {
      snapMode = 'failed';
      reply = snapshot({ signals: false, running: true });
    } else if (snapMode === 'failed') {
      reply = snapshot({ signals: false, error: 'every source failed' });
    } else if ((snapMode === 'running' || snapMode === 'running-empty') && runningReads < runningLeft) {
      runningReads += 1;
      reply = snapshot({ signals: false, running: true });
    } else {
      if (snapMode === 'running') snapMode = 'full';
      if (snapMode === 'running-empty') snapMode = 'empty';
      reply = snapshot({ signals: snapMode === 'full' });
    }
    await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(reply) });
  });
  const posts = [];
  page.on('request', (r) => { if (r.method() === 'POST' && r.url().includes('/api/intelligence/')) posts.push([r.url(), r.postData()]); });

  await page.clock.install();
  await page.goto(`${base}/`);
  check(await page.$('#sidebar [data-page="intelligence"]') !== null, 'the sidebar has the "Insights" entry');
  await page.click('#sidebar [data-page="intelligence"]');

  console.log('onboarding');
  await page.waitForSelector('#intel-onboarding-card:not(.is-hidden)');
  await page.waitForSelector('#intel-suggest-banner');
  check(await text(page, '#intel-suggest-banner') ===
    'We pre-filled these from 2 Shopify products, 2 buyer countries. Adjust if anything looks off.', 'the source-note banner');
  check(JSON.stringify(await selectedIn(page, 'intel-art-types')) === '["painting"]', 'a painter is pre-filled as painting only');
  check(JSON.stringify((await selectedIn(page, 'intel-products')).sort()) === '["mugs","tote_bags"]', 'products from the store');
  check(JSON.stringify((await selectedIn(page, 'intel-markets')).sort()) === '["eu","us"]', 'markets from the buyer countries');

  // Without a product the save stops with a toast and sends nothing.
  for (const v of await selectedIn(page, 'intel-products')) await page.click(`#intel-products [data-value="${v}"]`);
  const postsBefore = posts.length;
  await page.click('#intel-save-profile-btn');
  await page.waitForFunction(() => document.getElementById('toast').textContent === 'Select at least one product type');
  check(posts.length === postsBefore, 'no request without a product');
  await page.click('#intel-products [data-value="canvas"]');

  console.log('first collection');
  // The first snapshot has no signals: one collection, the banner, progress while it runs.
  await page.waitForSelector('#intel-auto-banner');
  check(await text(page, '#intel-auto-banner') === 'Collecting signals from your data sources, this takes about 15 seconds.',
    'the auto-collection banner');
  check(await page.$eval('#intel-refresh-btn', (b) => b.disabled && b.textContent === 'Collecting...'), 'the header button reads Collecting...');
  await waitFor(async () => {
    await page.clock.runFor(1000);
    return (await page.$eval('#intel-refresh-progress', (el) => el.textContent)).includes('3 of 12 · reddit');
  }, 'the collection progress');
  check(await page.$('#intel-refresh-progress svg.tv-meter') !== null, 'the progress bar is drawn');
  await waitFor(async () => {
    await page.clock.runFor(1000);
    return (await text(page, '#intel-temp-label')) === 'Warm - Solid trend activity detected';
  }, 'the collected snapshot');
  check(await page.$('#intel-auto-banner') === null, 'the banner goes once signals are there');
  check(await text(page, '#intel-temp-detail') === '42 signals from 7 sources. Top: cottagecore, sea glass, moths', 'the detail line');
  check(await page.$eval('#intel-temp-gauge .tv-gauge-value', (t) => t.textContent === '61' && t.getAttribute('fill') === '#ffaa00'),
    'the gauge shows 61 in the Warm colour');
  check((await text(page, '#intel-providers')).startsWith('2 of 4 sources reporting, 1 partial, 1 offline'), 'the source line');
  check(await page.$eval('#intel-refresh-btn', (b) => !b.disabled && b.textContent === 'Refresh Signals'), 'the buttons come back');
  check(await page.$eval('#intel-recs-body', (el) => el.querySelectorAll('.in-rec').length === 2 &&
    el.textContent.includes('Sea glass <i>mugs</i>') && el.textContent.includes('→ Seasonal Push') &&
    el.textContent.includes('Best provider: Gelato · $6.5 base · 48% margin')), 'recommendations as text, actions in words');
  check((await text(page, '#intel-niche-body')).includes('66% opportunity score'), 'the niche card');

  console.log('community trends');
  // The community service failed: the card names the failure, not "no trends yet".
  await page.waitForFunction(() => !/Loading/.test(document.getElementById('intel-community-body').textContent));
  check(await text(page, '#intel-community-body') ===
    'Could not load community trends: The community service did not answer: HTTP 503. Click Refresh to try again.',
  `the community card names the failure (${await text(page, '#intel-community-body')})`);

  console.log('hostile colours');
  const styles = await page.$$eval('#page-intelligence [style]', (els) => els.map((e) => e.getAttribute('style')));
  check(styles.every((s) => !/url\(|evil|javascript|;background/i.test(s)), `no reply colour beyond a hex reaches a style (${styles.length} styled)`);
  check(await page.$eval('#intel-entertainment-body .in-dot', (d) => getComputedStyle(d).backgroundColor === 'rgb(170, 187, 204)'),
    'a plain hex colour is drawn');
  check(await page.$eval('#intel-color-body .in-swatch', (d) => d.getAttribute('style') === null), 'the hostile swatch stays unstyled');

  console.log('provider insights');
  const alerts = (await (await fetch(`${base}/api/intelligence/provider-alerts`)).json()).alerts || [];
  await page.waitForFunction(() => !/Loading provider insights/.test(document.getElementById('intel-provider-alerts-body').textContent));
  const shown = await page.$$eval('#intel-provider-alerts-body .in-palert', (els) => els.map((e) => e.closest('details') !== null));
  check(shown.length === alerts.length && shown.filter((folded) => !folded).length === Math.min(5, alerts.length),
    `all ${alerts.length} provider comparisons, the first five open (${shown.length})`);
  if (alerts.length > 5) {
    check(await text(page, '#intel-provider-alerts-body details > summary') === `Show ${alerts.length - 5} more comparisons`,
      'the rest fold under "Show … more comparisons"');
  }
  // The comparisons come from the shipped reference table: the card says so, with its date,
  // and compares only the two providers this artist set up (Gelato and Printify).
  const asOf = JSON.parse(fs.readFileSync(new URL('../../data/commerce_catalog.json', import.meta.url), 'utf8')).as_of;
  check(alerts.length > 0, 'two providers set up give comparisons');
  check(await text(page, '#intel-provider-alerts-body > p') ===
    `Reference prices as of ${asOf} - not live prices. Check current prices with each provider.`,
  `the reference line with the table's date ${asOf}`);
  const compared = await page.$$eval('#intel-provider-alerts-body .in-compare-side strong', (els) => els.map((e) => e.textContent));
  check(compared.length > 0 && compared.every((n) => n === 'Gelato' || n === 'Printify'),
    `only Gelato and Printify are compared (${[...new Set(compared)].join(', ')})`);

  console.log('market weather with every source failing');
  snapMode = 'offline';
  await page.evaluate(() => intelLoadSnapshot());
  await page.waitForFunction(() => document.getElementById('intel-temp-detail').textContent.startsWith('No signals collected'));
  check(await text(page, '#intel-temp-detail') ===
    'No signals collected: 1 of 4 sources answered, none with a market signal (failed: reddit, etsy, google_trends). Press Refresh Signals to try again.',
  `Market Weather says a source answered with nothing and names the failed ones (${await text(page, '#intel-temp-detail')})`);
  check((await text(page, '#intel-providers')).startsWith('1 of 4 sources answered, none with a signal, 3 offline'),
    `the source line agrees: no source "reporting" (${await text(page, '#intel-providers')})`);
  check(!(await text(page, '#intel-weather-card')).includes('No source answered'), 'the card never says "no source" beside a source that answered');
  check(await text(page, '#intel-temp-gauge') === '--' && await text(page, '#intel-temp-label') === 'No data yet',
    'no temperature without a collected signal');
  await page.screenshot({ path: path.join(artifacts, 'insights-weather-no-signals.png') });
  snapMode = 'dead';
  await page.evaluate(() => intelLoadSnapshot());
  await page.waitForFunction(() => document.getElementById('intel-temp-detail').textContent.startsWith('No source answered'));
  check(await text(page, '#intel-temp-detail') ===
    'No source answered: no signals collected (failed: reddit, etsy, google_trends). Check your connection, then press Refresh Signals.',
  'with every source failing, Market Weather says no source answered and names the failed ones');
  check((await text(page, '#intel-providers')).startsWith('0 of 4 sources answered, none with a signal, 4 offline'),
    `the source line agrees (${await text(page, '#intel-providers')})`);
  snapMode = 'full';
  await page.evaluate(() => intelLoadSnapshot());
  await page.waitForSelector('#intel-temp-label:text("Warm - Solid trend activity detected")');

  console.log('thumbs');
  await page.click('#intel-recs-body .in-rec:first-child .in-thumb[data-vote="up"]');
  await page.waitForFunction(() => document.getElementById('toast').textContent === 'Feedback recorded - recommendations will improve over time');
  const fb = posts.find(([u]) => u.endsWith('/api/intelligence/feedback'));
  check(fb && JSON.parse(fb[1]).signal_id === '0' && JSON.parse(fb[1]).feedback === 'up', 'the first card without an id sends "0"');

  console.log('profile save');
  snapMode = 'empty';  // a later empty snapshot must not start a second collection
  await page.click('#intel-save-profile-btn');
  await page.waitForFunction(() => document.getElementById('toast').textContent === 'Profile saved - recommendations are now personalized');
  check(await page.$eval('#intel-onboarding-card', (el) => el.classList.contains('is-hidden')), 'the card hides after the save');
  check(await page.$eval('#intel-personalized-empty-nosignals', (el) => !el.classList.contains('is-hidden')), 'the feed shows its no-signals note');
  const saved = posts.find(([u]) => u.endsWith('/api/intelligence/profile'));
  const answers = saved ? JSON.parse(saved[1]) : {};
  check(JSON.stringify(answers.art_types) === '["painting"]' && JSON.stringify(answers.products) === '["canvas"]' &&
    JSON.stringify((answers.markets || []).slice().sort()) === '["eu","us"]', `the answers are posted (${saved && saved[1]})`);
  const profile = await (await fetch(`${base}/api/intelligence/profile`)).json();
  check(profile.ok === true && profile.profile && profile.profile.onboarding_complete === true, 'the server holds a completed profile');
  // No signal collected yet: no temperature, only what the artist can do about it.
  await page.waitForSelector('#intel-temp-label:text("No data yet")');
  check(await text(page, '#intel-temp-gauge') === '--', 'no temperature before any signal');
  await page.clock.runFor(4000);
  check(refreshPosts === 1, `one automatic collection per load (${refreshPosts})`);
  check(await page.$('#intel-auto-banner') === null, 'no second banner');

  // A collection the panel's limit refused and one that ends in an error each say what
  // happened and give the buttons back; the refused one is not called a failed collection.
  const failedDetail = () => page.$eval('#intel-temp-detail', (el) => el.textContent === 'Signal collection failed. Try again.');
  const buttonsBack = () => page.$eval('#intel-refresh-btn', (b) => !b.disabled && b.textContent === 'Refresh Signals');
  const refusedText = 'Signal collection not started: The panel is limiting requests: try again in 42 s.';
  refuseNext = true;
  await page.click('#intel-refresh-btn');
  await waitFor(async () => await text(page, '#intel-temp-detail') === refusedText, 'the refused collection');
  check(await buttonsBack(), 'a refused collection gives the buttons back');
  const pageWords = await page.textContent('#page-intelligence');
  check(!/Collection failed|Signal collection failed/.test(pageWords), 'a refused collection is not called a failed one');
  snapMode = 'failing';
  await page.click('#intel-refresh-btn');
  check(!(await failedDetail()), 'a new collection clears the failure line');
  await waitFor(async () => { await page.clock.runFor(1000); return failedDetail(); }, 'the failed collection');
  check(await buttonsBack(), 'a failed collection gives the buttons back');
  check(await text(page, '#intel-auto-banner') === 'Collection failed: every source failed - try again.',
    'the banner says the collection failed and why');

  console.log('leaving the page mid-collection');
  // The artist starts a collection and opens another page: nothing more is asked while the
  // clock runs past many poll intervals; coming back picks the collection up. The page's clock
  // stands still in this part and moves only when the test moves it: on a loaded machine the
  // steps before the artist has left can take longer than a poll interval.
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
  nextRun = 'running-empty';
  runningLeft = 2;
  await page.click('#intel-refresh-btn');
  await page.waitForFunction(() => document.getElementById('intel-refresh-btn').disabled);
  await page.click('#sidebar [data-page="settings"]');
  await page.waitForSelector('#page-settings.active');
  const afterLeaving = [];
  const recordApi = (r) => { if (new URL(r.url()).pathname.startsWith('/api/')) afterLeaving.push(r.url()); };
  page.on('request', recordApi);
  await page.clock.runFor(60000);
  await page.waitForTimeout(300);
  page.off('request', recordApi);
  check(afterLeaving.length === 0, `no request in 60 s on another page (${JSON.stringify(afterLeaving)})`);
  check(runningReads === 0, 'the collection was not read while the artist was away');

  console.log('empty collection');
  await page.click('#sidebar [data-page="intelligence"]');
  await waitFor(async () => {
    await page.clock.runFor(1000);
    return (await page.$('#intel-auto-banner')) &&
      (await text(page, '#intel-auto-banner')) === 'Collection finished: no signals - check your sources';
  }, 'the banner after an empty collection');
  check(runningReads === 2, `the poll went on when the page came back (${runningReads} running reads)`);
  check(await buttonsBack(), 'the buttons come back after the empty collection');
  check(!(await text(page, '#intel-temp-detail')).includes('about 15 seconds'), 'nothing still promises signals in 15 seconds');
  const pollsAfter = [];
  const recordSnap = (r) => { if (r.url().includes('/api/intelligence/snapshot')) pollsAfter.push(r.url()); };
  page.on('request', recordSnap);
  await page.clock.runFor(30000);
  await page.waitForTimeout(300);
  page.off('request', recordSnap);
  check(pollsAfter.length === 0, `polling stops when the collection has ended (${pollsAfter.length} reads)`);
  await page.clock.resume();

  console.log('business weather');
  // Without keys nothing live answers: the card says so and names why, with no verdict.
  await waitFor(async () => (await text(page, '#biz-weather-body')).includes('Data unavailable'), 'the unavailable card');
  const unavailable = await text(page, '#biz-weather-body');
  check(unavailable.includes('FRED: key not set') && unavailable.includes('EIA: key not set'),
    `the sources without data, with the reason (${unavailable})`);
  check(unavailable.includes('Sources not set up (2)') && !unavailable.includes('did not answer') &&
    unavailable.includes('No economic source has a key set'),
    `a source without a key is not one that did not answer (${unavailable})`);
  check(!unavailable.includes('All clear') && !unavailable.includes('conditions look healthy') &&
    !unavailable.includes('Live data'), 'no all-clear, healthy or live wording without data');
  check(await page.$('#biz-weather-ring svg.tv-ring') === null, 'no score ring without data');

  // A refresh answered with progress first, then the payload.
  let weatherReads = 0;
  await context.route((url) => url.pathname === '/api/early-warning', async (route) => {
    weatherReads += 1;
    if (weatherReads === 1) {
      await route.fulfill({ status: 202, contentType: 'application/json', body: JSON.stringify({ ok: false, pending: true,
        progress: { done: 4, total: 13, label: 'FRED economic series' }, error: 'Fetching economic indicators: FRED economic series' }) });
      return;
    }
    await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({
      ok: true, cached: false, last_updated: new Date().toISOString(), level: 'stormy', level_icon: '⛈', level_label: 'Stormy',
      score: 30, headline: 'Stormy (30/100) - Alert: diesel', sub_scores: { shipping: 70, economic: 50, pod: 30, geo: null },
      indicator_statuses: { vix: 'red' }, signals: { vix: 36.04, jobless_claims: 231000,
        carrier_events: [{ carrier: 'USPS', type: 'surcharge', pct: 8, days_to_effective: 12, note: 'Temporary surcharge' }] },
      alerts: [{ severity: 'critical', category: 'shipping', headline: 'Diesel high', recommendation: 'Raise prices' },
        { severity: 'info', category: 'x', headline: 'hidden' }],
      data_sources: { fred_key_present: true, eia_key_present: true, carrier_events_reviewed: '2026-03-30' } }) });
  });
  await page.click('#biz-weather-refresh-btn');
  await page.waitForFunction(() => document.getElementById('biz-weather-body').textContent.includes('4 of 13'));
  check(await page.$eval('#biz-weather-refresh-btn', (b) => b.disabled && b.textContent === 'Refreshing…'), 'the button waits while pending');
  await waitFor(async () => {
    await page.clock.runFor(1000);
    return (await text(page, '#biz-weather-body')).includes('Active Alerts (1)');
  }, 'the refreshed payload');
  const body = await text(page, '#biz-weather-body');
  check(body.includes('⚡ USPS +8% surcharge (in 12 days)') && body.includes('built-in list, reviewed 2026-03-30'),
    'the carrier event with the list review date');
  check(body.includes('🔴 36.0') && body.includes('231,000') && body.includes('CRITICAL · SHIPPING'), 'indicators and alert');
  check(await page.$eval('#biz-weather-subscores [data-sub="geo"] .in-sub-value', (e) => e.textContent === 'N/A'), 'a missing sub-score shows N/A');
  check(await page.$eval('#biz-weather-refresh-btn', (b) => !b.disabled && b.textContent === 'Refresh'), 'the button comes back');
  await page.screenshot({ path: path.join(artifacts, 'insights-page.png') });
  const firstWatch = browser.watch;
  await browser.close();
  browser = null;

  console.log('feature off');
  await app.stop();
  writeConfig({ feature_intelligence: false });
  // The community service is the sink, which answers 503: the community card must say it failed.
  app = await startProgram({ binary, dataDir, artifacts, sinkBase, env: { DRY_RUN: '1', TOVRANE_COMMUNITY_URL: sinkBase }, logName: 'tovrane-insights-off.log' });
  browser = await launchBrowser(chromium, app.base);
  await browser.page.goto(`${app.base}/`);
  check(await browser.page.$('#page-intelligence') === null, 'no Insights page');
  check(await browser.page.$('[data-page="intelligence"]') === null, 'no Insights entry');
  check(await browser.page.$('script[src*="insights"]') === null, 'no Insights script');
  const off = await fetch(`${app.base}/api/intelligence/snapshot`);
  check(off.status === 403, 'the snapshot answers 403');
  const watch = browser.watch;
  Object.keys(watch).forEach((k) => { watch[k] = firstWatch[k].concat(watch[k]); });
  return watch;
}

let code = 1;
try {
  code = finalChecks(await main());
} catch (e) {
  console.log(`FAIL ${e.stack || e}`);
  code = 1;
} finally {
  if (browser) await browser.close();
  if (app) await app.stop();
  sink.server.close();
  fs.rmSync(dataDir, { recursive: true, force: true });
}
process.exit(code);
