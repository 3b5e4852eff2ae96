// Drawing the screen (10 x 8 divisions) and the spectrum on 2D canvases.
import { NO_SAMPLE, niceStep, si } from './frame.js';
import { recordColumns } from './zoom.js';

export const COLOURS = ['rgb(255, 220, 0)', 'rgb(0, 200, 255)'];
const GRID = 'rgb(60, 64, 70)';
const AXIS = 'rgb(110, 114, 120)';
const MARKER = 'rgb(255, 128, 64)';
const CURSOR = 'rgb(230, 230, 230)';

// Trace units (code * 256) to canvas rows: code 0 at the bottom, 256 codes on the height.
export function rowOfUnits(units, height) {
  return height - (units / 65536) * height;
}

// The graticule is drawn once per canvas size and then copied.
// The graticule's divisions, across and down.
const DIVS_X = 10;
const DIVS_Y = 8;

const gridCache = new Map();

function grid(ctx, w, h) {
  const key = `${w}x${h}`;
  let g = gridCache.get(key);
  if (!g) {
    g = document.createElement('canvas');
    g.width = w;
    g.height = h;
    drawGrid(g.getContext('2d'), w, h);
    gridCache.set(key, g);
  }
  ctx.drawImage(g, 0, 0);
}

function drawGrid(ctx, w, h) {
  ctx.fillStyle = '#000';
  ctx.fillRect(0, 0, w, h);
  ctx.fillStyle = GRID;
  for (let i = 1; i < DIVS_X; i++) ctx.fillRect(Math.round((i * w) / DIVS_X), 0, 1, h);
  for (let j = 1; j < DIVS_Y; j++) ctx.fillRect(0, Math.round((j * h) / DIVS_Y), w, 1);
  ctx.fillStyle = AXIS;
  ctx.fillRect(Math.round(w / 2), 0, 1, h);
  ctx.fillRect(0, Math.round(h / 2), w, 1);
}

// One column per pixel: a solid run from min to max, joined to the column
// before so that steep edges stay connected. No anti-aliasing: the pixels
// carry exactly the channel's colour.
function trace(ctx, pairs, columns, w, h, colour) {
  ctx.fillStyle = colour;
  const scale = w / columns;
  let prevTop = null;
  let prevBottom = null;
  for (let c = 0; c < columns; c++) {
    const lo = pairs[2 * c];
    const hi = pairs[2 * c + 1];
    if (lo === NO_SAMPLE) {
      prevTop = prevBottom = null;
      continue;
    }
    let top = rowOfUnits(hi, h);
    let bottom = rowOfUnits(lo, h);
    const ownTop = top;
    const ownBottom = bottom;
    if (prevTop !== null) {
      top = Math.min(top, prevBottom);
      bottom = Math.max(bottom, prevTop);
    }
    const y0 = Math.max(0, Math.min(h - 1, Math.floor(top)));
    const y1 = Math.max(0, Math.min(h - 1, Math.floor(bottom)));
    ctx.fillRect(Math.floor(c * scale), y0, Math.max(1, Math.ceil(scale)), y1 - y0 + 1);
    prevTop = ownTop;
    prevBottom = ownBottom;
  }
}

function triangle(ctx, x, y, dx, dy, colour) {
  ctx.fillStyle = colour;
  ctx.beginPath();
  ctx.moveTo(x, y - dy);
  ctx.lineTo(x + dx, y);
  ctx.lineTo(x, y + dy);
  ctx.closePath();
  ctx.fill();
}

// The zoomed window of a full record: its samples over the screen, a dot on
// each once they stand apart, and the time of every other division.
function zoomed(ctx, zoom, w, h) {
  const { view, record: r } = zoom;
  const perSample = (w * r.dx) / view.span; // columns per sample
  for (let ch = 0; ch < 2; ch++) {
    const codes = r.codes[ch];
    if (!codes) continue;
    trace(ctx, recordColumns(codes, r, view, w), w, w, h, COLOURS[ch]);
    if (perSample < 8) continue;
    const first = Math.max(0, Math.ceil((view.t0 - r.x0) / r.dx));
    const last = Math.min(r.length - 1, Math.floor((view.t0 + view.span - r.x0) / r.dx));
    for (let i = first; i <= last; i++) {
      const x = ((r.x0 + i * r.dx - view.t0) / view.span) * w;
      ctx.fillRect(Math.round(x) - 2, Math.round(rowOfUnits(codes[i] * 256, h)) - 2, 5, 5);
    }
  }
  ctx.fillStyle = AXIS;
  ctx.font = '13px monospace';
  for (let d = 0; d < 10; d += 2) ctx.fillText(si(view.t0 + (d * view.span) / 10, 's', 3), (d * w) / 10 + 4, h - 6);
}

// view: {frame, settings (from the state), cursors, drag, zoom}; zoom, when
// set: {view: {t0, span} in seconds from the trigger, record}.
export function drawScreen(canvas, view) {
  const ctx = canvas.getContext('2d', { alpha: false });
  const w = canvas.width;
  const h = canvas.height;
  grid(ctx, w, h);
  const f = view.frame;
  const s = view.settings;
  if (view.zoom) {
    if (view.zoom.record) zoomed(ctx, view.zoom, w, h);
  } else if (f) {
    for (let ch = 0; ch < 2; ch++) {
      const c = f.channels[ch];
      if (c.captured && c.trace) trace(ctx, c.trace, f.columns, w, h, COLOURS[ch]);
    }
  }
  if (!s) return;
  // 0 V markers at the left edge, in the channel colours.
  for (let ch = 0; ch < 2; ch++) {
    if (!s.channels[ch].enabled) continue;
    const offset = view.drag && view.drag.kind === 'offset' && view.drag.ch === ch ? view.drag.value : s.channels[ch].offset;
    triangle(ctx, 0, h - offset * h, 14, 8, COLOURS[ch]);
  }
  // Trigger level at the right edge, trigger position at the top.
  const src = s.trigger.source === 'ch2' ? 1 : 0;
  const sc = s.channels[src];
  const level = view.drag && view.drag.kind === 'level' ? view.drag.value : s.trigger.level;
  const levelRow = h - (sc.offset + (level / sc.volts_per_div) / 8) * h;
  triangle(ctx, w, Math.max(0, Math.min(h, levelRow)), -14, 8, MARKER);
  // Zoomed, the trigger point sits where its time falls (off the screen: not shown).
  const pos = view.zoom ? -view.zoom.view.t0 / view.zoom.view.span
    : view.drag && view.drag.kind === 'position' ? view.drag.value : s.trigger.position;
  ctx.fillStyle = MARKER;
  ctx.beginPath();
  ctx.moveTo(pos * w - 8, 0);
  ctx.lineTo(pos * w + 8, 0);
  ctx.lineTo(pos * w, 14);
  ctx.closePath();
  ctx.fill();
  // Cursors: dashed lines.
  const cur = view.cursors;
  if (cur && cur.mode !== 'off') {
    ctx.strokeStyle = CURSOR;
    ctx.setLineDash([6, 6]);
    ctx.lineWidth = 1;
    ctx.beginPath();
    for (const p of cur.mode === 'x' ? cur.x : cur.y) {
      if (cur.mode === 'x') {
        ctx.moveTo(p * w + 0.5, 0);
        ctx.lineTo(p * w + 0.5, h);
      } else {
        ctx.moveTo(0, (1 - p) * h + 0.5);
        ctx.lineTo(w, (1 - p) * h + 0.5);
      }
    }
    ctx.stroke();
    ctx.setLineDash([]);
  }
}

// spectrum: the server's message; view: {centre, span} in Hz (0: all).
// Without a span of its own the axis runs from 0 Hz to the peak's 20th
// harmonic, as the demo's spectrum does, rounded up to a 1-2-5 step so that
// it holds still from capture to capture; the whole band when no peak stands
// out.
function defaultSpan(spectrum, full) {
  if (!spectrum.peak_found || !(spectrum.peak_hz > 0)) return full;
  return Math.min(full, niceStep(20 * spectrum.peak_hz * 0.99, 1));
}

export function drawSpectrum(canvas, spectrum, view) {
  const ctx = canvas.getContext('2d');
  const w = canvas.width;
  const h = canvas.height;
  grid(ctx, w, h);
  if (!spectrum) return null;
  const full = spectrum.bin_hz * spectrum.dbv.length;
  let span = view.span > 0 ? Math.min(view.span, full) : defaultSpan(spectrum, full);
  let centre = view.centre > 0 ? view.centre : span / 2;
  let f0 = Math.max(0, centre - span / 2);
  const f1 = Math.min(full, f0 + span);
  span = f1 - f0;
  centre = f0 + span / 2;
  // +20 to -100 dBV, as the demo's spectrum: the converter's noise floor
  // (about -65 dBV) stays on the screen. 15 dB a division.
  const top = 20;
  const bottom = -100;
  ctx.strokeStyle = COLOURS[spectrum.channel];
  ctx.lineWidth = 1;
  ctx.beginPath();
  const k0 = Math.max(0, Math.floor(f0 / spectrum.bin_hz));
  const k1 = Math.min(spectrum.dbv.length - 1, Math.ceil(f1 / spectrum.bin_hz));
  for (let k = k0; k <= k1; k++) {
    const x = ((k * spectrum.bin_hz - f0) / span) * w;
    const y = ((top - spectrum.dbv[k]) / (top - bottom)) * h;
    if (k === k0) ctx.moveTo(x, y);
    else ctx.lineTo(x, y);
  }
  ctx.stroke();
  // Round frequency ticks.
  const step = niceStep(span, 10);
  const ticks = [];
  ctx.fillStyle = AXIS;
  ctx.font = '14px monospace';
  for (let t = Math.ceil(f0 / step) * step; t <= f1 + step * 1e-9; t += step) {
    const x = ((t - f0) / span) * w;
    ctx.fillRect(Math.round(x), h - 10, 1, 10);
    ticks.push(t);
  }
  ctx.fillText(`${top} dBV`, 4, 16);
  ctx.fillText(`${bottom} dBV`, 4, h - 14);
  ctx.fillText(`${(top - bottom) / DIVS_Y} dB/div`, 4, 34);
  return { f0, f1, centre, span, step, ticks, label: `${si(f0, 'Hz')} … ${si(f1, 'Hz')}, ${si(step, 'Hz')}/tick` };
}
