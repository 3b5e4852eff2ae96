"""The page's capture history in headless Chromium: the strip's count
grows, the step keys show older captures on the screen, the search finds
the glitched captures and selecting one shows its Vmax, downloads follow the
selection, and the live key returns to live."""
import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import browser_test  # noqa: E402 (takes the programs from the command line)
from browser_test import SCOPE, SIM, Page  # noqa: E402
from serve_support import Rig, get  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
GLITCHY = "sine:1k:2+glitch:20m:500n:1.5"
SI = {"m": 1e-3, "µ": 1e-6, "u": 1e-6, "": 1.0}


def volts(text):
    number, unit = text.split()
    return float(number) * SI[unit[:-1]]


class HistoryPage(unittest.TestCase):
    def setUp(self):
        self.rig = Rig(SCOPE, SIM, ch1=GLITCHY, server_args=("--scpi", "127.0.0.1:0", "--hislip", "off", "--vxi11", "off"))
        with socket.create_connection(("127.0.0.1", self.rig.server.scpi_port), timeout=10) as s:
            s.sendall(b":TIM:SCAL 100us;:CHAN1:SCAL 1;:CHAN1:OFFS 0.5\n*OPC?\n")
            s.recv(16)
        self.page = Page(self.rig.server.url)
        # CH1's Vmax in the measurement table too.
        self.page.js("localStorage.setItem('qvx.view', JSON.stringify({measures: [[0, 2, 4], [0, 2]]}))")
        self.page.driver.refresh()
        self.page.wait(lambda: self.page.stats()["framesPainted"] > 2, "the page paints frames again")

    def tearDown(self):
        errors = self.page.errors()
        self.page.close()
        self.assertEqual(self.rig.close(), 0)
        self.assertFalse(errors, f"console errors: {errors}")

    def history(self):
        return self.page.js("return window.qvxHistory")

    def key(self, k):
        self.page.driver.find_element(By.TAG_NAME, "body").send_keys(k)

    def shown(self, seq):
        """The screen paints capture `seq` and says so."""
        p = self.page
        p.wait(lambda: p.stats()["lastSeq"] == seq, f"the screen shows capture {seq}")
        p.wait(lambda: any(d["kind"] == "history" and d["text"] == f"History #{seq}"
                           for d in p.js("return window.qvxScreen.screen.drawn")), f"'History #{seq}' is drawn")
        self.assertEqual(p.text("history-mode"), f"History #{seq}")

    def test_strip_steps_searches_and_returns_to_live(self):
        p = self.page
        p.wait(lambda: self.history()["count"] > 5, "the strip counts captures")
        first = self.history()["count"]
        p.wait(lambda: self.history()["count"] > first, "the count grows")
        self.assertEqual(p.text("history-mode"), "Live")
        self.assertIn("held", p.text("history-count"))

        # Stepping back: the newest held, then the one before it; no live frame replaces it.
        self.key(",")
        p.wait(lambda: self.history()["selected"] > 0, "a capture is selected")
        newest = self.history()["selected"]
        self.shown(newest)
        self.key(",")
        self.shown(newest - 1)
        time.sleep(0.5)  # the live frames go on on the server
        self.assertEqual(p.stats()["lastSeq"], newest - 1, "live frames do not replace the selection")
        self.assertIn(f"seq={newest - 1}", p.js("return document.getElementById('dl-csv').href"))
        status, _, _ = get(self.rig.server.port, f"/api/capture.csv?seq={newest - 1}")
        self.assertEqual(status, 200)

        # The search lists the glitched captures; the first is shown with its Vmax.
        p.js("document.querySelector('#tabs [data-tab=history]').click()")
        p.choose("history-item", "maximum")
        p.choose("history-source", "ch1")
        p.choose("history-compare", "gt")
        p.js("document.getElementById('history-value').value = '1.25'")
        p.js("document.getElementById('history-search').click()")
        p.wait(lambda: len(self.history()["results"]) > 0, "the search lists captures")
        results = self.history()["results"]
        self.assertEqual(results, sorted(results, reverse=True), "newest first")
        self.assertLess(len(results), self.history()["count"], "not every capture has a glitch")
        self.shown(results[0])
        p.wait(lambda: p.js("return document.querySelector('[data-measure=\"0-4\"]').textContent") != "—", "Vmax shows")
        vmax = p.js("return document.querySelector('[data-measure=\"0-4\"]').textContent")
        self.assertGreater(volts(vmax), 1.25, f"the glitch's Vmax, above the sine's 1 V peak: {vmax}")
        if len(results) > 1:
            p.js("document.getElementById('history-next').click()")
            self.shown(results[1])

        # Back to live: frames newer than anything selected come again.
        self.key("l")
        p.wait(lambda: self.history()["selected"] == 0, "live again")
        p.wait(lambda: p.stats()["lastSeq"] > newest, "live frames are painted again")
        self.assertEqual(p.text("history-mode"), "Live")
        self.assertNotIn("seq=", p.js("return document.getElementById('dl-csv').href"))

    def test_a_capture_chosen_while_decoding_is_shown(self):
        # While a decoder runs, live frames wait for their annotations; a
        # capture taken from the history gets none and must still be painted.
        p = self.page
        with socket.create_connection(("127.0.0.1", self.rig.server.scpi_port), timeout=10) as s:
            s.sendall(b":DEC1:DEC uart;:DEC1:CHAN rx,CHAN1\n*OPC?\n")
            s.recv(16)
        p.wait(lambda: (p.stats().get("decode") or {}).get("seq"), "a decoded capture is painted", 20)
        p.wait(lambda: self.history()["count"] > 5, "the strip counts captures")
        self.key(",")
        p.wait(lambda: self.history()["selected"] > 0, "a capture is selected")
        newest = self.history()["selected"]
        self.shown(newest)
        self.key(",")
        self.shown(newest - 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
