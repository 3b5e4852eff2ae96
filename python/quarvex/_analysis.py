"""Analysis over captures, as libqvx computes it for every front end:
the acquisition type (average, envelope), the measurement window, math of
the two channels and statistics over every capture a Scope acquires.

Imported at the end of the package's __init__, whose helpers it uses.
"""

import ctypes
import math
import os
import weakref
from ctypes import byref, c_double, c_int32, c_size_t, c_uint16, c_uint32
from dataclasses import dataclass
from typing import Dict, Optional

import numpy as np

from . import (MEASUREMENTS, Measurement, QuarvexError, Status, _arg_error, _check, _code,
               _measurement_code, _name, _name_list, _PartOfScope)
from . import _lib
from ._lib import qvx as _qvx

ACQUIRE_TYPES = {name: i for i, name in enumerate(_name_list("acquire_type"))}
MEAS_WINDOWS = {name: i for i, name in enumerate(_name_list("meas_window"))}
MATH_OPERATORS = {name: i for i, name in enumerate(_name_list("math_op"))}
SOURCES = {name: i for i, name in enumerate(_name_list("source"))}
_INFINITE = 0  # QVX_ACQUIRE_INFINITE


class Acquire(_PartOfScope):
    """How captures are made (scope.acquire): type "normal", "average" (the
    mean of the last `count` records, volts unrounded) or "envelope" (per
    sample the highest record in volts, the lowest in capture.envelope_min;
    over the last `count` records, or all with count math.inf). A settings
    change starts the accumulation afresh, and so does restart()."""

    def __init__(self, scope):
        self._attach(scope)
        self._seal()

    def _get(self):
        t, n = c_int32(), c_uint32()
        _check(_qvx.qvx_get_acquisition(self._scope._handle(), byref(t), byref(n)))
        return t.value, n.value

    def _set(self, t, n):
        _check(_qvx.qvx_set_acquisition(self._scope._handle(), t, n))

    def __repr__(self):
        t, n = self._get()
        return f"<quarvex.Acquire {_name(ACQUIRE_TYPES, t)}, count {n if n else 'infinite'}>"

    @property
    def type(self) -> str:
        return _name(ACQUIRE_TYPES, self._get()[0])

    @type.setter
    def type(self, name):
        self._set(_code(ACQUIRE_TYPES, name, "acquisition type"), self._get()[1])

    @property
    def count(self):
        """2 to 1024, or math.inf (envelope only)."""
        n = self._get()[1]
        return math.inf if n == _INFINITE else n

    @count.setter
    def count(self, n):
        if isinstance(n, float) and math.isinf(n) and n > 0:
            code = _INFINITE
        elif isinstance(n, int) and not isinstance(n, bool) and 2 <= n <= 1024:
            code = n
        else:
            raise _arg_error(f"acquisition count must be 2 to 1024 or math.inf, not {n!r}")
        self._set(self._get()[0], code)

    def restart(self):
        """Forgets the records averaged or enveloped so far."""
        _check(_qvx.qvx_restart_acquisition(self._scope._handle()))


@dataclass(frozen=True)
class Acquisition:
    """How a capture's record was made."""
    type: str       # "normal", "average", "envelope"
    count: float    # the count set (math.inf: unbounded envelope)
    acquired: int   # records it holds


@dataclass(frozen=True)
class Statistic:
    """One measurement on one source over the captures since a reset:
    None for the values while nothing was counted."""
    current: Optional[float]   # the last capture's value; None when it was left out
    mean: Optional[float]
    minimum: Optional[float]
    maximum: Optional[float]
    stddev: Optional[float]    # population standard deviation
    count: int                 # captures counted
    left_out: int              # captures whose value the signal did not allow


def _value(x):
    return None if math.isnan(x) else x


class Statistics:
    """Statistics of every measurement on CH1, CH2 and math over the
    captures added (a Scope keeps one over every capture it takes)."""

    def __init__(self):
        handle = _lib.Statistics_p()
        _check(_qvx.qvx_statistics_new(byref(handle)))
        self._ptr = handle
        self._free = weakref.finalize(self, _qvx.qvx_statistics_free, handle)

    def add(self, capture, window="screen", math_operator=None):
        op = -1 if math_operator is None else _code(MATH_OPERATORS, math_operator, "math operator")
        _check(_qvx.qvx_statistics_add(self._ptr, capture._ptr, _code(MEAS_WINDOWS, window, "window"), op))

    def reset(self):
        _check(_qvx.qvx_statistics_reset(self._ptr))

    def get(self, what, source="ch1") -> Statistic:
        s = _lib.Statistic()
        _check(_qvx.qvx_statistics_get(self._ptr, _measurement_code(what), _code(SOURCES, source, "source"),
                                       byref(s)))
        return Statistic(_value(s.current), _value(s.mean), _value(s.minimum), _value(s.maximum),
                         _value(s.stddev), int(s.count), int(s.left_out))


def capture_acquisition(capture) -> Acquisition:
    a = _lib.Acquisition()
    _check(_qvx.qvx_capture_acquisition(capture._ptr, byref(a)))
    return Acquisition(_name(ACQUIRE_TYPES, a.type), math.inf if a.count == _INFINITE else int(a.count),
                       int(a.acquired))


def envelope_min(capture, channel) -> np.ndarray:
    volts = ctypes.POINTER(c_double)()
    codes = ctypes.POINTER(c_uint16)()
    if channel not in (0, 1):
        raise _arg_error(f"channel {channel!r} is neither 0 (CH1) nor 1 (CH2)")
    _check(_qvx.qvx_capture_envelope_min(capture._ptr, channel, byref(volts), byref(codes)))
    return np.ctypeslib.as_array(volts, shape=(capture.length,)).copy()


def window_slice(capture, window) -> slice:
    first, count = c_size_t(), c_size_t()
    _check(_qvx.qvx_meas_window_range(capture._ptr, _code(MEAS_WINDOWS, window, "window"), byref(first),
                                      byref(count)))
    return slice(first.value, first.value + count.value)


class MathData:
    """CH1 + CH2, CH1 - CH2 or CH1 * CH2 of one capture: volts (volts
    squared for multiply) and their measurements."""

    def __init__(self, capture, operator):
        self.operator = operator
        self._capture = capture
        self.volts = np.zeros(capture.length, dtype=np.float64)
        self._wf = _lib.Waveform()
        _check(_qvx.qvx_capture_math(capture._ptr, _code(MATH_OPERATORS, operator, "math operator"),
                                     self.volts.ctypes.data_as(ctypes.POINTER(c_double)), self.volts.size,
                                     byref(self._wf)))

    def __repr__(self):
        return f"<quarvex.MathData {self.operator}: {self.volts.size} samples>"

    def _waveform(self, window):
        part = window_slice(self._capture, window)
        v = self.volts[part]
        return _lib.Waveform(v.ctypes.data_as(ctypes.POINTER(c_double)), v.size, self._wf.dx,
                             self._wf.clip_low, self._wf.clip_high), v

    def measure(self, what: str, window: str = "record") -> float:
        w, _v = self._waveform(window)
        out = c_double()
        code = _measurement_code(what)
        _check(_qvx.qvx_measure(byref(w), code, byref(out)))
        return Measurement(out.value, MEASUREMENTS[code])

    def measurements(self, window: str = "record") -> Dict[str, Optional[float]]:
        w, _v = self._waveform(window)
        n = len(MEASUREMENTS)
        values, statuses = (c_double * n)(), (c_int32 * n)()
        if _qvx.qvx_measure_all(byref(w), n, values, statuses) != Status.OK:
            return dict.fromkeys(MEASUREMENTS)
        return {name: Measurement(values[i], name) if statuses[i] == Status.OK else None
                for i, name in enumerate(MEASUREMENTS)}


def _setup_call(where, slot_fn, file_fn, setup):
    """Calls the slot (an int 0..9) or the file (a path) form."""
    if isinstance(where, int) and not isinstance(where, bool):
        if not 0 <= where <= 9:
            raise _arg_error(f"setup slot {where} is not 0 to 9")
        _check(slot_fn(where, byref(setup)))
    else:
        try:
            path = os.fsencode(where)
        except TypeError:
            raise _arg_error(f"a setup goes to a slot 0..9 or a file path, not {where!r}") from None
        _check(file_fn(path, byref(setup)))


def save_setup(scope, where):
    s = _lib.Setup()
    s.settings = scope._raw_settings()
    t, n = scope.acquire._get()
    s.acquire_type, s.acquire_count = t, n
    s.meas_window = MEAS_WINDOWS[scope.measure_window]
    s.math_op = -1 if scope.math_operator is None else MATH_OPERATORS[scope.math_operator]
    s.probe[0] = s.probe[1] = 1.0
    _setup_call(where, _qvx.qvx_setup_save, _qvx.qvx_setup_write_file, s)


def recall_setup(scope, where):
    s = _lib.Setup()
    _setup_call(where, _qvx.qvx_setup_recall, _qvx.qvx_setup_read_file, s)
    _check(_qvx.qvx_set_settings(scope._handle(), byref(s.settings)))
    scope.acquire._set(s.acquire_type, s.acquire_count)
    scope.measure_window = _name(MEAS_WINDOWS, s.meas_window)
    scope.math_operator = None if s.math_op < 0 else _name(MATH_OPERATORS, s.math_op)


def _ref_index(ref):
    if ref not in (1, 2):
        raise _arg_error(f"reference {ref!r} is neither 1 (REF1) nor 2 (REF2)")
    return ref - 1


def save_reference(ref, capture, source="ch1", math_operator="add"):
    code = _code(SOURCES, source, "source")
    op = _code(MATH_OPERATORS, math_operator, "math operator") if code == SOURCES["math"] else -1
    _check(_qvx.qvx_reference_save(_ref_index(ref), capture._ptr, code, op))


def load_reference(ref):
    """(Capture with the waveform as its ch1, the source it was saved from)."""
    from . import Capture
    ptr = _lib.Capture_p()
    source = c_int32()
    _check(_qvx.qvx_reference_load(_ref_index(ref), byref(ptr), byref(source)))
    return Capture(ptr), _name(SOURCES, source.value)


def clear_reference(ref):
    _check(_qvx.qvx_reference_clear(_ref_index(ref)))


__all__ = ["Acquire", "Acquisition", "Statistic", "Statistics", "MathData", "QuarvexError"]
