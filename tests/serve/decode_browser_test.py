"""The live page's protocol decoding in headless Chromium: the Decode tab
offers the installed decoders with their options, the annotation rows are
drawn under the screen at the decoded times, the packet table fills, and a
packet picked in it is centred in the zoom view."""
import re
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from browser_test import SCOPE, SIM, Page  # noqa: E402  (takes the program arguments)
from serve_support import Rig  # noqa: E402
TEXT = "Hello page"


class DecodeOnThePage(unittest.TestCase):
    def setUp(self):
        self.rig = Rig(SCOPE, SIM, server_args=("--scpi", "127.0.0.1:0"), ch1=f"uart:115200:{TEXT}", ch2="off")
        self.page = Page(self.rig.server.url)

    def tearDown(self):
        errors = self.page.errors()
        self.page.close()
        self.assertEqual(self.rig.close(), 0)
        self.assertEqual(errors, [])

    def test_annotations_drawn_at_their_times_and_packets_listed(self):
        p = self.page
        for element_id, value in [("ch1-vdiv", "1"), ("ch1-offset", "0.25"), ("tdiv", "0.0002"), ("trig-level", "1.5")]:
            p.choose(element_id, value)
        p.js("document.querySelector('[data-tab=decode]').click()")
        p.wait(lambda: p.js("return !!document.getElementById('dec1-decoder')"), "the decoders are listed", 40)
        p.choose("dec1-decoder", "uart")
        p.js("const b = document.querySelector('#dec1-form [data-id=baudrate]'); b.value = '115200';"
             "document.getElementById('dec1-apply').click()")
        p.wait(lambda: (p.stats().get("decode") or {}).get("packets", 0) > 5
               and p.stats()["decode"]["boxes"] > 5, "annotations are drawn and packets listed", 20)
        rows = p.js("return [...document.querySelectorAll('#packets tbody tr')].map(r => [...r.cells].map(c => c.textContent))")
        data = [r[2] for r in rows if r[1] == "uart/rx-data"]
        self.assertIn("48", data)  # 'H'
        # Times to the sample interval: the last figure neither finer than a
        # tenth of it nor coarser than it.
        dx = p.stats()["decode"]["dx"]
        for r in rows:
            m = re.fullmatch(r"-?\d+(?:\.(\d+))? ([mµn]?)s", r[0])
            self.assertIsNotNone(m, r)
            step = 10.0 ** -len(m.group(1) or "") * {"m": 1e-3, "µ": 1e-6, "n": 1e-9, "": 1}[m.group(2)]
            self.assertTrue(dx / 10 <= step <= dx, f"{r[0]} at dx {dx}")
        # A box of the data row covers the middle of each decoded byte's time
        # on the canvas, where the screen's graticule has that time.
        hits = p.js("return window.qvxDecodeHits ? window.qvxDecodeHits() : null")
        self.assertIsNotNone(hits)
        self.assertGreater(hits["checked"], 3)
        self.assertEqual(hits["checked"], hits["covered"], hits)
        self.assertTrue(hits["sameCapture"], "the rows drawn are of another capture than the screen's")
        self.assertIn("annotations", p.text("dec1-status"))
        # CH1's threshold line, dragged up by 40 CSS pixels, is a higher
        # threshold that the server takes. The mouse events go in the same
        # script that finds the line: the screen may fit itself anew between
        # two scripts (when the number of annotation rows changes).
        before = p.js("""
            const line = window.qvxThresholdLines().find((l) => l.slot === 0 && l.ch === 0);
            const c = document.getElementById('screen');
            const r = c.getBoundingClientRect();
            const k = r.width / c.width;
            const x = r.left + (window.qvxScreen.screen.layout.gx + 60) * k;
            const y = r.top + line.y * k;
            const ev = (type, dy) => new MouseEvent(type, { clientX: x, clientY: y + dy, bubbles: true });
            c.dispatchEvent(ev('mousedown', 0));
            window.dispatchEvent(ev('mousemove', -20));
            window.dispatchEvent(ev('mousemove', -40));
            window.dispatchEvent(ev('mouseup', -40));
            return line.volts;""")
        p.wait(lambda: any(l["ch"] == 0 and l["volts"] > before + 0.2 for l in p.js("return window.qvxThresholdLines()")),
               "the dragged threshold is used", 10)
        # A packet picked in the table is centred in the zoom view.
        p.js("document.querySelector('#packets tbody tr:nth-child(3)').click()")
        p.wait(lambda: p.text("zoom-label") != "off", "the zoom view opens")
        picked = p.stats()["picked"]
        self.assertIsNotNone(picked)
        centre = p.js("const z = document.getElementById('zoom-label').textContent; return z")
        self.assertIn("centre", centre)


if __name__ == "__main__":
    unittest.main(verbosity=2)
