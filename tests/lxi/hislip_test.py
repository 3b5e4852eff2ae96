"""HiSLIP on the live scope, with a client written from the message layout
(Debian's pyvisa-py has none): the two-channel handshake, data and replies
with their message ids, status query, device clear, locks, and malformed
messages that end (FatalError) or not (Error) their own session while a good
session is served on."""
import os
import random
import socket
import struct
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "interop"))
from serve_process import LineClient, Serve, wait_for  # noqa: E402

SCOPE = sys.argv.pop(1) if __name__ == "__main__" else None

# Message types.
INITIALIZE, INITIALIZE_RESPONSE, FATAL_ERROR, ERROR = 0, 1, 2, 3
ASYNC_LOCK, ASYNC_LOCK_RESPONSE, DATA, DATA_END = 4, 5, 6, 7
DEVICE_CLEAR_COMPLETE, DEVICE_CLEAR_ACKNOWLEDGE = 8, 9
ASYNC_MAX_SIZE, ASYNC_MAX_SIZE_RESPONSE = 15, 16
ASYNC_INITIALIZE, ASYNC_INITIALIZE_RESPONSE, ASYNC_DEVICE_CLEAR = 17, 18, 19
ASYNC_STATUS_QUERY, ASYNC_STATUS_RESPONSE, ASYNC_DEVICE_CLEAR_ACKNOWLEDGE = 21, 22, 23
ASYNC_LOCK_INFO, ASYNC_LOCK_INFO_RESPONSE = 24, 25
FIRST_ID = 0xFFFFFF00


def pack(kind, control=0, parameter=0, payload=b""):
    return b"HS" + struct.pack(">BBIQ", kind, control, parameter, len(payload)) + payload


def recv_message(sock):
    head = take(sock, 16)
    assert head[:2] == b"HS", head
    kind, control, parameter, length = struct.unpack(">BBIQ", head[2:])
    return kind, control, parameter, take(sock, length)


def take(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    return data


def closed(sock, timeout=5):
    """True when the peer closes (after any messages still on their way)."""
    sock.settimeout(timeout)
    try:
        while sock.recv(65536):
            pass
        return True
    except ConnectionError:
        return True
    except socket.timeout:
        return False


class Hislip:
    """One session: the synchronous and the asynchronous channel."""

    def __init__(self, port, sub_address=b"hislip0", max_size=None, host="127.0.0.1"):
        self.sync = socket.create_connection((host, port), timeout=10)
        self.sync.sendall(pack(INITIALIZE, 0, 0x0100 << 16 | 0x7E57, sub_address))
        kind, control, parameter, _ = recv_message(self.sync)
        assert kind == INITIALIZE_RESPONSE, kind
        self.overlap = control & 1
        self.version, self.session = parameter >> 16, parameter & 0xFFFF
        self.asyn = socket.create_connection((host, port), timeout=10)
        self.asyn.sendall(pack(ASYNC_INITIALIZE, 0, self.session))
        kind, _, self.vendor, _ = recv_message(self.asyn)
        assert kind == ASYNC_INITIALIZE_RESPONSE, kind
        self.server_max = None
        if max_size:
            self.asyn.sendall(pack(ASYNC_MAX_SIZE, 0, 0, struct.pack(">Q", max_size)))
            kind, _, _, payload = recv_message(self.asyn)
            assert kind == ASYNC_MAX_SIZE_RESPONSE, kind
            self.server_max, = struct.unpack(">Q", payload)
        self.next_id = FIRST_ID
        self.last_id = None

    def write(self, text, pieces=1):
        data = text.encode() + b"\n"
        step = max(1, len(data) // pieces)
        chunks = [data[i:i + step] for i in range(0, len(data), step)]
        for chunk in chunks[:-1]:
            self.sync.sendall(pack(DATA, 0, self.next_id, chunk))
        self.sync.sendall(pack(DATA_END, 0, self.next_id, chunks[-1]))
        self.last_id = self.next_id
        self.next_id = (self.next_id + 2) & 0xFFFFFFFF

    def read(self):
        """A reply message: its bytes and the Data messages it came in."""
        out, messages = b"", 0
        while True:
            kind, _, parameter, payload = recv_message(self.sync)
            assert kind in (DATA, DATA_END), (kind, payload)
            assert parameter == self.last_id, (hex(parameter), hex(self.last_id))
            out += payload
            messages += 1
            if kind == DATA_END:
                return out, messages

    def query(self, text):
        self.write(text)
        return self.read()[0].decode().rstrip("\n")

    def async_call(self, kind, control=0, parameter=0, payload=b""):
        self.asyn.sendall(pack(kind, control, parameter, payload))
        return recv_message(self.asyn)

    def device_clear(self):
        kind, _, _, _ = self.async_call(ASYNC_DEVICE_CLEAR)
        assert kind == ASYNC_DEVICE_CLEAR_ACKNOWLEDGE, kind
        self.sync.sendall(pack(DEVICE_CLEAR_COMPLETE, 0))
        # Replies already on their way are dropped up to the acknowledge.
        while True:
            kind, _, _, _ = recv_message(self.sync)
            if kind == DEVICE_CLEAR_ACKNOWLEDGE:
                break
            assert kind in (DATA, DATA_END), kind
        self.next_id = FIRST_ID

    def close(self):
        self.sync.close()
        self.asyn.close()


class HislipTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.serve = Serve(SCOPE, lxi=True)

    @classmethod
    def tearDownClass(cls):
        rc = cls.serve.stop()
        assert rc == 0, (rc, cls.serve.stderr)

    def setUp(self):
        c = LineClient(self.serve.scpi)
        c.send("*RST;*CLS;:RUN")
        self.assertEqual(c.query("*OPC?"), "1")
        c.close()

    def test_handshake_and_data(self):
        s = Hislip(self.serve.hislip, max_size=256)
        try:
            self.assertEqual(s.version, 0x0100)
            self.assertNotEqual(s.session, 0)
            self.assertEqual(s.overlap, 0, "synchronized mode")
            self.assertGreaterEqual(s.server_max, 1 << 16)
            self.assertTrue(s.query("*IDN?").startswith("Quarvex,"))
            # A message in several Data messages; the ids step by two.
            s.write(":CHAN1:SCAL 500mV;:TIM:SCAL 200us", pieces=4)
            self.assertEqual(s.query(":CHAN1:SCAL?;:TIM:SCAL?"), "0.5;0.0002")
            self.assertEqual(s.last_id, FIRST_ID + 4)
            # The same stopped capture as the raw socket reads, in replies
            # split to the client's 256-byte messages.
            raw = LineClient(self.serve.scpi)
            raw.send(":SINGle")
            self.assertEqual(raw.query("*OPC?"), "1")
            raw.send(":WAV:SOUR CHAN1;:WAV:FORM ASCII;:WAV:DATA?")
            over_socket = raw.readline()
            raw.close()
            s.write(":WAV:SOUR CHAN1;:WAV:FORM ASCII;:WAV:DATA?")
            reply, messages = s.read()
            self.assertEqual(reply.decode().rstrip("\n"), over_socket)
            self.assertEqual(messages, -(-len(reply) // 256))
            s.write(":RUN")
        finally:
            s.close()

    def test_sessions_have_their_own_error_queue_and_status(self):
        a, b = Hislip(self.serve.hislip), Hislip(self.serve.hislip)
        try:
            self.assertNotEqual(a.session, b.session)
            a.write(":CHAN3:SCAL 1")
            self.assertEqual(b.query(":SYST:ERR:COUN?"), "0")
            _, stb, _, _ = a.async_call(ASYNC_STATUS_QUERY, 0, a.last_id)
            self.assertEqual(stb & 0x04, 0x04, "error queue not empty")
            self.assertTrue(a.query(":SYST:ERR?").startswith("-114,"))
            kind, stb, _, _ = a.async_call(ASYNC_STATUS_QUERY, 0, a.last_id)
            self.assertEqual((kind, stb & 0x04), (ASYNC_STATUS_RESPONSE, 0))
        finally:
            a.close()
            b.close()

    def test_device_clear_ends_a_wait_and_empties_input_and_output(self):
        s = Hislip(self.serve.hislip)
        try:
            # A wait that cannot end by itself (normal sweep, no trigger).
            # Once another connection sees the single armed, the line's
            # *OPC? waits (the clear on the other channel could overtake it).
            s.write(":TRIG:SOUR CHAN2;:TRIG:LEV 0.25;:TRIG:SWE NORM;:SINGle;*OPC?")
            raw = LineClient(self.serve.scpi)
            wait_for(lambda: raw.query(":TRIG:STAT?") == "WAIT", "the single to be armed")
            raw.close()
            # Half a message stays behind, too.
            s.sync.sendall(pack(DATA, 0, s.next_id, b"*IDN"))
            s.device_clear()
            self.assertTrue(s.query("*IDN?").startswith("Quarvex,"))
            self.assertEqual(s.last_id, FIRST_ID, "ids start again after a clear")
            error = s.query(":SYST:ERR?")
            self.assertTrue(error.startswith("-200,"), error)
            s.write(":STOP;:TRIG:SWE AUTO")
        finally:
            s.close()

    def test_lock(self):
        a, b = Hislip(self.serve.hislip), Hislip(self.serve.hislip)
        try:
            self.assertEqual(a.async_call(ASYNC_LOCK, 1, 1000)[1], 1)
            self.assertEqual(b.async_call(ASYNC_LOCK, 1, 0)[1], 0, "held by another session")
            self.assertEqual(b.async_call(ASYNC_LOCK_INFO)[1], 1)
            self.assertEqual(b.async_call(ASYNC_LOCK, 0)[1], 3, "b holds no lock")
            self.assertEqual(a.async_call(ASYNC_LOCK, 0)[1], 1)
            self.assertEqual(b.async_call(ASYNC_LOCK_INFO)[1], 0)
        finally:
            a.close()
            b.close()

    def test_sessions_are_bounded(self):
        sessions, refused = [], None
        try:
            for _ in range(64):
                sync = socket.create_connection(("127.0.0.1", self.serve.hislip), timeout=10)
                sync.sendall(pack(INITIALIZE, 0, 0x01000000, b"hislip0"))
                kind, control, _, _ = recv_message(sync)
                sessions.append(sync)
                if kind == FATAL_ERROR:
                    refused = control
                    break
            self.assertEqual(refused, 4, "too many clients, within 64 sessions")
        finally:
            for c in sessions:
                c.close()
        # Once they are gone there is room again.
        def fresh():
            try:
                s = Hislip(self.serve.hislip)
            except AssertionError:
                return False
            ok = s.query("*IDN?").startswith("Quarvex,")
            s.close()
            return ok
        wait_for(fresh, "a session after the others left")

    def test_malformed_messages_end_only_their_session(self):
        good = Hislip(self.serve.hislip)
        port = self.serve.hislip
        try:
            # Errors that leave the session open: an unknown type, a vendor
            # type, a payload over the limit (dropped as it comes).
            s = Hislip(port)
            for kind, payload, code in ((60, b"", 1), (200, b"", 3), (DATA_END, b"x" * (2 << 20), 4)):
                with self.subTest(kind=kind):
                    s.sync.sendall(pack(kind, 0, s.next_id, payload))
                    got, error, _, _ = recv_message(s.sync)
                    self.assertEqual((got, error), (ERROR, code))
            self.assertTrue(s.query("*IDN?").startswith("Quarvex,"))
            s.close()

            # FatalError, and the session's both channels end.
            def fatal_after(send, sock, code, other=None):
                send()
                kind, error, _, _ = recv_message(sock)
                self.assertEqual((kind, error), (FATAL_ERROR, code))
                self.assertTrue(closed(sock))
                if other is not None:
                    self.assertTrue(closed(other))

            s = Hislip(port)
            fatal_after(lambda: s.sync.sendall(b"XX" + bytes(14)), s.sync, 1, s.asyn)
            s = Hislip(port)
            fatal_after(lambda: s.asyn.sendall(pack(ASYNC_INITIALIZE, 0, s.session)), s.asyn, 3, s.sync)
            lone = socket.create_connection(("127.0.0.1", port), timeout=10)
            fatal_after(lambda: lone.sendall(pack(DATA_END, 0, FIRST_ID, b"*IDN?\n")), lone, 3)
            lone = socket.create_connection(("127.0.0.1", port), timeout=10)
            fatal_after(lambda: lone.sendall(pack(ASYNC_INITIALIZE, 0, 0xBEEF)), lone, 3)
            lone = socket.create_connection(("127.0.0.1", port), timeout=10)
            fatal_after(lambda: lone.sendall(pack(INITIALIZE, 0, 0x01000000, b"hislip7")), lone, 3)
            # Data before the asynchronous channel is open.
            half = socket.create_connection(("127.0.0.1", port), timeout=10)
            half.sendall(pack(INITIALIZE, 0, 0x01000000, b"hislip0"))
            self.assertEqual(recv_message(half)[0], INITIALIZE_RESPONSE)
            fatal_after(lambda: half.sendall(pack(DATA_END, 0, FIRST_ID, b"*IDN?\n")), half, 2)
            # A header cut short stays pending without holding anyone up.
            cut = socket.create_connection(("127.0.0.1", port), timeout=10)
            cut.sendall(b"HS\x00")
            for _ in range(10):
                start = time.monotonic()
                self.assertTrue(good.query("*IDN?").startswith("Quarvex,"))
                self.assertLess(time.monotonic() - start, 2.0, "the good session waited")
            cut.close()
        finally:
            good.close()


class RandomMessages(unittest.TestCase):
    """Seeded random messages with a good prologue (any type, control,
    parameter, short payloads) on both channels of sessions that may end;
    a good session is served throughout."""

    @classmethod
    def setUpClass(cls):
        cls.serve = Serve(SCOPE, lxi=True)

    @classmethod
    def tearDownClass(cls):
        rc = cls.serve.stop()
        assert rc == 0, (rc, cls.serve.stderr)

    def test_random_messages(self):
        rng = random.Random(61)
        good = Hislip(self.serve.hislip)
        try:
            for _ in range(20):
                s = Hislip(self.serve.hislip)
                for _ in range(15):
                    kind = rng.choice([rng.randrange(256), DATA, DATA_END, ASYNC_LOCK, ASYNC_STATUS_QUERY,
                                       ASYNC_MAX_SIZE, DEVICE_CLEAR_COMPLETE, INITIALIZE, ASYNC_INITIALIZE])
                    payload = bytes(rng.getrandbits(8) for _ in range(rng.randrange(0, 40)))
                    sock = rng.choice([s.sync, s.asyn])
                    try:
                        sock.sendall(pack(kind, rng.randrange(256), rng.getrandbits(32), payload))
                    except OSError:
                        break
                s.close()
                start = time.monotonic()
                self.assertTrue(good.query("*IDN?").startswith("Quarvex,"))
                self.assertLess(time.monotonic() - start, 2.0)
        finally:
            good.close()


if __name__ == "__main__":
    unittest.main()
