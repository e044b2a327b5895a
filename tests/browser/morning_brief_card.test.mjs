// The dashboard's Morning Briefing card in Chromium against the real brief routes: a seeded
// brief cache is drawn (weather, opportunity, confidence, empty margins, deadlines), a thumb
// is recorded with its toast, a refresh that outlasts the route's wait shows the 503 text and
// the card loads the new brief after the retry hint, and a second refresh within the hour
// shows the rate-limit text. The language model is a local fake that answers when told.
//
//   node morning_brief_card.test.mjs <tovrane binary> <artifact folder>
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import {
  check, launchBrowser, prerequisites, runTest, startProgram, startVendorSink, waitFor,
} from './kit.mjs';

const { binary, artifacts, chromium } = await prerequisites();

const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tovrane-browser-brief-'));
fs.writeFileSync(path.join(dataDir, 'tovrane_config.json'), JSON.stringify({
  SHOPIFY_STORE: 'demo-store.myshopify.com',
  SHOPIFY_ACCESS_TOKEN: 'shpat_browser_test_token_0029',
  GELATO_API_KEY: 'gelato-browser-test-key-0029',
  GELATO_STORE_ID: 'store-browser-29',
  PRINTIFY_API_KEY: 'printify-browser-test-key-0029',
  STORAGE_BACKEND: 'pod',
  ANTHROPIC_API_KEY: 'anthropic-browser-key-0029',
  feature_coach: false,
  setup_wizard_complete: true,
}, null, 2));

// The cached brief the card finds on load (written as the program writes its cache).
const generatedAt = new Date().toISOString().replace(/\.\d+Z$/, '+00:00');
const seeded = {
  generated_at: generatedAt,
  artist_name: 'Mara',
  business_weather: { icon: '☀', label: 'Strong', score: 81, headline: 'Consumer sentiment healthy',
    contributing_factors: ['Consumer sentiment healthy', 'Diesel steady'], lead_indicators: [] },
  todays_opportunity: { subject: 'Winter Foxes', style_note: '', market: 'US', signal_sources: ['reddit'], source_count: 1,
    timing: 'this week', recommended_product: 'framed_poster', product_reasoning: '', recommended_provider: 'Gelato',
    provider_reasoning: '', catalog_match: null, confidence: 0.9 },
  margin_check: { average_margin_pct: 0, average_margin_usd: 0, healthy_products: [], at_risk_products: [],
    trending_direction: 'stable', last_shipping_change: null },
  action_items: [
    { priority: 1, action: 'List fox prints', reason: 'TOP_OPPORTUNITIES row 1', deadline: 'Friday', category: 'create' },
    { priority: 2, action: 'Raise mug price', reason: 'AT_RISK', deadline: 'within 3 days', category: 'pricing' },
  ],
  avoid_list: { oversaturated_niches: [], declining_products: [], risky_markets: [], expiring_trends: [] },
  more_opportunities: [],
};
fs.writeFileSync(path.join(dataDir, 'morning_brief_cache.json'),
  JSON.stringify({ generated_at: generatedAt, ttl_hours: 20, version: '1.0', brief: seeded,
    built_with: { setup_complete: true, providers: ['Gelato', 'Printify'], markets: ['US'] } }, null, 2));

// The language model: holds each request until the test releases it.
const llm = { calls: 0, pending: [] };
const modelReply = JSON.stringify({ opportunity: { subject: 'Night Moths', recommended_provider: 'Printify', confidence: 0.8 } });
const llmServer = http.createServer((req, res) => {
  req.resume();
  req.on('end', () => {
    llm.calls += 1;
    llm.pending.push(() => {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ id: 'msg_1', type: 'message', role: 'assistant', model: 'claude',
        content: [{ type: 'text', text: modelReply }], stop_reason: 'end_turn',
        usage: { input_tokens: 1, output_tokens: 1 } }));
    });
  });
});
await new Promise((r) => llmServer.listen(0, '127.0.0.1', r));
const llmBase = `http://127.0.0.1:${llmServer.address().port}`;
function releaseModel() { while (llm.pending.length) llm.pending.shift()(); }

const sink = await startVendorSink();
const sinkBase = `http://127.0.0.1:${sink.server.address().port}`;
let app;
let browser;

async function main() {
  app = await startProgram({ binary, dataDir, artifacts, sinkBase, env: { DRY_RUN: '1', FRED_API_KEY: '', EIA_API_KEY: '',
    TOVRANE_COMMUNITY_URL: '', ANTHROPIC_API_KEY: 'anthropic-browser-key-0029',
    // Offline trend sources are cut short so that the brief reaches the model soon.
    TOVRANE_TREND_PROVIDER_BUDGET: '0.5' }, redirects: { 'api.anthropic.com': llmBase }, logName: 'tovrane-morning-brief.log' });
  const { base } = app;
  browser = await launchBrowser(chromium, base);
  const { page } = browser;
  const brief = () => page.textContent('#brief-body');

  await browser.context.addInitScript(() => { try { localStorage.setItem('tovrane-first-drop-done', '1'); } catch (e) { /* */ } });
  await page.goto(`${base}/`);
  await page.waitForSelector('#page-dashboard.active');

  console.log('the cached brief');
  await waitFor(async () => (await brief()).includes("Today's Opportunity"), 'the brief');
  const text = await brief();
  check(text.includes('☀ Strong') && text.includes('Consumer sentiment healthy') && text.includes('Diesel steady'),
    'weather label, headline and the next factor');
  check(text.includes('Winter Foxes') && text.includes('US market · this week'), 'the opportunity');
  check(text.includes('Confidence 50%, 1 source: reddit'), 'confidence 0.9 from one source shows 50%');
  // Shopify is connected here, its orders never read: the card says so and asks for no connection.
  check(text.includes('No order data yet: your Shopify store is connected, but its orders have not been read yet') &&
    !text.includes('Connect a storefront'), 'no order data, and no request to connect the connected store');
  check(text.includes('By Friday') && text.includes('within 3 days') && !text.includes('By within'), 'the "By " rule');

  console.log('a thumb');
  await page.click('#brief-body button[title="Useful"][data-fid="brief:opp:winter-foxes"]');
  await waitFor(async () => (await page.textContent('#toast')) === 'Feedback recorded - recommendations will improve over time',
    'the feedback toast');
  await waitFor(() => {
    const file = path.join(dataDir, 'intelligence_feedback.json');
    return fs.existsSync(file) && fs.readFileSync(file, 'utf8').includes('brief:opp:winter-foxes');
  }, 'the vote is stored');

  console.log('a refresh that outlasts the wait');
  await page.clock.install();
  await page.click('#brief-refresh');
  await waitFor(async () => (await page.textContent('#brief-status')) === 'Brief is generating - retry in ~30 seconds.',
    'the 503 text in the status', 30000);
  await waitFor(() => llm.calls >= 1, 'the model is asked', 120000, 250);
  releaseModel();
  // The synthesis finishes in the program; a read then serves the new brief from its cache.
  await waitFor(async () => {
    const r = await fetch(`${base}/api/morning-brief`);
    if (r.status === 503) return false;
    const d = await r.json();
    return d.ok === true && d.brief.todays_opportunity.subject === 'Night Moths';
  }, 'the new brief in the cache', 60000, 250);
  await page.clock.runFor(30000);
  await waitFor(async () => (await brief()).includes('Night Moths'), 'the card loads the new brief after 30 s');
  await waitFor(async () => (await page.textContent('#brief-status')) === '', 'the status is cleared');
  check((await brief()).includes('Printify'), 'the model\'s provider');

  console.log('a second refresh within the hour');
  await page.click('#brief-refresh');
  // The whole minutes left of the hour since the first refresh: 59 on a quick machine, fewer when
  // the steps above took minutes.
  const limited = await waitFor(async () => {
    const m = /^Rate-limited - try again in (\d+) minute\(s\)\.$/.exec(await page.textContent('#brief-status'));
    return m ? Number(m[1]) : null;
  }, 'the rate-limit text');
  check(limited >= 50 && limited <= 59, `the rate-limit text counts the minutes left of the hour (${limited})`);
  check(!(await page.isDisabled('#brief-refresh')), 'the button is enabled again');
  await page.screenshot({ path: path.join(artifacts, 'morning-brief-card.png'), fullPage: true });
}

await runTest(main, () => ({ browser, app, dataDir, servers: [sink.server, llmServer], beforeStop: releaseModel }));
