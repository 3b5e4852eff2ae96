"""qvx-scope record: files that sigrok-cli and pandas read after a run that
ends, is stopped with Ctrl-C, or runs into a file size limit."""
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

    def test_usage_errors(self):
        for args in (["--duration", "1s"], ["--out", self.path("run.txt")], ["--out", "x.sr", "--duration", "-1s"],
                     ["--out", "x.sr", "--bogus", "1"]):
            p = self.start(*args)
            stdout, stderr = p.communicate(timeout=30)
            self.assertEqual(p.returncode, 2, (args, stderr))
            self.assertIn("qvx-scope record:", stderr)


if __name__ == "__main__":
    unittest.main()
