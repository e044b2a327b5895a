// Drives the store page template set in Debian's Chromium: the pages are rendered from the
// fixture by the small store_pages_render program and served with the application's
// Content-Security-Policy for each page's nonce. Checks no CSP violation, the theme toggle,
// the gallery zoom, the quick view, the pagination window, the customiser's hex rules and
// live preview, and the sanitised bio.
//
//   node store_templates.test.mjs <tovrane binary> <artifact folder>
//
// Exits 77 (skipped) when Chromium, playwright-core or the renderer is missing.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { check, finalChecks, launchBrowser, prerequisites, skip, waitFor } from './kit.mjs';

const { binary, chromium } = await prerequisites();
const here = path.dirname(fileURLToPath(import.meta.url));
const renderer = path.join(path.dirname(binary), 'tests', 'store_pages_render');
if (!fs.existsSync(renderer)) skip(`store_pages_render not built (${renderer})`);

// ---------------------------------------------------------------- the pages

const outDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tovrane-store-pages-'));
const fixture = path.join(here, '..', 'storefront', 'fixtures', 'store_pages.json');
const rendered = spawnSync(renderer, [fixture, outDir], { env: { ...process.env, TOVRANE_FONTS_BASE_URL: '' } });
if (rendered.status !== 0) {
  console.log(`renderer failed: ${rendered.stderr}`);
  process.exit(1);
}
const page = (name) => ({
  html: fs.readFileSync(path.join(outDir, `${name}.html`), 'utf8'),
  csp: fs.readFileSync(path.join(outDir, `${name}.csp`), 'utf8'),
});

const saves = [];
const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://x');
  if (req.method === 'POST' && url.pathname === '/api/store/luna/theme') {
    let size = 0;
    req.on('data', (c) => { size += c.length; });
    req.on('end', () => {
      saves.push(size);
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end('{"ok":true}');
    });
    return;
  }
  if (url.pathname.startsWith('/img/')) {
    res.writeHead(200, { 'Content-Type': 'image/svg+xml' });
    res.end('<svg xmlns="http://www.w3.org/2000/svg" width="400" height="500"><rect width="400" height="500" fill="#8a9"/></svg>');
    return;
  }
  let name = null;
  let csp = null;
  const m = url.pathname.match(/^\/page\/([a-z]+)$/);
  if (m && fs.existsSync(path.join(outDir, `${m[1]}.html`))) name = m[1];
  if (url.pathname === '/luna') name = 'home';
  if (!name) {
    res.writeHead(404, { 'Content-Type': 'text/plain' });
    res.end('not found');
    return;
  }
  const p = page(name);
  csp = p.csp;
  // The customiser's frame needs what the mounted pages would have to allow: the customiser
  // may frame its own origin, and the previewed store page may be framed by it.
  if (name === 'admin') csp = csp.replace('frame-src ', "frame-src 'self' ");
  if (url.searchParams.get('preview') === '1') csp = csp.replace("frame-ancestors 'none'", "frame-ancestors 'self'");
  res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Content-Security-Policy': csp, 'Cache-Control': 'no-store' });
  res.end(p.html);
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const base = `http://127.0.0.1:${server.address().port}`;

const { page: tab, watch, close } = await launchBrowser(chromium, base);
let code = 1;
try {
  // ---------------------------------------------------------------- every page loads clean
  for (const name of ['home', 'product', 'listing', 'about', 'cart', 'success', 'admin']) {
    const r = await tab.goto(`${base}/page/${name}`, { waitUntil: 'load' });
    check(r.status() === 200, `${name} page served`);
    check(await tab.locator('main#main-content, form#customizer').count() === 1, `${name} page rendered its main part`);
  }

  // ---------------------------------------------------------------- theme toggle kept
  await tab.goto(`${base}/page/home`, { waitUntil: 'load' });
  const before = await tab.evaluate(() => document.documentElement.getAttribute('data-theme'));
  await tab.click('[data-theme-toggle]');
  const chosen = await tab.evaluate(() => document.documentElement.getAttribute('data-theme'));
  check(before === null && (chosen === 'dark' || chosen === 'light'), `theme toggle picks a theme (${chosen})`);
  await tab.reload({ waitUntil: 'load' });
  check(await tab.evaluate(() => document.documentElement.getAttribute('data-theme')) === chosen,
    'the chosen theme is kept after a reload');
  await tab.click('[data-theme-toggle]');
  check(await tab.evaluate(() => document.documentElement.getAttribute('data-theme')) === (chosen === 'dark' ? 'light' : 'dark'),
    'the toggle turns the theme over');

  // ---------------------------------------------------------------- gallery zoom and thumbnails
  await tab.goto(`${base}/page/product`, { waitUntil: 'load' });
  const box = await tab.locator('[data-zoom]').boundingBox();
  await tab.mouse.move(box.x + box.width * 0.25, box.y + box.height * 0.75);
  await waitFor(() => tab.evaluate(() => document.getElementById('main-image').style.transform === 'scale(2)'), 'zoom');
  const origin = await tab.evaluate(() => document.getElementById('main-image').style.transformOrigin);
  const [ox, oy] = origin.split(' ').map((v) => parseFloat(v));
  check(Math.abs(ox - 25) < 1 && Math.abs(oy - 75) < 1, `zoom origin follows the pointer (${origin})`);
  await tab.mouse.move(box.x + box.width + 200, box.y - 50);
  await waitFor(() => tab.evaluate(() => document.getElementById('main-image').style.transform === 'scale(1)'), 'zoom out');
  check(true, 'leaving the image ends the zoom');
  await tab.click('.thumb >> nth=2');
  check((await tab.getAttribute('#main-image', 'src')).endsWith('/img/w3.svg'), 'a thumbnail becomes the main image');
  check(await tab.getAttribute('.thumb >> nth=2', 'aria-selected') === 'true'
    && await tab.getAttribute('.thumb >> nth=0', 'aria-selected') === 'false', 'the selected thumbnail moves');
  await tab.click('.option[data-value="m"]', { force: true });
  check(await tab.inputValue('input[name="variant_Size"]') === 's', 'an unavailable option cannot be chosen');
  await tab.click('.option[data-value="l"]');
  check(await tab.inputValue('input[name="variant_Size"]') === 'l', 'an option writes its value into the hidden field');
  await tab.click('[data-qty="-1"]');
  check(await tab.inputValue('#quantity') === '1', 'the quantity does not go below 1');

  // ---------------------------------------------------------------- quick view and pagination
  await tab.goto(`${base}/page/listing`, { waitUntil: 'load' });
  await tab.hover('.product-card >> nth=0');
  await tab.click('[data-quick-view="p1"]');
  await waitFor(() => tab.evaluate(() => document.getElementById('quick-view').open), 'quick view to open');
  const title = await tab.evaluate(() => document.getElementById('qv-title').textContent);
  check(title === '<b>Bold</b> & </script><img src=x onerror=window.__qvRan=1>', 'quick view shows the title as text');
  check(await tab.evaluate(() => document.querySelectorAll('#quick-view b, #qv-title img').length) === 0,
    'no markup of the record is inserted');
  check(await tab.evaluate(() => document.body.classList.contains('locked')), 'scrolling is locked while open');
  await tab.keyboard.press('Escape');
  // The dialog's close event comes as a task of its own after `open` drops; the lock goes with it.
  const released = await waitFor(() => tab.evaluate(() => !document.getElementById('quick-view').open
    && !document.body.classList.contains('locked')), 'quick view to close and release scrolling').then(() => true, () => false);
  check(released, 'Escape closes and releases scrolling');
  check(await tab.evaluate(() => window.__qvRan === undefined), 'nothing of the record ran');
  const pages = await tab.evaluate(() => [...document.querySelectorAll('.pagination > *')].map((e) => (
    e.classList.contains('ellipsis') ? '…' : e.classList.contains('active') ? `${e.textContent}*` : e.textContent)));
  check(JSON.stringify(pages) === JSON.stringify(['←', '1', '…', '3', '4', '5*', '6', '7', '…', '10', '→']),
    `pagination window of 10 pages around page 5 (${pages.join(' ')})`);

  // ---------------------------------------------------------------- the sanitised bio
  await tab.goto(`${base}/page/about`, { waitUntil: 'load' });
  check(await tab.evaluate(() => window.__bioRan === undefined), 'no script of the bio ran');
  check(await tab.evaluate(() => document.querySelectorAll('.bio script, .bio img, .bio [onclick]').length) === 0,
    'the bio keeps no script, image or handler');
  const links = await tab.evaluate(() => [...document.querySelectorAll('.bio a')].map((a) => a.getAttribute('href')));
  check(JSON.stringify(links) === JSON.stringify([null, 'https://luna.example/']), `only the https link keeps its href (${links})`);

  // ---------------------------------------------------------------- the customiser
  await tab.goto(`${base}/page/admin`, { waitUntil: 'load' });
  const frame = tab.frameLocator('#preview');
  await frame.locator('main#main-content').waitFor();
  const hex = tab.locator('[data-hex-for="c-primary"]');
  check(await tab.inputValue('#c-primary') === '#112233', 'the stored primary colour is shown');
  await hex.fill('#abc');
  check(await tab.inputValue('#c-primary') === '#112233', 'a three-digit hex changes nothing');
  await hex.fill('#A1B2C3');
  check(await tab.inputValue('#c-primary') === '#a1b2c3', 'a six-digit hex in capitals sets the picker');
  const previewPrimary = () => tab.evaluate(() => document.getElementById('preview').contentDocument
    .documentElement.style.getPropertyValue('--primary'));
  await waitFor(async () => (await previewPrimary()) === '#a1b2c3', 'the preview to take the colour');
  check(true, 'the preview takes the new primary colour');
  await tab.selectOption('#font-preset', 'bold');
  await waitFor(() => tab.evaluate(() => document.getElementById('preview').contentDocument
    .documentElement.style.getPropertyValue('--font-heading').startsWith("'Oswald'")), 'the preview to take the font');
  check(true, 'the preview takes the font preset');
  await tab.fill('#custom-css', '.hero { outline: 3px solid red; }');
  await waitFor(() => tab.evaluate(() => {
    const s = document.getElementById('preview').contentDocument.getElementById('tovrane-custom-css');
    return s && s.textContent.includes('outline');
  }), 'the custom CSS in the preview');
  check(await frame.locator('.hero').evaluate((e) => getComputedStyle(e).outlineStyle) === 'solid',
    'the custom CSS applies in the preview');
  await tab.click('[data-layout="masonry"]');
  check(await tab.inputValue('#layout') === 'masonry'
    && await tab.locator('[data-layout][aria-pressed="true"]').count() === 1, 'one layout button is selected');
  check(await tab.inputValue('#about-bio') === (await tab.evaluate(() => document.getElementById('about-bio').value))
    && (await tab.inputValue('#about-bio')).includes('<script>'), 'the bio is shown as text in the customiser');
  await tab.click('#save-btn');
  await waitFor(async () => (await tab.textContent('#save-status')) === 'Changes saved successfully', 'the save');
  check(saves.length === 1, 'the form is posted once');

  code = finalChecks(watch);
} catch (e) {
  console.log(`FAIL ${e.stack || e}`);
  finalChecks(watch);
  code = 1;
} finally {
  await close();
  server.close();
  fs.rmSync(outDir, { recursive: true, force: true });
}
process.exit(code);
