"""Protocol decoding through quarvex.Decoder (libsigrokdecode in the helper
qvx-decode) against the simulator's bus signals: every byte decoded after
each capture's first idle gap is the byte the simulator was told, at the
place in the frame where the simulator put it."""

import os
import tempfile
import time
import unittest

import quarvex
from private_sim import PrivateSim

IDLE_BITS = 16  # qvx-sim's idle time after each frame
TEXT = "The quick brown fox jumps over the lazy dog 0123456789"
HEX = "00ff5aa5013c7e80c3deadbeef1020304050607008f0e1d2b4963f6c18245a99c0"


def uart_frame(n):
    """(bits per frame, bit offset of byte k) of a UART frame of n bytes."""
    return 10 * n + IDLE_BITS, lambda k: 10 * k


def i2c_frame(n):
    # START (half a bit), address and each byte 9 bits, STOP (one bit), idle;
    # a byte's annotation starts at its first SCL rise, half a bit in.
    return 0.5 + 9 * (n + 1) + 1 + IDLE_BITS, lambda k: 0.5 + 9 * (k + 1) + 0.5


def spi_frame(n):
    return 8 * n + IDLE_BITS, lambda k: 8 * k + 0.5


def uart_bytes(result):
    """(start s, byte) per decoded UART byte: the start bit's start, the data."""
    starts = [a.start for a in result.annotations if a.annotation_class == "rx-start"]
    data = [int(a.text, 16) for a in result.annotations if a.annotation_class == "rx-data"]
    return list(zip(starts, data))


def i2c_bytes(result):
    return [(a.start, int(a.text.split()[-1], 16)) for a in result.annotations
            if a.annotation_class == "data-write"]


def spi_bytes(result):
    return [(a.start, int(a.text, 16)) for a in result.annotations if a.annotation_class == "mosi-data"]


class DecodeTest(unittest.TestCase):
    def start(self, *sim_args, time_per_div):
        self.sim = PrivateSim("--index", "0", *sim_args)
        self.addCleanup(self.sim.close)
        self.scope = quarvex.open(0)
        self.addCleanup(self.scope.close)
        for ch in self.scope.channels:
            ch.volts_per_div = 1
            ch.offset = 0.2  # 0 V 1.6 divisions above the bottom: 3.3 V logic fits
            ch.coupling = "dc"
        self.scope.time_per_div = time_per_div
        self.scope.trigger.level = 1.5
        return self.scope


class BusesDecodeToTheBytesTheSimulatorSent(DecodeTest):
    # name, simulator arguments, time/div, captures, decoder, options,
    # channels, bit rate, expected bytes, frame layout, extractor
    CASES = [
        ("uart 9600", ["--ch1", "uart:9600:Hi!", "--ch2", "off"], 4e-3, 12, "uart",
         {"baudrate": 9600}, {"rx": 0}, 9600, b"Hi!", uart_frame, uart_bytes),
        ("uart 115200", ["--ch1", f"uart:115200:{TEXT}", "--ch2", "off"], 1e-3, 100, "uart",
         {"baudrate": 115200}, {"rx": 0}, 115200, TEXT.encode(), uart_frame, uart_bytes),
        ("uart 1M", ["--ch1", f"uart:1M:{TEXT}", "--ch2", "off"], 200e-6, 300, "uart",
         {"baudrate": 1000000}, {"rx": 0}, 1e6, TEXT.encode(), uart_frame, uart_bytes),
        ("i2c 100k", ["--bus", f"i2c:100k:50:{HEX[:32]}"], 400e-6, 50, "i2c", {},
         {"scl": 0, "sda": 1}, 100e3, bytes.fromhex(HEX[:32]), i2c_frame, i2c_bytes),
        ("i2c 400k", ["--bus", f"i2c:400k:50:{HEX[:32]}"], 200e-6, 120, "i2c", {},
         {"scl": 0, "sda": 1}, 400e3, bytes.fromhex(HEX[:32]), i2c_frame, i2c_bytes),
        ("spi 1M", ["--bus", f"spi:1M:{HEX[:64]}"], 200e-6, 160, "spi", {},
         {"clk": 0, "mosi": 1}, 1e6, bytes.fromhex(HEX[:64]), spi_frame, spi_bytes),
    ]

    def test_every_byte_in_order_and_in_place(self):
        total = 0
        for (name, sim_args, tdiv, captures, decoder, options, channels, rate, sent, frame,
             extract) in self.CASES:
            with self.subTest(name):
                scope = self.start(*sim_args, time_per_div=tdiv)
                bit = 1.0 / rate
                period, offset = frame(len(sent))
                with quarvex.Decoder(decoder, options, channels) as d:
                    for i in range(captures):
                        cap = scope.capture()
                        result = d.decode(cap)
                        got = extract(result)
                        self.assertGreaterEqual(result.first_sample, 0, result.note)
                        # Every complete frame after the gap, less the one the record cuts.
                        left = (cap.length - result.first_sample) * cap.dx / bit
                        self.assertGreaterEqual(len(got), int(left / period) * len(sent), f"capture {i}")
                        first = got[0][0]
                        for m, (start, value) in enumerate(got):
                            k = m % len(sent)
                            self.assertEqual(value, sent[k], f"capture {i}, byte {m}")
                            want = first + ((m // len(sent)) * period + offset(k) - offset(0)) * bit
                            self.assertLessEqual(abs(start - want), bit, f"capture {i}, byte {m} at {start}")
                        total += len(got)
                self.sim.close()
                self.scope.close()
        self.assertGreaterEqual(total, 100000)


class DecodingFaults(DecodeTest):
    def test_threshold_off_the_signal_decodes_nothing_and_says_so(self):
        scope = self.start("--ch1", "uart:115200:Hello", "--ch2", "off", time_per_div=1e-3)
        cap = scope.capture()
        result = quarvex.decode(cap, "uart", {"baudrate": 115200}, {"rx": 0}, thresholds={0: 5.0})
        self.assertEqual(result.annotations, [])
        self.assertEqual(result.first_sample, -1)
        self.assertIn("no transitions", result.note)
        self.assertEqual(result.thresholds, {"rx": 5.0})

    def test_wrong_baud_rate_shows_framing_errors_not_bytes(self):
        scope = self.start("--ch1", f"uart:115200:{TEXT}", "--ch2", "off", time_per_div=1e-3)
        result = quarvex.decode(scope.capture(), "uart", {"baudrate": 19200}, {"rx": 0})
        errors = [a for a in result.annotations if a.annotation_class == "rx-warnings"]
        self.assertGreater(len(errors), 5)
        self.assertTrue(all("error" in a.text.lower() for a in errors), errors[:3])
        text = bytes(v for _, v in uart_bytes(result))
        self.assertNotIn(b"quick", text)

    def test_stacked_decoder_reads_the_eeprom_writes(self):
        scope = self.start("--bus", "i2c:100k:50:0010a5c3", time_per_div=1e-3)
        result = quarvex.decode(scope.capture(), "i2c", channels={"scl": 0, "sda": 1}, stack="eeprom24xx")
        mine = [a for a in result.annotations if a.decoder == "eeprom24xx"]
        self.assertTrue(mine, "the stacked decoder said nothing")
        self.assertTrue(any(a.decoder == "i2c" for a in result.annotations))

    def test_bad_decoders_give_clear_errors(self):
        scope = self.start("--ch1", "uart:115200:Hello", "--ch2", "off", time_per_div=1e-3)
        cap = scope.capture()
        cases = [
            ("nosuchdecoder", {}, {"rx": 0}, "decoder nosuchdecoder failed: no such decoder is installed"),
            ("uart", {"baudrate": "fast"}, {"rx": 0}, "decoder uart failed: option baudrate"),
            ("uart", {"nosuch": 1}, {"rx": 0}, "decoder uart failed: has no option \"nosuch\""),
            ("uart", {"parity": "sideways"}, {"rx": 0}, "is none of none, odd, even"),
            ("uart", {}, {"nosuch": 0}, "decoder uart failed: has no channel \"nosuch\""),
            ("i2c", {}, {"scl": 0}, "decoder i2c failed: needs its channel \"sda\""),
        ]
        for decoder, options, channels, message in cases:
            with self.subTest(decoder=decoder, options=options, channels=channels):
                with self.assertRaises(quarvex.DecodeError) as e:
                    quarvex.decode(cap, decoder, options, channels)
                self.assertIn(message, str(e.exception))
        # The decoder after them works as before.
        self.assertTrue(uart_bytes(quarvex.decode(cap, "uart", {"baudrate": 115200}, {"rx": 0})))


class FailingDecoders(DecodeTest):
    """Decoders that raise, hang or flood, from a private decoder directory."""

    PD = {
        "raiser": "        raise ZeroDivisionError('the test decoder divides by zero')\n",
        "hanger": "        while True:\n            pass\n",
        "flooder": "        while True:\n            self.wait({0: 'e'})\n"
                   "            for _ in range(1000):\n"
                   "                self.put(self.samplenum, self.samplenum + 1, self.out_ann, [0, ['x']])\n",
    }

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        for name, body in self.PD.items():
            os.mkdir(os.path.join(self.dir.name, name))
            with open(os.path.join(self.dir.name, name, "__init__.py"), "w") as f:
                f.write("from .pd import Decoder\n")
            with open(os.path.join(self.dir.name, name, "pd.py"), "w") as f:
                f.write(
                    "import sigrokdecode as srd\n\n"
                    "class Decoder(srd.Decoder):\n"
                    "    api_version = 3\n"
                    f"    id = '{name}'\n    name = '{name}'\n    longname = 'test {name}'\n"
                    "    desc = 'A decoder that misbehaves.'\n    license = 'gplv2+'\n"
                    "    inputs = ['logic']\n    outputs = []\n    tags = ['Debug/trace']\n"
                    "    channels = ({'id': 'data', 'name': 'D', 'desc': 'Data'},)\n"
                    "    annotations = (('x', 'X'),)\n\n"
                    "    def reset(self):\n        pass\n\n"
                    "    def start(self):\n"
                    "        self.out_ann = self.register(srd.OUTPUT_ANN)\n\n"
                    "    def decode(self):\n" + body)
        os.environ["SIGROKDECODE_DIR"] = self.dir.name
        self.addCleanup(os.environ.pop, "SIGROKDECODE_DIR", None)

    def test_each_failure_is_reported_and_the_other_decoder_goes_on(self):
        scope = self.start("--ch1", "uart:115200:Hello", "--ch2", "off", time_per_div=1e-3)
        cap = scope.capture()
        uart = quarvex.Decoder("uart", {"baudrate": 115200}, {"rx": 0})
        self.addCleanup(uart.close)
        for name, messages in (("raiser", ("ZeroDivisionError", "the test decoder divides by zero")),
                               ("hanger", ("no answer within 3 s",)),
                               ("flooder", ("annotations in one capture",))):
            with self.subTest(name):
                bad = quarvex.Decoder(name, channels={"data": 0}, timeout=3)
                self.addCleanup(bad.close)
                t0 = time.monotonic()
                with self.assertRaises(quarvex.DecodeError) as e:
                    bad.decode(cap)
                self.assertLess(time.monotonic() - t0, 60)
                self.assertIn(f"decoder {name} failed", str(e.exception))
                for message in messages:
                    self.assertIn(message, str(e.exception))
                self.assertTrue(uart_bytes(uart.decode(cap)))


if __name__ == "__main__":
    unittest.main()
