// The update banner in Debian's Chromium against the real tovrane program and a local
// update server: shown for a newer build, dismissed for that version, shown again for the
// next one, and not dismissible when the running version is below the minimum.
//
//   node update_banner.test.mjs <tovrane binary> <artifact folder>
//
// Exits 77 (skipped) when Chromium or playwright-core is not installed.
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import {
  check, failures, finalChecks, launchBrowser, prerequisites, startProgram, startVendorSink, waitFor,
} from './kit.mjs';

const { binary, artifacts, chromium } = await prerequisites();

let manifest = {
  version: '1.1.0',
  download_url: 'https://updates.example.test/dl/Tovrane-1.1.0.exe',
  changelog_url: 'https://updates.example.test/notes?a=1&b=<2>',
};
const manifestRequests = [];
const updates = http.createServer((req, res) => {
  manifestRequests.push(req.url);
  res.writeHead(200, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify(manifest));
});
await new Promise((r) => updates.listen(0, '127.0.0.1', r));
const updatesBase = `http://127.0.0.1:${updates.address().port}`;

const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tovrane-browser-update-'));
fs.writeFileSync(path.join(dataDir, 'tovrane_config.json'), JSON.stringify({ setup_wizard_complete: true }));
const sink = await startVendorSink();
const program = await startProgram({
  binary, dataDir, artifacts,
  sinkBase: `http://127.0.0.1:${sink.server.address().port}`,
  redirects: { 'updates.example.test': updatesBase },
  env: { TOVRANE_UPDATE_URL: 'https://updates.example.test/version.json', TOVRANE_UPDATE_CACHE_TTL: '0' },
  logName: 'update_banner.log',
});

const { page, watch, close } = await launchBrowser(chromium, program.base);
let code = 1;
try {
  const bannerVisible = () => page.evaluate(() => {
    const b = document.getElementById('update-banner');
    return !!b && !b.classList.contains('is-hidden') && getComputedStyle(b).display === 'flex';
  });
  const bannerText = () => page.textContent('#update-banner-msg');
  // A fresh check on the next load.
  const forgetLastCheck = () => page.evaluate(() => localStorage.removeItem('tovrane_version_last_check'));

  console.log('A newer build is offered');
  await page.goto(program.base + '/');
  await waitFor(bannerVisible, 'the update banner');
  const text = await bannerText();
  check(text.startsWith('Tovrane v1.1.0 is available (you have v1.0.0). Download'), `banner text: ${text}`);
  check(text.includes("What's new"), 'the release notes link is offered');
  const links = await page.$$eval('#update-banner-msg a', (as) => as.map((a) => [a.getAttribute('href'), a.target]));
  check(links[0] && links[0][0] === manifest.download_url && links[0][1] === '_blank', `download link ${JSON.stringify(links[0])}`);
  check(links[1] && links[1][0] === manifest.changelog_url, `changelog link keeps its address ${JSON.stringify(links[1])}`);
  check(await page.getAttribute('#update-banner', 'role') === 'alert', 'the banner is an alert');

  console.log('Dismissed, it stays away for that version');
  await page.click('#update-banner-dismiss');
  check(!(await bannerVisible()), 'dismiss hides the banner');
  check(await page.evaluate(() => localStorage.getItem('tovrane_version_dismissed')) === '1.1.0', 'the dismissed version is kept');
  const before = manifestRequests.length;
  await page.reload();
  await page.waitForTimeout(500);
  check(manifestRequests.length === before, 'no second check within a day');
  await forgetLastCheck();
  await page.reload();
  await waitFor(() => manifestRequests.length > before, 'a fresh check');
  await page.waitForTimeout(500);
  check(!(await bannerVisible()), 'the dismissed version is not offered again');

  console.log('A forced update cannot be dismissed');
  manifest = { ...manifest, min_version: '2.0.0' };
  await forgetLastCheck();
  await page.reload();
  await waitFor(bannerVisible, 'the forced banner');
  check((await bannerText()).includes('Update required'), 'the banner says the update is required');
  await page.click('#update-banner-dismiss');
  check(await bannerVisible(), 'dismiss leaves a forced banner in place');

  console.log('A newer version is offered again after a dismissal');
  manifest = { version: '1.2.0', download_url: 'https://updates.example.test/dl/Tovrane-1.2.0.exe' };
  await forgetLastCheck();
  await page.reload();
  await waitFor(bannerVisible, 'the banner for 1.2.0');
  const next = await bannerText();
  check(next.includes('v1.2.0') && !next.includes("What's new"), `the new version, no notes link: ${next}`);
  await page.screenshot({ path: path.join(artifacts, 'update_banner.png') });
  code = finalChecks(watch);
} catch (e) {
  console.log(`FAIL ${e.stack || e}`);
  failures.push(String(e));
  code = 1;
} finally {
  await close();
  await program.stop();
  updates.close();
  sink.server.close();
  fs.rmSync(dataDir, { recursive: true, force: true });
}
process.exit(code);
