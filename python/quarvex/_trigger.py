"""The trigger of a Scope."""


from ._lib import qvx as _qvx
from ._channel import _PartOfScope
from ._common import _code, _KEEP, _name, _number, _si, _SLOPES, _SOURCES
from ._errors import _check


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
