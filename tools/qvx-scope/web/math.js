// The math trace: CH1 + CH2, CH1 - CH2 or CH1 x CH2 of each frame's full
// record, sample by sample in volts (the record's own scales), reduced to
// the screen's columns and drawn in its own colour at its own scale (a
// 1-2-5 step per division that holds its swing in eight divisions, about
// the screen's centre line). Its measurements and statistics come from the
// server (libqvx); this only draws it. One record request in flight, at
// most about 30 a second.
const REQUEST_INTERVAL_MS = 33;
const REQUEST_TIMEOUT_MS = 2000;
export const MATH_COLOUR = 'rgb(255, 110, 200)';
const OPS = { add: (a, b) => a + b, subtract: (a, b) => a - b, multiply: (a, b) => a * b };
const STEPS = [1, 2, 5];

// window.qvxMath: records reduced, the op, the last one's extremes in volts
// and the scale it is drawn at, for tests.
const shows = { records: 0, op: 'off', min: 0, max: 0, perDiv: 0, seq: 0 };
window.qvxMath = shows;

let op = 'off';
let asked = null;
let lastAt = -Infinity;
let trace = null; // {seq, tLeft, tColumn, columns: [min, max] pairs, perDiv}
let send = null;

export function initMath(sendMessage) {
  send = sendMessage;
}

export function setMathOp(value) {
  if (value === op) return;
  op = value || 'off';
  shows.op = op;
  trace = null;
  asked = null;
}

export const mathOn = () => op !== 'off';

export function mathFrame(frame) {
  if (op === 'off' || !frame) return;
  const now = performance.now();
  if ((asked && now - asked.at < REQUEST_TIMEOUT_MS) || now - lastAt < REQUEST_INTERVAL_MS) return;
  const m = { type: 'record', seq: frame.seq };
  send(m, true);
  lastAt = now;
  asked = m.id ? { id: m.id, frame, at: now } : null;
}

export function mathRefused(id) {
  if (asked && asked.id === id) {
    asked = null;
    return true;
  }
  return false;
}

// The record's volts per code and code at 0 V per channel (frame_codec.h).
function scales(buffer) {
  const v = new DataView(buffer);
  return [0, 1].map((ch) => [v.getFloat64(40 + 16 * ch, true), v.getFloat64(48 + 16 * ch, true)]);
}

function perDivFor(swing) {
  const want = Math.max(swing / 8, 1e-6);
  let e = Math.floor(Math.log10(want));
  for (;;) {
    for (const m of STEPS) if (m * 10 ** e >= want * (1 - 1e-9)) return m * 10 ** e;
    e++;
  }
}

// A record: true when it was the math's own (and is reduced).
export function mathRecord(r, buffer) {
  if (op === 'off' || !asked || !r || r.seq !== asked.frame.seq) return false;
  const f = asked.frame;
  asked = null;
  const [a, b] = r.codes;
  if (!a || !b) {
    trace = null;
    return true;
  }
  const [[s1, z1], [s2, z2]] = scales(buffer);
  const fn = OPS[op];
  const cols = f.columns;
  const out = new Float64Array(2 * cols).fill(NaN);
  let lo = Infinity, hi = -Infinity;
  for (let i = 0; i < r.length; i++) {
    const t = r.x0 + i * r.dx;
    const c = Math.floor((t - f.tLeft) / f.tColumn);
    const v = fn((a[i] - z1) * s1, (b[i] - z2) * s2);
    lo = Math.min(lo, v);
    hi = Math.max(hi, v);
    if (c < 0 || c >= cols) continue;
    if (!(out[2 * c] <= v)) out[2 * c] = v;
    if (!(out[2 * c + 1] >= v)) out[2 * c + 1] = v;
  }
  const perDiv = perDivFor(2 * Math.max(Math.abs(lo), Math.abs(hi)));
  trace = { seq: r.seq, columns: out, perDiv };
  Object.assign(shows, { min: lo, max: hi, perDiv, seq: r.seq });
  shows.records++;
  return true;
}

// Draws the trace over the graticule {gx, gy, gw, gh}: 0 V on the centre
// line, perDiv volts per division, and its scale in the top right corner.
export function drawMath(canvas, L) {
  if (op === 'off' || !trace) return;
  const ctx = canvas.getContext('2d');
  const cols = trace.columns.length / 2;
  const rowOf = (v) => L.gy + L.gh / 2 - (v / trace.perDiv) * (L.gh / 8);
  ctx.save();
  ctx.beginPath();
  ctx.rect(L.gx, L.gy, L.gw, L.gh);
  ctx.clip();
  ctx.strokeStyle = MATH_COLOUR;
  ctx.lineWidth = Math.max(1, L.dpr);
  ctx.beginPath();
  for (let c = 0; c < cols; c++) {
    const lo = trace.columns[2 * c], hi = trace.columns[2 * c + 1];
    if (!Number.isFinite(lo)) continue;
    const x = L.gx + ((c + 0.5) / cols) * L.gw;
    ctx.moveTo(x, rowOf(hi) - 0.5);
    ctx.lineTo(x, rowOf(lo) + 0.5);
  }
  ctx.stroke();
  ctx.restore();
  const names = { add: 'CH1+CH2', subtract: 'CH1−CH2', multiply: 'CH1×CH2' };
  const unit = op === 'multiply' ? 'V²' : 'V';
  ctx.fillStyle = MATH_COLOUR;
  ctx.font = `${L.font}px system-ui, sans-serif`;
  ctx.textAlign = 'right';
  ctx.fillText(`MATH ${names[op]} ${trace.perDiv.toPrecision(3)} ${unit}/div`, L.gx + L.gw - 6, L.gy + L.font + 4);
  ctx.textAlign = 'left';
}
