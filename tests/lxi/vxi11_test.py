"""VXI-11 on the live scope, inside a network namespace of its own with a
real rpcbind: pyvisa (pyvisa-py) over TCPIP::127.0.0.1::INSTR runs the same
SCPI checks as over the raw socket, lxi-tools reaches it through the
portmapper, and hostile RPC clients get the protocol's errors without
stalling a good client."""
import os
import random
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "interop"))
import netns  # noqa: E402

netns.enter()
from serve_process import LineClient, Serve, wait_for  # noqa: E402

SCOPE = sys.argv.pop(1) if __name__ == "__main__" else None
CORE, CORE_VERSION = 0x0607AF, 1

# RPC accept states and VXI-11 error codes the tests look for.
PROG_UNAVAIL, PROG_MISMATCH, PROC_UNAVAIL, GARBAGE_ARGS = 1, 2, 3, 4
ERR_INVALID_LINK, ERR_PARAMETER, ERR_LOCKED, ERR_NO_LOCK = 4, 5, 11, 12


class Rpc:
    """A bare ONC RPC client over TCP, from the record layout: a call is
    xid, CALL, rpcvers 2, program, version, procedure, null credential and
    verifier, then the arguments; the reply record is returned parsed up to
    its accept state."""

    def __init__(self, port, timeout=5, host="127.0.0.1"):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.xid = 0x1000

    def send_record(self, body, fragments=1):
        step = max(1, len(body) // fragments)
        parts = [body[i:i + step] for i in range(0, len(body), step)] or [b""]
        for i, part in enumerate(parts):
            last = 0x80000000 if i == len(parts) - 1 else 0
            self.sock.sendall(struct.pack(">I", last | len(part)) + part)

    def recv_record(self):
        out = b""
        while True:
            mark, = struct.unpack(">I", self.take(4))
            out += self.take(mark & 0x7FFFFFFF)
            if mark & 0x80000000:
                return out

    def take(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise ConnectionError("closed")
            data += chunk
        return data

    def call(self, proc, args=b"", prog=CORE, vers=CORE_VERSION, rpcvers=2, fragments=1):
        self.xid += 1
        self.send_record(struct.pack(">IIIIII", self.xid, 0, rpcvers, prog, vers, proc) + bytes(16) + args,
                         fragments)
        reply = self.recv_record()
        xid, direction, stat = struct.unpack(">III", reply[:12])
        assert (xid, direction) == (self.xid, 1), (xid, direction)
        if stat != 0:  # denied
            return ("denied", struct.unpack(">I", reply[12:16])[0], reply[16:])
        accept, = struct.unpack(">I", reply[20:24])  # after the verifier (flavor, empty body)
        return (accept, reply[24:])

    def create_link(self, device=b"inst0", lock=0):
        name = device + bytes(-len(device) % 4)
        accept, body = self.call(10, struct.pack(">iiII", 7, lock, 1000, len(device)) + name)
        assert accept == 0, accept
        return struct.unpack(">iiII", body[:16])  # error, link, abort port, max receive size

    def write(self, link, data, flags=8):
        pad = bytes(-len(data) % 4)
        accept, body = self.call(11, struct.pack(">iIIiI", link, 1000, 1000, flags, len(data)) + data + pad)
        assert accept == 0, accept
        return struct.unpack(">iI", body[:8])

    def read(self, link, size=1 << 20, timeout_ms=2000):
        accept, body = self.call(12, struct.pack(">iIIIii", link, size, timeout_ms, 1000, 0, 0))
        assert accept == 0, accept
        error, reason, n = struct.unpack(">iiI", body[:12])
        return error, reason, body[12:12 + n]

    def close(self):
        self.sock.close()


def pyvisa_rm():
    try:
        import pyvisa
    except ImportError:
        raise AssertionError("pyvisa is missing: install python3-pyvisa and python3-pyvisa-py")
    return pyvisa.ResourceManager("@py")


class Vxi11(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        netns.private_run()
        cls.services = netns.Services()
        cls.services.rpcbind()
        cls.serve = Serve(SCOPE, lxi=True)
        cls.rm = pyvisa_rm()

    @classmethod
    def tearDownClass(cls):
        cls.rm.close()
        rc = cls.serve.stop()
        cls.services.stop()
        assert rc == 0, (rc, cls.serve.stderr)

    def setUp(self):
        c = LineClient(self.serve.scpi)
        c.send("*RST;*CLS;:RUN")
        self.assertEqual(c.query("*OPC?"), "1")
        c.close()

    def open(self, resource):
        return self.rm.open_resource(resource, read_termination="\n", write_termination="\n", timeout=10000)

    def test_registered_with_the_portmapper(self):
        r = subprocess.run(["rpcinfo", "-p", "127.0.0.1"], capture_output=True, text=True, timeout=30)
        rows = [l.split() for l in r.stdout.splitlines()[1:]]
        self.assertIn(["395183", "1", "tcp", str(self.serve.vxi11)], rows, r.stdout)

    def test_the_same_scpi_checks_over_socket_and_instr(self):
        for resource in ("TCPIP::127.0.0.1::%d::SOCKET" % self.serve.scpi, "TCPIP::127.0.0.1::INSTR",
                         "TCPIP::127.0.0.1::inst0::INSTR"):
            with self.subTest(resource=resource):
                inst = self.open(resource)
                try:
                    self.scpi_checks(inst)
                finally:
                    inst.close()

    def scpi_checks(self, inst):
        fields = inst.query("*IDN?").split(",")
        self.assertEqual(len(fields), 4, fields)
        self.assertEqual(fields[0], "Quarvex")
        self.assertNotIn(" ", fields[3])

        inst.write(":CHAN1:SCAL 500mV;:CHAN2:SCAL 0.2;:TIM:SCAL 200us;:TRIG:LEV 0.125;:TRIG:SLOP NEG")
        self.assertEqual(inst.query(":CHAN1:SCAL?;:CHAN2:SCAL?;:TIM:SCAL?"), "0.5;0.2;0.0002")
        self.assertEqual(inst.query(":TRIG:LEV?;:TRIG:SLOP?"), "0.125;NEG")
        inst.write(":CHAN1:SCAL 0.3")  # off the grid: refused, the setting stays
        self.assertTrue(inst.query(":SYST:ERR?").startswith("-222,"))
        self.assertEqual(float(inst.query(":CHAN1:SCAL?")), 0.5)
        self.assertEqual(inst.query(":SYST:ERR?"), '0,"No error"')

        # One capture, stopped: every format reads the same one.
        inst.write(":SINGle")
        self.assertEqual(inst.query("*OPC?"), "1")
        inst.write(":WAV:SOUR CHAN2;:WAV:FORM BYTE")
        pre = inst.query_ascii_values(":WAV:PRE?")
        self.assertEqual(pre[0], 0)
        codes = inst.query_binary_values(":WAV:DATA?", datatype="B", header_fmt="ieee", expect_termination=True,
                                         container=list)
        self.assertEqual(len(codes), int(pre[2]))
        volts = [(c - pre[8] - pre[9]) * pre[7] for c in codes]
        self.assertAlmostEqual(sum(volts) / len(volts), 0.5, delta=0.0125)  # CH2 is 0.5 V DC
        inst.write(":WAV:FORM WORD")
        self.assertEqual(inst.query_ascii_values(":WAV:PRE?")[0], 1)
        words = inst.query_binary_values(":WAV:DATA?", datatype="H", is_big_endian=False, header_fmt="ieee",
                                         expect_termination=True, container=list)
        self.assertEqual(words, codes)
        inst.write(":WAV:FORM ASCII")
        text = inst.query_binary_values(":WAV:DATA?", datatype="s", header_fmt="ieee", expect_termination=True,
                                        container=bytes)
        self.assertEqual([float(v) for v in text.decode().split(",")], volts)
        with urllib.request.urlopen("http://127.0.0.1:%d/api/capture.csv" % self.serve.http, timeout=10) as r:
            lines = r.read().decode().splitlines()
        rows = [l.split(",") for l in lines[1:] if not l.startswith("#")]
        self.assertEqual([float(r[2]) for r in rows], volts)
        self.assertAlmostEqual(float(rows[0][0]), pre[5], delta=1e-12)
        inst.write(":RUN")

    def test_clear_during_a_long_read(self):
        inst = self.open("TCPIP::127.0.0.1::INSTR")
        try:
            inst.write(":WAV:FORM ASCII")
            inst.write(":WAV:DATA?")
            self.assertEqual(inst.read_bytes(64)[:1], b"#")  # a part of a reply of tens of kilobytes
            inst.clear()
            # Nothing of the old reply is left, and nothing was queued.
            self.assertTrue(inst.query("*IDN?").startswith("Quarvex,"))
            self.assertEqual(inst.query(":SYST:ERR?"), '0,"No error"')
            # A new message over an unread reply discards it (-410).
            inst.write(":WAV:DATA?")
            self.assertTrue(inst.query("*IDN?").startswith("Quarvex,"))
            self.assertTrue(inst.query(":SYST:ERR?").startswith("-410,"))
        finally:
            inst.close()

    def test_links_have_their_own_error_queue_and_a_waiting_read_blocks_no_other(self):
        a = self.open("TCPIP::127.0.0.1::INSTR")
        b = self.open("TCPIP::127.0.0.1::INSTR")
        try:
            a.write(":CHAN3:SCAL 1")
            self.assertEqual(b.query(":SYST:ERR?"), '0,"No error"')
            self.assertTrue(a.query(":SYST:ERR?").startswith("-114,"))
            self.assertEqual(a.read_stb() & 0x04, 0)
            # A's *OPC? waits for a single that cannot trigger; B is served meanwhile.
            a.write(":TRIG:SOUR CHAN2;:TRIG:LEV 0.25;:TRIG:SWE NORM;:SINGle")
            a.write("*OPC?")
            done = []

            def read():
                try:
                    done.append(a.read())
                except Exception as e:  # noqa: BLE001 - the outcome is checked below
                    done.append(e)
            reader = threading.Thread(target=read)
            reader.start()
            for _ in range(5):
                start = time.monotonic()
                self.assertTrue(b.query("*IDN?").startswith("Quarvex,"))
                self.assertLess(time.monotonic() - start, 2.0)
            self.assertEqual(done, [], "the wait ended without a capture")
            # Another front end's stop ends the wait: the aborted query
            # answers nothing, and the waiting read hears so at once (a
            # time-out error well before its own 10 s), -200 says why.
            start = time.monotonic()
            b.write(":STOP")
            reader.join(timeout=20)
            self.assertEqual(len(done), 1)
            self.assertIn("VI_ERROR_TMO", str(done[0]))
            self.assertLess(time.monotonic() - start, 5.0)
            self.assertTrue(a.query(":SYST:ERR?").startswith("-200,"))
        finally:
            a.close()
            b.close()

    def test_lock_calls_of_a_single_client_device(self):
        one, two = Rpc(self.serve.vxi11), Rpc(self.serve.vxi11)
        try:
            _, l1, _, _ = one.create_link()
            _, l2, _, _ = two.create_link()
            lock = lambda c, l: struct.unpack(">i", c.call(18, struct.pack(">iiI", l, 0, 0))[1])[0]
            unlock = lambda c, l: struct.unpack(">i", c.call(19, struct.pack(">i", l))[1])[0]
            self.assertEqual(lock(one, l1), 0)
            self.assertEqual(lock(two, l2), ERR_LOCKED)
            self.assertEqual(two.write(l2, b"*IDN?\n")[0], ERR_LOCKED)
            self.assertEqual(unlock(two, l2), ERR_NO_LOCK)
            # With waitlock a call waits for the lock up to its lock_timeout ...
            start = time.monotonic()
            self.assertEqual(struct.unpack(">i", two.call(18, struct.pack(">iiI", l2, 1, 300))[1])[0], ERR_LOCKED)
            self.assertGreater(time.monotonic() - start, 0.25)
            # ... and goes on as soon as the holder lets go.
            two.xid += 1
            two.send_record(struct.pack(">IIIIII", two.xid, 0, 2, CORE, CORE_VERSION, 11) + bytes(16) +
                            struct.pack(">iIIiI", l2, 1000, 20000, 1 | 8, 12) + b":SYST:VERS?\n")
            time.sleep(0.2)
            start = time.monotonic()
            self.assertEqual(unlock(one, l1), 0)
            reply = two.recv_record()
            self.assertEqual(struct.unpack(">iI", reply[24:32]), (0, 12))
            self.assertLess(time.monotonic() - start, 5.0)
            self.assertEqual(two.read(l2)[2], b"1999.0\n")
            self.assertEqual(two.write(l2, b"*IDN?\n")[0], 0)
            self.assertEqual(two.read(l2)[2][:8], b"Quarvex,")
            # Another connection's link is not this one's.
            self.assertEqual(one.write(l2, b"*RST\n")[0], ERR_INVALID_LINK)
        finally:
            one.close()
            two.close()

    def test_abort_channel_ends_a_waiting_read(self):
        core = Rpc(self.serve.vxi11)
        _, link, abort_port, _ = core.create_link()
        abort = Rpc(abort_port)
        try:
            # A read with nothing to come waits for its 20 s io_timeout ...
            core.xid += 1
            core.send_record(struct.pack(">IIIIII", core.xid, 0, 2, CORE, CORE_VERSION, 12) + bytes(16) +
                             struct.pack(">iIIIii", link, 1024, 20000, 1000, 0, 0))
            time.sleep(0.2)
            # ... until device_abort on the abort channel ends it with error 23.
            start = time.monotonic()
            accept, body = abort.call(1, struct.pack(">i", link), prog=0x0607B0)
            self.assertEqual((accept, struct.unpack(">i", body[:4])[0]), (0, 0))
            reply = core.recv_record()
            self.assertEqual(struct.unpack(">i", reply[24:28])[0], 23)
            self.assertLess(time.monotonic() - start, 5.0)
            self.assertEqual(abort.call(1, struct.pack(">i", link + 999), prog=0x0607B0)[1][:4],
                             struct.pack(">i", ERR_INVALID_LINK))
            self.assertEqual(abort.call(10, prog=0x0607B0)[0], PROC_UNAVAIL, "only device_abort there")
            # The link goes on.
            self.assertEqual(core.write(link, b"*IDN?\n")[0], 0)
            self.assertEqual(core.read(link)[2][:8], b"Quarvex,")
        finally:
            core.close()
            abort.close()

    def test_lxi_scpi_through_the_portmapper(self):
        if shutil.which("lxi") is None:
            self.fail("lxi is missing: install the Debian package lxi-tools")
        r = subprocess.run(["lxi", "scpi", "--address", "127.0.0.1", "*IDN?"], capture_output=True, text=True,
                           timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.strip().startswith("Quarvex,"), r.stdout)
        r = subprocess.run(["lxi", "scpi", "--address", "127.0.0.1", ":TIM:SCAL 2ms"], capture_output=True,
                           text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        inst = self.open("TCPIP::127.0.0.1::INSTR")
        try:
            wait_for(lambda: inst.query(":TIM:SCAL?") == "0.002", "lxi's 2 ms/div")
        finally:
            inst.close()

    def test_hostile_rpc_gets_the_protocols_errors_and_a_good_client_is_served(self):
        good = self.open("TCPIP::127.0.0.1::INSTR")
        port = self.serve.vxi11
        try:
            rpc = Rpc(port)
            err, link, abort_port, max_recv = rpc.create_link()
            self.assertEqual(err, 0)
            self.assertGreater(abort_port, 0)
            # Table of bad calls on one live connection: each gets its error, the link stays.
            for name, reply in (
                    ("unknown procedure", rpc.call(99)),
                    ("another program", rpc.call(10, prog=0x0607B1)),
                    ("another version", rpc.call(10, vers=2)),
                    ("truncated arguments", rpc.call(11, struct.pack(">i", link))),
                    ("data past its record", rpc.call(11, struct.pack(">iIIiI", link, 0, 0, 8, 1 << 30)))):
                with self.subTest(name):
                    expected = {"unknown procedure": PROC_UNAVAIL, "another program": PROG_UNAVAIL,
                                "another version": PROG_MISMATCH}.get(name, GARBAGE_ARGS)
                    self.assertEqual(reply[0], expected)
            self.assertEqual(rpc.call(10, rpcvers=3)[0], "denied")
            self.assertEqual(rpc.write(link + 1000, b"*IDN?\n")[0], ERR_INVALID_LINK)
            self.assertEqual(rpc.write(link, b"x" * (max_recv + 1))[0], ERR_PARAMETER)
            # A call in several fragments is one call.
            self.assertEqual(rpc.call(12 - 1, struct.pack(">iIIiI", link, 0, 0, 8, 6) + b"*IDN?\n\0\0",
                                      fragments=3)[0], 0)
            self.assertEqual(rpc.read(link)[2][:8], b"Quarvex,")
            rpc.close()

            # Connections that end: a record far over the limit, garbage, a
            # half record left hanging, many links.
            huge = Rpc(port)
            huge.sock.sendall(struct.pack(">I", 0x80000000 | (64 << 20)) + struct.pack(">I", 77) + bytes(4096))
            self.assertEqual(struct.unpack(">III", huge.recv_record()[:12])[0], 77)
            with self.assertRaises(ConnectionError):
                huge.recv_record()
            junk = Rpc(port)
            junk.send_record(bytes(range(256)) * 4)
            with self.assertRaises((ConnectionError, socket.timeout)):
                junk.recv_record()
            hanging = Rpc(port)
            hanging.sock.sendall(struct.pack(">I", 0x80000000 | 1000) + bytes(10))
            many = Rpc(port)
            errors = [many.create_link()[0] for _ in range(8)]
            self.assertIn(9, errors, "links per connection are bounded (out of resources)")
            for i in range(10):
                start = time.monotonic()
                self.assertTrue(good.query("*IDN?").startswith("Quarvex,"))
                self.assertLess(time.monotonic() - start, 2.0, "the good client waited")
            for c in (huge, junk, hanging, many):
                c.close()
        finally:
            good.close()


    def test_random_calls_leave_the_server_serving(self):
        # Seeded random call bodies after a valid header (every procedure of
        # both programs, random argument bytes), each on a connection that may
        # end; then a good client is served.
        rng = random.Random(33)
        good = self.open("TCPIP::127.0.0.1::INSTR")
        try:
            rpc = Rpc(self.serve.vxi11, timeout=3)
            link = rpc.create_link()[1]
            for i in range(300):
                proc = rng.choice([0, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 22, 23, 25, 26, 99])
                args = struct.pack(">i", link) + bytes(rng.getrandbits(8) for _ in range(rng.randrange(0, 64)))
                try:
                    rpc.call(proc, args[:rng.randrange(0, len(args) + 1)], prog=rng.choice([CORE, CORE, 0x0607B0]))
                except (ConnectionError, socket.timeout, AssertionError, struct.error):
                    rpc.close()
                    rpc = Rpc(self.serve.vxi11, timeout=3)
                    link = rpc.create_link()[1]
            rpc.close()
            start = time.monotonic()
            self.assertTrue(good.query("*IDN?").startswith("Quarvex,"))
            self.assertLess(time.monotonic() - start, 2.0)
        finally:
            good.close()


class WithoutPortmapper(unittest.TestCase):
    def test_says_so_once_and_serves_on(self):
        # A namespace of its own without rpcbind; loopback up.
        state = tempfile.mkdtemp(prefix="qvx-lxi-")
        try:
            r = subprocess.run(
                ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec timeout -s INT 8 "$0" serve --listen'
                 ' 127.0.0.1:0 --scpi 127.0.0.1:0 --hislip off --device 0', SCOPE],
                capture_output=True, text=True, timeout=30,
                env=dict(os.environ, QVX_DEVICE_DIR="/nonexistent", XDG_STATE_HOME=state))
        finally:
            shutil.rmtree(state, ignore_errors=True)
        self.assertIn("vxi11 127.0.0.1:", r.stdout)
        self.assertIn("scpi 127.0.0.1:", r.stdout)
        self.assertEqual(r.stderr.count("no portmapper (rpcbind) runs"), 1, r.stderr)


if __name__ == "__main__":
    unittest.main()
