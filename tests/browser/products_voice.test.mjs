// The products page and the image trainer in Debian's Chromium against the real tovrane
// program, with a local stand-in for the Shopify Admin API and the Anthropic API: edit,
// save and regenerate a product; drop an image into the trainer, refine twice, accept,
// untick a rule, save; replies with markup show as text.
//
//   node products_voice.test.mjs <tovrane binary> <artifact folder>
//
// Exits 77 (skipped) when Chromium or playwright-core is not installed.
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import {
  check, failures, finalChecks, launchBrowser, prerequisites, startProgram, startVendorSink, tiffBytes, waitFor,
} from './kit.mjs';

const { binary, artifacts, chromium } = await prerequisites();

const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tovrane-browser-data-'));
fs.writeFileSync(path.join(dataDir, 'tovrane_config.json'), JSON.stringify({
  SHOPIFY_STORE: 'demo-store.myshopify.com',
  SHOPIFY_ACCESS_TOKEN: 'shpat_browser_test_token_0001',
  GELATO_API_KEY: 'gelato-browser-test-key-0001',
  GELATO_STORE_ID: 'store-browser-1',
  STORAGE_BACKEND: 'pod',
  ANTHROPIC_API_KEY: 'sk-ant-browser-test-0001',
  copy_never_use: 'cute',
  setup_wizard_complete: true,
}, null, 2));
fs.mkdirSync(path.join(dataDir, 'archive', 'master'), { recursive: true });
fs.writeFileSync(path.join(dataDir, 'archive', 'master', 'tidal-flats.tif'), tiffBytes(64, 48));
// A later drop of another artwork (tall where the product's own is wide) is the newest file.
fs.writeFileSync(path.join(dataDir, 'archive', 'master', 'dusk-harbor.tif'), tiffBytes(48, 64));
const anHourAgo = new Date(Date.now() - 3600 * 1000);
fs.utimesSync(path.join(dataDir, 'archive', 'master', 'tidal-flats.tif'), anHourAgo, anHourAgo);

// Width and height of a JPEG (its start-of-frame segment), as the model received it.
function jpegSize(buf) {
  let i = 2;
  while (i + 9 < buf.length) {
    if (buf[i] !== 0xff) { i += 1; continue; }
    const marker = buf[i + 1];
    const len = buf.readUInt16BE(i + 2);
    if (marker >= 0xc0 && marker <= 0xcf && ![0xc4, 0xc8, 0xcc].includes(marker)) {
      return { height: buf.readUInt16BE(i + 5), width: buf.readUInt16BE(i + 7) };
    }
    i += 2 + len;
  }
  return null;
}

// ---------------------------------------------------------------- the vendors

const product = {
  id: 7001, title: 'Tidal Flats | Poster', body_html: '<p>Old <em>story</em></p>', product_type: 'Poster',
  images: [], published_at: '2026-12-01T10:00:00Z', tags: 'wall art, src:tidal-flats, pod:gelato',
};
const imagesSeen = [];
const metafields = [];
const shopifyCalls = [];
const anthropicCalls = [];

function anthropicReply(text) {
  return JSON.stringify({ id: 'msg_1', type: 'message', role: 'assistant', model: 'claude',
    content: [{ type: 'text', text }], stop_reason: 'end_turn', usage: { input_tokens: 1, output_tokens: 1 } });
}

function answerAnthropic(body) {
  const content = body.messages[0].content;
  const isVision = Array.isArray(content) && content.some((c) => c.type === 'image');
  if (isVision) {
    const image = content.find((c) => c.type === 'image');
    imagesSeen.push(jpegSize(Buffer.from(image.source.data, 'base64')));
    return JSON.stringify({ style: 'watercolour', subject: 'tidal flats', mood: 'calm', composition: 'open',
      color_modifier: 'Pewter', geometry: 'Horizon', has_text: false });
  }
  const prompt = typeof content === 'string' ? content : JSON.stringify(content);
  if (prompt.includes('revise product copy')) {
    const n = anthropicCalls.filter((c) => c.kind === 'refine').length;
    anthropicCalls[anthropicCalls.length - 1].kind = 'refine';
    return JSON.stringify(n === 0
      ? { title: 'Quiet <b>Tide</b> "Flats"', description: 'Short & plain.\nTwo lines.', seo_title: 'Quiet Tide | Print',
        seo_description: 'A print.', alt_text: 'tide', tags: 'tide, <i>grey</i>' }
      : { description: 'Shorter still.', seo_title: 'Grey Morning Flats | Art Print', seo_description: 'Print.',
        alt_text: 'flats', tags: ['tide'] });
  }
  if (prompt.includes('Extract concrete')) {
    return JSON.stringify({ copy_voice_rules: ['Keep it short.', 'No <script>alert(1)</script> flourishes.'],
      copy_never_use: ['whimsical'] });
  }
  return JSON.stringify({ display_title: 'Pewter Horizon', description: 'Fresh copy about tidal flats.',
    seo_title: 'Pewter Horizon Print', seo_description: 'Fresh SEO.', alt_text: 'flats' });
}

const vendor = http.createServer((req, res) => {
  let raw = '';
  req.on('data', (c) => { raw += c; });
  req.on('end', () => {
    const host = req.headers['x-forwarded-host'] || '';
    const url = new URL(req.url, 'http://x');
    const json = (status, obj) => { res.writeHead(status, { 'Content-Type': 'application/json' }); res.end(JSON.stringify(obj)); };
    if (host === 'api.anthropic.com') {
      const body = JSON.parse(raw || '{}');
      anthropicCalls.push({ kind: 'other' });
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(anthropicReply(answerAnthropic(body)));
      return;
    }
    if (host.endsWith('.myshopify.com')) {
      shopifyCalls.push({ method: req.method, path: url.pathname, body: raw });
      const p = url.pathname.replace(/^\/admin\/api\/[^/]+\//, '');
      if (req.method === 'GET' && p === 'products.json') return json(200, { products: [product] });
      if (req.method === 'GET' && p === `products/${product.id}/metafields.json`) return json(200, { metafields });
      if (req.method === 'POST' && p === 'graphql.json') {
        // The SEO fields of a page of products (nodes by id, the metafields by alias).
        const { variables } = JSON.parse(raw);
        const field = (key) => {
          const m = metafields.find((x) => x.namespace === 'global' && x.key === key);
          return m ? { value: m.value } : null;
        };
        return json(200, { data: { nodes: (variables.ids || []).map((id) => (id === `gid://shopify/Product/${product.id}`
          ? { id, seoTitle: field('title_tag'), seoDescription: field('description_tag') } : null)) } });
      }
      if (req.method === 'GET' && p === `products/${product.id}.json`) return json(200, { product });
      if (req.method === 'PUT' && p === `products/${product.id}.json`) {
        const sent = JSON.parse(raw).product;
        if (sent.title) product.title = sent.title;
        if ('body_html' in sent) product.body_html = sent.body_html;
        return json(200, { product });
      }
      if (req.method === 'POST' && p === `products/${product.id}/metafields.json`) {
        const m = { ...JSON.parse(raw).metafield, id: 900 + metafields.length };
        metafields.push(m);
        return json(201, { metafield: m });
      }
      if (req.method === 'PUT' && p.startsWith('metafields/')) {
        const m = JSON.parse(raw).metafield;
        const found = metafields.find((x) => String(x.id) === String(m.id));
        if (found) found.value = m.value;
        return json(200, { metafield: found });
      }
    }
    json(404, { errors: 'Not Found' });
  });
});
await new Promise((r) => vendor.listen(0, '127.0.0.1', r));
const vendorBase = `http://127.0.0.1:${vendor.address().port}`;

const sink = await startVendorSink();
const sinkBase = `http://127.0.0.1:${sink.server.address().port}`;
let app;
let browser;

async function main() {
  app = await startProgram({ binary, dataDir, artifacts, sinkBase, env: { DRY_RUN: '1' },
    redirects: { '*.myshopify.com': vendorBase, 'api.anthropic.com': vendorBase },
    logName: 'tovrane-products-voice.log' });
  const { base } = app;
  browser = await launchBrowser(chromium, base);
  const { page } = browser;

  console.log('products page');
  // The drop behind the product went out with the fallback copy (every language model failed).
  fs.writeFileSync(path.join(dataDir, 'drop_outcomes.json'), JSON.stringify({
    tidal: { title: 'Tidal Flats', result: 'complete', at: new Date().toISOString(), providers: {}, fallback_copy: true },
  }));
  // Reached from the sidebar, like every page the panel serves.
  await page.goto(`${base}/`);
  await page.waitForSelector('#page-dashboard.active');
  // The data folder has a drop: "Your first drop" stays away.
  await page.click('.nav-item:has-text("Products")');
  await page.waitForSelector('#page-products.active');
  check(await page.textContent('#page-products .page-title') === 'Products', 'the sidebar entry "Products" opens the products page');
  await page.click('.nav-item:has-text("Full Log")');
  await page.waitForSelector('#page-log.active');
  check(await page.textContent('#page-log .page-title') === 'Full Log', 'the sidebar entry "Full Log" opens the log page');
  await page.click('.nav-item:has-text("Products")');
  await page.waitForSelector('#page-products.active');
  await page.waitForSelector('.product-card[data-product-id="7001"]');
  check((await page.textContent('.product-card .product-title')) === 'Tidal Flats | Poster', 'the Shopify product is listed');
  check((await page.textContent('.product-card .product-snippet')) === 'Old story', 'its description shows without tags');
  check((await page.textContent('.product-card .product-fallback')) === 'Published with fallback copy · Edit, then Regenerate and Save',
    'the card says its copy is the fallback');
  await page.screenshot({ path: path.join(artifacts, 'products-fallback-copy.png') });
  await page.click('.product-card button:has-text("Edit")');
  await page.fill('[data-field="title"]', 'Tidal Flats at Dawn');
  await page.fill('[data-field="seo_title"]', 'Tidal Flats Print');
  await page.click('[data-field="save"]');
  await waitFor(async () => (await page.textContent('#toast')) === 'Product saved.', 'the save toast');
  check(product.title === 'Tidal Flats at Dawn', 'the new title reached Shopify');
  check(product.body_html === '<p>Old <em>story</em></p>', 'an untouched description is not rewritten');
  check(metafields.some((m) => m.key === 'title_tag' && m.value === 'Tidal Flats Print'), 'the SEO title is written');

  // A description as the pipeline and an artist leave it: a paragraph with bold text, the details
  // list, a link, and a stray image whose handler must never run in the panel.
  await page.waitForSelector('.product-card.editing', { state: 'detached' });
  product.body_html = '<p>Giclée print on <strong>matte paper</strong>.</p>\n<ul>\n  <li>Signed edition of 50</li>\n' +
    '  <li>Archival inks</li>\n</ul>\n<p><a href="https://example.com/story">Read the story</a>' +
    '<img src="/nowhere.png" onerror="window.__ran = 1"></p>\n<p style="color: #888">Ships in <span class="x">3 days</span></p>';
  const callsBefore = shopifyCalls.length;
  await page.click('button[data-action="loadProducts"]');
  await waitFor(async () => (await page.textContent('.product-card .product-snippet')).startsWith('Giclée'), 'the reloaded list');
  const listCalls = shopifyCalls.slice(callsBefore).map((c) => `${c.method} ${c.path.replace(/^\/admin\/api\/[^/]+\//, '')}`);
  check(JSON.stringify(listCalls) === '["GET products.json","POST graphql.json"]',
    `the list and its SEO fields take two requests, not one more per product (${JSON.stringify(listCalls)})`);
  check((await page.textContent('.product-card .product-snippet')) ===
    'Giclée print on matte paper. Signed edition of 50 Archival inks Read the story Ships in 3 days', 'the snippet keeps words apart');
  check(await page.locator('.product-card .product-fallback').count() === 0,
    'renamed, the product no longer belongs to the fallback-copy drop');
  await page.click('.product-card button:has-text("Edit")');
  check(await page.inputValue('[data-field="seo_title"]') === 'Tidal Flats Print', 'the saved SEO title is read back with the list');
  const editor = page.getByRole('textbox', { name: 'Description', exact: true });
  check(await editor.isVisible(), 'the description editor is found by its label');
  check((await editor.locator('strong').textContent()) === 'matte paper', 'the editor shows the bold text');
  check((await editor.locator('a').getAttribute('href')) === 'https://example.com/story', 'the editor shows the link');
  check((await page.textContent('[data-field="unkept"]')).includes('cannot keep (img elements, span elements, style attributes)'),
    `the editor names what it leaves out: the image, the span and the style (${await page.textContent('[data-field="unkept"]')})`);
  // Select the one word "Archival" and type over it, as an artist would.
  await editor.evaluate((el) => {
    const text = [...el.querySelectorAll('li')].find((li) => li.textContent.includes('Archival')).firstChild;
    const range = document.createRange();
    range.setStart(text, text.nodeValue.indexOf('Archival'));
    range.setEnd(text, text.nodeValue.indexOf('Archival') + 'Archival'.length);
    el.focus();
    const sel = window.getSelection();
    sel.removeAllRanges();
    sel.addRange(range);
  });
  await page.keyboard.type('Pigment <b>');
  await page.click('[data-field="save"]');
  await waitFor(async () => product.body_html.includes('Pigment'), 'the description save');
  await page.waitForSelector('.product-card.editing', { state: 'detached' });
  check(product.body_html.includes('<p>Giclée print on <strong>matte paper</strong>.</p>'), 'the bold text is kept');
  check(/<ul>\s*<li>Signed edition of 50<\/li>\s*<li>Pigment &lt;b&gt; inks<\/li>\s*<\/ul>/.test(product.body_html),
    'the list is kept, the edited word in it and typed markup escaped');
  check(product.body_html.includes('<a href="https://example.com/story">Read the story</a>'), 'the link is kept');
  check(!/<img|onerror/.test(product.body_html), 'the stray image is not carried into the save');
  check(await page.evaluate(() => window.__ran === undefined), 'no handler from the description ran in the panel');
  check((await page.textContent('.product-card .product-snippet')) ===
    'Giclée print on matte paper. Signed edition of 50 Pigment <b> inks Read the story Ships in 3 days', 'the card shows the saved words');
  check(product.body_html.includes('<p>Ships in 3 days</p>'), 'the span and the style go as the warning said, their words stay');

  // Regenerate after a later drop of another artwork: the copy comes from the product's own
  // image (named by its src: tag, not by its renamed title), and the title stays.
  await page.click('.product-card button:has-text("Edit")');
  await page.click('[data-field="regen"]');
  await waitFor(async () => (await page.textContent('[data-field="description"] p')) === 'Fresh copy about tidal flats.',
    'regenerated copy in the editor', 60000);
  check((await page.locator('[data-field="description"] li').allTextContents()).join('|') ===
    'Signed edition of 50|Pigment <b> inks', 'the regenerated lead keeps the details list');
  check(imagesSeen.length > 0 && imagesSeen.every((s) => s && s.width > s.height),
    `the model saw the product's own (wide) artwork, not the later drop's (${JSON.stringify(imagesSeen)})`);
  check(await page.inputValue('[data-field="title"]') === 'Tidal Flats at Dawn', 'the product keeps its title');
  check(await page.textContent('[data-field="source"]') === 'Written from tidal-flats.tif, the artwork this product was made from',
    `the editor names the product's own image (${await page.textContent('[data-field="source"]')})`);
  await page.screenshot({ path: path.join(artifacts, 'products.png') });
  // Asked for, a new title is written from the analysis.
  imagesSeen.length = 0;
  await page.check('[data-field="new_title"]');
  await page.click('[data-field="regen"]');
  await waitFor(async () => (await page.inputValue('[data-field="title"]')).includes('Horizon'), 'the new title', 60000);
  check(imagesSeen.every((s) => s && s.width > s.height), 'the new title comes from the same artwork');
  check(product.title === 'Tidal Flats at Dawn', 'regenerating saves nothing');

  console.log('image trainer');
  // The voice page's address lands on the Copy and Data pane, where the trainer lives.
  await page.goto(`${base}/?page=voice`);
  await page.waitForSelector('#step-4.active #voice-drop-zone');
  check(await page.isVisible('#page-setup') && await page.textContent('#settings-page-title') === 'Copy and Data',
    `/?page=voice shows the Copy and Data pane (${await page.textContent('#settings-page-title')})`);
  check(await page.textContent('#refine-voice-card h3') === '2. Image Trainer', 'the Image Trainer card is shown');
  await page.click('#voice-btn-accept', { force: true }).catch(() => {});
  // The drop zone is reached with Tab from the card's heading and opens the chooser with Enter.
  await page.evaluate(() => {
    const h = document.querySelector('#refine-voice-card h3');
    h.setAttribute('tabindex', '-1');
    h.focus();
  });
  let tabs = 0;
  while (tabs < 5 && await page.evaluate(() => document.activeElement.id) !== 'voice-drop-zone') {
    await page.keyboard.press('Tab');
    tabs += 1;
  }
  const zone = page.getByRole('button', { name: 'Drag an image here or click to browse' });
  check(await zone.evaluate((el) => el === document.activeElement), `Tab reaches the trainer's drop zone by its name (${tabs} presses)`);
  // Chromium lets a page open a file chooser only for a while after a key went down: on a loaded
  // machine the key's release can come too late for it, so the key is given a few tries.
  let chooser = null;
  for (let i = 0; i < 3 && !chooser; i++) {
    if (i > 0) await zone.focus();
    [chooser] = await Promise.all([page.waitForEvent('filechooser', { timeout: 20000 }).catch(() => null),
      page.keyboard.press('Enter')]);
  }
  check(chooser !== null && await chooser.element().evaluate((el) => el.id) === 'voice-file-input',
    'Enter on the drop zone opens its file chooser');
  if (!chooser) throw new Error('no file chooser opened');
  await chooser.setFiles({ name: 'tidal.tif', mimeType: 'image/tiff', buffer: tiffBytes(64, 48) });
  await page.waitForSelector('#voice-chat-thread:not(.is-hidden)');
  check(await page.isHidden('#voice-drop-zone'), 'the drop zone gives way to the thread');
  await waitFor(async () => (await page.locator('.voice-msg-ai .voice-copy-title').count()) === 1, 'the first draft', 60000);
  check((await page.textContent('.voice-msg-ai .voice-copy-title')).length > 0, 'the draft has a title');

  await page.click('#voice-btn-refine');
  await waitFor(async () => (await page.textContent('#toast')) === 'Type your feedback first', 'the empty-feedback warning');
  await page.fill('#voice-feedback', 'too flowery, <b>shorter</b> "please"');
  await page.click('#voice-btn-refine');
  await waitFor(async () => (await page.locator('.voice-copy-title').count()) === 2, 'the first revision');
  const titles = await page.locator('.voice-copy-title').allTextContents();
  check(titles[1] === 'Quiet <b>Tide</b> "Flats"', 'a title with markup shows as text');
  check(await page.locator('.voice-msg b, .voice-msg i').count() === 0, 'no reply text became markup');
  check((await page.locator('.voice-msg-user .voice-msg-text').last().textContent()) === 'too flowery, <b>shorter</b> "please"',
    'the artist\'s words show as typed');
  check((await page.textContent('#voice-iteration-count')) === 'Refinement 1', 'the count shows the first refinement');

  await page.fill('#voice-feedback', 'even shorter');
  await page.click('#voice-btn-refine');
  await waitFor(async () => (await page.locator('.voice-copy-title').count()) === 3, 'the second revision');
  check((await page.locator('.voice-copy-title').last().textContent()) === 'Grey Morning Flats',
    'without a title the SEO title\'s lead is taken');
  check((await page.textContent('#voice-iteration-count')) === 'Refinement 2', 'the count shows two');

  await page.click('#voice-btn-accept');
  await page.waitForSelector('#voice-rules-card:not(.is-hidden)');
  const rows = page.locator('#voice-rules-list .voice-rule-row');
  check(await rows.count() === 3, 'three rules are offered');
  check(await page.locator('#voice-rules-list script').count() === 0, 'a rule with markup shows as text');
  await rows.filter({ hasText: 'flourishes' }).locator('input').uncheck();
  await page.click('#voice-rules-card button:has-text("Save Checked Rules")');
  await waitFor(async () => (await page.textContent('#toast')) === 'Voice rules saved', 'the saved toast');
  check(await page.isVisible('#voice-again-card'), 'the again card shows');
  check(!(await page.getAttribute('#copy-rules-card', 'class')).includes('is-hidden'), 'the Copy Rules card is shown');
  const saved = JSON.parse(fs.readFileSync(path.join(dataDir, 'tovrane_config.json'), 'utf8'));
  check(saved.copy_voice_rules === 'Keep it short.', 'the ticked voice rule is saved, the unticked one is not');
  check(saved.copy_never_use === 'cute, whimsical', 'banned words are joined with a comma');
  // The Copy Rules fields show what was saved, and the page's next save (an edit in one of
  // them, left) saves that, not the text before.
  check(await page.inputValue('#copy_voice_rules') === 'Keep it short.', 'the voice-rules field shows the saved rule');
  check(await page.inputValue('#copy_never_use') === 'cute, whimsical', 'the banned-words field shows the saved words');
  const resaved = page.waitForResponse((r) => r.url().endsWith('/api/config/save'), { timeout: 15000 }).catch(() => null);
  await page.focus('#copy_voice_rules');
  await page.keyboard.press('End');
  await page.keyboard.type(' ');
  await page.keyboard.press('Backspace');
  await page.keyboard.press('Tab');
  check(await resaved !== null, 'leaving the edited field saves the page');
  const after = JSON.parse(fs.readFileSync(path.join(dataDir, 'tovrane_config.json'), 'utf8'));
  check(after.copy_voice_rules === 'Keep it short.' && after.copy_never_use === 'cute, whimsical',
    `the page's next save keeps the saved rules (${after.copy_voice_rules} / ${after.copy_never_use})`);
  await page.screenshot({ path: path.join(artifacts, 'voice-trainer.png') });

  await page.click('#voice-again-card button');
  check(await page.isVisible('#voice-drop-zone') && await page.isHidden('#voice-chat-thread'), 'Try Another Image resets');

  // The writing-sample zone keeps an accessible name while it reads a document, and gets its own back.
  let answer;
  const answered = new Promise((resolve) => { answer = resolve; });
  await page.route('**/api/voice/document-analyze', async (route) => {
    await answered;
    await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ ok: false, error: 'Nothing to read' }) });
  });
  await page.setInputFiles('#step5-upload-input', { name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('I paint tides.') });
  const busyName = await waitFor(async () => {
    const t = await page.evaluate(() => {
      const zone = document.getElementById('step5-upload-zone');
      const label = document.getElementById(zone.getAttribute('aria-labelledby'));
      return zone.getAttribute('aria-busy') === 'true' && label ? label.textContent : null;
    });
    return t;
  }, 'the zone to read the document');
  check(busyName === 'Analyzing notes.txt...', `the busy zone is named by what it does (${busyName})`);
  answer();
  const idle = page.getByRole('button', { name: 'Drop a file here or click to browse' });
  await waitFor(async () => (await idle.count()) === 1, 'the zone to be named again');
  check(await page.getAttribute('#step5-upload-zone', 'aria-busy') === null, 'the zone is no longer busy');
  await page.unroute('**/api/voice/document-analyze');
}

try {
  await main();
} catch (e) {
  console.log(`FAIL ${e.stack || e}`);
  failures.push(String(e.message || e));
}
const exitCode = finalChecks(browser && browser.watch);
if (browser) await browser.close();
if (app) await app.stop();
sink.server.close();
vendor.close();
if (exitCode) {
  console.log(`data folder kept at ${dataDir}${app ? ', program log ' + app.logPath : ''}`);
} else {
  fs.rmSync(dataDir, { recursive: true, force: true });
}
process.exit(exitCode);
