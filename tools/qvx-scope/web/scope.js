// The live scope page: one WebSocket to the server, frames painted at most
// once per animation frame (stale ones dropped), controls sent as intents
// and shown only as the server reports them applied. Zoomed, the screen
// shows the full record of the newest frame it could fetch, one request at
// a time.
import { MEASUREMENTS, measureText, parseFrame, si, useNames } from './frame.js';
import { COLOURS, DIVS_X, DIVS_Y, drawScreen, drawSpectrum, fitScreen, screenLayout, spectrumLayout, timeWindow } from './draw.js';
import { RECORD_MAGIC, boundsOf, clampView, parseRecord, zoomStep } from './zoom.js';
import { initAnalysis, onAnalysisState, onStatistics } from './analysis.js';
import { initXY, setXY, xyFrame, xyOn, xyRecord, xyRefused } from './xy.js';
import { annotationRows, buildSlotForm, drawRows, drawThresholds, fillPackets, packets, thresholdLines } from './decode.js';
import { drawPersistence, onPersistence, persistenceOn, setPersistence } from './persistence.js';
import { drawMath, initMath, mathFrame, mathOn, mathRecord, mathRefused, setMathOp } from './math.js';
import { drawReferences, initReferences, onReference, onReferenceState } from './reference.js';
import { historyKeys, historyRefused, historyReset, historySelected, initHistory, onHistory, onHistorySearch } from './history.js';

const $ = (id) => document.getElementById(id);
const token = new URLSearchParams(location.search).get('token');
const withToken = (path) => (token ? `${path}${path.includes('?') ? '&' : '?'}token=${encodeURIComponent(token)}` : path);

// records: zoomed views painted from a full record; recordMs: request to
// arrival of the last few.
// states: state messages received.
const stats = { framesPainted: 0, waveforms: 0, lastSeq: 0, latencyMs: 0, latencies: [], records: 0, recordMs: [], states: 0 };
window.qvxStats = stats;
// What the canvases show, for tests and tools: their layouts in device
// pixels and the text each last paint wrote ([{kind, text, colour, x, y, w}]).
const shows = { screen: null, spectrum: null };
window.qvxScreen = shows;

// View preferences stay in this browser; instrument settings come from the server.
const PREFS_KEY = 'qvx.view';
const prefs = Object.assign(
  { measures: [[0, 2], [0, 2]], decode: [null, null], fft: false, fftChannel: 0, fftWindow: 'hann', fftCentre: 0, fftSpan: 0, cursorMode: 'off', cursorChannel: 0 },
  JSON.parse(localStorage.getItem(PREFS_KEY) || '{}'),
);
const savePrefs = () => localStorage.setItem(PREFS_KEY, JSON.stringify(prefs));

let ws = null;
let serverUp = false; // the WebSocket is open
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
// Rates over the last second: waveforms by their numbers, paints counted.
const rate = { t: performance.now(), seq: 0, paints: 0 };
let layout = null; // the screen's, in device pixels
let specLayout = null;

// `quiet`: a periodic request, dropped without a word while disconnected.
function send(message, quiet = false) {
  if (!ws || ws.readyState !== WebSocket.OPEN) {
    if (quiet) return;
    note('not connected to the server');
    showState(true);
    return;
  }
  message.id = nextId++;
  ws.send(JSON.stringify(message));
}
const set = (key, value) => send({ type: 'set', key, value });

// An entry field's number, or null after saying why not and putting the
// instrument's value back (an empty field never sends 0).
function numberIn(input, what) {
  const raw = input.value.trim();
  const v = Number(raw);
  if (raw === '' || input.validity.badInput || !Number.isFinite(v)) {
    note(`refused: ${what} needs a number`);
    input.classList.add('refused');
    setTimeout(() => input.classList.remove('refused'), 1500);
    showState(true);
    return null;
  }
  return v;
}

function note(text) {
  $('message').textContent = text;
}

function connect() {
  ws = new WebSocket(withToken(`ws://${location.host}/ws`));
  ws.binaryType = 'arraybuffer';
  ws.onmessage = (ev) => {
    if (typeof ev.data === 'string') return onText(JSON.parse(ev.data));
    if (onPersistence(ev.data)) return schedulePersistencePaint();
    if (ev.data.byteLength >= 4 && new DataView(ev.data).getUint32(0, true) === RECORD_MAGIC) {
      const r = parseRecord(ev.data);
      if (mathRecord(r, ev.data)) return schedulePersistencePaint();
      return xyRecord(r) || onRecord(r);
    }
    const f = parseFrame(ev.data);
    if (!f) return;
    stats.waveforms++;
    // While decoding, the screen shows the captures that were decoded, with
    // their annotations: a frame waits for its decode message. A capture
    // chosen in the history has none coming and is shown as it is.
    if (decoding() && !xyOn() && !historySelected()) return keepFrame(f);
    latest = f;
    if (xyOn()) return xyFrame(f);
    if (zoom) return askRecord();
    if (mathOn()) mathFrame(f);
    pending = f;
    schedulePaint();
  };
  ws.onopen = () => {
    serverUp = true;
    note('');
  };
  ws.onclose = () => {
    serverUp = false;
    showConnection(false, 'no connection to the server; retrying');
    showReadouts();
    paintNow();
    setTimeout(connect, 1000);
  };
}

// A persistence map while no frame is due: the image is painted on its own
// (not counted as a frame painted).
let persistenceQueued = false;
function schedulePersistencePaint() {
  if (persistenceQueued || pending || zoom) return;
  persistenceQueued = true;
  requestAnimationFrame(() => {
    persistenceQueued = false;
    if (!pending) paintNow(false);
  });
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
    useNames(m);
    historyReset();
    // A new connection may number its frames anew.
    forgetRecord();
    fillChoices();
    measureChoices();
    onState(m.state);
    if (!decoderList) loadDecoders();
    else for (const slot of [0, 1]) if (prefs.decode[slot] && prefs.decode[slot].decoder) send({ type: 'decode', slot: slot + 1, ...prefs.decode[slot] });
  } else if (m.type === 'state') {
    stats.states++;
    onState(m);
  } else if (m.type === 'history') {
    onHistory(m);
  } else if (m.type === 'history_search') {
    onHistorySearch(m);
  } else if (m.type === 'error' && (xyRefused(m.id) || mathRefused(m.id) || historyRefused(m))) {
    // XY asks for the next frame's record
  } else if (m.type === 'error' && asked && m.id === asked.id) {
    asked = null; // the frame is gone; the next one is asked for
  } else if (m.type === 'error') {
    note(`refused: ${m.reason}`);
    showState(true); // the fields show the instrument's values again
  } else if (m.type === 'reply') {
    note('');
  } else if (m.type === 'statistics') {
    onStatistics(m);
  } else if (m.type === 'reference') {
    onReference(m);
  } else if (m.type === 'spectrum') {
    spectrum = m;
    spectrumWanted = false;
    paintSpectrum();
  } else if (m.type === 'decode') {
    onDecode(m);
  }
}

// ---- protocol decoding ----

const decodes = [null, null]; // each slot's latest outcome
let decodeRows = [];
let decoderList = null;
const kept = []; // the newest frames, waiting for their decode messages
let shownOutcomes = [null, null]; // those of the frame on the screen

// The threshold lines on the screen, the one being dragged where it is.
function shownThresholds() {
  const lines = thresholdLines(layout, state.settings, shownOutcomes, prefs.decode);
  if (drag && drag.kind === 'threshold') {
    const c = state.settings.channels[drag.ch];
    for (const l of lines)
      if (l.slot === drag.slot && l.ch === drag.ch) {
        l.volts = drag.value;
        l.y = Math.round(layout.gy + layout.gh - (c.offset + drag.value / c.volts_per_div / 8) * layout.gh) + 0.5;
      }
  }
  return lines;
}

function showOutcomes(outcomes) {
  shownOutcomes = outcomes;
  decodeRows = annotationRows(shownOutcomes);
  const list = packets(decodeRows);
  fillPackets($('packets').tBodies[0], list, pickPacket, frame && frame.dx);
  stats.decode = { seq: frame && frame.seq, dx: frame && frame.dx, packets: list.length, rows: decodeRows.length, boxes: stats.decode ? stats.decode.boxes : 0 };
  paintDecode();
}

function showFrame(f) {
  latest = f;
  if (zoom) askRecord();
  else {
    pending = f;
    schedulePaint();
  }
}
// A slot that fails holds no frames back.
const decoding = () => decodes.some((o) => o && !o.error);

function keepFrame(f) {
  kept.push(f);
  if (kept.length <= 32) return;
  // No decode message for 32 frames: decoding was switched off elsewhere.
  decodes.fill(null);
  kept.length = 0;
  showOutcomes([null, null]);
  showFrame(f);
}

function onDecode(m) {
  const slot = m.slot - 1;
  decodes[slot] = m.decoder ? m : null;
  // The frame this outcome decoded goes on the screen with the outcomes of
  // that frame under it; an outcome of a frame no longer kept changes only
  // the slot's status line. While a capture chosen in the history is shown,
  // the live frames held for their outcomes stay off the screen.
  const live = !historySelected();
  const at = live ? kept.findIndex((k) => k.seq === m.seq) : -1;
  if (at >= 0) {
    const f = kept[at];
    kept.splice(0, at + 1);
    f.outcomes = decodes.map((o) => (o && o.seq === f.seq ? o : null));
    showFrame(f); // its outcomes are shown when it is painted
  } else if (latest && m.seq === latest.seq && latest.outcomes) {
    latest.outcomes[slot] = decodes[slot];
    if (frame === latest) showOutcomes(latest.outcomes);
  } else if (!decoding()) {
    showOutcomes([null, null]);
    if (live && kept.length) showFrame(kept[kept.length - 1]);
    kept.length = 0;
  }
  const st = $(`dec${m.slot}-status`);
  st.className = m.error ? 'bad' : '';
  st.textContent = m.error || m.note ||
    `${m.total} annotations from ${si(m.first, 's', 4)}; ${m.ms.toFixed(1)} ms; ${m.skipped} of ${m.decoded + m.skipped} captures skipped`;
  paintDecode();
}

// The annotation rows under the screen, in the screen's time window.
function paintDecode() {
  const wrap = $('decode-wrap');
  const want = decodeRows.length > 0;
  if (wrap.hidden === want) {
    wrap.hidden = !want;
    return resize(); // the screen gives up the room; repaints all
  }
  if (!want || !layout || !state) return;
  const c = $('decode-rows');
  const before = c.style.height;
  const drawn = drawRows(c, layout, screenView(), decodeRows);
  if (stats.decode) stats.decode.boxes = drawn.boxes;
  if (c.style.height !== before) resize(); // more or fewer rows: the screen fits again
}

// A packet's time centred in the zoom view (ten times closer than the
// screen when not zoomed yet).
function pickPacket(p) {
  const f = shown ? shown.frame : latest || frame;
  if (!f) return;
  const span = zoom ? zoom.span : screenView().span / DIVS_X;
  if (!zoom) forgetRecord();
  zoom = clampView({ t0: (p.t + p.end) / 2 - span / 2, span }, boundsOf(f.x0, f.dx, f.recordLength));
  stats.picked = p.t;
  askRecord();
  paintNow();
}

// For tests: of the packets inside the screen's time window, how many have
// a drawn box under the middle of their time in their row.
window.qvxDecodeHits = () => {
  const c = $('decode-rows');
  if (!layout || !state || $('decode-wrap').hidden) return null;
  const view = screenView();
  const ctx = c.getContext('2d');
  const rowH = c.height / decodeRows.length;
  let checked = 0;
  let covered = 0;
  for (const p of packets(decodeRows)) {
    const mid = (p.t + p.end) / 2;
    if (mid < view.t0 || mid > view.t0 + view.span) continue;
    if (xOfView(p.end, view) - xOfView(p.t, view) < 4) continue; // a box too narrow to hit for sure
    const row = decodeRows.findIndex((r) => r.key === p.row);
    const x = Math.round(xOfView(mid, view));
    const px = ctx.getImageData(x, Math.round((row + 0.5) * rowH), 1, 1).data;
    checked++;
    if (px[0] + px[1] + px[2] > 60) covered++;
  }
  // The rows drawn belong to the capture on the screen.
  const sameCapture = decodeRows.length > 0 && shownOutcomes.every((o) => !o || !frame || o.seq === frame.seq);
  return { checked, covered, sameCapture };
};
// For tests: the threshold lines on the screen, in device pixels.
window.qvxThresholdLines = () => (layout && state ? shownThresholds() : []);
const xOfView = (t, view) => layout.gx + ((t - view.t0) / view.span) * layout.gw;

function applyDecode(slot, setup) {
  if (!setup.decoder) decodes[slot] = null;
  prefs.decode[slot] = setup;
  savePrefs();
  send({ type: 'decode', slot: slot + 1, ...setup });
}

// The forms, once the server has listed its decoders; the setups kept in
// this browser go to the server again.
async function loadDecoders() {
  for (let tries = 0; !decoderList && tries < 60; tries++) {
    try {
      const r = await fetch(withToken('/api/decoders'));
      if (r.status === 200) decoderList = await r.json();
    } catch (e) {
      // the server is restarting; tried again
    }
    if (!decoderList) await new Promise((done) => setTimeout(done, 1000));
  }
  if (!decoderList) return;
  for (const slot of [0, 1]) {
    buildSlotForm($(`dec${slot + 1}-form`), slot + 1, decoderList, prefs.decode[slot], (setup) => applyDecode(slot, setup));
    if (prefs.decode[slot] && prefs.decode[slot].decoder) send({ type: 'decode', slot: slot + 1, ...prefs.decode[slot] });
  }
}

function showConnection(ok, text) {
  const c = $('connection');
  c.textContent = text;
  c.className = ok ? 'good' : 'bad';
}

const TRIGGER_TEXT = { trigd: "Trig'd", auto: 'Auto', stop: 'Stop', wait: 'Wait' };

// Live: the server is there, the instrument connected and capturing.
const live = () => serverUp && state && state.connected && !state.idle;

function onState(s) {
  state = s;
  if (!s.connected) showConnection(false, `disconnected: ${s.detail}`);
  else if (s.idle) showConnection(true, `connected qvx-${s.device}, idle: ${s.idle}`);
  else showConnection(true, `connected qvx-${s.device}`);
  if (s.idle) $('connection').className = 'idle';
  showState(false);
  showReadouts();
  paintNow();
}

// The controls as the state says; `all` also rewrites the entry field that
// has the focus (after a refusal).
function showState(all) {
  const s = state;
  if (!s) return;
  const keep = (el) => !all && document.activeElement === el;
  const dev = $('device');
  dev.replaceChildren(...[...new Set([...s.devices, s.device])].sort().map((d) => new Option(`qvx-${d}`, d)));
  dev.value = s.device;
  const st = s.settings;
  st.channels.forEach((c, i) => {
    const p = `ch${i + 1}`;
    $(`${p}-enabled`).checked = c.enabled;
    $(`${p}-vdiv`).value = String(c.volts_per_div);
    $(`${p}-coupling`).value = c.coupling;
    if (!keep($(`${p}-offset`))) $(`${p}-offset`).value = c.offset.toFixed(4);
  });
  $('tdiv').value = String(st.time_per_div);
  $('hpos').value = Math.round(st.trigger.position * 100);
  $('trig-source').value = st.trigger.source;
  $('trig-slope').value = st.trigger.slope;
  if (!keep($('trig-level'))) $('trig-level').value = st.trigger.level.toFixed(3);
  $('sweep').value = st.sweep;
  $('run').textContent = s.run === 'stop' ? 'Run' : 'Stop';
  onAnalysisState(s.analysis);
  setMathOp(s.analysis && s.analysis.math);
  onReferenceState(s.analysis);
}

// The trigger status and the rates say only what is true now: nothing
// while the server or the instrument is gone, no rates while stopped.
function showReadouts() {
  const status = live() ? TRIGGER_TEXT[state.trigger_status] || state.trigger_status : '—';
  if ($('trigger-status').textContent !== status) $('trigger-status').textContent = status;
  const t = performance.now();
  const running = live() && state.run !== 'stop';
  if (running && t - rate.t < 1000) return; // the last second's rates stand
  const seq = latest ? latest.seq : 0;
  let text = '— WFM/s  0 fps';
  // A restarted server numbers its frames from 1 again: no rate until two
  // numbers of the same run are known.
  if (running && rate.seq > 0 && seq >= rate.seq) {
    const wfm = ((seq - rate.seq) * 1000) / (t - rate.t);
    const fps = (rate.paints * 1000) / (t - rate.t);
    text = `${wfm.toFixed(0)} WFM/s  ${fps.toFixed(0)} fps`;
  }
  rate.t = t;
  rate.seq = seq;
  rate.paints = 0;
  if ($('rates').textContent !== text) $('rates').textContent = text;
}

function fillChoices() {
  for (const p of ['ch1', 'ch2']) {
    $(`${p}-vdiv`).replaceChildren(...hello.volts_per_div.map((v) => new Option(si(v, 'V/div', 3), String(v))));
  }
  $('tdiv').replaceChildren(...hello.time_bases.map((t) => new Option(si(t.time_per_div, 's/div', 3), String(t.time_per_div))));
  // libqvx's names: channels and couplings in capitals, others as words.
  const named = (id, list, label) => $(id).replaceChildren(...hello.names[list].map((n) => new Option(label(n), n)));
  const upper = (n) => n.toUpperCase();
  const word = (n) => n[0].toUpperCase() + n.slice(1).replaceAll('_', ' ');
  for (const p of ['ch1', 'ch2']) named(`${p}-coupling`, 'coupling', upper);
  named('trig-source', 'trigger_source', upper);
  named('trig-slope', 'slope', word);
  named('sweep', 'sweep', word);
  named('fft-window', 'window', word);
  named('acq-type', 'acquire_type', word);
  named('meas-window', 'meas_window', word);
  const ops = { add: '+', subtract: '−', multiply: '×' };
  $('math-op').replaceChildren(new Option('Off', 'off'),
    ...hello.names.math_op.map((n) => new Option(`CH1 ${ops[n] || n} CH2`, n)));
  $('fft-window').value = prefs.fftWindow;
  if ($('fft-window').value !== prefs.fftWindow) prefs.fftWindow = $('fft-window').value = 'hann';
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
  if (!layout || xyOn()) return; // XY draws the screen from records of its own
  const z = zoom ? { view: zoom, record: shown && shown.record } : null;
  shows.screen = {
    layout,
    drawn: drawScreen($('screen'), layout, {
      frame, settings: state && state.settings, cursors, drag, zoom: z, dim: !live() && frame !== null,
      probe: state && state.probe, cursorChannel: prefs.cursorChannel,
    }),
  };
  if (historySelected()) markHistory();
  if (!zoom) drawReferences($('screen'), layout);
  if (persistenceOn() && !zoom) drawPersistence($('screen'), layout);
  if (mathOn() && !zoom) drawMath($('screen'), layout);
  if (text) {
    const l = labels();
    if ($('labels').textContent !== l) $('labels').textContent = l;
    cursorReadout();
    showMeasurements();
    const zl = zoom ? `${si(zoom.span / DIVS_X, 's/div', 3)}, centre ${si(zoom.t0 + zoom.span / 2, 's', 4)} from the trigger` : 'off';
    if ($('zoom-label').textContent !== zl) $('zoom-label').textContent = zl;
  }
  if (decodeRows.length) {
    if (state) drawThresholds($('screen'), layout, shownThresholds(), COLOURS);
    paintDecode();
  }
}

// "History #N" over the screen's top left while a capture of the history
// is shown instead of the live ones.
function markHistory() {
  const ctx = $('screen').getContext('2d');
  const text = `History #${historySelected()}`;
  ctx.font = `bold ${Math.round(13 * layout.dpr)}px system-ui, sans-serif`;
  ctx.textBaseline = 'top';
  ctx.fillStyle = '#fb6';
  const x = layout.gx + 4 * layout.dpr;
  const y = layout.gy + 4 * layout.dpr;
  ctx.fillText(text, x, y);
  shows.screen.drawn.push({ kind: 'history', text, colour: '#fb6', x: Math.round(x), y: Math.round(y), w: Math.ceil(ctx.measureText(text).width) });
}

function paint() {
  paintQueued = false;
  const next = zoom ? (zoomFresh ? shown.frame : null) : pending;
  pending = null;
  zoomFresh = false;
  if (!next) return;
  frame = next;
  if (frame.outcomes) showOutcomes(frame.outcomes); // drawn with their own capture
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
  showReadouts();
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
    const c = state.settings.channels[prefs.cursorChannel];
    const [v1, v2] = cursors.y.map((y) => (y - c.offset) * DIVS_Y * c.volts_per_div);
    out.textContent = `ΔV ${si(Math.abs(v2 - v1), 'V')} (CH${prefs.cursorChannel + 1})  (Y1 ${si(v1, 'V')}, Y2 ${si(v2, 'V')})`;
  }
}

// The time window on the screen, in seconds from the trigger.
function screenView() {
  return timeWindow({ zoom: zoom && { view: zoom }, frame, settings: state.settings });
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
  if (!specLayout || $('fft-wrap').hidden) return;
  const r = drawSpectrum($('spectrum'), specLayout, spectrum, { centre: prefs.fftCentre, span: prefs.fftSpan });
  shows.spectrum = { layout: specLayout, drawn: r && r.drawn ? r.drawn : [] };
  if (!spectrum || !r) return;
  if (r.reason) {
    $('fft-labels').textContent = `cannot show: ${r.reason}`;
    return;
  }
  $('fft-labels').textContent = `CH${spectrum.channel + 1} ${spectrum.window}  ${r.label}`;
  $('fft-readout').textContent =
    `Window ${spectrum.window}, RBW ${si(spectrum.rbw_hz, 'Hz', 3)}\n` +
    (spectrum.peak_found ? `Peak ${si(spectrum.peak_hz, 'Hz')} at ${spectrum.peak_dbv.toFixed(1)} dBV`
      : spectrum.peak_unresolved ? 'Peak within one bin of 0 Hz: not told from DC (choose a slower time/div)' : 'No peak');
}

// A mouse event on the screen: device pixels (x, y) and the fractions of
// the graticule (fx from the left, fy from the bottom, both kept in 0..1).
function at(ev) {
  const c = $('screen');
  const r = c.getBoundingClientRect();
  const x = ((ev.clientX - r.left) * c.width) / r.width;
  const y = ((ev.clientY - r.top) * c.height) / r.height;
  const L = layout;
  const clamp = (v) => Math.max(0, Math.min(1, v));
  return { x, y, fx: clamp((x - L.gx) / L.gw), fy: clamp(1 - (y - L.gy) / L.gh) };
}

function grab(ev) {
  if (!state) return;
  const p = at(ev);
  const L = layout;
  const st = state.settings;
  // The margins hold the markers: 0 V left, trigger level right, trigger
  // point above.
  if (p.x < L.gx) {
    let best = null;
    st.channels.forEach((c, ch) => {
      const d = Math.abs(L.gy + L.gh * (1 - c.offset) - p.y);
      if (c.enabled && d < 16 * L.dpr && (!best || d < best.d)) best = { d, ch };
    });
    if (best) drag = { kind: 'offset', ch: best.ch, value: st.channels[best.ch].offset };
  } else if (p.x > L.gx + L.gw) {
    drag = { kind: 'level', value: st.trigger.level };
  } else if (p.y < L.gy && !zoom) {
    drag = { kind: 'position', value: st.trigger.position };
  }
  // A decoding threshold near the pointer is dragged (set when let go).
  if (!drag && decodeRows.length) {
    const near = thresholdLines(L, st, shownOutcomes, prefs.decode).find((l) => Math.abs(l.y - p.y) <= 6 * L.dpr);
    if (near && p.x >= L.gx && p.x <= L.gx + L.gw) drag = { kind: 'threshold', slot: near.slot, ch: near.ch, value: near.volts };
  }
  const inGraticule = p.x >= L.gx && p.x <= L.gx + L.gw && !(p.y < L.gy && !zoom);
  if (!drag && inGraticule && cursors.mode !== 'off') {
    const list = cursors.mode === 'x' ? cursors.x : cursors.y;
    const v = cursors.mode === 'x' ? p.fx : p.fy;
    const i = Math.abs(list[0] - v) <= Math.abs(list[1] - v) ? 0 : 1;
    // Zoomed, a cursor is taken only near it: elsewhere the drag pans.
    const near = Math.abs(list[i] - v) * (cursors.mode === 'x' ? L.gw : L.gh) <= 12 * L.dpr;
    if (!zoom || near) drag = { kind: 'cursor', i };
  }
  if (!drag && zoom) drag = { kind: 'pan', x: p.x, t0: zoom.t0 };
  if (drag) move(ev);
}

function move(ev) {
  if (!drag) return;
  const p = at(ev);
  const st = state.settings;
  const { fx, fy } = p;
  if (drag.kind === 'offset') drag.value = Math.round(fy * 256) / 256;
  else if (drag.kind === 'position') drag.value = Math.round(fx * 100) / 100;
  else if (drag.kind === 'level') {
    const c = st.channels[st.trigger.source === 'ch2' ? 1 : 0];
    drag.value = (fy - c.offset) * DIVS_Y * c.volts_per_div;
  } else if (drag.kind === 'threshold') {
    const c = st.channels[drag.ch];
    drag.value = Math.round((fy - c.offset) * DIVS_Y * c.volts_per_div * 100) / 100;
  } else if (drag.kind === 'pan') {
    const f = shown ? shown.frame : latest;
    if (f) zoom = clampView({ t0: drag.t0 - ((p.x - drag.x) / layout.gw) * zoom.span, span: zoom.span }, boundsOf(f.x0, f.dx, f.recordLength));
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
  else if (d.kind === 'threshold' && prefs.decode[d.slot]) {
    applyDecode(d.slot, { ...prefs.decode[d.slot], [`threshold${d.ch + 1}`]: d.value });
    if (decoderList) buildSlotForm($(`dec${d.slot + 1}-form`), d.slot + 1, decoderList, prefs.decode[d.slot], (setup) => applyDecode(d.slot, setup));
  }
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
    $(`${p}-offset`).onchange = (e) => {
      const v = numberIn(e.target, `${p.toUpperCase()} Position`);
      if (v !== null) set(`${p}.offset`, v);
    };
  }
  $('tdiv').onchange = (e) => set('time_per_div', Number(e.target.value));
  $('hpos').onchange = (e) => set('trigger.position', Number(e.target.value) / 100);
  $('trig-source').onchange = (e) => set('trigger.source', e.target.value);
  $('trig-slope').onchange = (e) => set('trigger.slope', e.target.value);
  $('trig-level').onchange = (e) => {
    const v = numberIn(e.target, 'the trigger level');
    if (v !== null) set('trigger.level', v);
  };
  $('sweep').onchange = (e) => set('sweep', e.target.value);
  initAnalysis(send, () => prefs.measures);
  initXY(send, $('screen'));
  initMath(send);
  initReferences(send, () => paintNow(false));
  initHistory(send, note, withToken, () => paintNow(false));
  $('persistence').onchange = (e) => {
    setPersistence(e.target.value, send);
    paintNow(false);
  };
  $('xy-mode').onchange = (e) => {
    setXY(e.target.checked);
    if (!e.target.checked) paintNow();
  };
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
    const was = $('fft-wrap').hidden;
    $('fft-wrap').hidden = !prefs.fft;
    savePrefs();
    if (was !== $('fft-wrap').hidden) resize();
    paintSpectrum();
  };
  $('fft-on').checked = prefs.fft;
  $('fft-on').onchange = (e) => { prefs.fft = e.target.checked; fft(); };
  $('fft-channel').value = String(prefs.fftChannel);
  $('fft-channel').onchange = (e) => { prefs.fftChannel = Number(e.target.value); fft(); };
  $('fft-window').onchange = (e) => { prefs.fftWindow = e.target.value; fft(); };
  // Centre and span: empty for the default; a frequency the spectrum cannot
  // show is refused with its reason and the field keeps the last good value.
  const band = (what, key) => (e) => {
    const input = e.target;
    const back = () => { input.value = prefs[key] || ''; };
    if (input.value.trim() === '' && !input.validity.badInput) {
      prefs[key] = 0;
      return fft();
    }
    const v = numberIn(input, `the FFT ${what}`);
    if (v === null) return back();
    const nyquist = latest ? 0.5 / latest.dx : Infinity;
    let why = '';
    if (!(v > 0)) why = `the FFT ${what} must be more than 0 Hz`;
    else if (v > nyquist) why = `the FFT ${what} ${si(v, 'Hz')} lies beyond the spectrum's ${si(nyquist, 'Hz')} at this time/div`;
    if (why) {
      note(`refused: ${why}`);
      return back();
    }
    prefs[key] = v;
    note('');
    fft();
  };
  $('fft-centre').value = prefs.fftCentre || '';
  $('fft-centre').onchange = band('centre', 'fftCentre');
  $('fft-span').value = prefs.fftSpan || '';
  $('fft-span').onchange = band('span', 'fftSpan');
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
    if (e.deltaY) zoomBy(e.deltaY < 0 ? -1 : 1, at(e).fx);
  }, { passive: false });
  window.addEventListener('mousemove', move);
  window.addEventListener('mouseup', release);
  document.addEventListener('keydown', (e) => {
    if (e.target.closest && e.target.closest('input, select, textarea')) return;
    const keys = {
      ' ': () => $('run').onclick(), s: () => send({ type: 'single' }), a: () => send({ type: 'autoset' }), f: () => send({ type: 'force' }),
      '+': () => zoomBy(-1), '=': () => zoomBy(-1), '-': () => zoomBy(1), 0: zoomFull,
      ...historyKeys,
    };
    const k = keys[e.key];
    if (k && !e.ctrlKey && !e.metaKey && !e.altKey) {
      e.preventDefault();
      k();
    }
  });
}

// The canvases follow their boxes, in device pixels (crisp at any zoom
// or device pixel ratio).
function resize() {
  const dpr = window.devicePixelRatio || 1;
  const fitCanvas = (c, w, h) => {
    c.style.width = `${w}px`;
    c.style.height = `${h}px`;
    const dw = Math.max(1, Math.round(w * dpr));
    const dh = Math.max(1, Math.round(h * dpr));
    if (c.width !== dw || c.height !== dh) {
      c.width = dw;
      c.height = dh;
    }
    return [dw, dh];
  };
  const box = $('screen-wrap').getBoundingClientRect();
  const fit = fitScreen(box.width, box.height);
  layout = screenLayout(...fitCanvas($('screen'), fit.w, fit.h), dpr);
  if (!$('fft-wrap').hidden) {
    const fb = $('fft-wrap').getBoundingClientRect();
    specLayout = spectrumLayout(...fitCanvas($('spectrum'), Math.floor(fb.width), Math.floor(Math.max(120, fb.height))), dpr);
  }
  paintNow();
  paintSpectrum();
}

// Tabs of the control panel: one shown at a time, the choice kept.
function tabs() {
  const buttons = [...document.querySelectorAll('#tabs [data-tab]')];
  const show = (name) => {
    for (const b of buttons) {
      const on = b.dataset.tab === name;
      b.setAttribute('aria-selected', String(on));
      $(`tab-${b.dataset.tab}`).hidden = !on;
    }
    prefs.tab = name;
    savePrefs();
  };
  for (const b of buttons) b.onclick = () => show(b.dataset.tab);
  show(buttons.some((b) => b.dataset.tab === prefs.tab) ? prefs.tab : buttons[0].dataset.tab);
}

wire();
tabs();
new ResizeObserver(resize).observe($('screens'));
window.addEventListener('resize', resize);
resize();
setInterval(showReadouts, 500);
connect();
