// The ONVIF devices of `camreplay host --onvif` through two published clients:
// npm's `onvif` (connect with credentials, device information, profiles, stream
// and snapshot URIs, the pull-point events following the recording's motion, a
// wrong password refused) and `node-onvif` (WS-Discovery finds every device,
// then its information and stream URIs).
// usage: node onvif_clients.mjs TOOL cam|discovery|unicast
//   discovery: multicast probes; run inside a private network namespace whose
//   loopback carries 239.0.0.0/8. unicast: a probe sent to the discovery port.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createRequire } from 'node:module';
import dgram from 'node:dgram';
import http from 'node:http';
import assert from 'node:assert/strict';

const require = createRequire(import.meta.url);
const { Cam } = require('onvif');
const NodeOnvif = require('node-onvif');

const [tool, mode] = process.argv.slice(2);
const USER = 'viewer';
// Made up for this run: the device asks for whatever the command line says.
const PASSWORD = 'pw-' + Math.random().toString(36).slice(2);
const DEVICES = 3;
// Motion in the recording: 2-4 s and 7-9 s of each 12 s pass.
const MOTION = '2-4,7-9';
const SPAN_MS = 2000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const dir = mkdtempSync(join(tmpdir(), 'camreplay-onvif-'));

let failed = 0, passed = 0;
async function check(name, fn) {
  try {
    await fn();
    passed++;
    console.log(`ok - ${name}`);
  } catch (e) {
    failed++;
    console.log(`not ok - ${name}\n  ${String(e.stack || e).split('\n').join('\n  ')}`);
  }
}

// ONVIF_TEST_WITHOUT_RTSP=1 leaves RTSP out (to look at the ONVIF side alone under a sanitizer).
function hasRtsp() {
  if (process.env.ONVIF_TEST_WITHOUT_RTSP)
    return false;
  return execFileSync(tool, ['host', '--help']).toString().includes('--rtsp ');
}

async function startHost(extra, seconds) {
  const args = ['host', `sample.ps#${DEVICES}.1.0`, '--onvif', '0', '--onvif-user', `${USER}:${PASSWORD}`,
                '--seconds', String(seconds), ...extra];
  const host = spawn(tool, args, { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  host.stdout.on('data', (d) => { out += d; });
  host.stderr.on('data', (d) => { out += d; });
  host.exited = new Promise((r) => host.on('exit', (code) => r(code)));
  host.output = () => out;
  for (let i = 0; i < 200; i++) {
    const urls = [...out.matchAll(/onvif: device (\d+) at (http:\/\/\S+)/g)].map((m) => m[2]);
    if (urls.length === DEVICES && /WS-Discovery on UDP port \d+|WS-Discovery is off/.test(out)) {
      host.urls = urls;
      host.discoveryPort = Number((out.match(/WS-Discovery on UDP port (\d+)/) || [])[1]);
      return host;
    }
    await sleep(50);
  }
  host.kill();
  throw new Error('the devices are not listed at the start:\n' + out);
}

function connect(url, password) {
  const u = new URL(url);
  return new Promise((resolve, reject) => {
    const cam = new Cam({ hostname: u.hostname, port: Number(u.port), username: USER, password,
                          timeout: 10000, autoconnect: false });
    cam.connect((err) => (err ? reject(err) : resolve(cam)));
  });
}

const call = (cam, name, ...args) =>
  new Promise((resolve, reject) => cam[name](...args, (err, data) => (err ? reject(err) : resolve(data))));

function fetchBytes(url) {
  return new Promise((resolve, reject) => {
    http.get(url, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, type: res.headers['content-type'],
                                    body: Buffer.concat(chunks) }));
    }).on('error', reject);
  });
}

function probeJson(args) {
  return JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-of', 'json', '-show_streams', ...args],
                                 { timeout: 20000 }).toString());
}

async function camTests() {
  const rtsp = hasRtsp();
  const host = await startHost(['--onvif-discovery', 'off', '--events', 'events.jsonl', ...(rtsp ? ['--rtsp', '0'] : [])], 24);
  try {
    let cam;
    await check('onvif connects with the credentials and reads the device information', async () => {
      cam = await connect(host.urls[0], PASSWORD);
      const info = await call(cam, 'getDeviceInformation');
      assert.equal(info.manufacturer, 'camreplay');
      assert.match(String(info.firmwareVersion), /^\d+\.\d+/);
      assert.equal(String(info.serialNumber), 'CR-00001');
    });
    await check('a wrong password is refused on every device, the right one accepted', async () => {
      for (const url of host.urls) {
        await assert.rejects(connect(url, PASSWORD + 'x'), /Sender not Authorized|ONVIF SOAP Fault/);
        const ok = await connect(url, PASSWORD);
        assert.ok(ok.profiles.length >= 1);
      }
    });
    await check('one profile per video input through Media2, with the recording\'s picture size', async () => {
      assert.equal(cam.media2Support, true, 'the client takes the Media2 service GetServices names');
      assert.equal(cam.profiles.length, 1);
      const enc = cam.profiles[0].videoEncoderConfiguration;
      assert.equal(Number(enc.resolution.width), 320);
      assert.equal(Number(enc.resolution.height), 240);
      assert.ok(cam.videoSources && Object.keys(cam.videoSources).length >= 1);
    });
    await check('the stream URI is the input\'s RTSP URL' + (rtsp ? ', and ffprobe reads it with the credentials' : ''), async () => {
      if (!rtsp) {
        console.log('# this build has no --rtsp: GetStreamUri answers a fault saying so');
        await assert.rejects(call(cam, 'getStreamUri', { protocol: 'RTSP' }), /--rtsp/);
        return;
      }
      const s = await call(cam, 'getStreamUri', { protocol: 'RTSP' });
      assert.match(s.uri, /^rtsp:\/\/127\.0\.0\.1:\d+\/dev-001\/video-0$/);
      // RTSP asks for the same credentials as ONVIF.
      assert.throws(() => probeJson(['-rtsp_transport', 'tcp', s.uri]), /401/);
      const withUser = s.uri.replace('rtsp://', `rtsp://${USER}:${PASSWORD}@`);
      const p = probeJson(['-rtsp_transport', 'tcp', withUser]);
      assert.equal(p.streams[0].codec_type, 'video');
      assert.equal(p.streams[0].width, 320);
    });
    await check('the snapshot URI gives a JPEG of the input that decodes', async () => {
      const s = await call(cam, 'getSnapshotUri', {});
      const got = await fetchBytes(s.uri);
      assert.equal(got.status, 200);
      assert.equal(got.type, 'image/jpeg');
      const file = join(dir, 'snapshot.jpg');
      writeFileSync(file, got.body);
      const p = probeJson([file]);
      assert.equal(p.streams[0].codec_name, 'mjpeg');
      assert.ok(p.streams[0].width > 0 && p.streams[0].height > 0);
      const plain = await fetchBytes(s.uri.replace(/\?.*$/, ''));
      assert.equal(plain.status, 401, 'without the key GetSnapshotUri gave, no picture');
    });
    await check('the pull-point subscription sees motion true and false at the recording\'s spans', async () => {
      const seen = [];
      cam.on('event', (m) => {
        const topic = String(m.topic._ || m.topic);
        const msg = m.message.message;
        const items = [].concat(msg.data.simpleItem);
        seen.push({ topic, at: Date.now(), utc: new Date(msg.$.UtcTime).getTime(), op: msg.$.PropertyOperation,
                    state: String(items[0].$.Value) });
      });
      // Two motion spans of a pass and the gaps after them.
      const changes = () => seen.filter((e) => e.topic.endsWith('VideoSource/MotionAlarm') && e.op === 'Changed');
      // A pass is 13 s; however late the subscription starts, the next pass has both spans.
      for (let i = 0; i < 400 && changes().length < 4; i++)
        await sleep(50);
      cam.removeAllListeners('event');
      const c = changes();
      assert.ok(c.length >= 4, 'four motion changes: ' + JSON.stringify(seen));
      for (let i = 1; i < c.length; i++)
        assert.notEqual(c[i].state, c[i - 1].state, 'true and false alternate: ' + JSON.stringify(c));
      const on = c.findIndex((e) => e.state === 'true');
      assert.ok(on >= 0 && on + 1 < c.length, 'a span that starts and ends');
      const span = c[on + 1].utc - c[on].utc;
      assert.ok(Math.abs(span - SPAN_MS) < 100, `a motion span of ${span} ms, recorded ${SPAN_MS}`);
      host.changes = c;
      const cells = seen.filter((e) => e.topic.endsWith('RuleEngine/CellMotionDetector/Motion'));
      assert.ok(cells.length >= c.length, 'the cell-motion topic comes with every change');
    });
  } finally {
    host.kill('SIGINT');
    const code = await host.exited;
    await check('the host ends cleanly', async () => assert.ok(code === 130 || code === 0, host.output()));
  }
  await check('each motion event carries the plug-in\'s stamp and comes within 500 ms of its alarm', async () => {
    // The plug-in's motion alarms of device 1's video input 0, as the host received them.
    const alarms = readFileSync(join(dir, 'events.jsonl'), 'utf8').split('\n').filter(Boolean).map(JSON.parse)
      .filter((e) => e.kind === 'alarm' && /<Device Number="1">\s*<Video>/.test(e.text))
      .map((e) => ({ t: e.t_ms, stamp: Number(e.text.match(/Time="(\d+)"/)[1]) * 1000 +
                     Number(e.text.match(/Milliseconds="(\d+)"/)[1]),
                     state: /Motion="1"/.test(e.text) ? 'true' : 'false' }));
    const c = host.changes || [];
    assert.ok(c.length >= 4);
    const matched = c.map((e) => alarms.find((a) => a.stamp === e.utc && a.state === e.state));
    assert.ok(matched.every(Boolean), 'every event is one of the alarms: ' + JSON.stringify({ c, alarms }));
    // The host's arrival clock and the client's differ by a constant: what varies is the delay.
    const delays = c.map((e, i) => e.at - matched[i].t);
    const spread = Math.max(...delays) - Math.min(...delays);
    assert.ok(spread < 500, `delays spread over ${spread} ms`);
  });
}

function probeText(types) {
  return '<?xml version="1.0" encoding="UTF-8"?><s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" ' +
    'xmlns:a="http://schemas.xmlsoap.org/ws/2004/08/addressing"><s:Header><a:Action>' +
    'http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</a:Action><a:MessageID>uuid:0a6dc791-2be6-4991-' +
    '9af1-454778a1917a</a:MessageID><a:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</a:To></s:Header>' +
    '<s:Body><Probe xmlns="http://schemas.xmlsoap.org/ws/2005/04/discovery"><Types xmlns:dn=' +
    `"http://www.onvif.org/ver10/network/wsdl">${types}</Types></Probe></s:Body></s:Envelope>`;
}

async function unicastTests() {
  const host = await startHost(['--onvif-discovery', '0'], 8);
  try {
    await check('a probe sent to the discovery port gets one ProbeMatch per device', async () => {
      const sock = dgram.createSocket('udp4');
      const replies = [];
      sock.on('message', (b) => replies.push(b.toString()));
      await new Promise((r) => sock.bind(0, '127.0.0.1', r));
      sock.send(probeText('dn:NetworkVideoTransmitter'), host.discoveryPort, '127.0.0.1');
      sock.send(probeText('dn:NetworkVideoDisplay'), host.discoveryPort, '127.0.0.1');
      for (let i = 0; i < 60 && replies.length < DEVICES; i++)
        await sleep(50);
      await sleep(300);
      sock.close();
      assert.equal(replies.length, DEVICES, 'no answer to a type the devices are not');
      const xaddrs = replies.map((r) => r.match(/<wsd:XAddrs>([^<]+)<\/wsd:XAddrs>/)[1]).sort();
      assert.deepEqual(xaddrs, [...host.urls].sort());
      for (const r of replies)
        assert.match(r, /RelatesTo>uuid:0a6dc791/);
    });
  } finally {
    host.kill('SIGINT');
    await host.exited;
  }
}

async function discoveryTests() {
  const rtsp = hasRtsp();
  // Another listener on the group hears the announcements.
  const announcements = [];
  const listener = dgram.createSocket({ type: 'udp4', reuseAddr: true });
  listener.on('message', (b) => announcements.push(b.toString()));
  await new Promise((r) => listener.bind(3702, r));
  listener.addMembership('239.255.255.250', '127.0.0.1');
  const host = await startHost(['--onvif-discovery', '3702', ...(rtsp ? ['--rtsp', '0'] : [])], 12);
  try {
    let found = [];
    await check('node-onvif\'s multicast discovery finds every device', async () => {
      found = await NodeOnvif.startProbe();
      const xaddrs = found.map((d) => d.xaddrs[0]).sort();
      assert.deepEqual(xaddrs, [...host.urls].sort(), JSON.stringify(found));
      assert.ok(found.every((d) => d.hardware === 'camreplay'));
    });
    await check('node-onvif reads each found device\'s information and stream URIs', async () => {
      assert.equal(found.length, DEVICES);
      for (const d of found) {
        const dev = new NodeOnvif.OnvifDevice({ xaddr: d.xaddrs[0], user: USER, pass: PASSWORD });
        const info = await dev.init();
        assert.equal(info.Manufacturer, 'camreplay');
        const profile = dev.getCurrentProfile();
        assert.ok(profile && profile.video.encoder.resolution.width === 320);
        if (rtsp)
          assert.match(profile.stream.rtsp, /^rtsp:\/\/[^/]+\/dev-\d{3}\/video-0$/);
      }
    });
  } finally {
    host.kill('SIGINT');
    await host.exited;
  }
  await sleep(200);
  listener.close();
  await check('a Hello for every device at the start and a Bye at the end', async () => {
    const hello = announcements.filter((a) => a.includes('discovery/Hello<'));
    const bye = announcements.filter((a) => a.includes('discovery/Bye<'));
    assert.deepEqual(hello.map((a) => a.match(/<wsd:XAddrs>([^<]+)</)[1]).sort(), [...host.urls].sort());
    const endpoints = (list) => list.map((a) => a.match(/<wsa:Address>([^<]+)</)[1]).sort();
    assert.equal(bye.length, DEVICES);
    assert.deepEqual(endpoints(bye), endpoints(hello));
  });
}

try {
  execFileSync(tool, ['make-sample', 'sample.ps', '--seconds', '12', '--motion', MOTION, '--size', '320x240'],
               { cwd: dir, stdio: 'ignore' });
  if (mode === 'cam')
    await camTests();
  else if (mode === 'discovery')
    await discoveryTests();
  else
    await unicastTests();
} catch (e) {
  failed++;
  console.log(`not ok - ${e.stack || e}`);
} finally {
  rmSync(dir, { recursive: true, force: true });
}
console.log(`# ${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
