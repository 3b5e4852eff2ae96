"""Analysis from Python against qvx-sim: the acquisition type, statistics
over every capture against numpy, math against numpy, the measurement
window, and the refusals as QuarvexError with their status."""

import math
import os
import shutil
import tempfile
import unittest

import numpy as np

import quarvex
from private_sim import PrivateSim


class AnalysisTest(unittest.TestCase):
    signals = ("--ch1", "sine:5k:1", "--ch2", "square:2k:0.8")

    def setUp(self):
        self.sim = PrivateSim("--index", "0", *self.signals)
        self.addCleanup(self.sim.close)
        self.scope = quarvex.open(0)
        self.addCleanup(self.scope.close)
        self.scope.time_per_div = 1e-4
        for ch in self.scope.channels:
            ch.volts_per_div = 0.5
            ch.offset = 0.5


class Statistics(AnalysisTest):
    def test_statistics_match_numpy_over_every_capture(self):
        scope = self.scope
        scope.math_operator = "subtract"
        cases = [("frequency", "ch1"), ("peak_to_peak", "ch1"), ("rms", "ch2"), ("duty_cycle", "ch2"),
                 ("mean", "math"), ("peak_to_peak", "math")]
        values = {case: [] for case in cases}
        captures = 30
        for _ in range(captures):
            cap = scope.capture(timeout=2.0)
            for what, source in cases:
                data = cap.math("subtract") if source == "math" else getattr(cap, source)
                values[(what, source)].append(float(data.measure(what, window="screen")))
        for case in cases:
            v = np.array(values[case])
            s = scope.statistics(*case)
            self.assertEqual(s.count, captures, case)
            self.assertEqual(s.left_out, 0, case)
            self.assertEqual(s.current, v[-1], case)
            self.assertEqual(s.minimum, v.min(), case)
            self.assertEqual(s.maximum, v.max(), case)
            self.assertLessEqual(abs(s.mean - v.mean()), 1e-9 * abs(v.mean()), case)
            self.assertLessEqual(abs(s.stddev - v.std()), 1e-9 * max(v.std(), abs(v.mean()) * 1e-6), case)

    def test_left_out_captures_are_counted_apart_and_settings_restart(self):
        scope = self.scope
        scope.time_per_div = 1e-6  # 10 us on screen: no full period of either signal
        for _ in range(5):
            scope.capture(timeout=2.0)
        s = scope.statistics("frequency", "ch2")
        self.assertEqual((s.count, s.left_out), (0, 5))
        self.assertIsNone(s.mean)
        self.assertIsNone(s.current)
        self.assertEqual(scope.statistics("peak_to_peak", "ch1").count, 5)
        # With the whole record, as a settings change, counting starts afresh.
        scope.measure_window = "record"
        scope.time_per_div = 1e-4
        scope.capture(timeout=2.0)
        self.assertEqual(scope.statistics("frequency", "ch2").count, 1)
        scope.reset_statistics()
        self.assertEqual(scope.statistics("frequency", "ch2").count, 0)
        with self.assertRaises(quarvex.QuarvexError) as e:
            scope.statistics("frequency", "ref3")
        self.assertEqual(e.exception.status, quarvex.Status.ARG)


class Acquisition(AnalysisTest):
    def test_average_envelope_and_their_refusals(self):
        scope = self.scope
        self.assertEqual((scope.acquire.type, scope.acquire.count), ("normal", 16))
        scope.acquire.type = "average"
        scope.acquire.count = 4
        got = [scope.capture(timeout=2.0).acquisition.acquired for _ in range(6)]
        self.assertEqual(got, [1, 2, 3, 4, 4, 4])
        cap = scope.capture(timeout=2.0)
        self.assertEqual(cap.acquisition, quarvex.Acquisition("average", 4, 4))
        # Volts unrounded: averaged records fall between the codes' steps.
        step = 0.5 / 32
        self.assertTrue(np.any(np.abs(cap.ch1.volts / step - np.round(cap.ch1.volts / step)) > 0.1))
        for bad in (1, 1025, math.inf, 2.5, "many"):
            with self.assertRaises(quarvex.QuarvexError) as e:
                scope.acquire.count = bad
            self.assertEqual(e.exception.status, quarvex.Status.ARG)
        self.assertEqual(scope.acquire.count, 4)

        scope.acquire.type = "envelope"
        scope.acquire.count = math.inf
        for _ in range(5):
            cap = scope.capture(timeout=2.0)
        self.assertEqual(cap.acquisition, quarvex.Acquisition("envelope", math.inf, 5))
        low = cap.envelope_min(0)
        self.assertTrue(np.all(low <= cap.ch1.volts))
        with self.assertRaises(quarvex.QuarvexError):
            scope.acquire.type = "average"  # an unbounded average is none
        with self.assertRaises(quarvex.QuarvexError):
            scope.acquire.type = "median"
        scope.acquire.type = "normal"
        with self.assertRaises(quarvex.QuarvexError):
            scope.capture(timeout=2.0).envelope_min(0)


class Math(AnalysisTest):
    def test_math_matches_numpy_on_the_same_capture(self):
        cap = self.scope.capture(timeout=2.0)
        a, b = cap.ch1.volts, cap.ch2.volts
        for op, expected in (("add", a + b), ("subtract", a - b), ("multiply", a * b)):
            m = cap.math(op)
            np.testing.assert_allclose(m.volts, expected, rtol=1e-6, atol=1e-12)
            self.assertAlmostEqual(m.measure("peak_to_peak"), float(expected.max() - expected.min()), places=9)
            part = slice(*(lambda r: (r.start, r.stop))(quarvex._analysis.window_slice(cap, "screen")))
            self.assertAlmostEqual(m.measure("mean", window="screen"), float(expected[part].mean()), places=9)
        with self.assertRaises(quarvex.QuarvexError):
            cap.math("divide")
        self.scope.ch2.enabled = False
        with self.assertRaises(quarvex.QuarvexError) as e:
            self.scope.capture(timeout=2.0).math("add")
        self.assertEqual(e.exception.status, quarvex.Status.ARG)


class Window(AnalysisTest):
    signals = ("--ch1", "sine:1k:2", "--ch2", "dc:0")

    def test_screen_and_record_at_one_microsecond_per_division(self):
        self.scope.time_per_div = 1e-6
        self.scope.sweep = "normal"
        cap = self.scope.capture(timeout=2.0)
        t = cap.time
        on_screen = (t >= -5e-6 - 1e-12) & (t < 5e-6 - 1e-12)
        v = cap.ch1.volts
        self.assertEqual(cap.ch1.measure("peak_to_peak", window="screen"), v[on_screen].max() - v[on_screen].min())
        self.assertEqual(cap.ch1.measure("peak_to_peak", window="record"), v.max() - v.min())
        self.assertLess(cap.ch1.measure("peak_to_peak", window="screen"), 0.15)
        self.assertGreater(cap.ch1.measure("peak_to_peak"), 0.5)


class SetupsAndReferences(AnalysisTest):
    def setUp(self):
        self.state = tempfile.mkdtemp(prefix="qvx-state-")
        self.addCleanup(shutil.rmtree, self.state, True)
        old = os.environ.get("XDG_STATE_HOME")
        os.environ["XDG_STATE_HOME"] = self.state
        self.addCleanup(lambda: os.environ.pop("XDG_STATE_HOME") if old is None
                        else os.environ.__setitem__("XDG_STATE_HOME", old))
        super().setUp()

    def test_save_change_everything_recall(self):
        scope = self.scope
        scope.ch1.volts_per_div = 0.2
        scope.ch2.coupling = "ac"
        scope.ch2.offset = 0.25
        scope.time_per_div = 2e-5
        scope.trigger.source = "ch2"
        scope.trigger.level = 0.1
        scope.sweep = "normal"
        scope.acquire.type = "average"
        scope.acquire.count = 32
        scope.measure_window = "record"
        scope.math_operator = "multiply"
        saved = (scope.settings, scope.acquire.type, scope.acquire.count, scope.measure_window, scope.math_operator)
        scope.save_setup(7)
        path = os.path.join(self.state, "bench.setup")
        scope.save_setup(path)
        with self.assertRaises(quarvex.QuarvexError) as e:
            scope.recall_setup(2)
        self.assertEqual(e.exception.status, quarvex.Status.NO_DEVICE)
        for where in (7, path):
            scope.ch1.volts_per_div = 5
            scope.ch2.coupling = "dc"
            scope.time_per_div = 1e-3
            scope.trigger.source = "ch1"
            scope.sweep = "auto"
            scope.acquire.type = "normal"
            scope.measure_window = "screen"
            scope.math_operator = None
            scope.recall_setup(where)
            self.assertEqual((scope.settings, scope.acquire.type, scope.acquire.count, scope.measure_window,
                              scope.math_operator), saved, where)
        with self.assertRaises(quarvex.QuarvexError):
            scope.save_setup(10)

    def test_a_reference_is_the_capture_it_was_saved_from(self):
        cap = self.scope.capture(timeout=2.0)
        quarvex.save_reference(1, cap, "ch2")
        quarvex.save_reference(2, cap, "math", "subtract")
        ref, source = quarvex.load_reference(1)
        self.assertEqual(source, "ch2")
        np.testing.assert_array_equal(ref.ch1.volts, cap.ch2.volts)
        self.assertIsNone(ref.ch2)
        self.assertEqual(ref.ch1.measure("frequency"), cap.ch2.measure("frequency"))
        ref, source = quarvex.load_reference(2)
        self.assertEqual(source, "math")
        np.testing.assert_allclose(ref.ch1.volts, cap.ch1.volts - cap.ch2.volts, rtol=1e-6, atol=1e-12)
        quarvex.clear_reference(1)
        with self.assertRaises(quarvex.QuarvexError) as e:
            quarvex.load_reference(1)
        self.assertEqual(e.exception.status, quarvex.Status.NO_DEVICE)
        with self.assertRaises(quarvex.QuarvexError):
            quarvex.save_reference(3, cap)


if __name__ == "__main__":
    unittest.main()
