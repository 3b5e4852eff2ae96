"""Protocol decoding of a capture with libsigrokdecode's decoders, run in
the helper program qvx-decode (a separate program: it links the GPL
libsigrokdecode). The pipe protocol is described in common/decode_proto."""

import json
import os
import select
import shutil
import struct
import subprocess
import time
from ctypes import POINTER, byref, c_double, c_uint8
from dataclasses import dataclass
from typing import Dict, List, Optional

import numpy as np

from . import _lib
from ._lib import qvx as _qvx

__all__ = ["Annotation", "Decoded", "DecodeError", "Decoder", "decode", "decoders", "find_decode_helper",
           "logic_levels"]

_MAX_FRAME = 64 << 20


class DecodeError(Exception):
    """A decoder that is not installed, refused its options or channels, or
    failed on the capture ("decoder uart failed: ..."). `result` holds what
    was decoded before a failure (None when nothing ran)."""

    def __init__(self, message, result=None):
        super().__init__(message)
        self.result = result


@dataclass(frozen=True)
class Annotation:
    start: float          # seconds from the trigger
    end: float
    decoder: str          # decoder id ("uart", "i2c", ...)
    annotation_class: str  # the decoder's annotation class ("rx-data", ...)
    row: str              # the decoder's annotation row ("" when it has none)
    text: str
    start_sample: int
    end_sample: int


@dataclass(frozen=True)
class Decoded:
    annotations: List[Annotation]
    first_sample: int     # where decoding began (the first idle gap); -1: nowhere
    note: str             # why nothing was decoded, and the like ("" when all went well)
    thresholds: Dict[str, float]  # decoder channel -> the threshold used, volts


def find_decode_helper() -> Optional[str]:
    """$QVX_DECODE, the build tree's qvx-decode, or the first on PATH."""
    env = os.environ.get("QVX_DECODE")
    if env:
        return env
    try:
        from . import _location
        built = getattr(_location, "DECODE_HELPER", None)
        if built and os.access(built, os.X_OK):
            return built
    except ImportError:
        pass
    return shutil.which("qvx-decode")


def logic_levels(volts, dx=1e-6, threshold=None, hysteresis=None):
    """(0/1 uint8 array, threshold, hysteresis) of a record crossing a
    threshold with hysteresis, by default halfway between its base and top
    levels with 10 % of that swing (qvx_logic_levels)."""
    v = np.ascontiguousarray(volts, dtype=np.float64)
    w = _lib.Waveform(v.ctypes.data_as(POINTER(c_double)), v.size, float(dx), -np.inf, np.inf)
    out = np.zeros(v.size, dtype=np.uint8)
    t, h = c_double(), c_double()
    status = _qvx.qvx_logic_levels(byref(w), float("nan") if threshold is None else float(threshold),
                                   float("nan") if hysteresis is None else float(hysteresis),
                                   out.ctypes.data_as(POINTER(c_uint8)), byref(t), byref(h))
    if status != 0:
        raise DecodeError(f"cannot turn the record into logic levels: {_qvx.qvx_last_error_detail().decode()}")
    return out, t.value, h.value


class _Helper:
    """One qvx-decode process; every answer is waited for at most `timeout` s."""

    def __init__(self, program, timeout):
        self.timeout = timeout
        self.proc = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        for f in (self.proc.stdin, self.proc.stdout):
            try:
                f.close()
            except OSError:
                pass

    def ask(self, kind, payload, what):
        self.proc.stdin.write(struct.pack("<IB", len(payload) + 1, ord(kind)) + payload)
        self.proc.stdin.flush()
        head = self._read(5, what)
        length, answer = struct.unpack("<IB", head)
        if not 1 <= length <= _MAX_FRAME:
            raise DecodeError(f"{what} failed: the helper answered a frame of {length} bytes")
        return chr(answer), self._read(length - 1, what)

    def _read(self, n, what):
        deadline = time.monotonic() + self.timeout
        out = bytearray()
        fd = self.proc.stdout.fileno()
        while len(out) < n:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                self.close()
                raise DecodeError(f"{what} failed: no answer within {self.timeout:g} s")
            chunk = os.read(fd, n - len(out))
            if not chunk:
                self.close()
                raise DecodeError(f"{what} failed: the decoder helper ended")
            out += chunk
        return bytes(out)


def decoders(helper=None, timeout=30.0) -> list:
    """Every installed decoder with its channels, options (with defaults),
    annotation classes and rows, as libsigrokdecode describes them."""
    program = helper or find_decode_helper()
    if not program:
        raise DecodeError("no qvx-decode was found: set QVX_DECODE or put it on PATH")
    h = _Helper(program, timeout)
    try:
        kind, payload = h.ask("L", b"", "listing the decoders")
        return json.loads(payload.decode())
    finally:
        h.close()


def _setup_text(decoder, channels, options, stack, stack_options):
    lines = [f"decoder {decoder}"]
    lines += [f"channel {k} {v}" for k, v in channels.items()]
    lines += [f"option {k} {v}" for k, v in (options or {}).items()]
    if stack:
        lines.append(f"stack {stack}")
    lines += [f"stack-option {k} {v}" for k, v in (stack_options or {}).items()]
    for line in lines:
        if "\n" in line:
            raise DecodeError(f"a setting holds a line break: {line!r}")
    return ("\n".join(lines) + "\n").encode()


def _parse_result(payload):
    at = 0

    def take(fmt):
        nonlocal at
        v = struct.unpack_from(fmt, payload, at)
        at += struct.calcsize(fmt)
        return v[0]

    def text():
        nonlocal at
        n = take("<I")
        s = payload[at:at + n].decode("utf-8", "replace")
        at += n
        return s

    first = take("<q")
    error, note = text(), text()
    items = []
    for _ in range(take("<I")):
        start, end = take("<Q"), take("<Q")
        items.append((start, end, text(), text(), text(), text()))
    return first, error, note, items


class Decoder:
    """One decoder stack in its own qvx-decode process, for many captures:
    `decoder` (any installed id) with its `options` ({"baudrate": 9600});
    `channels` maps the decoder's channels to capture channels (0 for CH1,
    1 for CH2; by default its required channels, then its optional ones,
    onto CH1 and CH2 in order); `stack` a decoder on top (i2c then
    "eeprom24xx") with its `stack_options`. Every answer is waited for at
    most `timeout` seconds; a helper that misses it is stopped and the next
    decode() starts a fresh one. Raises DecodeError for an unknown decoder
    or bad options or channels."""

    def __init__(self, decoder: str, options: Optional[dict] = None, channels: Optional[dict] = None,
                 stack: Optional[str] = None, stack_options: Optional[dict] = None,
                 timeout: float = 10.0, helper: Optional[str] = None):
        self.decoder = decoder
        self._program = helper or find_decode_helper()
        if not self._program:
            raise DecodeError("no qvx-decode was found: set QVX_DECODE or put it on PATH")
        self._timeout = timeout
        self._helper = None
        self._start()
        if channels is None:
            kind, payload = self._helper.ask("L", b"", "listing the decoders")
            meta = {d["id"]: d for d in json.loads(payload.decode())}
            if decoder not in meta:
                self.close()
                raise DecodeError(f"decoder {decoder} failed: no such decoder is installed")
            ids = [c["id"] for c in meta[decoder]["channels"] + meta[decoder]["optional_channels"]]
            channels = dict(zip(ids, (0, 1)))
        self.channels = dict(channels)
        self._sources = sorted(set(self.channels.values()))
        if any(s not in (0, 1) for s in self._sources):
            self.close()
            raise DecodeError(f"decoder {decoder} failed: channels are 0 (CH1) and 1 (CH2), not {self._sources}")
        # Logic channel k of the samples is capture channel _sources[k].
        self._logic = {s: k for k, s in enumerate(self._sources)}
        self._setup = _setup_text(decoder, {c: self._logic[s] for c, s in self.channels.items()},
                                  options, stack, stack_options)
        self._configure()

    def _start(self):
        self._helper = _Helper(self._program, self._timeout)

    def _configure(self):
        try:
            kind, payload = self._helper.ask("S", self._setup, f"decoder {self.decoder}")
        except DecodeError:
            self.close()
            raise
        if kind != "k":
            self.close()
            raise DecodeError(payload.decode("utf-8", "replace"))

    def close(self):
        if self._helper:
            self._helper.close()
            self._helper = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def decode(self, capture, thresholds: Optional[dict] = None) -> Decoded:
        """Decodes one capture afresh from its first idle gap. `thresholds`
        maps capture channels to the volts where the logic level changes (by
        default halfway between the record's base and top levels, hysteresis
        10 % of that swing). Raises DecodeError when the decoder fails on it
        or does not answer in time (its result then holds what came before)."""
        for s in self._sources:
            if capture.channels[s] is None:
                raise DecodeError(f"decoder {self.decoder} failed: CH{s + 1} was not captured")
        if self._helper is None:
            self._start()
            self._configure()
        samples = np.zeros(capture.length, dtype=np.uint8)
        used = {}
        for s, k in self._logic.items():
            bits, used[s], _ = logic_levels(capture.channels[s].volts, capture.dx, (thresholds or {}).get(s))
            samples |= bits << k
        request = struct.pack("<dI", 1.0 / capture.dx, samples.size) + samples.tobytes()
        try:
            kind, payload = self._helper.ask("D", request, f"decoder {self.decoder}")
        except DecodeError:
            self._helper = None  # stopped; the next capture starts a fresh one
            raise
        first, error, note, items = _parse_result(payload)
        result = Decoded(
            [Annotation(capture.x0 + a * capture.dx, capture.x0 + b * capture.dx, d, c, r, t, a, b)
             for a, b, d, c, r, t in items],
            first, note, {c: used[s] for c, s in self.channels.items()})
        if error:
            raise DecodeError(error, result)
        return result


def decode(capture, decoder: str, options: Optional[dict] = None, channels: Optional[dict] = None,
           stack: Optional[str] = None, stack_options: Optional[dict] = None,
           thresholds: Optional[dict] = None, timeout: float = 10.0, helper: Optional[str] = None) -> Decoded:
    """Decodes one capture with a Decoder made for it (see Decoder for the
    arguments), from the capture's first idle gap."""
    with Decoder(decoder, options, channels, stack, stack_options, timeout, helper) as d:
        return d.decode(capture, thresholds)
