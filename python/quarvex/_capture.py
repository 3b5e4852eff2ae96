"""Captures, their channels' data, measurements and spectra."""

import ctypes
import math
import operator
import weakref
from ctypes import byref, c_double, c_int32, c_uint16
from dataclasses import dataclass
from typing import Dict, List, Optional, Tuple

import numpy as np

from . import _lib
from ._lib import qvx as _qvx
from ._common import _measurement_code, _measurement_text, _Sealed, _si, _window_code, Measurement, MEASUREMENTS, UnresolvedError, WINDOWS
from ._errors import _arg_error, _check, QuarvexError, Status
from ._settings import Settings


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


# Analysis (its module takes the package's helpers, loaded before this one).
from . import _analysis  # noqa: E402
from ._analysis import Acquisition, MathData  # noqa: E402
