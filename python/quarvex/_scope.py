"""An open instrument: its settings, captures and acquisition."""

import math
import weakref
from ctypes import byref, c_double, c_int32
from typing import Optional, Tuple

from . import _lib
from ._lib import qvx as _qvx
from ._capture import Capture
from ._channel import Channel
from ._common import _code, _DEFAULT_CALL_BOUND, _MAX_CALL_BOUND, _name, _number, _Sealed, _si, _SWEEPS, _u32
from ._errors import _arg_error, _check, QuarvexError, Status
from ._settings import Settings
from ._trigger import Trigger


class Scope(_Sealed):
    """An open instrument. Use as a context manager, or call close()."""

    def __init__(self, index=0):
        index = _u32(index, "instrument index", 0, 3)
        handle = _lib.Scope_p()
        _check(_qvx.qvx_open(index, byref(handle)))
        self._ptr = handle
        self._closer = weakref.finalize(self, _qvx.qvx_close, handle)
        self.index = index
        self.ch1 = Channel(self, 0)
        self.ch2 = Channel(self, 1)
        self.channels = (self.ch1, self.ch2)
        self.trigger = Trigger(self)
        self._call_bound = _DEFAULT_CALL_BOUND
        self.acquire = Acquire(self)
        # Statistics over every capture this Scope takes.
        self._statistics = Statistics()
        self._window = "screen"
        self._math = None
        self._seal()

    @property
    def _name(self):
        return f"qvx-{self.index}"

    def close(self):
        """Releases the instrument (also on leaving a with block)."""
        self._closer()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __repr__(self):
        if not self._closer.alive:
            return f"<quarvex.Scope {self._name} closed>"
        s = self.settings
        chans = ", ".join(
            f"ch{i + 1} {_si(c.volts_per_div, 'V')}/div {c.coupling}" if c.enabled else f"ch{i + 1} off"
            for i, c in enumerate(s.channels))
        return (f"<quarvex.Scope {self._name} open: {_si(s.time_per_div, 's')}/div, {chans}, "
                f"trigger {s.trigger_source} {s.trigger_slope} {_si(s.trigger_level, 'V')}, "
                f"{s.sweep} sweep>")

    def _handle(self):
        if not self._closer.alive:
            raise QuarvexError(Status.ARG, f"qvx-{self.index} is closed")
        return self._ptr

    def _raw_settings(self):
        s = _lib.Settings()
        _check(_qvx.qvx_get_settings(self._handle(), byref(s)))
        return s

    @property
    def settings(self) -> Settings:
        """A snapshot of all settings."""
        return Settings._from(self._raw_settings())

    @property
    def time_per_div(self) -> float:
        """Seconds per division, one of time_bases()."""
        return self._raw_settings().time_per_div

    @time_per_div.setter
    def time_per_div(self, seconds):
        _check(_qvx.qvx_set_time_per_div(self._handle(), float(seconds)))

    @property
    def time_axis(self) -> Tuple[float, float]:
        """(x0, dx) that a capture at the current settings will have, before
        any capture: seconds of sample 0 from the trigger point and seconds
        between samples (the trigger sample is -x0 / dx)."""
        x0, dx = c_double(), c_double()
        _check(_qvx.qvx_time_axis(byref(self._raw_settings()), byref(x0), byref(dx)))
        return x0.value, dx.value

    @property
    def record_length(self) -> int:
        """Samples per channel, one of record_lengths()."""
        return int(self._raw_settings().record_length)

    @record_length.setter
    def record_length(self, samples):
        _check(_qvx.qvx_set_record_length(self._handle(), _u32(samples, "record length")))

    @property
    def sweep(self) -> str:
        """"auto" (forces a trigger when none comes), "normal" or "single"."""
        return _name(_SWEEPS, self._raw_settings().sweep_mode)

    @sweep.setter
    def sweep(self, name):
        _check(_qvx.qvx_set_sweep_mode(self._handle(), _code(_SWEEPS, name, "sweep")))

    @property
    def call_bound(self) -> float:
        """Seconds that apply() and autoset() may take at most: an instrument
        that stops answering ends them by then (Status.GONE). Until it is
        set, autoset() has 15 s, as its trials wait for the signal to settle."""
        return self._call_bound

    @call_bound.setter
    def call_bound(self, seconds):
        seconds = _number(seconds, "call bound")
        if not 0.001 <= seconds <= _MAX_CALL_BOUND:
            raise _arg_error(f"call bound {seconds!r} s is outside 0.001 .. {_MAX_CALL_BOUND:g} s")
        ms = round(seconds * 1000)
        _check(_qvx.qvx_set_call_bound(self._handle(), ms))
        object.__setattr__(self, "_call_bound", ms / 1000)

    @property
    def measure_window(self) -> str:
        """What statistics() measure: "screen" (the ten divisions shown) or
        "record" (the whole record); a change resets the statistics."""
        return self._window

    @measure_window.setter
    def measure_window(self, name):
        object.__setattr__(self, "_window", _name(_analysis.MEAS_WINDOWS,
                                                  _code(_analysis.MEAS_WINDOWS, name, "window")))

    @property
    def math_operator(self) -> Optional[str]:
        """None, "add", "subtract" or "multiply": the math statistics() keep."""
        return self._math

    @math_operator.setter
    def math_operator(self, name):
        if name is not None:
            name = _name(_analysis.MATH_OPERATORS, _code(_analysis.MATH_OPERATORS, name, "math operator"))
        object.__setattr__(self, "_math", name)

    def statistics(self, what: str, source: str = "ch1") -> "Statistic":
        """A measurement's statistics on "ch1", "ch2" or "math" over every
        capture taken since reset_statistics() or a settings change."""
        return self._statistics.get(what, source)

    def reset_statistics(self):
        self._statistics.reset()

    def save_setup(self, where):
        """Every setting (instrument, acquisition type and count, window,
        math) to slot 0..9 of the user's state directory, or to a file path."""
        _analysis.save_setup(self, where)

    def recall_setup(self, where):
        """The settings of a slot 0..9 or a file back; QuarvexError
        (Status.NO_DEVICE) for a slot never saved."""
        _analysis.recall_setup(self, where)

    def apply(self):
        """Sends the settings now and arms a capture (capture() does this itself)."""
        _check(_qvx.qvx_apply(self._handle()))

    def autoset(self) -> Tuple[Optional[bool], Optional[bool]]:
        """Chooses volts per division and time base from the signal (takes a
        second or two). Returns whether it found a signal on CH1 and on CH2
        (None for a channel that was off)."""
        _check(_qvx.qvx_autoset(self._handle()))
        found = []
        for channel in (0, 1):
            f = c_int32()
            _check(_qvx.qvx_autoset_signal(self._handle(), channel, byref(f)))
            found.append(None if f.value < 0 else bool(f.value))
        return tuple(found)

    def capture(self, timeout: Optional[float] = None) -> "Capture":
        """One acquisition. `timeout` in seconds; by default one second more
        than three records take. Raises QuarvexError(Status.TIMEOUT) when
        nothing triggered in normal or single sweep."""
        if timeout is None:
            timeout = 1.0 + 3 * 10 * self.time_per_div
        if not (isinstance(timeout, (int, float)) and math.isfinite(timeout) and timeout >= 0):
            raise _arg_error(f"timeout must be a number of seconds, not {timeout!r}")
        ms = min(int(round(timeout * 1000)), 0xFFFFFFFF)
        ptr = _lib.Capture_p()
        _check(_qvx.qvx_capture(self._handle(), ms, byref(ptr)))
        cap = Capture(ptr)
        self._statistics.add(cap, self._window, self._math)
        return cap


def open(index: int = 0) -> Scope:  # noqa: A001 - the package's natural verb
    """Opens instrument `index` (0 to 3)."""
    return Scope(index)


# Analysis (its module takes the package's helpers, loaded before this one).
from . import _analysis  # noqa: E402
from ._analysis import Acquire, Statistic, Statistics  # noqa: E402
