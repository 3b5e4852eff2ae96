// Drawing the screen (10 x 8 divisions with a bench scope's annotations
// around it) and the spectrum on 2D canvases, in device pixels.
import { DIVS_X, DIVS_Y, NO_SAMPLE, niceStep, si } from './frame.js';
import { recordColumns } from './zoom.js';

export const COLOURS = ['rgb(255, 220, 0)', 'rgb(0, 200, 255)'];
const GRID = 'rgb(60, 64, 70)';
const AXIS = 'rgb(110, 114, 120)';
const TEXT = 'rgb(200, 205, 210)';
const LABEL = 'rgb(155, 160, 166)'; // time under the divisions
const CURSOR = 'rgb(230, 230, 230)';

export { DIVS_X, DIVS_Y };
// Room around the graticule, in CSS pixels: the 0 V markers on the left,
// the trigger level on the right, the trigger position above, the time
// labels and the settings line below.
export const MARGIN = { left: 24, right: 24, top: 18, bottom: 40 };
const FONT_PX = 12;

// Trace units (code * 256) to a row of the graticule: code 0 at its bottom.
export function rowOfUnits(units, height) {
  return height - (units / 65536) * height;
}

// The CSS size of a screen canvas that fits a box of boxW x boxH with
// square divisions.
export function fitScreen(boxW, boxH) {
  const mx = MARGIN.left + MARGIN.right;
  const my = MARGIN.top + MARGIN.bottom;
  const gw = Math.max(100, Math.min(boxW - mx, ((boxH - my) * DIVS_X) / DIVS_Y));
  return { w: Math.floor(gw + mx), h: Math.floor((gw * DIVS_Y) / DIVS_X + my) };
}

// Where things go on a canvas of w x h device pixels at `dpr` device
// pixels per CSS pixel: the graticule {gx, gy, gw, gh} and the font size.
export function screenLayout(w, h, dpr) {
  const gx = Math.round(MARGIN.left * dpr);
  const gy = Math.round(MARGIN.top * dpr);
  return {
    w, h, dpr, gx, gy,
    gw: Math.max(10, w - gx - Math.round(MARGIN.right * dpr)),
    gh: Math.max(8, h - gy - Math.round(MARGIN.bottom * dpr)),
    font: Math.round(FONT_PX * dpr),
  };
}

const gridCache = new Map();

function grid(ctx, L) {
  const key = `${L.w}x${L.h}:${L.gx},${L.gy},${L.gw},${L.gh}`;
  let g = gridCache.get(key);
  if (!g) {
    if (gridCache.size > 8) gridCache.clear();
    g = document.createElement('canvas');
    g.width = L.w;
    g.height = L.h;
    drawGrid(g.getContext('2d'), L);
    gridCache.set(key, g);
  }
  ctx.drawImage(g, 0, 0);
}

function drawGrid(ctx, L) {
  const { gx, gy, gw, gh } = L;
  ctx.fillStyle = '#000';
  ctx.fillRect(0, 0, L.w, L.h);
  ctx.fillStyle = GRID;
  for (let i = 0; i <= DIVS_X; i++) ctx.fillRect(gx + Math.min(gw - 1, Math.round((i * gw) / DIVS_X)), gy, 1, gh);
  for (let j = 0; j <= DIVS_Y; j++) ctx.fillRect(gx, gy + Math.min(gh - 1, Math.round((j * gh) / DIVS_Y)), gw, 1);
  ctx.fillStyle = AXIS;
  ctx.fillRect(gx + Math.round(gw / 2), gy, 1, gh);
  ctx.fillRect(gx, gy + Math.round(gh / 2), gw, 1);
}

// One column per screen column: a solid run from min to max, joined to the
// column before so that steep edges stay connected. No anti-aliasing: the
// pixels carry exactly the channel's colour.
function trace(ctx, pairs, columns, L, colour) {
  const { gx, gy, gw, gh } = L;
  ctx.fillStyle = colour;
  const scale = gw / columns;
  let prevTop = null;
  let prevBottom = null;
  for (let c = 0; c < columns; c++) {
    const lo = pairs[2 * c];
    const hi = pairs[2 * c + 1];
    if (lo === NO_SAMPLE) {
      prevTop = prevBottom = null;
      continue;
    }
    let top = rowOfUnits(hi, gh);
    let bottom = rowOfUnits(lo, gh);
    const ownTop = top;
    const ownBottom = bottom;
    if (prevTop !== null) {
      top = Math.min(top, prevBottom);
      bottom = Math.max(bottom, prevTop);
    }
    const y0 = Math.max(0, Math.min(gh - 1, Math.floor(top)));
    const y1 = Math.max(0, Math.min(gh - 1, Math.floor(bottom)));
    ctx.fillRect(gx + Math.floor(c * scale), gy + y0, Math.max(1, Math.ceil(scale)), y1 - y0 + 1);
    prevTop = ownTop;
    prevBottom = ownBottom;
  }
}

// The zoomed window of a full record: its samples over the screen, and a
// dot on each once they stand apart.
function zoomed(ctx, zoom, L) {
  const { view, record: r } = zoom;
  const perSample = (L.gw * r.dx) / view.span; // columns per sample
  for (let ch = 0; ch < 2; ch++) {
    const codes = r.codes[ch];
    if (!codes) continue;
    trace(ctx, recordColumns(codes, r, view, L.gw), L.gw, L, COLOURS[ch]);
    if (perSample < 8) continue;
    const first = Math.max(0, Math.ceil((view.t0 - r.x0) / r.dx));
    const last = Math.min(r.length - 1, Math.floor((view.t0 + view.span - r.x0) / r.dx));
    const d = Math.max(2, Math.round(2 * L.dpr));
    for (let i = first; i <= last; i++) {
      const x = L.gx + ((r.x0 + i * r.dx - view.t0) / view.span) * L.gw;
      const y = L.gy + Math.max(0, Math.min(L.gh - 1, rowOfUnits(codes[i] * 256, L.gh)));
      ctx.fillRect(Math.round(x) - d, Math.round(y) - d, 2 * d + 1, 2 * d + 1);
    }
  }
}

// A marker with a label: a box with a point towards `dir` (1 right, -1
// left, 2 down), the label in black on the channel's colour.
function tag(ctx, L, x, y, dir, label, colour) {
  const s = L.dpr;
  const half = Math.round(7 * s);
  const len = Math.round(16 * s);
  ctx.fillStyle = colour;
  ctx.beginPath();
  if (dir === 2) {
    ctx.moveTo(x - half, y - len);
    ctx.lineTo(x + half, y - len);
    ctx.lineTo(x + half, y - half);
    ctx.lineTo(x, y);
    ctx.lineTo(x - half, y - half);
  } else {
    ctx.moveTo(x, y);
    ctx.lineTo(x - dir * half, y - half);
    ctx.lineTo(x - dir * len, y - half);
    ctx.lineTo(x - dir * len, y + half);
    ctx.lineTo(x - dir * half, y + half);
  }
  ctx.closePath();
  ctx.fill();
  ctx.fillStyle = '#000';
  ctx.font = `bold ${Math.round(11 * s)}px monospace`;
  ctx.textAlign = 'center';
  ctx.textBaseline = 'middle';
  const cx = dir === 2 ? x : x - dir * (len + half) / 2;
  const cy = dir === 2 ? y - (len + half) / 2 : y;
  ctx.fillText(label, cx, cy + Math.round(s));
  ctx.textAlign = 'left';
  ctx.textBaseline = 'alphabetic';
}

// Text, noted in `drawn` (what the screen shows, for tests and tools).
function text(ctx, drawn, kind, s, x, y, colour, align = 'left') {
  ctx.fillStyle = colour;
  ctx.textAlign = align;
  ctx.fillText(s, x, y);
  const w = ctx.measureText(s).width;
  const left = align === 'left' ? x : align === 'right' ? x - w : x - w / 2;
  drawn.push({ kind, text: s, colour, x: Math.round(left), y: Math.round(y), w: Math.ceil(w) });
  ctx.textAlign = 'left';
  return left + w;
}

const clampRow = (L, row) => Math.max(L.gy, Math.min(L.gy + L.gh, row));

// The row of volts on a channel whose 0 V sits at `offset` of the height.
function rowOfVolts(L, volts, offset, vpd) {
  return L.gy + L.gh - (offset + volts / vpd / DIVS_Y) * L.gh;
}

// view: {frame, settings (from the state), cursors, drag, zoom, dim,
// cursorChannel}; zoom, when set: {view: {t0, span} in seconds from the
// trigger, record}; dim: the traces are the last ones of a lost
// connection. Returns what it wrote: [{kind, text, colour, x, y, w}].
export function drawScreen(canvas, L, view) {
  const ctx = canvas.getContext('2d', { alpha: false });
  const drawn = [];
  grid(ctx, L);
  const f = view.frame;
  const s = view.settings;
  if (view.zoom) {
    if (view.zoom.record) zoomed(ctx, view.zoom, L);
  } else if (f) {
    for (let ch = 0; ch < 2; ch++) {
      const c = f.channels[ch];
      if (c.captured && c.trace) trace(ctx, c.trace, f.columns, L, COLOURS[ch]);
    }
  }
  if (view.dim) {
    ctx.fillStyle = 'rgba(0, 0, 0, 0.6)';
    ctx.fillRect(L.gx, L.gy, L.gw, L.gh);
  }
  ctx.font = `${L.font}px monospace`;
  ctx.textBaseline = 'alphabetic';
  if (!s) return drawn;
  const dragging = (kind) => view.drag && view.drag.kind === kind;
  // 0 V markers in the left margin, numbered, in the channel colours: they
  // stay visible over any trace.
  for (let ch = 0; ch < 2; ch++) {
    if (!s.channels[ch].enabled) continue;
    const offset = dragging('offset') && view.drag.ch === ch ? view.drag.value : s.channels[ch].offset;
    const y = clampRow(L, L.gy + L.gh - offset * L.gh);
    tag(ctx, L, L.gx - 1, Math.round(y), 1, String(ch + 1), COLOURS[ch]);
    drawn.push({ kind: 'zero', text: String(ch + 1), colour: COLOURS[ch], x: 0, y: Math.round(y), w: L.gx });
  }
  // Trigger level in the right margin, in the source's colour; while it is
  // dragged, its line across the screen and its value.
  const src = s.trigger.source === 'ch2' ? 1 : 0;
  const sc = s.channels[src];
  const level = dragging('level') ? view.drag.value : s.trigger.level;
  const levelRow = rowOfVolts(L, level, sc.offset, sc.volts_per_div);
  tag(ctx, L, L.gx + L.gw + 1, Math.round(clampRow(L, levelRow)), -1, 'T', COLOURS[src]);
  if (dragging('level')) {
    ctx.strokeStyle = COLOURS[src];
    ctx.setLineDash([4 * L.dpr, 4 * L.dpr]);
    ctx.lineWidth = Math.max(1, Math.round(L.dpr));
    ctx.beginPath();
    const y = Math.round(clampRow(L, levelRow)) + 0.5;
    ctx.moveTo(L.gx, y);
    ctx.lineTo(L.gx + L.gw, y);
    ctx.stroke();
    ctx.setLineDash([]);
    const above = levelRow - L.gy > 2 * L.font ? -0.4 * L.font : 1.2 * L.font;
    text(ctx, drawn, 'level', `T ${si(level, 'V', 3)}`, L.gx + L.gw - 6 * L.dpr, y + above, COLOURS[src], 'right');
  }
  // The trigger point above the screen (zoomed: where its time falls; off
  // the screen: not shown).
  const pos = view.zoom ? -view.zoom.view.t0 / view.zoom.view.span
    : dragging('position') ? view.drag.value : s.trigger.position;
  if (pos >= 0 && pos <= 1) tag(ctx, L, Math.round(L.gx + pos * L.gw), L.gy - 1, 2, 'T', COLOURS[src]);
  cursorsOn(ctx, L, view, drawn);
  annotations(ctx, L, view, drawn);
  return drawn;
}

// The screen's time window in seconds from the trigger.
export function timeWindow(view) {
  if (view.zoom) return view.zoom.view;
  const s = view.settings;
  const f = view.frame;
  const span = DIVS_X * (f ? f.timePerDiv : s.time_per_div);
  return { t0: f ? f.tLeft : -s.trigger.position * span, span };
}

function cursorsOn(ctx, L, view, drawn) {
  const cur = view.cursors;
  if (!cur || cur.mode === 'off') return;
  const s = view.settings;
  ctx.strokeStyle = CURSOR;
  ctx.setLineDash([6 * L.dpr, 6 * L.dpr]);
  ctx.lineWidth = Math.max(1, Math.round(L.dpr));
  ctx.beginPath();
  const list = cur.mode === 'x' ? cur.x : cur.y;
  for (const p of list) {
    if (cur.mode === 'x') {
      const x = Math.round(L.gx + p * L.gw) + 0.5;
      ctx.moveTo(x, L.gy);
      ctx.lineTo(x, L.gy + L.gh);
    } else {
      const y = Math.round(L.gy + (1 - p) * L.gh) + 0.5;
      ctx.moveTo(L.gx, y);
      ctx.lineTo(L.gx + L.gw, y);
    }
  }
  ctx.stroke();
  ctx.setLineDash([]);
  // Each cursor's label and value: X at its top, Y at the right end.
  const win = timeWindow(view);
  const ch = view.cursorChannel || 0;
  const c = s.channels[ch];
  list.forEach((p, i) => {
    if (cur.mode === 'x') {
      const x = L.gx + p * L.gw;
      const right = p < 0.8;
      text(ctx, drawn, 'cursor', `X${i + 1} ${si(win.t0 + p * win.span, 's', 4)}`, x + (right ? 4 : -4) * L.dpr,
        L.gy + (1.1 + 1.2 * i) * L.font, CURSOR, right ? 'left' : 'right');
    } else {
      const y = L.gy + (1 - p) * L.gh;
      const volts = (p - c.offset) * DIVS_Y * c.volts_per_div;
      text(ctx, drawn, 'cursor', `Y${i + 1} ${si(volts, 'V')}`, L.gx + L.gw - 26 * L.dpr,
        p > 0.9 ? y + 1.1 * L.font : y - 0.3 * L.font, COLOURS[ch], 'right');
    }
  });
}

// Under the screen: the time of each division, then the settings line
// (each channel's scale, time/div and delay, the trigger).
function annotations(ctx, L, view, drawn) {
  const s = view.settings;
  const win = timeWindow(view);
  const row1 = L.gy + L.gh + 1.1 * L.font;
  const row2 = L.gy + L.gh + 2.5 * L.font;
  // Under every division, or every other one where the labels would touch;
  // the outer ones kept inside the canvas.
  const times = [];
  for (let d = 0; d <= DIVS_X; d++) times.push(si(win.t0 + (d * win.span) / DIVS_X, 's', 3));
  const widest = Math.max(...times.map((t) => ctx.measureText(t).width));
  const every = L.gw / DIVS_X >= 1.4 * widest ? 1 : L.gw / DIVS_X >= 0.7 * widest ? 2 : 5;
  // Every other one from the first division: the centre's among them.
  for (let d = every === 2 ? 1 : 0; d <= DIVS_X; d += every) {
    const half = ctx.measureText(times[d]).width / 2;
    const x = Math.max(half + 2, Math.min(L.w - half - 2, L.gx + (d * L.gw) / DIVS_X));
    text(ctx, drawn, 'time', times[d], x, row1, LABEL, 'center');
  }
  // The settings line: [kind, text, colour]; in a smaller font where the
  // screen is too narrow for it.
  const src = s.trigger.source === 'ch2' ? 1 : 0;
  const parts = s.channels.map((c, i) => {
    const probe = view.probe && view.probe[i] !== 1 ? ` ×${Number(view.probe[i].toPrecision(4))}` : '';
    return ['scale', c.enabled ? `CH${i + 1} ${si(c.volts_per_div, 'V', 3)} ${c.coupling.toUpperCase()}${probe}` : `CH${i + 1} off`,
      c.enabled ? COLOURS[i] : AXIS];
  });
  const delay = win.t0 + win.span / 2; // the screen's centre from the trigger
  parts.push(['time', `${view.zoom ? 'Zoom ' : ''}${si(win.span / DIVS_X, 's', 3)}/div`, TEXT]);
  parts.push(['delay', `Delay ${si(delay, 's', 3)}`, TEXT]);
  const trig = ['trigger', `T CH${src + 1} ${s.trigger.slope === 'rising' ? '↑' : '↓'} ${si(s.trigger.level, 'V', 3)}`, COLOURS[src]];
  const widths = () => [...parts, trig].reduce((w, p) => w + ctx.measureText(p[1]).width, 0);
  let gap = 1.2 * L.font;
  const need = widths() + gap * parts.length;
  if (need > L.gw) {
    const size = Math.max(Math.round(7 * L.dpr), Math.floor((L.font * L.gw) / need));
    ctx.font = `${size}px monospace`;
    gap = 0.8 * size;
  }
  let x = L.gx;
  for (const [kind, t, colour] of parts) x = text(ctx, drawn, kind, t, x, row2, colour) + gap;
  text(ctx, drawn, trig[0], trig[1], L.gx + L.gw, row2, trig[2], 'right');
  ctx.font = `${L.font}px monospace`;
}

// The spectrum's plot: room for the dB labels left, the frequencies below.
const SPECTRUM_MARGIN = { left: 64, right: 12, top: 10, bottom: 24 };

// spectrum: the server's message; view: {centre, span} in Hz (0: all).
// Without a span of its own the axis runs from 0 Hz to the peak's 20th
// harmonic, as the demo's spectrum does, rounded up to a 1-2-5 step so that
// it holds still from capture to capture; the whole band when no peak stands
// out.
function defaultSpan(spectrum, full) {
  if (!spectrum.peak_found || !(spectrum.peak_hz > 0)) return full;
  return Math.min(full, niceStep(20 * spectrum.peak_hz * 0.99, 1));
}

export function spectrumLayout(w, h, dpr) {
  const gx = Math.round(SPECTRUM_MARGIN.left * dpr);
  const gy = Math.round(SPECTRUM_MARGIN.top * dpr);
  return {
    w, h, dpr, gx, gy,
    gw: Math.max(10, w - gx - Math.round(SPECTRUM_MARGIN.right * dpr)),
    gh: Math.max(8, h - gy - Math.round(SPECTRUM_MARGIN.bottom * dpr)),
    font: Math.round(FONT_PX * dpr),
  };
}

// The window of the spectrum a view shows: {f0, f1, centre, span}, or a
// reason why the asked centre and span cannot be shown.
export function spectrumWindow(full, view, fallbackSpan) {
  if (!(view.span >= 0) || !(view.centre >= 0)) return { reason: 'centre and span are frequencies of 0 Hz or more' };
  if (view.centre > full) return { reason: `the centre lies beyond the spectrum's ${si(full, 'Hz', 4)}` };
  let span = view.span > 0 ? Math.min(view.span, full) : fallbackSpan;
  const centre = view.centre > 0 ? view.centre : span / 2;
  const f0 = Math.max(0, centre - span / 2);
  const f1 = Math.min(full, f0 + span);
  span = f1 - f0;
  return { f0, f1, span, centre: f0 + span / 2 };
}

export function drawSpectrum(canvas, L, spectrum, view) {
  const ctx = canvas.getContext('2d', { alpha: false });
  grid(ctx, L);
  if (!spectrum) return null;
  const full = spectrum.bin_hz * spectrum.dbv.length;
  const win = spectrumWindow(full, view, defaultSpan(spectrum, full));
  if (win.reason) return win;
  const { f0, f1, span } = win;
  // +20 to -100 dBV, as the demo's spectrum: the converter's noise floor
  // (about -65 dBV) stays on the screen.
  const top = 20;
  const bottom = -100;
  const xOf = (hz) => L.gx + ((hz - f0) / span) * L.gw;
  const yOf = (dbv) => L.gy + ((top - dbv) / (top - bottom)) * L.gh;
  ctx.save();
  ctx.beginPath();
  ctx.rect(L.gx, L.gy, L.gw, L.gh);
  ctx.clip();
  ctx.strokeStyle = COLOURS[spectrum.channel];
  ctx.lineWidth = Math.max(1, Math.round(L.dpr));
  ctx.beginPath();
  const k0 = Math.max(0, Math.floor(f0 / spectrum.bin_hz));
  const k1 = Math.min(spectrum.dbv.length - 1, Math.ceil(f1 / spectrum.bin_hz));
  for (let k = k0; k <= k1; k++) {
    const x = xOf(k * spectrum.bin_hz);
    const y = yOf(spectrum.dbv[k]);
    if (k === k0) ctx.moveTo(x, y);
    else ctx.lineTo(x, y);
  }
  ctx.stroke();
  ctx.restore();
  ctx.font = `${L.font}px monospace`;
  const drawn = [];
  // dB at every other division, round frequency ticks under the plot.
  const perDiv = (top - bottom) / DIVS_Y;
  for (let j = 0; j <= DIVS_Y; j += 2) {
    const y = L.gy + (j * L.gh) / DIVS_Y;
    text(ctx, drawn, 'db', `${top - j * perDiv} dBV`, L.gx - 4 * L.dpr, y + 0.35 * L.font, TEXT, 'right');
  }
  const step = niceStep(span, 10);
  const ticks = [];
  ctx.fillStyle = AXIS;
  for (let t = Math.ceil(f0 / step - 1e-9) * step; t <= f1 + step * 1e-9; t += step) {
    const x = Math.round(xOf(t));
    ctx.fillStyle = AXIS;
    ctx.fillRect(x, L.gy + L.gh - 6 * L.dpr, 1, 6 * L.dpr);
    ticks.push(t);
  }
  // Every tick labelled where the labels fit, else every other one.
  const every = ticks.length > 1 && L.gw / ticks.length < 6 * L.font ? 2 : 1;
  ticks.forEach((t, i) => {
    if (i % every) return;
    const align = i === 0 && t === f0 ? 'left' : t >= f1 - step * 1e-6 ? 'right' : 'center';
    text(ctx, drawn, 'hz', si(t, 'Hz', 3), xOf(t), L.gy + L.gh + 1.2 * L.font, TEXT, align);
  });
  text(ctx, drawn, 'scale', `${perDiv} dB/div`, L.gx + 4 * L.dpr, L.gy + 1.1 * L.font, TEXT);
  // The peak: a mark above it and its reading, in the channel's colour.
  if (spectrum.peak_found && spectrum.peak_hz >= f0 && spectrum.peak_hz <= f1) {
    const x = xOf(spectrum.peak_hz);
    const y = Math.max(L.gy + 2.5 * L.font, yOf(spectrum.peak_dbv) - 4 * L.dpr);
    const c = COLOURS[spectrum.channel];
    ctx.fillStyle = c;
    ctx.beginPath();
    ctx.moveTo(x, y);
    ctx.lineTo(x - 5 * L.dpr, y - 8 * L.dpr);
    ctx.lineTo(x + 5 * L.dpr, y - 8 * L.dpr);
    ctx.closePath();
    ctx.fill();
    const right = x < L.gx + 0.7 * L.gw;
    text(ctx, drawn, 'peak', `${si(spectrum.peak_hz, 'Hz')} ${spectrum.peak_dbv.toFixed(1)} dBV`,
      x + (right ? 8 : -8) * L.dpr, y - 2 * L.dpr, c, right ? 'left' : 'right');
  }
  return { f0, f1, centre: win.centre, span, step, ticks, drawn, label: `${si(f0, 'Hz')} … ${si(f1, 'Hz')}, ${si(step, 'Hz')}/tick` };
}
