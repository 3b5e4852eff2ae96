// The server's binary frame message (see frame_codec.h) and number formats.

export const NO_SAMPLE = 0xffff;
// The screen's divisions, across and down (libqvx's QVX_DIVISIONS_X and _Y).
export const DIVS_X = 10;
export const DIVS_Y = 8;
// The page's short label of each measurement it offers, by libqvx's name.
const LABELS = {
  frequency: 'Freq', period: 'Period', peak_to_peak: 'Vpp', maximum: 'Max', minimum: 'Min',
  mean: 'Mean', rms: 'RMS', rise_time: 'Rise', fall_time: 'Fall', duty_cycle: 'Duty',
};
// [qvx_measurement index, label, unit] of each measurement offered, filled
// from the server's hello (useNames); a fraction (unit "") shows in %.
export const MEASUREMENTS = [];
// What the page shows for a status a measurement may end with when a frame
// carries no text of the library's, by libqvx's status name.
const REFUSALS = { no_period: 'no period', no_edge: 'no edge', clipped: 'clipped', arg: '—' };
let statusNames = [];
// The frame's measurement slots per channel (qvx_measurement 0..10).
const MEASURE_SLOTS = 11;

// Takes libqvx's name lists from the server's hello message.
export function useNames(hello) {
  statusNames = hello.names.status;
  MEASUREMENTS.length = 0;
  hello.names.measurement.forEach((name, i) => {
    if (LABELS[name]) MEASUREMENTS.push([i, LABELS[name], hello.measurement_units[i] || '%']);
  });
}

// Where the library's measurement texts sit (32 bytes each, NUL-padded).
const TEXTS_AT = 576;
const TEXT_BYTES = 32;
const TEXTS_PER_CHANNEL = 352;
const utf8 = new TextDecoder();

export function parseFrame(buffer) {
  const v = new DataView(buffer);
  if (buffer.byteLength < 576 || v.getUint32(0, true) !== 0x46585651) return null;
  const header = v.getUint16(6, true);
  const f = {
    seq: Number(v.getBigUint64(8, true)),
    captureMs: v.getFloat64(16, true),
    dx: v.getFloat64(24, true),
    x0: v.getFloat64(32, true),
    tLeft: v.getFloat64(40, true),
    tColumn: v.getFloat64(48, true),
    timePerDiv: v.getFloat64(56, true),
    triggerLevel: v.getFloat64(64, true),
    triggerPosition: v.getFloat64(72, true),
    triggered: v.getUint8(80) === 1,
    triggerSource: v.getUint8(81),
    columns: v.getUint16(84, true),
    recordLength: v.getUint32(88, true),
    channels: [],
  };
  let trace = header;
  for (let ch = 0; ch < 2; ch++) {
    const b = 96 + 64 * ch;
    const c = {
      voltsPerDiv: v.getFloat64(b, true),
      offset: v.getFloat64(b + 8, true),
      voltsPerUnit: v.getFloat64(b + 16, true),
      zeroUnits: v.getFloat64(b + 24, true),
      captured: v.getUint8(b + 32) === 1,
      measures: {},
      trace: null,
    };
    const texts = header >= TEXTS_AT + 2 * TEXTS_PER_CHANNEL && buffer.byteLength >= header;
    for (let m = 0; m < MEASURE_SLOTS; m++) {
      const at = 224 + 176 * ch + 16 * m;
      c.measures[m] = { value: v.getFloat64(at, true), status: v.getInt32(at + 8, true), text: '' };
      if (texts) {
        const bytes = new Uint8Array(buffer, TEXTS_AT + TEXTS_PER_CHANNEL * ch + TEXT_BYTES * m, TEXT_BYTES);
        const end = bytes.indexOf(0);
        c.measures[m].text = utf8.decode(end < 0 ? bytes : bytes.subarray(0, end));
      }
    }
    if (c.captured) {
      if (trace + f.columns * 4 > buffer.byteLength) return null;
      c.trace = new Uint16Array(buffer, trace, f.columns * 2);
      trace += f.columns * 4;
    }
    f.channels.push(c);
  }
  return f;
}

const PREFIXES = [[1e9, 'G'], [1e6, 'M'], [1e3, 'k'], [1, ''], [1e-3, 'm'], [1e-6, 'µ'], [1e-9, 'n'], [1e-12, 'p']];

// 1234.5 'Hz' -> "1.235 kHz" (digits significant figures).
export function si(value, unit, digits = 4) {
  if (!Number.isFinite(value)) return '—';
  if (value === 0) return `0 ${unit}`;
  const a = Math.abs(value);
  // A prefix once the value rounds to at least one of it at `digits`
  // figures: 999.96 Hz reads 1.000 kHz, 999.9 Hz stays 999.9 Hz.
  const edge = 1 - 0.5 * 10 ** -digits;
  for (const [scale, p] of PREFIXES) {
    if (a >= scale * edge) return `${(value / scale).toPrecision(digits)} ${p}${unit}`;
  }
  return `${value.toExponential(digits - 1)} ${unit}`;
}

// A time (or any value) to no finer a figure than `resolution` resolves:
// -78.6 µs at 200 ns samples, not -78.6000 µs.
export function siResolved(value, unit, resolution) {
  if (!(resolution > 0) || !Number.isFinite(value)) return si(value, unit);
  // The prefix of the value, or of ten steps for values near zero.
  const size = Math.max(Math.abs(value), 10 * resolution);
  const [scale, p] = PREFIXES.find(([k]) => size >= k) || PREFIXES[PREFIXES.length - 1];
  const decimals = Math.min(6, Math.max(0, Math.ceil(-Math.log10(resolution / scale) - 1e-9)));
  return `${(value / scale).toFixed(decimals)} ${p}${unit}`;
}

// The library's text, rounded once for every front end; the page's own
// only for a frame without it.
export function measureText(m, unit) {
  if (m && m.text) return m.text;
  if (!m || m.status !== 0) return REFUSALS[m ? statusNames[m.status] : 'arg'] || 'n/a';
  if (unit === '%') return `${(m.value * 100).toFixed(1)} %`;
  return si(m.value, unit);
}

// A round step (1, 2 or 5 times a power of ten) giving about `count` ticks over `range`.
export function niceStep(range, count) {
  const raw = range / Math.max(1, count);
  const p = Math.pow(10, Math.floor(Math.log10(raw)));
  for (const m of [1, 2, 5, 10]) if (m * p >= raw) return m * p;
  return 10 * p;
}
