"""qvx-scope record: files that sigrok-cli, pandas and h5py read after a run
that ends, is stopped with Ctrl-C or killed, or runs into a file size limit;
memory that stays flat however long the run."""
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

SCOPE = sys.argv.pop(1)


def need(tool, package):
    if shutil.which(tool) is None:
        raise AssertionError(f"{tool} is missing: install the Debian package {package}")


def sigrok_show(path, fmt=None):
    need("sigrok-cli", "sigrok-cli")
    args = ["sigrok-cli", "-i", path, "--show"]
    if fmt:
        args[3:3] = ["-I", fmt]
    r = subprocess.run(args, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    return r.stdout


def sample_count(show):
    m = re.search(r"Analog sample count: (\d+)", show)
    assert m, show
    return int(m.group(1))


CSV_FORMAT = "csv:comment_leader=#:column_formats=t,2a"
GLITCHY = "sine:1k:2+glitch:20m:500n:1.5"


def h5_complete_rows(path):
    """The rows every dataset of a capture file holds, read as a reader
    following a live writer would (swmr=True)."""
    import h5py
    f = h5py.File(path, "r", swmr=True)
    names = ["ch1", "ch2", "seq", "time", "x0", "dx", "scale1", "offset1", "scale2", "offset2",
             "enabled1", "enabled2", "triggered"]
    return f, min(f[n].shape[0] for n in names)


def rss_bytes(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


class Record(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qvx-record-test-")
        devdir = os.path.join(self.tmp, "dev")
        os.mkdir(devdir, 0o700)
        self.env = dict(os.environ, QVX_DEVICE_DIR=devdir)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.tmp, name)

    def start(self, *args, file_limit=None):
        def limit():
            if file_limit is not None:
                resource.setrlimit(resource.RLIMIT_FSIZE, (file_limit, file_limit))
        return subprocess.Popen([SCOPE, "record", *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, env=self.env, preexec_fn=limit)

    def test_ctrl_c_leaves_a_session_that_sigrok_reads(self):
        out = self.path("run.sr")
        p = self.start("--duration", "60s", "--out", out)
        time.sleep(1.5)
        p.send_signal(signal.SIGINT)
        stdout, stderr = p.communicate(timeout=20)
        self.assertEqual(p.returncode, 0, stderr)
        m = re.search(r"stopped: (\d+) captures", stdout)
        self.assertIsNotNone(m, stdout)
        captures = int(m.group(1))
        self.assertGreater(captures, 0)
        show = sigrok_show(out)
        self.assertIn("- CH1: analog", show)
        self.assertIn("- CH2: analog", show)
        self.assertIn("Samplerate: ", show)
        self.assertEqual(sample_count(show), captures * 10240)

    def test_csv_parts_are_each_readable(self):
        import pandas
        out = self.path("run.csv")
        p = self.start("--duration", "1.2s", "--split", "400ms", "--out", out)
        stdout, stderr = p.communicate(timeout=60)
        self.assertEqual(p.returncode, 0, stderr)
        parts = sorted(f for f in os.listdir(self.tmp) if f.endswith(".csv"))
        self.assertGreaterEqual(len(parts), 2, parts)
        self.assertEqual(parts[0], "run-0001.csv")
        total = 0
        for name in parts:
            frame = pandas.read_csv(self.path(name), comment="#")
            self.assertEqual(list(frame.columns), ["time", "CH1", "CH2"])
            self.assertEqual(len(frame) % 10240, 0)
            self.assertTrue(frame["time"].is_monotonic_increasing, name)
            self.assertEqual(sample_count(sigrok_show(self.path(name), CSV_FORMAT)), len(frame))
            total += len(frame)
        m = re.search(r"(\d+) captures", stdout)
        self.assertEqual(total, int(m.group(1)) * 10240, stdout)

    def test_a_file_size_limit_is_reported_and_the_file_stays_readable(self):
        import pandas
        out = self.path("run.csv")
        p = self.start("--duration", "60s", "--out", out, file_limit=3 << 20)
        stdout, stderr = p.communicate(timeout=60)
        self.assertEqual(p.returncode, 1, stdout)
        self.assertIn("File too large", stderr)
        self.assertIn("run.csv", stderr)
        frame = pandas.read_csv(out, comment="#")
        self.assertGreater(len(frame), 0)
        self.assertEqual(len(frame) % 10240, 0, "only whole captures")
        self.assertLessEqual(os.path.getsize(out), 3 << 20)

        # A session file is written when it closes: one that does not fit is
        # reported and leaves no partial file.
        out = self.path("run.sr")
        p = self.start("--duration", "1s", "--out", out, file_limit=256 << 10)
        stdout, stderr = p.communicate(timeout=60)
        self.assertEqual(p.returncode, 1, stdout)
        self.assertIn("run.sr", stderr)
        self.assertFalse(os.path.exists(out))
        self.assertEqual([f for f in os.listdir(self.tmp) if f.startswith("run.sr")], [])

    def test_h5_recording_holds_every_capture_in_the_layout(self):
        import numpy
        out = self.path("run.h5")
        p = self.start("--duration", "2s", "--timebase", "100us", "--sim-ch1", GLITCHY, "--out", out)
        stdout, stderr = p.communicate(timeout=60)
        self.assertEqual(p.returncode, 0, stderr)
        captures = int(re.search(r"(\d+) captures", stdout).group(1))
        covered = float(re.search(r"covered ([\d.]+) %", stdout).group(1))
        self.assertGreater(covered, 0.0, stdout)
        self.assertLessEqual(covered, 100.0, stdout)
        f, n = h5_complete_rows(out)
        self.assertEqual(n, captures)
        self.assertEqual(f.attrs["instrument"], "Quarvex DSO qvx-0")
        self.assertEqual(int(f.attrs["record_length"]), 10240)
        for name in ("ch1", "ch2"):
            self.assertEqual(f[name].dtype, numpy.uint8)
            self.assertEqual(f[name].chunks, (1, 10240))
            self.assertEqual(f[name].maxshape, (None, 10240))
        self.assertEqual(f["seq"].dtype, numpy.uint64)
        for name in ("time", "x0", "dx", "scale1", "offset1", "scale2", "offset2"):
            self.assertEqual(f[name].dtype, numpy.float64, name)
        for name in ("enabled1", "enabled2", "triggered"):
            self.assertEqual(f[name].dtype, numpy.uint8, name)
        self.assertEqual(list(f["seq"][:]), list(range(1, n + 1)))
        self.assertTrue(numpy.all(numpy.diff(f["time"][:]) > 0))
        self.assertAlmostEqual(float(f["dx"][0]), 1e-7)
        self.assertAlmostEqual(float(f["settings"]["time_per_div"][0]), 100e-6)
        # Volts from the layout's scale and offset: the sine's 1 V peak, and
        # the 1.5 V glitch in the few captures that caught one.
        volts = f["ch1"][:].astype(float) * f["scale1"][:][:, None] + f["offset1"][:][:, None]
        peaks = volts.max(axis=1)
        glitched = int((peaks > 1.25).sum())
        self.assertGreater(glitched, 0)
        self.assertLess(glitched, n * 0.3)
        self.assertTrue(numpy.all(numpy.abs(numpy.sort(peaks)[: n // 2] - 1.0) < 0.1))

    def test_h5_after_kill_9_every_complete_capture_reads(self):
        out = self.path("run.h5")
        p = self.start("--duration", "60s", "--timebase", "100us", "--out", out)
        time.sleep(2.5)
        p.kill()
        p.communicate(timeout=20)
        f, n = h5_complete_rows(out)
        self.assertGreater(n, 0)
        self.assertEqual(list(f["seq"][:n]), list(range(1, n + 1)))
        self.assertTrue(all(f["enabled1"][:n] == 1))
        # The last complete row holds its capture, not a fill value.
        self.assertGreater(int(f["ch1"][n - 1].max()) - int(f["ch1"][n - 1].min()), 20)

    def test_the_private_simulator_names_what_it_plays(self):
        cases = [((), "CH1 sine:1k:2, CH2 square:2.5k:1"),
                 (("--sim-ch1", "uart:9600:Hi", "--sim-ch2", "off"), "CH1 uart:9600:Hi, CH2 off"),
                 (("--sim-bus", "i2c:100k:50:a5"), "bus i2c:100k:50:a5 on CH1 and CH2")]
        for args, said in cases:
            with self.subTest(args=args):
                p = self.start("--duration", "0.2s", "--out", self.path("named.csv"), *args)
                stdout, stderr = p.communicate(timeout=60)
                self.assertEqual(p.returncode, 0, stderr)
                self.assertIn(f"No instrument attached: using a simulated one ({said})", stdout)

    def test_the_private_simulator_leaves_no_directory_behind(self):
        tmp = self.path("tmp")
        os.mkdir(tmp)
        self.env["TMPDIR"] = tmp

        def left():
            return sorted(f for f in os.listdir(tmp) if f.startswith("qvx-sim-"))

        # A failure after the simulator started: its directory goes with it.
        p = self.start("--duration", "60s", "--out", self.path("full.csv"), file_limit=1 << 20)
        p.communicate(timeout=60)
        self.assertEqual(p.returncode, 1)
        self.assertEqual(left(), [])
        # Killed outright, the program cannot remove it; the next start does
        # once that program and its simulator are gone.
        p = self.start("--duration", "60s", "--out", self.path("killed.csv"))
        deadline = time.monotonic() + 20
        while not left() and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(1)
        p.kill()
        p.communicate(timeout=20)
        (abandoned,) = left()
        with open(os.path.join(tmp, abandoned, "owner")) as f:
            sim = int(f.read().split()[1])
        while os.path.exists(f"/proc/{sim}") and time.monotonic() < deadline + 10:
            time.sleep(0.05)  # the simulator ends with its program (SIGTERM)
        p = self.start("--duration", "1s", "--out", self.path("next.csv"))
        p.communicate(timeout=60)
        self.assertEqual(p.returncode, 0)
        self.assertEqual(left(), [])

    def test_h5_file_size_limit_keeps_the_complete_captures(self):
        out = self.path("run.h5")
        limit = 2 << 20
        p = self.start("--duration", "60s", "--out", out, file_limit=limit)
        stdout, stderr = p.communicate(timeout=60)
        self.assertEqual(p.returncode, 1, stdout)
        self.assertIn("File too large", stderr)
        self.assertIn("run.h5", stderr)
        self.assertLessEqual(os.path.getsize(out), limit)
        before = int(re.search(r"\((\d+) captures before the failure\)", stderr).group(1))
        f, n = h5_complete_rows(out)
        self.assertEqual(n, before)
        self.assertGreater(n, 0)
        self.assertEqual(list(f["seq"][:n]), list(range(1, n + 1)))

    def test_long_recordings_keep_memory_flat(self):
        # At 10 us/div captures come fast: a file held in memory would grow
        # by tens of MiB between the two looks.
        import zipfile
        # Under AddressSanitizer freed blocks wait in a quarantine of up to
        # 256 MiB before reuse, which reads as growth; without it the
        # sanitizer build shows the program's own memory (ignored elsewhere).
        self.env["ASAN_OPTIONS"] = (os.environ.get("ASAN_OPTIONS", "") +
                                    ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0").lstrip(":")
        for name in ("run.sr", "run.h5"):
            with self.subTest(name):
                out = self.path(name)
                p = self.start("--duration", "8s", "--timebase", "10us", "--out", out)
                time.sleep(3)
                early = rss_bytes(p.pid)
                time.sleep(4)
                late = rss_bytes(p.pid)
                stdout, stderr = p.communicate(timeout=90)
                self.assertEqual(p.returncode, 0, stderr)
                captures = int(re.search(r"(\d+) captures", stdout).group(1))
                self.assertGreater(captures, 100, stdout)
                self.assertLess(late - early, 16 << 20, f"RSS {early} -> {late} bytes")
                if name.endswith(".sr"):
                    with zipfile.ZipFile(out) as z:
                        samples = sum(i.file_size for i in z.infolist() if i.filename.startswith("analog-1-1-")) // 4
                        self.assertEqual(z.read("version"), b"2")
                else:
                    samples = h5_complete_rows(out)[1] * 10240
                self.assertEqual(samples, captures * 10240)

    def run_on_terminal(self, columns, *args, env_extra=None):
        """Runs record with stdout on a pseudo-terminal `columns` wide (0: a
        size the terminal does not know); its output as written."""
        import fcntl
        import pty
        import struct
        import termios
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
        env = dict(self.env, **(env_extra or {}))
        p = subprocess.Popen([SCOPE, "record", *args], stdout=slave, stderr=subprocess.PIPE, env=env)
        os.close(slave)
        out = b""
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the program closed its end
                break
            if not chunk:
                break
            out += chunk
        os.close(master)
        p.communicate(timeout=60)
        self.assertEqual(p.returncode, 0)
        return out.decode()

    def test_progress_line_fits_the_terminal(self):
        # A long path and hundreds of captures made 81 to 118 columns; the
        # line follows the terminal's width (or $COLUMNS) and never wraps.
        out = self.path("a-rather-long-folder-name-for-recordings/run-with-a-long-name.sr")
        os.mkdir(os.path.dirname(out))
        for columns, env in ((80, None), (60, None), (40, None), (0, {"COLUMNS": "50"}), (0, {"COLUMNS": ""})):
            with self.subTest(columns=columns, env=env):
                text = self.run_on_terminal(columns, "--duration", "1.5s", "--timebase", "10us", "--out", out,
                                            env_extra=env)
                width = columns or int((env or {}).get("COLUMNS") or 80)
                lines = [part for line in text.split("\n") for part in line.split("\r")]
                progress = [l for l in lines if re.search(r"/ ?1\.5 s", l)]
                self.assertTrue(progress, text)
                for line in progress:
                    self.assertLess(len(line), width, repr(line))
                self.assertRegex(progress[-1], r"captures.* %")  # the counts stay at 40 columns

    def test_failures_name_their_cause_once(self):
        # (arguments, the one line expected on stderr)
        cases = (
            (["--device", "2", "--out", self.path("run.sr")], r"^qvx-scope record: qvx-2: no socket device at \S+$"),
            (["--out", "/nonexistent/dir/run.sr"],
             r"^qvx-scope record: --out /nonexistent/dir/run\.sr: the folder /nonexistent/dir does not exist"),
            (["--timebase", "3ms", "--out", self.path("run.sr")],
             r"^qvx-scope record: --timebase: 0\.003 s/div is not a time base of the instrument "
             r"\(4 ns, 10 ns, .*, 1 ms, 2 ms, 4 ms, .*400 ms\)$"),
        )
        for args, expected in cases:
            with self.subTest(args=args):
                p = self.start("--duration", "1s", *args)
                stdout, stderr = p.communicate(timeout=30)
                self.assertEqual(p.returncode, 1, stderr)
                lines = stderr.splitlines()
                self.assertEqual(len(lines), 1, stderr)  # no empty line, no second message
                self.assertRegex(lines[0], expected)
                self.assertNotIn("qvx-2: qvx-2", stderr)
        # Nothing was started for a folder that cannot take the file.
        p = self.start("--duration", "1s", "--out", "/nonexistent/dir/run.sr")
        stdout, _ = p.communicate(timeout=30)
        self.assertNotIn("simulated", stdout)

    def test_usage_errors(self):
        for args in (["--duration", "1s"], ["--out", self.path("run.txt")], ["--out", "x.sr", "--duration", "-1s"],
                     ["--out", "x.sr", "--bogus", "1"]):
            p = self.start(*args)
            stdout, stderr = p.communicate(timeout=30)
            self.assertEqual(p.returncode, 2, (args, stderr))
            self.assertIn("qvx-scope record:", stderr)


if __name__ == "__main__":
    unittest.main()
