"""The analysis commands on the live scope over SCPI: acquisition type and
count with their range errors, averaged volts unrounded, the envelope's two
edges, statistics counting every capture, math against the channels, the
sources that are off or empty (-221), and the measurement window at
1 us/div."""
import os
import shutil
import sys
import tempfile
import unittest

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_process import LineClient, Serve  # noqa: E402

SCOPE = sys.argv.pop(1)


def block_values(reply):
    """The volts of a definite-length ASCii block."""
    assert reply.startswith("#"), reply[:20]
    digits = int(reply[1])
    length = int(reply[2:2 + digits])
    body = reply[2 + digits:]
    assert len(body) == length, (len(body), length)
    return np.array([float(x) for x in body.split(",")])


class ScpiAnalysis(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.serve = Serve(SCOPE, sim_ch1="sine:5k:2", sim_ch2="triangle:2k:1")

    @classmethod
    def tearDownClass(cls):
        rc = cls.serve.stop()
        assert rc == 0, (rc, cls.serve.stderr)

    def setUp(self):
        self.scpi = LineClient(self.serve.scpi, timeout=15)
        self.scpi.send("*RST;*CLS;:TIM:SCAL 100us;:CHAN1:SCAL 0.5;:CHAN2:SCAL 0.5;:CHAN1:OFFS 0;:CHAN2:OFFS 0")
        self.assertEqual(self.scpi.query("*OPC?"), "1")

    def tearDown(self):
        self.scpi.close()

    def errors(self):
        out = []
        while not (e := self.scpi.query(":SYST:ERR?")).startswith("0,"):
            out.append(int(e.split(",")[0]))
        return out

    def singles(self, n):
        for _ in range(n):
            self.assertEqual(self.scpi.query(":SING;*OPC?"), "1")

    def test_acquisition_type_and_count_with_their_errors(self):
        q = self.scpi.query
        self.assertEqual(q(":ACQ:TYPE?;:ACQ:COUN?"), "NORM;16")
        self.assertEqual(q(":ACQuire:TYPE AVERage;:ACQuire:COUNt 64;:ACQ:TYPE?;:ACQ:COUN?"), "AVER;64")
        for bad in ("1", "1025", "INF", "2.5"):
            self.scpi.send(":ACQ:COUN " + bad)
            self.assertEqual(self.errors(), [-222], bad)
            self.assertEqual(q(":ACQ:COUN?"), "64", "refused, never clamped")
        self.scpi.send(":ACQ:TYPE MEDian")
        self.assertEqual(self.errors(), [-224])
        self.assertEqual(q(":ACQ:TYPE ENV;:ACQ:COUN INF;:ACQ:TYPE?;:ACQ:COUN?"), "ENV;INF")
        self.scpi.send(":ACQ:TYPE AVER")  # an unbounded average is none
        self.assertEqual(self.errors(), [-222])
        self.assertEqual(q(":ACQ:TYPE?"), "ENV")

    def test_average_keeps_its_resolution_and_envelope_its_edges(self):
        q = self.scpi.query
        self.scpi.send(":ACQ:TYPE AVER;:ACQ:COUN 16;:WAV:SOUR CHAN1;:WAV:FORM ASC")
        self.singles(16)
        averaged = block_values(q(":WAV:DATA?"))
        step = 0.5 / 32
        off_grid = np.abs(averaged / step - np.round(averaged / step)) > 0.05
        self.assertGreater(off_grid.mean(), 0.3, "averaged volts fall between the codes")
        self.scpi.send(":ACQ:TYPE ENV;:ACQ:COUN 8")
        self.singles(8)
        upper = block_values(q(":WAV:DATA?"))
        lower = block_values(q(":WAV:MIN:DATA?"))
        self.assertEqual(upper.shape, lower.shape)
        self.assertTrue(np.all(lower <= upper))
        self.assertEqual(self.errors(), [])
        self.scpi.send(":ACQ:TYPE NORM")
        self.singles(1)
        self.scpi.send(":WAV:MIN:DATA?")
        self.assertEqual(self.errors(), [-221])

    def test_statistics_count_every_capture(self):
        q = self.scpi.query
        self.scpi.send(":STOP;:MEAS:STAT:RES")
        self.assertEqual(q("*OPC?"), "1")
        self.assertEqual(q(":MEAS:STAT? VPP,CHAN1").split(",")[-1], "0")
        values = []
        for _ in range(12):
            self.singles(1)
            values.append(float(q(":MEAS:VPP? CHAN1")))
        fields = q(":MEASure:STATistics? VPP,CHANnel1").split(",")
        self.assertEqual(len(fields), 6)
        current, mean, low, high, sigma = map(float, fields[:5])
        self.assertEqual(int(fields[5]), 12)
        v = np.array(values)
        self.assertAlmostEqual(current, v[-1], delta=1e-9)
        self.assertAlmostEqual(mean, v.mean(), delta=1e-9)
        self.assertAlmostEqual(low, v.min(), delta=1e-9)
        self.assertAlmostEqual(high, v.max(), delta=1e-9)
        self.assertAlmostEqual(sigma, v.std(), delta=1e-9)
        # The 5 kHz sine's frequency on CH1, and a settings change starts afresh.
        self.assertEqual(int(q(":MEAS:STAT? FREQ,CHAN1").split(",")[-1]), 12)
        self.scpi.send(":CHAN1:SCAL 1")
        self.singles(1)
        self.assertEqual(q(":MEAS:STAT? VPP,CHAN1").split(",")[-1], "1")
        for bad in (":MEAS:STAT? VPP,REF1", ":MEAS:STAT? VPP,MATH"):
            self.scpi.send(bad)
            self.assertEqual(self.errors(), [-221], bad)
        self.scpi.send(":CHAN2:DISP OFF")
        self.scpi.send(":MEAS:STAT? VPP,CHAN2")
        self.assertEqual(self.errors(), [-221])
        self.scpi.send(":MEAS:STAT? WIDTH,CHAN1")
        self.assertEqual(self.errors(), [-224])

    def test_math_is_the_channels_combined(self):
        q = self.scpi.query
        self.scpi.send(":MEAS:VPP? MATH")
        self.assertEqual(self.errors(), [-221])  # math is off
        self.assertEqual(q(":MATH:DISP ON;:MATH:OPER SUBT;:MATH:DISP?;:MATH:OPER?"), "1;SUBT")
        for op, combine in (("ADD", np.add), ("SUBT", np.subtract), ("MULT", np.multiply)):
            self.scpi.send(":MATH:OPER " + op + ";:MEAS:WIND REC")
            self.singles(1)
            self.scpi.send(":WAV:FORM ASC")
            ch1 = block_values(q(":WAV:SOUR CHAN1;:WAV:DATA?"))
            ch2 = block_values(q(":WAV:SOUR CHAN2;:WAV:DATA?"))
            math = block_values(q(":WAV:SOUR MATH;:WAV:SOUR?;:WAV:DATA?").split(";", 1)[1])
            np.testing.assert_allclose(math, combine(ch1, ch2), rtol=1e-6, atol=1e-9)
            expected = combine(ch1, ch2)
            self.assertAlmostEqual(float(q(":MEAS:VPP? MATH")), expected.max() - expected.min(), delta=1e-6)
        self.scpi.send(":WAV:FORM BYTE;:WAV:DATA?")
        self.assertEqual(self.errors(), [-221])
        self.scpi.send(":WAV:SOUR REF2;:WAV:FORM ASC;:WAV:DATA?")
        self.assertEqual(self.errors(), [-221])  # empty

    def test_measurement_window_at_one_microsecond_per_division(self):
        q = self.scpi.query
        self.scpi.send(":TIM:SCAL 1us;:WAV:SOUR CHAN1;:WAV:FORM ASC")
        self.assertEqual(q(":MEAS:WIND?"), "SCRE")
        self.singles(1)
        v = block_values(q(":WAV:DATA?"))
        pre = q(":WAV:PRE?").split(",")
        dx, x0 = float(pre[4]), float(pre[5])
        t = x0 + dx * np.arange(v.size)
        screen = v[(t >= -5e-6 - 1e-12) & (t < 5e-6 - 1e-12)]
        self.assertAlmostEqual(float(q(":MEAS:VPP?")), screen.max() - screen.min(), delta=1e-9)
        self.assertAlmostEqual(float(q(":MEAS:WIND REC;:MEAS:WIND?;:MEAS:VPP?").split(";")[1]), v.max() - v.min(),
                               delta=1e-9)
        self.assertEqual(q(":MEAS:WIND?"), "REC")
        self.assertEqual(self.errors(), [])


class ScpiSetupsAndReferences(unittest.TestCase):
    """*SAV/*RCL and the references, kept across a restart of the server."""

    def setUp(self):
        self.state = tempfile.mkdtemp(prefix="qvx-state-")
        self.addCleanup(shutil.rmtree, self.state, True)

    def start(self):
        serve = Serve(SCOPE, sim_ch1="sine:5k:2", sim_ch2="triangle:2k:1", state_home=self.state)
        self.addCleanup(serve.stop)
        client = LineClient(serve.scpi, timeout=15)
        self.addCleanup(client.close)
        return serve, client

    def everything(self, q):
        return q(":CHAN1:SCAL?;:CHAN1:OFFS?;:CHAN1:COUP?;:CHAN2:SCAL?;:CHAN2:DISP?;:CHAN2:PROB?;:TIM:SCAL?;"
                 ":TIM:POS?;:TRIG:SOUR?;:TRIG:LEV?;:TRIG:SLOP?;:TRIG:SWE?;:ACQ:TYPE?;:ACQ:COUN?;:MEAS:WIND?;"
                 ":MATH:DISP?;:MATH:OPER?")

    def test_setups_and_references_survive_a_restart(self):
        serve, scpi = self.start()
        q = scpi.query
        scpi.send(":CHAN1:SCAL 0.2;:CHAN1:OFFS 0.5;:CHAN1:COUP AC;:CHAN2:PROB 10;:CHAN2:SCAL 5;:TIM:SCAL 20us;"
                  ":TIM:POS 10us;:TRIG:SOUR CHAN2;:TRIG:LEV 0.3125;:TRIG:SLOP NEG;:TRIG:SWE NORM;:ACQ:TYPE AVER;"
                  ":ACQ:COUN 32;:MEAS:WIND REC;:MATH:DISP ON;:MATH:OPER MULT")
        self.assertEqual(q(":SYST:ERR?"), '0,"No error"')
        saved = self.everything(q)
        self.assertEqual(q("*SAV 3;*OPC?"), "1")
        scpi.send("*RST")
        self.assertNotEqual(self.everything(q), saved)
        self.assertEqual(q("*RCL 3;*OPC?"), "1")
        self.assertEqual(self.everything(q), saved)
        for bad, code in (("*SAV 10", -222), ("*RCL -1", -222), ("*RCL 5", -221)):
            scpi.send(bad)
            self.assertEqual(q(":SYST:ERR?").split(",")[0], str(code), bad)
            self.assertEqual(q(":SYST:ERR?"), '0,"No error"', bad)

        scpi.send("*RST;:TIM:SCAL 100us;:WAV:FORM ASC")
        self.assertEqual(q(":SING;*OPC?"), "1")
        scpi.send(":REF1:SAVE CHAN1;:REF2:DISP ON")
        ch1 = block_values(q(":WAV:SOUR CHAN1;:WAV:DATA?"))
        ref1 = block_values(q(":WAV:SOUR REF1;:WAV:DATA?"))
        np.testing.assert_array_equal(ref1, ch1)
        self.assertEqual(q(":MEAS:FREQ? REF1"), q(":MEAS:FREQ? CHAN1"))
        self.assertEqual(q(":REF1:DISP?;:REF2:DISP?"), "0;1")
        for bad, code in ((":REF2:SAVE MATH", -221), (":REF3:SAVE CHAN1", -114), (":REF1:SAVE REF2", -224),
                          (":WAV:SOUR REF2;:WAV:DATA?", -221), (":WAV:SOUR REF1;:WAV:FORM BYTE;:WAV:DATA?", -221)):
            scpi.send(bad)
            self.assertEqual(q(":SYST:ERR?").split(",")[0], str(code), bad)
            self.assertEqual(q(":SYST:ERR?"), '0,"No error"', bad)
        self.assertEqual(serve.stop(), 0)

        serve, scpi = self.start()
        q = scpi.query
        scpi.send(":WAV:FORM ASC")
        np.testing.assert_array_equal(block_values(q(":WAV:SOUR REF1;:WAV:DATA?")), ch1)
        self.assertEqual(q("*RCL 3;*OPC?"), "1")
        self.assertEqual(self.everything(q), saved)
        self.assertEqual(q(":SYST:ERR?"), '0,"No error"')


if __name__ == "__main__":
    unittest.main()
