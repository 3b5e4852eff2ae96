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

# The package's parts, in the order they build on each other (the
# analysis, history and decoding modules take their helpers from here).
from ._errors import (  # noqa: E402,F401
    _arg_error, _check, _name_list, _NAME_LISTS, _names, QuarvexError, Status, version)
from ._common import (  # noqa: E402,F401
    _BACKENDS, _code, _COUPLINGS, _DEFAULT_CALL_BOUND, _KEEP, _MAX_CALL_BOUND,
    _measurement_code, _measurement_text, _name, _number, _Sealed, _si, _SLOPES, _SOURCES,
    _SWEEPS, _u32, _window_code, DEADLINE_MARGIN, Measurement, MEASUREMENTS, UNITS,
    UnresolvedError, WINDOWS)
from ._devices import (  # noqa: E402,F401
    _list, couplings, Device, devices, record_lengths, time_bases, TimeBase,
    volts_per_div_choices)
from ._settings import (  # noqa: E402,F401
    ChannelSettings, Settings)
from ._channel import (  # noqa: E402,F401
    _PartOfScope, Channel)
from ._trigger import Trigger  # noqa: E402
from ._scope import (  # noqa: E402,F401
    open, Scope)
from ._capture import (  # noqa: E402,F401
    _check_points, _PEAK_FOUND, _PEAK_UNRESOLVED, _waveform, Capture, ChannelData, measure,
    Spectrum)

# Analysis over captures (its module uses the helpers above).
from . import _analysis  # noqa: E402
from ._analysis import Acquire, Acquisition, MathData, Statistic, Statistics  # noqa: E402
from ._analysis import clear_reference, load_reference, save_reference  # noqa: E402
