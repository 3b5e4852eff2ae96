"""One channel of a Scope: its settings as properties."""

import weakref

from ._lib import qvx as _qvx
from ._common import _code, _COUPLINGS, _name, _Sealed, _si
from ._errors import _check, QuarvexError, Status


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
