"""What the rest of the package shares: the names of the enumerations, the
measurement type, and the checks and conversions of arguments."""

import ctypes
import numbers
import operator
from ctypes import byref, c_int32

from . import _lib
from ._lib import qvx as _qvx
from ._errors import _arg_error, _check, _name_list, _names, QuarvexError, Status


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



def _si(value, unit):
    for scale, prefix in ((1e9, "G"), (1e6, "M"), (1e3, "k"), (1, ""), (1e-3, "m"), (1e-6, "u"),
                          (1e-9, "n")):
        if abs(value) >= scale * 0.9995:
            return f"{value / scale:.4g} {prefix}{unit}"
    return f"{value:.3g} {unit}"
