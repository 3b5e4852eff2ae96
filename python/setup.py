"""Build step of the quarvex package (metadata in pyproject.toml).

The built package records where it was installed from: the library folders
of the build trees next to this source tree (build/*/api and friends) and of
$QVX_BUILD_DIR, so that a package installed from a source tree finds the
libraries built there. $QVX_LIB_DIR and an installed libqvx still come first
or after as _lib.py describes.
"""

import atexit
import glob
import os
import shutil
import tempfile

from setuptools import setup
from setuptools.command.build_py import build_py

_HERE = os.path.dirname(os.path.abspath(__file__))
# Where a build tree keeps each library, relative to the tree.
_LIBRARY_FOLDERS = ("api", "sdk", "driver", "gdi")


def build_trees():
    trees = []
    given = os.environ.get("QVX_BUILD_DIR")
    if given:
        trees.append(os.path.abspath(given))
    # build/release first: the tree scripts/demo and the README build.
    found = sorted(glob.glob(os.path.join(os.path.dirname(_HERE), "build", "*")),
                   key=lambda t: (os.path.basename(t) != "release", t))
    found = [t for t in found if not sanitized(t)]
    return [t for t in trees + found if os.path.exists(os.path.join(t, "api", "libqvx.so.1"))]


def sanitized(tree):
    """A sanitizer build's libraries do not load into a plain interpreter."""
    try:
        with open(os.path.join(tree, "CMakeCache.txt"), encoding="utf-8") as f:
            return any(line.strip() in ("QVX_SANITIZE:BOOL=ON", "QVX_SANITIZE:BOOL=TRUE")
                       for line in f)
    except OSError:
        return False


def location_source():
    dirs = [os.path.join(tree, folder) for tree in build_trees() for folder in _LIBRARY_FOLDERS]
    lines = "".join(f"    {d!r},\n" for d in dirs)
    return ("# Written by pip install: the build trees' library folders found then.\n"
            f"LIB_DIRS = [\n{lines}]\n")


class BuildWithLocation(build_py):
    def run(self):
        super().run()
        target = os.path.join(self.build_lib, "quarvex", "_location.py")
        with open(target, "w", encoding="utf-8") as f:
            f.write(location_source())


# The build's scratch files go to a temporary folder, not into the source tree.
_scratch = tempfile.mkdtemp(prefix="quarvex-build-")
atexit.register(shutil.rmtree, _scratch, True)
setup(cmdclass={"build_py": BuildWithLocation},
      options={"build": {"build_base": os.path.join(_scratch, "build")},
               "egg_info": {"egg_base": _scratch}})
