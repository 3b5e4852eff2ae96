// Persistence: an intensity-graded image of every capture the server
// acquires. The server folds each of its frames (one per capture) into hit
// counts per screen column and row and sends them as one message when the
// connection has room (persistence_map.h); the image adds each message and
// decays by the chosen time (or never), so captures the page did not paint
// count as well.
export const PERSISTENCE_MAGIC = 0x50585651; // "QVXP"
const COLOURS = [[255, 220, 0], [0, 200, 255]];

// window.qvxPersistence: the captures folded into the image since it
// started, the first and last frame numbers among them, maps received.
const shows = { captures: 0, firstSeq: 0, lastSeq: 0, maps: 0 };
window.qvxPersistence = shows;

let seconds = 0; // 0: off; Infinity: no decay
let image = null; // {columns, rows, hits: Float32Array [ch][row][column]}
let lastAt = 0;
let off = null; // the image drawn at its own size

export function setPersistence(value, send) {
  seconds = value === 'off' ? 0 : value === 'infinite' ? Infinity : Number(value);
  image = null;
  Object.assign(shows, { captures: 0, firstSeq: 0, lastSeq: 0, maps: 0 });
  send({ type: 'persistence', on: seconds > 0 });
}

export const persistenceOn = () => seconds > 0;

// A persistence message: true when it was one (and is taken in).
export function onPersistence(buffer) {
  const v = new DataView(buffer);
  if (buffer.byteLength < 32 || v.getUint32(0, true) !== PERSISTENCE_MAGIC) return false;
  if (!seconds) return true;
  const header = v.getUint16(6, true);
  const count = v.getUint32(24, true), columns = v.getUint16(28, true), rows = v.getUint16(30, true);
  if (buffer.byteLength < header + 2 * rows * columns || count === 0) return true;
  const now = performance.now();
  if (!image || image.columns !== columns || image.rows !== rows) {
    image = { columns, rows, hits: new Float32Array(2 * rows * columns) };
    lastAt = now;
  }
  const keep = Number.isFinite(seconds) ? Math.exp(-(now - lastAt) / 1000 / seconds) : 1;
  lastAt = now;
  const add = new Uint8Array(buffer, header, 2 * rows * columns);
  const h = image.hits;
  for (let i = 0; i < h.length; i++) h[i] = h[i] * keep + add[i];
  const first = Number(v.getBigUint64(8, true)), last = Number(v.getBigUint64(16, true));
  if (!shows.captures) shows.firstSeq = first;
  shows.captures += count;
  shows.lastSeq = last;
  shows.maps++;
  return true;
}

// Draws the image over the screen's graticule area (ten divisions wide,
// eight high) in the channels' colours, brighter where more captures were.
export function drawPersistence(canvas, L) {
  if (!seconds || !image) return;
  const { columns, rows, hits } = image;
  if (!off || off.width !== columns || off.height !== rows) {
    off = document.createElement('canvas');
    off.width = columns;
    off.height = rows;
  }
  const g = off.getContext('2d');
  const px = g.createImageData(columns, rows);
  let peak = 1;
  for (let i = 0; i < hits.length; i++) peak = Math.max(peak, hits[i]);
  for (let r = 0; r < rows; r++) {
    for (let c = 0; c < columns; c++) {
      const o = 4 * ((rows - 1 - r) * columns + c);
      let a = 0;
      for (let ch = 0; ch < 2; ch++) {
        const n = hits[(ch * rows + r) * columns + c];
        if (n <= 0) continue;
        const k = Math.sqrt(n / peak); // graded: rare paths stay visible
        for (let j = 0; j < 3; j++) px.data[o + j] = Math.min(255, px.data[o + j] + COLOURS[ch][j] * k);
        a = Math.max(a, 80 + 175 * k);
      }
      px.data[o + 3] = a;
    }
  }
  g.putImageData(px, 0, 0);
  const ctx = canvas.getContext('2d');
  ctx.save();
  ctx.globalCompositeOperation = 'lighter';
  ctx.imageSmoothingEnabled = false;
  ctx.drawImage(off, L.gx, L.gy, L.gw, L.gh);
  ctx.restore();
}
