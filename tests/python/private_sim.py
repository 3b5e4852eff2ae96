"""qvx-sim in a private device directory, through the shared launcher's C calls.

QVX_SIM names the simulator and QVX_SIM_LAUNCHER the launcher's shared
library (libqvx_sim_launch.so). While a PrivateSim runs, QVX_DEVICE_DIR
names its directory: the launcher sets it in the C environment the libraries
read, and os.environ (which child processes started with env=os.environ
copy) follows.
"""

import ctypes
import os
import signal

_lib = None


def _launcher():
    global _lib
    if _lib is None:
        lib = ctypes.CDLL(os.environ["QVX_SIM_LAUNCHER"])
        lib.qvx_sim_start.restype = ctypes.c_void_p
        lib.qvx_sim_start.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_char_p), ctypes.c_int,
                                      ctypes.c_int, ctypes.c_int, ctypes.c_char_p, ctypes.c_size_t]
        lib.qvx_sim_dir.restype = ctypes.c_char_p
        lib.qvx_sim_dir.argtypes = [ctypes.c_void_p]
        lib.qvx_sim_stop.restype = ctypes.c_int
        lib.qvx_sim_stop.argtypes = [ctypes.c_void_p, ctypes.c_int]
        lib.qvx_sim_close.restype = None
        lib.qvx_sim_close.argtypes = [ctypes.c_void_p]
        _lib = lib
    return _lib


class PrivateSim:
    """qvx-sim serving the instruments that `args` name, `instruments` of them."""

    def __init__(self, *args, instruments=1):
        lib = _launcher()
        words = (ctypes.c_char_p * max(1, len(args)))(*[a.encode() for a in args])
        why = ctypes.create_string_buffer(512)
        self._handle = lib.qvx_sim_start(os.environ["QVX_SIM"].encode(), words, len(args),
                                         instruments, 0, why, len(why))
        if not self._handle:
            raise RuntimeError(f"qvx-sim did not start: {why.value.decode(errors='replace')}")
        self.dir = lib.qvx_sim_dir(self._handle).decode()
        self._old_dir = os.environ.get("QVX_DEVICE_DIR")
        os.environ["QVX_DEVICE_DIR"] = self.dir

    def stop(self, sig=signal.SIGTERM):
        """Ends the simulator with `sig` (SIGKILL leaves its socket behind); its exit status."""
        if not self._handle:
            return None
        return _launcher().qvx_sim_stop(self._handle, int(sig))

    def close(self):
        """Stops the simulator and removes its directory."""
        if self._handle:
            _launcher().qvx_sim_close(self._handle)
            self._handle = None
            if self._old_dir is None:
                os.environ.pop("QVX_DEVICE_DIR", None)
            else:
                os.environ["QVX_DEVICE_DIR"] = self._old_dir
