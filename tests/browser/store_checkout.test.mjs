// A buyer's path through an artist's store in Debian's Chromium against the real program:
// home, product, variant (a radio group whose price is announced), add twice, cart, Stripe's
// hosted checkout on a local stand-in (whose pay page sends the signed
// checkout.session.completed event to the store's webhook, as Stripe does), back to the cart:
// one order in orders.json, one e-mail to the administrator through the Resend stand-in, an
// empty cart. Cancelling keeps the cart. With Stripe unreachable the buyer reads so until
// dismissing it, and can try again. A cart emptied in another tab says so at Checkout; at a
// phone's width the menu button tells whether the menu is open; an unknown store leads back to
// the page before. Then the customiser refuses a browser with a page, the owner signs in and the
// customiser saves settings and deletes a product.
//
//   node store_checkout.test.mjs <tovrane binary> <artifact folder>
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import {
  check, finalChecks, freePort, launchBrowser, prerequisites, startProgram, startVendorSink, waitFor,
} from './kit.mjs';

const { binary, artifacts, chromium } = await prerequisites();

const SECRET_KEY = 'sk_test_browser_0001';
const WEBHOOK_SECRET = 'whsec_browser_0001';
const STRIPE_VERSION = '2024-12-18.acacia';
const TITLE = 'Moon <script>window.__pwned=1</script> & "Sun"';

const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tovrane-store-data-'));
const shopDir = path.join(dataDir, 'quorvintal_data', 'storefront', 'luna');
fs.mkdirSync(shopDir, { recursive: true });
fs.writeFileSync(path.join(shopDir, 'config.json'), JSON.stringify({ shop_name: 'Luna Prints', shop_slug: 'luna' }));
fs.writeFileSync(path.join(shopDir, 'products.json'), JSON.stringify([
  { id: 'p1', title: TITLE, price: 19.99, currency: 'USD', slug: 'moon-print', description: 'Giclée on cotton rag.',
    variants: [{ id: 'v-a4', title: 'A4', price: 19.99 }, { id: 'v-a3', title: 'A3', price: 25 }] },
  { id: 'p2', title: 'Tide Study', price: 12, currency: 'USD', slug: 'tide-study' },
]));
const readJson = (file, fallback) => {
  try { return JSON.parse(fs.readFileSync(path.join(shopDir, file), 'utf8')); } catch { return fallback; }
};
// The program writes the end of orders.json in place, and its notice round writes it in the
// background: a read that meets a write in progress reads again.
const readOrders = () => waitFor(() => {
  try {
    return JSON.parse(fs.readFileSync(path.join(shopDir, 'orders.json'), 'utf8'));
  } catch (e) {
    if (e.code === 'ENOENT') return [];
    throw e;
  }
}, 'orders.json read whole', 10000);

function listen(handler) {
  const server = http.createServer(handler);
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    server, base: `http://127.0.0.1:${server.address().port}` })));
}
function readBody(req) {
  return new Promise((resolve) => { let b = ''; req.on('data', (c) => { b += c; }); req.on('end', () => resolve(b)); });
}

// ---- Stripe's hosted checkout, local ----
let appBase = '';
const stripe = { sessions: new Map(), problems: [], deliveries: [], down: false };
const stripeServer = await listen(async (req, res) => {
  const body = await readBody(req);
  const url = new URL(req.url, 'http://stripe');
  const json = (status, payload) => { res.writeHead(status, { 'Content-Type': 'application/json' }); res.end(JSON.stringify(payload)); };
  if (req.method === 'POST' && url.pathname === '/v1/checkout/sessions') {
    // Unreachable: the connection ends without an answer.
    if (stripe.down) { req.socket.destroy(); return; }
    if (req.headers.authorization !== `Bearer ${SECRET_KEY}`) return json(401, { error: { type: 'invalid_request_error', message: 'Invalid API Key provided' } });
    if (req.headers['stripe-version'] !== STRIPE_VERSION) stripe.problems.push('Stripe-Version');
    if (!req.headers['idempotency-key']) stripe.problems.push('Idempotency-Key');
    const form = Object.fromEntries(new URLSearchParams(body));
    const id = `cs_test_${stripe.sessions.size + 1}`;
    let total = 0;
    for (let i = 0; form[`line_items[${i}][quantity]`]; i++) {
      total += Number(form[`line_items[${i}][price_data][unit_amount]`]) * Number(form[`line_items[${i}][quantity]`]);
    }
    stripe.sessions.set(id, { id, form, total });
    return json(200, { id, object: 'checkout.session', url: `${stripeServer.base}/pay/${id}` });
  }
  const pay = url.pathname.match(/^\/pay\/(cs_test_\d+)(\/confirm)?$/);
  const s = pay && stripe.sessions.get(pay[1]);
  if (s && !pay[2]) {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(`<!doctype html><title>Pay</title><h1>Pay ${(s.total / 100).toFixed(2)}</h1>
      <a id="pay" href="/pay/${s.id}/confirm">Pay</a> <a id="cancel" href="${s.form.cancel_url}">Back</a>`);
    return;
  }
  if (s && pay[2]) {
    const metadata = {};
    for (const [k, v] of Object.entries(s.form)) {
      const m = k.match(/^metadata\[(.+)\]$/);
      if (m) metadata[m[1]] = v;
    }
    const event = JSON.stringify({ id: `evt_${s.id}`, object: 'event', type: 'checkout.session.completed', data: { object: {
      id: s.id, object: 'checkout.session', payment_status: 'paid', status: 'complete', payment_intent: `pi_${s.id}`,
      amount_subtotal: s.total, amount_total: s.total, currency: s.form['line_items[0][price_data][currency]'],
      total_details: { amount_shipping: 0, amount_tax: 0 },
      customer_details: { email: 'buyer@example.test', name: 'Ada Buyer' },
      shipping_details: { name: 'Ada Buyer', address: { country: 'US', line1: '1 Main St', city: 'Springfield' } },
      metadata, created: Math.floor(Date.now() / 1000) } } });
    const t = Math.floor(Date.now() / 1000);
    const v1 = crypto.createHmac('sha256', WEBHOOK_SECRET).update(`${t}.${event}`).digest('hex');
    const r = await fetch(`${appBase}/store/webhook/stripe`, {
      method: 'POST', headers: { 'Content-Type': 'application/json', 'Stripe-Signature': `t=${t},v1=${v1}` }, body: event });
    stripe.deliveries.push(r.status);
    res.writeHead(303, { Location: s.form.success_url.replace('{CHECKOUT_SESSION_ID}', s.id) });
    res.end();
    return;
  }
  json(404, { error: { type: 'invalid_request_error', message: `Unrecognized request URL (${req.method}: ${url.pathname})` } });
});

// ---- Resend ----
const mails = [];
const resend = await listen(async (req, res) => {
  const body = await readBody(req);
  if (req.method === 'POST' && req.url === '/emails' && req.headers.authorization === 'Bearer re_browser') {
    mails.push(JSON.parse(body));
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ id: `em_${mails.length}` }));
    return;
  }
  res.writeHead(401, { 'Content-Type': 'application/json' });
  res.end('{"message":"API key is invalid","name":"validation_error"}');
});

const sink = await startVendorSink();
const sinkBase = `http://127.0.0.1:${sink.server.address().port}`;
let app;
let browser;

async function main() {
  // Stripe's return addresses come from the configured public address, never the request.
  const port = await freePort();
  app = await startProgram({ binary, dataDir, artifacts, sinkBase, port,
    redirects: { 'api.stripe.com': stripeServer.base, 'api.resend.com': resend.base },
    env: { TOVRANE_BASE_URL: `http://127.0.0.1:${port}`, STRIPE_SECRET_KEY: SECRET_KEY, STRIPE_PUBLISHABLE_KEY: 'pk_test_browser', STRIPE_WEBHOOK_SECRET: WEBHOOK_SECRET,
      RESEND_API_KEY: 're_browser', STORE_ADMIN_EMAIL: 'admin@example.test', FROM_EMAIL: 'shop@example.test',
      TOVRANE_FONTS_BASE_URL: '' },
    logName: 'tovrane-store-test.log' });
  const { base } = app;
  appBase = base;
  browser = await launchBrowser(chromium, base);
  const { page } = browser;
  const shot = (name) => page.screenshot({ path: path.join(artifacts, `${name}.png`), fullPage: true });
  const badge = () => page.textContent('[data-cart-count]');

  console.log('home');
  await page.goto(`${base}/store/luna/`);
  await page.waitForSelector('.sf-card');
  check(await page.textContent('.sf-card__title') === TITLE, 'the title with markup shows as text');
  check(await page.evaluate(() => window.__pwned === undefined), 'the title runs no script');
  await shot('01-home');

  console.log('product');
  await page.click(`.sf-card:has-text("Moon")`);
  await page.waitForSelector('#sf-add-to-cart');
  check(page.url() === `${base}/store/luna/product/moon-print`, 'the card opens the product page');
  check((await page.title()).includes(TITLE), `the page title holds the product title (${await page.title()})`);
  check(await page.textContent('.sf-product__price') === '$19.99', 'the first variant is priced');
  // What a screen reader reads: the sizes as a radio group with the chosen one checked, and
  // the price in a polite live region, so the new price is announced.
  const sizes = page.getByRole('radiogroup', { name: 'Size' });
  const checkedSize = async () => (await sizes.getByRole('radio', { checked: true }).allTextContents()).join(',');
  const announced = () => page.evaluate(() => {
    const region = document.querySelector('.sf-product__price').closest('[aria-live]');
    return region ? `${region.getAttribute('aria-live')}: ${region.textContent.trim()}` : 'no live region';
  });
  check(await sizes.getByRole('radio').count() === 2 && await checkedSize() === 'A4',
    `the sizes are a radio group with A4 checked (${await checkedSize()})`);
  await page.click('.sf-variants__option[data-variant-id="v-a3"]');
  check(await page.textContent('.sf-product__price') === '$25.00', 'choosing A3 shows its price');
  check(await checkedSize() === 'A3' && await sizes.getByRole('radio', { name: 'A4' }).getAttribute('aria-checked') === 'false',
    `A3 is checked now, A4 not (${await checkedSize()})`);
  check(await announced() === 'polite: $25.00', `the price is announced (${await announced()})`);
  await sizes.getByRole('radio', { name: 'A3' }).focus();
  await page.keyboard.press('ArrowLeft');
  check(await checkedSize() === 'A4' && await page.evaluate(() => document.activeElement.textContent) === 'A4'
    && await announced() === 'polite: $19.99', 'the arrow keys choose the other size and announce its price');
  await page.keyboard.press('ArrowRight');
  check(await checkedSize() === 'A3', 'and back to A3');
  await page.click('#sf-add-to-cart');
  await page.click('#sf-add-to-cart');
  check(await badge() === '2', 'adding twice counts two');
  await shot('02-product');

  console.log('default colours');
  // Contrast from the computed styles, as a buyer sees them: the price against the page and
  // the Add to Cart button's text against the button, in the light and the dark theme.
  const contrasts = () => page.evaluate(() => {
    const rgb = (c) => (c.match(/[\d.]+/g) || []).map(Number);
    const lum = ([r, g, b]) => [r, g, b].map((v) => {
      const s = v / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    }).reduce((sum, v, i) => sum + v * [0.2126, 0.7152, 0.0722][i], 0);
    const ratio = (a, b) => {
      const [hi, lo] = [lum(rgb(a)), lum(rgb(b))].sort((x, y) => y - x);
      return (hi + 0.05) / (lo + 0.05);
    };
    const backgroundOf = (el) => {
      for (let e = el; e; e = e.parentElement) {
        const bg = getComputedStyle(e).backgroundColor;
        const parts = rgb(bg);
        if (parts.length === 3 || (parts.length === 4 && parts[3] > 0)) return bg;
      }
      return 'rgb(255, 255, 255)';
    };
    const price = document.querySelector('.sf-product__price');
    const button = document.getElementById('sf-add-to-cart');
    return {
      price: ratio(getComputedStyle(price).color, backgroundOf(price)),
      button: ratio(getComputedStyle(button).color, getComputedStyle(button).backgroundColor),
    };
  });
  const light = await contrasts();
  check(light.price >= 4.5 && light.button >= 4.5,
    `light theme: price ${light.price.toFixed(2)}:1, Add to Cart ${light.button.toFixed(2)}:1`);
  await page.click('.sf-theme-toggle');
  await waitFor(() => page.evaluate(() => document.documentElement.getAttribute('data-theme') === 'dark'), 'the dark theme');
  const dark = await contrasts();
  check(dark.price >= 4.5 && dark.button >= 4.5,
    `dark theme: price ${dark.price.toFixed(2)}:1, Add to Cart ${dark.button.toFixed(2)}:1`);
  await page.click('.sf-theme-toggle');

  console.log('cart and cancel');
  await page.click('.sf-cart-btn');
  await page.waitForSelector('.sf-cart-row');
  check(await page.locator('.sf-cart-row').count() === 1, 'the same variant twice is one cart line');
  check(await page.inputValue('.sf-cart-row input') === '2', 'of quantity 2');
  check(await page.textContent('#sf-cart-total') === '$50.00', 'the cart total is $50.00');
  await page.click('#sf-checkout-btn');
  await page.waitForURL(/\/pay\/cs_test_1$/);
  const first = stripe.sessions.get('cs_test_1');
  check(first && first.form['line_items[0][price_data][unit_amount]'] === '2500' && first.form['line_items[0][quantity]'] === '2',
    'Stripe is asked for 2 x 2500 cents');
  check(first && first.form['line_items[0][price_data][product_data][name]'] === `${TITLE} - A3`,
    `the line names the chosen size (${first && first.form['line_items[0][price_data][product_data][name]']})`);
  await page.click('#cancel');
  await page.waitForURL(`${base}/store/luna/cart`);
  await page.waitForSelector('.sf-cart-row');
  check(await badge() === '2', 'cancelling at Stripe keeps the cart');
  check((await readOrders()).length === 0, 'no order without payment');

  console.log('pay');
  await page.click('#sf-checkout-btn');
  await page.waitForURL(/\/pay\/cs_test_2$/);
  await shot('03-stripe');
  await page.click('#pay');
  await page.waitForURL(`${base}/store/luna/cart?checkout=success`);
  await page.waitForSelector('#sf-cart-empty:not([hidden])');
  check(await badge() === '0', 'the cart is empty after paying');
  check(JSON.stringify(stripe.deliveries) === '[200]', `the signed event was accepted (${JSON.stringify(stripe.deliveries)})`);
  const orders = await readOrders();
  check(orders.length === 1 && orders[0].amount_total === 5000 && orders[0].stripe_session_id === 'cs_test_2',
    `one order of 5000 cents (${JSON.stringify(orders).slice(0, 200)})`);
  const line = (orders[0] && orders[0].line_items || [])[0] || {};
  check(orders[0].line_items.length === 1 && line.product_id === 'p1' && line.title === TITLE && line.variant === 'A3'
    && line.variant_id === 'v-a3' && line.quantity === 2 && line.unit_amount === 2500,
  `the order holds what was bought (${JSON.stringify(orders[0].line_items)})`);
  await waitFor(() => mails.length >= 1, 'the administrator e-mail', 10000);
  check(mails.length === 1 && mails[0].to[0] === 'admin@example.test' && mails[0].subject.includes('(luna)'),
    `the administrator is e-mailed once (${mails.map((m) => m.subject).join(' | ')})`);
  check(['A3', '2 &times;', '$25.00 each', '1 Main St', 'Springfield'].every((t) => mails[0].html.includes(t)),
    'the e-mail lists the size, the quantity, the price and where to ship');
  await page.reload();
  await page.waitForSelector('#sf-cart-empty:not([hidden])');
  check(await badge() === '0', 'the cart stays empty');
  await shot('04-paid');

  console.log('stripe unreachable');
  await page.goto(`${base}/store/luna/product/moon-print`);
  await page.click('#sf-add-to-cart');
  await page.goto(`${base}/store/luna/cart`);
  await page.waitForSelector('.sf-cart-row');
  stripe.down = true;
  const sessionsBefore = stripe.sessions.size;
  await page.click('#sf-checkout-btn');
  await page.waitForSelector('#sf-toast.sf-toast--visible');
  const toastText = await page.textContent('#sf-toast');
  check(toastText === 'Payment service unreachable - please try again in a moment',
    `the buyer reads that the payment service cannot be reached (${toastText})`);
  check(await page.textContent('#sf-checkout-btn') === 'Checkout' && await page.isEnabled('#sf-checkout-btn'),
    'the checkout button is usable again');
  // A passing notice fades after 2.5 s; this one stays until the buyer dismisses it.
  await page.waitForTimeout(3500);
  check(await page.locator('#sf-toast.sf-toast--visible').count() === 1, 'the message is still shown');
  await shot('05-unreachable');
  await page.click('#sf-toast .sf-toast__close');
  await page.waitForSelector('#sf-toast:not(.sf-toast--visible)', { state: 'attached' });
  check(await badge() === '1', 'the cart is kept');
  stripe.down = false;
  await page.click('#sf-checkout-btn');
  await page.waitForURL(/\/pay\/cs_test_\d+$/);
  check(stripe.sessions.size === sessionsBefore + 1, 'trying again reaches Stripe');
  await page.click('#cancel');
  await page.waitForURL(`${base}/store/luna/cart`);

  console.log('a cart emptied elsewhere');
  // Another tab empties the cart while this page still shows it: Checkout says so and sends nothing.
  await page.goto(`${base}/store/luna/cart`);
  await page.waitForSelector('.sf-cart-row');
  await page.evaluate(() => localStorage.removeItem('tovrane_cart_luna'));
  const sessionsNow = stripe.sessions.size;
  await page.click('#sf-checkout-btn');
  await page.waitForSelector('#sf-toast.sf-toast--visible');
  check(await page.textContent('#sf-toast') === 'Your cart is empty.', `the buyer reads that the cart is empty (${await page.textContent('#sf-toast')})`);
  check(stripe.sessions.size === sessionsNow, 'nothing is sent to Stripe');
  check(await page.isVisible('#sf-cart-empty') && !(await page.isVisible('#sf-checkout-btn')),
    'the page shows the empty cart, without a Checkout button');
  await page.reload();
  await page.waitForSelector('#sf-cart-empty:not([hidden])');
  check(!(await page.isVisible('#sf-checkout-btn')) && !(await page.isVisible('#sf-cart-total')),
    'an empty cart offers no Checkout and no total');

  console.log('phone width');
  // At 390 px the cart is behind the menu: its button tells whether the menu is open.
  await page.setViewportSize({ width: 390, height: 844 });
  await page.goto(`${base}/store/luna/`);
  const menu = page.getByRole('button', { name: 'Menu' });
  check(await menu.getAttribute('aria-expanded') === 'false' && !(await page.isVisible('.sf-cart-btn')),
    'the menu starts closed, the cart inside it');
  check(await menu.getAttribute('aria-controls') === await page.getAttribute('.sf-header__nav', 'id'),
    'the menu button names the navigation it opens');
  await menu.click();
  check(await menu.getAttribute('aria-expanded') === 'true' && await page.isVisible('.sf-cart-btn'),
    'opening the menu says so and shows the cart');
  await shot('07-phone-menu');
  await menu.click();
  check(await menu.getAttribute('aria-expanded') === 'false' && !(await page.isVisible('.sf-cart-btn')),
    'closing it says so');
  await page.setViewportSize({ width: 1280, height: 900 });

  console.log('unknown store');
  // "Go back" leads to the page the buyer came from, never to the control panel.
  await page.goto(`${base}/store/luna/about`);
  const unknown = await page.goto(`${base}/store/lunna/`, { referer: `${base}/store/luna/about` });
  check(unknown.status() === 404, 'a mistyped store answers 404');
  check(await page.getAttribute('#sf-back', 'href') === `${base}/store/luna/about`,
    `"Go back" links to the page before (${await page.getAttribute('#sf-back', 'href')})`);
  await page.click('#sf-back');
  await page.waitForURL(`${base}/store/luna/about`);
  // Typed in after another page, with no Referer: the browser's previous page.
  await page.goto(`${base}/store/luna/cart`);
  await page.goto(`${base}/store/lunna/`);
  check(await page.locator('a[href="/"]').count() === 0, 'nothing on the page leads to the control panel');
  await page.getByRole('button', { name: 'Go back' }).click();
  await page.waitForURL(`${base}/store/luna/cart`);
  check(true, '"Go back" without a Referer returns to the page before');

  console.log('customiser');
  // A browser is told on a page how to get in; a script gets the JSON answer.
  const refused = await page.goto(`${base}/store/luna/admin`);
  check(refused.status() === 401 && refused.headers()['content-type'].startsWith('text/html'),
    `the customiser answers a browser with a page (${refused.status()} ${refused.headers()['content-type']})`);
  check(await page.textContent('h1') === 'Sign in to manage this store'
    && await page.getAttribute('a:has-text("Back to the shop")', 'href') === '/store/luna/',
  'the page says the owner must sign in, and leads back to the shop');
  await shot('08-customiser-refused');
  const script = await fetch(`${base}/store/luna/admin`);
  check(script.status === 401 && script.headers.get('content-type').startsWith('application/json')
    && (await script.json()).error === 'Unauthorized', 'a script gets 401 with the JSON error');
  await page.goto(`${base}/`);
  const token = await page.getAttribute('meta[name="csrf-token"]', 'content');
  const signIn = await page.evaluate(async (t) => {
    const r = await fetch('/api/storefront/admin-session', { method: 'POST', credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': t }, body: JSON.stringify({ shop_slug: 'luna' }) });
    return { status: r.status, body: await r.json() };
  }, token);
  check(signIn.status === 200 && signIn.body.admin_url === '/store/luna/admin', `the owner signs in (${JSON.stringify(signIn)})`);
  await page.goto(`${base}${signIn.body.admin_url}`);
  await page.waitForSelector('#sf-admin-form');
  // A colour pair under 4.5:1 is named with its ratio; the shop's choice is kept as it is.
  const warnings = () => page.$$eval('#sf-contrast-warning li', (els) => els.map((e) => e.textContent));
  for (const [name, value] of [['color_primary', '#1a1a1a'], ['color_background', '#ffffff'], ['color_text', '#222222'],
    ['color_muted', '#6b6b6b'], ['color_accent', '#d4b57a']]) await page.fill(`input[name="${name}"]`, value);
  check(JSON.stringify(await warnings()) === JSON.stringify([
    'Low contrast: Accent on Background (prices, links) is 1.96:1; text needs at least 4.5:1 to stay readable.',
    'Low contrast: Button text on Accent (Add to Cart, Checkout) is 1.96:1; text needs at least 4.5:1 to stay readable.']),
  `a pale accent on white is warned about (${JSON.stringify(await warnings())})`);
  await page.fill('input[name="color_accent"]', '#8a6a2f');
  check((await warnings()).length === 0, 'an accent at 5.02:1 clears the warning');
  await page.fill('input[name="shop_name"]', 'Luna & Tide');
  await page.click('.sf-admin__save');
  await waitFor(() => readJson('config.json', {}).shop_name === 'Luna & Tide', 'the saved shop name', 10000);
  check(await page.textContent('#sf-toast') === 'Settings saved', 'the customiser says "Settings saved"');
  page.once('dialog', (d) => d.accept());
  // A delete reloads the customiser; the old list stays on screen until the new one loads.
  const reloaded = page.waitForEvent('load', { timeout: 30000 });
  await page.click('[data-delete-product="p2"]');
  await reloaded;
  await waitFor(() => !readJson('products.json', []).some((p) => p.id === 'p2'), 'the product to go', 10000);
  await page.waitForSelector('[data-delete-product="p1"]');
  check(await page.locator('[data-delete-product]').count() === 1, 'the list shows one product after the delete');
  await page.goto(`${base}/store/luna/`);
  check(await page.textContent('.sf-header__brand') === 'Luna & Tide', 'the store shows the new name');
  await shot('06-customiser');
}

let code = 1;
try {
  await main();
  // The hosted checkout lives at Stripe; every other request stays on the store.
  if (browser) {
    browser.watch.outsideRequests = browser.watch.outsideRequests.filter((u) => !u.startsWith(stripeServer.base));
  }
  check(stripe.problems.length === 0, `Stripe saw the version and idempotency headers ${JSON.stringify(stripe.problems)}`);
  code = finalChecks(browser && browser.watch);
} catch (e) {
  console.log(`FAIL ${e.stack || e}`);
  if (browser) await browser.page.screenshot({ path: path.join(artifacts, 'failure.png'), fullPage: true }).catch(() => {});
} finally {
  if (browser) await browser.close();
  if (app) await app.stop();
  for (const s of [stripeServer.server, resend.server, sink.server]) s.close();
  fs.rmSync(dataDir, { recursive: true, force: true });
}
process.exit(code);
