"""quarvex: the Quarvex two-channel USB oscilloscope from Python.

A thin layer over the C API (libqvx, include/qvx.h)::

    import quarvex

    for d in quarvex.devices():
        print(d.name, "present" if d.present else d.detail)

    with quarvex.open(0) as scope:
        scope.ch1.volts_per_div = 0.5       # volts
        scope.ch1.coupling = "dc"           # "ac", "dc", "gnd"
        scope.ch1.offset = 0.5              # 0 V line, fraction of the screen from the bottom
        scope.time_per_div = 100e-6         # seconds
        scope.trigger.level = 0.0           # volts on the trigger source
        scope.trigger.position = 0.5        # fraction of the record before the trigger
        cap = scope.capture(timeout=1.0)
        t, v = cap.time, cap.ch1.volts      # numpy arrays: seconds from the trigger, volts
        print(cap.ch1.measure("frequency"), cap.ch1.measure("peak_to_peak"))
        cap.save_png("screen.png")

Every failure raises QuarvexError, which carries the status (a Status) and
the library's detail text.

One Scope is used by one thread at a time; different instruments may be
driven from different threads (the library releases the GIL while it waits
for the instrument).
"""

import ctypes
import enum
import math
import numbers
import operator
import weakref
from ctypes import byref, c_double, c_int32, c_size_t, c_uint16, c_uint32
from dataclasses import dataclass
from typing import Dict, List, Optional, Tuple

import numpy as np

from . import _lib
from ._lib import qvx as _qvx
from ._version import __version__

__all__ = [
    "Status", "QuarvexError", "Device", "TimeBase", "ChannelSettings", "Settings",
    "Scope", "Channel", "Trigger", "Capture", "ChannelData",
    "devices", "open", "volts_per_div_choices", "time_bases", "couplings", "record_lengths",
    "measure", "Measurement", "UnresolvedError", "MEASUREMENTS", "UNITS", "WINDOWS", "Spectrum",
    "version", "__version__",
    "Acquire", "Acquisition", "Statistic", "Statistics", "MathData",
    "save_reference", "load_reference", "clear_reference",
]
# Protocol decoding (libsigrokdecode, in the helper program qvx-decode).
from ._decode import Annotation, Decoded, DecodeError, Decoder, decode, decoders, logic_levels  # noqa: E402
__all__ += ["Annotation", "Decoded", "DecodeError", "Decoder", "decode", "decoders", "logic_levels"]
# Capture files (the live scope's history, `record --out FILE.h5`) and recording.
from ._history import History, record  # noqa: E402
__all__ += ["History", "record"]


def _names(name_of):
    """The names the library gives the values 0, 1, ... up to the first None."""
    names = []
    while (name := name_of(len(names))) is not None:
        names.append(name.decode())
    return tuple(names)


# The library's name lists by their own names ("coupling", "status", ...).
_NAME_LISTS = {name: i for i, name in enumerate(_names(_qvx.qvx_name_list_name))}


def _name_list(list_name):
    """The names of one of the library's lists, in the order of their values."""
    number = _NAME_LISTS[list_name]
    return _names(lambda value: _qvx.qvx_name(number, value))


Status = enum.IntEnum("Status", {name.upper(): i for i, name in enumerate(_name_list("status"))},
                      module=__name__)
Status.__doc__ = """The library's status values (stable numbers); UNRESOLVED: faster than
    the record resolves, only a bound is known."""


class QuarvexError(Exception):
    """A failed call: `status` says what kind, `detail` why."""

    def __init__(self, status, detail=""):
        try:
            status = Status(status)
        except ValueError:
            pass
        self.status = status
        self.detail = detail
        text = _qvx.qvx_strerror(int(status)).decode()
        super().__init__(f"{text}: {detail}" if detail else text)


def _check(status):
    if status != 0:
        raise QuarvexError(status, _qvx.qvx_last_error_detail().decode(errors="replace"))


def _arg_error(detail):
    return QuarvexError(Status.ARG, detail)


def version() -> str:
    """Version of the C API library."""
    return _qvx.qvx_version().decode()


# ---- names of the enumerations ----

_COUPLINGS = {name: i for i, name in enumerate(_name_list("coupling"))}
_SOURCES = {name: i for i, name in enumerate(_name_list("trigger_source"))}
_SLOPES = {name: i for i, name in enumerate(_name_list("slope"))}
_SWEEPS = {name: i for i, name in enumerate(_name_list("sweep"))}
_BACKENDS = {i: None if name == "none" else name for i, name in enumerate(_name_list("backend"))}


# The library's own lists: the spectrum windows and the measurements in the
# order of their numbers, and the unit of each measurement's value ("" for
# the duty cycle, a fraction).
WINDOWS = _names(_qvx.qvx_window_name)
MEASUREMENTS = _names(_qvx.qvx_measurement_name)
UNITS = {name: _qvx.qvx_measurement_unit(i).decode() for i, name in enumerate(MEASUREMENTS)}


class _Sealed:
    """Once built, only the settings (properties with a setter) can be
    assigned, so that a misspelt one (ch1.volt_per_div = 1) raises instead of
    being kept as a new attribute that changes nothing."""

    def _seal(self):
        object.__setattr__(self, "_sealed", True)

    def __setattr__(self, name, value):
        if self.__dict__.get("_sealed"):
            cls = type(self)
            prop = getattr(cls, name, None)
            if not (isinstance(prop, property) and prop.fset is not None):
                settable = [n for n in dir(cls)
                            if isinstance(getattr(cls, n), property) and getattr(cls, n).fset]
                what = f"settings: {', '.join(settable)}" if settable else "it has no settings"
                raise AttributeError(f"quarvex.{cls.__name__} cannot set {name!r} ({what})")
        object.__setattr__(self, name, value)


def _measurement_text(waveform, code, status, value):
    """The library's text of a measurement's result (qvx_format_measurement):
    rounded to what the record resolves, the same as every front end shows."""
    buf = ctypes.create_string_buffer(_lib.MEASUREMENT_TEXT)
    w = byref(waveform) if waveform is not None else None
    _check(_qvx.qvx_format_measurement(w, code, int(status), float(value), buf, len(buf)))
    return buf.value.decode()


class Measurement(float):
    """A measured value in SI units: a float that knows its name and unit;
    str() and repr() show it with its unit, rounded by the library to what
    the record resolves (e.g. 1.000 kHz, 2.06 V)."""

    def __new__(cls, value, name, text=None):
        self = super().__new__(cls, value)
        self.name = name
        self.unit = UNITS[name]
        self.text = text if text is not None else _measurement_text(None, MEASUREMENTS.index(name), 0, value)
        return self

    def __str__(self):
        return self.text

    __repr__ = __str__


class UnresolvedError(QuarvexError):
    """A rise or fall time faster than the record resolves: `bound` (seconds)
    is what it lies below; str() says so ("< 10 ns")."""

    def __init__(self, detail, bound, text):
        super().__init__(Status.UNRESOLVED, detail)
        self.bound = bound
        self.text = text


_KEEP = object()  # a setting left as it is

# Time limits of qvx.h, in seconds: a capture ends within its time-out plus
# the margin, apply() and autoset() within the Scope's call bound.
DEADLINE_MARGIN = 0.2
_DEFAULT_CALL_BOUND = 5.0
_MAX_CALL_BOUND = 600.0


def _number(value, what):
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise _arg_error(f"{what} must be a number, not {value!r}")
    return float(value)


def _code(table, value, what):
    if isinstance(value, str) and value.lower() in table:
        return table[value.lower()]
    raise _arg_error(f"{what} must be one of {', '.join(repr(k) for k in table)}, not {value!r}")


def _u32(value, what, low=0, high=0xFFFFFFFF):
    """An integer argument that the C API takes as 32 bits, checked here so
    that it never wraps on the way (2**32 would become 0)."""
    if isinstance(value, bool) or not isinstance(value, int):
        try:
            value = operator.index(value)
        except TypeError:
            raise _arg_error(f"{what} must be an integer, not {value!r}") from None
    if not low <= value <= high:
        raise _arg_error(f"{what} {value} is outside {low} .. {high}")
    return value


def _name(table, code):
    for k, v in table.items():
        if v == code:
            return k
    return code


def _measurement_code(name):
    """The number of a measurement name, in any case."""
    code = c_int32()
    if isinstance(name, str) and _qvx.qvx_measurement_from_name(name.encode(), byref(code)) == 0:
        return code.value
    raise _arg_error(f"measurement must be one of {', '.join(MEASUREMENTS)}, not {name!r}")


def _window_code(name):
    """The number of a window name, in any case; older spellings ("rect",
    "flattop") are accepted too."""
    code = c_int32()
    if isinstance(name, str) and _qvx.qvx_window_from_name(name.encode(), byref(code)) == 0:
        return code.value
    raise _arg_error(f"window must be one of {', '.join(WINDOWS)}, not {name!r}")


# ---- devices and capabilities ----

@dataclass(frozen=True)
class Device:
    """One instrument index as the library sees it."""
    index: int
    name: str             # "qvx-0"
    present: bool         # an instrument answers
    backend: Optional[str]  # "usb" (a /dev node) or "socket"
    path: str             # the /dev node or the socket
    packet_size: int      # 512 high speed, 64 full speed, 0 absent
    status: Status        # Status.OK when present, else why not
    detail: str           # why it is absent or refused


def devices() -> List[Device]:
    """Indexes 0 to 3, present or not."""
    infos = (_lib.DeviceInfo * 4)()
    n = c_size_t()
    _check(_qvx.qvx_list_devices(infos, 4, byref(n)))
    return [Device(int(d.index), d.name.decode(), bool(d.present), _BACKENDS.get(d.backend),
                   d.path.decode(errors="replace"), int(d.packet_size), Status(d.status),
                   d.detail.decode(errors="replace"))
            for d in infos[:n.value]]


@dataclass(frozen=True)
class TimeBase:
    time_per_div: float        # seconds
    sample_rate: float         # samples per second per channel, both channels on
    sample_rate_single: float  # samples per second, one channel on


def _list(fn, ctype, capacity):
    out = (ctype * capacity)()
    n = c_size_t()
    _check(fn(out, capacity, byref(n)))
    return list(out[:min(n.value, capacity)])


def volts_per_div_choices() -> List[float]:
    """The scales, volts per division, ascending."""
    return _list(_qvx.qvx_list_volts_per_div, c_double, 16)


def time_bases() -> List[TimeBase]:
    """The time bases, fastest first."""
    return [TimeBase(t.time_per_div, t.sample_rate, t.sample_rate_single)
            for t in _list(_qvx.qvx_list_time_bases, _lib.TimeBase, 64)]


def couplings() -> List[str]:
    return [_name(_COUPLINGS, c) for c in _list(_qvx.qvx_list_couplings, c_int32, 8)]


def record_lengths() -> List[int]:
    return [int(n) for n in _list(_qvx.qvx_list_record_lengths, c_uint32, 8)]


# ---- settings ----

@dataclass(frozen=True)
class ChannelSettings:
    enabled: bool
    coupling: str         # "ac", "dc", "gnd"
    volts_per_div: float  # volts
    offset: float         # 0 V line, fraction of the screen height from the bottom


@dataclass(frozen=True)
class Settings:
    channels: Tuple[ChannelSettings, ChannelSettings]
    time_per_div: float   # seconds
    record_length: int    # samples per channel
    trigger_source: str   # "ch1", "ch2"
    trigger_slope: str    # "rising", "falling"
    trigger_level: float  # volts
    trigger_position: float  # fraction of the record before the trigger
    sweep: str            # "auto", "normal", "single"

    @staticmethod
    def _from(s):
        return Settings(
            tuple(ChannelSettings(bool(c.enabled), _name(_COUPLINGS, c.coupling), c.volts_per_div,
                                  c.offset) for c in s.channel),
            s.time_per_div, int(s.record_length), _name(_SOURCES, s.trigger_source),
            _name(_SLOPES, s.trigger_slope), s.trigger_level, s.trigger_position,
            _name(_SWEEPS, s.sweep_mode))


class _PartOfScope(_Sealed):
    """A part of a Scope (a channel, the trigger). It holds its Scope weakly,
    so that a Scope the program drops is closed at once, not when the
    garbage collector finds the cycle."""

    def _attach(self, scope):
        object.__setattr__(self, "_scope_ref", weakref.ref(scope))

    @property
    def _scope(self):
        scope = self._scope_ref()
        if scope is None:
            raise QuarvexError(Status.ARG, "its Scope was released (keep the Scope, or use it in a with block)")
        return scope


class Channel(_PartOfScope):
    """Settings of one channel of an open Scope (scope.ch1, scope.ch2)."""

    def __init__(self, scope, index):
        self._attach(scope)
        self.index = index
        self._seal()

    def __repr__(self):
        if not self._scope._closer.alive:
            return f"<quarvex.Channel ch{self.index + 1} of {self._scope._name} (closed)>"
        c = self._get()
        state = "on" if c.enabled else "off"
        return (f"<quarvex.Channel ch{self.index + 1} of {self._scope._name}: {state}, "
                f"{_si(c.volts_per_div, 'V')}/div, {_name(_COUPLINGS, c.coupling)}, "
                f"offset {c.offset:.3g}>")

    def _get(self):
        return self._scope._raw_settings().channel[self.index]

    @property
    def enabled(self) -> bool:
        return bool(self._get().enabled)

    @enabled.setter
    def enabled(self, on):
        _check(_qvx.qvx_set_channel_enabled(self._scope._handle(), self.index, 1 if on else 0))

    @property
    def volts_per_div(self) -> float:
        """Volts per division, one of volts_per_div_choices()."""
        return self._get().volts_per_div

    @volts_per_div.setter
    def volts_per_div(self, volts):
        _check(_qvx.qvx_set_volts_per_div(self._scope._handle(), self.index, float(volts)))

    @property
    def coupling(self) -> str:
        """"ac", "dc" or "gnd" (a flat line at the offset)."""
        return _name(_COUPLINGS, self._get().coupling)

    @coupling.setter
    def coupling(self, name):
        _check(_qvx.qvx_set_coupling(self._scope._handle(), self.index,
                                     _code(_COUPLINGS, name, "coupling")))

    @property
    def offset(self) -> float:
        """Height of the 0 V line, fraction of the screen from the bottom (0..1), in 1/256 steps."""
        return self._get().offset

    @offset.setter
    def offset(self, fraction):
        _check(_qvx.qvx_set_offset(self._scope._handle(), self.index, float(fraction)))


class Trigger(_PartOfScope):
    """Trigger settings of an open Scope (scope.trigger)."""

    def __init__(self, scope):
        self._attach(scope)
        self._seal()

    def __repr__(self):
        if not self._scope._closer.alive:
            return f"<quarvex.Trigger of {self._scope._name} (closed)>"
        s = self._scope._raw_settings()
        return (f"<quarvex.Trigger of {self._scope._name}: {_name(_SOURCES, s.trigger_source)} "
                f"{_name(_SLOPES, s.trigger_slope)} at {_si(s.trigger_level, 'V')}, "
                f"position {s.trigger_position:.2f}>")

    def _set(self, source=_KEEP, slope=_KEEP, level=_KEEP, position=_KEEP):
        s = self._scope._raw_settings()
        _check(_qvx.qvx_set_trigger(
            self._scope._handle(),
            s.trigger_source if source is _KEEP else _code(_SOURCES, source, "trigger source"),
            s.trigger_slope if slope is _KEEP else _code(_SLOPES, slope, "trigger slope"),
            s.trigger_level if level is _KEEP else _number(level, "trigger level"),
            s.trigger_position if position is _KEEP else _number(position, "trigger position")))

    @property
    def source(self) -> str:
        """"ch1" or "ch2"."""
        return _name(_SOURCES, self._scope._raw_settings().trigger_source)

    @source.setter
    def source(self, name):
        self._set(source=name)

    @property
    def slope(self) -> str:
        """"rising" or "falling"."""
        return _name(_SLOPES, self._scope._raw_settings().trigger_slope)

    @slope.setter
    def slope(self, name):
        self._set(slope=name)

    @property
    def level(self) -> float:
        """Volts on the trigger source channel."""
        return self._scope._raw_settings().trigger_level

    @level.setter
    def level(self, volts):
        self._set(level=volts)

    @property
    def position(self) -> float:
        """Fraction of the record before the trigger (0..1), in 1/100 steps."""
        return self._scope._raw_settings().trigger_position

    @position.setter
    def position(self, fraction):
        self._set(position=fraction)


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


# ---- captures ----

def _waveform(volts, dx, clip_low, clip_high):
    """The library's record of volts, and the array it points into (keep it
    while the record is used)."""
    v = np.ascontiguousarray(volts, dtype=np.float64)
    if v.ndim != 1:
        raise _arg_error("volts must be a one-dimensional array")
    return _lib.Waveform(v.ctypes.data_as(ctypes.POINTER(c_double)), v.size, float(dx),
                         float(clip_low), float(clip_high)), v


def measure(volts, dx, what, clip_low=-math.inf, clip_high=math.inf) -> Measurement:
    """A measurement (one of MEASUREMENTS, in the unit UNITS gives) on any
    record of volts taken every dx seconds; samples at or beyond the clip
    limits count as clipped."""
    w, _samples = _waveform(volts, dx, clip_low, clip_high)
    out = c_double()
    code = _measurement_code(what)
    status = _qvx.qvx_measure(byref(w), code, byref(out))
    if status == Status.UNRESOLVED:
        detail = _qvx.qvx_last_error_detail().decode(errors="replace")
        raise UnresolvedError(detail, out.value, _measurement_text(w, code, status, out.value))
    _check(status)
    return Measurement(out.value, MEASUREMENTS[code], _measurement_text(w, code, status, out.value))


def _check_points(points):
    if not isinstance(points, int) or points < 1 or points > 0xFFFFFFFF:
        raise _arg_error(f"points must be a power of two from 2 to 4096, not {points!r}")


_PEAK_FOUND, _PEAK_UNRESOLVED = 1, 2  # qvx_peak


@dataclass(frozen=True)
class Spectrum:
    """What a spectrum in dBV shows beside its bins."""
    window: str                           # one of WINDOWS
    bin_hz: float                         # bin spacing
    rbw_hz: float                         # resolution bandwidth
    peak: Optional[Tuple[float, float]]   # (Hz, dBV) read between the bins; None when flat or unresolved
    peak_unresolved: bool = False         # the strongest component lies within one bin of 0 Hz


class ChannelData(_Sealed):
    """One captured channel: codes, volts and their measurements."""

    def __init__(self, capture, index, codes, volts, clip):
        self._capture = capture
        self.index = index
        self.codes = codes    # numpy uint16, converter codes 0..255
        self.volts = volts    # numpy float64
        self._clip = clip
        self._seal()

    def __repr__(self):
        v = self.volts
        span = f"{_si(float(v.min()), 'V')} to {_si(float(v.max()), 'V')}" if v.size else "empty"
        return f"<quarvex.ChannelData ch{self.index + 1}: {v.size} samples, {span}>"

    def measure(self, what: str, window: str = "record") -> float:
        """One of MEASUREMENTS over the "record" or the "screen"; raises
        QuarvexError when the signal does not allow it (UnresolvedError, with
        the bound, for an edge faster than a sample)."""
        part = _analysis.window_slice(self._capture, window)
        return measure(self.volts[part], self._capture.dx, what, *self._clip)

    def _measure_all(self):
        w, samples = _waveform(self.volts, self._capture.dx, *self._clip)
        n = len(MEASUREMENTS)
        values, statuses = (c_double * n)(), (c_int32 * n)()
        if _qvx.qvx_measure_all(byref(w), n, values, statuses) != Status.OK:
            return w, samples, [math.nan] * n, [int(Status.ARG)] * n
        return w, samples, list(values), list(statuses)

    def measurements(self) -> Dict[str, Optional[float]]:
        """Every measurement; None where the signal does not allow it (see
        readings() for why, or the bound of an edge faster than a sample). The
        record's levels are found once for all of them."""
        w, _samples, values, statuses = self._measure_all()
        return {name: Measurement(values[i], name, _measurement_text(w, i, 0, values[i]))
                if statuses[i] == Status.OK else None for i, name in enumerate(MEASUREMENTS)}

    def readings(self) -> Dict[str, str]:
        """Every measurement as the library words it for display, the same
        text the demo and the live page show: "2.06 V", "< 10 ns" (an edge
        faster than a sample), "clipped", "no period", "no edge"."""
        w, _samples, values, statuses = self._measure_all()
        return {name: _measurement_text(w, i, statuses[i], values[i] if math.isfinite(values[i]) else 0.0)
                for i, name in enumerate(MEASUREMENTS)}

    def display_points(self) -> np.ndarray:
        """The 500 screen points the SDK draws (0..255 on screen, 256..299 above, 300+ none)."""
        pts = (c_uint16 * 500)()
        _check(_qvx.qvx_display_points(self._capture._ptr, self.index, pts))
        return np.array(pts, dtype=np.uint16)

    def spectrum(self, window: str = "hann", points: int = 4096) -> Tuple[np.ndarray, np.ndarray]:
        """(frequencies in Hz, amplitudes in volts) of the driver's FFT; window is
        one of WINDOWS, points a power of two from 2 to 4096."""
        code = _window_code(window)
        _check_points(points)
        amps = np.zeros(points, dtype=np.float64)
        bin_hz = c_double()
        _check(_qvx.qvx_spectrum(self._capture._ptr, self.index, code, points,
                                 amps.ctypes.data_as(ctypes.POINTER(c_double)), byref(bin_hz)))
        return np.arange(points) * bin_hz.value, amps

    def spectrum_dbv(self, window: str = "hann", points: int = 4096):
        """(frequencies in Hz, levels in dBV, Spectrum) of the driver's FFT: each
        bin's RMS level (0 dBV is 1 V RMS), and the strongest component read
        between the bins with the bin spacing and resolution bandwidth."""
        code = _window_code(window)
        _check_points(points)
        levels = np.zeros(points, dtype=np.float64)
        info = _lib.SpectrumInfo()
        _check(_qvx.qvx_spectrum_dbv(self._capture._ptr, self.index, code, points,
                                     levels.ctypes.data_as(ctypes.POINTER(c_double)), byref(info)))
        peak = (info.peak_hz, info.peak_dbv) if info.peak_found == _PEAK_FOUND else None
        return (np.arange(points) * info.bin_hz, levels,
                Spectrum(WINDOWS[code], info.bin_hz, info.rbw_hz, peak, info.peak_found == _PEAK_UNRESOLVED))


class Capture(_Sealed):
    """One acquisition: both channels (None when not captured), the time axis
    and the settings it was taken with."""

    def __init__(self, ptr):
        self._ptr = ptr
        self._free = weakref.finalize(self, _qvx.qvx_capture_free, ptr)
        c = ptr.contents
        self.length = int(c.length)
        self.x0 = c.x0                 # seconds of sample 0 from the trigger
        self.dx = c.dx                 # seconds between samples
        self.triggered = bool(c.triggered)  # False: forced (auto sweep)
        self.settings = Settings._from(c.settings)
        self.channels = []
        for i in range(2):
            if not c.codes[i]:
                self.channels.append(None)
                continue
            codes = np.ctypeslib.as_array(c.codes[i], shape=(self.length,)).copy()
            volts = np.ctypeslib.as_array(c.volts[i], shape=(self.length,)).copy()
            w = _lib.Waveform()
            _check(_qvx.qvx_capture_waveform(ptr, i, byref(w)))
            self.channels.append(ChannelData(self, i, codes, volts, (w.clip_low, w.clip_high)))
        self.ch1, self.ch2 = self.channels
        self._seal()

    def __repr__(self):
        chans = "+".join(f"ch{c.index + 1}" for c in self.channels if c is not None) or "no channel"
        return (f"<quarvex.Capture {self.length} samples of {chans} every {_si(self.dx, 's')}, "
                f"{_si(self.settings.time_per_div, 's')}/div, "
                f"{'triggered' if self.triggered else 'forced (auto sweep)'}>")

    @property
    def time(self) -> np.ndarray:
        """Seconds of every sample from the trigger point."""
        return self.x0 + self.dx * np.arange(self.length)

    @property
    def volts(self) -> List[Optional[np.ndarray]]:
        return [ch.volts if ch is not None else None for ch in self.channels]

    def _channel(self, channel):
        if channel not in (0, 1) or self.channels[channel] is None:
            raise _arg_error(f"channel {channel!r} was not captured")
        return self.channels[channel]

    def measure(self, what: str, channel: int = 0, window: str = "record") -> float:
        return self._channel(channel).measure(what, window)

    @property
    def acquisition(self) -> "Acquisition":
        """How the record was made: type, count and the records it holds."""
        return _analysis.capture_acquisition(self)

    def envelope_min(self, channel: int = 0) -> np.ndarray:
        """The lower envelope's volts of an envelope capture (its volts are the upper)."""
        return _analysis.envelope_min(self, channel)

    def math(self, operator: str = "add") -> "MathData":
        """CH1 + CH2 ("add"), CH1 - CH2 ("subtract") or CH1 * CH2 ("multiply")."""
        return MathData(self, operator)

    def spectrum(self, channel: int = 0, window: str = "hann", points: int = 4096):
        return self._channel(channel).spectrum(window, points)

    def spectrum_dbv(self, channel: int = 0, window: str = "hann", points: int = 4096):
        return self._channel(channel).spectrum_dbv(window, points)

    def save_png(self, path, width: int = 1020, height: int = 580, dots: bool = False):
        """Writes the screen (graticule and traces, as the SDK draws them, and a
        status line) as a PNG image; traces as lines, or as dots."""
        if not (isinstance(width, int) and isinstance(height, int)) or not (
                200 <= width <= 8000 and 150 <= height <= 8000):
            raise _arg_error("width must be 200..8000 and height 150..8000 pixels")
        background = 0x101418
        dc = _lib.gdi.qvxgdi_create_image(width, height, background)
        if not dc:
            raise QuarvexError(Status.NO_MEMORY, "cannot create the screen image")
        try:
            text_h = 16
            margin = 10
            frame = _lib.ScreenFrame(width - margin, height - 2 * margin - 2 * text_h, margin, 0,
                                     margin, 0)
            _lib.pelorin.sdMainPanelDrawGrid(dc, byref(frame))
            colours = ((255, 220, 0), (0, 200, 255))
            for ch in self.channels:
                if ch is None:
                    continue
                pts = (c_uint16 * 500)(*ch.display_points().tolist())
                _lib.pelorin.sdDisplayData(dc, byref(frame), 0 if dots else 1, pts,
                                           byref(_lib.TraceColor(*colours[ch.index])))
            self._status_line(dc, margin, frame.Height + text_h // 2, text_h, colours)
            if not _lib.gdi.qvxgdi_save_png(dc, str(path).encode()):
                raise QuarvexError(Status.IO, f"cannot write {path}")
        finally:
            _lib.gdi.qvxgdi_destroy(dc)

    def _status_line(self, dc, x, y, height, colours):
        g = _lib.gdi
        font = g.CreateFontA(-height, 0, 0, 0, 400, 0, 0, 0, 0, 0, 0, 2, 0, b"Liberation Sans")
        previous = g.SelectObject(dc, font) if font else None
        g.SetBkMode(dc, 1)  # transparent
        s = self.settings
        for ch in self.channels:
            if ch is None:
                continue
            r, gr, b = colours[ch.index]
            g.SetTextColor(dc, r | (gr << 8) | (b << 16))
            text = f"CH{ch.index + 1} {_si(s.channels[ch.index].volts_per_div, 'V')}/div"
            try:
                text += f"  f {_si(ch.measure('frequency'), 'Hz')}"
            except QuarvexError:
                pass
            data = text.encode()
            g.TextOutA(dc, x + ch.index * 300, y, data, len(data))
        g.SetTextColor(dc, 0xDCDCDC)
        data = (f"{_si(s.time_per_div, 's')}/div  trigger {s.trigger_source} {s.trigger_slope}"
                f"{'' if self.triggered else ' (forced)'}").encode()
        g.TextOutA(dc, x + 600, y, data, len(data))
        if font:
            g.SelectObject(dc, previous)
            g.DeleteObject(font)


def _si(value, unit):
    for scale, prefix in ((1e9, "G"), (1e6, "M"), (1e3, "k"), (1, ""), (1e-3, "m"), (1e-6, "u"),
                          (1e-9, "n")):
        if abs(value) >= scale * 0.9995:
            return f"{value / scale:.4g} {prefix}{unit}"
    return f"{value:.3g} {unit}"


# Analysis over captures (its module uses the helpers above).
from . import _analysis  # noqa: E402
from ._analysis import Acquire, Acquisition, MathData, Statistic, Statistics  # noqa: E402
from ._analysis import clear_reference, load_reference, save_reference  # noqa: E402
