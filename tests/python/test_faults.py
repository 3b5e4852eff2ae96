"""The quarvex package against an instrument that misbehaves at one request.

QVX_FAULT_SERVER names the in-process fault server (libqvx_fault_server_c.so,
loaded with ctypes): it answers as the simulated instrument until it is told
to drop, stall, cut short, oversize or garble the reply to request k, or to
refuse it. Every step of a device list, an open, an apply and a capture, and
a spread of steps through an autoset, with every fault, must raise the
QuarvexError that names the fault (GONE for a silent or vanished instrument,
IO for a failed transfer) within the call's deadline, never return a capture,
and leave no descriptor, thread or connection behind. The short time limits
come through the call bound and the capture's own time-out.
"""

import ctypes
import os
import time
import unittest

import quarvex
from quarvex import Status

TIME_SCALE = float(os.environ.get("QVX_TEST_TIME_SCALE", "1"))  # the build's factor (3 under the sanitizers)
BOUND = 0.3 * TIME_SCALE           # s: open, list (per index), apply
AUTOSET_BOUND = 3.0 * TIME_SCALE   # s: autoset's trials take their time
CAPTURE_TIMEOUT = 0.1  # s
SLACK = 0.4           # s beyond a deadline: a loaded 2-core machine

FAULTS = {  # fault -> the status it must give
    "Drop": Status.GONE, "Stall": Status.GONE, "ShortHeader": Status.GONE, "ShortData": Status.GONE,
    "Oversized": Status.IO, "HugeLength": Status.IO, "BadFlag": Status.IO, "Garbage": Status.IO,
    "Refuse": Status.IO,
}


def _server_lib():
    lib = ctypes.CDLL(os.environ["QVX_FAULT_SERVER"])
    lib.qvx_fault_start.restype = ctypes.c_void_p
    lib.qvx_fault_start.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    lib.qvx_fault_dir.restype = ctypes.c_char_p
    lib.qvx_fault_dir.argtypes = [ctypes.c_void_p]
    lib.qvx_fault_arm.restype = ctypes.c_int
    lib.qvx_fault_arm.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    lib.qvx_fault_reset.argtypes = [ctypes.c_void_p]
    lib.qvx_fault_steps.restype = ctypes.c_int
    lib.qvx_fault_steps.argtypes = [ctypes.c_void_p]
    lib.qvx_fault_wait_idle.restype = ctypes.c_int
    lib.qvx_fault_wait_idle.argtypes = [ctypes.c_void_p, ctypes.c_int]
    lib.qvx_fault_stop.argtypes = [ctypes.c_void_p]
    return lib


def census():
    return len(os.listdir("/proc/self/fd")), len(os.listdir("/proc/self/task"))


def spread(n, count):
    if count <= 0 or count >= n:
        return list(range(n))
    return sorted({i * (n - 1) // (count - 1) for i in range(count)})


class FaultMatrix(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lib = _server_lib()
        cls.server = cls.lib.qvx_fault_start(b"sine:50k:3", b"square:20k:1.5")
        if not cls.server:
            raise RuntimeError("the fault server did not start")
        # The process's bound (open, list) through the C call; the package
        # sets a Scope's bound itself.
        quarvex._lib.qvx.qvx_set_call_bound(None, int(BOUND * 1000))

    @classmethod
    def tearDownClass(cls):
        quarvex._lib.qvx.qvx_set_call_bound(None, 5000)
        cls.lib.qvx_fault_stop(cls.server)

    def open_fast(self, bound=BOUND):
        scope = quarvex.open(0)
        scope.call_bound = bound
        scope.time_per_div = 10e-6
        return scope

    # ---- the calls: each returns what it handed out (a capture, a handle, a present entry) ----

    def call_list(self, _):
        d = quarvex.devices()[0]
        if d.status != Status.OK:
            raise quarvex.QuarvexError(d.status, d.detail)
        return d if d.present else None

    def call_open(self, _):
        scope = quarvex.open(0)
        scope.close()
        return scope

    def call_apply(self, scope):
        scope.apply()

    def call_capture(self, scope):
        return scope.capture(timeout=CAPTURE_TIMEOUT)

    def call_autoset(self, scope):
        scope.autoset()

    def prologue_apply(self):
        return self.open_fast()

    def prologue_capture(self):
        scope = self.open_fast()
        scope.apply()
        return scope

    def prologue_autoset(self):
        scope = self.open_fast(AUTOSET_BOUND)
        scope.ch2.enabled = False  # half the trials, each with its real 50 ms wait
        return scope

    def run_once(self, call, prologue, fault, step):
        self.lib.qvx_fault_reset(self.server)
        scope = prologue() if prologue else None
        self.assertTrue(self.lib.qvx_fault_arm(self.server, fault.encode(), step))
        start = time.monotonic()
        try:
            result, status = call(scope), Status.OK
        except quarvex.QuarvexError as e:
            result, status = None, e.status
        elapsed = time.monotonic() - start
        steps = self.lib.qvx_fault_steps(self.server)
        if scope is not None:
            scope.close()
        self.assertTrue(self.lib.qvx_fault_wait_idle(self.server, 5000), "a connection stayed open")
        return status, result, elapsed, steps

    def matrix(self, name, budget, prologue=None, steps_spread=0, stall_spread=0):
        call = getattr(self, "call_" + name)
        self.run_once(call, prologue, "None", -1)  # settles what is set up once
        baseline = census()
        status, _, _, n = self.run_once(call, prologue, "None", -1)
        self.assertEqual(status, Status.OK, f"{name}: the clean run failed")
        self.assertGreater(n, 0)
        stalls = set(spread(n, stall_spread))
        worst = 0.0
        for k in spread(n, steps_spread):
            for fault, want in FAULTS.items():
                if fault == "Stall" and k not in stalls:
                    continue
                with self.subTest(call=name, fault=fault, step=k):
                    status, result, elapsed, _ = self.run_once(call, prologue, fault, k)
                    self.assertEqual(status, want)
                    self.assertIsNone(result, "a result was handed out with the failure")
                    self.assertLessEqual(elapsed, budget + SLACK)
                    if fault == "Stall":
                        worst = max(worst, elapsed)
        self.assertEqual(census(), baseline, "a descriptor or thread was left behind")
        print(f"[ figures  ] python {name}: {n} steps, hung instrument worst case {worst * 1000:.0f} ms "
              f"(deadline {budget * 1000:.0f} ms)")

    def test_device_list(self):
        self.matrix("list", BOUND)

    def test_open(self):
        self.matrix("open", BOUND)

    def test_apply(self):
        self.matrix("apply", BOUND, self.prologue_apply, stall_spread=6)

    def test_capture(self):
        self.matrix("capture", CAPTURE_TIMEOUT + quarvex.DEADLINE_MARGIN, self.prologue_capture, stall_spread=6)

    def test_autoset(self):
        self.matrix("autoset", AUTOSET_BOUND, self.prologue_autoset, steps_spread=3, stall_spread=2)


if __name__ == "__main__":
    unittest.main()
