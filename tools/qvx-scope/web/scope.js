// The live scope page: one WebSocket to the server, frames painted at most
// once per animation frame (stale ones dropped), controls sent as intents
// and shown only as the server reports them applied. Zoomed, the screen
// shows the full record of the newest frame it could fetch, one request at
// a time.
import { MEASUREMENTS, measureText, parseFrame, si } from './frame.js';
import { drawScreen, drawSpectrum } from './draw.js';
import { RECORD_MAGIC, boundsOf, clampView, parseRecord, zoomStep } from './zoom.js';

const $ = (id) => document.getElementById(id);
const token = new URLSearchParams(location.search).get('token');
const withToken = (path) => (token ? `${path}${path.includes('?') ? '&' : '?'}token=${encodeURIComponent(token)}` : path);

// records: zoomed views painted from a full record; recordMs: request to
// arrival of the last few.
const stats = { framesPainted: 0, waveforms: 0, lastSeq: 0, latencyMs: 0, latencies: [], records: 0, recordMs: [] };
window.qvxStats = stats;

// View preferences stay in this browser; instrument settings come from the server.
const PREFS_KEY = 'qvx.view';
const prefs = Object.assign(
  { measures: [[0, 2], [0, 2]], fft: false, fftChannel: 0, fftWindow: 'hann', fftCentre: 0, fftSpan: 0, cursorMode: 'off', cursorChannel: 0 },
  JSON.parse(localStorage.getItem(PREFS_KEY) || '{}'),
);
const savePrefs = () => localStorage.setItem(PREFS_KEY, JSON.stringify(prefs));

let ws = null;
let hello = null;
let state = null;
let frame = null;
let pending = null; // newest frame not yet painted
let paintQueued = false; // one paint per animation frame at most
let spectrum = null;
let spectrumWanted = false;
let nextId = 1;
let drag = null;
const cursors = { mode: prefs.cursorMode, x: [0.3, 0.7], y: [0.4, 0.6] };
// Zoom: the window {t0, span} in seconds from the trigger (null: the
// screen's own), the frame and record it shows, the request in flight.
let zoom = null;
let shown = null;
let zoomFresh = false; // a record not yet painted
let asked = null; // {id, seq, frame, at}
let latest = null; // the newest frame received
const RECORD_TIMEOUT_MS = 2000; // a reply this late is given up on
const RECORD_INTERVAL_MS = 16; // at most about 60 requests a second, well inside the server's budget
let lastAskAt = -Infinity;
let askTimer = null;

// Drops the zoom view's record and its request: a paint already queued for
// the record then paints nothing.
function forgetRecord() {
  shown = asked = null;
  zoomFresh = false;
}
const rate = { t: performance.now(), seq: 0, paints: 0, wfm: 0, fps: 0 };

function send(message) {
  if (!ws || ws.readyState !== WebSocket.OPEN) {
    note('not connected to the server');
    return;
  }
  message.id = nextId++;
  ws.send(JSON.stringify(message));
}
const set = (key, value) => send({ type: 'set', key, value });

function note(text) {
  $('message').textContent = text;
}

function connect() {
  ws = new WebSocket(withToken(`ws://${location.host}/ws`));
  ws.binaryType = 'arraybuffer';
  ws.onmessage = (ev) => {
    if (typeof ev.data === 'string') return onText(JSON.parse(ev.data));
    if (ev.data.byteLength >= 4 && new DataView(ev.data).getUint32(0, true) === RECORD_MAGIC) return onRecord(parseRecord(ev.data));
    const f = parseFrame(ev.data);
    if (!f) return;
    stats.waveforms++;
    latest = f;
    if (zoom) return askRecord();
    pending = f;
    schedulePaint();
  };
  ws.onopen = () => note('');
  ws.onclose = () => {
    showConnection(false, 'no connection to the server; retrying');
    setTimeout(connect, 1000);
  };
}

function schedulePaint() {
  if (!paintQueued) {
    paintQueued = true;
    requestAnimationFrame(paint);
  }
}

// Asks for the newest frame's record unless a request is in flight or the
// view has that frame already. A record that comes before the last one is
// painted replaces it, as frames do.
function askRecord() {
  if (!zoom || !latest || (shown && shown.frame.seq >= latest.seq)) return;
  const now = performance.now();
  if (asked && now - asked.at < RECORD_TIMEOUT_MS) return;
  const wait = lastAskAt + RECORD_INTERVAL_MS - now;
  if (wait > 0) {
    if (!askTimer) askTimer = setTimeout(() => { askTimer = null; askRecord(); }, wait);
    return;
  }
  const m = { type: 'record', seq: latest.seq };
  send(m);
  lastAskAt = now;
  asked = m.id ? { id: m.id, seq: latest.seq, frame: latest, at: now } : null;
}

// A record is shown only as the answer to the request in flight, for the
// frame it was asked for: late, stray or malformed ones are dropped.
function onRecord(r) {
  if (!r || !zoom || !asked || r.seq !== asked.seq || r.length !== asked.frame.recordLength) return;
  shown = { frame: asked.frame, record: r };
  stats.recordMs.push(performance.now() - asked.at);
  if (stats.recordMs.length > 2000) stats.recordMs.splice(0, 1000);
  asked = null;
  zoom = clampView(zoom, boundsOf(r.x0, r.dx, r.length));
  zoomFresh = true;
  stats.records++;
  schedulePaint();
  askRecord();
}

function onText(m) {
  if (m.type === 'hello') {
    hello = m;
    // A new connection may number its frames anew.
    forgetRecord();
    fillChoices();
    onState(m.state);
  } else if (m.type === 'state') {
    onState(m);
  } else if (m.type === 'error' && asked && m.id === asked.id) {
    asked = null; // the frame is gone; the next one is asked for
  } else if (m.type === 'error') {
    note(`refused: ${m.reason}`);
  } else if (m.type === 'reply') {
    note('');
  } else if (m.type === 'spectrum') {
    spectrum = m;
    spectrumWanted = false;
    paintSpectrum();
  }
}

function showConnection(ok, text) {
  const c = $('connection');
  c.textContent = text;
  c.className = ok ? 'good' : 'bad';
}

const TRIGGER_TEXT = { trigd: "Trig'd", auto: 'Auto', stop: 'Stop', wait: 'Wait' };

function onState(s) {
  state = s;
  showConnection(s.connected, s.connected ? `connected qvx-${s.device}` : `disconnected: ${s.detail}`);
  $('trigger-status').textContent = TRIGGER_TEXT[s.trigger_status] || s.trigger_status;
  const dev = $('device');
  dev.replaceChildren(...[...new Set([...s.devices, s.device])].sort().map((d) => new Option(`qvx-${d}`, d)));
  dev.value = s.device;
  const st = s.settings;
  st.channels.forEach((c, i) => {
    const p = `ch${i + 1}`;
    $(`${p}-enabled`).checked = c.enabled;
    $(`${p}-vdiv`).value = String(c.volts_per_div);
    $(`${p}-coupling`).value = c.coupling;
    if (document.activeElement !== $(`${p}-offset`)) $(`${p}-offset`).value = c.offset.toFixed(4);
  });
  $('tdiv').value = String(st.time_per_div);
  $('hpos').value = Math.round(st.trigger.position * 100);
  $('trig-source').value = st.trigger.source;
  $('trig-slope').value = st.trigger.slope;
  if (document.activeElement !== $('trig-level')) $('trig-level').value = st.trigger.level.toFixed(3);
  $('sweep').value = st.sweep;
  $('run').textContent = s.run === 'stop' ? 'Run' : 'Stop';
  paintNow();
}

function fillChoices() {
  for (const p of ['ch1', 'ch2']) {
    $(`${p}-vdiv`).replaceChildren(...hello.volts_per_div.map((v) => new Option(si(v, 'V/div', 3), String(v))));
  }
  $('tdiv').replaceChildren(...hello.time_bases.map((t) => new Option(si(t.time_per_div, 's/div', 3), String(t.time_per_div))));
}

function labels() {
  if (!state) return '';
  const st = state.settings;
  // A probe factor set by a remote client (SCPI, the bridge) is named; the
  // page's volts stay those at the instrument's input.
  const probe = (i) => {
    const f = state.probe ? state.probe[i] : 1;
    return f === 1 ? '' : ` probe ×${Number(f.toPrecision(4))}`;
  };
  const parts = st.channels.map((c, i) => (c.enabled ? `CH${i + 1} ${si(c.volts_per_div, 'V/div', 3)} ${c.coupling.toUpperCase()}${probe(i)}` : `CH${i + 1} off`));
  parts.push(si(st.time_per_div, 's/div', 3));
  if (frame) parts.push(`${si(1 / frame.dx, 'Sa/s', 3)}  ${frame.recordLength} pts`);
  const src = st.trigger.source.toUpperCase();
  parts.push(`Trig ${src} ${st.trigger.slope === 'rising' ? '↑' : '↓'} ${si(st.trigger.level, 'V', 3)}`);
  return parts.join('   ');
}

// The text around the screen changes slowly: refreshed a few times a second
// (and on every state or cursor change), not with every frame.
let textAt = 0;

function paintNow(text = true) {
  const z = zoom ? { view: zoom, record: shown && shown.record } : null;
  drawScreen($('screen'), { frame, settings: state && state.settings, cursors, drag, zoom: z });
  if (text) {
    const l = labels();
    if ($('labels').textContent !== l) $('labels').textContent = l;
    cursorReadout();
    showMeasurements();
    const zl = zoom ? `${si(zoom.span / 10, 's/div', 3)}, centre ${si(zoom.t0 + zoom.span / 2, 's', 4)} from the trigger` : 'off';
    if ($('zoom-label').textContent !== zl) $('zoom-label').textContent = zl;
  }
}

function paint() {
  paintQueued = false;
  const next = zoom ? (zoomFresh ? shown.frame : null) : pending;
  pending = null;
  zoomFresh = false;
  if (!next) return;
  frame = next;
  const t = performance.now();
  const text = t - textAt >= 250;
  if (text) textAt = t;
  paintNow(text);
  const now = Date.now();
  stats.framesPainted++;
  stats.lastSeq = frame.seq;
  stats.latencyMs = now - frame.captureMs;
  stats.latencies.push(stats.latencyMs);
  if (stats.latencies.length > 2000) stats.latencies.splice(0, 1000);
  rate.paints++;
  if (t - rate.t >= 1000) {
    rate.wfm = ((frame.seq - rate.seq) * 1000) / (t - rate.t);
    rate.fps = (rate.paints * 1000) / (t - rate.t);
    if (rate.seq === 0) rate.wfm = 0;
    rate.t = t;
    rate.seq = frame.seq;
    rate.paints = 0;
    $('rates').textContent = `${rate.wfm.toFixed(0)} WFM/s  ${rate.fps.toFixed(0)} fps`;
  }
  if (prefs.fft && !spectrumWanted) {
    spectrumWanted = true;
    send({ type: 'spectrum', channel: prefs.fftChannel, window: prefs.fftWindow });
  }
}

function showMeasurements() {
  const rows = [];
  for (let ch = 0; ch < 2; ch++) {
    const c = frame && frame.channels[ch];
    for (const m of prefs.measures[ch]) {
      const def = MEASUREMENTS.find((d) => d[0] === m);
      if (!def) continue;
      rows.push(`<tr class="ch${ch + 1}"><td>CH${ch + 1}</td><td>${def[1]}</td><td data-measure="${ch}-${m}">${c && c.captured ? measureText(c.measures[m], def[2]) : '—'}</td></tr>`);
    }
  }
  $('measurements').innerHTML = rows.join('');
}

function measureChoices() {
  const box = $('measure-choice');
  box.replaceChildren();
  box.style.gridTemplateRows = `repeat(${MEASUREMENTS.length}, auto)`;
  for (let ch = 0; ch < 2; ch++) {
    for (const [m, label] of MEASUREMENTS) {
      const l = document.createElement('label');
      const cb = document.createElement('input');
      cb.type = 'checkbox';
      cb.checked = prefs.measures[ch].includes(m);
      cb.onchange = () => {
        prefs.measures[ch] = cb.checked ? [...prefs.measures[ch], m] : prefs.measures[ch].filter((x) => x !== m);
        savePrefs();
        showMeasurements();
      };
      l.append(cb, `${ch + 1}:${label}`);
      box.append(l);
    }
  }
}

function cursorReadout() {
  const out = $('cursor-readout');
  if (!state || cursors.mode === 'off') {
    out.textContent = '';
    return;
  }
  if (cursors.mode === 'x') {
    const v = screenView();
    const [t1, t2] = cursors.x.map((x) => v.t0 + x * v.span);
    const dt = Math.abs(t2 - t1);
    out.textContent = `ΔT ${si(dt, 's')}  1/ΔT ${si(dt > 0 ? 1 / dt : NaN, 'Hz')}  (X1 ${si(t1, 's')}, X2 ${si(t2, 's')})`;
  } else {
    const vpd = state.settings.channels[prefs.cursorChannel].volts_per_div;
    const dv = Math.abs(cursors.y[1] - cursors.y[0]) * 8 * vpd;
    out.textContent = `ΔV ${si(dv, 'V')} (CH${prefs.cursorChannel + 1})`;
  }
}

// The time window on the screen, in seconds from the trigger.
function screenView() {
  if (zoom) return zoom;
  const span = 10 * (frame ? frame.timePerDiv : state.settings.time_per_div);
  return { t0: frame ? frame.tLeft : -state.settings.trigger.position * span, span };
}

// One zoom step around the fraction fx of the screen; from the screen's own
// window when not zoomed yet.
function zoomBy(dir, fx = 0.5) {
  const f = shown ? shown.frame : latest || frame;
  if (!f) return;
  const b = boundsOf(f.x0, f.dx, f.recordLength);
  const from = zoom || clampView(screenView(), b);
  const next = zoomStep(from, dir, fx, b);
  if (!zoom) forgetRecord();
  zoom = next;
  askRecord();
  paintNow();
}

function zoomFull() {
  if (!zoom) return;
  zoom = null;
  forgetRecord();
  if (latest) frame = latest;
  paintNow();
}

function paintSpectrum() {
  const r = drawSpectrum($('spectrum'), spectrum, { centre: prefs.fftCentre, span: prefs.fftSpan });
  if (!spectrum || !r) return;
  $('fft-labels').textContent = `CH${spectrum.channel + 1} ${spectrum.window}  ${r.label}`;
  $('fft-readout').textContent =
    `Window ${spectrum.window}, RBW ${si(spectrum.rbw_hz, 'Hz', 3)}\n` +
    (spectrum.peak_found ? `Peak ${si(spectrum.peak_hz, 'Hz')} at ${spectrum.peak_dbv.toFixed(1)} dBV` : 'No peak');
}

// Canvas coordinates of a mouse event.
function at(ev) {
  const c = $('screen');
  const r = c.getBoundingClientRect();
  return { x: ((ev.clientX - r.left) * c.width) / r.width, y: ((ev.clientY - r.top) * c.height) / r.height, w: c.width, h: c.height };
}

function grab(ev) {
  if (!state) return;
  const p = at(ev);
  const st = state.settings;
  if (p.x < 30) {
    let best = null;
    st.channels.forEach((c, ch) => {
      const d = Math.abs(p.h - c.offset * p.h - p.y);
      if (c.enabled && d < 20 && (!best || d < best.d)) best = { d, ch };
    });
    if (best) drag = { kind: 'offset', ch: best.ch, value: st.channels[best.ch].offset };
  } else if (p.x > p.w - 30) {
    drag = { kind: 'level', value: st.trigger.level };
  } else if (p.y < 20 && !zoom) {
    drag = { kind: 'position', value: st.trigger.position };
  } else if (cursors.mode !== 'off') {
    const list = cursors.mode === 'x' ? cursors.x : cursors.y;
    const v = cursors.mode === 'x' ? p.x / p.w : 1 - p.y / p.h;
    const i = Math.abs(list[0] - v) <= Math.abs(list[1] - v) ? 0 : 1;
    // Zoomed, a cursor is taken only near it: elsewhere the drag pans.
    const near = Math.abs(list[i] - v) * (cursors.mode === 'x' ? p.w : p.h) <= 12;
    if (!zoom || near) drag = { kind: 'cursor', i };
  }
  if (!drag && zoom) drag = { kind: 'pan', x: p.x, t0: zoom.t0 };
  if (drag) move(ev);
}

function move(ev) {
  if (!drag) return;
  const p = at(ev);
  const st = state.settings;
  const fy = Math.max(0, Math.min(1, 1 - p.y / p.h));
  const fx = Math.max(0, Math.min(1, p.x / p.w));
  if (drag.kind === 'offset') drag.value = Math.round(fy * 256) / 256;
  else if (drag.kind === 'position') drag.value = Math.round(fx * 100) / 100;
  else if (drag.kind === 'level') {
    const c = st.channels[st.trigger.source === 'ch2' ? 1 : 0];
    drag.value = (fy - c.offset) * 8 * c.volts_per_div;
  } else if (drag.kind === 'pan') {
    const f = shown ? shown.frame : latest;
    if (f) zoom = clampView({ t0: drag.t0 - ((p.x - drag.x) / p.w) * zoom.span, span: zoom.span }, boundsOf(f.x0, f.dx, f.recordLength));
  } else if (drag.kind === 'cursor') {
    (cursors.mode === 'x' ? cursors.x : cursors.y)[drag.i] = cursors.mode === 'x' ? fx : fy;
  }
  paintNow();
}

function release() {
  if (!drag) return;
  const d = drag;
  drag = null;
  if (d.kind === 'offset') set(`ch${d.ch + 1}.offset`, d.value);
  else if (d.kind === 'position') set('trigger.position', d.value);
  else if (d.kind === 'level') set('trigger.level', d.value);
  paintNow();
}

function wire() {
  $('run').onclick = () => send({ type: state && state.run === 'stop' ? 'run' : 'stop' });
  $('single').onclick = () => send({ type: 'single' });
  $('force').onclick = () => send({ type: 'force' });
  $('autoset').onclick = () => send({ type: 'autoset' });
  for (const p of ['ch1', 'ch2']) {
    $(`${p}-enabled`).onchange = (e) => set(`${p}.enabled`, e.target.checked);
    $(`${p}-vdiv`).onchange = (e) => set(`${p}.volts_per_div`, Number(e.target.value));
    $(`${p}-coupling`).onchange = (e) => set(`${p}.coupling`, e.target.value);
    $(`${p}-offset`).onchange = (e) => set(`${p}.offset`, Number(e.target.value));
  }
  $('tdiv').onchange = (e) => set('time_per_div', Number(e.target.value));
  $('hpos').onchange = (e) => set('trigger.position', Number(e.target.value) / 100);
  $('trig-source').onchange = (e) => set('trigger.source', e.target.value);
  $('trig-slope').onchange = (e) => set('trigger.slope', e.target.value);
  $('trig-level').onchange = (e) => set('trigger.level', Number(e.target.value));
  $('sweep').onchange = (e) => set('sweep', e.target.value);
  $('device').onchange = (e) => send({ type: 'device', index: Number(e.target.value) });
  $('cursor-mode').value = cursors.mode;
  $('cursor-mode').onchange = (e) => {
    cursors.mode = prefs.cursorMode = e.target.value;
    savePrefs();
    paintNow();
  };
  $('cursor-channel').value = String(prefs.cursorChannel);
  $('cursor-channel').onchange = (e) => {
    prefs.cursorChannel = Number(e.target.value);
    savePrefs();
    cursorReadout();
  };
  const fft = () => {
    $('fft-wrap').hidden = !prefs.fft;
    savePrefs();
    paintSpectrum();
  };
  $('fft-on').checked = prefs.fft;
  $('fft-on').onchange = (e) => { prefs.fft = e.target.checked; fft(); };
  $('fft-channel').value = String(prefs.fftChannel);
  $('fft-channel').onchange = (e) => { prefs.fftChannel = Number(e.target.value); fft(); };
  $('fft-window').value = prefs.fftWindow;
  $('fft-window').onchange = (e) => { prefs.fftWindow = e.target.value; fft(); };
  $('fft-centre').value = prefs.fftCentre || '';
  $('fft-centre').onchange = (e) => { prefs.fftCentre = Math.max(0, Number(e.target.value) || 0); fft(); };
  $('fft-span').value = prefs.fftSpan || '';
  $('fft-span').onchange = (e) => { prefs.fftSpan = Math.max(0, Number(e.target.value) || 0); fft(); };
  fft();
  for (const id of ['dl-csv', 'dl-sr', 'dl-png', 'dl-pdf']) $(id).href = withToken($(id).getAttribute('href'));
  $('dl-view').onclick = () => {
    const a = document.createElement('a');
    a.href = $('screen').toDataURL('image/png');
    a.download = 'screen-view.png';
    a.click();
  };
  $('zoom-in').onclick = () => zoomBy(-1);
  $('zoom-out').onclick = () => zoomBy(1);
  $('zoom-full').onclick = zoomFull;
  const screen = $('screen');
  screen.addEventListener('mousedown', grab);
  screen.addEventListener('wheel', (e) => {
    e.preventDefault();
    if (e.deltaY) zoomBy(e.deltaY < 0 ? -1 : 1, at(e).x / screen.width);
  }, { passive: false });
  window.addEventListener('mousemove', move);
  window.addEventListener('mouseup', release);
  document.addEventListener('keydown', (e) => {
    if (e.target.closest && e.target.closest('input, select, textarea')) return;
    const keys = {
      ' ': () => $('run').onclick(), s: () => send({ type: 'single' }), a: () => send({ type: 'autoset' }), f: () => send({ type: 'force' }),
      '+': () => zoomBy(-1), '=': () => zoomBy(-1), '-': () => zoomBy(1), 0: zoomFull,
    };
    const k = keys[e.key];
    if (k && !e.ctrlKey && !e.metaKey && !e.altKey) {
      e.preventDefault();
      k();
    }
  });
  measureChoices();
}

wire();
paintNow();
connect();
