// The web view as a wall screen, measured in Debian's chromium (headless, driven by playwright-core):
// 64 cameras (one of them through a scenario file) at 1920x1080, 1400x900 and on a 390 px phone; the
// enlarged tile; the lateness chart's axes; the recordings' pictures; a ninth viewer; a host killed.
// usage: node web_layout_browser.mjs TOOL SCREENSHOT_DIR
import { execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createRequire } from 'node:module';
import assert from 'node:assert/strict';
import { Checks, sleep, startHost } from './checks.mjs';

const require = createRequire(import.meta.url);
const { chromium } = require('../../../tools/camreplay/web/node_modules/playwright-core');

const [tool, shots] = process.argv.slice(2);
mkdirSync(shots, { recursive: true });
const dir = mkdtempSync(join(tmpdir(), 'camreplay-wall-'));
const CAMERAS = 64;
const VIEWPORTS = [
  { name: '1920x1080', width: 1920, height: 1080, allFit: true },
  { name: '1400x900', width: 1400, height: 900, allFit: true },
  { name: 'phone', width: 390, height: 844, allFit: false },
];

let host, browser;
const checks = new Checks();
const check = (name, fn) => checks.check(name, fn);
const held = [];

// Every tile's box, the page's widths, and what the picture takes of each tile.
const measure = (page) => page.evaluate(() => {
  const box = (e) => { const r = e.getBoundingClientRect(); return { l: r.left, t: r.top, r: r.right, b: r.bottom,
                                                                     w: r.width, h: r.height }; };
  return {
    vw: document.documentElement.clientWidth, vh: window.innerHeight,
    scrollWidth: document.documentElement.scrollWidth,
    tiles: [...document.querySelectorAll('#tiles .tile[data-id]')].map((t) => ({
      tile: box(t), frame: box(t.querySelector('.frame')), name: box(t.querySelector('.name')),
      nameLine: parseFloat(getComputedStyle(t.querySelector('.name')).lineHeight),
      nameCut: t.querySelector('.name').scrollWidth > t.querySelector('.name').clientWidth + 0.5 })),
    wide: [...document.querySelectorAll('main *')].filter((e) => e.getBoundingClientRect().right >
      document.documentElement.clientWidth + 0.5 && !e.closest('.logs') && !e.closest('.report pre'))
      .map((e) => e.tagName + '.' + e.className),
  };
});

try {
  execFileSync(tool, ['make-sample', 'sample.ps', '--seconds', '20', '--size', '160x120', '--motion', '2/4'],
               { cwd: dir, stdio: 'ignore' });
  writeFileSync(join(dir, 'flaky.json'), JSON.stringify({ recording: 'sample.ps', faults: [
    { fault: 'disconnect', at: 2, for: 2, every: 6, devices: [1] }] }));
  let url;
  ({ host, url } = await startHost(tool, ['host', 'flaky.json', `sample.ps#${CAMERAS - 1}.1.0`, '--web', '0'], dir));
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true });
  const errors = [];

  for (const vp of VIEWPORTS) {
    const page = await browser.newPage({ viewport: { width: vp.width, height: vp.height } });
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.goto(url);
    await page.waitForFunction((n) => document.querySelectorAll('#tiles .tile[data-id]').length >= n, CAMERAS,
                               { timeout: 20000 });
    await check(`${vp.name}: no tile for the audio input of a recording without audio`, async () => {
      assert.equal(await page.$$eval('#tiles .tile[data-id]', (t) => t.length), CAMERAS);
    });
    await check(`${vp.name}: the tiles show pictures`, async () => {
      await page.waitForFunction((n) => document.querySelectorAll('#tiles img.picture:not([hidden])').length >= n / 2,
                                 CAMERAS, { timeout: 20000 });
    });
    await sleep(500);
    const m = await measure(page);
    await page.screenshot({ path: join(shots, `wall-${vp.name}.png`) });

    if (vp.name === '1920x1080') {
      await check(`${vp.name}: the names are not cut`, async () => {
        assert.equal(m.tiles.filter((t) => t.nameCut).length, 0);
      });
    }
    if (vp.allFit) {
      await check(`${vp.name}: all ${CAMERAS} tiles lie inside the window`, async () => {
        const outside = m.tiles.filter((t) => t.tile.l < 0 || t.tile.t < 0 || t.tile.r > m.vw + 0.5 ||
                                              t.tile.b > m.vh + 0.5);
        assert.equal(outside.length, 0, `${outside.length} outside ${m.vw}x${m.vh}: ${JSON.stringify(outside[0])}`);
      });
    }
    await check(`${vp.name}: the picture takes most of each tile and the name keeps to one line`, async () => {
      for (const t of m.tiles) {
        assert.ok(t.frame.w * t.frame.h >= 0.85 * t.tile.w * t.tile.h, JSON.stringify(t));
        assert.ok(t.name.h <= t.nameLine * 1.5, `name ${t.name.h} px tall, line ${t.nameLine}`);
      }
    });
    await check(`${vp.name}: nothing is wider than the window`, async () => {
      assert.ok(m.scrollWidth <= m.vw, `scroll width ${m.scrollWidth} in ${m.vw}`);
      assert.deepEqual(m.wide, []);
    });
    if (vp.name !== 'phone') {
      await check(`${vp.name}: a tile's details show on hover and not before`, async () => {
        const shown = () => page.$eval('#tiles .tile[data-id] .details', (d) => getComputedStyle(d).display);
        assert.equal(await shown(), 'none');
        await page.hover('#tiles .tile[data-id]');
        assert.equal(await shown(), 'block');
        await page.mouse.move(0, vp.height - 1);
      });
    }
    await check(`${vp.name}: the enlarged tile lies inside the window, its numbers shown`, async () => {
      await page.click('#tiles .tile[data-id]');
      await page.waitForSelector('#zoom .tile .stats b', { timeout: 3000 });
      await sleep(200);
      const z = await page.evaluate(() => {
        const r = (s) => { const b = document.querySelector(s).getBoundingClientRect();
                           return { l: b.left, t: b.top, r: b.right, b: b.bottom }; };
        return { tile: r('#zoom .tile'), stats: r('#zoom .tile .stats'), name: r('#zoom .tile .name'),
                 vw: document.documentElement.clientWidth, vh: window.innerHeight };
      });
      await page.screenshot({ path: join(shots, `wall-${vp.name}-enlarged.png`) });
      for (const what of ['tile', 'stats', 'name']) {
        const b = z[what];
        assert.ok(b.l >= 0 && b.t >= 0 && b.r <= z.vw + 0.5 && b.b <= z.vh + 0.5, `${what} ${JSON.stringify(z)}`);
      }
      assert.ok(z.tile.r - z.tile.l >= 0.5 * Math.min(z.vw, z.vh * 4 / 3), JSON.stringify(z));
      await page.keyboard.press('Escape');
    });
    if (vp.name === '1400x900') {
      await check('the slider shrinks the tiles', async () => {
        const before = m.tiles[0].tile;
        await page.$eval('#tileSize', (s) => { s.value = '100'; s.dispatchEvent(new Event('input')); });
        await sleep(100);
        const after = (await measure(page)).tiles[0].tile;
        assert.ok(Math.abs(after.w - 100) < 1 && after.h < before.h * 0.9, `${JSON.stringify(before)} -> ` +
                  JSON.stringify(after));
      });
      await check('the lateness chart has a scale of milliseconds in 1-2-5 steps and room for its counts', async () => {
        const c = await page.evaluate(() => ({ bins: window.camreplayView.lateBins,
          ySize: latePlot.axes[1]._size, yValues: latePlot.axes[1]._values || [],
          font: latePlot.axes[1].font ? latePlot.axes[1].font[0] : '12px system-ui' }));
        assert.ok(c.bins.length >= 5 && c.bins.some((b) => b.frames > 0), JSON.stringify(c.bins));
        for (let i = 1; i < c.bins.length; i++) {
          const step = c.bins[i].upToMs / c.bins[i - 1].upToMs;
          assert.ok([2, 2.5].some((s) => Math.abs(step - s) < 1e-9), `${c.bins[i - 1].upToMs} -> ${c.bins[i].upToMs}`);
        }
        const widest = await page.evaluate(({ values, font }) => {
          const g = document.createElement('canvas').getContext('2d');
          g.font = font;
          return Math.max(0, ...values.map((v) => g.measureText(String(v)).width));
        }, { values: c.yValues, font: c.font });
        assert.ok(c.yValues.length > 0 && c.ySize >= widest / (await page.evaluate(() => devicePixelRatio)) + 8,
                  JSON.stringify(c));
        const shot = await page.$('#lateChart');
        await shot.screenshot({ path: join(shots, 'lateness-chart.png') });
      });
      await check('the recordings panel shows a picture for the scenario address and the recording', async () => {
        await page.waitForFunction(() => { const i = [...document.querySelectorAll('#recordings img')];
          return i.length === 2 && i.every((x) => x.complete && x.naturalWidth > 0); }, null, { timeout: 8000 });
        const captions = await page.$$eval('#recordings figcaption', (c) => c.map((x) => x.textContent));
        assert.ok(captions.some((c) => c.endsWith('flaky.json')), captions.join());
      });
    }
    await page.close();
  }

  await check('a ninth viewer is told there are too many and gets in when one leaves', async () => {
    const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
    page.on('pageerror', (e) => errors.push(String(e)));
    // The pages closed before may take a moment to give their places back.
    const seat = () => new Promise((resolve, reject) => {
      const req = http.get(url + 'events', (res) => {
        if (res.statusCode === 200) { resolve(req); return; }
        req.destroy();
        resolve(null);
      });
      req.on('error', reject);
    });
    for (let tries = 0; held.length < 8 && tries < 100; tries++) {
      const req = await seat();
      if (req) held.push(req); else await sleep(100);
    }
    assert.equal(held.length, 8);
    await page.goto(url);
    await page.waitForFunction(() => /too many viewers \(8\), retrying/.test(document.querySelector('#status')
      .textContent), null, { timeout: 10000 });
    await page.screenshot({ path: join(shots, 'wall-too-many-viewers.png') });
    held.pop().destroy();
    await page.waitForSelector('#status[data-state="running"]', { timeout: 15000 });
    await page.close();
  });

  await check('a host that dies is shown as a lost connection within seconds', async () => {
    const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
    page.on('pageerror', (e) => errors.push(String(e)));
    for (const r of held.splice(0)) r.destroy();
    await page.goto(url);
    await page.waitForSelector('#status[data-state="running"]', { timeout: 15000 });
    host.kill('SIGKILL');
    const killedAt = Date.now();
    await page.waitForFunction(() => /connection to camreplay host lost/.test(document.querySelector('#status')
      .textContent), null, { timeout: 15000 });
    assert.ok(Date.now() - killedAt < 10000);
    await page.screenshot({ path: join(shots, 'wall-connection-lost.png') });
    await page.close();
  });
  await check('the page has no script errors', async () => { assert.deepEqual(errors, []); });
} catch (e) {
  checks.fail('the run', e);
} finally {
  for (const r of held) r.destroy();
  if (browser) await browser.close();
  if (host && host.exitCode === null) host.kill('SIGKILL');
  rmSync(dir, { recursive: true, force: true });
}
checks.finish();
