// The Print on Demand pane in Debian's Chromium against the real program while every provider
// answers 500: each Store box keeps the saved store selected and says why its list could not
// be read, with a way to try again; moving focus through the boxes and the whole pane saves
// nothing, so the saved stores stay and no untouched switch is written. The cost card beside it marks every price that was not read now
// ("est.", a template's saved Printify cost too) and gives the providers' reasons in words.
//
//   node store_boxes.test.mjs <tovrane binary> <artifact folder>
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  check, configuredSettings, launchBrowser, prerequisites, recordFocus, runTest, startProgram, startVendorSink, waitFor,
} from './kit.mjs';

const { binary, artifacts, chromium } = await prerequisites();

const SAVED = { GELATO_STORE_ID: 'gst-1', PRINTFUL_STORE_ID: '777', PRINTIFY_SHOP_ID: '4242' };
const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tovrane-store-boxes-'));
fs.writeFileSync(path.join(dataDir, 'tovrane_config.json'), JSON.stringify(configuredSettings({
  SHOPIFY_STORE: 'luna-prints.myshopify.com',
  SHOPIFY_ACCESS_TOKEN: 'shpat_store_boxes_token_0001',
  GELATO_API_KEY: 'gelato-store-boxes-key-0001',
  PRINTFUL_TOKEN: 'pf-store-boxes-token-0001',
  PRINTIFY_API_KEY: 'py-store-boxes-token-0001',
  ...SAVED,
}), null, 2));
// A Printify template whose cost was noted when it was made (13.30 for a tote bag).
fs.writeFileSync(path.join(dataDir, 'printify_templates.json'), JSON.stringify([
  { name: 'Tote Bag', enabled: true, blueprint_id: 1, print_provider_id: 1, variant_costs: { 101: 1330 } }]));
const stored = () => JSON.parse(fs.readFileSync(path.join(dataDir, 'tovrane_config.json'), 'utf8'));

// Every provider fails, with its reason in its own JSON.
const sink = await startVendorSink({ status: 500, body: '{"error":{"message":"upstream exploded"}}' });
let app;
let browser;

async function main() {
  app = await startProgram({ binary, dataDir, artifacts, sinkBase: `http://127.0.0.1:${sink.server.address().port}`,
    env: { DRY_RUN: '1' }, logName: 'tovrane-store-boxes.log' });
  browser = await launchBrowser(chromium, app.base);
  const { page } = browser;
  await browser.context.addInitScript(() => { try { localStorage.setItem('tovrane-first-drop-done', '1'); } catch (e) { /* */ } });
  const saves = [];
  page.on('request', (req) => {
    if (new URL(req.url()).pathname === '/api/config/save') saves.push(req.postData() || '');
  });

  console.log('Print on Demand pane, every store list failing');
  await page.goto(`${app.base}/`);
  await page.waitForSelector('#page-dashboard.active');
  await page.click('#sidebar .nav-item[data-action="_navToSettingsStep"][data-args="1"]');
  await page.waitForSelector('#step-1.active');
  // Each box has had its answer from the program (the provider's failure).
  await page.waitForFunction((ids) => ids.every((id) => {
    const el = document.getElementById(id);
    const shown = el && el.selectedOptions[0] ? el.selectedOptions[0].textContent : '';
    return el && !el.hasAttribute('aria-busy') && /error|could not|failed/i.test(shown + (document.getElementById(`${id}-status`) || {}).textContent);
  }), Object.keys(SAVED), { timeout: 30000 });
  await page.screenshot({ path: path.join(artifacts, 'store-boxes-failed.png'), fullPage: true });

  // Focus moves through the three boxes and past them, as an artist tabbing through the pane.
  const toastBefore = await page.textContent('#toast');
  for (const id of Object.keys(SAVED)) {
    await page.focus(`#${id}`);
    await page.keyboard.press('Tab');
  }
  // Then through the whole pane, from its first link until focus leaves it, touching nothing.
  await page.focus('#card-gelato .card-head a');
  const passed = [];
  for (let i = 0; i < 200; i++) {
    await page.keyboard.press('Tab');
    const at = await page.evaluate(() => {
      const a = document.activeElement;
      return a && a.closest('#step-1') ? a.id || a.tagName : null;
    });
    if (at === null) break;
    passed.push(at);
  }
  check(passed.includes('SHIPPING_GELATO_DRAFT_FALLBACK') && passed.includes('PRINTFUL_TOKEN'),
    `Tab went through the pane, past the draft-order switch (${passed.join(' ')})`);
  // A save the artist asks for afterwards: every blur save of the pane would have gone first.
  await Promise.all([page.waitForResponse((r) => r.url().endsWith('/api/config/save')),
    page.evaluate(() => saveSettings({ artist_name: 'Ana' }, [], true))]);
  const storeSaves = saves.filter((b) => Object.keys(SAVED).some((k) => b.includes(k)));
  check(storeSaves.length === 0, `no save sent a store box (${JSON.stringify(storeSaves)})`);
  const paneSaves = saves.filter((b) => !b.includes('artist_name'));
  check(paneSaves.length === 0, `tabbing through the pane sent no save (${JSON.stringify(paneSaves)})`);
  check(!('SHIPPING_GELATO_DRAFT_FALLBACK' in stored()), 'the settings hold no draft-order key they did not hold');
  const toastNow = await page.textContent('#toast');
  check(toastNow !== 'Saved' || toastBefore === 'Saved', `no "Saved" for the store boxes (${toastNow})`);
  const after = stored();
  check(Object.entries(SAVED).every(([k, v]) => after[k] === v),
    `the saved stores are unchanged (${Object.keys(SAVED).map((k) => `${k}=${after[k]}`).join(', ')})`);

  // Each box shows its saved store as saved, says why the list is missing, and offers to try again.
  for (const [id, value] of Object.entries(SAVED)) {
    const box = await page.$eval(`#${id}`, (el) => ({ value: el.value, shown: el.selectedOptions[0].textContent,
      options: el.options.length, describedBy: el.getAttribute('aria-describedby') || '' }));
    const note = await page.textContent(`#${id}-status .picker-status-text`).catch(() => '(no note)');
    check(box.value === value && box.options === 1 && box.shown.endsWith(value) && /^Saved (store|shop) /.test(box.shown),
      `${id} keeps the saved ${value} selected, shown as saved ("${box.shown}")`);
    check(/had a fault on its side\. Try again in a few minutes\./.test(note) && !/\b500\b|HTTP/.test(note) &&
      note.endsWith('stays selected.') && !note.includes('{'),
      `${id} says why in words: "${note}"`);
    check(box.describedBy.split(' ').includes(`${id}-status`), `${id} is described by its note`);
    check(await page.isVisible(`#${id}-status button:has-text("Try again")`), `${id} offers to try again`);
  }

  // On a phone each box takes the whole width of its field, and the line below it names the
  // saved value in full, which a narrow box cuts short; the Gelato template rows keep each
  // column's name above its own field.
  await page.setViewportSize({ width: 390, height: 844 });
  for (const [id, value] of Object.entries(SAVED)) {
    const fit = await page.$eval(`#${id}`, (el) => ({ box: el.getBoundingClientRect().width,
      field: el.closest('.field').getBoundingClientRect().width }));
    const note = await page.textContent(`#${id}-status .picker-status-text`).catch(() => '');
    check(fit.box >= fit.field - 1 && note.includes(`(${value})`),
      `at 390 px ${id} spans its field (${Math.round(fit.box)} of ${Math.round(fit.field)} px) and its note names ${value}: "${note}"`);
  }
  const rowLayout = await page.evaluate(() => {
    const row = document.querySelector('#tpl-rows-wizard .tpl-row-dynamic');
    if (!row) return null;
    const head = document.querySelector('#tpl-rows-wizard .tpl-row-head');
    const pairs = [['Name', '.tpl-name'], ['Template ID', '.tpl-id-wrap']].map(([label, sel]) => {
      const l = [...row.querySelectorAll('.tpl-cell-label')].find((x) => x.textContent === label);
      const f = row.querySelector(sel).getBoundingClientRect();
      const r = l ? l.getBoundingClientRect() : null;
      return { label, shown: !!r && r.height > 0, gap: r ? Math.round(f.top - r.bottom) : null };
    });
    return { headShown: !!head && head.getBoundingClientRect().height > 0, pairs };
  });
  check(rowLayout && !rowLayout.headShown && rowLayout.pairs.every((p) => p.shown && p.gap >= -4 && p.gap <= 12),
    `at 390 px a Gelato template row names each field just above it, not in a heading row (${JSON.stringify(rowLayout)})`);
  await page.screenshot({ path: path.join(artifacts, 'store-boxes-390.png'), fullPage: true });
  await page.setViewportSize({ width: 1280, height: 900 });

  // "Try again", pressed by keyboard, asks the provider again (not a reply kept from before);
  // the focus stays on a control all the while (the box while the list is read, then the new
  // Try again), never on the page.
  const before = sink.seen.length;
  await page.focus('#GELATO_STORE_ID-status button:has-text("Try again")');
  const focusTrail = await recordFocus(page);
  await page.keyboard.press('Enter');
  await waitFor(() => sink.seen.length > before, 'Try again to ask Gelato again');
  await waitFor(async () => !(await page.$eval('#GELATO_STORE_ID', (el) => el.hasAttribute('aria-busy'))) &&
    /could not be read/.test(await page.textContent('#GELATO_STORE_ID-status')), 'the note again');
  check(await page.inputValue('#GELATO_STORE_ID') === 'gst-1', 'after trying again the saved store is still selected');
  const trail = await focusTrail();
  const focused = await page.evaluate(() => {
    const a = document.activeElement;
    return { text: a ? a.textContent : '', inNote: document.getElementById('GELATO_STORE_ID-status').contains(a) };
  });
  check(!trail.includes('page') && focused.inNote && focused.text === 'Try again',
    `the focus stays on a control and ends on the new Try again (${trail.join(' > ')})`);

  console.log('cost card, every price call failing');
  await page.goto(`${app.base}/?page=templates`);
  await page.waitForSelector('#page-templates.active');
  await page.waitForSelector('#provider-comparison-body table', { timeout: 60000 });
  const rows = await page.$$eval('#provider-comparison-body tbody tr', (trs) => trs.map((tr) => ({
    product: tr.cells[0].textContent,
    cells: [1, 3, 5].map((i) => ({ name: tr.cells[i].textContent, cost: tr.cells[i + 1].textContent,
      title: tr.cells[i + 1].getAttribute('title') || '' })),
  })));
  const shown = rows.flatMap((r) => r.cells.filter((c) => /^\$/.test(c.cost)).map((c) => ({ ...c, product: r.product })));
  const bare = shown.filter((c) => !c.cost.endsWith(' est.'));
  check(shown.length > 0 && bare.length === 0, `every price is marked "est." (${JSON.stringify(bare)})`);
  const tote = rows.find((r) => r.product === 'Tote Bag');
  const printify = tote && tote.cells.find((c) => c.name === 'Printify');
  check(printify && printify.cost === '$13.30 est.' && /saved with your template/.test(printify.title),
    `the template's saved Printify cost reads "$13.30 est." as a saved cost (${JSON.stringify(printify)})`);
  const source = await page.textContent('#cmp-source');
  check(/HTTP 500: upstream exploded/.test(source) && !/[{}]/.test(source),
    `the card gives the providers' reasons in words: "${source}"`);
  await page.screenshot({ path: path.join(artifacts, 'cost-card-estimates.png'), fullPage: true });
}

await runTest(main, () => ({ browser, app, dataDir, artifacts, servers: [sink.server] }));
