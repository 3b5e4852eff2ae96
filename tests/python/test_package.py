"""The package as a new user gets it: the README's install steps into a fresh
virtual environment, then the README's Python example and the capture
example, run as written, against qvx-sim.

QVX_SOURCE_DIR is the source tree, QVX_BUILD_DIR the build tree whose
libraries the installed package must find, QVX_SIM the simulator.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from private_sim import PrivateSim

SOURCE = os.environ["QVX_SOURCE_DIR"]
README = os.path.join(SOURCE, "README.md")
# The README's install steps, as they must stay written there.
VENV_STEP = "python3 -m venv --system-site-packages ~/.venvs/quarvex"
PIP_STEP = "~/.venvs/quarvex/bin/pip install --no-build-isolation ./python"
SIM_STEP = "build/release/tools/qvx-sim/qvx-sim &"
EXAMPLE_STEP = "~/.venvs/quarvex/bin/python python/examples/capture.py"


def readme_python_example():
    with open(README, encoding="utf-8") as f:
        text = f.read()
    section = text[text.index("\n## Python\n"):]
    section = section[:section.index("\n## ", 1)]
    blocks = re.findall(r"```python\n(.*?)```", section, re.S)
    if len(blocks) != 1:
        raise AssertionError(f"the README's Python section holds {len(blocks)} python blocks, not 1")
    return section, blocks[0]


class InstalledPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="qvx-py-venv-")
        cls.venv = os.path.join(cls.home, ".venvs", "quarvex")
        cls.python = os.path.join(cls.venv, "bin", "python")
        make = subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", cls.venv],
                              capture_output=True, text=True, timeout=120)
        if make.returncode != 0:
            shutil.rmtree(cls.home, ignore_errors=True)
            raise AssertionError("python3 -m venv failed (Debian packages python3-venv, "
                                 f"python3-pip-whl, python3-setuptools-whl):\n{make.stderr}")
        env = dict(os.environ, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
        env.pop("PYTHONPATH", None)
        cls.pip = subprocess.run([os.path.join(cls.venv, "bin", "pip"), "install",
                                  "--no-build-isolation", "./python"],
                                 cwd=SOURCE, env=env, capture_output=True, text=True, timeout=300)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.home, ignore_errors=True)

    def setUp(self):
        self.assertEqual(self.pip.returncode, 0,
                         "pip install --no-build-isolation ./python failed (Debian packages "
                         f"python3-setuptools, python3-wheel):\n{self.pip.stdout}\n{self.pip.stderr}")
        self.work = tempfile.mkdtemp(prefix="qvx-py-run-")
        self.addCleanup(shutil.rmtree, self.work, True)

    def run_python(self, *args, env=None):
        env = dict(env or os.environ)
        env.pop("PYTHONPATH", None)  # only what pip installed
        return subprocess.run([self.python, *args], cwd=self.work, env=env,
                              capture_output=True, text=True, timeout=60)

    def test_readme_names_these_steps(self):
        section, _ = readme_python_example()
        for step in (VENV_STEP, PIP_STEP, SIM_STEP, EXAMPLE_STEP):
            self.assertIn(step, section)

    def test_installed_package_finds_its_libraries_and_says_its_version(self):
        run = self.run_python("-c", "import quarvex; print(quarvex.__file__); "
                                    "print(quarvex.__version__, quarvex.version())")
        self.assertEqual(run.returncode, 0, run.stderr)
        where, versions = run.stdout.splitlines()
        self.assertTrue(where.startswith(self.venv), where)
        self.assertEqual(versions, "1.0.0 1.0.0")

    def test_lib_dir_variable_comes_first(self):
        env = dict(os.environ, QVX_LIB_DIR=self.work)
        for soname in ("libQuarvex.so.1", "libQvxGdi.so.1", "libPelorin.so.1"):
            shutil.copy(os.path.join(os.environ["QVX_BUILD_DIR"], {
                "libQuarvex.so.1": "driver", "libQvxGdi.so.1": "gdi",
                "libPelorin.so.1": "sdk"}[soname], soname), self.work)
        # A broken libqvx where QVX_LIB_DIR points: loading it must fail.
        with open(os.path.join(self.work, "libqvx.so.1"), "wb") as f:
            f.write(b"not a library")
        run = self.run_python("-c", "import quarvex", env=env)
        self.assertNotEqual(run.returncode, 0)
        self.assertIn(os.path.join(self.work, "libqvx.so.1"), run.stderr)

    def test_readme_example_runs_as_written(self):
        _, example = readme_python_example()
        script = os.path.join(self.work, "readme_example.py")
        with open(script, "w", encoding="utf-8") as f:
            f.write(example)
        sim = PrivateSim("--index", "0", "--ch1", "sine:1k:2", "--ch2", "square:500:1")
        self.addCleanup(sim.close)
        run = self.run_python(script)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("1.0.0", run.stdout)
        self.assertRegex(run.stdout, r"<quarvex\.Scope qvx-0 open: 400 us/div, ch1 500 mV/div dc")
        freq = re.search(r"<quarvex\.Capture [^>]*> (\S+) (k?)Hz \{'frequency': \S+ k?Hz", run.stdout)
        self.assertIsNotNone(freq, run.stdout)
        self.assertAlmostEqual(float(freq.group(1)) * (1e3 if freq.group(2) else 1), 1e3, delta=10)
        self.assertTrue(os.path.getsize(os.path.join(self.work, "screen.png")) > 0)

    def test_capture_example_runs_as_written(self):
        sim = PrivateSim("--index", "0", "--ch1", "sine:1k:2", "--ch2", "square:500:1")
        self.addCleanup(sim.close)
        png = os.path.join(self.work, "screen-of-the-example.png")
        run = self.run_python(os.path.join(SOURCE, "python", "examples", "capture.py"), "--png", png)
        self.assertEqual(run.returncode, 0, run.stderr)
        found = re.search(r"CH1 at \S+ V/div: frequency (\S+) (k?)Hz,", run.stdout)
        self.assertIsNotNone(found, run.stdout)
        self.assertAlmostEqual(float(found.group(1)) * (1e3 if found.group(2) else 1), 1e3, delta=10)
        self.assertGreater(os.path.getsize(png), 0)
        # The paths its text names exist, and by default it writes outside the source tree.
        with open(os.path.join(SOURCE, "python", "examples", "capture.py"), encoding="utf-8") as f:
            text = f.read()
        for path in re.findall(r"\bbuild/[\w./-]*", text):
            self.assertTrue(path.startswith("build/release"), path)
        self.assertIn("tempfile.gettempdir()", text)
        self.assertNotIn("square:500", text)


if __name__ == "__main__":
    unittest.main()
