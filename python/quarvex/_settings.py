"""The settings of an instrument as plain values."""

from dataclasses import dataclass
from typing import Tuple

from ._common import _COUPLINGS, _name, _SLOPES, _SOURCES, _SWEEPS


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
