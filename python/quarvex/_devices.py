"""The instruments present and what they can do (the device list)."""

from ctypes import byref, c_double, c_int32, c_size_t, c_uint32
from dataclasses import dataclass
from typing import List, Optional

from . import _lib
from ._lib import qvx as _qvx
from ._common import _BACKENDS, _COUPLINGS, _name
from ._errors import _check, Status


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
