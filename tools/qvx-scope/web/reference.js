// References REF1 and REF2 drawn dimmed under the live traces, and the
// setup slots: saving and recalling go to the server, which keeps both in
// the user's state directory (so they outlive the server); the page asks
// for a shown reference's waveform (min/max columns in volts over its own
// screen) when it is shown or saved again.
const $ = (id) => document.getElementById(id);
const COLOURS = ['rgba(200, 200, 200, 0.45)', 'rgba(170, 140, 255, 0.45)'];

// window.qvxRefs: per reference, the columns drawn at the last paint.
const shows = { drawn: [0, 0], received: 0 };
window.qvxRefs = shows;

let send = null;
let shown = [false, false];
const waves = [null, null];
let repaint = () => {};

export function initReferences(sendMessage, paint) {
  send = sendMessage;
  repaint = paint;
  for (const k of [0, 1]) {
    $(`ref${k + 1}-save`).onclick = () => {
      send({ type: 'reference_save', ref: k + 1, source: $(`ref${k + 1}-source`).value });
      setTimeout(() => send({ type: 'reference', ref: k + 1 }), 100);
    };
    $(`ref${k + 1}-show`).onchange = (e) => send({ type: 'reference_show', ref: k + 1, on: e.target.checked });
  }
  const slots = $('setup-slot');
  slots.replaceChildren(...[...Array(10).keys()].map((n) => new Option(String(n), String(n))));
  $('setup-save').onclick = () => send({ type: 'setup_save', slot: Number(slots.value) });
  $('setup-recall').onclick = () => send({ type: 'setup_recall', slot: Number(slots.value) });
}

export function onReferenceState(a) {
  if (!a || !a.references) return;
  a.references.forEach((on, k) => {
    $(`ref${k + 1}-show`).checked = on;
    if (on && !shown[k]) send({ type: 'reference', ref: k + 1 }, true);
  });
  shown = [...a.references];
  repaint();
}

export function onReference(m) {
  const k = m.ref - 1;
  if (k !== 0 && k !== 1) return;
  waves[k] = m.empty ? null : m;
  shows.received++;
  repaint();
}

// Each shown reference at the scale and position it was saved with.
export function drawReferences(canvas, L) {
  const ctx = canvas.getContext('2d');
  for (const k of [0, 1]) {
    shows.drawn[k] = 0;
    const w = waves[k];
    if (!shown[k] || !w) continue;
    const cols = w.columns.length / 2;
    const rowOf = (v) => L.gy + L.gh - ((v / w.volts_per_div) * 32 + w.offset * 256) / 256 * L.gh;
    ctx.save();
    ctx.beginPath();
    ctx.rect(L.gx, L.gy, L.gw, L.gh);
    ctx.clip();
    ctx.strokeStyle = COLOURS[k];
    ctx.lineWidth = Math.max(1, L.dpr);
    ctx.beginPath();
    for (let c = 0; c < cols; c++) {
      const lo = w.columns[2 * c], hi = w.columns[2 * c + 1];
      if (lo === null || hi === null) continue;
      const x = L.gx + ((c + 0.5) / cols) * L.gw;
      ctx.moveTo(x, rowOf(hi) - 0.5);
      ctx.lineTo(x, rowOf(lo) + 0.5);
      shows.drawn[k]++;
    }
    ctx.stroke();
    ctx.restore();
  }
}
