// The capture history: what the server holds (its "history" messages), this
// page's selection (a capture of the history instead of the live ones: the
// server then sends that capture as the page's frame and no live ones),
// pins, and the search with its results.
const $ = (id) => document.getElementById(id);

// For tests and tools: selected 0 means live.
const h = { on: false, count: 0, oldest: 0, newest: 0, pinned: 0, selected: 0, results: [], at: -1, pins: [] };
window.qvxHistory = h;

const DOWNLOADS = ['dl-csv', 'dl-sr', 'dl-png', 'dl-pdf'];
let send = null;
let note = null;
let withToken = null;
let repaint = null;
let selectId = null; // the selection request in flight
let searchId = null;

export const historySelected = () => h.selected;

export function initHistory(sendFn, noteFn, tokenFn, repaintFn) {
  send = sendFn;
  note = noteFn;
  withToken = tokenFn;
  repaint = repaintFn;
  for (const id of DOWNLOADS) $(id).dataset.base = $(id).getAttribute('href').split('?')[0];
  $('history-back').onclick = () => step(-1);
  $('history-forward').onclick = () => step(1);
  $('history-live').onclick = goLive;
  $('history-pin').onclick = pin;
  $('history-slider').oninput = () => { $('history-mode').textContent = `History #${$('history-slider').value}?`; };
  $('history-slider').onchange = () => select(Number($('history-slider').value));
  $('history-search').onclick = search;
  $('history-prev').onclick = () => stepResult(-1);
  $('history-next').onclick = () => stepResult(1);
  $('history-results').onchange = () => {
    h.at = $('history-results').selectedIndex;
    if (h.at >= 0) select(h.results[h.at]);
  };
  show();
}

// The page's keys: `,` and `.` step, `l` and Escape back to live, `p` pins.
export const historyKeys = {
  ',': () => step(-1), '.': () => step(1), l: () => goLive(), Escape: () => goLive(), p: () => pin(),
};

export function onHistory(m) {
  Object.assign(h, { on: m.on, count: m.count, oldest: m.oldest, newest: m.newest, pinned: m.pinned });
  show();
}

export function onHistorySearch(m) {
  if (m.id !== searchId) return;
  searchId = null;
  h.results = m.seqs;
  h.at = -1;
  const list = $('history-results');
  list.replaceChildren(...m.seqs.map((s) => new Option(`#${s}`, String(s))));
  $('history-found').textContent = m.seqs.length ? `${m.seqs.length} found (newest first)` : 'none found';
  if (m.seqs.length) stepResult(1);
}

// An error for one of this module's requests: said, and a refused
// selection goes back to live. True when it was one of them.
export function historyRefused(m) {
  if (m.id === selectId) {
    selectId = null;
    h.selected = 0;
    note(`history: ${m.reason}`);
    show();
    return true;
  }
  if (m.id === searchId) {
    searchId = null;
    $('history-found').textContent = `refused: ${m.reason}`;
    return true;
  }
  return false;
}

// A new connection starts live.
export function historyReset() {
  h.selected = 0;
  selectId = searchId = null;
  show();
}

function select(seq) {
  // The server says when it no longer holds it (the range here lags behind).
  if (!h.on) return note('the server keeps no history');
  const m = { type: 'history_select', seq };
  send(m);
  selectId = m.id;
  h.selected = seq;
  show();
}

function goLive() {
  if (!h.selected) return;
  const m = { type: 'history_select', live: true };
  send(m);
  h.selected = 0;
  show();
}

function step(dir) {
  if (!h.count) return;
  const from = h.selected || (dir < 0 ? h.newest + 1 : h.newest);
  const seq = Math.min(h.newest, Math.max(h.oldest, from + dir));
  if (seq !== h.selected) select(seq);
}

function stepResult(dir) {
  if (!h.results.length) return;
  h.at = Math.min(h.results.length - 1, Math.max(0, h.at + dir));
  $('history-results').selectedIndex = h.at;
  select(h.results[h.at]);
}

function pin() {
  const seq = h.selected;
  if (!seq) return note('history: select a capture to pin');
  const on = !h.pins.includes(seq);
  send({ type: 'history_pin', seq, on });
  h.pins = on ? [...h.pins, seq] : h.pins.filter((s) => s !== seq);
  show();
}

function search() {
  const value = Number($('history-value').value);
  if ($('history-value').value.trim() === '' || !Number.isFinite(value)) {
    $('history-found').textContent = 'refused: the search needs a number';
    return;
  }
  const m = { type: 'history_search', item: $('history-item').value, source: $('history-source').value, compare: $('history-compare').value, value };
  send(m);
  searchId = m.id;
}

function show() {
  const s = h.selected;
  $('history-count').textContent = h.on ? `${h.count} held${h.pinned ? `, ${h.pinned} pinned` : ''}` : 'no history';
  const slider = $('history-slider');
  slider.min = String(h.oldest);
  slider.max = String(h.newest);
  slider.value = String(s || h.newest);
  slider.disabled = !h.count;
  const mode = s ? `History #${s}` : 'Live';
  $('history-mode').textContent = mode;
  $('history-mode').className = s ? 'idle' : 'good';
  $('history-pin').textContent = s && h.pins.includes(s) ? 'Unpin' : 'Pin';
  // Downloads follow the selection.
  for (const id of DOWNLOADS) {
    const base = $(id).dataset.base;
    if (base) $(id).href = withToken(s ? `${base}?seq=${s}` : base);
  }
  if (repaint) repaint();
}
