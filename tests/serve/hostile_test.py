"""`qvx-scope serve` against hostile and clumsy clients: each attack runs
while a page watches its frames, and the server's resident memory is read
from /proc. The server runs under a 4 GiB address-space limit, so a
regression of the memory bounds fails here instead of exhausting the
machine (not under the sanitizers, which reserve terabytes of shadow
space). Off loopback the clients need addresses of their own: that class
runs in a network namespace it makes (`--netns`), with addresses on its
loopback interface that are not loopback addresses."""
import json
import os
import resource
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from serve_support import FrameWatch, Memory, Rig, WebSocket, get, http, reply_line  # noqa: E402
from serve_support import first_frame as page_first_frame  # noqa: E402
from serve_support import line_client  # noqa: E402

NETNS = "--netns" in sys.argv
if NETNS:
    sys.argv.remove("--netns")
SCOPE, SIM = sys.argv.pop(1), sys.argv.pop(1)
TIME_SCALE = float(os.environ.get("QVX_TEST_TIME_SCALE", "1"))  # 3 under the sanitizers
SANITIZED = TIME_SCALE > 1
GAP_S = 2.0 * TIME_SCALE  # the longest a page may go without a frame, and the time to a first frame
MiB = 1 << 20
# The sanitizers' allocator keeps freed blocks of its own (beside the
# quarantine), so the same replies cost it more resident memory.
GROWTH_LIMIT = (128 if SANITIZED else 64) * MiB


# Under the sanitizers freed memory waits in a quarantine (256 MiB by
# default) before it is reused: a small one keeps the growth measurable.
SERVER_ENV = {"ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=4"]))}


def limit_address_space():
    if not SANITIZED:
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))


def line(sock):
    return reply_line(sock)


def scpi(port, host="127.0.0.1", source=None):
    return line_client(port, host=host, source=source, timeout=10 * TIME_SCALE)


def first_frame(port, host="127.0.0.1", source=None, token=None):
    return page_first_frame(port, host=host, source=source, token=token, limit=GAP_S)


def state(port):
    status, _, body = get(port, "/api/state")
    assert status == 200, status
    return json.loads(body)


@unittest.skipIf(NETNS, "runs on loopback")
class OnLoopback(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rig = Rig(SCOPE, SIM, server_args=("--scpi", "127.0.0.1:0", "--bridge", "127.0.0.1:0"),
                      server_preexec=limit_address_space, server_env=SERVER_ENV)
        cls.server = cls.rig.server
        cls.port = cls.server.port

    @classmethod
    def tearDownClass(cls):
        status = cls.rig.close()
        assert status == 0, f"SIGTERM ends the server cleanly within 2 s after the attacks, not {status}"

    def alive(self):
        self.assertIsNone(self.server.proc.poll(), "the server is still running")

    def test_relative_headers_grow_the_server_little(self):
        mem = Memory(self.server.proc.pid)
        with scpi(self.server.scpi_port) as s:
            s.sendall(("a:b;" * (64 * 1024 // 4 - 1) + "\n:SYST:ERR?\n").encode())
            self.assertTrue(line(s).startswith("-1"), "the line left its error")
        self.alive()
        self.assertLess(mem.growth(), GROWTH_LIMIT)

    def test_replies_of_clients_that_never_read_stay_bounded(self):
        watch = FrameWatch(self.port, timeout=10 * TIME_SCALE)
        deadline = time.monotonic() + 10 * TIME_SCALE
        while not watch.times and time.monotonic() < deadline:  # a capture to ask for
            time.sleep(0.05)
        mem = Memory(self.server.proc.pid)
        lazy = []
        since = time.monotonic()
        try:
            amplify = (":WAV:FORM ASC\n" + ";".join([":WAV:DATA?"] * 5900) + "\n").encode()
            for _ in range(3):
                s = scpi(self.server.scpi_port)
                s.sendall(amplify)
                lazy.append(s)
            time.sleep(3)
            took = first_frame(self.port)
            until = time.monotonic()
        finally:
            watch.finish()
        self.assertIsNone(watch.error)
        self.assertLessEqual(watch.longest_gap(since, until), GAP_S)
        self.assertLessEqual(took, GAP_S, "a new page's first frame")
        self.assertLess(mem.growth(), GROWTH_LIMIT)
        # A client that reads at last finds its replies ended by the error.
        s = lazy[0]
        s.settimeout(10 * TIME_SCALE)
        f = s.makefile("rb")
        reply = f.readline()
        self.assertTrue(reply.startswith(b"#"), reply[:20])
        self.assertLessEqual(len(reply), 8 * MiB)
        s.sendall(b":SYST:ERR?\n")
        self.assertTrue(f.readline().startswith(b"-223,"))
        f.close()
        for s in lazy:
            s.close()
        self.alive()

    def test_half_open_connections_leave_room_for_a_page(self):
        holders, reopened = [], 0

        def hold():
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", self.port))
            return s

        holders = [hold() for _ in range(200)]
        for s in holders[::2]:
            try:
                s.send(b"GET / HTTP/1.1\r\nHost: 127.0.0.1")  # never finished
            except OSError:
                pass
        stop = threading.Event()

        def renew():
            # Every connection the server ends is opened again, as the
            # attacker would (bounded in count and time).
            nonlocal reopened
            deadline = time.monotonic() + 20
            while not stop.is_set() and time.monotonic() < deadline and reopened < 5000:
                for i, s in enumerate(holders):
                    try:
                        if s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b"":
                            s.close()
                            holders[i] = hold()
                            reopened += 1
                    except (BlockingIOError, InterruptedError):
                        pass
                    except OSError:
                        s.close()
                        holders[i] = hold()
                        reopened += 1
                time.sleep(0.01)

        attacker = threading.Thread(target=renew, daemon=True)
        attacker.start()
        try:
            time.sleep(0.5)
            times = [first_frame(self.port) for _ in range(5)]
        finally:
            stop.set()
            attacker.join(30)
            for s in holders:
                s.close()
        self.assertLessEqual(max(times), GAP_S, times)
        self.alive()

    def test_idle_websocket_clients_leave_room_for_a_page(self):
        idle = []
        try:
            for _ in range(63):
                ws = WebSocket(self.port)
                self.assertEqual(ws.status, 101)
                idle.append(ws)
            self.assertLessEqual(first_frame(self.port), GAP_S)
        finally:
            for ws in idle:
                ws.close()
        self.alive()

    def test_slow_requests_are_refused_while_one_runs_and_frames_go_on(self):
        watch = FrameWatch(self.port, timeout=10 * TIME_SCALE)
        ws = WebSocket(self.port)
        try:
            since = time.monotonic()
            for i in range(100):
                msg = {"type": "autoset", "id": i} if i % 2 else {"type": "device", "id": i, "index": 1 + i % 3}
                ws.send_json(msg)
            answers, deadline = {}, time.monotonic() + 60 * TIME_SCALE
            while len(answers) < 100 and time.monotonic() < deadline:
                m = ws.next_text(("reply", "error"), limit=60 * TIME_SCALE)
                answers[m["id"]] = m
            until = time.monotonic()
        finally:
            ws.close()
            watch.finish()
        self.assertEqual(len(answers), 100)
        refused = [m["reason"] for m in answers.values() if not m["ok"]]
        self.assertTrue(any("under way" in r for r in refused), refused[:5])
        self.assertIsNone(watch.error)
        self.assertLessEqual(watch.longest_gap(since, until), GAP_S)
        # The scope is back on instrument 0 and running.
        ws = WebSocket(self.port)
        ws.send_json({"type": "device", "id": 1, "index": 0})
        self.assertTrue(ws.next_text(("reply", "error"), limit=30)["ok"])
        ws.close()
        self.assertEqual(state(self.port)["device"], 0)

    def test_scpi_storm_leaves_pages_connected_at_their_rate(self):
        watch = FrameWatch(self.port, timeout=10 * TIME_SCALE)
        time.sleep(1.5)
        t = time.monotonic()
        before = watch.frames(t - 1, t)
        s = scpi(self.server.scpi_port)
        try:
            batch = b"".join(f":CHAN1:SCAL {1 + i % 2}\n".encode() for i in range(100))
            since = time.monotonic()
            sent = 0
            while time.monotonic() - since < 3:  # 10,000 lines a second for 3 s
                s.sendall(batch)
                sent += 100
                time.sleep(max(0.0, since + sent / 10000 - time.monotonic()))
            until = time.monotonic()
            s.sendall(b"*OPC?\n")
            self.assertEqual(line(s), "1")
        finally:
            s.close()
            watch.finish()
        self.assertIsNone(watch.error, "the page stayed connected")
        self.assertLessEqual(watch.longest_gap(since, until), GAP_S)
        # The storm's lines cost the loop's time: a third of the rate (less
        # under the sanitizers' own cost) stays, where the page was dropped.
        self.assertGreaterEqual(watch.frames(since, until) / (until - since), before / (3 * TIME_SCALE),
                                f"{before} frames a second before the storm")
        self.alive()

    def test_bridge_single_sends_the_single_capture(self):
        cmd_port, wave_port = self.server.bridge_ports
        with socket.create_connection(("127.0.0.1", cmd_port), timeout=10) as cmd, \
                socket.create_connection(("127.0.0.1", wave_port), timeout=10 * TIME_SCALE) as wave, \
                scpi(self.server.scpi_port) as sc:
            sc.sendall(b":RUN;:TIM:SCAL 1e-3;*OPC?\n")
            self.assertEqual(line(sc), "1")
            time.sleep(0.5)  # frames at 1 ms/div under way
            cmd.sendall(b"RATES?\n")
            intervals = [int(v) for v in line(cmd).split(",") if v]
            sc.sendall(b":ACQ:SRAT?\n")
            now_fs = round(1e15 / float(line(sc)))
            other = next(i for i in intervals if i != now_fs)
            # A new rate and SINGLE at once: a frame at the old rate may be
            # on its way, the single capture has the new one.
            cmd.sendall(f"RATE {1e15 / other:.6g}\nSINGLE\n".encode())
            buf = b""
            while len(buf) < 10:
                buf += wave.recv(65536)
            count, fs = struct.unpack_from("<Hq", buf, 0)
            at, volts = 10, {}
            for _ in range(count):
                while len(buf) < at + 20:
                    buf += wave.recv(65536)
                index, n = struct.unpack_from("<QQ", buf, at)
                at += 20
                while len(buf) < at + 8 * n:
                    buf += wave.recv(65536)
                volts[index] = struct.unpack_from(f"<{n}d", buf, at)
                at += 8 * n
            deadline = time.monotonic() + 10
            while state(self.port)["run"] != "stop" and time.monotonic() < deadline:
                time.sleep(0.05)
            sc.sendall(b":WAV:SOUR CHAN1;:WAV:FORM BYTE;:WAV:PRE?;:WAV:DATA?\n")
            reply = b""
            while not reply.endswith(b"\n") or reply.count(b"#") == 0:
                reply += sc.recv(65536)
            pre_text, block = reply.split(b";#", 1)
            digits = int(block[:1])
            length = int(block[1:1 + digits])
            while len(block) < 1 + digits + length + 1:
                block += sc.recv(65536)
            codes = block[1 + digits:1 + digits + length]
        pre = [float(v) for v in pre_text.decode().split(",")]
        self.assertEqual(fs, other, "the waveform has the rate the single was taken at")
        self.assertEqual(len(volts[0]), len(codes))
        yinc, yorigin, yref = pre[7], pre[8], pre[9]
        worst = max(abs((c - yorigin - yref) * yinc - v) for c, v in zip(codes, volts[0]))
        self.assertLessEqual(worst, yinc / 2, "the bridge's data is the last capture's")
        with scpi(self.server.scpi_port) as sc:
            sc.sendall(b":RUN;*OPC?\n")
            self.assertEqual(line(sc), "1")

    def test_duplicate_host_and_origin_are_refused(self):
        p = self.port
        own, foreign = f"127.0.0.1:{p}", "evil.example"
        cases = [
            ("own Host, then another", f"Host: {own}\r\nHost: {foreign}\r\n", "/", 400),
            ("another Host, then own", f"Host: {foreign}\r\nHost: {own}\r\n", "/", 400),
            ("own Origin, then another", f"Host: {own}\r\nOrigin: http://{own}\r\nOrigin: http://{foreign}\r\n"
             "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
             "Sec-WebSocket-Version: 13\r\n", "/ws", 403),
        ]
        for what, headers, path, status in cases:
            with self.subTest(what):
                got, head, _ = http(p, f"GET {path} HTTP/1.1\r\n{headers}\r\n".encode())
                self.assertEqual(got, status, head)


@unittest.skipIf(NETNS, "runs on loopback")
class InstrumentGoes(unittest.TestCase):
    def test_a_single_wait_ends_with_the_instrument_and_the_state_says_stop(self):
        rig = Rig(SCOPE, SIM, server_args=("--scpi", "127.0.0.1:0"))
        try:
            with scpi(rig.server.scpi_port) as s:
                # No trigger: the single stays armed.
                s.sendall(b":TRIG:SWE NORM;:TRIG:SOUR CHAN2;:TRIG:LEV 1.9375;:SYST:ERR?\n")
                self.assertEqual(line(s), '0,"No error"')
                s.sendall(b":SING;*OPC?\n:SYST:ERR?\n")
                time.sleep(0.5)
                t0 = time.monotonic()
                rig.sim.proc.kill()
                rig.sim.proc.wait()
                err = line(s)
                took = time.monotonic() - t0
                self.assertTrue(err.startswith("-240,"), err)
                self.assertIn("not connected", err)
                self.assertLess(took, 9, "ended with the instrument, not at the wait's limit")
                s.sendall(b":TRIG:STAT?\n")
                self.assertEqual(line(s), "STOP")
        finally:
            rig.close()


# Off loopback: addresses of a namespace of our own.
SERVER_ADDR, GOOD_ADDR = "10.77.0.1", "10.77.0.2"
ATTACK_ADDRS = [f"10.77.1.{i}" for i in range(1, 21)]


@unittest.skipUnless(NETNS, "runs in a network namespace (--netns)")
class OffLoopback(unittest.TestCase):
    def test_unauthenticated_connections_leave_room_for_the_token_holder(self):
        # On all addresses, as a user who opens the scope to the network would.
        rig = Rig(SCOPE, SIM, listen="0.0.0.0:0", server_args=("--scpi", "0.0.0.0:0"))
        token = rig.server.url.split("token=")[1]
        port, scpi_port = rig.server.port, rig.server.scpi_port
        silent = []
        try:
            # 100 silent connections to each port: 5 from each of 20
            # addresses, then 100 from one address.
            for target in (port, scpi_port):
                for i in range(100):
                    src = ATTACK_ADDRS[i % len(ATTACK_ADDRS)]
                    s = socket.socket()
                    s.bind((src, 0))
                    s.setblocking(False)
                    s.connect_ex((SERVER_ADDR, target))
                    silent.append(s)
                for _ in range(100):
                    s = socket.socket()
                    s.bind((ATTACK_ADDRS[0], 0))
                    s.setblocking(False)
                    s.connect_ex((SERVER_ADDR, target))
                    silent.append(s)
            time.sleep(0.5)
            took = first_frame(port, host=SERVER_ADDR, source=GOOD_ADDR, token=token)
            self.assertLessEqual(took, GAP_S)
            with scpi(scpi_port, host=SERVER_ADDR, source=GOOD_ADDR) as s:
                s.sendall(f"{token}\n*IDN?\n".encode())
                self.assertTrue(line(s).startswith("Quarvex,"))
        finally:
            for s in silent:
                s.close()
            status = rig.close()
        self.assertEqual(status, 0)


def enter_namespace():
    """Re-runs this file in a new network namespace; 77 (skipped) where
    namespaces cannot be made."""
    if os.environ.get("QVX_IN_NETNS"):
        cmds = [["ip", "link", "set", "lo", "up"]]
        cmds += [["ip", "addr", "add", f"{a}/32", "dev", "lo"] for a in [SERVER_ADDR, GOOD_ADDR, *ATTACK_ADDRS]]
        for c in cmds:
            subprocess.run(c, check=True)
        return None
    probe = subprocess.run(["unshare", "-n", "true"], capture_output=True)
    if probe.returncode != 0:
        print(f"skipped: no network namespace here ({probe.stderr.decode().strip()})")
        return 77
    env = dict(os.environ, QVX_IN_NETNS="1")
    return subprocess.run(["unshare", "-n", sys.executable, __file__, "--netns", SCOPE, SIM, *sys.argv[1:]],
                          env=env).returncode


if __name__ == "__main__":
    if NETNS:
        code = enter_namespace()
        if code is not None:
            sys.exit(code)
    unittest.main()
