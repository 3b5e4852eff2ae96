// The zoom view over a capture's full record: its window in seconds from the
// trigger, the steps and bounds of zooming and panning, and the record's
// samples reduced to the screen's columns.
import { DIVS_X, NO_SAMPLE } from './frame.js';

export const RECORD_MAGIC = 0x52585651; // "QVXR"
export const MIN_SAMPLES = 10; // at most this zoomed in: one sample per division

// The server's record message (see frame_codec.h); null when malformed.
export function parseRecord(buffer) {
  const v = new DataView(buffer);
  if (buffer.byteLength < 80 || v.getUint32(0, true) !== RECORD_MAGIC) return null;
  const header = v.getUint16(6, true);
  const r = {
    seq: Number(v.getBigUint64(8, true)),
    dx: v.getFloat64(16, true),
    x0: v.getFloat64(24, true),
    length: v.getUint32(32, true),
    codes: [null, null],
  };
  const mask = v.getUint8(36);
  if (!(r.dx > 0) || !Number.isFinite(r.x0) || r.length < 2 || header < 80) return null;
  let at = header;
  for (let ch = 0; ch < 2; ch++) {
    if (!(mask & (1 << ch))) continue;
    if (at + r.length > buffer.byteLength) return null;
    r.codes[ch] = new Uint8Array(buffer, at, r.length);
    at += r.length;
  }
  return r;
}

// The time range a record covers: {start, end, dx} (end: one interval past the last sample).
export function boundsOf(x0, dx, length) {
  return { start: x0, end: x0 + length * dx, dx };
}

// A view {t0, span} kept inside the record, never narrower than a few samples.
export function clampView(view, b) {
  const span = Math.min(b.end - b.start, Math.max(MIN_SAMPLES * b.dx, view.span));
  const t0 = Math.min(b.end - span, Math.max(b.start, view.t0));
  return { t0, span };
}

// The next time/div of the 1-2-5 sequence below (dir < 0) or above (dir > 0).
export function step125(perDiv, dir) {
  const e = Math.floor(Math.log10(perDiv)) - 1;
  const steps = [];
  for (let k = e; k <= e + 2; k++) for (const m of [1, 2, 5]) steps.push(m * 10 ** k);
  if (dir < 0) return [...steps].reverse().find((s) => s < perDiv * (1 - 1e-9));
  return steps.find((s) => s > perDiv * (1 + 1e-9));
}

// One zoom step around the fraction `fx` of the screen: the time there
// stays under it. At a bound the view stays as it is.
export function zoomStep(view, dir, fx, b) {
  const span = clampView({ t0: view.t0, span: DIVS_X * step125(view.span / DIVS_X, dir) }, b).span;
  if (Math.abs(span - view.span) <= 1e-9 * view.span) return view;
  const at = view.t0 + fx * view.span;
  return clampView({ t0: at - fx * span, span }, b);
}

// Min and max per screen column in trace units (code * 256), as the
// frame's trace: with more samples than columns, the extremes of the
// samples in each column; with fewer, the straight line between samples
// over the column, so that the trace joins them.
export function recordColumns(codes, r, view, columns) {
  const out = new Uint16Array(2 * columns);
  const n = r.length;
  const perColumn = view.span / columns / r.dx; // samples per column
  const value = (p) => {
    const i = Math.min(n - 2, Math.floor(p));
    return codes[i] + (codes[i + 1] - codes[i]) * (p - i);
  };
  for (let c = 0; c < columns; c++) {
    const a = (view.t0 + c * (view.span / columns) - r.x0) / r.dx;
    const b = a + perColumn;
    if (b < 0 || a > n - 1) {
      out[2 * c] = out[2 * c + 1] = NO_SAMPLE;
      continue;
    }
    const pa = Math.max(0, a);
    const pb = Math.min(n - 1, b);
    let lo = Math.min(value(pa), value(pb));
    let hi = Math.max(value(pa), value(pb));
    for (let i = Math.ceil(pa); i <= pb; i++) {
      if (codes[i] < lo) lo = codes[i];
      if (codes[i] > hi) hi = codes[i];
    }
    out[2 * c] = Math.round(lo * 256);
    out[2 * c + 1] = Math.round(hi * 256);
  }
  return out;
}
