"""SCPI synchronisation on the live scope: `*OPC?` and `*WAI` wait for a
`:SINGle` capture, so the waveform read next is the new one; `*OPC` sets the
event register once it is taken; a single that never triggers ends the wait
with -240 and the server goes on; a `:STOP` or `*RST` behind the wait, or
another front end's stop, ends it at once. Raw sockets and pyvisa-py."""
import json
import os
import sys
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_process import LineClient, Serve, wait_for  # noqa: E402

SCOPE = sys.argv.pop(1)
TIME_SCALE = float(os.environ.get("QVX_TEST_TIME_SCALE", "1"))  # 3 under the sanitizers
WAIT = 0.6 * TIME_SCALE  # the server's --scpi-wait

# The simulator's CH2 is 0.5 V DC: a normal-sweep trigger on it at 0.25 V never fires.
NO_TRIGGER = ":TRIG:SOUR CHAN2;:TRIG:LEV 0.25;:TRIG:SWE NORM"


class ScpiSync(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.serve = Serve(SCOPE, "--scpi-wait", "%g" % WAIT)

    @classmethod
    def tearDownClass(cls):
        rc = cls.serve.stop()
        assert rc == 0, (rc, cls.serve.stderr)

    def setUp(self):
        self.scpi = LineClient(self.serve.scpi, timeout=WAIT + 10)
        self.scpi.send("*RST;*CLS;:RUN")
        self.assertEqual(self.scpi.query("*OPC?"), "1")

    def tearDown(self):
        self.scpi.close()

    def page_run_state(self):
        with urllib.request.urlopen("http://127.0.0.1:%d/api/state" % self.serve.http, timeout=10) as r:
            return json.loads(r.read())["run"]

    def y_increment(self, client):
        return float(client.query(":WAV:SOUR CHAN2;:WAV:PRE?").split(",")[7])

    def test_single_then_opc_query_reads_the_new_capture(self):
        # Each single is taken at another CH2 scale while the scope runs; the
        # waveform read after *OPC? must be of that scale, not the last one's.
        for scale in (0.2, 1, 0.5, 2, 0.2, 1):
            start = time.monotonic()
            self.assertEqual(self.scpi.query(":CHAN2:SCAL %g;:SING;*OPC?" % scale), "1")
            self.assertLess(time.monotonic() - start, WAIT, "answered by the capture, not the time-out")
            self.assertEqual(self.scpi.query(":TRIG:STAT?"), "STOP")
            self.assertAlmostEqual(self.y_increment(self.scpi), scale / 32, delta=1e-12, msg=scale)
        self.assertEqual(self.scpi.query(":SYST:ERR?"), '0,"No error"')

    def test_wai_holds_the_following_commands(self):
        # In one line, and over the next lines sent at once behind it.
        pre = self.scpi.query(":CHAN2:SCAL 0.2;:SING;*WAI;:WAV:SOUR CHAN2;:WAV:PRE?").split(",")
        self.assertAlmostEqual(float(pre[7]), 0.2 / 32, delta=1e-12)
        self.scpi.send(":CHAN2:SCAL 0.5;:SING;*WAI")
        self.scpi.send(":WAV:PRE?")
        self.scpi.send(":TRIG:STAT?")
        self.assertAlmostEqual(float(self.scpi.readline().split(",")[7]), 0.5 / 32, delta=1e-12)
        self.assertEqual(self.scpi.readline(), "STOP")

    def test_opc_sets_the_event_register_once_the_capture_is_taken(self):
        self.scpi.send(NO_TRIGGER + ";:SING;*OPC")
        wait_for(lambda: self.page_run_state() == "single", "the single to be armed")
        self.assertEqual(self.scpi.query("*ESR?"), "0")
        self.scpi.send(":TFORce")
        wait_for(lambda: self.scpi.query("*ESR?") == "1", "the Operation Complete event")
        self.assertEqual(self.scpi.query("*ESR?"), "0", "read clears it")
        self.assertEqual(self.scpi.query(":TRIG:STAT?"), "STOP")

    def test_a_single_that_never_triggers_times_out_and_the_server_goes_on(self):
        other = LineClient(self.serve.scpi)
        # A client that leaves while it waits.
        quitter = LineClient(self.serve.scpi)
        quitter.send(NO_TRIGGER + ";:SING;*OPC?")
        quitter.close()
        self.scpi.send(NO_TRIGGER + ";:SING;*OPC?;:WAV:DATA?")
        self.scpi.send(":SYST:ERR?")
        start = time.monotonic()
        # Another connection is served meanwhile, at once.
        for _ in range(5):
            t = time.monotonic()
            self.assertTrue(other.query("*IDN?").startswith("Quarvex,"))
            self.assertLess(time.monotonic() - t, 0.5 * WAIT)
        # The waiting line answers nothing (no "1", no stale waveform); the
        # error says why once the wait is over.
        error = self.scpi.readline()
        waited = time.monotonic() - start
        self.assertTrue(error.startswith('-240,"Hardware error; the single acquisition did not complete'), error)
        self.assertGreater(waited, 0.8 * WAIT)
        self.assertLess(waited, WAIT + 5)
        # The single stays armed until stopped; then nothing is pending.
        self.assertEqual(self.scpi.query(":TRIG:STAT?"), "WAIT")
        self.assertEqual(self.scpi.query(":STOP;*OPC?"), "1")
        self.assertEqual(self.scpi.query(":SYST:ERR?"), '0,"No error"')
        other.close()

    def test_a_stop_ends_the_wait_at_once(self):
        # A :STOP or *RST behind the wait on the same connection, or a stop
        # from another connection.
        for stopper, line in (("same", ":STOP"), ("same", "*RST"), ("other", ":STOP")):
            with self.subTest(stopper=stopper, line=line):
                self.scpi.send("*CLS;:RUN;" + NO_TRIGGER)
                self.scpi.send(":SING;*OPC?")
                start = time.monotonic()
                if stopper == "same":
                    self.scpi.send(line)
                else:
                    wait_for(lambda: self.page_run_state() == "single", "the single to be armed")
                    other = LineClient(self.serve.scpi)
                    other.send(line)
                    other.close()
                self.assertTrue(self.scpi.query(":SYST:ERR?").startswith("-200,"))
                self.assertEqual(self.scpi.query("*OPC?;:SYST:ERR?"), '1;0,"No error"')
                self.assertLess(time.monotonic() - start, 0.8 * WAIT, "ended by the stop, not the time-out")

    def test_pyvisa_single_opc_then_waveform(self):
        try:
            import pyvisa
        except ImportError:
            self.fail("pyvisa is missing: install the Debian packages python3-pyvisa and python3-pyvisa-py")
        rm = pyvisa.ResourceManager("@py")
        scope = rm.open_resource("TCPIP::127.0.0.1::%d::SOCKET" % self.serve.scpi, read_termination="\n",
                                 write_termination="\n", timeout=int((WAIT + 10) * 1000))
        try:
            scope.write(":WAV:SOUR CHAN2;:WAV:FORM BYTE")
            for scale in (0.2, 1, 0.5):
                scope.write(":CHAN2:SCAL %g;:SING" % scale)
                self.assertEqual(scope.query("*OPC?"), "1")
                pre = scope.query_ascii_values(":WAV:PRE?")
                codes = scope.query_binary_values(":WAV:DATA?", datatype="B", header_fmt="ieee",
                                                  expect_termination=True, container=list)
                self.assertEqual(len(codes), int(pre[2]))
                volts = [(c - pre[8] - pre[9]) * pre[7] for c in codes]
                self.assertAlmostEqual(pre[7], scale / 32, delta=1e-12)
                self.assertAlmostEqual(sum(volts) / len(volts), 0.5, delta=scale / 16)
            # A single that never triggers: pyvisa's own time-out, then the error.
            scope.timeout = int(0.3 * WAIT * 1000)
            scope.write(NO_TRIGGER + ";:SING")
            with self.assertRaises(pyvisa.errors.VisaIOError):
                scope.query("*OPC?")
            scope.timeout = int((WAIT + 10) * 1000)
            self.assertTrue(scope.query(":SYST:ERR?").startswith("-240,"))
            self.assertEqual(scope.query(":STOP;*OPC?"), "1")
        finally:
            scope.close()
            rm.close()


if __name__ == "__main__":
    unittest.main()
