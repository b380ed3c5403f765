// The live view of a `camreplay host` run: one tile per input, timelines, charts,
// the plug-in's log and its last report, all from the server's event stream.
'use strict';

const tiles = new Map();        // input id -> tile elements
const pictures = new Map();     // input id -> latest picture (data URL)
const motionChanges = [];       // for people and tests: when each motion badge changed
window.camreplayView = { motionChanges, states: 0, pictures: 0 };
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

function makeTile(input) {
  const t = { root: el('div', 'tile' + (input.audio ? ' audio' : '')) };
  t.root.dataset.id = input.id;
  t.frame = el('div', 'frame');
  if (input.audio) {
    t.meter = el('div', 'meter');
    t.meterBar = el('div');
    t.meter.appendChild(t.meterBar);
    t.levelText = el('div', 'where', 'level –');
    t.frame.append(t.meter, t.levelText);
  } else {
    t.img = el('img', 'picture');
    t.img.alt = input.name;
    t.img.hidden = true;
    t.none = el('div', 'nopicture', 'waiting for a picture');
    t.frame.append(t.img, t.none);
  }
  const info = el('div', 'info');
  t.name = el('div', 'name');
  t.where = el('div', 'where');
  const badges = el('div', 'badges');
  t.connected = el('span', 'badge connected', 'connected');
  badges.appendChild(t.connected);
  if (!input.audio) {
    t.motion = el('span', 'badge motion', 'motion');
    badges.appendChild(t.motion);
  }
  t.stats = el('div', 'stats');
  t.timeline = el('canvas', 'timeline');
  t.timeline.title = 'connected (green), motion (orange), gaps in the frames (red), scenario faults (purple); ' +
    'the last minutes';
  info.append(t.name, t.where, badges, t.stats);
  t.root.append(t.frame, info, t.timeline);
  t.root.addEventListener('click', () => toggleZoom(input.id));
  return t;
}

function toggleZoom(id) {
  const zoom = $('#zoom');
  if (zoomed !== null) {
    const t = tiles.get(zoomed);
    if (t) t.placeholder.replaceWith(t.root);
    zoomed = null;
    zoom.hidden = true;
    return;
  }
  const t = tiles.get(id);
  if (!t) return;
  t.placeholder = el('div', 'tile');
  t.root.replaceWith(t.placeholder);
  zoom.appendChild(t.root);
  zoom.hidden = false;
  zoomed = id;
  drawTimeline(t, t.lastInput, lastState);
}
$('#zoom').addEventListener('click', (e) => { if (e.target === $('#zoom')) toggleZoom(); });
document.addEventListener('keydown', (e) => { if (e.key === 'Escape' && zoomed !== null) toggleZoom(); });
let sizeChosen = false;
$('#tileSize').addEventListener('input', (e) => {
  sizeChosen = true;
  document.documentElement.style.setProperty('--tile', e.target.value + 'px');
});
// Until the slider is moved, the more tiles the smaller each, so that a wall of 64 fits a screen.
function fitTiles(count) {
  if (sizeChosen) return;
  const size = count <= 4 ? 360 : count <= 9 ? 300 : count <= 16 ? 240 : count <= 36 ? 180 : 140;
  document.documentElement.style.setProperty('--tile', size + 'px');
  $('#tileSize').value = size;
}

function stat(label, value) {
  const s = el('span');
  s.append(label + ' ', el('b', null, value));
  return s;
}

function drawTimeline(t, input, state) {
  if (!input || !state) return;
  const c = t.timeline;
  const w = Math.max(50, c.clientWidth), h = 24;
  if (c.width !== w) { c.width = w; c.height = h; }
  const g = c.getContext('2d');
  g.clearRect(0, 0, w, h);
  const nowMs = state.t * 1000;
  const windowMs = Math.min(180000, Math.max(20000, nowMs));
  const x = (ms) => (ms - (nowMs - windowMs)) / windowMs * w;
  const rows = [['c', '#2da44e', 0], ['m', '#f0a020', 6], ['g', '#d1242f', 12], ['f', '#8250df', 18]];
  const tl = input.timeline || {};
  for (const [key, colour, y] of rows) {
    g.fillStyle = colour;
    for (const [s, e] of tl[key] || []) {
      const x0 = Math.max(0, x(s)), x1 = Math.min(w, x(e === null ? nowMs : e));
      if (x1 > x0) g.fillRect(x0, y, Math.max(1, x1 - x0), 5);
    }
  }
}

function updateTile(t, input, state) {
  t.lastInput = input;
  t.name.textContent = input.name || '(no name)';
  t.where.textContent = `device ${input.device} · ${input.audio ? 'audio' : 'video'} input ${input.input}`;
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
    t.connected.dataset.on = input.fps > 0 ? 1 : input.frames > 0 ? 0 : -1;
    t.connected.textContent = input.fps > 0 ? 'receiving' : input.frames > 0 ? 'silent' : 'not heard';
  } else {
    t.connected.dataset.on = input.connected;
    t.connected.textContent = input.connected === 1 ? 'connected' : input.connected === 0 ? 'disconnected' : 'not heard';
  }
  if (t.motion) {
    const before = t.motion.dataset.on;
    const now = String(input.motion);
    if (before !== now) {
      t.motion.dataset.on = now;
      t.root.classList.toggle('motion', input.motion === 1);
      if (before !== undefined || input.motion === 1)
        motionChanges.push({ id: input.id, on: input.motion === 1, at: Date.now(), alarmAt: input.motionAt || 0,
                             stateAt: state.wall });
    }
    t.motion.textContent = input.motion === 1 ? 'motion' : 'still';
  }
  t.stats.replaceChildren(
    stat('fps', fmt(input.fps, 1)),
    stat('kbit/s', fmt(input.kbps, 0)),
    stat('late p99', fmt(input.p99, 1) + ' ms'),
    stat('frames', String(input.frames)),
    ...(input.fault ? [stat('fault', input.fault)] : []));
  t.stats.dataset.frames = input.frames;
  if (input.audio) {
    t.stats.append(stat('Hz', String(input.rate)));
    const db = input.level;
    const pct = db === undefined ? 0 : Math.max(0, Math.min(100, (db + 60) / 60 * 100));
    t.meterBar.style.width = pct + '%';
    t.levelText.textContent = db === undefined ? 'level – (not decoded for this standard)' : `level ${db.toFixed(1)} dBFS`;
    t.meter.dataset.level = db === undefined ? '' : db;
  } else {
    const p = pictures.get(input.id);
    if (p && t.img.dataset.seq !== String(p.seq)) {
      t.img.src = p.url;
      t.img.dataset.seq = p.seq;
      t.img.hidden = false;
      t.none.hidden = true;
    }
  }
  drawTimeline(t, input, state);
}

function makeCharts() {
  const common = { width: 400, height: 200, legend: { show: false },
                   axes: [{ stroke: '#8b949e', grid: { stroke: '#30363d' } },
                          { stroke: '#8b949e', grid: { stroke: '#30363d' } }] };
  fpsPlot = new uPlot(Object.assign({}, common, {
    scales: { x: { time: false } },
    series: [{ label: 's' }, { label: 'frames/s', stroke: '#2da44e', width: 2, fill: '#2da44e33' }],
  }), [[], []], $('#fpsChart'));
  let labels = [];
  latePlot = new uPlot(Object.assign({}, common, {
    scales: { x: { time: false } },
    axes: [{ stroke: '#8b949e', grid: { show: false },
             values: (u, splits) => splits.map((i) => labels[Math.round(i)] === undefined ? '' : labels[Math.round(i)] + ' ms') },
           { stroke: '#8b949e', grid: { stroke: '#30363d' } }],
    series: [{ label: 'ms' }, { label: 'frames', stroke: '#1f6feb', fill: '#1f6feb88',
                                paths: uPlot.paths.bars({ size: [0.9, 40] }) }],
  }), [[], []], $('#lateChart'));
  latePlot.setLabels = (l) => { labels = l; };
  const fit = () => {
    for (const [plot, sel] of [[fpsPlot, '#fpsChart'], [latePlot, '#lateChart']])
      plot.setSize({ width: Math.max(200, $(sel).clientWidth), height: 200 });
  };
  window.addEventListener('resize', fit);
  fit();
}

function updateCharts(state) {
  if (!fpsPlot && window.uPlot) makeCharts();
  if (!fpsPlot) return;
  fpsPlot.setData([state.fps.map((p) => p[0]), state.fps.map((p) => p[1])]);
  latePlot.setLabels(state.lateness.map((b) => b[0] < 10 ? b[0].toFixed(2) : b[0].toFixed(0)));
  latePlot.setData([state.lateness.map((b, i) => i), state.lateness.map((b) => b[1])]);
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

function onState(state) {
  lastState = state;
  window.camreplayView.states++;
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
    if (!seen.has(id)) { t.root.remove(); tiles.delete(id); }
  fitTiles(state.inputs.length);
  const video = state.inputs.filter((i) => !i.audio).length;
  const fps = state.fps.length ? state.fps[state.fps.length - 1][1] : 0;
  $('#summary').textContent = `${video} video, ${state.inputs.length - video} audio inputs · ${fps.toFixed(0)} frames/s · ` +
    `${state.viewers} viewer${state.viewers === 1 ? '' : 's'}` + (state.keysOnly ? ' · pictures from key frames only (busy)' : '');
  const status = $('#status');
  if (state.ended) {
    status.textContent = `run ended after ${state.t.toFixed(1)} s`;
    status.className = 'status ended';
    status.dataset.ended = '1';
  } else {
    status.textContent = `running ${state.t.toFixed(0)} s`;
    status.className = 'status running';
  }
  updateCharts(state);
  updateRecordings(state);
}

function onPicture(data) {
  const a = data.indexOf(' '), b = data.indexOf(' ', a + 1);
  const id = Number(data.slice(0, a)), seq = Number(data.slice(a + 1, b));
  pictures.set(id, { seq, url: 'data:image/jpeg;base64,' + data.slice(b + 1) });
  window.camreplayView.pictures++;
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

function connect() {
  const source = new EventSource('events');
  source.addEventListener('picture', (e) => onPicture(e.data));
  source.addEventListener('log', (e) => onLog(JSON.parse(e.data)));
  source.addEventListener('report', (e) => { $('#report').textContent = JSON.parse(e.data); });
  source.addEventListener('state', (e) => {
    const state = JSON.parse(e.data);
    onState(state);
    if (state.ended) { ended = true; source.close(); }
  });
  source.onerror = () => {
    if (ended) return;
    // The run is over when the server is gone; the page keeps what it last showed.
    if (source.readyState === EventSource.CLOSED) {
      const status = $('#status');
      status.textContent = 'the run has ended (the view is gone)';
      status.className = 'status ended';
      status.dataset.ended = '1';
    }
  };
}
connect();
