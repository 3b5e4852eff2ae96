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

W, H = 1000, 800
CH1, CH2 = (255, 220, 0), (0, 200, 255)

# Per column of the screen, the first and last row drawn in a colour
# (null where the colour is absent), read back from the canvas.
READ_TRACE = """
const [r, g, b] = arguments[0];
const c = document.getElementById('screen');
const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
const out = [];
for (let x = 0; x < c.width; x++) {
  let lo = null, hi = null;
  for (let y = 0; y < c.height; y++) {
    const i = 4 * (y * c.width + x);
    if (d[i] === r && d[i + 1] === g && d[i + 2] === b) { if (lo === null) lo = y; hi = y; }
  }
  out.push(lo === null ? null : [lo, hi]);
}
return out;
"""


def row_of_volts(volts, offset, volts_per_div):
    """Canvas row of a level: 0 V at `offset` of the height, 8 divisions."""
    return H - (offset + volts / volts_per_div / 8) * H


class Page:
    """One browser on the page."""

    def __init__(self, url):
        self.profile = tempfile.mkdtemp(prefix="qvx-chromium-")
        self.driver = chromium(self.profile)
        self.driver.set_script_timeout(10)
        self.driver.get(url)
        self.wait(lambda: self.stats()["framesPainted"] > 2, "the page paints frames")

    def close(self):
        self.driver.quit()
        shutil.rmtree(self.profile, ignore_errors=True)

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
        return self.js(READ_TRACE, list(colour))

    def errors(self):
        return [e for e in self.driver.get_log("browser") if e["level"] == "SEVERE"]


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
        self.assertRegex(self.page.text("rates"), r"\d+ WFM/s\s+\d+ fps")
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
        rect = p.js("const r = document.getElementById('screen').getBoundingClientRect();"
                    "return [r.width, r.height];")
        sx, sy = rect[0] / W, rect[1] / H

        def at(x, y):  # offsets from the element's centre, in CSS pixels
            return (x - W / 2) * sx, (y - H / 2) * sy

        ActionChains(p.driver).move_to_element_with_offset(canvas, *at(5, 600)).click_and_hold() \
            .move_to_element_with_offset(canvas, *at(5, 500)).move_to_element_with_offset(canvas, *at(5, 400)) \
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
            rect = p.js("const r = document.getElementById('screen').getBoundingClientRect(); return [r.width, r.height];")
            sx, sy = rect[0] / W, rect[1] / H
            ActionChains(p.driver).move_to_element_with_offset(canvas, 100 * sx, -100 * sy).click_and_hold() \
                .move_to_element_with_offset(canvas, 0, -100 * sy).move_to_element_with_offset(canvas, -100 * sx, -100 * sy) \
                .release().perform()
            self.assertAlmostEqual(label()[1], centre + 1e-3, delta=2 * 5e-3 / W)
            fresh_records()
            self.assertAlmostEqual(period(), 200, delta=4)
            # The wheel zooms around the mouse: the time under it stays put.
            p.js("document.getElementById('zoom-full').click()")
            self.assertEqual(p.text("zoom-label"), "off")
            p.js("const c = document.getElementById('screen'); const r = c.getBoundingClientRect();"
                 "c.dispatchEvent(new WheelEvent('wheel', {deltaY: -100, bubbles: true, cancelable: true,"
                 " clientX: r.left + 0.75 * r.width, clientY: r.top + 0.5 * r.height}))")
            under = -pos * 10e-3 + 0.75 * 10e-3
            self.assertAlmostEqual(label()[0], 500e-6, delta=1e-12)
            self.assertAlmostEqual(label()[1], under - 0.75 * 5e-3 + 2.5e-3, delta=1e-7)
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

    def test_z_vanished_instrument_is_shown_and_picked_up_again(self):
        p = self.page
        self.rig.sim.stop()
        p.wait(lambda: "disconnected" in p.text("connection"), "the page says the instrument is gone")
        painted = p.stats()["waveforms"]
        self.rig.sim.start()
        p.wait(lambda: p.text("connection").startswith("connected"), "the page says it is back")
        p.wait(lambda: p.stats()["waveforms"] > painted + 2, "frames again")


if __name__ == "__main__":
    unittest.main(verbosity=2)
