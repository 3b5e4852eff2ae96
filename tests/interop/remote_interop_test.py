"""The live scope's remote listeners with the clients people run: pyvisa
(pyvisa-py), lxi-tools, a client written to the bridge dialect's byte layout,
the web page's own endpoints; and hostile clients beside a good one."""
import base64
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_process import LineClient, Serve, wait_for  # noqa: E402

SCOPE = sys.argv.pop(1)


class RemoteInterop(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.serve = Serve(SCOPE)

    @classmethod
    def tearDownClass(cls):
        start = time.monotonic()
        rc = cls.serve.stop()
        assert rc == 0, (rc, cls.serve.stderr)
        assert time.monotonic() - start < 2.5, "SIGTERM took too long"

    def setUp(self):
        c = LineClient(self.serve.scpi)
        c.send("*RST;*CLS;:RUN")
        self.assertEqual(c.query("*OPC?"), "1")
        c.close()

    def stopped_capture(self, client):
        """Stops after one more capture taken with the current settings."""
        client.send(":SINGle")
        wait_for(lambda: client.query(":TRIG:STAT?") == "STOP", "the single capture", 10)

    def test_pyvisa_identity_settings_and_waveform(self):
        try:
            import pyvisa
        except ImportError:
            self.fail("pyvisa is missing: install the Debian packages python3-pyvisa and python3-pyvisa-py")
        rm = pyvisa.ResourceManager("@py")
        inst = rm.open_resource("TCPIP::127.0.0.1::%d::SOCKET" % self.serve.scpi,
                                read_termination="\n", write_termination="\n", timeout=10000)
        try:
            fields = inst.query("*IDN?").split(",")
            self.assertEqual(len(fields), 4, fields)
            self.assertEqual(fields[0], "Quarvex")
            self.assertNotIn(" ", fields[3])

            inst.write(":CHAN1:SCAL 500mV;:CHAN2:SCAL 0.2;:TIM:SCAL 200us;:TRIG:LEV 0.125;:TRIG:SLOP NEG")
            self.assertEqual(inst.query(":CHAN1:SCAL?;:CHAN2:SCAL?;:TIM:SCAL?"), "0.5;0.2;0.0002")
            self.assertEqual(inst.query(":TRIG:LEV?;:TRIG:SLOP?"), "0.125;NEG")
            # Off the instrument's grid: refused, the setting stays.
            inst.write(":CHAN1:SCAL 0.3")
            self.assertTrue(inst.query(":SYST:ERR?").startswith("-222,"))
            self.assertEqual(float(inst.query(":CHAN1:SCAL?")), 0.5)
            self.assertEqual(inst.query(":SYST:ERR?"), '0,"No error"')

            session = LineClient(self.serve.scpi)
            self.stopped_capture(session)
            inst.write(":WAV:SOUR CHAN2;:WAV:FORM BYTE")
            pre = inst.query_ascii_values(":WAV:PRE?")
            self.assertEqual(pre[0], 0)
            codes = inst.query_binary_values(":WAV:DATA?", datatype="B", header_fmt="ieee",
                                             expect_termination=True, container=list)
            self.assertEqual(len(codes), int(pre[2]))
            volts = [(c - pre[8] - pre[9]) * pre[7] for c in codes]
            # The simulator's CH2 is 0.5 V DC: 80 codes of 6.25 mV above its zero.
            mean = sum(volts) / len(volts)
            self.assertAlmostEqual(mean, 0.5, delta=0.0125)

            inst.write(":WAV:FORM WORD")
            self.assertEqual(inst.query_ascii_values(":WAV:PRE?")[0], 1)
            words = inst.query_binary_values(":WAV:DATA?", datatype="H", is_big_endian=False,
                                             header_fmt="ieee", expect_termination=True, container=list)
            self.assertEqual(words, codes)
            inst.write(":WAV:FORM ASCII")
            text = inst.query_binary_values(":WAV:DATA?", datatype="s", header_fmt="ieee",
                                            expect_termination=True, container=bytes)
            self.assertEqual([float(v) for v in text.decode().split(",")], volts)

            # The same capture as the page's download, in volts and seconds.
            with urllib.request.urlopen("http://127.0.0.1:%d/api/capture.csv" % self.serve.http, timeout=10) as r:
                lines = r.read().decode().splitlines()
            self.assertEqual(lines[0], "time,CH1,CH2")
            rows = [l.split(",") for l in lines[1:] if not l.startswith("#")]
            self.assertEqual([float(r[2]) for r in rows], volts)
            self.assertAlmostEqual(float(rows[0][0]), pre[5], delta=1e-12)
            self.assertAlmostEqual(float(rows[1][0]) - float(rows[0][0]), pre[4], delta=1e-12)
            session.close()
        finally:
            inst.close()
            rm.close()

    def test_lxi_scpi(self):
        if shutil.which("lxi") is None:
            self.fail("lxi is missing: install the Debian package lxi-tools")

        def lxi(command):
            r = subprocess.run(["lxi", "scpi", "--address", "127.0.0.1", "--port", str(self.serve.scpi), "--raw",
                                command], capture_output=True, text=True, timeout=30)
            self.assertEqual(r.returncode, 0, r.stderr)
            return r.stdout.strip()

        self.assertTrue(lxi("*IDN?").startswith("Quarvex,"))
        lxi(":TIM:SCAL 2ms")
        # Another connection sees the change once the session has taken it.
        wait_for(lambda: lxi(":TIMebase:SCALe?") == "0.002", "lxi to read back 2 ms/div")
        self.assertEqual(lxi(":SYST:VERS?"), "1999.0")

    def test_a_change_from_any_front_end_shows_in_all(self):
        scpi = LineClient(self.serve.scpi)

        def page_state(key="settings"):
            with urllib.request.urlopen("http://127.0.0.1:%d/api/state" % self.serve.http, timeout=10) as r:
                return json.loads(r.read())[key]

        scpi.send(":CHAN1:SCAL 2")
        wait_for(lambda: page_state()["channels"][0]["volts_per_div"] == 2, "the page to show 2 V/div")
        # The probe factor is the session's: the page, the bridge and other
        # connections see it at once, and *RST puts it back.
        scpi.send(":CHAN2:PROB 10")
        self.assertEqual(page_state("probe"), [1, 10])
        other = LineClient(self.serve.scpi)
        self.assertEqual(other.query(":CHAN2:PROB?"), "10")
        other.send("*RST")
        self.assertEqual(other.query(":CHAN2:PROB?;:CHAN1:SCAL?"), "1;1")
        self.assertEqual(page_state("probe"), [1, 1])
        other.close()
        scpi.send(":CHAN1:SCAL 2")
        wait_for(lambda: page_state()["channels"][0]["volts_per_div"] == 2, "the page to show 2 V/div again")

        # A control message from the page (a WebSocket without an Origin).
        ws = socket.create_connection(("127.0.0.1", self.serve.http), timeout=5)
        key = base64.b64encode(os.urandom(16)).decode()
        ws.sendall(("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (self.serve.http, key)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += ws.recv(4096)
        self.assertIn(b" 101 ", head.split(b"\r\n")[0])
        payload = json.dumps({"type": "set", "id": 1, "key": "ch1.volts_per_div", "value": 0.1}).encode()
        mask = os.urandom(4)
        ws.sendall(bytes([0x81, 0x80 | len(payload)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))
        wait_for(lambda: scpi.query(":CHAN1:SCAL?") == "0.1", "SCPI to see the page's 0.1 V/div")
        ws.close()

        bridge = LineClient(self.serve.bridge)
        bridge.send(":C2:RANGE 16")
        wait_for(lambda: scpi.query(":CHAN2:SCAL?") == "2", "SCPI to see the bridge's range")
        bridge.close()
        scpi.close()

    def test_bridge_client_by_the_byte_layout(self):
        cmd = LineClient(self.serve.bridge)
        wave = socket.create_connection(("127.0.0.1", self.serve.waveforms), timeout=10)
        self.assertTrue(cmd.query("*IDN?").startswith("Quarvex,"))
        self.assertEqual(cmd.query("CHANS?"), "2")
        rates = cmd.query("RATES?")
        self.assertTrue(rates.endswith(","), rates)
        self.assertIn("1000000000,", rates)  # 1 MSa/s: 1 us per sample
        self.assertEqual(cmd.query("DEPTHS?"), "10240,")
        # Commands have no replies: the next reply is the query's.
        cmd.send(":C1:RANGE 8;:C2:RANGE 1.6;RATE 1000000;DEPTH 10240;TRIG:SOU C1;TRIG:LEV 0")
        cmd.send("START")
        self.assertEqual(cmd.query("ARMED?"), "1")

        def take(n):
            data = b""
            while len(data) < n:
                chunk = wave.recv(n - len(data))
                if not chunk:
                    raise ConnectionError("waveform port closed")
                data += chunk
            return data

        # The first message may predate the settings; the third surely not.
        for _ in range(3):
            count, fs = struct.unpack("<Hq", take(10))
            channels = {}
            for _ in range(count):
                index, n, phase = struct.unpack("<QQf", take(20))
                channels[index] = struct.unpack("<%dd" % n, take(8 * n))
        self.assertEqual(count, 2)
        self.assertEqual(fs, 10 ** 9)
        self.assertEqual(sorted(channels), [0, 1])
        self.assertEqual(len(channels[1]), 10240)
        self.assertAlmostEqual(sum(channels[1]) / 10240, 0.5, delta=0.02)   # 0.5 V DC
        self.assertAlmostEqual(max(channels[0]), 1.0, delta=0.1)            # 2 Vpp sine
        self.assertAlmostEqual(min(channels[0]), -1.0, delta=0.1)
        cmd.send("STOP")
        self.assertEqual(cmd.query("ARMED?"), "0")
        self.assertEqual(cmd.query("NOSUCH?"), "")
        cmd.send("EXIT")
        with self.assertRaises(ConnectionError):
            cmd.readline()
        wave.close()

    def test_bad_listener_options_are_usage_errors(self):
        for args in (["--scpi", "nonsense"], ["--scpi", "127.0.0.1:99999"], ["--bridge", "127.0.0.1:65535"],
                     ["--bridge", "somehost:5555"], ["--scpi-wait", "0"], ["--scpi-wait", "-1"],
                     ["--scpi-wait", "2s"], ["--scpi-wait", "nan"], ["--scpi-wait", "1e9"],
                     ["--vxi11", "nonsense"], ["--hislip", "127.0.0.1:70000"], ["--mdns", "maybe"]):
            r = subprocess.run([SCOPE, "serve", "--listen", "127.0.0.1:0", *args], capture_output=True, text=True,
                               timeout=30, env=dict(os.environ, QVX_DEVICE_DIR="/nonexistent"))
            self.assertEqual(r.returncode, 2, (args, r.stderr))
            self.assertIn(args[0], r.stderr)
            self.assertEqual(r.stdout, "", "nothing started")

    def test_hostile_clients_do_not_stall_a_good_one(self):
        good = LineClient(self.serve.scpi)
        # Replies pile up at a client that never reads.
        sleeper = socket.create_connection(("127.0.0.1", self.serve.scpi), timeout=5)
        sleeper.sendall(b":WAV:FORM ASCII\n" + b":WAV:DATA?\n" * 3000)
        # One line far over 64 KiB, then a question on the same connection.
        huge = LineClient(self.serve.scpi, timeout=20)
        def flood():
            huge.sock.sendall(b"x" * (4 << 20) + b"\n")
        flooder = threading.Thread(target=flood)
        flooder.start()
        # Binary garbage with line ends.
        junk = LineClient(self.serve.scpi)
        junk.sock.sendall(bytes(range(256)) * 64 + b"\n")
        for i in range(30):
            start = time.monotonic()
            self.assertTrue(good.query("*IDN?").startswith("Quarvex,"))
            self.assertLess(time.monotonic() - start, 2.0, "the good client waited")
        flooder.join(timeout=20)
        self.assertEqual(huge.query(":SYST:ERR?")[:5], "-102,")
        self.assertTrue(junk.query(":SYST:ERR?").startswith("-1"))
        with open("/proc/%d/status" % self.serve.proc.pid) as f:
            rss_kb = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
        self.assertLess(rss_kb, 256 * 1024, "the server holds the never-read replies")
        self.assertTrue(good.query("*IDN?").startswith("Quarvex,"))
        for c in (good, huge, junk):
            c.close()
        sleeper.close()


if __name__ == "__main__":
    unittest.main()
