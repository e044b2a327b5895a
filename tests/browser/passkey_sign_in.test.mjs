// Passkey sign-in in Debian's Chromium with a virtual authenticator, against the real
// tovrane program on PostgreSQL with the sign-in gate on: an e-mailed link (written to the
// log in development mode) signs in, /passkey-setup enrols a passkey, and after signing
// out /login signs in with it.
//
//   node passkey_sign_in.test.mjs <tovrane binary> <artifact folder>
//
// Exits 77 (skipped) without Chromium, playwright-core or a PostgreSQL server
// (TOVRANE_TEST_DATABASE_URL).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  check, failures, finalChecks, freePort, launchBrowser, prerequisites, skip, startProgram, startVendorSink, waitFor,
} from './kit.mjs';

const databaseUrl = process.env.TOVRANE_TEST_DATABASE_URL;
if (!databaseUrl) skip('TOVRANE_TEST_DATABASE_URL not set: no PostgreSQL server for this run');
const { binary, artifacts, chromium } = await prerequisites();

const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tovrane-browser-passkey-'));
const sink = await startVendorSink();
// The page must be a secure context for WebAuthn: http://localhost is one.
const port = await freePort();
const origin = `http://localhost:${port}`;
const email = `passkey-${process.pid}-${Date.now()}@studio.example.com`;
const program = await startProgram({
  binary, dataDir, artifacts, port,
  sinkBase: `http://127.0.0.1:${sink.server.address().port}`,
  env: {
    DATABASE_URL: databaseUrl,
    TOVRANE_API_KEY: 'browser-admin-key',
    APP_SECRET_KEY: 'browser-test-secret-key-0123456789',
    APP_DEBUG: '1',
    APP_DOMAIN: `localhost:${port}`,
    WEBAUTHN_RP_ID: 'localhost',
    WEBAUTHN_EXTRA_ORIGINS: origin,
    AUTH_DEV: '1',
    TURNSTILE_SECRET_KEY: '',
  },
  logName: 'passkey_sign_in.log',
});

const { context, page, watch, close } = await launchBrowser(chromium, origin);
let code = 1;
try {
  const cdp = await context.newCDPSession(page);
  await cdp.send('WebAuthn.enable');
  const { authenticatorId } = await cdp.send('WebAuthn.addVirtualAuthenticator', {
    options: {
      protocol: 'ctap2', transport: 'internal', hasResidentKey: true, hasUserVerification: true,
      isUserVerified: true, automaticPresenceSimulation: true,
    },
  });

  console.log('Sign in by e-mailed link');
  await page.goto(`${origin}/login`);
  await page.fill('input[type="email"]', email);
  await page.click('button[type="submit"]');
  await page.waitForURL(/sent=1/);
  const link = await waitFor(() => {
    const log = fs.readFileSync(program.logPath, 'utf8');
    const m = log.match(new RegExp(`Magic link for ${email.replace(/[.+]/g, '\\$&')}: https://[^/]+(/auth/verify\\?token=[A-Za-z0-9_-]+)`));
    return m && m[1];
  }, 'the magic link in the log');
  await page.goto(origin + link);
  await page.waitForURL(/\/passkey-setup$/);
  check(true, 'a first sign-in lands on /passkey-setup');

  console.log('Enrol a passkey');
  await page.click('#enroll-btn');
  await waitFor(async () => (await page.textContent('#status')).includes('Passkey saved.'), 'the saved passkey');
  const creds = await cdp.send('WebAuthn.getCredentials', { authenticatorId });
  check(creds.credentials.length === 1 && creds.credentials[0].isResidentCredential, 'one resident credential was made');
  // The setup page goes on to the panel a moment after saving; a navigation or script of ours
  // started before that would be cut off by it (on a loaded machine the moment can fall between
  // any two of our steps), so the session is read once the panel has loaded.
  await page.waitForURL((u) => !u.pathname.startsWith('/passkey-setup'), { timeout: 60000 });
  await page.waitForLoadState('load');
  const me = await page.evaluate(async () => (await fetch('/api/auth/me')).json());
  check(me.authenticated === true && me.has_passkey === true, `signed in with a passkey on file ${JSON.stringify(me)}`);

  console.log('Sign out, then in with the passkey');
  // Leave the panel first: its requests still in flight would bring the session cookie back
  // after it is cleared (each answer renews the session), and /login would then go on to the panel.
  await page.goto('about:blank');
  await context.clearCookies();
  await page.goto(`${origin}/login`);
  await page.click('#passkey-btn');
  await page.waitForURL((u) => !u.pathname.startsWith('/login'), { timeout: 60000 });
  await page.waitForLoadState('load');
  const again = await page.evaluate(async () => (await fetch('/api/auth/me')).json());
  check(again.authenticated === true && again.email === email, `signed in again with the passkey ${JSON.stringify(again)}`);
  await page.screenshot({ path: path.join(artifacts, 'passkey_sign_in.png') });
  code = finalChecks(watch);
} catch (e) {
  console.log(`FAIL ${e.stack || e}`);
  failures.push(String(e));
  await page.screenshot({ path: path.join(artifacts, 'passkey_sign_in_failure.png') }).catch(() => {});
  code = 1;
} finally {
  await close();
  await program.stop();
  sink.server.close();
  fs.rmSync(dataDir, { recursive: true, force: true });
}
process.exit(code);
