// The Analysis tab and the statistics table. Acquisition type and count,
// measurement window and math go to the server as intents and show as its
// state reports them; the table shows the server's statistics over every
// capture it acquired (asked for a few times a second, painted or not),
// with the captures whose value the signal did not allow counted apart.
import { MEASUREMENTS, si } from './frame.js';

const $ = (id) => document.getElementById(id);
const POLL_MS = 250;
// window.qvxStats.statistics: statistics messages shown.
let shown = null;
let send = null;
let measures = () => [[], []];
let analysis = null;

// The server's text (the library's, rounded once); V² for a product.
function text(value, libraryText, unit) {
  if (value === null || value === undefined) return '—';
  if (libraryText) return unit === 'V²' ? libraryText.replace(/V$/, 'V²') : libraryText;
  return unit === '%' ? `${(value * 100).toFixed(1)} %` : si(value, unit);
}

// The rows: each channel's chosen measurements, and CH1's on the math.
function render(m) {
  const rows = [];
  const sources = [['ch1', 'CH1', measures()[0]], ['ch2', 'CH2', measures()[1]]];
  if (analysis && analysis.math !== 'off') sources.push(['math', 'MATH', measures()[0]]);
  for (const [key, name, chosen] of sources) {
    for (const index of chosen) {
      const def = MEASUREMENTS.find((d) => d[0] === index);
      const row = m.sources[key] && m.sources[key][index];
      if (!def || !row) continue;
      const unit = key === 'math' && analysis.math === 'multiply' && def[2] === 'V' ? 'V²' : def[2];
      const [current, mean, min, max, sigma, count, leftOut, texts = []] = row;
      const [tc, tm, tmin, tmax, ts] = texts;
      rows.push(`<tr class="${key}" data-stat="${key}-${index}"><td>${name}</td><td>${def[1]}</td>` +
        `<td>${text(current, tc, unit)}</td><td>${text(mean, tm, unit)}</td><td>${text(min, tmin, unit)}</td>` +
        `<td>${text(max, tmax, unit)}</td><td>${text(sigma, ts, unit)}</td><td data-count>${count}</td>` +
        `<td data-left-out>${leftOut}</td></tr>`);
    }
  }
  $('statistics-rows').innerHTML = rows.join('');
}

export function onStatistics(m) {
  shown = m;
  window.qvxStats.statistics = (window.qvxStats.statistics || 0) + 1;
  render(m);
}

// The controls as the server's state says.
export function onAnalysisState(a) {
  if (!a) return;
  analysis = a;
  $('acq-type').value = a.acquire_type;
  $('acq-count').value = String(a.acquire_count);
  $('meas-window').value = a.window;
  $('math-op').value = a.math;
  if (shown) render(shown);
}

export function initAnalysis(sendMessage, chosenMeasures) {
  send = sendMessage;
  measures = chosenMeasures;
  const counts = [2, 4, 8, 16, 32, 64, 128, 256, 512, 1024];
  $('acq-count').replaceChildren(...counts.map((n) => new Option(String(n), String(n))), new Option('∞ (envelope)', 'infinite'));
  $('acq-type').onchange = (e) => send({ type: 'analysis', acquire_type: e.target.value });
  $('acq-count').onchange = (e) => {
    const v = e.target.value;
    send({ type: 'analysis', acquire_count: v === 'infinite' ? v : Number(v) });
  };
  $('meas-window').onchange = (e) => send({ type: 'analysis', window: e.target.value });
  $('math-op').onchange = (e) => send({ type: 'analysis', math: e.target.value });
  $('stats-reset').onclick = () => send({ type: 'statistics_reset' });
  setInterval(() => send({ type: 'statistics' }, true), POLL_MS);
}
