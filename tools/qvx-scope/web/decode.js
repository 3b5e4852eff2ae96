// Protocol decoding on the page: the annotation rows under the screen,
// aligned with its graticule and following its time window (zoom and pan);
// the packet table; and each decoder slot's form (decoder, channels,
// options with their defaults, stacked decoder, thresholds), built from
// libsigrokdecode's own metadata as /api/decoders lists it.
import { si, siResolved } from './frame.js';

export const ROW_PX = 18; // CSS pixels per annotation row
const SLOT_COLOURS = [['#3a5f8f', '#5a86c0'], ['#6d4a8f', '#9470bb']];
const PACKETS_MAX = 500;

// The rows of the slots' outcomes, in the order they first appear:
// [{slot, key: "decoder/row", items: [[start, end, decoder, class, row, text], ...]}].
export function annotationRows(outcomes) {
  const rows = [];
  outcomes.forEach((o, slot) => {
    if (!o) return;
    const bySlot = new Map();
    for (const a of o.annotations) {
      const key = `${a[2]}/${a[4] || a[3]}`;
      let r = bySlot.get(key);
      if (!r) {
        r = { slot, key, items: [] };
        bySlot.set(key, r);
        rows.push(r);
      }
      r.items.push(a);
    }
  });
  return rows;
}

// x in device pixels of time t (seconds from the trigger) on the graticule
// of layout L showing the time window `view` ({t0, span}).
export function xOf(t, L, view) {
  return L.gx + ((t - view.t0) / view.span) * L.gw;
}

// Draws the rows on `canvas` (as wide as the screen's, the same layout
// across); returns what was drawn, for tests: {rows, boxes}.
export function drawRows(canvas, L, view, rows) {
  const dpr = L.dpr;
  const rowH = Math.round(ROW_PX * dpr);
  const h = Math.max(1, rows.length * rowH);
  if (canvas.width !== L.w || canvas.height !== h) {
    canvas.width = L.w;
    canvas.height = h;
    canvas.style.width = `${L.w / dpr}px`;
    canvas.style.height = `${h / dpr}px`;
  }
  const ctx = canvas.getContext('2d');
  ctx.fillStyle = '#000';
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  ctx.font = `${Math.round(11 * dpr)}px ui-monospace, monospace`;
  ctx.textBaseline = 'middle';
  let boxes = 0;
  rows.forEach((r, i) => {
    const y = i * rowH;
    const [fill, edge] = SLOT_COLOURS[r.slot % 2];
    ctx.save();
    ctx.beginPath();
    ctx.rect(L.gx, y, L.gw, rowH);
    ctx.clip();
    for (const a of r.items) {
      const x0 = xOf(a[0], L, view);
      const x1 = Math.max(x0 + 1, xOf(a[1], L, view));
      if (x1 < L.gx || x0 > L.gx + L.gw) continue;
      boxes++;
      ctx.fillStyle = fill;
      ctx.strokeStyle = edge;
      ctx.fillRect(x0, y + 2 * dpr, x1 - x0, rowH - 4 * dpr);
      ctx.strokeRect(x0 + 0.5, y + 2 * dpr + 0.5, x1 - x0 - 1, rowH - 4 * dpr - 1);
      const text = a[5];
      if (x1 - x0 > 8 * dpr) {
        ctx.fillStyle = '#eee';
        ctx.fillText(fitText(ctx, text, x1 - x0 - 4 * dpr), x0 + 2 * dpr, y + rowH / 2);
      }
    }
    ctx.restore();
    ctx.fillStyle = '#9aa3ad';
    ctx.fillText(r.key.split('/')[1].slice(0, 3), 1, y + rowH / 2);
  });
  return { rows: rows.length, boxes };
}

function fitText(ctx, text, room) {
  if (ctx.measureText(text).width <= room) return text;
  let n = text.length;
  while (n > 1 && ctx.measureText(`${text.slice(0, n)}…`).width > room) n--;
  return n > 1 ? `${text.slice(0, n)}…` : '';
}

// The packets: the annotations that carry data (not single bits, start
// and stop marks), in time order: [{t, end, row, text}].
export function packets(rows) {
  const out = [];
  for (const r of rows)
    for (const a of r.items) {
      const cls = a[3];
      if (/bits?$|^bit|start|stop|ack|nack/i.test(cls) && !/data/.test(cls)) continue;
      if (/-bits$/.test(cls)) continue;
      out.push({ t: a[0], end: a[1], row: r.key, text: a[5] });
    }
  out.sort((p, q) => p.t - q.t);
  return out.slice(0, PACKETS_MAX);
}

// The decoding thresholds on the screen: one line per threshold a slot
// used, on the channels its setup reads (CH1 when it names none):
// [{slot, ch, volts, y}] with y in device pixels. `uses[slot]` is that
// setup ({channels: "rx=1"}).
export function thresholdLines(L, settings, outcomes, uses) {
  const out = [];
  outcomes.forEach((o, slot) => {
    if (!o || o.error) return;
    const chans = new Set(((uses[slot] && uses[slot].channels) || '').split(';').filter(Boolean).map((p) => Number(p.split('=')[1]) - 1));
    if (!chans.size) chans.add(0);
    for (const ch of chans) {
      const v = o.threshold[ch];
      const c = settings.channels[ch];
      if (v === null || v === undefined || !c) continue;
      const y = Math.round(L.gy + L.gh - (c.offset + v / c.volts_per_div / 8) * L.gh) + 0.5;
      if (y >= L.gy && y <= L.gy + L.gh) out.push({ slot, ch, volts: v, y });
    }
  });
  return out;
}

// Draws those lines dashed in the channel's colour, labelled with the slot.
export function drawThresholds(canvas, L, lines, colours) {
  const ctx = canvas.getContext('2d');
  ctx.save();
  ctx.setLineDash([3 * L.dpr, 5 * L.dpr]);
  ctx.lineWidth = Math.max(1, Math.round(L.dpr));
  ctx.font = `${Math.round(10 * L.dpr)}px ui-monospace, monospace`;
  for (const { slot, ch, volts, y } of lines) {
    ctx.strokeStyle = colours[ch];
    ctx.globalAlpha = 0.6;
    ctx.beginPath();
    ctx.moveTo(L.gx, y);
    ctx.lineTo(L.gx + L.gw, y);
    ctx.stroke();
    ctx.globalAlpha = 1;
    ctx.fillStyle = colours[ch];
    ctx.fillText(`D${slot + 1} ${si(volts, 'V', 3)}`, L.gx + 3 * L.dpr, y - 3 * L.dpr);
  }
  ctx.restore();
}

// Fills the packet table's body, times to the sample interval dx; a click
// on a row calls pick(packet).
export function fillPackets(tbody, list, pick, dx) {
  const frag = document.createDocumentFragment();
  for (const p of list) {
    const tr = document.createElement('tr');
    for (const text of [siResolved(p.t, 's', dx), p.row, p.text]) {
      const td = document.createElement('td');
      td.textContent = text;
      tr.appendChild(td);
    }
    tr.onclick = () => pick(p);
    frag.appendChild(tr);
  }
  tbody.replaceChildren(frag);
}

// One slot's form: decoder, its channels onto CH1/CH2, its options (the
// defaults shown), a stacked decoder and the thresholds. `saved` is the
// setup kept from before ({decoder, channels, options, stack, threshold1,
// threshold2}); apply(setup) sends it.
export function buildSlotForm(box, slot, decoders, saved, apply) {
  box.replaceChildren();
  const byId = new Map(decoders.map((d) => [d.id, d]));
  const pick = el('select', { id: `dec${slot}-decoder` }, el('option', { value: '', textContent: '— off —' }),
    ...decoders.filter((d) => d.inputs.includes('logic')).sort((a, b) => a.id.localeCompare(b.id))
      .map((d) => el('option', { value: d.id, textContent: `${d.id} (${d.name})` })));
  pick.value = saved && byId.has(saved.decoder) ? saved.decoder : '';
  const detail = el('div', { className: 'decode-detail' });
  box.append(el('label', {}, 'Decoder ', pick), detail);
  const show = () => {
    detail.replaceChildren();
    const d = byId.get(pick.value);
    if (!d) return;
    const keep = saved && saved.decoder === d.id ? saved : {};
    const chans = [...d.channels, ...d.optional_channels];
    const chanSel = chans.map((c, i) => {
      const s = el('select', { dataset: { id: c.id } }, el('option', { value: '', textContent: '—' }),
        el('option', { value: '1', textContent: 'CH1' }), el('option', { value: '2', textContent: 'CH2' }));
      const given = (keep.channels || '').split(';').find((p) => p.startsWith(`${c.id}=`));
      s.value = given ? given.split('=')[1] : i < 2 ? String(i + 1) : '';
      detail.append(el('label', { title: c.desc }, `${c.name} `, s));
      return s;
    });
    const given = new Map((keep.options || '').split(';').filter(Boolean).map((p) => p.split(/=(.*)/s).slice(0, 2)));
    const optIn = d.options.map((o) => {
      let input;
      if (o.values.length) {
        input = el('select', {}, ...o.values.map((v) => el('option', { value: String(v), textContent: String(v) })));
      } else {
        input = el('input', { type: 'text', size: 8 });
      }
      input.value = given.has(o.id) ? given.get(o.id) : String(o.default);
      input.dataset.id = o.id;
      input.dataset.def = String(o.default);
      detail.append(el('label', { title: o.desc }, `${o.id} `, input));
      return input;
    });
    const stack = el('select', {}, el('option', { value: '', textContent: '— none —' }),
      ...decoders.filter((t) => t.inputs.some((i) => d.outputs.includes(i)))
        .map((t) => el('option', { value: t.id, textContent: t.id })));
    stack.value = keep.stack || '';
    detail.append(el('label', {}, 'Stack ', stack));
    const thr = [1, 2].map((ch) => {
      const t = el('input', { type: 'number', step: '0.05', placeholder: 'auto' });
      const v = keep[`threshold${ch}`];
      if (v !== undefined && v !== null) t.value = String(v);
      detail.append(el('label', { title: 'volts; empty: halfway between the levels' }, `Threshold CH${ch} `, t));
      return t;
    });
    const go = el('button', { textContent: 'Apply', id: `dec${slot}-apply` });
    go.onclick = () => apply({
      decoder: d.id,
      channels: chanSel.filter((s) => s.value).map((s) => `${s.dataset.id}=${s.value}`).join(';'),
      options: optIn.filter((i) => i.value !== i.dataset.def).map((i) => `${i.dataset.id}=${i.value}`).join(';'),
      stack: stack.value,
      threshold1: thr[0].value === '' ? null : Number(thr[0].value),
      threshold2: thr[1].value === '' ? null : Number(thr[1].value),
    });
    detail.append(go);
  };
  pick.onchange = () => {
    show();
    if (!pick.value) apply({ decoder: '' });
  };
  show();
}

// An element with properties (dataset merged) and children.
function el(tag, props = {}, ...kids) {
  const n = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (k === 'dataset') Object.assign(n.dataset, v);
    else n[k] = v;
  }
  n.append(...kids);
  return n;
}
