"""qvx-scope on its private simulator: outputs that exist and make sense,
and clear errors for the ways a user can get it wrong."""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

SCOPE = sys.argv.pop(1)


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", path
    return struct.unpack(">II", head[16:24])


def run(*args, env_extra=None):
    env = dict(os.environ)
    env.update(env_extra or {})
    return subprocess.run([SCOPE, *args], capture_output=True, text=True, timeout=240, env=env)


def si_value(text):
    """'1.001 kHz' -> 1001.0"""
    number, unit = text.split()
    scale = {"G": 1e9, "M": 1e6, "k": 1e3, "m": 1e-3, "u": 1e-6, "µ": 1e-6, "n": 1e-9}
    return float(number) * scale.get(unit[0], 1.0) if len(unit) > 1 and unit[0] in scale else float(number)


class DemoScope(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qvx-demo-test-")
        # An empty private device directory: nothing answers, so the demo
        # starts its own simulator.
        self.devdir = os.path.join(self.tmp, "dev")
        os.mkdir(self.devdir, 0o700)
        self.env = {"QVX_DEVICE_DIR": self.devdir}

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_outputs_and_measurements(self):
        out = os.path.join(self.tmp, "out")
        r = run("--out", out, "--report", "--csv", "--frames", "3", env_extra=self.env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(png_size(os.path.join(out, "screen.png")), (1000, 600))
        self.assertEqual(png_size(os.path.join(out, "spectrum.png")), (1000, 500))
        with open(os.path.join(out, "report.pdf"), "rb") as f:
            pdf = f.read()
        self.assertTrue(pdf.startswith(b"%PDF-"))
        if shutil.which("pdfinfo"):
            info = subprocess.run(["pdfinfo", os.path.join(out, "report.pdf")],
                                  capture_output=True, text=True).stdout
            self.assertRegex(info, r"Pages:\s+1\b")
        for ch in ("ch1.csv", "ch2.csv"):
            with open(os.path.join(out, ch)) as f:
                lines = f.read().splitlines()
            self.assertEqual(lines[0], "time_s,volts")
            self.assertEqual(len(lines), 10241)
            t0, v0 = map(float, lines[1].split(","))
            t1, _ = map(float, lines[2].split(","))
            self.assertLess(t0, 0)      # the trigger sits inside the record
            self.assertGreater(t1, t0)
        # capture.csv: both channels on one time axis, the settings in # lines.
        with open(os.path.join(out, "capture.csv")) as f:
            lines = f.read().splitlines()
        self.assertEqual(lines[0], "time,CH1,CH2")
        meta = [l for l in lines if l.startswith("#")]
        rows = [l for l in lines[1:] if not l.startswith("#")]
        self.assertEqual(len(rows), 10240)
        for key in ("# instrument: Quarvex", "# date: ", "# CH1: ", "# CH2: ", "# sample rate: ", "# trigger: CH1"):
            self.assertTrue(any(l.startswith(key) for l in meta), (key, meta))
        with open(os.path.join(out, "ch1.csv")) as f:
            ch1 = f.read().splitlines()[1:]
        for i in (0, 5000, 10239):
            t, v1, _ = map(float, rows[i].split(","))
            t_old, v_old = map(float, ch1[i].split(","))
            self.assertAlmostEqual(t, t_old, delta=1e-12)
            self.assertAlmostEqual(v1, v_old, delta=1e-5)
        # No temporary files are left behind.
        self.assertEqual(sorted(os.listdir(out)),
                         ["capture.csv", "ch1.csv", "ch2.csv", "report.pdf", "screen.png", "spectrum.png"])
        # The simulator's 1 kHz 2 Vpp sine and 2.5 kHz 1 Vpp square.
        m1 = re.search(r"CH1: .*frequency ([\d.]+ \w+), peak-to-peak ([\d.]+ \w+)", r.stdout)
        m2 = re.search(r"CH2: .*frequency ([\d.]+ \w+), peak-to-peak ([\d.]+ \w+)", r.stdout)
        self.assertIsNotNone(m1, r.stdout)
        self.assertIsNotNone(m2, r.stdout)
        self.assertAlmostEqual(si_value(m1.group(1)), 1000, delta=10)
        self.assertAlmostEqual(si_value(m2.group(1)), 2500, delta=25)
        self.assertAlmostEqual(si_value(m1.group(2)), 2.0, delta=0.15)
        self.assertAlmostEqual(si_value(m2.group(2)), 1.0, delta=0.08)
        # The private simulator is gone and its directory removed.
        self.assertEqual(os.listdir(self.devdir), [])

    def test_csv_time_axis_at_fast_and_slow_time_bases(self):
        # (time per division, samples per second with both channels): below
        # 10 us/div the instrument samples at the 100 MS/s of its fastest clock.
        for tpd, rate in ((4e-9, 100e6), (2e-6, 100e6), (4e-6, 100e6), (1e-5, 100e6), (1e-3, 1e6)):
            with self.subTest(time_per_div=tpd):
                f = rate / 409.6 * 1.0037  # about 25 periods in the record
                out = os.path.join(self.tmp, f"out-{tpd:g}")
                r = run("--out", out, "--csv", "--timebase", repr(tpd), "--volts", "1,1",
                        "--sim-ch1", f"sine:{f:.9g}:2", env_extra=self.env)
                self.assertEqual(r.returncode, 0, r.stderr)
                t, v = [], []
                with open(os.path.join(out, "ch1.csv")) as fh:
                    next(fh)
                    for line in fh:
                        a, b = line.split(",")
                        t.append(float(a))
                        v.append(float(b))
                self.assertAlmostEqual((t[-1] - t[0]) / (len(t) - 1), 1 / rate, delta=1e-6 / rate)
                # Rising crossings of 0 V (with 0.3 V of hysteresis), interpolated.
                ups, armed = [], False
                for k in range(1, len(v)):
                    if v[k] < -0.3:
                        armed = True
                    elif armed and v[k - 1] < 0 <= v[k]:
                        ups.append(t[k - 1] + (t[k] - t[k - 1]) * (0 - v[k - 1]) / (v[k] - v[k - 1]))
                        armed = False
                measured = (len(ups) - 1) / (ups[-1] - ups[0])
                self.assertAlmostEqual(measured / f, 1, delta=1e-3, msg=f"{measured} Hz for {f} Hz")
                m = re.search(r"CH1: .*frequency ([\d.]+ \w+)", r.stdout)
                self.assertIsNotNone(m, r.stdout)
                self.assertAlmostEqual(si_value(m.group(1)) / f, 1, delta=2e-3, msg=r.stdout)

    def test_settings_from_the_command_line_reach_the_instrument(self):
        out = os.path.join(self.tmp, "out")
        r = run("--out", out, "--csv", "--timebase", "200us", "--volts", "500mV,1V",
                "--offset", "50%,0.25", "--coupling", "dc,gnd", "--trigger", "ch1:falling:0.5V",
                "--trigger-position", "20%", "--sweep", "normal", env_extra=self.env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("200 us/div", r.stdout)
        self.assertIn("trigger CH1 falling at 20 %", r.stdout)
        self.assertRegex(r.stdout, r"CH1: 500 mV/div")
        self.assertRegex(r.stdout, r"CH2: 1 V/div")

        def csv(name):
            with open(os.path.join(out, name)) as fh:
                next(fh)
                return [tuple(map(float, line.split(","))) for line in fh]
        ch1, ch2 = csv("ch1.csv"), csv("ch2.csv")
        # The trigger point is 20 % into the record, where CH1 falls through 0.5 V.
        k = min(range(len(ch1)), key=lambda i: abs(ch1[i][0]))
        self.assertAlmostEqual(k / len(ch1), 0.2, delta=0.01)
        self.assertAlmostEqual(ch1[k][1], 0.5, delta=0.1)
        self.assertGreater(ch1[k - 20][1], ch1[k + 20][1])
        # CH2 grounded: its flat 0 V line.
        self.assertEqual({v for _, v in ch2}, {0.0})

    def test_version(self):
        r = run("--version")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r"^qvx-scope \d+\.\d+\.\d+\.\d+ \(libqvx \d+\.\d+\.\d+\)\n$")

    def test_clipped_trace_says_so(self):
        # The 1 Vpp square at 0.2 V/div swings 80 codes either side of CH2's
        # 0 V line, a quarter up the screen: its low half runs off the screen,
        # so no peak-to-peak is shown.
        out = os.path.join(self.tmp, "out")
        r = run("--out", out, "--volts", "1,0.2", "--timebase", "2e-4", env_extra=self.env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r"CH2: 200 mV/div, frequency [\d.]+ k?Hz, peak-to-peak clipped \(off screen\)")
        self.assertRegex(r.stdout, r"CH1: 1 V/div, frequency [\d.]+ k?Hz, peak-to-peak [\d.]+ V\n")

    def test_channel_without_signal_is_named_so(self):
        out = os.path.join(self.tmp, "out")
        r = run("--out", out, "--sim-ch2", "off", env_extra=self.env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r"CH1: 1 V/div, frequency [\d.]+ k?Hz")
        self.assertIn("CH2: 1 V/div, no signal", r.stdout)

    def test_unwritable_output_folder(self):
        blocker = os.path.join(self.tmp, "file")
        open(blocker, "w").close()
        r = run("--out", os.path.join(blocker, "out"), env_extra=self.env)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(len(r.stderr.strip().splitlines()), 1, r.stderr)
        self.assertIn("output folder", r.stderr)

    def test_named_device_absent(self):
        out = os.path.join(self.tmp, "out")
        r = run("--device", "2", "--out", out, env_extra=self.env)
        self.assertEqual(r.returncode, 1)
        self.assertIn("qvx-2", r.stderr)
        self.assertEqual(os.listdir(out), [])

    def test_usage_errors(self):
        for args in (["--frames", "0"], ["--bogus"], ["--fft", "kaiser"], ["--device"],
                     ["--trigger", "ch3"], ["--volts", "-1"]):
            r = run(*args, "--out", os.path.join(self.tmp, "out"), env_extra=self.env)
            self.assertEqual(r.returncode, 2, args)
            self.assertTrue(r.stderr.startswith("qvx-scope: "), r.stderr)

    def test_help(self):
        r = run("--help")
        self.assertEqual(r.returncode, 0)
        self.assertIn("Usage: qvx-scope", r.stdout)
        # The subcommands with their options, not only the demo's.
        for text in ("Usage: qvx-scope record --out FILE", "--duration T", "--split T",
                     "Usage: qvx-scope serve", "--listen HOST:PORT", "--scpi HOST:PORT"):
            self.assertIn(text, r.stdout)

    def test_demo_script_help(self):
        # ./scripts/demo --help and -h print the usage and build nothing.
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "demo")
        for flag in ("--help", "-h"):
            r = subprocess.run(["bash", script, flag], capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertTrue(r.stdout.startswith("Usage: ./scripts/demo"), r.stdout)
            self.assertNotIn("demo: ", r.stdout + r.stderr)  # no step ran


if __name__ == "__main__":
    unittest.main(verbosity=2)
