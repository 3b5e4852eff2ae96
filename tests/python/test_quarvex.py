"""The quarvex package's main paths, from the build tree, against qvx-sim.

QVX_SIM names the simulator; each test runs its own instrument in a private
device directory that QVX_DEVICE_DIR points to (private_sim.py).
"""

import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import numpy as np

import quarvex
from private_sim import PrivateSim


class SimTest(unittest.TestCase):
    signals = ("--ch1", "sine:10k:2", "--ch2", "square:5k:1")

    def setUp(self):
        self.sim = PrivateSim("--index", "0", *self.signals)
        self.addCleanup(self.sim.close)

    def open_fast(self):
        """Instrument 0 at 0.1 ms/div, both channels at 0.5 V/div on the centre line."""
        scope = quarvex.open(0)
        self.addCleanup(scope.close)
        scope.time_per_div = 1e-4
        for ch in scope.channels:
            ch.volts_per_div = 0.5
            ch.offset = 0.5
        return scope


class Devices(SimTest):
    def test_lists_every_index(self):
        found = quarvex.devices()
        self.assertEqual([d.index for d in found], [0, 1, 2, 3])
        d0 = found[0]
        self.assertTrue(d0.present)
        self.assertEqual((d0.name, d0.backend, d0.packet_size, d0.status), ("qvx-0", "socket", 512, quarvex.Status.OK))
        self.assertEqual(d0.path, os.path.join(self.sim.dir, "qvx-0"))
        self.assertFalse(found[1].present)
        self.assertEqual(found[1].status, quarvex.Status.NO_DEVICE)
        self.assertIn("qvx-1", found[1].detail)

    def test_absent_instrument_raises_with_status_and_detail(self):
        with self.assertRaises(quarvex.QuarvexError) as e:
            quarvex.open(2)
        self.assertEqual(e.exception.status, quarvex.Status.NO_DEVICE)
        self.assertIn("qvx-2", e.exception.detail)
        self.assertIn("qvx-2", str(e.exception))

    def test_capabilities(self):
        self.assertEqual(quarvex.volts_per_div_choices(), [0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5])
        tbs = quarvex.time_bases()
        self.assertEqual(len(tbs), 25)
        self.assertAlmostEqual(tbs[13].time_per_div, 1e-4)
        self.assertAlmostEqual(tbs[13].sample_rate, 10e6)
        self.assertEqual(quarvex.couplings(), ["ac", "dc", "gnd"])
        self.assertEqual(quarvex.record_lengths(), [10240])


class Settings(SimTest):
    def test_properties_carry_units_and_read_back_applied_values(self):
        with quarvex.open(0) as scope:
            scope.ch1.volts_per_div = 0.2
            scope.ch2.coupling = "ac"
            scope.ch2.offset = 0.3
            scope.time_per_div = 2e-4
            scope.trigger.source = "ch2"
            scope.trigger.slope = "falling"
            scope.trigger.level = -0.1
            scope.trigger.position = 0.255
            scope.sweep = "normal"
            s = scope.settings
            self.assertEqual(s.channels[0].volts_per_div, 0.2)
            self.assertEqual(s.channels[1].coupling, "ac")
            self.assertEqual(scope.ch2.offset, 77 / 256)  # whole codes
            self.assertEqual(scope.time_per_div, 2e-4)
            self.assertEqual((scope.trigger.source, scope.trigger.slope), ("ch2", "falling"))
            self.assertEqual(scope.trigger.level, -0.1)
            self.assertAlmostEqual(scope.trigger.position, 0.26)  # whole percent
            self.assertEqual(scope.sweep, "normal")
            self.assertEqual(scope.record_length, 10240)

    def test_bad_values_raise_and_change_nothing(self):
        with quarvex.open(0) as scope:
            before = scope.settings
            for assign in (lambda: setattr(scope.ch1, "volts_per_div", 0.3),
                           lambda: setattr(scope.ch1, "coupling", "dcc"),
                           lambda: setattr(scope.ch2, "offset", 1.5),
                           lambda: setattr(scope, "time_per_div", 3e-4),
                           lambda: setattr(scope, "record_length", 32768),
                           lambda: setattr(scope, "sweep", "sometimes"),
                           lambda: setattr(scope.trigger, "position", -0.5),
                           lambda: setattr(scope.trigger, "source", "ext"),
                           # Values that wrap or vanish on the way to C.
                           lambda: setattr(scope, "record_length", 2**33 + 10240),
                           lambda: setattr(scope, "record_length", -1),
                           lambda: setattr(scope.trigger, "source", None),
                           lambda: setattr(scope.trigger, "slope", None),
                           lambda: setattr(scope.trigger, "level", None),
                           lambda: setattr(scope.trigger, "position", "0.5"),
                           lambda: setattr(scope, "call_bound", 0),
                           lambda: setattr(scope, "call_bound", float("nan"))):
                with self.assertRaises(quarvex.QuarvexError) as e:
                    assign()
                self.assertEqual(e.exception.status, quarvex.Status.ARG)
                self.assertTrue(e.exception.detail)
            self.assertEqual(scope.settings, before)

    def test_trigger_level_off_the_sources_screen_is_refused(self):
        # The screen is converter codes 0..255 at the source's V/div, the 0 V
        # line at code 128 (offset 0.5): -4 to +3.97 divisions.
        with quarvex.open(0) as scope:
            for ch, source in ((scope.ch1, "ch1"), (scope.ch2, "ch2")):
                ch.offset = 0.5
                for vdiv in quarvex.volts_per_div_choices():
                    with self.subTest(source=source, volts_per_div=vdiv):
                        scope.trigger.level = 0.0
                        scope.trigger.source = source
                        ch.volts_per_div = vdiv
                        top = 127 * vdiv / 32
                        for level in (top * 1.01 + 1e-3, -4 * vdiv * 1.01 - 1e-3, 100.0):
                            with self.assertRaises(quarvex.QuarvexError) as e:
                                scope.trigger.level = level
                            self.assertEqual(e.exception.status, quarvex.Status.ARG)
                            self.assertIn(f"off the screen of {source.upper()}", e.exception.detail)
                            self.assertIn(f"spans {-4 * vdiv:g} V to {top:g} V", e.exception.detail)
                        self.assertEqual(scope.trigger.level, 0.0)
                        scope.trigger.level = top  # the edge itself is on the screen
                        self.assertAlmostEqual(scope.trigger.level, top)

    def test_index_out_of_range_is_refused_not_wrapped(self):
        for index in (2**32, 2**32 + 0, -1, 4, 1.5, "0", None):
            with self.assertRaises(quarvex.QuarvexError) as e:
                quarvex.open(index)
            self.assertEqual(e.exception.status, quarvex.Status.ARG, index)
        with quarvex.open(0):  # qvx-0 was never opened by the refused calls
            pass

    def test_dropped_scope_releases_the_instrument_at_once(self):
        import gc
        gc.disable()  # the release must not wait for the collector
        try:
            scope = quarvex.open(0)
            ch1 = scope.ch1
            del scope
            with quarvex.open(0):
                pass
            with self.assertRaises(quarvex.QuarvexError) as e:
                ch1.volts_per_div
            self.assertEqual(e.exception.status, quarvex.Status.ARG)
        finally:
            gc.enable()

    def test_second_open_is_busy_and_closed_scope_refuses(self):
        scope = quarvex.open(0)
        with self.assertRaises(quarvex.QuarvexError) as e:
            quarvex.open(0)
        self.assertEqual(e.exception.status, quarvex.Status.BUSY)
        scope.close()
        scope.close()  # twice is harmless
        with self.assertRaises(quarvex.QuarvexError):
            scope.time_per_div
        with quarvex.open(0):
            pass


class Presentation(SimTest):
    def test_reprs_say_what_they_hold(self):
        scope = self.open_fast()
        scope.ch2.coupling = "ac"
        scope.trigger.level = 0.25
        self.assertEqual(repr(scope), "<quarvex.Scope qvx-0 open: 100 us/div, ch1 500 mV/div dc, "
                                      "ch2 500 mV/div ac, trigger ch1 rising 250 mV, auto sweep>")
        self.assertEqual(repr(scope.ch2), "<quarvex.Channel ch2 of qvx-0: on, 500 mV/div, ac, offset 0.5>")
        self.assertEqual(repr(scope.trigger), "<quarvex.Trigger of qvx-0: ch1 rising at 250 mV, position 0.50>")
        scope.ch2.enabled = False
        cap = scope.capture()
        self.assertEqual(repr(cap), "<quarvex.Capture 10240 samples of ch1 every 100 ns, 100 us/div, triggered>")
        self.assertRegex(repr(cap.ch1), r"^<quarvex\.ChannelData ch1: 10240 samples, -1\.\d+ V to 1\.\d+ V>$")
        scope.close()
        self.assertEqual(repr(scope), "<quarvex.Scope qvx-0 closed>")
        self.assertEqual(repr(scope.ch1), "<quarvex.Channel ch1 of qvx-0 (closed)>")

    def test_unknown_attributes_raise_and_settings_still_set(self):
        scope = self.open_fast()
        cap = scope.capture()
        for target, name in ((scope, "time_per_dv"), (scope, "index"), (scope.ch1, "volt_per_div"),
                             (scope.ch1, "offest"), (scope.trigger, "lvl"), (cap, "length"),
                             (cap.ch1, "frequency")):
            with self.assertRaises(AttributeError) as e:
                setattr(target, name, 1)
            self.assertIn(repr(name), str(e.exception))
        self.assertEqual(scope.index, 0)
        self.assertEqual(cap.length, 10240)
        scope.ch1.volts_per_div = 1
        self.assertEqual(scope.ch1.volts_per_div, 1)

    def test_measurements_carry_their_units(self):
        cap = self.open_fast().capture()
        m = cap.ch1.measurements()
        for name, unit in (("frequency", "Hz"), ("period", "s"), ("peak_to_peak", "V"),
                           ("rms", "V"), ("rise_time", "s"), ("duty_cycle", "")):
            self.assertEqual((m[name].name, m[name].unit), (name, unit))
            self.assertEqual(quarvex.UNITS[name], unit)
        self.assertEqual(set(quarvex.UNITS), set(quarvex.MEASUREMENTS))
        self.assertRegex(str(m["frequency"]), r"^(9\.9\d*|10(\.0\d*)?) kHz$")
        self.assertRegex(str(m["period"]), r"^\d+(\.\d+)? µs$")
        self.assertRegex(str(m["duty_cycle"]), r"^\d+(\.\d+)? %$")
        self.assertAlmostEqual(m["frequency"] / 1e3, 10, delta=0.1)  # still a float
        for channel in (cap.ch1, cap.ch2):  # all at once, as each alone
            for name, value in channel.measurements().items():
                if value is None:
                    with self.assertRaises(quarvex.QuarvexError):
                        channel.measure(name)
                else:
                    self.assertEqual(value, channel.measure(name), name)
        self.assertEqual(quarvex.measure([0.0, 1.0, 0.5], 1e-3, "maximum").unit, "V")

    def test_texts_are_the_librarys_rounded_to_the_record(self):
        # 66 codes of 31.25 mV at 1 V/div (clip limits of codes 0 and 255):
        # 2.0625 V is known to 10 mV, and reads as the demo and the page read it.
        step = 1 / 32
        volts = [0.0, 66 * step] * 50
        m = quarvex.measure(volts, 1e-6, "peak_to_peak", -128 * step, 127 * step)
        self.assertEqual(m, 2.0625)
        self.assertEqual(str(m), "2.06 V")
        mean = quarvex.measure([-step, step, 0.0, -0.01 * step], 1e-6, "mean", -128 * step, 127 * step)
        self.assertEqual(str(mean), "0.00 V")  # not microvolts of an 8-bit record
        self.assertEqual(str(quarvex.measure(volts, 1e-6, "mean")), "1.031 V")  # no clip limits: four figures

    def test_edges_faster_than_a_sample_give_a_bound(self):
        # CH2's square steps between two samples at 100 ns: its rise and fall
        # times are below 100 ns, not the 80 ns the interpolation would make.
        cap = self.open_fast().capture()
        for name in ("rise_time", "fall_time"):
            with self.subTest(name):
                with self.assertRaises(quarvex.UnresolvedError) as e:
                    cap.ch2.measure(name)
                self.assertEqual(e.exception.status, quarvex.Status.UNRESOLVED)
                self.assertAlmostEqual(e.exception.bound, cap.dx, delta=cap.dx * 1e-9)
                self.assertEqual(e.exception.text, "< 100 ns")
                self.assertIsNone(cap.ch2.measurements()[name])
                self.assertEqual(cap.ch2.readings()[name], "< 100 ns")
        # The sine's edges span many samples: measured.
        self.assertRegex(cap.ch1.readings()["rise_time"], r"^\d+(\.\d+)? µs$")
        self.assertEqual(cap.ch1.readings()["rise_time"], str(cap.ch1.measure("rise_time")))


class ToneNearDc(SimTest):
    signals = ("--ch1", "sine:1k:2", "--ch2", "dc:0.5")

    def test_spectrum_peak_in_every_window(self):
        # A 1 kHz sine where the record holds few of its periods: inside the
        # DC lobe of the wider windows (at 200 us/div the flat top read
        # 2.154 kHz at -34 dBV). Every window reads it; under one period it
        # is unresolved, never a number.
        scope = self.open_fast()
        for time_per_div in (40e-6, 100e-6, 200e-6, 400e-6):
            scope.time_per_div = time_per_div
            cap = scope.capture()
            periods = 1e3 * cap.length * cap.dx
            for window in quarvex.WINDOWS:
                with self.subTest(time_per_div=time_per_div, window=window):
                    _, _, info = cap.spectrum_dbv(window=window, points=4096)
                    if periods < 1:
                        self.assertIsNone(info.peak)
                        self.assertTrue(info.peak_unresolved)
                        continue
                    self.assertFalse(info.peak_unresolved)
                    hz, dbv = info.peak
                    self.assertAlmostEqual(hz, 1e3, delta=2)
                    self.assertAlmostEqual(dbv, -3.01, delta=0.1)


class Captures(SimTest):
    def test_known_sine_in_volts_on_a_time_axis(self):
        scope = self.open_fast()
        scope.trigger.level = 0.0
        scope.trigger.position = 0.5
        cap = scope.capture(timeout=2.0)
        self.assertTrue(cap.triggered)
        self.assertEqual(cap.length, 10240)
        self.assertEqual(cap.ch1.volts.dtype, np.float64)
        self.assertEqual(cap.ch1.codes.dtype, np.uint16)
        t = cap.time
        self.assertEqual(t.shape, (10240,))
        self.assertAlmostEqual(cap.dx, 1e-7)
        # The trigger point is time zero: half way into the record, where the
        # sine rises through 0 V.
        k = int(np.argmin(np.abs(t)))
        self.assertEqual(k, 5120)
        self.assertAlmostEqual(t[k], 0.0, delta=1e-12)
        self.assertLess(abs(cap.ch1.volts[k]), 0.1)
        self.assertLess(cap.ch1.volts[k - 20], cap.ch1.volts[k + 20])

        self.assertAlmostEqual(cap.ch1.measure("frequency"), 10e3, delta=100)
        self.assertAlmostEqual(cap.measure("peak_to_peak"), 2.0, delta=0.1)
        self.assertAlmostEqual(cap.measure("frequency", channel=1), 5e3, delta=50)
        m = cap.ch2.measurements()
        self.assertEqual(set(m), set(quarvex.MEASUREMENTS))
        self.assertAlmostEqual(m["duty_cycle"], 0.5, delta=0.02)
        # The same numbers from any array through quarvex.measure.
        self.assertEqual(quarvex.measure(cap.ch1.volts, cap.dx, "rms"), cap.ch1.measure("rms"))
        self.assertEqual(cap.settings.time_per_div, 1e-4)
        self.assertEqual(cap.settings.channels[0].volts_per_div, 0.5)

    def test_clipped_trace_raises_clipped_and_crossings_still_count(self):
        scope = self.open_fast()
        scope.ch1.volts_per_div = 0.2  # the 2 Vpp sine spans ten of the screen's eight divisions
        cap = scope.capture(timeout=2.0)
        for name in ("peak_to_peak", "amplitude", "maximum", "minimum", "rms"):
            with self.subTest(name):
                with self.assertRaises(quarvex.QuarvexError) as e:
                    cap.ch1.measure(name)
                self.assertEqual(e.exception.status, quarvex.Status.CLIPPED)
                self.assertIsNone(cap.ch1.measurements()[name])
        self.assertAlmostEqual(cap.ch1.measure("frequency"), 10e3, delta=100)
        self.assertAlmostEqual(cap.ch2.measure("peak_to_peak"), 1.0, delta=0.08)  # on screen

    def test_spectrum_peaks_at_the_signal_frequency(self):
        cap = self.open_fast().capture()
        f, a = cap.spectrum(window="flat_top", points=4096)
        self.assertEqual(f.shape, a.shape)
        peak = int(np.argmax(a[1:])) + 1
        self.assertAlmostEqual(f[peak], 10e3, delta=f[1])
        self.assertAlmostEqual(a[peak], 1.0, delta=0.05)
        with self.assertRaises(quarvex.QuarvexError):
            cap.spectrum(window="kaiser")
        with self.assertRaises(quarvex.QuarvexError):
            cap.spectrum(points=1000)

    def test_spectrum_in_dbv_reads_the_sine_between_the_bins(self):
        cap = self.open_fast().capture()
        # The old spellings and any case name the same windows.
        for window, same in (("rect", "rectangular"), ("flattop", "flat_top"), ("HANN", "hann")):
            f, levels, info = cap.spectrum_dbv(window=window, points=1024)
            self.assertEqual(info.window, same)
            self.assertEqual(f.shape, levels.shape)
            hz, dbv = info.peak
            # 10 kHz, 2 Vpp: 0.707 V RMS, read between bins of ~1 kHz.
            self.assertAlmostEqual(hz, 10e3, delta=5)
            self.assertAlmostEqual(dbv, -3.01, delta=0.1)
            self.assertGreaterEqual(info.rbw_hz, info.bin_hz)
        self.assertEqual(quarvex.WINDOWS,
                         ("rectangular", "hann", "hamming", "blackman", "triangular", "flat_top"))
        with self.assertRaises(quarvex.QuarvexError):
            cap.spectrum_dbv(window="kaiser")
        with self.assertRaises(quarvex.QuarvexError):
            cap.spectrum_dbv(points=1000)

    def test_screen_png(self):
        cap = self.open_fast().capture()
        out = tempfile.mkdtemp(prefix="qvx-py-png-")
        self.addCleanup(shutil.rmtree, out, True)
        path = os.path.join(out, "screen.png")
        cap.save_png(path, width=800, height=500)
        with open(path, "rb") as f:
            head = f.read(24)
        self.assertEqual(head[:8], b"\x89PNG\r\n\x1a\n")
        self.assertEqual(struct.unpack(">II", head[16:24]), (800, 500))
        with self.assertRaises(quarvex.QuarvexError) as e:
            cap.save_png(os.path.join(out, "missing", "screen.png"))
        self.assertEqual(e.exception.status, quarvex.Status.IO)

    def test_disabled_channel_is_none(self):
        scope = self.open_fast()
        scope.ch2.enabled = False
        cap = scope.capture()
        self.assertIsNone(cap.ch2)
        self.assertIsNone(cap.volts[1])
        with self.assertRaises(quarvex.QuarvexError):
            cap.measure("mean", channel=1)

    def test_capture_outlives_its_scope(self):
        with self.open_fast() as scope:
            cap = scope.capture()
        self.sim.stop()
        self.assertAlmostEqual(cap.ch1.measure("frequency"), 10e3, delta=100)
        self.assertEqual(cap.ch1.display_points().shape, (500,))


class FastTimeBase(SimTest):
    signals = ("--ch1", "sine:1M:2", "--ch2", "off")

    def test_time_axis_is_the_instruments_clock(self):
        # 2 us/div: the fastest clock, 100 MS/s with both channels and 200 MS/s
        # with one (both converters in turn), not the rates the SDK's display assumes.
        tb = {t.time_per_div: t for t in quarvex.time_bases()}[2e-6]
        self.assertAlmostEqual(tb.sample_rate / 100e6, 1, delta=1e-12)
        self.assertAlmostEqual(tb.sample_rate_single / 200e6, 1, delta=1e-12)
        scope = self.open_fast()
        scope.time_per_div = 2e-6
        for both, dx in ((True, 1e-8), (False, 5e-9)):
            with self.subTest(both_channels=both):
                scope.ch2.enabled = both
                cap = scope.capture(timeout=2.0)
                self.assertAlmostEqual(cap.dx, dx, delta=dx * 1e-12)
                self.assertAlmostEqual(cap.time[-1] - cap.time[0], 10239 * dx, delta=dx * 1e-6)
                self.assertAlmostEqual(cap.ch1.measure("frequency") / 1e6, 1, delta=1e-3)

    def test_time_axis_before_a_capture_is_the_captures(self):
        # What a program lays its axis out with before it captures: the
        # capture's own x0 and dx, at any position, rate and channel set.
        scope = self.open_fast()
        cases = ((2e-6, 0.5, True), (2e-6, 0.2, False), (1e-4, 0.0, True), (1e-4, 0.9, False))
        for time_per_div, position, both in cases:
            with self.subTest(time_per_div=time_per_div, position=position, both_channels=both):
                scope.time_per_div = time_per_div
                scope.ch2.enabled = both
                scope.trigger.position = position
                x0, dx = scope.time_axis
                cap = scope.capture(timeout=2.0)
                self.assertEqual((x0, dx), (cap.x0, cap.dx))
                self.assertAlmostEqual(-x0 / dx / cap.length, position, delta=0.01)
        scope.close()
        with self.assertRaises(quarvex.QuarvexError):
            scope.time_axis


class FlatInput(SimTest):
    signals = ("--ch1", "dc:0.3", "--ch2", "off")

    def test_normal_sweep_times_out_and_auto_forces(self):
        scope = self.open_fast()
        scope.sweep = "normal"
        with self.assertRaises(quarvex.QuarvexError) as e:
            scope.capture(timeout=0.04)
        self.assertEqual(e.exception.status, quarvex.Status.TIMEOUT)
        scope.sweep = "auto"
        cap = scope.capture()
        self.assertFalse(cap.triggered)
        self.assertAlmostEqual(cap.ch1.measure("mean"), 0.3, delta=0.02)
        self.assertIsNone(cap.ch1.measurements()["frequency"])

    def test_vanishing_instrument_raises_without_hanging(self):
        scope = self.open_fast()
        scope.sweep = "normal"
        scope.apply()
        killer = threading.Timer(0.005, self.sim.stop, args=(signal.SIGKILL,))
        killer.start()
        try:
            with self.assertRaises(quarvex.QuarvexError) as e:
                scope.capture(timeout=60)
        finally:
            killer.join()
        self.assertIn(e.exception.status, (quarvex.Status.GONE, quarvex.Status.IO))


class HungInstrument(SimTest):
    """The simulator stopped (SIGSTOP): it keeps its socket, accepts into the
    listen queue and answers nothing. Every call ends within its deadline
    with GONE, not after the transport's time-outs added up, and not as a
    trigger time-out."""

    def sim_pid(self):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.connect(os.path.join(self.sim.dir, "qvx-0"))
            creds = s.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
        return struct.unpack("3i", creds)[0]

    def stopped(self):
        pid = self.sim_pid()
        os.kill(pid, signal.SIGSTOP)
        self.addCleanup(os.kill, pid, signal.SIGCONT)

    def expect_gone(self, call, deadline):
        start = time.monotonic()
        with self.assertRaises(quarvex.QuarvexError) as e:
            call()
        elapsed = time.monotonic() - start
        self.assertEqual(e.exception.status, quarvex.Status.GONE, e.exception.detail)
        self.assertLess(elapsed, deadline + 0.5)

    def test_stopped_between_captures(self):
        scope = self.open_fast()
        scope.capture(timeout=1)
        self.stopped()
        self.expect_gone(lambda: scope.capture(timeout=0.5), 0.5 + quarvex.DEADLINE_MARGIN)
        scope.call_bound = 0.5
        self.expect_gone(scope.apply, 0.5)

    def test_stopped_in_the_middle_of_a_capture(self):
        scope = self.open_fast()
        scope.time_per_div = 0.1
        scope.sweep = "normal"
        scope.trigger.level = 1.9  # above the 1 V peak, on screen: the capture keeps polling
        scope.apply()
        pid = self.sim_pid()
        stopper = threading.Timer(0.05, os.kill, args=(pid, signal.SIGSTOP))
        self.addCleanup(os.kill, pid, signal.SIGCONT)
        stopper.start()
        try:
            self.expect_gone(lambda: scope.capture(timeout=1), 1 + quarvex.DEADLINE_MARGIN)
        finally:
            stopper.join()


class Autoset(SimTest):
    signals = ("--ch1", "sine:1k:16", "--ch2", "off")

    def test_chooses_scale_and_time_base(self):
        with quarvex.open(0) as scope:
            scope.ch2.enabled = False
            self.assertEqual(scope.autoset(), (True, None), "a signal on CH1; CH2 was off")
            self.assertEqual(scope.ch1.volts_per_div, 5.0)
            self.assertTrue(0.2e-3 <= scope.time_per_div <= 0.5e-3, scope.time_per_div)
            scope.trigger.position = 0.1
            cap = scope.capture()
            self.assertAlmostEqual(cap.ch1.measure("frequency"), 1e3, delta=10)


class Example(SimTest):
    signals = ("--ch1", "sine:1k:2", "--ch2", "square:500:1")

    def test_capture_example_runs_against_the_simulator(self):
        out = tempfile.mkdtemp(prefix="qvx-py-example-")
        self.addCleanup(shutil.rmtree, out, True)
        png = os.path.join(out, "screen.png")
        script = os.path.join(os.environ["QVX_EXAMPLES"], "capture.py")
        run = subprocess.run([sys.executable, script, "--png", png, "--time-per-div", "4e-4",
                              "--volts-per-div", "1"], capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        found = re.search(r"CH1 at 1 V/div: frequency (\S+) (k?)Hz,", run.stdout)
        self.assertIsNotNone(found, run.stdout)
        self.assertAlmostEqual(float(found.group(1)) * (1e3 if found.group(2) else 1), 1e3, delta=10)
        self.assertRegex(run.stdout, r"peak_to_peak 2\.\d\d V")  # the library's text: to the 10 mV a code resolves
        self.assertTrue(os.path.getsize(png) > 0)


if __name__ == "__main__":
    unittest.main()
