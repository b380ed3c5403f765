// The web view in a real browser: Debian's chromium, headless, driven by playwright-core,
// against `camreplay host --web` replaying a sample with motion 1 s in every 2 s.
// usage: node web_view_browser.mjs TOOL SCREENSHOT_DIR
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createRequire } from 'node:module';
import assert from 'node:assert/strict';
import { Checks, sleep } from './checks.mjs';

const require = createRequire(import.meta.url);
const { chromium } = require('../../../tools/camreplay/web/node_modules/playwright-core');

const [tool, shots] = process.argv.slice(2);
const RUN_SECONDS = 7;
const MOTION_ON_MS = 1000;
mkdirSync(shots, { recursive: true });
const dir = mkdtempSync(join(tmpdir(), 'camreplay-web-'));

let host, browser;
const checks = new Checks();
const check = (name, fn) => checks.check(name, fn);

try {
  execFileSync(tool, ['make-sample', 'sample.ps', '--seconds', '8', '--cameras', '2', '--audio',
                      '--motion', '1/2', '--size', '320x240'], { cwd: dir, stdio: 'ignore' });
  host = spawn(tool, ['host', 'sample.ps#1.2.1', '--web', '0', '--seconds', String(RUN_SECONDS)],
               { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  host.stdout.on('data', (d) => { out += d; });
  host.stderr.on('data', (d) => { out += d; });
  const exited = new Promise((r) => host.on('exit', (code) => r(code)));
  let url = null;
  for (let i = 0; i < 100 && !url; i++) {
    const m = out.match(/web view: (http:\/\/127\.0\.0\.1:\d+\/)/);
    if (m) url = m[1]; else await sleep(50);
  }
  assert.ok(url, 'the URL is printed at the start:\n' + out);

  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true });
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  const requests = [];
  page.on('request', (r) => requests.push(r.url()));
  await page.goto(url);

  await check('every input has a tile with its name', async () => {
    // The second report names the inputs after the recording's channels, once it is open.
    await page.waitForFunction(() => [...document.querySelectorAll('.tile[data-id] .name')]
      .filter((n) => /-(Camera|Audio) \d$/.test(n.textContent)).length === 3, null, { timeout: 5000 });
    const names = await page.$$eval('.tile[data-id] .name', (e) => e.map((n) => n.textContent));
    // The plug-in names an input after its device, its number and the recording's channel.
    assert.deepEqual(names, ['001-000-Camera 1', '001-001-Camera 2', '001-000-Audio 1']);
  });

  const pixels = () => page.$$eval('.tile img.picture', (imgs) => imgs.map((img) => {
    if (!img.complete || !img.naturalWidth) return null;
    const c = document.createElement('canvas');
    c.width = img.naturalWidth; c.height = img.naturalHeight;
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0);
    const d = g.getImageData(0, 0, c.width, c.height).data;
    let sum = 0, sq = 0, hash = 0;
    for (let i = 0; i < d.length; i += 4) {
      const y = (d[i] + d[i + 1] + d[i + 2]) / 3;
      sum += y; sq += y * y;
      hash = (hash * 31 + d[i]) >>> 0;
    }
    const n = d.length / 4;
    return { seq: img.dataset.seq, sd: Math.sqrt(sq / n - (sum / n) ** 2), hash, w: c.width };
  }));

  let first;
  await check('each picture is a real image whose pixels vary', async () => {
    await page.waitForFunction(() => [...document.querySelectorAll('.tile img.picture')]
      .every((i) => i.dataset.seq && i.complete && i.naturalWidth > 0), null, { timeout: 5000 });
    first = await pixels();
    assert.equal(first.length, 2);
    for (const p of first) assert.ok(p && p.sd > 10 && p.w === 320, JSON.stringify(p));
  });
  const frames = () => page.$$eval('.tile .stats', (s) => s.map((e) => Number(e.dataset.frames)));
  const framesBefore = await frames();
  await sleep(1500);
  await check('the pictures change over time', async () => {
    const later = await pixels();
    for (let i = 0; i < later.length; i++) {
      assert.notEqual(later[i].seq, first[i].seq);
      assert.notEqual(later[i].hash, first[i].hash);
    }
  });
  await check('the counters rise', async () => {
    const after = await frames();
    for (let i = 0; i < after.length; i++) assert.ok(after[i] > framesBefore[i], `${framesBefore} -> ${after}`);
  });
  await page.screenshot({ path: join(shots, 'web-view.png') });
  await page.click('.tile[data-id]');
  await sleep(300);
  await page.screenshot({ path: join(shots, 'web-view-enlarged.png') });
  await page.keyboard.press('Escape');
  await check('the recording being replayed has its picture', async () => {
    await page.waitForFunction(() => { const i = document.querySelector('#recordings img');
                                       return i && i.complete && i.naturalWidth > 0; }, null, { timeout: 5000 });
    const shot = await page.$('#recordings img');
    await shot.screenshot({ path: join(shots, 'recording-picture.png') });
  });

  await check('the page shows the end of the run and keeps its last state', async () => {
    await page.waitForSelector('#status[data-ended="1"]', { timeout: (RUN_SECONDS + 5) * 1000 });
    assert.match(await page.textContent('#status'), /ended/);
    assert.equal(await page.$$eval('.tile[data-id]', (t) => t.length), 3);
    // Nothing arrives any more: no rate but 0, and the audio input no longer "receiving".
    const after = await page.$$eval('.tile[data-id]', (t) => t.map((x) => ({
      fps: x.querySelector('.overlay .fps').textContent, badge: x.querySelector('.badge.connected').textContent })));
    for (const t of after) assert.ok(Number(t.fps) === 0 && t.badge !== 'receiving', JSON.stringify(after));
    await page.screenshot({ path: join(shots, 'web-view-ended.png'), fullPage: true });
  });
  // Bounded generously: a loaded two-core machine delays the page by up to a second, and a
  // badge's duration is the difference of two such delays.
  await check('the motion badge follows the motion schedule, each change soon after its alarm', async () => {
    const changes = await page.evaluate(() => window.camreplayView.motionChanges);
    for (const id of new Set(changes.map((c) => c.id))) {
      const mine = changes.filter((c) => c.id === id);
      // About 5 s of replay with motion switching every second.
      assert.ok(mine.length >= 4, JSON.stringify(mine));
      for (const c of mine) assert.ok(c.alarmAt > 0 && c.at - c.alarmAt < 1500 && c.at >= c.alarmAt - 50,
                                      JSON.stringify(c));
      for (let i = 0; i + 1 < mine.length; i++) {
        if (!mine[i].on || mine[i + 1].on) continue;
        const lasted = mine[i + 1].at - mine[i].at;
        assert.ok(Math.abs(lasted - MOTION_ON_MS) < 1000, `motion shown for ${lasted} ms`);
      }
    }
    assert.equal(new Set(changes.map((c) => c.id)).size, 2);
  });
  await check('nothing is loaded from elsewhere and the page has no script errors', async () => {
    assert.deepEqual(requests.filter((r) => !r.startsWith(url) && !r.startsWith('data:')), []);
    assert.deepEqual(errors, []);
  });
  await check('the host exits 0', async () => {
    assert.equal(await exited, 0, out);
  });
} catch (e) {
  checks.fail('the run', e);
} finally {
  if (browser) await browser.close();
  if (host && host.exitCode === null) host.kill('SIGKILL');
  rmSync(dir, { recursive: true, force: true });
}
checks.finish();
