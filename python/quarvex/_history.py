"""Capture files: the live scope's history spill and `qvx-scope record --out
FILE.h5` (the layout in docs/files.md), read with h5py while they grow and after
the writer was killed; and `record`, the recording program from Python.

    h = quarvex.History("run.h5")
    print(len(h), h.seqs[0], h.seqs[-1])
    cap = h[812]                                   # by sequence number: a quarvex.Capture
    glitches = h.search("maximum", "ch1", above=1.2)   # seqs, newest first
"""

import ctypes
import math
import os
import shutil
import subprocess
from ctypes import byref, c_void_p
from typing import List, Optional

import numpy as np

from . import _lib
from ._lib import qvx as _qvx

# Datasets every capture has a row in; a capture is complete once it is in all.
_ROW_DATASETS = ("ch1", "ch2", "seq", "time", "x0", "dx", "scale1", "offset1", "scale2", "offset2",
                 "enabled1", "enabled2", "triggered")
_SETTINGS_FIELDS = ("time_per_div", "record_length", "trigger_source", "trigger_slope", "sweep_mode",
                    "trigger_level", "trigger_position")


def _h5py():
    try:
        import h5py
    except ImportError as e:  # pragma: no cover - depends on the machine
        raise ImportError("quarvex.History reads HDF5 through h5py: install python3-h5py") from e
    return h5py


class History:
    """A capture file. `len` counts the complete captures, `seqs` their
    sequence numbers in file order; indexing takes a sequence number and gives
    a quarvex.Capture (volts, measurements, spectrum). refresh() follows a
    file that is still being written."""

    def __init__(self, path: str):
        from . import QuarvexError, Status
        self.path = path
        try:
            self._file = _h5py().File(path, "r", swmr=True)
        except (OSError, ValueError) as e:
            raise QuarvexError(Status.ARG, f"{path}: not a capture file ({e})") from None
        missing = [n for n in _ROW_DATASETS if n not in self._file]
        if missing or "record_length" not in self._file.attrs:
            self._file.close()
            raise QuarvexError(Status.ARG, f"{path}: not a capture file (no {', '.join(missing) or 'record_length'})")
        self.instrument = self._file.attrs.get("instrument", "")
        if isinstance(self.instrument, bytes):
            self.instrument = self.instrument.decode()
        self.record_length = int(self._file.attrs["record_length"])
        self.refresh()

    def refresh(self) -> int:
        """Takes in what a writer added since; the count of complete captures."""
        for name in _ROW_DATASETS + (("settings",) if "settings" in self._file else ()):
            self._file[name].refresh()
        self._rows = min(self._file[n].shape[0] for n in _ROW_DATASETS)
        self.seqs = self._file["seq"][: self._rows]
        return self._rows

    def close(self):
        self._file.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __len__(self):
        return self._rows

    def __iter__(self):
        return iter(int(s) for s in self.seqs)

    def __contains__(self, seq):
        return self._row(seq) is not None

    def __repr__(self):
        span = f"seq {int(self.seqs[0])} to {int(self.seqs[-1])}" if self._rows else "empty"
        return f"<quarvex.History {self.path}: {self._rows} captures, {span}>"

    def _row(self, seq) -> Optional[int]:
        if not isinstance(seq, (int, np.integer)) or isinstance(seq, bool):
            return None
        i = int(np.searchsorted(self.seqs, seq))
        return i if i < self._rows and int(self.seqs[i]) == seq else None

    def __getitem__(self, seq):
        row = self._row(seq)
        if row is None:
            raise KeyError(f"capture {seq!r} is not in {self.path}")
        return self._capture(row)

    def _settings(self, row):
        f = self._file
        s = _lib.Settings()
        if "settings" in f:
            rec = f["settings"][row]
            for c in (0, 1):
                ch = s.channel[c]
                p = f"ch{c + 1}_"
                ch.enabled, ch.coupling = int(rec[p + "enabled"]), int(rec[p + "coupling"])
                ch.volts_per_div, ch.offset = float(rec[p + "volts_per_div"]), float(rec[p + "offset"])
            for name in _SETTINGS_FIELDS:
                setattr(s, name, type(getattr(s, name))(rec[name]))
        else:
            # A file of another writer: what the layout says, the rest defaults.
            _qvx.qvx_default_settings(byref(s))
            for c in (0, 1):
                s.channel[c].enabled = int(f[f"enabled{c + 1}"][row])
                scale = float(f[f"scale{c + 1}"][row])
                s.channel[c].volts_per_div = scale * 32
                s.channel[c].offset = (-float(f[f"offset{c + 1}"][row]) / scale) / 256 if scale else 0.5
        return s

    def _capture(self, row):
        from . import Capture, _check
        f = self._file
        settings = self._settings(row)
        rows = [np.ascontiguousarray(f[f"ch{c + 1}"][row], dtype=np.uint8) for c in (0, 1)]
        codes = (c_void_p * 2)(*[r.ctypes.data if settings.channel[c].enabled else None for c, r in enumerate(rows)])
        ptr = _lib.Capture_p()
        _check(_qvx.qvx_capture_from_codes(byref(settings), codes, self.record_length, int(f["triggered"][row]),
                                           byref(ptr)))
        return Capture(ptr)

    def time(self, seq) -> float:
        """When capture `seq` was read: seconds since the Unix epoch."""
        row = self._row(seq)
        if row is None:
            raise KeyError(f"capture {seq!r} is not in {self.path}")
        return float(self._file["time"][row])

    def search(self, what: str, channel="ch1", above: Optional[float] = None, below: Optional[float] = None,
               limit: Optional[int] = None) -> List[int]:
        """Sequence numbers of the captures whose measurement `what` (over the
        whole record) on `channel` lies above `above` and/or below `below`,
        newest first. The same measurements as the live scope's search."""
        from . import QuarvexError, Status, _measurement_code
        code = _measurement_code(what)
        ch = {"ch1": 0, "ch2": 1, 0: 0, 1: 1}.get(channel)
        if ch is None:
            raise QuarvexError(Status.ARG, f"channel {channel!r} is neither ch1 nor ch2")
        if above is None and below is None:
            raise QuarvexError(Status.ARG, "search needs above= or below= (or both)")
        f = self._file
        found = []
        enabled = f[f"enabled{ch + 1}"][: self._rows]
        scale, offset = f[f"scale{ch + 1}"][: self._rows], f[f"offset{ch + 1}"][: self._rows]
        dx = f["dx"][: self._rows]
        step = 256  # rows read at a time
        for end in range(self._rows, 0, -step):
            start = max(0, end - step)
            block = f[f"ch{ch + 1}"][start:end]
            for row in range(end - 1, start - 1, -1):
                if not enabled[row]:
                    continue
                volts = block[row - start].astype(np.float64) * scale[row] + offset[row]
                w = _lib.Waveform()
                w.volts = volts.ctypes.data_as(ctypes.POINTER(ctypes.c_double))
                w.count = len(volts)
                w.dx = float(dx[row])
                w.clip_low = offset[row]
                w.clip_high = 255 * scale[row] + offset[row]
                v = ctypes.c_double()
                if _qvx.qvx_measure(byref(w), code, byref(v)) != 0 or not math.isfinite(v.value):
                    continue
                # Compared in float32, as the live scope keeps its summaries.
                x = np.float32(v.value)
                if (above is None or x > np.float32(above)) and (below is None or x < np.float32(below)):
                    found.append(int(self.seqs[row]))
                    if limit is not None and len(found) >= limit:
                        return found
        return found


def _scope_program() -> Optional[str]:
    env = os.environ.get("QVX_SCOPE")
    if env:
        return env
    try:
        from . import _location
        built = getattr(_location, "SCOPE_PROGRAM", None)
        if built and os.access(built, os.X_OK):
            return built
    except ImportError:
        pass
    return shutil.which("qvx-scope")


def record(out: str, duration: float = 10.0, timebase: Optional[float] = None, device: Optional[int] = None,
           split: Optional[float] = None, timeout: Optional[float] = None, extra=()) -> Optional[History]:
    """Runs `qvx-scope record` (the program of this build, $QVX_SCOPE, or the
    first on PATH) into `out` (.h5, .sr or .csv) for `duration` seconds; a
    History of the file for .h5, None otherwise. Raises QuarvexError with the
    program's own words when it fails (the complete part of the file stays)."""
    from . import QuarvexError, Status
    program = _scope_program()
    if not program:
        raise QuarvexError(Status.ARG, "no qvx-scope was found: set QVX_SCOPE or put it on PATH")
    args = [program, "record", "--out", out, "--duration", f"{float(duration)!r}s"]
    if timebase is not None:
        args += ["--timebase", f"{float(timebase)!r}s"]
    if device is not None:
        args += ["--device", str(int(device))]
    if split is not None:
        args += ["--split", f"{float(split)!r}s"]
    args += list(extra)
    r = subprocess.run(args, capture_output=True, text=True, timeout=timeout or float(duration) + 60)
    if r.returncode != 0:
        raise QuarvexError(Status.IO if r.returncode == 1 else Status.ARG,
                           (r.stderr.strip() or r.stdout.strip()).replace("qvx-scope record: ", ""))
    return History(out) if out.endswith(".h5") else None
