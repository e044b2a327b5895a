// The dashboard's batch, coach and briefing cards in Chromium against the real program, their
// services answered by stubs in the page: the batch card scans a folder, starts, polls until
// the run completes, pauses, resumes and cancels; the coach widget shows the first of three
// warnings and collapses; the briefing draws confidences and deadlines, with every text escaped.
//
//   node dashboard_cards.test.mjs <tovrane binary> <artifact folder>
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  check, launchBrowser, prerequisites, runTest, startProgram, startVendorSink, waitFor,
} from './kit.mjs';

const { binary, artifacts, chromium } = await prerequisites();

const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tovrane-browser-cards-'));
fs.writeFileSync(path.join(dataDir, 'tovrane_config.json'), JSON.stringify({
  SHOPIFY_STORE: 'demo-store.myshopify.com',
  SHOPIFY_ACCESS_TOKEN: 'shpat_browser_test_token_0003',
  GELATO_API_KEY: 'gelato-browser-test-key-0003',
  GELATO_STORE_ID: 'store-browser-3',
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

const sink = await startVendorSink();
const sinkBase = `http://127.0.0.1:${sink.server.address().port}`;
let app;
let browser;

// The batch engine as the page sees it: a state the stubbed routes move along.
const bp = { state: 'idle', total: 0, processed: 0, polls: 0, posts: [] };
function bpStatus() {
  const recent = [];
  for (let i = 0; i < bp.processed; i++) recent.push({ stem: i === 0 ? '<b>storm</b>' : `art${i}`, status: i === 0 ? 'failed' : 'success', error: i === 0 ? 'no product was created' : '' });
  return {
    ok: true, state: bp.state, total: bp.total, processed: bp.processed, success: Math.max(0, bp.processed - 1),
    failed: bp.processed > 0 ? 1 : 0, pending: bp.total - bp.processed, elapsed_seconds: bp.processed ? 4.5 : 0,
    active_items: bp.state === 'running' && bp.processed < bp.total ? [{ stem: `art${bp.processed}`, status: 'processing', error: '' }] : [],
    recent_items: recent, config: { folder: '/art' },
  };
}

const brief = {
  generated_at: '2026-12-14T07:05:00Z',
  business_weather: { icon: '☀', label: 'Sunny', headline: 'Sales up 12% this week', contributing_factors: ['Sales up 12%', 'Two new reviews', 'Low returns', 'ignored'] },
  todays_opportunity: { subject: 'Winter <Foxes>', market: 'US', timing: 'this week', recommended_product: 'framed_poster', confidence: 0.9, source_count: 1, signal_sources: ['etsy'] },
  more_opportunities: [{ subject: 'Owls', market: 'UK', source_count: 3, signal_sources: ['a', 'b', 'c'] }],
  margin_check: { average_margin_pct: 0, healthy_products: [], at_risk_products: [] },
  action_items: [
    { priority: 1, action: 'Restock mugs', reason: 'Low stock', deadline: 'Friday', category: 'Stock' },
    { priority: 2, action: 'Reply to reviews', reason: 'Two waiting', deadline: 'tomorrow morning', category: 'care' },
  ],
  avoid_list: { oversaturated_niches: ['Cats'], declining_products: [], risky_markets: [], expiring_trends: [] },
};

async function main() {
  app = await startProgram({ binary, dataDir, artifacts, sinkBase, env: { DRY_RUN: '1' },
    logName: 'tovrane-dashboard-cards.log' });
  const { base } = app;
  browser = await launchBrowser(chromium, base);
  const { page, context } = browser;

  await context.route('**/api/batch/processor/**', async (route) => {
    if (bp.real) { await route.continue(); return; }
    const url = new URL(route.request().url());
    const verb = url.pathname.split('/').pop();
    if (route.request().method() === 'POST') bp.posts.push({ verb, body: route.request().postDataJSON() });
    let reply = { ok: true };
    if (verb === 'status') {
      bp.polls += 1;
      if (bp.state === 'running' && bp.processed < bp.total) bp.processed += 1;
      if (bp.state === 'running' && bp.processed === bp.total && bp.total > 0 && bp.autoComplete) bp.state = 'complete';
      reply = bpStatus();
    } else if (verb === 'load') {
      bp.total = 3;
      reply = { ok: true, loaded: 3, total: 3 };
    } else if (verb === 'start') {
      reply = { ok: true, action: bp.state === 'paused' ? 'resumed' : 'started' };
      bp.state = 'running';
    } else if (verb === 'pause') {
      bp.state = 'paused';
    } else if (verb === 'cancel') {
      bp.state = 'cancelled';
    }
    await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(reply) });
  });
  await context.route('**/api/coach/warnings', (route) => route.fulfill({ status: 200, contentType: 'application/json',
    body: JSON.stringify({ ok: true, warnings: [
      { severity: 'critical', headline: 'Cash <low>', body: 'Runway under 30 days', action_label: 'Open', action_target: 'dashboard', dismissable: true, rule_id: 'cash' },
      { severity: 'warning', headline: 'Second', body: '', action_label: 'Go', action_target: 'products', rule_id: 'b' },
      { severity: 'nudge', headline: 'Third', body: '', action_label: 'Go', action_target: 'products', rule_id: 'c' },
    ] }) }));
  await context.route('**/api/coach/state', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: '{"ok":true,"active_count":3}' }));
  await context.route('**/api/morning-brief', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ ok: true, brief }) }));

  await page.goto(`${base}/`);
  await page.waitForSelector('#page-dashboard.active');
  await page.click('text=Got it - let\'s drop!');

  console.log('batch card');
  check(await page.isHidden('#batch-processor-card'), 'the batch card is hidden while the engine is idle and empty');
  await page.evaluate(() => { document.getElementById('batch-processor-card').classList.remove('is-hidden'); });
  await page.click('[data-action="bpLoadFolder"]');
  check((await page.textContent('#bp-msg')).includes('Enter a folder path first.'), 'an empty path is refused');
  check(!bp.posts.some((p) => p.verb === 'load'), 'and nothing is sent');
  await page.fill('#bp-folder', '/art');
  await page.selectOption('#bp-delay', '0');
  await page.click('[data-action="bpLoadFolder"]');
  await waitFor(async () => (await page.textContent('#bp-msg')).includes('Loaded 3 items (3 total in queue)'), 'the scan message');
  const load = bp.posts.find((p) => p.verb === 'load');
  check(load && load.body.folder === '/art' && load.body.delay_seconds === 0 && load.body.max_concurrent === 1 && load.body.watch_folder === false,
    `the scan sends the folder and the settings (${JSON.stringify(load && load.body)})`);

  bp.autoComplete = false;
  await page.click('#bp-start');
  await waitFor(async () => (await page.textContent('#bp-msg')) === 'Started', 'Started');
  await waitFor(async () => (await page.textContent('#bp-state')) === 'running', 'the running badge');
  check(await page.isVisible('#bp-pause') && await page.isVisible('#bp-cancel') && await page.isHidden('#bp-start'),
    'a running batch offers Pause and Cancel');
  await waitFor(async () => (await page.textContent('#bp-active-stem')).startsWith('art'), 'the item being processed');
  const recent = await page.innerHTML('#bp-recent');
  check(recent.includes('&lt;b&gt;storm&lt;/b&gt;') && !recent.includes('<b>storm'), 'recent stems are escaped');

  await page.click('#bp-pause');
  await waitFor(async () => (await page.textContent('#bp-state')) === 'paused', 'the paused badge');
  check(await page.isVisible('#bp-resume') && await page.isVisible('#bp-cancel'), 'a paused batch offers Resume and Cancel');
  const pollsWhilePaused = bp.polls;
  await waitFor(async () => bp.polls > pollsWhilePaused, 'polling goes on while paused', 8000);
  await page.click('#bp-resume');
  await waitFor(async () => (await page.textContent('#bp-msg')) === 'Resumed', 'Resumed');

  bp.autoComplete = true;
  await waitFor(async () => (await page.textContent('#bp-state')) === 'complete', 'the run completes through polling', 15000);
  check((await page.textContent('#bp-progress-label')) === '3 of 3 processed', 'the progress counts every item');
  check(await page.isVisible('#bp-export') && await page.isVisible('#bp-start'), 'a complete batch offers Start and Export CSV');
  const pollsAfter = bp.polls;
  await page.waitForTimeout(3000);
  check(bp.polls === pollsAfter, 'polling stops at complete');

  bp.state = 'idle';
  bp.processed = 0;
  await page.click('#bp-start');
  await waitFor(async () => (await page.textContent('#bp-state')) === 'running', 'running again');
  page.once('dialog', (d) => d.accept());
  await page.click('#bp-cancel');
  await waitFor(async () => (await page.textContent('#bp-msg')) === 'Cancelled', 'Cancelled');
  await waitFor(async () => (await page.textContent('#bp-state')) === 'cancelled', 'the cancelled badge');

  console.log('batch CSV export');
  // The program's own engine from here: a real folder of two artworks, loaded, then exported.
  bp.real = true;
  const artDir = path.join(dataDir, 'art');
  fs.mkdirSync(artDir, { recursive: true });
  fs.writeFileSync(path.join(artDir, 'harbour.jpg'), 'jpeg');
  fs.writeFileSync(path.join(artDir, 'meadow, dusk.tif'), 'tiff');
  const loaded = await page.evaluate(async (folder) => {
    const token = document.querySelector('meta[name="csrf-token"]').getAttribute('content');
    const res = await fetch('/api/batch/processor/load', { method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': token }, body: JSON.stringify({ folder }) });
    return res.json();
  }, artDir);
  check(loaded.ok === true && loaded.loaded === 2, `the real engine loads the folder (${JSON.stringify(loaded)})`);
  check((await page.getAttribute('#bp-export', 'href')) === '/api/batch/processor/report?csv=1', 'Export CSV links the report');
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#bp-export')]);
  check(download.suggestedFilename() === 'batch_report.csv', `the file is named batch_report.csv (${download.suggestedFilename()})`);
  const csvPath = path.join(artifacts, 'batch_report.csv');
  await download.saveAs(csvPath);
  const lines = fs.readFileSync(csvPath, 'utf8').split('\r\n').filter((l) => l !== '');
  check(lines[0] === 'Stem,Status,Elapsed (s),Error,Gelato Products,Printful Products,Printify Products',
    `the header row (${lines[0]})`);
  check(lines.length === 3, `one row per item (${lines.length - 1})`);
  check(lines.includes('harbour,pending,,,0,0,0') && lines.includes('"meadow, dusk",pending,,,0,0,0'),
    `each item's row, quoted where it needs it (${lines.slice(1).join(' | ')})`);
  check(!fs.existsSync(path.join(dataDir, 'batch_report.csv')), 'no report file is left on the server');

  console.log('coach widget');
  await waitFor(async () => page.isVisible('#coach-widget-card'), 'the coach widget', 10000);
  const widget = await page.innerHTML('#coach-widget-body');
  check(widget.includes('Critical') && widget.includes('Cash &lt;low&gt;'), 'the first warning, its severity and escaped headline');
  check((await page.textContent('#coach-widget-more')) === '+2 more', 'the count of further warnings');
  check(widget.includes('Got it, thanks') && widget.includes('View all'), 'dismiss and View all buttons');
  await page.click('#coach-widget-toggle');
  check(await page.isHidden('#coach-widget-body') && (await page.textContent('#coach-widget-toggle')) === '▼ Expand', 'collapsing hides the body');
  await page.click('#coach-widget-toggle');
  check(await page.isVisible('#coach-widget-body'), 'expanding shows it again');

  console.log('morning briefing');
  await waitFor(async () => (await page.textContent('#brief-body')).includes("Today's Opportunity"), 'the brief');
  const text = await page.textContent('#brief-body');
  check(text.includes('Confidence 50%, 1 source: etsy'), 'confidence 0.9 with one source shows 50%');
  check(text.includes('Owls') && text.includes('UK market · 3 sources · a, b'), 'also-today entries');
  check(text.includes('Two new reviews') && text.includes('Low returns') && !text.includes('ignored'),
    'a headline that begins with the first factor shows the next two');
  check(text.includes('No order data yet. Connect a storefront in Settings to see margin trends.'), 'no order data');
  check(text.includes('By Friday') && text.includes('tomorrow morning') && !text.includes('By tomorrow'), 'deadlines');
  check(text.includes('Cats is oversaturated'), 'the avoid list');
  const html = await page.innerHTML('#brief-body');
  check(html.includes('Winter &lt;Foxes&gt;') && html.includes('brief:opp:winter-foxes-'), 'subject escaped and slugged');
  brief.todays_opportunity.source_count = 3;
  await page.evaluate(() => loadMorningBrief());
  await waitFor(async () => (await page.textContent('#brief-body')).includes('Confidence 75%, 3 sources'), 'three sources show 75%');
  // Two sources cap the confidence at two thirds, shown to the nearest percent.
  brief.todays_opportunity.source_count = 2;
  await page.evaluate(() => loadMorningBrief());
  await waitFor(async () => (await page.textContent('#brief-body')).includes('Confidence 67%, 2 sources'), 'two sources show 67%');
  await page.screenshot({ path: path.join(artifacts, 'dashboard-cards.png'), fullPage: true });

  console.log('drip card after a drop of four');
  // Four files accepted into the worker's queue: the card must not claim a daily rate the
  // worker is not following.
  const names = ['a.tif', 'b.tif', 'c.tif', 'd.tif'];
  await context.route('**/api/upload', (route) => route.fulfill({ status: 200, contentType: 'application/json',
    body: JSON.stringify({ saved: names, errors: [] }) }));
  await page.setInputFiles('#file-input', names.map((name) => ({ name, mimeType: 'image/tiff', buffer: Buffer.from('II*\0') })));
  await page.waitForSelector('#batch-schedule-card:not(.is-hidden)');
  check(await page.$eval('#batch-rate', (el) => el.options[el.selectedIndex].textContent) === 'All at once (no scheduling)',
    'the card shows the files going out at once');
  check((await page.textContent('#batch-schedule-status')).startsWith('Publishing now, one after another.'),
    'the status line says they publish now');
}

await runTest(main, () => ({ browser, app, dataDir, servers: [sink.server] }));
