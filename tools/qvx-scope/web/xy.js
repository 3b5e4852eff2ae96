// XY mode: CH1 against CH2, sample by sample, from each frame's full record
// (one request in flight, at most about 30 a second). The screen then shows
// the eight-by-eight division square of both channels' codes, CH1 to the
// right and CH2 upwards, each sample a dot.
import { DIVS_Y } from './frame.js';

const REQUEST_INTERVAL_MS = 33;
const REQUEST_TIMEOUT_MS = 2000;

// window.qvxXY: records drawn, the samples of the last, and the extents of
// its dots in codes, for tests.
const shows = { records: 0, samples: 0, x: [0, 0], y: [0, 0], seq: 0 };
window.qvxXY = shows;

let on = false;
let asked = null; // {id, seq, at}
let lastAskAt = -Infinity;
let send = null;
let canvas = null;

export function initXY(sendMessage, screen) {
  send = sendMessage;
  canvas = screen;
}

export const xyOn = () => on;

export function setXY(value) {
  on = value;
  asked = null;
}

// A new frame: ask for its record unless one is on its way.
export function xyFrame(frame) {
  if (!on || !frame) return;
  const now = performance.now();
  if ((asked && now - asked.at < REQUEST_TIMEOUT_MS) || now - lastAskAt < REQUEST_INTERVAL_MS) return;
  const m = { type: 'record', seq: frame.seq };
  send(m, true);
  lastAskAt = now;
  asked = m.id ? { id: m.id, seq: frame.seq, at: now } : null;
}

// A record: true when it was XY's own (and is drawn).
export function xyRecord(r) {
  if (!on || !asked || !r || r.seq !== asked.seq) return false;
  asked = null;
  draw(r);
  return true;
}

// A refusal of XY's request (the frame is gone): ask again with the next.
export function xyRefused(id) {
  if (asked && asked.id === id) {
    asked = null;
    return true;
  }
  return false;
}

function draw(r) {
  const ctx = canvas.getContext('2d');
  const w = canvas.width, h = canvas.height;
  const side = Math.min(w, h);
  const left = (w - side) / 2, top = (h - side) / 2;
  ctx.fillStyle = '#000';
  ctx.fillRect(0, 0, w, h);
  ctx.strokeStyle = '#333';
  ctx.lineWidth = 1;
  for (let k = 0; k <= DIVS_Y; k++) {
    const p = Math.round(k * side / DIVS_Y) + 0.5;
    ctx.beginPath();
    ctx.moveTo(left + p, top);
    ctx.lineTo(left + p, top + side);
    ctx.moveTo(left, top + p);
    ctx.lineTo(left + side, top + p);
    ctx.stroke();
  }
  const [a, b] = r.codes;
  if (!a || !b) {
    ctx.fillStyle = '#9aa3ad';
    ctx.font = '16px system-ui, sans-serif';
    ctx.fillText('XY needs both channels', left + 20, top + 30);
    shows.samples = 0;
    return;
  }
  ctx.fillStyle = 'rgb(120, 255, 120)';
  let x0 = 255, x1 = 0, y0 = 255, y1 = 0;
  const scale = side / 256;
  for (let i = 0; i < r.length; i++) {
    const x = a[i], y = b[i];
    ctx.fillRect(left + x * scale, top + (255 - y) * scale, 1.5, 1.5);
    x0 = Math.min(x0, x); x1 = Math.max(x1, x);
    y0 = Math.min(y0, y); y1 = Math.max(y1, y);
  }
  Object.assign(shows, { samples: r.length, x: [x0, x1], y: [y0, y1], seq: r.seq });
  shows.records++;
}
