"""quarvex.History and quarvex.record: a recording made from Python reads
back as captures (volts, measurements) that match the file's own codes, the
search finds exactly the glitched captures, and bad input raises."""

import os
import shutil
import tempfile
import unittest

import numpy as np

import quarvex

GLITCHY = "sine:1k:2+glitch:20m:500n:1.5"


class HistoryFiles(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="qvx-history-py-")
        dev = os.path.join(cls.tmp, "dev")
        os.mkdir(dev, 0o700)
        cls.saved = os.environ.get("QVX_DEVICE_DIR")
        os.environ["QVX_DEVICE_DIR"] = dev  # record's private simulator lives here
        cls.path = os.path.join(cls.tmp, "run.h5")
        cls.history = quarvex.record(cls.path, duration=2.0, timebase=100e-6, extra=("--sim-ch1", GLITCHY))

    @classmethod
    def tearDownClass(cls):
        cls.history.close()
        if cls.saved is None:
            os.environ.pop("QVX_DEVICE_DIR", None)
        else:
            os.environ["QVX_DEVICE_DIR"] = cls.saved
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_captures_read_back_from_the_file(self):
        h = self.history
        n = len(h)
        self.assertGreater(n, 20)
        self.assertEqual(list(h), list(range(1, n + 1)))
        self.assertEqual(h.record_length, 10240)
        self.assertIn("qvx-0", h.instrument)
        import h5py
        with h5py.File(self.path, "r", swmr=True) as f:
            for seq in (1, n // 2, n):
                cap = h[seq]
                self.assertIsInstance(cap, quarvex.Capture)
                self.assertAlmostEqual(cap.settings.time_per_div, 100e-6)
                row = seq - 1
                np.testing.assert_array_equal(cap.ch1.codes, f["ch1"][row])
                want = f["ch1"][row] * f["scale1"][row] + f["offset1"][row]
                np.testing.assert_allclose(cap.ch1.volts, want, rtol=0, atol=1e-12)
                self.assertAlmostEqual(cap.dx, float(f["dx"][row]))
                self.assertAlmostEqual(cap.ch1.measure("minimum"), -1.0, delta=0.1)
        self.assertIn(n, h)
        self.assertNotIn(n + 1, h)
        self.assertGreater(h.time(1), 1.7e9)

    def test_search_finds_exactly_the_glitched_captures(self):
        h = self.history
        truth = [seq for seq in reversed(list(h)) if h[seq].ch1.volts.max() > 1.25]
        self.assertGreater(len(truth), 0)
        self.assertLess(len(truth), len(h) * 0.3)
        self.assertEqual(h.search("maximum", "ch1", above=1.25), truth)
        self.assertEqual(h.search("maximum", "ch1", above=1.25, limit=1), truth[:1])
        quiet = h.search("maximum", "ch1", below=1.25)
        self.assertEqual(sorted(quiet + truth), list(h))

    def test_bad_input_raises(self):
        h = self.history
        for seq in (0, len(h) + 100, -1, "1", 1.5):
            with self.assertRaises(KeyError, msg=repr(seq)):
                h[seq]
        for kwargs in ({"what": "wobble", "above": 1}, {"what": "maximum", "channel": "ch3", "above": 1},
                       {"what": "maximum"}):
            with self.assertRaises(quarvex.QuarvexError, msg=repr(kwargs)):
                h.search(**kwargs)
        text = os.path.join(self.tmp, "not.h5")
        with open(text, "w") as f:
            f.write("not hdf5\n")
        for path in (text, os.path.join(self.tmp, "missing.h5")):
            with self.assertRaises(quarvex.QuarvexError, msg=path):
                quarvex.History(path)
        with self.assertRaises(quarvex.QuarvexError):
            quarvex.record(os.path.join(self.tmp, "run.txt"), duration=1)


if __name__ == "__main__":
    unittest.main()
