"""The shared libraries behind the package, loaded with ctypes.

Lookup order for each library: the directories in $QVX_LIB_DIR (separated by
os.pathsep), then the directories recorded when the package was built or
installed (``_location.py``: the build tree, the install prefix, or the build
trees next to the source that pip installed from), then the system's library
search path, then the library folders of the usual prefixes (/usr/local and
the interpreter's), which hold an installed libqvx before ldconfig has run.
"""

import ctypes
import os
import sys
import sysconfig
from ctypes import (POINTER, Structure, c_char, c_char_p, c_double, c_int, c_int32, c_size_t,
                    c_uint8, c_uint16, c_uint32, c_uint64, c_void_p)

__all__ = ["qvx", "pelorin", "gdi", "lib_dirs"]


def lib_dirs():
    """Directories searched before the system's library path."""
    dirs = []
    env = os.environ.get("QVX_LIB_DIR")
    if env:
        dirs += [d for d in env.split(os.pathsep) if d]
    try:
        from . import _location
        dirs += list(_location.LIB_DIRS)
    except ImportError:
        pass
    return dirs


def prefix_lib_dirs():
    """Library folders of an install under /usr/local or the interpreter's prefix."""
    multiarch = sysconfig.get_config_var("MULTIARCH") or ""
    dirs = []
    for prefix in ("/usr/local", sys.base_prefix, sys.prefix):
        for sub in ("lib", os.path.join("lib", multiarch) if multiarch else None, "lib64"):
            if sub and os.path.join(prefix, sub) not in dirs:
                dirs.append(os.path.join(prefix, sub))
    return dirs


def _load(soname):
    for d in lib_dirs():
        path = os.path.join(d, soname)
        if os.path.exists(path):
            return ctypes.CDLL(path)
    try:
        return ctypes.CDLL(soname)
    except OSError as e:
        reason = e
    for d in prefix_lib_dirs():
        path = os.path.join(d, soname)
        if os.path.exists(path):
            return ctypes.CDLL(path)
    raise OSError(
        f"{soname} not found: set QVX_LIB_DIR to the directory that holds it, "
        f"or install the Quarvex libraries ({reason})") from None


# The libraries libqvx depends on come first, from the same directories, so
# that every later load (libqvx's own) finds these copies by their names.
_quarvex = _load("libQuarvex.so.1")
gdi = _load("libQvxGdi.so.1")
pelorin = _load("libPelorin.so.1")
qvx = _load("libqvx.so.1")


# ---- records of qvx.h ----

class ChannelSettings(Structure):
    _fields_ = [("enabled", c_int32), ("coupling", c_int32),
                ("volts_per_div", c_double), ("offset", c_double)]


class Settings(Structure):
    _fields_ = [("channel", ChannelSettings * 2), ("time_per_div", c_double),
                ("record_length", c_uint32), ("trigger_source", c_int32),
                ("trigger_slope", c_int32), ("sweep_mode", c_int32),
                ("trigger_level", c_double), ("trigger_position", c_double)]


class DeviceInfo(Structure):
    _fields_ = [("index", c_uint32), ("present", c_int32), ("backend", c_int32),
                ("packet_size", c_uint32), ("status", c_int32), ("name", c_char * 16),
                ("path", c_char * 256), ("detail", c_char * 256)]


class TimeBase(Structure):
    _fields_ = [("time_per_div", c_double), ("sample_rate", c_double),
                ("sample_rate_single", c_double)]


class CaptureData(Structure):
    _fields_ = [("length", c_uint32), ("reserved0", c_uint32),
                ("codes", POINTER(c_uint16) * 2), ("volts", POINTER(c_double) * 2),
                ("x0", c_double), ("dx", c_double), ("triggered", c_int32),
                ("reserved1", c_int32), ("settings", Settings)]


class SpectrumInfo(Structure):
    _fields_ = [("bin_hz", c_double), ("rbw_hz", c_double), ("peak_hz", c_double),
                ("peak_dbv", c_double), ("peak_bin", c_uint32), ("peak_found", c_int32)]


class Waveform(Structure):
    _fields_ = [("volts", POINTER(c_double)), ("count", c_size_t), ("dx", c_double),
                ("clip_low", c_double), ("clip_high", c_double)]


class Acquisition(Structure):
    _fields_ = [("type", c_int32), ("count", c_uint32), ("acquired", c_uint32), ("reserved", c_uint32)]


class Statistic(Structure):
    _fields_ = [("current", c_double), ("mean", c_double), ("minimum", c_double),
                ("maximum", c_double), ("stddev", c_double), ("count", c_uint64),
                ("left_out", c_uint64), ("current_status", c_int32), ("reserved", c_int32)]


class Setup(Structure):
    _fields_ = [("settings", Settings), ("acquire_type", c_int32), ("acquire_count", c_uint32),
                ("meas_window", c_int32), ("math_op", c_int32), ("probe", c_double * 2)]


# ---- records of pelorin.h ----

class ScreenFrame(Structure):
    _fields_ = [("Width", c_uint16), ("Height", c_uint16), ("Left", c_uint16),
                ("Right", c_uint16), ("Top", c_uint16), ("Bottom", c_uint16)]


class TraceColor(Structure):
    _fields_ = [("Red", c_uint16), ("Green", c_uint16), ("Blue", c_uint16)]


# The same sizes as the C headers check.
for _record, _size in ((ChannelSettings, 24), (Settings, 88), (DeviceInfo, 548),
                       (TimeBase, 24), (CaptureData, 152), (Waveform, 40), (SpectrumInfo, 40),
                       (Acquisition, 16), (Statistic, 64), (Setup, 120),
                       (ScreenFrame, 12), (TraceColor, 6)):
    if ctypes.sizeof(_record) != _size:
        raise ImportError(f"{_record.__name__} is {ctypes.sizeof(_record)} bytes, not {_size}")

Scope_p = c_void_p
Capture_p = POINTER(CaptureData)


def _proto(lib, name, restype, *argtypes):
    fn = getattr(lib, name)
    fn.restype = restype
    fn.argtypes = list(argtypes)


_proto(qvx, "qvx_strerror", c_char_p, c_int)
_proto(qvx, "qvx_last_error_detail", c_char_p)
_proto(qvx, "qvx_version", c_char_p)
_proto(qvx, "qvx_list_devices", c_int, POINTER(DeviceInfo), c_size_t, POINTER(c_size_t))
_proto(qvx, "qvx_list_volts_per_div", c_int, POINTER(c_double), c_size_t, POINTER(c_size_t))
_proto(qvx, "qvx_list_time_bases", c_int, POINTER(TimeBase), c_size_t, POINTER(c_size_t))
_proto(qvx, "qvx_list_couplings", c_int, POINTER(c_int32), c_size_t, POINTER(c_size_t))
_proto(qvx, "qvx_list_record_lengths", c_int, POINTER(c_uint32), c_size_t, POINTER(c_size_t))
_proto(qvx, "qvx_open", c_int, c_uint32, POINTER(Scope_p))
_proto(qvx, "qvx_close", None, Scope_p)
_proto(qvx, "qvx_index", c_int, Scope_p, POINTER(c_uint32))
_proto(qvx, "qvx_set_call_bound", c_int, Scope_p, c_uint32)
_proto(qvx, "qvx_get_settings", c_int, Scope_p, POINTER(Settings))
_proto(qvx, "qvx_set_settings", c_int, Scope_p, POINTER(Settings))
_proto(qvx, "qvx_set_channel_enabled", c_int, Scope_p, c_uint32, c_int32)
_proto(qvx, "qvx_set_volts_per_div", c_int, Scope_p, c_uint32, c_double)
_proto(qvx, "qvx_set_coupling", c_int, Scope_p, c_uint32, c_int32)
_proto(qvx, "qvx_set_offset", c_int, Scope_p, c_uint32, c_double)
_proto(qvx, "qvx_set_time_per_div", c_int, Scope_p, c_double)
_proto(qvx, "qvx_set_record_length", c_int, Scope_p, c_uint32)
_proto(qvx, "qvx_set_trigger", c_int, Scope_p, c_int32, c_int32, c_double, c_double)
_proto(qvx, "qvx_set_sweep_mode", c_int, Scope_p, c_int32)
_proto(qvx, "qvx_apply", c_int, Scope_p)
_proto(qvx, "qvx_autoset", c_int, Scope_p)
_proto(qvx, "qvx_autoset_signal", c_int, Scope_p, c_uint32, POINTER(c_int32))
_proto(qvx, "qvx_capture", c_int, Scope_p, c_uint32, POINTER(Capture_p))
_proto(qvx, "qvx_capture_free", None, Capture_p)
_proto(qvx, "qvx_capture_from_codes", c_int, POINTER(Settings), POINTER(c_void_p), c_uint32, c_int32,
       POINTER(Capture_p))
_proto(qvx, "qvx_default_settings", c_int, POINTER(Settings))
_proto(qvx, "qvx_time_axis", c_int, POINTER(Settings), POINTER(c_double), POINTER(c_double))
_proto(qvx, "qvx_display_points", c_int, Capture_p, c_uint32, POINTER(c_uint16))
_proto(qvx, "qvx_spectrum", c_int, Capture_p, c_uint32, c_int32, c_uint32, POINTER(c_double),
       POINTER(c_double))
_proto(qvx, "qvx_measure", c_int, POINTER(Waveform), c_int32, POINTER(c_double))
_proto(qvx, "qvx_capture_waveform", c_int, Capture_p, c_uint32, POINTER(Waveform))
_proto(qvx, "qvx_measure_all", c_int, POINTER(Waveform), c_size_t, POINTER(c_double), POINTER(c_int32))
_proto(qvx, "qvx_logic_levels", c_int, POINTER(Waveform), c_double, c_double, POINTER(c_uint8),
       POINTER(c_double), POINTER(c_double))
_proto(qvx, "qvx_measure_capture", c_int, Capture_p, c_uint32, c_int32, POINTER(c_double))
_proto(qvx, "qvx_measurement_name", c_char_p, c_int32)
_proto(qvx, "qvx_measurement_unit", c_char_p, c_int32)
_proto(qvx, "qvx_format_measurement", c_int, POINTER(Waveform), c_int32, c_int32, c_double, c_char_p, c_size_t)
MEASUREMENT_TEXT = 32  # QVX_MEASUREMENT_TEXT
_proto(qvx, "qvx_measurement_from_name", c_int, c_char_p, POINTER(c_int32))
_proto(qvx, "qvx_spectrum_dbv", c_int, Capture_p, c_uint32, c_int32, c_uint32, POINTER(c_double),
       POINTER(SpectrumInfo))
_proto(qvx, "qvx_spectrum_bin_hz", c_int, Capture_p, c_uint32, POINTER(c_double))
_proto(qvx, "qvx_window_name", c_char_p, c_int32)
_proto(qvx, "qvx_window_from_name", c_int, c_char_p, POINTER(c_int32))
_proto(qvx, "qvx_name", c_char_p, c_int32, c_int32)
_proto(qvx, "qvx_name_list_name", c_char_p, c_int32)

# Analysis: acquisition type, measurement window, math, statistics.
Statistics_p = c_void_p
_proto(qvx, "qvx_set_acquisition", c_int, Scope_p, c_int32, c_uint32)
_proto(qvx, "qvx_get_acquisition", c_int, Scope_p, POINTER(c_int32), POINTER(c_uint32))
_proto(qvx, "qvx_restart_acquisition", c_int, Scope_p)
_proto(qvx, "qvx_capture_acquisition", c_int, Capture_p, POINTER(Acquisition))
_proto(qvx, "qvx_capture_envelope_min", c_int, Capture_p, c_uint32, POINTER(POINTER(c_double)),
       POINTER(POINTER(c_uint16)))
_proto(qvx, "qvx_meas_window_range", c_int, Capture_p, c_int32, POINTER(c_size_t), POINTER(c_size_t))
_proto(qvx, "qvx_capture_window_waveform", c_int, Capture_p, c_uint32, c_int32, POINTER(Waveform))
_proto(qvx, "qvx_capture_math", c_int, Capture_p, c_int32, POINTER(c_double), c_size_t, POINTER(Waveform))
_proto(qvx, "qvx_statistics_new", c_int, POINTER(Statistics_p))
_proto(qvx, "qvx_statistics_free", None, Statistics_p)
_proto(qvx, "qvx_statistics_add", c_int, Statistics_p, Capture_p, c_int32, c_int32)
_proto(qvx, "qvx_statistics_reset", c_int, Statistics_p)
_proto(qvx, "qvx_statistics_get", c_int, Statistics_p, c_int32, c_int32, POINTER(Statistic))

_proto(qvx, "qvx_setup_save", c_int, c_uint32, POINTER(Setup))
_proto(qvx, "qvx_setup_recall", c_int, c_uint32, POINTER(Setup))
_proto(qvx, "qvx_setup_write_file", c_int, c_char_p, POINTER(Setup))
_proto(qvx, "qvx_setup_read_file", c_int, c_char_p, POINTER(Setup))
_proto(qvx, "qvx_reference_save", c_int, c_uint32, Capture_p, c_int32, c_int32)
_proto(qvx, "qvx_reference_load", c_int, c_uint32, POINTER(Capture_p), POINTER(c_int32))
_proto(qvx, "qvx_reference_clear", c_int, c_uint32)

# The drawing layer and the SDK's screen drawing.
HDC = c_void_p
HGDIOBJ = c_void_p
_proto(gdi, "qvxgdi_create_image", HDC, c_int32, c_int32, c_uint32)
_proto(gdi, "qvxgdi_save_png", c_int, HDC, c_char_p)
_proto(gdi, "qvxgdi_destroy", None, HDC)
_proto(gdi, "CreateFontA", HGDIOBJ, c_int32, c_int32, c_int32, c_int32, c_int32, c_uint32,
       c_uint32, c_uint32, c_uint32, c_uint32, c_uint32, c_uint32, c_uint32, c_char_p)
_proto(gdi, "SelectObject", HGDIOBJ, HDC, HGDIOBJ)
_proto(gdi, "DeleteObject", c_int32, HGDIOBJ)
_proto(gdi, "SetTextColor", c_uint32, HDC, c_uint32)
_proto(gdi, "SetBkMode", c_int32, HDC, c_int32)
_proto(gdi, "TextOutA", c_int32, HDC, c_int32, c_int32, c_char_p, c_int32)
_proto(pelorin, "sdMainPanelDrawGrid", c_uint16, HDC, POINTER(ScreenFrame))
_proto(pelorin, "sdDisplayData", c_uint16, HDC, POINTER(ScreenFrame), c_uint32, POINTER(c_uint16),
       POINTER(TraceColor))
