"""The live scope page in headless Chromium against qvx-sim: traces drawn
where the signals put them (canvas pixels in the channel colours), controls
that reach the simulator and the drawing, Single, Autoset, two browsers in
sync, and an instrument that goes away and comes back. One browser session
serves several checks to keep the run short."""
import os
import re
import shutil
import socket
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from serve_support import Rig, chromium  # noqa: E402

SCOPE, SIM = sys.argv.pop(1), sys.argv.pop(1)

# The graticule as the checks see it: W x H, whatever size the page gives
# its canvas (window.qvxScreen.screen.layout says where the graticule is).
W, H = 1000, 800
CH1, CH2 = (255, 220, 0), (0, 200, 255)
# Browser viewports: a 1366x768 laptop's and a 1920x1080 screen's.
VIEWPORTS = ((1366, 650), (1920, 960))

# Per column of the graticule (W of them), the first and last row drawn in
# a colour (null where the colour is absent), in rows of H over its height,
# read back from the canvas.
READ_TRACE = """
const [r, g, b] = arguments[0];
const [W, H] = arguments[1];
const L = window.qvxScreen.screen.layout;
const c = document.getElementById('screen');
const d = c.getContext('2d').getImageData(L.gx, L.gy, L.gw, L.gh).data;
const out = [];
for (let x = 0; x < W; x++) {
  const px = Math.floor(((x + 0.5) * L.gw) / W);
  let lo = null, hi = null;
  for (let y = 0; y < L.gh; y++) {
    const i = 4 * (y * L.gw + px);
    if (d[i] === r && d[i + 1] === g && d[i + 2] === b) { if (lo === null) lo = y; hi = y; }
  }
  out.push(lo === null ? null : [(lo * H) / L.gh, (hi * H) / L.gh]);
}
return out;
"""


def row_of_volts(volts, offset, volts_per_div):
    """Canvas row of a level: 0 V at `offset` of the height, 8 divisions."""
    return H - (offset + volts / volts_per_div / 8) * H


class Page:
    """One browser on the page."""

    def __init__(self, url, viewport=VIEWPORTS[0]):
        self.profile = tempfile.mkdtemp(prefix="qvx-chromium-")
        self.driver = chromium(self.profile)
        self.driver.set_script_timeout(10)
        self.viewport(*viewport)
        self.driver.get(url)
        self.wait(lambda: self.stats()["framesPainted"] > 2, "the page paints frames")

    def close(self):
        self.driver.quit()
        shutil.rmtree(self.profile, ignore_errors=True)

    def viewport(self, width, height, ratio=1):
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                    {"width": width, "height": height, "deviceScaleFactor": ratio, "mobile": False})

    def point(self, x, y):
        """Offsets from the screen canvas's centre, in CSS pixels, of the
        graticule's point (x, y) in W x H units (outside 0..W or 0..H: the
        margins, where the markers are)."""
        return self.js("const L = window.qvxScreen.screen.layout; const c = document.getElementById('screen');"
                       "const r = c.getBoundingClientRect(); const k = r.width / c.width;"
                       "return [(L.gx + arguments[0] * L.gw / 1000) * k - r.width / 2,"
                       " (L.gy + arguments[1] * L.gh / 800) * k - r.height / 2];", x, y)

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def stats(self):
        return self.js("return window.qvxStats")

    def text(self, element_id):
        return self.js("return document.getElementById(arguments[0]).textContent", element_id)

    def wait(self, condition, what, limit=10.0):
        deadline = time.monotonic() + limit
        while not condition():
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out waiting until {what}")
            time.sleep(0.05)

    def fresh_frames(self, count=5):
        """Waits for `count` frames captured after now."""
        seq = self.stats()["lastSeq"]
        self.wait(lambda: self.stats()["lastSeq"] >= seq + count, "new frames are painted")

    def choose(self, element_id, value):
        """Picks a value in a control and fires its change event, as a user does."""
        self.js("const e = document.getElementById(arguments[0]); let v = arguments[1];"
                "if (e.options) { const o = [...e.options].find(o => o.value === v || Number(o.value) === Number(v));"
                "  if (!o) throw new Error('no option ' + v); v = o.value; }"
                "e.value = v; e.dispatchEvent(new Event('change'));", element_id, value)

    def settings(self):
        return self.js("return fetch('/api/state').then(r => r.json())")["settings"]

    def trace(self, colour):
        return self.js(READ_TRACE, list(colour), [W, H])

    def errors(self):
        return [e for e in self.driver.get_log("browser") if e["level"] == "SEVERE"]


def cpu_seconds(pid):
    """User and system CPU time of a process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# Inside the viewport: {name: [left, top, right, bottom]} of elements and the page's scroll size.
BOXES = """
const out = {};
for (const id of arguments[0]) { const r = document.getElementById(id).getBoundingClientRect(); out[id] = [r.left, r.top, r.right, r.bottom]; }
const c = document.getElementById('screen');
return { boxes: out, view: [innerWidth, innerHeight], scroll: [document.documentElement.scrollWidth, document.documentElement.scrollHeight],
         canvas: [c.width, c.height, c.getBoundingClientRect().width, devicePixelRatio] };
"""

# Whether the readings and the tab bar need sideways scrolling ([scrollWidth,
# clientWidth]), the statistics cells' [text, left, right] against the
# readings column's [left, right], the tab buttons' tops.
FITS = """
const r = document.getElementById('readings'), t = document.getElementById('tabs'), box = r.getBoundingClientRect();
return { readings: [r.scrollWidth, r.clientWidth], tabs: [t.scrollWidth, t.clientWidth], column: [box.left, box.right],
         cells: [...document.querySelectorAll('#statistics td, #statistics th')].map(c => {
           const b = c.getBoundingClientRect(); return [c.textContent, b.left, b.right]; }),
         tabTops: [...t.querySelectorAll('button')].map(b => Math.round(b.getBoundingClientRect().top)) };
"""

# Pixels near a colour within a label's box on the screen canvas.
LABEL_PIXELS = """
const [label, [r, g, b]] = arguments;
const L = window.qvxScreen.screen.layout;
const d = document.getElementById('screen').getContext('2d').getImageData(label.x, label.y - L.font, Math.max(1, label.w), L.font + 2).data;
let n = 0;
for (let i = 0; i < d.length; i += 4) if (Math.abs(d[i] - r) + Math.abs(d[i + 1] - g) + Math.abs(d[i + 2] - b) < 60) n++;
return n;
"""


def extent(columns, x0=40, x1=960):
    """Top and bottom rows over the inner columns (markers sit at the edges)."""
    cols = [c for c in columns[x0:x1] if c]
    return min(c[0] for c in cols), max(c[1] for c in cols)


def middle(columns, x):
    c = columns[x]
    return None if c is None else (c[0] + c[1]) / 2


def rising_crossings(columns, row, hysteresis=15):
    """Columns where the trace's middle rises through `row` (rows grow
    downwards), after having been `hysteresis` rows below it (so that noise
    near a crossing counts once)."""
    out, armed = [], False
    for x in range(40, 960):
        m = middle(columns, x)
        if m is None:
            continue
        if m > row + hysteresis:
            armed = True
        elif armed and m <= row:
            out.append(x)
            armed = False
    return out


class LiveScopePage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rig = Rig(SCOPE, SIM, server_args=("--scpi", "127.0.0.1:0"))
        cls.page = Page(cls.rig.server.url)

    @classmethod
    def tearDownClass(cls):
        errors = cls.page.errors()
        cls.page.close()
        status = cls.rig.close()
        assert not errors, f"console errors: {errors}"
        assert status == 0, f"the server did not stop cleanly: {status}"

    def setUp(self):
        # Every check starts from the default settings, running.
        p = self.page
        for element_id, value in [("ch1-vdiv", "1"), ("ch2-vdiv", "1"), ("ch1-offset", "0.75"),
                                  ("ch2-offset", "0.25"), ("tdiv", "0.001"), ("trig-level", "0"),
                                  ("trig-source", "ch1"), ("trig-slope", "rising"), ("sweep", "auto")]:
            p.choose(element_id, value)
        p.wait(lambda: p.settings()["channels"][0]["volts_per_div"] == 1 and p.settings()["time_per_div"] == 0.001
               and p.settings()["trigger"]["level"] == 0, "the defaults are back")
        p.js("document.getElementById('run').textContent === 'Run' && document.getElementById('run').click()")
        p.wait(lambda: p.text("trigger-status") in ("Trig'd", "Auto"), "the scope runs")
        p.fresh_frames()

    def assert_swing(self, colour, volts_peak, offset, volts_per_div, what):
        top, bottom = extent(self.page.trace(colour))
        self.assertAlmostEqual(top, row_of_volts(volts_peak, offset, volts_per_div), delta=10, msg=what)
        self.assertAlmostEqual(bottom, row_of_volts(-volts_peak, offset, volts_per_div), delta=10, msg=what)

    def test_traces_sit_where_the_signals_put_them(self):
        # 2 Vpp sine on CH1 around 0.75 of the height, 1 Vpp square on CH2 around 0.25.
        self.assert_swing(CH1, 1.0, 0.75, 1, "CH1 sine")
        self.assert_swing(CH2, 0.5, 0.25, 1, "CH2 square")
        self.assertIn("connected", self.page.text("connection"))
        self.page.wait(lambda: re.fullmatch(r"\d+ WFM/s  \d+ fps", self.page.text("rates")), "the rates")
        self.assertIn("10240 pts", self.page.text("labels"))

    def test_controls_reach_the_simulator_and_the_drawing(self):
        p = self.page
        # V/div: the simulator converts with the new gain, the page scales with it.
        p.choose("ch1-vdiv", "2")
        p.wait(lambda: p.settings()["channels"][0]["volts_per_div"] == 2, "CH1 at 2 V/div")
        p.fresh_frames()
        self.assert_swing(CH1, 1.0, 0.75, 2, "CH1 at 2 V/div")
        # Position, by dragging the 0 V marker of CH2 from 0.25 to 0.5 of the height.
        from selenium.webdriver.common.action_chains import ActionChains
        canvas = p.driver.find_element("id", "screen")
        at = p.point
        ActionChains(p.driver).move_to_element_with_offset(canvas, *at(-12, 600)).click_and_hold() \
            .move_to_element_with_offset(canvas, *at(-12, 500)).move_to_element_with_offset(canvas, *at(-12, 400)) \
            .release().perform()
        p.wait(lambda: abs(p.settings()["channels"][1]["offset"] - 0.5) < 0.01, "CH2 moved to the centre")
        p.fresh_frames()
        self.assert_swing(CH2, 0.5, 0.5, 1, "CH2 at the centre")
        # Time/div: the sine's period on the screen grows from 100 to 250 columns.
        period = {}
        for tdiv in ("0.001", "0.0004"):
            p.choose("tdiv", tdiv)
            p.wait(lambda: p.settings()["time_per_div"] == float(tdiv), f"{tdiv} s/div")
            p.fresh_frames()
            xs = rising_crossings(p.trace(CH1), row_of_volts(0, 0.75, 2))
            self.assertGreaterEqual(len(xs), 2, tdiv)
            period[tdiv] = (xs[-1] - xs[0]) / (len(xs) - 1)
        self.assertAlmostEqual(period["0.001"], 100, delta=4)
        self.assertAlmostEqual(period["0.0004"], 250, delta=8)
        # Trigger level: the rising sine passes the level at the trigger point
        # (mid-screen), within converter noise (a trigger fires on the first
        # crossing of the level code, noise included).
        p.choose("ch1-vdiv", "1")
        p.choose("tdiv", "0.001")
        rows = {}
        for level in ("0.5", "-0.5"):
            p.choose("trig-level", level)
            p.wait(lambda: abs(p.settings()["trigger"]["level"] - float(level)) < 0.07, f"level {level}")
            applied = p.settings()["trigger"]["level"]
            p.fresh_frames()
            cols = p.trace(CH1)
            rows[level] = middle(cols, 500)
            self.assertAlmostEqual(rows[level], row_of_volts(applied, 0.75, 1), delta=10, msg=level)
            self.assertGreater(middle(cols, 470), middle(cols, 530), f"rising through the level {level}")
        self.assertAlmostEqual(rows["-0.5"] - rows["0.5"], 100, delta=8, msg="1 V apart: one division")

    def test_measurements_show_what_the_signal_allows(self):
        p = self.page
        cell = lambda ch, m: p.js(  # noqa: E731
            "const e = document.querySelector(`td[data-measure='${arguments[0]}-${arguments[1]}']`);"
            "return e ? e.textContent : null", ch, m)
        p.wait(lambda: cell(0, 0) is not None and cell(0, 0).endswith("kHz"), "CH1 frequency shown")
        self.assertAlmostEqual(float(cell(0, 0).split()[0]), 1.000, delta=0.01)
        self.assertAlmostEqual(float(cell(0, 2).split()[0]), 2.0, delta=0.15)  # Vpp of the 2 Vpp sine
        # Rounded once, by the library, to what 8 bits at 1 V/div resolve
        # (31 mV a code: to 10 mV), as the demo and Python show it.
        self.assertRegex(cell(0, 2), r"^[12]\.\d\d V$")
        # At 0.1 V/div the sine leaves the screen: its Vpp is not a number,
        # its frequency still is (crossings allow clipping).
        p.choose("ch1-vdiv", "0.1")
        p.wait(lambda: cell(0, 2) == "clipped", "Vpp shown as clipped")
        self.assertTrue(cell(0, 0).endswith("kHz"), cell(0, 0))
        # CH2 off: nothing to measure.
        p.js("document.getElementById('ch2-enabled').click()")
        p.wait(lambda: cell(1, 0) == "—", "no reading for a channel that is off")
        p.js("document.getElementById('ch2-enabled').click()")
        p.wait(lambda: p.settings()["channels"][1]["enabled"], "CH2 back on")

    def test_fft_view_reads_the_sine_between_bins(self):
        p = self.page
        p.js("document.getElementById('fft-on').click()")
        try:
            p.wait(lambda: "Peak" in p.text("fft-readout"), "the FFT readout")
            text = p.text("fft-readout")
            # Read between the bins (244 Hz apart): within 0.05 % of 1 kHz,
            # shown to four figures with its prefix (1.000 kHz or 999.9 Hz).
            m = re.search(r"Peak (1\.000 kHz|999\.[5-9] Hz)", text)
            self.assertIsNotNone(m, text)
            self.assertRegex(text, r"Window hann, RBW [\d.]+ Hz")
            # The axis runs to the 20th harmonic, as the demo's does.
            p.wait(lambda: re.search(r"0 Hz … 20\.0+ kHz, 2\.0+ kHz/tick", p.text("fft-labels")), "the axis to 20 kHz")
            # Its labels on the plot: dBV at the divisions, the frequencies,
            # and the peak marked with its reading.
            drawn = p.js("return window.qvxScreen.spectrum.drawn")
            kinds = lambda k: [d["text"] for d in drawn if d["kind"] == k]  # noqa: E731
            self.assertIn("20 dBV", kinds("db"))
            self.assertIn("-100 dBV", kinds("db"))
            self.assertGreaterEqual(len(kinds("hz")), 5, kinds("hz"))
            self.assertRegex(" ".join(kinds("peak")), r"^(1\.000 kHz|999\.[5-9] Hz) -?\d+\.\d dBV$")
            # Its preference stays in this browser.
            self.assertTrue(p.js("return JSON.parse(localStorage.getItem('qvx.view')).fft"))
        finally:
            p.js("document.getElementById('fft-on').click()")

    def test_zoom_shows_the_full_record(self):
        p = self.page
        from selenium.webdriver.common.action_chains import ActionChains
        zero = row_of_volts(0, 0.75, 1)

        def period():
            xs = rising_crossings(p.trace(CH1), zero)
            self.assertGreaterEqual(len(xs), 2, xs)
            return (xs[-1] - xs[0]) / (len(xs) - 1)

        def label():
            m = re.fullmatch(r"(\S+) (\S*)s/div, centre (\S+) (\S*)s from the trigger", p.text("zoom-label"))
            self.assertIsNotNone(m, p.text("zoom-label"))
            unit = {"": 1, "m": 1e-3, "µ": 1e-6, "n": 1e-9}
            return float(m[1]) * unit[m[2]], float(m[3]) * unit[m[4]]

        def fresh_records(count=3):
            n = p.stats()["records"]
            p.wait(lambda: p.stats()["records"] >= n + count, "the zoomed view follows new captures")

        pos = p.settings()["trigger"]["position"]
        try:
            # One step in: 500 µs/div around the screen's centre; the 1 kHz
            # sine's period spans two divisions (200 columns).
            p.js("document.getElementById('zoom-in').click()")
            fresh_records()
            per_div, centre = label()
            self.assertAlmostEqual(per_div, 500e-6, delta=1e-12)
            self.assertAlmostEqual(centre, 5e-3 - pos * 10e-3, delta=1e-7)
            self.assertAlmostEqual(period(), 200, delta=4)
            self.assertIn("500 µs", self.page.text("zoom-label"))
            # Cursors read in the view's time, measurements stay.
            p.choose("cursor-mode", "x")
            self.assertRegex(p.text("cursor-readout"), r"^ΔT 2\.000 ms  1/ΔT 500\.0 Hz")
            p.choose("cursor-mode", "off")
            self.assertRegex(p.js("return document.querySelector(`td[data-measure='0-0']`).textContent"),
                             r"^(1\.00\d kHz|99\d\.\d Hz)$")
            # Dragging pans: 200 columns to the left shows 1 ms later.
            canvas = p.driver.find_element("id", "screen")
            at = p.point
            ActionChains(p.driver).move_to_element_with_offset(canvas, *at(600, 300)).click_and_hold() \
                .move_to_element_with_offset(canvas, *at(500, 300)).move_to_element_with_offset(canvas, *at(400, 300)) \
                .release().perform()
            self.assertAlmostEqual(label()[1], centre + 1e-3, delta=2 * 5e-3 / W)
            fresh_records()
            self.assertAlmostEqual(period(), 200, delta=4)
            # The wheel zooms around the mouse: the time under it stays put.
            p.js("document.getElementById('zoom-full').click()")
            self.assertEqual(p.text("zoom-label"), "off")
            # (Events carry whole CSS pixels: fx is where the one nearest 3/4 falls.)
            fx = p.js("const c = document.getElementById('screen'); const r = c.getBoundingClientRect();"
                      "const L = window.qvxScreen.screen.layout; const k = r.width / c.width;"
                      "const x = Math.round(r.left + (L.gx + 0.75 * L.gw) * k);"
                      "c.dispatchEvent(new WheelEvent('wheel', {deltaY: -100, bubbles: true, cancelable: true,"
                      " clientX: x, clientY: r.top + (L.gy + 0.5 * L.gh) * k}));"
                      "return ((x - r.left) / k - L.gx) / L.gw")
            self.assertAlmostEqual(fx, 0.75, delta=0.01)
            under = -pos * 10e-3 + fx * 10e-3
            self.assertAlmostEqual(label()[0], 500e-6, delta=1e-12)
            # Within the label's four figures.
            self.assertAlmostEqual(label()[1], under - fx * 5e-3 + 2.5e-3, delta=0.6e-6)
            # Far in, the samples stand apart, joined by lines; a few
            # samples per screen is as far as it goes.
            for _ in range(12):
                p.js("document.getElementById('zoom-in').click()")
            fresh_records()
            per_div = label()[0]
            rate = re.search(r"([\d.]+) (k|M)Sa/s", p.text("labels"))
            dx = 1 / (float(rate[1]) * {"k": 1e3, "M": 1e6}[rate[2]])
            self.assertAlmostEqual(per_div, dx, delta=dx * 1e-3)  # ten samples on ten divisions
            cols = p.trace(CH1)
            self.assertTrue(all(cols[x] for x in range(40, 960)), "a continuous trace between samples")
            # Stopped, the view shows the last capture and asks for nothing more.
            p.js("document.getElementById('run').click()")
            p.wait(lambda: p.text("trigger-status") == "Stop", "stopped")
            time.sleep(0.2)
            seen = p.stats()["records"]
            p.js("document.getElementById('zoom-full').click(); document.getElementById('zoom-in').click()")
            p.wait(lambda: p.stats()["records"] == seen + 1, "the last capture's record")
            time.sleep(0.3)
            self.assertEqual(p.stats()["records"], seen + 1)
            self.assertTrue(any(p.trace(CH1)[40:960]))
            # Full and a new step while a record that just came waits for its
            # paint: the paint finds no record and draws nothing (it threw).
            p.js("const raf = window.requestAnimationFrame;"
                 "window.requestAnimationFrame = (f) => { window.requestAnimationFrame = raf;"
                 " document.getElementById('zoom-full').click(); document.getElementById('zoom-in').click();"
                 " return raf(f); };"
                 "document.getElementById('zoom-full').click(); document.getElementById('zoom-in').click()")
            p.wait(lambda: p.stats()["records"] == seen + 3, "the records of both steps")
            time.sleep(0.3)
            self.assertEqual(p.errors(), [])
            self.assertTrue(any(p.trace(CH1)[40:960]))
            p.js("document.getElementById('run').click()")
        finally:
            p.js("document.getElementById('zoom-full').click()")
        # Back to the screen's own window: ten periods.
        p.fresh_frames()
        self.assertAlmostEqual(period(), 100, delta=4)

    def test_zoom_arithmetic(self):
        # The page's own module, loaded beside it: bounds, steps, the
        # columns of a record and records it must refuse.
        got = self.page.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            import('/zoom.js').then((z) => {
              const rec = (codes, {magic = 0x52585651, header = 80, dx = 1e-6, x0 = -5e-6, length = codes.length, mask = 1, cut = 0} = {}) => {
                const b = new ArrayBuffer(header + codes.length - cut);
                const v = new DataView(b);
                v.setUint32(0, magic, true); v.setUint16(6, header, true); v.setBigUint64(8, 7n, true);
                v.setFloat64(16, dx, true); v.setFloat64(24, x0, true); v.setUint32(32, length, true); v.setUint8(36, mask);
                new Uint8Array(b, header).set(codes.slice(0, codes.length - cut));
                return b;
              };
              const ok = z.parseRecord(rec([1, 2, 3, 4]));
              const bad = [rec([1, 2], { magic: 0x46585651 }), rec([1, 2, 3], { cut: 1 }), rec([1, 2], { dx: 0 }),
                           rec([1, 2], { mask: 3 }), rec([1], {}), rec([1, 2], { header: 40 })].map((b) => z.parseRecord(b));
              const b = z.boundsOf(-5e-3, 1e-6, 10000);
              const cols = (codes, view, n) => Array.from(z.recordColumns(Uint8Array.from(codes), { x0: 0, dx: 1, length: codes.length }, view, n));
              done({
                parsed: ok && [ok.seq, ok.length, Array.from(ok.codes[0]), ok.codes[1]],
                refused: bad,
                steps: [[1e-3, -1], [5e-4, -1], [2e-4, -1], [1e-3, 1], [1.024e-3, -1], [1.024e-3, 1]].map(([t, d]) => z.step125(t, d)),
                innermost: z.zoomStep({ t0: 0, span: 1e-5 }, -1, 0.5, b),
                outermost: z.zoomStep({ t0: 0, span: 5e-3 }, 1, 0.5, b),
                pastTheEnd: z.clampView({ t0: 9, span: 1e-3 }, b),
                many: cols([0, 100, 0, 100, 0, 100, 0, 100], { t0: 0, span: 8 }, 2),
                few: cols([0, 100], { t0: 0, span: 2 }, 4),
                outside: cols([50, 50], { t0: -4, span: 8 }, 4),
              });
            }, (e) => done(String(e)));
        """)
        self.assertIsInstance(got, dict, got)
        self.assertEqual(got["parsed"], [7, 4, [1, 2, 3, 4], None])
        self.assertEqual(got["refused"], [None] * 6)
        for have, want in zip(got["steps"], [5e-4, 2e-4, 1e-4, 2e-3, 1e-3, 2e-3]):
            self.assertAlmostEqual(have, want, delta=want * 1e-9)
        self.assertEqual(got["innermost"], {"t0": 0, "span": 1e-5})  # ten samples: no further
        self.assertAlmostEqual(got["outermost"]["span"], 10e-3, delta=1e-12)  # the whole record, not 20 ms
        self.assertAlmostEqual(got["outermost"]["t0"], -5e-3, delta=1e-12)
        self.assertAlmostEqual(got["pastTheEnd"]["t0"], 4e-3, delta=1e-12)
        self.assertEqual(got["many"], [0, 25600, 0, 25600])  # extremes of each half
        # Two samples, half a sample per column: a line rising 50 codes per
        # column, the last sample on its own, nothing after it.
        self.assertEqual(got["few"], [0, 12800, 12800, 25600, 25600, 25600, 0xFFFF, 0xFFFF])
        self.assertEqual(got["outside"], [0xFFFF, 0xFFFF, 12800, 12800, 12800, 12800, 0xFFFF, 0xFFFF])

    def test_single_captures_once_and_stops(self):
        p = self.page
        p.js("document.getElementById('run').click()")  # Stop
        p.wait(lambda: p.text("trigger-status") == "Stop", "stopped")
        time.sleep(0.3)
        before = p.stats()["waveforms"]
        p.js("document.getElementById('single').click()")
        p.wait(lambda: p.stats()["waveforms"] > before, "the single capture")
        p.wait(lambda: p.text("trigger-status") == "Stop", "stopped after it")
        time.sleep(0.5)
        self.assertEqual(p.stats()["waveforms"], before + 1)
        self.assertEqual(p.text("run"), "Run")

    def test_statistics_table_counts_every_capture_the_server_acquires(self):
        p = self.page
        p.js("document.querySelector('#tabs [data-tab=analysis]').click()")
        p.choose("math-op", "subtract")
        p.wait(lambda: p.js("return fetch('/api/state').then(r => r.json())")["analysis"]["math"] == "subtract",
               "the math is on")
        count = lambda key: p.js(  # noqa: E731
            "const r = document.querySelector(`#statistics-rows tr[data-stat='${arguments[0]}']`);"
            "return r ? r.querySelector('[data-count]').textContent : null", key)
        p.js("document.getElementById('run').click()")  # Stop
        p.wait(lambda: p.text("trigger-status") == "Stop", "stopped")
        time.sleep(0.3)
        p.js("document.getElementById('stats-reset').click()")
        p.wait(lambda: count("ch1-2") == "0", "the table starts afresh")
        shown = p.stats()["statistics"]
        for n in range(1, 5):
            before = p.stats()["waveforms"]
            p.js("document.getElementById('single').click()")
            p.wait(lambda: p.stats()["waveforms"] > before, "the single capture")
            p.wait(lambda: count("ch1-2") == str(n), f"{n} captures counted")
        p.wait(lambda: count("math-2") == "4" and count("ch2-0") == "4", "math and CH2 rows count them too")
        self.assertGreater(p.stats()["statistics"], shown, "the table updates")
        row = p.js("return [...document.querySelector(\"#statistics-rows tr[data-stat='ch1-2']\").cells]"
                   ".map(c => c.textContent)")
        self.assertEqual(row[:2], ["CH1", "Vpp"])
        self.assertTrue(all(re.fullmatch(r"-?[\d.]+ [mkµu]?V", v) for v in row[2:7]), row)
        self.assertEqual(row[8], "0", "nothing left out")
        # The texts are the library's, rounded once: stopped, "now" is the
        # reading beside the screen of the same capture, to the letter.
        self.assertEqual(row[2], p.js("return document.querySelector(\"[data-measure='0-2']\").textContent"))
        # The math trace in its own colour and scale: CH1 (2 Vpp sine) minus
        # CH2 (1 Vpp square) swings about 3 V, drawn at 0.5 V/div.
        p.js("document.getElementById('run').click()")  # Run
        p.wait(lambda: p.js("return window.qvxMath.records") >= 2, "the math trace is drawn")
        m = p.js("return window.qvxMath")
        self.assertAlmostEqual(m["max"] - m["min"], 3.0, delta=0.3)
        self.assertEqual(m["perDiv"], 0.5)
        self.assertTrue(p.js("""const c = document.getElementById('screen'), d = c.getContext('2d')
            .getImageData(0, 0, c.width, c.height).data; let n = 0;
            for (let i = 0; i < d.length; i += 4) if (d[i] > 230 && d[i + 1] > 90 && d[i + 1] < 130 && d[i + 2] > 180) n++;
            return n > 200"""), "math pixels on the screen")
        p.choose("math-op", "off")
        p.wait(lambda: count("math-2") is None, "no math row once the math is off")

    def test_persistence_counts_every_capture_the_server_acquires(self):
        p = self.page
        p.js("document.querySelector('#tabs [data-tab=analysis]').click()")
        p.choose("tdiv", "1e-05")  # captures faster than the page paints
        p.wait(lambda: p.settings()["time_per_div"] == 1e-5, "10 us/div")
        p.choose("persistence", "infinite")
        p.wait(lambda: p.js("return window.qvxPersistence.maps") >= 3, "persistence maps arrive")
        painted0 = p.stats()["framesPainted"]
        time.sleep(2)
        p.js("document.getElementById('run').click()")  # Stop
        p.wait(lambda: p.text("trigger-status") == "Stop", "stopped")
        # Every frame the server made since persistence came on is in the
        # image: the page's count runs from its first to the server's last.
        p.wait(lambda: p.js("return window.qvxPersistence.lastSeq") == p.stats()["lastSeq"] and p.stats()["lastSeq"] > 0,
               "the last capture is folded in", limit=5)
        shown = p.js("return window.qvxPersistence")
        self.assertEqual(shown["captures"], shown["lastSeq"] - shown["firstSeq"] + 1, shown)
        painted = p.stats()["framesPainted"] - painted0
        self.assertGreaterEqual(shown["captures"], painted, "no fewer than the frames painted")
        # The image is drawn: the CH1 trace's yellow spreads over the screen.
        self.assertTrue(p.js("""const c = document.getElementById('screen'), d = c.getContext('2d')
            .getImageData(0, 0, c.width, c.height).data; let n = 0;
            for (let i = 0; i < d.length; i += 4) if (d[i] > 150 && d[i + 1] > 120 && d[i + 2] < 100) n++;
            return n > 500"""))
        p.choose("persistence", "off")
        p.choose("tdiv", "0.001")

    def test_setups_and_references_through_the_page(self):
        p = self.page
        state = lambda: p.js("return fetch('/api/state').then(r => r.json())")  # noqa: E731
        p.js("document.querySelector('#tabs [data-tab=analysis]').click()")
        p.choose("tdiv", "0.0002")
        p.choose("acq-type", "average")
        p.wait(lambda: state()["settings"]["time_per_div"] == 2e-4 and state()["analysis"]["acquire_type"] == "average",
               "the setup to save")
        p.choose("setup-slot", "4")
        p.js("document.getElementById('setup-save').click()")
        time.sleep(0.3)
        p.choose("tdiv", "0.001")
        p.choose("acq-type", "normal")
        p.wait(lambda: state()["settings"]["time_per_div"] == 1e-3 and state()["analysis"]["acquire_type"] == "normal",
               "everything changed")
        p.js("document.getElementById('setup-recall').click()")
        p.wait(lambda: state()["settings"]["time_per_div"] == 2e-4 and state()["analysis"]["acquire_type"] == "average",
               "the setup is back")
        p.choose("acq-type", "normal")
        p.choose("tdiv", "0.001")
        # REF1 from CH1, shown dimmed over the whole screen.
        p.js("document.getElementById('ref1-save').click()")
        p.js("const e = document.getElementById('ref1-show'); e.checked = true; e.dispatchEvent(new Event('change'))")
        p.wait(lambda: state()["analysis"]["references"] == [True, False], "REF1 shown")
        p.wait(lambda: p.js("return window.qvxRefs.drawn[0]") > 900, "REF1 drawn across the screen")
        p.js("const e = document.getElementById('ref1-show'); e.checked = false; e.dispatchEvent(new Event('change'))")
        p.wait(lambda: state()["analysis"]["references"] == [False, False], "REF1 hidden")

    def test_a_probe_factor_from_scpi_shows_in_the_channel_label(self):
        p = self.page
        scpi = socket.create_connection(("127.0.0.1", self.rig.server.scpi_port), timeout=5)
        try:
            scpi.sendall(b":CHAN2:PROB 10\n")
            p.wait(lambda: re.search(r"CH2 1\.00 V/div DC probe ×10 ", p.text("labels")), "CH2's label names the probe")
            self.assertEqual(p.text("labels").count("probe"), 1, "CH1 keeps its plain label")
            self.assertEqual(p.js("return document.getElementById('ch2-vdiv').value"), "1", "the input's V/div")
            scpi.sendall(b":CHAN2:PROB 1\n")
            p.wait(lambda: "probe" not in p.text("labels"), "the label without the probe")
        finally:
            scpi.close()

    def test_autoset_finds_the_sine_and_a_refusal_shows_its_reason(self):
        p = self.page
        p.choose("ch1-vdiv", "5")
        p.choose("tdiv", "1e-05")
        p.wait(lambda: p.settings()["time_per_div"] == 1e-05, "a poor setting")
        p.driver.find_element("tag name", "body").send_keys("a")  # the Autoset key
        p.wait(lambda: p.settings()["time_per_div"] != 1e-05 and p.settings()["channels"][0]["volts_per_div"] < 5,
               "autoset changed the settings", limit=20)
        s = p.settings()
        self.assertTrue(1 <= 10 * s["time_per_div"] * 1000 <= 50, s)  # a few periods of 1 kHz
        p.fresh_frames()
        top, bottom = extent(p.trace(CH1))
        self.assertGreater(bottom - top, 100, "the sine fills a good part of the screen")
        p.choose("ch1-offset", "3")
        p.wait(lambda: "refused" in p.text("message") and "offset" in p.text("message"), "the reason shown")

    def test_two_browsers_stay_in_sync(self):
        other = Page(self.rig.server.url)
        try:
            self.page.choose("ch2-vdiv", "0.5")
            other.wait(lambda: other.js("return document.getElementById('ch2-vdiv').value") == "0.5",
                       "the other page shows the change")
            other.fresh_frames()
            top, bottom = extent(other.trace(CH2))
            self.assertAlmostEqual(bottom - top, 200, delta=12)  # 1 Vpp on 0.5 V/div: two divisions
            other.choose("trig-slope", "falling")
            self.page.wait(lambda: self.page.js("return document.getElementById('trig-slope').value") == "falling",
                           "the first page shows the other's change")
            other.choose("trig-slope", "rising")
            self.assertEqual(other.errors(), [])
        finally:
            other.close()

    def drawn(self, kind=None):
        shown = self.page.js("return window.qvxScreen.screen.drawn")
        return [d for d in shown if kind is None or d["kind"] == kind]

    def test_the_page_fits_the_viewport_and_annotates_its_screen(self):
        p = self.page
        colour = {"rgb(255, 220, 0)": CH1, "rgb(0, 200, 255)": CH2}
        try:
            # The laptop's viewport also at two device pixels per CSS pixel.
            for width, height, ratio in [(w, h, 1) for w, h in VIEWPORTS] + [(*VIEWPORTS[0], 2)]:
                p.viewport(width, height, ratio)
                p.wait(lambda: p.js("return window.qvxScreen.screen.layout.w") ==
                       p.js(BOXES, [])["canvas"][0], "the canvas follows the window")
                p.fresh_frames(2)
                got = p.js(BOXES, ["screen", "measurements", "run", "ch1-vdiv", "ch2-offset", "tdiv", "trig-level"])
                for name, (left, top, right, bottom) in got["boxes"].items():
                    self.assertTrue(0 <= left and right <= width and 0 <= top and bottom <= height,
                                    f"{name} at {width}x{height}: {got['boxes'][name]}")
                self.assertLessEqual(got["scroll"][1], height, "no scrolling")
                # The statistics (filled) fit the readings column and the tabs
                # sit on one row, neither scrolled sideways.
                p.wait(lambda: p.js("return document.querySelectorAll('#statistics-rows td').length") > 9,
                       "statistics shown")
                fit = p.js(FITS)
                self.assertLessEqual(fit["readings"][0], fit["readings"][1], f"readings scroll at {width}x{height}")
                for cell in fit["cells"]:
                    self.assertTrue(fit["column"][0] <= cell[1] and cell[2] <= fit["column"][1], f"{cell} at {width}")
                self.assertLessEqual(fit["tabs"][0], fit["tabs"][1], f"the tab bar scrolls at {width}x{height}")
                self.assertEqual(len(set(fit["tabTops"])), 1, f"the tabs wrap at {width}x{height}")
                # The canvas uses the room: at least half the width, and crisp
                # (one canvas pixel per device pixel).
                cw, _, css_w, dpr = got["canvas"]
                self.assertGreater(css_w, 0.5 * width)
                self.assertEqual(cw, round(css_w * dpr))
                # Beside the screen, not under it.
                self.assertLess(got["boxes"]["measurements"][1], got["boxes"]["screen"][3] / 2)
                # The annotations: each channel's scale and numbered 0 V
                # marker, time/div and delay, the trigger in its source's
                # colour, the time under the divisions.
                texts = {d["text"]: d for d in self.drawn()}
                self.assertIn("CH1 1.00 V DC", texts)
                self.assertIn("CH2 1.00 V DC", texts)
                self.assertIn("1.00 ms/div", texts)
                self.assertIn("T CH1 ↑ 0 V", texts)
                self.assertEqual(texts["T CH1 ↑ 0 V"]["colour"], "rgb(255, 220, 0)")
                self.assertTrue(any(t.startswith("Delay ") for t in texts))
                self.assertEqual(sorted(d["text"] for d in self.drawn("zero")), ["1", "2"])
                times = [d["text"] for d in self.drawn("time") if "/div" not in d["text"]]
                self.assertGreaterEqual(len(times), 5, times)
                self.assertIn("0 s", times)  # the trigger's division
                for t in ("CH1 1.00 V DC", "CH2 1.00 V DC", "T CH1 ↑ 0 V"):
                    self.assertGreater(p.js(LABEL_PIXELS, texts[t], list(colour[texts[t]["colour"]])), 5,
                                       f"{t} drawn on the canvas")
            # "This view (PNG)" is the canvas itself, annotations and all.
            png = p.driver.execute_async_script("""
                const done = arguments[arguments.length - 1];
                const [label, [r, g, b]] = [arguments[0], arguments[1]];
                const img = new Image();
                img.onload = () => {
                  const c = document.createElement('canvas');
                  c.width = img.width; c.height = img.height;
                  const ctx = c.getContext('2d');
                  ctx.drawImage(img, 0, 0);
                  const L = window.qvxScreen.screen.layout;
                  const d = ctx.getImageData(label.x, label.y - L.font, Math.max(1, label.w), L.font + 2).data;
                  let n = 0;
                  for (let i = 0; i < d.length; i += 4) if (Math.abs(d[i] - r) + Math.abs(d[i + 1] - g) + Math.abs(d[i + 2] - b) < 60) n++;
                  done(n);
                };
                img.src = document.getElementById('screen').toDataURL('image/png');
            """, texts["CH1 1.00 V DC"], list(CH1))
            self.assertGreater(png, 5, "the saved view carries the annotations")
            # The trigger on CH2: its annotation in CH2's colour.
            p.choose("trig-source", "ch2")
            p.wait(lambda: any(d["text"].startswith("T CH2") and d["colour"] == "rgb(0, 200, 255)"
                               for d in self.drawn("trigger")), "the trigger in CH2's colour")
            p.choose("trig-source", "ch1")
            # Y cursors: each one's level on the screen, as the readout gives it.
            p.choose("cursor-mode", "y")
            p.wait(lambda: len(self.drawn("cursor")) == 2, "the cursors' labels")
            labels = sorted(d["text"] for d in self.drawn("cursor"))
            self.assertTrue(labels[0].startswith("Y1 ") and labels[1].startswith("Y2 "), labels)
            readout = p.text("cursor-readout")
            for label in labels:
                self.assertIn(label, readout)
            p.choose("cursor-mode", "x")
            p.wait(lambda: [d["text"][:2] for d in self.drawn("cursor")] == ["X1", "X2"], "X cursor labels")
            p.choose("cursor-mode", "off")
            # Dragging the trigger level shows its line and value before the release.
            from selenium.webdriver.common.action_chains import ActionChains
            canvas = p.driver.find_element("id", "screen")
            chain = ActionChains(p.driver).move_to_element_with_offset(canvas, *p.point(1012, 200)).click_and_hold() \
                .move_to_element_with_offset(canvas, *p.point(1012, 150))
            chain.perform()
            try:
                level = self.drawn("level")
                self.assertEqual(len(level), 1)
                self.assertRegex(level[0]["text"], r"^T [\d.]+ m?V$")
            finally:
                ActionChains(p.driver).move_to_element_with_offset(canvas, *p.point(1012, 200)).release().perform()
            p.choose("trig-level", "0")
        finally:
            p.viewport(*VIEWPORTS[0])

    def test_entry_fields_refuse_what_is_not_a_number(self):
        p = self.page
        for element_id, what in (("ch1-offset", "CH1 Position"), ("trig-level", "trigger level")):
            for bad in ("", "abc"):
                before = p.settings()
                p.js("const e = document.getElementById(arguments[0]); e.focus(); e.value = arguments[1];"
                     "e.dispatchEvent(new Event('change'))", element_id, bad)
                p.wait(lambda: "refused" in p.text("message") and what in p.text("message"), f"{element_id} {bad!r} refused")
                time.sleep(0.3)
                self.assertEqual(p.settings(), before, f"{element_id} {bad!r} sent nothing")
                value = p.js("return document.getElementById(arguments[0]).value", element_id)
                self.assertNotEqual(value, "", "the field shows the instrument's value again")
                p.js("document.getElementById(arguments[0]).blur()", element_id)
        # A value the instrument refuses: the field goes back to its value.
        p.js("const e = document.getElementById('ch1-offset'); e.focus(); e.value = '3';"
             "e.dispatchEvent(new Event('change'))")
        p.wait(lambda: "offset" in p.text("message"), "the refusal")
        p.wait(lambda: p.js("return document.getElementById('ch1-offset').value") == "0.7500", "the value put back")
        # The FFT's centre and span: impossible ones refused with a reason.
        for element_id, bad, why in (("fft-centre", "1e9", "beyond"), ("fft-span", "-5", "more than 0")):
            p.js("const e = document.getElementById(arguments[0]); e.value = arguments[1];"
                 "e.dispatchEvent(new Event('change'))", element_id, bad)
            p.wait(lambda: why in p.text("message"), f"{element_id} {bad} refused")
            self.assertEqual(p.js("return document.getElementById(arguments[0]).value", element_id), "")
        p.js("document.getElementById('ch1-offset').blur()")

    def test_both_channels_off_keeps_the_page_connected_and_the_server_quiet(self):
        p = self.page
        # A slow time base: normal captures cost the server little, so that
        # a loop that spins stands out.
        slow = p.js("return Math.max(...[...document.getElementById('tdiv').options].map((o) => Number(o.value))"
                    ".filter((t) => t <= 0.05))")
        p.choose("tdiv", str(slow))
        p.wait(lambda: p.settings()["time_per_div"] == slow, "a slow time base")
        p.js("document.getElementById('ch2-enabled').click()")
        p.wait(lambda: not p.settings()["channels"][1]["enabled"], "CH2 off")
        states = p.stats()["states"]
        cpu, at = cpu_seconds(self.rig.server.proc.pid), time.monotonic()
        p.js("document.getElementById('ch1-enabled').click()")
        p.wait(lambda: "one channel must stay on" in p.text("message"), "the last channel stays on")
        self.assertTrue(p.js("return document.getElementById('ch1-enabled').checked"), "the box shows CH1 on")
        time.sleep(1.5)
        used = (cpu_seconds(self.rig.server.proc.pid) - cpu) / (time.monotonic() - at)
        self.assertLess(used, 0.2, "server CPU, share of one core")
        self.assertLess(p.stats()["states"] - states, 10, "state messages")
        self.assertTrue(p.text("connection").startswith("connected"), p.text("connection"))
        self.assertTrue(p.settings()["channels"][0]["enabled"])
        scpi = socket.create_connection(("127.0.0.1", self.rig.server.scpi_port), timeout=5)
        try:
            scpi.sendall(b":CHAN2:DISP ON;:CHAN2:DISP?\n")
            self.assertEqual(scpi.recv(100), b"1\n")
        finally:
            scpi.close()
        p.wait(lambda: p.js("return document.getElementById('ch2-enabled').checked"), "the page shows CH2 on")

    def test_y_readouts_are_never_stale(self):
        p = self.page
        # Stopped: no rates.
        p.js("document.getElementById('run').click()")
        p.wait(lambda: p.text("rates") == "— WFM/s  0 fps", "no rates while stopped")
        p.js("document.getElementById('run').click()")
        p.wait(lambda: re.fullmatch(r"\d+ WFM/s  \d+ fps", p.text("rates")), "rates while running")
        # The server gone: no trigger status, no rates, the last trace dimmed.
        port, server = self.rig.server.port, self.rig.server
        self.assertEqual(server.stop(), 0)
        p.wait(lambda: "no connection" in p.text("connection"), "the page says the server is gone")
        p.wait(lambda: p.text("trigger-status") == "—" and p.text("rates") == "— WFM/s  0 fps", "no readouts")
        cols = p.trace(CH1)
        self.assertFalse(any(cols[40:960]), "the last trace is dimmed")
        # A new server on the same port numbers its frames from 1: never a
        # negative rate.
        from serve_support import Server
        self.rig.server = Server(SCOPE, self.rig.devdir, listen=f"127.0.0.1:{port}", extra=("--scpi", "127.0.0.1:0"))
        p.wait(lambda: p.text("connection").startswith("connected"), "the page is back", limit=15)
        seen = set()
        deadline = time.monotonic() + 2.5
        while time.monotonic() < deadline:
            seen.add(p.text("rates"))
            time.sleep(0.05)
        self.assertFalse([r for r in seen if "-" in r.split(" WFM/s")[0]], seen)
        p.wait(lambda: re.fullmatch(r"\d+ WFM/s  \d+ fps", p.text("rates")), "rates again")

    def test_z_vanished_instrument_is_shown_and_picked_up_again(self):
        p = self.page
        self.rig.sim.stop()
        p.wait(lambda: "disconnected" in p.text("connection"), "the page says the instrument is gone")
        p.wait(lambda: p.text("trigger-status") == "—" and p.text("rates") == "— WFM/s  0 fps", "no readouts")
        painted = p.stats()["waveforms"]
        self.rig.sim.start()
        p.wait(lambda: p.text("connection").startswith("connected"), "the page says it is back")
        p.wait(lambda: p.stats()["waveforms"] > painted + 2, "frames again")


class XYPage(unittest.TestCase):
    """XY mode on two sines of 1 kHz and 2 kHz: the figure eight of their
    Lissajous figure, spanning both channels' swings."""

    def setUp(self):
        self.rig = Rig(SCOPE, SIM, ch1="sine:1k:2", ch2="sine:2k:2")
        self.page = Page(self.rig.server.url)

    def tearDown(self):
        errors = self.page.errors()
        self.page.close()
        self.assertEqual(self.rig.close(), 0)
        self.assertFalse(errors, f"console errors: {errors}")

    def test_xy_draws_the_lissajous_figure(self):
        p = self.page
        p.js("document.querySelector('#tabs [data-tab=analysis]').click()")
        p.js("const e = document.getElementById('xy-mode'); e.checked = true; e.dispatchEvent(new Event('change'))")
        p.wait(lambda: p.js("return window.qvxXY.records") >= 3, "XY draws records")
        xy = p.js("return window.qvxXY")
        self.assertEqual(xy["samples"], 10240)
        # 2 Vpp at 1 V/div is 32 codes either way of each channel's zero
        # (CH1 at 0.75 of the screen: code 192, CH2 at 0.25: code 64).
        self.assertAlmostEqual(xy["x"][0], 192 - 32, delta=4)
        self.assertAlmostEqual(xy["x"][1], 192 + 32, delta=4)
        self.assertAlmostEqual(xy["y"][0], 64 - 32, delta=4)
        self.assertAlmostEqual(xy["y"][1], 64 + 32, delta=4)
        # A figure, not a line: lit pixels in every quarter of its box.
        lit = p.js("""
            const c = document.getElementById('screen'), g = c.getContext('2d');
            const d = g.getImageData(0, 0, c.width, c.height).data, side = Math.min(c.width, c.height);
            const left = (c.width - side) / 2, top = (c.height - side) / 2, s = side / 256;
            const box = [left + arguments[0][0] * s, left + arguments[0][1] * s,
                         top + (255 - arguments[1][1]) * s, top + (255 - arguments[1][0]) * s];
            const q = [0, 0, 0, 0], mx = (box[0] + box[1]) / 2, my = (box[2] + box[3]) / 2;
            for (let y = Math.floor(box[2]); y <= box[3]; y++) for (let x = Math.floor(box[0]); x <= box[1]; x++) {
              const i = 4 * (y * c.width + x);
              if (d[i + 1] > 200 && d[i] < 200) q[(x < mx ? 0 : 1) + (y < my ? 0 : 2)]++;
            }
            return q;""", xy["x"], xy["y"])
        self.assertTrue(all(n > 50 for n in lit), lit)
        # Back to the time view.
        p.js("const e = document.getElementById('xy-mode'); e.checked = false; e.dispatchEvent(new Event('change'))")
        p.fresh_frames()


if __name__ == "__main__":
    unittest.main(verbosity=2)
