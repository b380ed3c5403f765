// The live view of a `camreplay host` run: one tile per input, timelines, charts,
// the plug-in's log and its last report, all from the server's event stream.
'use strict';

const tiles = new Map();        // input id -> tile elements
const pictures = new Map();     // input id -> latest picture (data URL)
const motionChanges = [];       // for people and tests: when each motion badge changed
// pictureCounts: the pictures each input's tile was sent, by input id.
window.camreplayView = { motionChanges, states: 0, pictures: 0, pictureCounts: {} };
let lastState = null;
let zoomed = null;
let ended = false;
let fpsPlot = null, latePlot = null;

const $ = (sel) => document.querySelector(sel);
const el = (tag, cls, text) => {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
};

function fmt(v, digits) {
  return v === undefined || v === null ? '–' : Number(v).toFixed(digits);
}

const LEGEND = [['connected', '#2da44e'], ['motion', '#f0a020'], ['gap in the frames', '#d1242f'],
                ['scenario fault', '#8250df']];
// Each kind of scenario fault in a colour (and a pattern for the two kinds of dropping) of its own.
const FAULT_KINDS = {
  disconnect: { colour: '#8250df', name: 'disconnect' },
  stall: { colour: '#bf3989', name: 'stall' },
  drop: { colour: '#1f9ea8', name: 'drop', stripes: true },
  drop_key_frames: { colour: '#6e7781', name: 'key frames dropped', stripes: true },
  clock: { colour: '#d4a72c', name: 'clock shift' },
};

// The server copies and decodes frames only for the tiles some viewer has on screen: this page
// tells it which of its own are (in the window, or the enlarged one; none while the tab is hidden).
let viewerToken = null, shownSent = null, shownTimer = null;
const inView = new Set();
const viewport = new IntersectionObserver((entries) => {
  for (const e of entries) {
    const id = Number(e.target.dataset.id);
    if (e.isIntersecting) inView.add(id); else inView.delete(id);
  }
  tellShown();
});
function shownIds() {
  if (document.hidden) return [];
  if (zoomed !== null) return [zoomed];
  return [...inView].filter((id) => tiles.has(id)).sort((a, b) => a - b);
}
function tellShown() {
  if (shownTimer) return;
  // Changes while scrolling are gathered into one message.
  shownTimer = setTimeout(async () => {
    shownTimer = null;
    if (!viewerToken) return;
    const body = shownIds().join(' ');
    if (body === shownSent) return;
    shownSent = body;
    try {
      const r = await fetch('shown?viewer=' + viewerToken, { method: 'POST', body, cache: 'no-store' });
      if (!r.ok) shownSent = null;
    } catch (e) {
      shownSent = null;
    }
  }, 100);
}
document.addEventListener('visibilitychange', tellShown);

function makeTile(input) {
  const t = { root: el('div', 'tile' + (input.audio ? ' audio' : '')) };
  t.root.dataset.id = input.id;
  viewport.observe(t.root);
  t.frame = el('div', 'frame');
  if (input.audio) {
    t.meter = el('div', 'meter');
    t.meterBar = el('div');
    t.meter.appendChild(t.meterBar);
    t.levelText = el('div', 'level', 'level –');
    t.frame.append(t.meter, t.levelText);
  } else {
    t.img = el('img', 'picture');
    t.img.alt = input.name;
    t.img.hidden = true;
    t.none = el('div', 'nopicture', 'waiting for a picture');
    t.frame.append(t.img, t.none);
  }
  const overlay = el('div', 'overlay');
  t.name = el('span', 'name');
  const badges = el('span', 'badges');
  t.connected = el('span', 'badge connected', 'connected');
  badges.appendChild(t.connected);
  if (!input.audio) {
    t.motion = el('span', 'badge motion', 'motion');
    badges.appendChild(t.motion);
  }
  t.fps = el('span', 'fps');
  overlay.append(t.name, badges, t.fps);
  t.frame.appendChild(overlay);
  const details = el('div', 'details');
  t.where = el('div', 'where');
  t.stats = el('div', 'stats');
  t.timeline = el('canvas', 'timeline');
  t.legend = el('div', 'legend');
  setLegend(t, []);
  details.append(t.where, t.stats, t.timeline, t.legend);
  t.timeline.addEventListener('mousemove', (e) => {
    const r = t.timeline.getBoundingClientRect();
    t.timeline.title = timelineTitle(t, e.clientX - r.left, e.clientY - r.top);
  });
  t.root.append(t.frame, details);
  t.root.addEventListener('click', () => toggleZoom(input.id));
  t.root.addEventListener('mouseenter', () => drawTimeline(t, t.lastInput, lastState));
  return t;
}

function swatchStyle(colour, stripes) {
  return stripes ? `repeating-linear-gradient(135deg, ${colour} 0 3px, transparent 3px 5px)` : colour;
}

// The legend names the kinds of fault the timeline holds.
function setLegend(t, kinds) {
  const key = kinds.join(',');
  if (t.legendKey === key) return;
  t.legendKey = key;
  const items = LEGEND.slice(0, 3).map(([what, colour]) => [what, colour, false]);
  for (const k of kinds) {
    const f = FAULT_KINDS[k] || { colour: LEGEND[3][1], name: k };
    items.push(['fault: ' + f.name, f.colour, !!f.stripes]);
  }
  if (!kinds.length) items.push([LEGEND[3][0], LEGEND[3][1], false]);
  t.legend.replaceChildren(...items.map(([what, colour, stripes]) => {
    const item = el('span');
    const swatch = el('i');
    swatch.style.background = swatchStyle(colour, stripes);
    item.append(swatch, what);
    return item;
  }));
}

// What lies under the pointer: a row's span and its times before now.
function timelineTitle(t, px, py) {
  const g = t.geometry;
  if (!g) return '';
  const ms = g.nowMs - g.windowMs + px / g.w * g.windowMs;
  const ago = (v) => `${((g.nowMs - v) / 1000).toFixed(0)} s ago`;
  for (const row of g.rows) {
    if (py < row.y - 1 || py > row.y + 6) continue;
    for (const [s, e] of row.spans)
      if (ms >= s - g.windowMs / g.w * 2 && ms <= (e === null ? g.nowMs : e) + g.windowMs / g.w * 2)
        return `${row.name}: from ${ago(s)} ${e === null ? 'until now' : 'to ' + ago(e)}`;
  }
  return 'connected (green), motion (orange), gaps in the frames (red), scenario faults below them; the last minutes';
}

function toggleZoom(id) {
  const zoom = $('#zoom');
  if (zoomed !== null) {
    const t = tiles.get(zoomed);
    if (t) t.placeholder.replaceWith(t.root);
    zoomed = null;
    zoom.hidden = true;
    tellShown();
    return;
  }
  const t = tiles.get(id);
  if (!t) return;
  t.placeholder = el('div', 'tile');
  t.root.replaceWith(t.placeholder);
  zoom.appendChild(t.root);
  zoom.hidden = false;
  zoomed = id;
  tellShown();
  drawTimeline(t, t.lastInput, lastState);
}
$('#zoom').addEventListener('click', (e) => { if (e.target === $('#zoom')) toggleZoom(); });
document.addEventListener('keydown', (e) => { if (e.key === 'Escape' && zoomed !== null) toggleZoom(); });
let sizeChosen = false;
let tileCount = 0;
$('#tileSize').addEventListener('input', (e) => {
  sizeChosen = true;
  document.documentElement.style.setProperty('--tile', e.target.value + 'px');
});
// Until the slider is moved, tiles are as large as lets every one of them fit the window.
const TILE_GAP = 6, TILE_BORDER = 4;
function fitTiles(count) {
  tileCount = count;
  if (sizeChosen || !count) return;
  const box = $('#tiles');
  const width = box.clientWidth;
  const top = box.getBoundingClientRect().top + window.scrollY;
  const height = Math.max(120, window.innerHeight - top - 8);
  let best = 80;
  for (let cols = 1; cols <= count; cols++) {
    const w = Math.floor((width - TILE_GAP * (cols - 1)) / cols);
    const rows = Math.ceil(count / cols);
    const h = (w - TILE_BORDER) * 3 / 4 + TILE_BORDER;
    if (rows * h + TILE_GAP * (rows - 1) <= height) best = Math.max(best, w);
  }
  // When they cannot all fit (a phone), three to a row and the page scrolls.
  if (best === 80) best = Math.floor((width - 2 * TILE_GAP) / 3);
  const size = Math.max(80, Math.min(480, best));
  document.documentElement.style.setProperty('--tile', size + 'px');
  $('#tileSize').value = size;
}
window.addEventListener('resize', () => fitTiles(tileCount));

function stat(label, value) {
  const s = el('span');
  s.append(label + ' ', el('b', null, value));
  return s;
}

// The last minutes of an input, newest on the right, with a scale of minutes (or seconds) before now.
function drawTimeline(t, input, state) {
  if (!input || !state) return;
  const c = t.timeline;
  if (!c.clientWidth) return;
  const w = c.clientWidth, h = 36;
  if (c.width !== w) { c.width = w; c.height = h; }
  const g = c.getContext('2d');
  g.clearRect(0, 0, w, h);
  const nowMs = state.t * 1000;
  const windowMs = Math.min(180000, Math.max(20000, nowMs));
  const x = (ms) => (ms - (nowMs - windowMs)) / windowMs * w;
  const tl = input.timeline || {};
  const rows = [{ name: LEGEND[0][0], spans: tl.c || [], colour: LEGEND[0][1], y: 0 },
                { name: LEGEND[1][0], spans: tl.m || [], colour: LEGEND[1][1], y: 6 },
                { name: LEGEND[2][0], spans: tl.g || [], colour: LEGEND[2][1], y: 12 }];
  const kinds = Object.keys(tl.fk || {}).sort();
  if (kinds.length) {
    for (const k of kinds) {
      const f = FAULT_KINDS[k] || { colour: LEGEND[3][1], name: k };
      rows.push({ name: 'fault: ' + f.name, spans: tl.fk[k], colour: f.colour, stripes: f.stripes, y: 18 });
    }
  } else {
    rows.push({ name: LEGEND[3][0], spans: tl.f || [], colour: LEGEND[3][1], y: 18 });
  }
  for (const row of rows) {
    g.fillStyle = row.colour;
    for (const [s, e] of row.spans) {
      const x0 = Math.max(0, x(s)), x1 = Math.min(w, x(e === null ? nowMs : e));
      if (x1 <= x0) continue;
      if (!row.stripes) { g.fillRect(x0, row.y, Math.max(1, x1 - x0), 5); continue; }
      for (let sx = Math.floor(x0); sx < x1; sx += 3) g.fillRect(sx, row.y, 2, 5);
    }
  }
  t.geometry = { w, nowMs, windowMs, rows };
  setLegend(t, kinds);
  const stepMs = windowMs > 90000 ? 60000 : windowMs > 40000 ? 20000 : 5000;
  g.fillStyle = '#8b949e';
  g.strokeStyle = '#30363d';
  g.font = '9px system-ui, sans-serif';
  g.textBaseline = 'bottom';
  for (let ago = 0; ago <= windowMs; ago += stepMs) {
    const px = Math.round(x(nowMs - ago)) - 0.5;
    g.beginPath(); g.moveTo(px, 0); g.lineTo(px, 24); g.stroke();
    const label = ago === 0 ? 'now' : stepMs >= 60000 ? `−${ago / 60000} min` : `−${ago / 1000} s`;
    g.textAlign = ago === 0 ? 'right' : px < 30 ? 'left' : 'center';
    g.fillText(label, Math.min(w, Math.max(0, px)), h);
  }
}

function updateTile(t, input, state) {
  t.lastInput = input;
  t.name.textContent = input.name || '(no name)';
  t.root.title = `${input.name} · device ${input.device} · ${input.audio ? 'audio' : 'video'} input ${input.input}`;
  t.where.textContent = `device ${input.device} · ${input.audio ? 'audio' : 'video'} input ${input.input}`;
  // Once the run is over nothing arrives: the rates are 0 and nothing is receiving.
  const fps = state.ended ? 0 : input.fps;
  const kbps = state.ended ? 0 : input.kbps;
  if (input.rtsp) {
    if (!t.rtsp) {
      t.rtsp = el('div', 'where rtsp');
      t.rtsp.addEventListener('click', (e) => e.stopPropagation());
      t.where.after(t.rtsp);
    }
    t.rtsp.textContent = input.rtsp;
    t.rtsp.title = 'RTSP URL of this camera' + (input.audio ? ' (this audio input is its second track)' : '');
  }
  if (input.audio) {
    // Audio inputs have no alarms of their own: they are live while their frames come.
    const on = state.ended ? -1 : fps > 0 ? 1 : input.frames > 0 ? 0 : -1;
    t.connected.dataset.on = on;
    t.connected.textContent = state.ended ? 'ended' : fps > 0 ? 'receiving' : input.frames > 0 ? 'silent' : 'not heard';
  } else {
    t.connected.dataset.on = input.connected;
    t.connected.textContent = input.connected === 1 ? 'connected' : input.connected === 0 ? 'disconnected' : 'not heard';
  }
  t.connected.title = t.connected.textContent;
  if (t.motion) {
    const before = t.motion.dataset.on;
    const now = String(input.motion);
    if (before !== now) {
      t.motion.dataset.on = now;
      if (before !== undefined || input.motion === 1)
        motionChanges.push({ id: input.id, on: input.motion === 1, at: Date.now(), alarmAt: input.motionAt || 0,
                             stateAt: state.wall });
    }
    // A camera that is not connected has no motion to show.
    const off = input.connected !== 1;
    t.motion.classList.toggle('off', off);
    t.root.classList.toggle('motion', input.motion === 1 && !off);
    t.motion.textContent = off ? 'no motion (not connected)' : input.motion === 1 ? 'motion' : 'still';
    t.motion.title = t.motion.textContent;
  }
  t.fps.textContent = fmt(fps, input.audio ? 0 : 1);
  t.fps.title = 'frames per second';
  t.stats.replaceChildren(
    stat('fps', fmt(fps, 1)),
    stat('kbit/s', fmt(kbps, 0)),
    stat('late p99', fmt(input.p99, 1) + ' ms'),
    stat('frames', String(input.frames)),
    ...(input.fault ? [stat('fault', input.fault)] : []),
    ...(input.fleet ? [stat('fleet', input.fleet)] : []));
  t.stats.dataset.frames = input.frames;
  if (input.audio) {
    t.stats.append(stat('Hz', String(input.rate)));
    // A silent or disconnected input's meter falls to nothing.
    const db = fps > 0 ? input.level : undefined;
    const pct = db === undefined ? 0 : Math.max(0, Math.min(100, (db + 60) / 60 * 100));
    t.meterBar.style.width = pct + '%';
    t.levelText.textContent = input.level === undefined ? 'level – (not decoded for this standard)'
      : db === undefined ? 'level – (nothing arriving)' : `level ${db.toFixed(1)} dBFS`;
    t.meter.dataset.level = db === undefined ? '' : db;
  } else {
    const p = pictures.get(input.id);
    if (p && t.img.dataset.seq !== String(p.seq)) {
      t.img.src = p.url;
      t.img.dataset.seq = p.seq;
      t.img.hidden = false;
      t.none.hidden = true;
    } else if (!p) {
      // The reason the terminal gives for an input that is not replayed.
      t.none.textContent = input.reason || 'waiting for a picture';
      t.none.classList.toggle('why', !!input.reason);
    }
  }
  if (zoomed === input.id || t.root.matches(':hover')) drawTimeline(t, input, state);
}

// Lateness bins of 1-2-5 steps of milliseconds: equal widths on a log scale, each labelled by its upper edge.
const LATE_EDGES = [];
for (let decade = 0.001; decade < 1e5; decade *= 10)
  for (const m of [1, 2, 5]) LATE_EDGES.push(Number((decade * m).toPrecision(1)));
function edgeText(ms) {
  return ms >= 1000 ? `${ms / 1000} s` : ms >= 1 ? `${ms} ms` : `${Number((ms * 1000).toPrecision(1))} µs`;
}
// Each bucket of the server's histogram (its upper value in ms, its count) counted in the bin holding it.
function lateBins(buckets) {
  const counts = new Array(LATE_EDGES.length).fill(0);
  for (const [ms, n] of buckets) {
    let i = LATE_EDGES.findIndex((e) => ms <= e);
    if (i < 0) i = LATE_EDGES.length - 1;
    counts[i] += n;
  }
  let first = counts.findIndex((n) => n > 0), last = counts.length - 1 - [...counts].reverse().findIndex((n) => n > 0);
  if (first < 0) { first = LATE_EDGES.indexOf(0.01); last = LATE_EDGES.indexOf(10); }
  first = Math.max(0, first - 1);
  last = Math.min(counts.length - 1, Math.max(last + 1, first + 4));
  const xs = [], ys = [];
  for (let i = first; i <= last; i++) { xs.push(i); ys.push(counts[i]); }
  return [xs, ys];
}
// Room for the widest label of a y axis, so that large counts are not cut.
function axisSize(u, values) {
  if (!values) return 40;
  const g = u.ctx;
  g.save();
  g.font = u.axes[1].font ? u.axes[1].font[0] : '12px system-ui';
  const widest = Math.max(...values.map((v) => g.measureText(String(v)).width));
  g.restore();
  return Math.ceil(widest / devicePixelRatio) + 18;
}

function makeCharts() {
  const yAxis = { stroke: '#8b949e', grid: { stroke: '#30363d' }, size: axisSize };
  const common = { width: 400, height: 200, legend: { show: false } };
  fpsPlot = new uPlot(Object.assign({}, common, {
    scales: { x: { time: false } },
    axes: [{ stroke: '#8b949e', grid: { stroke: '#30363d' }, label: 'seconds since the start', labelSize: 16 },
           Object.assign({ label: 'frames/s', labelSize: 16 }, yAxis)],
    series: [{ label: 's' }, { label: 'frames/s', stroke: '#2da44e', width: 2, fill: '#2da44e33' }],
  }), [[], []], $('#fpsChart'));
  latePlot = new uPlot(Object.assign({}, common, {
    scales: { x: { time: false, range: (u, min, max) => [min - 0.5, max + 0.5] } },
    axes: [{ stroke: '#8b949e', grid: { show: false }, label: 'lateness, at most (bins of 1-2-5 steps)',
             labelSize: 16,
             splits: (u) => (u.data[0] || []).slice(),
             values: (u, splits) => {
               // Every edge when the labels fit, else only the decades.
               const room = u.bbox.width / devicePixelRatio / Math.max(1, splits.length);
               return splits.map((i) => room >= 44 || i % 3 === 0 ? edgeText(LATE_EDGES[i]) : '');
             } },
           Object.assign({ label: 'frames', labelSize: 16 }, yAxis)],
    series: [{ label: 'bin' }, { label: 'frames', stroke: '#1f6feb', fill: '#1f6feb88',
                                 paths: uPlot.paths.bars({ size: [0.9, 60] }) }],
  }), [[], []], $('#lateChart'));
  const fit = () => {
    for (const [plot, sel] of [[fpsPlot, '#fpsChart'], [latePlot, '#lateChart']])
      plot.setSize({ width: Math.max(150, $(sel).clientWidth), height: 200 });
  };
  window.addEventListener('resize', fit);
  fit();
}

function updateCharts(state) {
  if (!fpsPlot && window.uPlot) makeCharts();
  if (!fpsPlot) return;
  fpsPlot.setData([state.fps.map((p) => p[0]), state.fps.map((p) => p[1])]);
  const bins = lateBins(state.lateness);
  latePlot.setData(bins);
  window.camreplayView.lateBins = bins[0].map((i, k) => ({ upToMs: LATE_EDGES[i], frames: bins[1][k] }));
}

function updateRecordings(state) {
  const box = $('#recordings');
  if (box.childElementCount === state.recordings.length) return;
  box.replaceChildren();
  state.recordings.forEach((path, i) => {
    const fig = el('figure');
    const img = el('img');
    img.src = `recordings/${i}.svg`;
    img.alt = `picture of ${path}`;
    fig.append(img, el('figcaption', 'where', path));
    box.appendChild(fig);
  });
}

function setStatus(text, kind) {
  const status = $('#status');
  status.textContent = text;
  status.className = 'status ' + kind;
  status.dataset.state = kind;
  if (kind === 'ended') status.dataset.ended = '1';
  document.body.classList.toggle('lost', kind === 'lost');
}

function onState(state) {
  lastState = state;
  window.camreplayView.states++;
  window.camreplayView.shown = state.shown;
  const seen = new Set();
  const box = $('#tiles');
  let previous = null;
  for (const input of state.inputs) {
    seen.add(input.id);
    let t = tiles.get(input.id);
    if (!t) {
      t = makeTile(input);
      tiles.set(input.id, t);
    }
    if (zoomed !== input.id) {
      const after = previous ? previous.nextSibling : box.firstChild;
      if (t.root !== after) box.insertBefore(t.root, after);
      previous = t.root;
    }
    updateTile(t, input, state);
  }
  for (const [id, t] of tiles)
    if (!seen.has(id)) {
      viewport.unobserve(t.root);
      inView.delete(id);
      t.root.remove();
      tiles.delete(id);
    }
  if (state.inputs.length !== tileCount) fitTiles(state.inputs.length);
  const video = state.inputs.filter((i) => !i.audio).length;
  const fps = state.ended || !state.fps.length ? 0 : state.fps[state.fps.length - 1][1];
  $('#summary').textContent = `${video} video, ${state.inputs.length - video} audio inputs · ${fps.toFixed(0)} frames/s · ` +
    `${state.viewers} viewer${state.viewers === 1 ? '' : 's'}` +
    (state.shown < video ? ` · pictures of the ${state.shown} on screen` : '') + (state.keysOnly ? ' · pictures from key frames only (busy)' : '');
  if (state.ended) setStatus(`run ended after ${state.t.toFixed(1)} s`, 'ended');
  else setStatus(`running ${state.t.toFixed(0)} s`, 'running');
  updateCharts(state);
  updateRecordings(state);
}

function onPicture(data) {
  const a = data.indexOf(' '), b = data.indexOf(' ', a + 1);
  const id = Number(data.slice(0, a)), seq = Number(data.slice(a + 1, b));
  pictures.set(id, { seq, url: 'data:image/jpeg;base64,' + data.slice(b + 1) });
  window.camreplayView.pictures++;
  window.camreplayView.pictureCounts[id] = (window.camreplayView.pictureCounts[id] || 0) + 1;
}

const SEVERITY = [[100, 'critical'], [75, 'error'], [50, 'warning'], [25, 'verbose'], [0, 'debug']];
function onLog(lines) {
  const body = $('#logs tbody');
  for (const l of lines) {
    const word = (SEVERITY.find(([min]) => l.severity >= min) || [0, 'debug'])[1];
    const row = el('tr');
    row.append(el('td', 'where', l.t.toFixed(1) + ' s'), el('td', 'sev sev-' + word, word), el('td', null, l.text));
    body.appendChild(row);
  }
  while (body.childElementCount > 200) body.firstChild.remove();
}

// States come four times a second; this long without one and the host is taken for gone.
const SILENCE_MS = 4000;
const RETRY_MS = 3000;
let source = null, lastMessageAt = 0, retryTimer = null;

function retryLater() {
  clearTimeout(retryTimer);
  retryTimer = setTimeout(reconnect, RETRY_MS);
}

function lost() {
  if (source) { source.close(); source = null; }
  setStatus('connection to camreplay host lost, retrying', 'lost');
  retryLater();
}

// Why the stream was refused: too many viewers, or no host there at all.
async function reconnect() {
  try {
    const r = await fetch('viewers', { cache: 'no-store' });
    const v = await r.json();
    if (v.viewers >= v.max) {
      setStatus(`too many viewers (${v.max}), retrying`, 'busy');
      retryLater();
      return;
    }
    connect();
  } catch (e) {
    lost();
  }
}

function connect() {
  viewerToken = null;
  source = new EventSource('events');
  lastMessageAt = Date.now();
  const heard = () => { lastMessageAt = Date.now(); };
  source.addEventListener('viewer', (e) => {
    heard();
    viewerToken = e.data;
    shownSent = null;
    tellShown();
  });
  source.addEventListener('picture', (e) => { heard(); onPicture(e.data); });
  source.addEventListener('log', (e) => { heard(); onLog(JSON.parse(e.data)); });
  source.addEventListener('report', (e) => { heard(); $('#report').textContent = JSON.parse(e.data); });
  source.addEventListener('state', (e) => {
    heard();
    const state = JSON.parse(e.data);
    onState(state);
    if (state.ended) { ended = true; source.close(); source = null; }
  });
  source.onerror = () => {
    if (ended || !source) return;
    source.close();
    source = null;
    // A refusal (too many viewers) closes the stream; a host that is gone breaks it.
    reconnect();
  };
}
setInterval(() => {
  if (!ended && source && Date.now() - lastMessageAt > SILENCE_MS) lost();
}, 1000);
connect();
