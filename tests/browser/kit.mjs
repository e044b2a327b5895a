// Shared pieces of the browser tests: skip rules, checks, the program on a free port with
// every vendor address pointed at a local sink, and Debian's Chromium watched for script
// errors, CSP violations and requests that leave the machine.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export const SKIP = 77;
export const chromiumPath = process.env.CHROMIUM_PATH || '/usr/bin/chromium';

export function skip(why) {
  console.log(`SKIP: ${why}`);
  process.exit(SKIP);
}

// The program and the browser, or a skip: returns { binary, artifacts, chromium }.
export async function prerequisites() {
  const binary = process.argv[2] || process.env.TOVRANE_BINARY;
  const artifacts = process.argv[3] || process.env.TOVRANE_BROWSER_ARTIFACTS || os.tmpdir();
  if (!binary || !fs.existsSync(binary)) skip(`tovrane binary not found (${binary})`);
  if (!fs.existsSync(chromiumPath)) skip(`no Chromium at ${chromiumPath}`);
  let chromium;
  try {
    ({ chromium } = await import('playwright-core'));
  } catch (e) {
    skip('playwright-core is not installed (run npm install in tests/browser)');
  }
  fs.mkdirSync(artifacts, { recursive: true });
  return { binary, artifacts, chromium };
}

export const failures = [];
export function check(ok, what) {
  if (ok) {
    console.log(`  ok   ${what}`);
  } else {
    console.log(`  FAIL ${what}`);
    failures.push(what);
  }
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

export async function waitFor(fn, what, timeoutMs = 60000, everyMs = 100) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await new Promise((r) => setTimeout(r, everyMs));
  }
  throw new Error(`timed out waiting for ${what}${last instanceof Error ? ': ' + last.message : ''}`);
}

// A baseline uncompressed RGB TIFF of w x h pixels.
export function tiffBytes(w, h) {
  const entries = 10;
  const ifdOffset = 8;
  const ifdSize = 2 + entries * 12 + 4;
  const bitsOffset = ifdOffset + ifdSize;
  const dataOffset = bitsOffset + 6;
  const dataSize = w * h * 3;
  const buf = Buffer.alloc(dataOffset + dataSize);
  buf.write('II', 0, 'latin1');
  buf.writeUInt16LE(42, 2);
  buf.writeUInt32LE(ifdOffset, 4);
  buf.writeUInt16LE(entries, ifdOffset);
  const tags = [
    [256, 3, 1, w], [257, 3, 1, h], [258, 3, 3, bitsOffset], [259, 3, 1, 1], [262, 3, 1, 2],
    [273, 4, 1, dataOffset], [277, 3, 1, 3], [278, 3, 1, h], [279, 4, 1, dataSize], [284, 3, 1, 1],
  ];
  tags.forEach(([tag, type, count, value], i) => {
    const at = ifdOffset + 2 + i * 12;
    buf.writeUInt16LE(tag, at);
    buf.writeUInt16LE(type, at + 2);
    buf.writeUInt32LE(count, at + 4);
    if (type === 3 && count === 1) buf.writeUInt16LE(value, at + 8);
    else buf.writeUInt32LE(value, at + 8);
  });
  buf.writeUInt32LE(0, ifdOffset + 2 + entries * 12);
  for (let i = 0; i < 3; i++) buf.writeUInt16LE(8, bitsOffset + i * 2);
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const p = dataOffset + (y * w + x) * 3;
      buf[p] = (x * 255) / w;
      buf[p + 1] = 120;
      buf[p + 2] = (y * 255) / h;
    }
  }
  return buf;
}

// A local HTTP server that answers every vendor request with 503 (or `status` and `body`) and
// records it.
export function startVendorSink({ status = 503, body = '{"error":"vendor unavailable in tests"}' } = {}) {
  const seen = [];
  const server = http.createServer((req, res) => {
    seen.push(`${req.method} ${req.headers['x-forwarded-host'] || ''}${req.url}`);
    req.resume();
    req.on('end', () => {
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(body);
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, seen })));
}

export const VENDOR_HOSTS = ['*.myshopify.com', 'ecommerce.gelatoapis.com', 'order.gelatoapis.com',
  'product.gelatoapis.com', 'api.printful.com', 'api.printify.com', 'api.anthropic.com', 'api.openai.com',
  'api.backblazeb2.com', '*.backblazeb2.com', 'api.resend.com', 'discord.com'];

// Settings of a configured desktop installation that writes no copy with a language model,
// with `extra` on top.
export function configuredSettings(extra = {}) {
  return {
    STORAGE_BACKEND: 'pod',
    ANTHROPIC_ENABLED: false,
    title_mode: 'filename',
    description_mode: 'filename',
    seo_title_mode: 'filename',
    seo_description_mode: 'filename',
    alt_text_mode: 'filename',
    setup_wizard_complete: true,
    ...extra,
  };
}

// Starts `binary` as the desktop web application on a free port with its data in dataDir.
// redirects: extra host=address pairs; every host of VENDOR_HOSTS not named there goes to
// sinkBase. Resolves once /health answers. Returns { base, port, proc, logPath, exited, stop }.
// A free port found here can be taken by another test's program before this one listens on it:
// a program that could not listen on its free port is started again on another.
export async function startProgram(options) {
  for (let attempt = 1; ; attempt++) {
    try {
      return await startProgramOnce(options);
    } catch (e) {
      if (options.port || attempt >= 5 || !e.portTaken) throw e;
    }
  }
}

async function startProgramOnce({ binary, dataDir, artifacts, sinkBase, redirects = {}, env = {}, args = [],
  logName = 'tovrane.log', port: wantedPort = 0 }) {
  const all = { ...Object.fromEntries(VENDOR_HOSTS.map((h) => [h, sinkBase])), ...redirects };
  const port = wantedPort || await freePort();
  const base = `http://127.0.0.1:${port}`;
  const logPath = path.join(artifacts, logName);
  const log = fs.createWriteStream(logPath);
  const proc = spawn(binary, args, {
    cwd: dataDir,
    env: {
      ...process.env,
      TOVRANE_DATA_DIR: dataDir,
      HOST: '127.0.0.1',
      PORT: String(port),
      TOVRANE_NO_BROWSER: '1',
      TOVRANE_HTTP_REDIRECTS: Object.entries(all).filter(([, v]) => v).map(([h, v]) => `${h}=${v}`).join(';'),
      ...env,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  proc.stdout.pipe(log);
  proc.stderr.pipe(log);
  let exited = null;
  proc.on('exit', (code, signal) => { exited = { code, signal }; });
  await waitFor(async () => exited || (await fetch(`${base}/health`, { signal: AbortSignal.timeout(10000) })).ok,
    'the web process to answer /health', 120000, 200);
  if (exited) {
    const e = new Error(`tovrane exited early (${JSON.stringify(exited)}); see ${logPath}`);
    const taken = `Could not listen on 127.0.0.1:${port}: the port is in use`;
    e.portTaken = await waitFor(() => fs.readFileSync(logPath, 'utf8').includes(taken), 'the log', 5000)
      .catch(() => false);
    throw e;
  }
  const stop = async () => {
    proc.kill('SIGTERM');
    await new Promise((r) => { if (exited) r(); else { proc.once('exit', r); setTimeout(r, 10000); } });
  };
  return { base, port, proc, logPath, exited: () => exited, stop };
}

// Chromium headless with a fresh profile, watched: returns { context, page, watch } where
// watch holds pageErrors, cspViolations, consoleErrors, errorResponses (status 400 and up) and
// outsideRequests (anything not addressed to `base`).
export async function launchBrowser(chromium, base, { viewport = { width: 1280, height: 900 } } = {}) {
  const profileDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tovrane-browser-profile-'));
  const context = await chromium.launchPersistentContext(profileDir, {
    executablePath: chromiumPath,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
    viewport,
  });
  // A loaded machine can take far longer than Playwright's 30 s to load a page or show an element.
  context.setDefaultNavigationTimeout(120000);
  context.setDefaultTimeout(60000);
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error(`CSP violation: ${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  const watch = { pageErrors: [], cspViolations: [], consoleErrors: [], outsideRequests: [], errorResponses: [] };
  // The requests sent and not yet answered, with when they went out, for a failure's report; not
  // one of the lists above (tests join the lists of two browsers key by key).
  Object.defineProperty(watch, 'pending', { value: new Map(), enumerable: false });
  const observe = (page) => {
    page.on('pageerror', (e) => watch.pageErrors.push(String(e)));
    page.on('console', (msg) => {
      if (msg.type() !== 'error') return;
      const text = msg.text();
      if (/Content Security Policy|CSP violation/i.test(text)) watch.cspViolations.push(text);
      else watch.consoleErrors.push(text);
    });
    // The console names a failed load without its address; this keeps the address.
    page.on('response', (res) => {
      if (res.status() >= 400) watch.errorResponses.push(`${res.status()} ${res.request().method()} ${res.url()}`);
    });
    page.on('request', (req) => {
      const url = req.url();
      if (/^(data|blob|about):/.test(url)) return;
      if (!url.startsWith(base)) watch.outsideRequests.push(url);
      watch.pending.set(req, `${req.method()} ${url.slice(base.length)} (sent ${new Date().toISOString().slice(11, 23)})`);
    });
    page.on('requestfinished', (req) => watch.pending.delete(req));
    page.on('requestfailed', (req) => watch.pending.delete(req));
  };
  context.on('page', observe);
  const page = context.pages()[0] || (await context.newPage());
  observe(page);
  const close = async () => {
    try { await context.close(); } catch { /* closing */ }
    fs.rmSync(profileDir, { recursive: true, force: true });
  };
  return { context, page, watch, close };
}

// What a failed test prints besides its error: the page's script errors and the requests still
// waiting for an answer.
export function failureReport(watch) {
  if (!watch) return;
  if (watch.pageErrors.length) console.log(`script errors: ${JSON.stringify(watch.pageErrors)}`);
  console.log(`requests still unanswered: ${JSON.stringify([...watch.pending.values()])}`);
}

// The closing checks every browser test makes; returns the exit code.
export function finalChecks(watch) {
  if (watch) {
    check(watch.pageErrors.length === 0, `no script errors ${watch.pageErrors.length ? JSON.stringify(watch.pageErrors) : ''}`);
    check(watch.cspViolations.length === 0, `no CSP violations ${watch.cspViolations.length ? JSON.stringify(watch.cspViolations) : ''}`);
    check(watch.outsideRequests.length === 0,
      `nothing is loaded from outside ${watch.outsideRequests.length ? JSON.stringify(watch.outsideRequests) : ''}`);
    if (watch.consoleErrors.length) console.log(`console errors (not failures): ${JSON.stringify(watch.consoleErrors)}`);
    if (watch.errorResponses?.length) console.log(`error answers (not failures): ${JSON.stringify(watch.errorResponses)}`);
  }
  if (failures.length) {
    console.log(`\n${failures.length} check(s) failed`);
    return 1;
  }
  console.log('\nall checks passed');
  return 0;
}

// Writes a state file the way the worker does (a temporary file renamed over the target), so the
// program never reads half of it.
export function writeStateFile(dir, name, value) {
  const file = path.join(dir, name);
  fs.writeFileSync(`${file}.tmp`, JSON.stringify(value, null, 2));
  fs.renameSync(`${file}.tmp`, file);
}

// Runs a test's main, then makes the closing checks, stops what it started and exits: the data
// folder is kept when a check failed. `resources` is called after main, when they exist.
export async function runTest(main, resources) {
  try {
    await main();
  } catch (e) {
    console.log(`FAIL ${e.stack || e}`);
    failures.push(String(e.message || e));
    failureReport(resources().browser?.watch);
  }
  const { browser, app, dataDir, artifacts, servers = [], beforeStop } = resources();
  const exitCode = finalChecks(browser && browser.watch);
  if (beforeStop) beforeStop();
  if (browser) await browser.close();
  if (app) await app.stop();
  for (const server of servers) server.close();
  if (exitCode) {
    console.log(`data folder kept at ${dataDir}${app ? ', program log ' + app.logPath : ''}`);
  } else {
    fs.rmSync(dataDir, { recursive: true, force: true });
    if (artifacts) console.log(`screenshots in ${artifacts}`);
  }
  process.exit(exitCode);
}

// Keeps every text the page ever shows in elements matching `selector` (in window.__labels),
// so a test can say what was never shown, however briefly.
export async function recordTexts(page, selector) {
  await page.evaluate((sel) => {
    window.__labels = [];
    const seen = () => document.querySelectorAll(sel).forEach((el) => { window.__labels.push(el.textContent.trim()); });
    new MutationObserver(seen).observe(document.body, { childList: true, subtree: true, characterData: true });
  }, selector);
}

// Keeps where the keyboard focus is after every change of the document (and every few
// milliseconds besides), so a test can tell whether it ever fell to the page itself while a
// control was redrawn. Each entry names the focused element: its id, else its text, else
// "page" for the body. Returns a function that reads the trail.
export async function recordFocus(page) {
  await page.evaluate(() => {
    window.__focusTrail = [];
    const note = () => {
      const a = document.activeElement;
      const where = !a || a === document.body || a === document.documentElement
        ? 'page' : a.id || a.textContent.trim().slice(0, 40) || a.tagName;
      const trail = window.__focusTrail;
      if (trail[trail.length - 1] !== where) trail.push(where);
    };
    note();
    if (window.__focusWatch) window.__focusWatch.disconnect();
    window.__focusWatch = new MutationObserver(note);
    window.__focusWatch.observe(document.body, { childList: true, subtree: true, characterData: true, attributes: true });
    clearInterval(window.__focusTimer);
    window.__focusTimer = setInterval(note, 10);
  });
  return () => page.evaluate(() => window.__focusTrail.slice());
}
