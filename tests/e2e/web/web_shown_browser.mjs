// The web view decodes pictures only for the tiles a viewer has on screen, in Debian's chromium
// (headless, driven by playwright-core): a phone-sized window over 24 cameras' large tiles, so that most
// are out of view; then one scrolled into view, an enlarged tile, a hidden tab.
// usage: node web_shown_browser.mjs TOOL SCREENSHOT_DIR
import { execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createRequire } from 'node:module';
import assert from 'node:assert/strict';
import { Checks, sleep, startHost } from './checks.mjs';

const require = createRequire(import.meta.url);
const { chromium } = require('../../../tools/camreplay/web/node_modules/playwright-core');

const [tool, shots] = process.argv.slice(2);
mkdirSync(shots, { recursive: true });
const dir = mkdtempSync(join(tmpdir(), 'camreplay-shown-'));
const CAMERAS = 24;

let host, browser;
const checks = new Checks();
const check = (name, fn) => checks.check(name, fn);

try {
  execFileSync(tool, ['make-sample', 'sample.ps', '--seconds', '30', '--size', '160x120', '--motion', 'none'],
               { cwd: dir, stdio: 'ignore' });
  let url;
  ({ host, url } = await startHost(tool, ['host', `sample.ps#${CAMERAS}.1.0`, '--web', '0', '--seconds', '40'], dir));

  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true });
  const page = await browser.newPage({ viewport: { width: 390, height: 844 } });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(url);
  await page.waitForFunction((n) => document.querySelectorAll('#tiles .tile[data-id]').length === n, CAMERAS,
                             { timeout: 10000 });
  // Tiles as large as a phone's width: a few in the window, the rest below it.
  await page.evaluate(() => {
    const size = document.querySelector('#tileSize');
    size.value = 300;
    size.dispatchEvent(new Event('input'));
  });

  // Each tile: its input, whether it is in the window, and the pictures it was sent.
  const tilesNow = () => page.evaluate(() => [...document.querySelectorAll('#tiles .tile[data-id]')].map((t) => {
    const r = t.getBoundingClientRect();
    return { id: t.dataset.id, inView: r.bottom > 0 && r.top < window.innerHeight,
             pictures: window.camreplayView.pictureCounts[t.dataset.id] || 0 };
  }));
  const shownIs = (test, what) => page.waitForFunction(test, null, { timeout: 5000 })
    .catch(async () => assert.fail(`${what}; the server shows ${await page.evaluate(() => window.camreplayView.shown)}`));

  // The server's count of shown inputs matches the tiles in the window.
  const inViewCount = () => [...document.querySelectorAll('#tiles .tile[data-id]')].filter((t) => {
    const r = t.getBoundingClientRect();
    return r.bottom > 0 && r.top < window.innerHeight;
  }).length;
  const settled = (what) => page.waitForFunction(`window.camreplayView.shown === (${inViewCount})()`, null,
                                                 { timeout: 5000 })
    .catch(async () => assert.fail(`${what}: the server shows ${await page.evaluate(() => window.camreplayView.shown)}` +
                                   ` inputs, the window ${await page.evaluate(inViewCount)} tiles`));
  // The pictures each tile gets over a while.
  const picturesOver = async (ms) => {
    const a = await tilesNow();
    await sleep(ms);
    const b = await tilesNow();
    return a.map((t, i) => ({ id: t.id, inView: t.inView && b[i].inView, got: b[i].pictures - t.pictures }));
  };

  let first;
  await check('tiles out of view get no pictures, and the server decodes only those in view', async () => {
    await settled('once the tiles are large');
    // One picture may have been on its way when the tiles grew.
    await sleep(500);
    first = await picturesOver(2500);
    const inView = first.filter((t) => t.inView), outOfView = first.filter((t) => !t.inView);
    assert.ok(outOfView.length >= CAMERAS / 2, `most tiles are below the window: ${outOfView.length}`);
    assert.deepEqual(outOfView.filter((t) => t.got > 0).map((t) => t.id), [], 'no picture for a tile out of view');
    assert.ok(inView.length > 0 && inView.every((t) => t.got > 0), 'every tile in view has pictures: ' +
              JSON.stringify(inView));
    await page.screenshot({ path: join(shots, 'shown-top.png') });
  });

  await check('a tile scrolled into view gets its pictures, and the ones scrolled away stop', async () => {
    const last = first[first.length - 1].id;
    await page.evaluate((id) => document.querySelector(`#tiles .tile[data-id="${id}"]`).scrollIntoView(), last);
    await settled('after scrolling');
    // Its first picture waits for its next key frame (one a second here).
    await sleep(1500);
    const later = await picturesOver(2500);
    assert.ok(later.find((t) => t.id === last).got > 0, 'the tile scrolled into view gets pictures');
    const gone = later.filter((t) => !t.inView && first.find((f) => f.id === t.id).inView);
    assert.ok(gone.length > 0, 'the first tiles are out of view now');
    assert.deepEqual(gone.filter((t) => t.got > 0).map((t) => t.id), [], 'no picture for the tiles scrolled away');
    await page.screenshot({ path: join(shots, 'shown-bottom.png') });
  });

  await check('the enlarged tile is the one shown; a hidden tab shows none', async () => {
    await page.click('#tiles .tile[data-id]:last-child');
    await shownIs(() => window.camreplayView.shown === 1, 'only the enlarged tile is shown');
    await page.keyboard.press('Escape');
    await settled('the tiles in view again');
    await page.evaluate(() => {
      Object.defineProperty(document, 'hidden', { value: true, configurable: true });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await shownIs(() => window.camreplayView.shown === 0, 'a hidden tab shows nothing');
    assert.deepEqual(errors, []);
  });
} catch (e) {
  checks.fail('the run', e);
} finally {
  if (browser) await browser.close().catch(() => {});
  if (host && host.exitCode === null) host.kill('SIGINT');
  rmSync(dir, { recursive: true, force: true });
}
checks.finish();
