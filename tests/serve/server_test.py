"""`qvx-scope serve` without a browser: access rules, malformed and
oversized input, clients in sync, a client that never reads, the token on a
non-loopback address and a clean stop."""
import json
import math
import os
import socket
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from serve_support import Rig, WebSocket, frame_header, get, http  # noqa: E402

SCOPE, SIM = sys.argv.pop(1), sys.argv.pop(1)
TIME_SCALE = float(os.environ.get("QVX_TEST_TIME_SCALE", "1"))  # the build's factor (3 under the sanitizers)
# The server drops a client whose write has not finished for this long. A
# sanitizer build on a busy machine can take well over a second between two
# frames; the limit, and the test of the clients that keep up, scale with it.
STALL_S = 1.0 * TIME_SCALE


def state(port):
    status, _, body = get(port, "/api/state")
    assert status == 200, status
    return json.loads(body)


class LoopbackServer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rig = Rig(SCOPE, SIM, server_env={"QVX_SERVE_STALL_MS": str(round(STALL_S * 1000))})
        cls.port = cls.rig.server.port

    @classmethod
    def tearDownClass(cls):
        status = cls.rig.close()
        assert status == 0, f"SIGTERM ends the server cleanly within 2 s, not {status}"

    def test_http_requests(self):
        p = self.port
        own = f"127.0.0.1:{p}"
        cases = [
            ("the page", f"GET / HTTP/1.1\r\nHost: {own}\r\nConnection: close\r\n\r\n", 200, b"<canvas id=\"screen\""),
            ("a module of the page", f"GET /scope.js HTTP/1.1\r\nHost: {own}\r\nConnection: close\r\n\r\n", 200, b"WebSocket"),
            ("the state", f"GET /api/state HTTP/1.1\r\nHost: localhost:{p}\r\nConnection: close\r\n\r\n", 200, b"\"settings\""),
            ("the screen picture", f"GET /api/screen.png HTTP/1.1\r\nHost: {own}\r\nConnection: close\r\n\r\n", 200, b"\x89PNG"),
            ("the report", f"GET /api/report.pdf HTTP/1.1\r\nHost: {own}\r\nConnection: close\r\n\r\n", 200, b"%PDF-"),
            ("the record as CSV", f"GET /api/capture.csv HTTP/1.1\r\nHost: {own}\r\nConnection: close\r\n\r\n", 200, b"time,CH1,CH2\n#"),
            ("the record for sigrok", f"GET /api/capture.sr HTTP/1.1\r\nHost: {own}\r\nConnection: close\r\n\r\n", 200, b"PK"),
            ("another site's name (DNS rebinding)", f"GET / HTTP/1.1\r\nHost: scope.example.com:{p}\r\nConnection: close\r\n\r\n", 403, b"Host"),
            ("no Host at all", "GET / HTTP/1.0\r\n\r\n", 403, b"Host"),
            ("a POST", f"POST / HTTP/1.1\r\nHost: {own}\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi", 405, b"GET"),
            ("a HEAD", f"HEAD / HTTP/1.1\r\nHost: {own}\r\nConnection: close\r\n\r\n", 405, b"GET"),
            ("no such path", f"GET /etc/passwd HTTP/1.1\r\nHost: {own}\r\nConnection: close\r\n\r\n", 404, b""),
            ("a path outside the page", f"GET /../CMakeLists.txt HTTP/1.1\r\nHost: {own}\r\nConnection: close\r\n\r\n", 404, b""),
            ("garbage", "HELLO THERE\r\n\r\n", 400, b"malformed"),
            ("a header of 20 kB", f"GET / HTTP/1.1\r\nHost: {own}\r\nX-Big: {'a' * 20000}\r\n\r\n", 431, b"too large"),
            ("a body of 20 kB", f"GET / HTTP/1.1\r\nHost: {own}\r\nContent-Length: 20000\r\n\r\n{'b' * 20000}", 431, b"too large"),
        ]
        for what, raw, status, part in cases:
            with self.subTest(what):
                got, head, body = http(p, raw.encode())
                self.assertEqual(got, status, head)
                self.assertIn(part, body)

    def test_websocket_upgrades(self):
        p = self.port
        cases = [
            ("no Origin (not a browser)", {}, 101),
            ("the page's own Origin", {"Origin": f"http://127.0.0.1:{p}"}, 101),
            ("another site's Origin", {"Origin": "http://evil.example"}, 403),
            ("the right host on another port", {"Origin": "http://127.0.0.1:1"}, 403),
        ]
        for what, headers, status in cases:
            with self.subTest(what):
                ws = WebSocket(p, headers=headers)
                self.assertEqual(ws.status, status)
                if status == 101:
                    self.assertEqual(ws.next_text("hello")["type"], "hello")
                ws.close()
        ws = WebSocket(p, path="/api/state")
        self.assertEqual(ws.status, 404)

    def test_bad_messages_get_an_error_and_change_nothing(self):
        a, b = WebSocket(self.port), WebSocket(self.port)
        a.next_text("hello")
        b.next_text("hello")
        before = state(self.port)["settings"]
        cases = [
            ("not JSON", "{volts: 1", "not a control message"),
            ("trailing bytes", '{"type":"run"} x', "after the object"),
            ("a nested value", '{"type":"set","key":"ch1.volts_per_div","value":[1]}', "nested"),
            ("no type", '{"id":1}', "type"),
            ("an unknown type", '{"type":"selfdestruct","id":2}', "unknown message type"),
            ("an unknown key", '{"type":"set","id":3,"key":"ch1.colour","value":1}', "unknown setting"),
            ("channel 3", '{"type":"set","id":4,"key":"ch3.volts_per_div","value":1}', "ch3"),
            ("a string for a number", '{"type":"set","id":5,"key":"ch1.volts_per_div","value":"1"}', "number"),
            ("an unknown coupling", '{"type":"set","id":6,"key":"ch1.coupling","value":"hf"}', "ac, dc, gnd"),
            ("a V/div that is no step", '{"type":"set","id":7,"key":"ch1.volts_per_div","value":0.3}', "V/div"),
            ("an offset off the screen", '{"type":"set","id":8,"key":"ch2.offset","value":7}', "offset"),
            ("a huge number", '{"type":"set","id":9,"key":"time_per_div","value":1e400}', "finite"),
            ("device 9", '{"type":"device","id":10,"index":9}', "index"),
            ("a duplicate key", '{"type":"run","type":"stop"}', "twice"),
        ]
        for what, text, reason in cases:
            with self.subTest(what):
                a.send(text)
                m = a.next_text(("error", "reply"))
                self.assertEqual(m["type"], "error", m)
                self.assertIn(reason, m["reason"])
        a.send(b"\x01\x02", opcode=2)
        self.assertIn("binary", a.next_text("error")["reason"])
        self.assertEqual(state(self.port)["settings"], before)
        # The other client saw no error and still gets frames.
        b.sock.settimeout(0.5)
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline:
            try:
                op, payload = b.recv()
            except socket.timeout:
                break
            if op == 1:
                self.assertNotEqual(json.loads(payload)["type"], "error")
        b.sock.settimeout(5)
        self.assertEqual(frame_header(b.next_frame())["magic"], 0x46585651)
        a.close()
        b.close()

    def test_oversized_message_closes_only_that_client(self):
        big, other = WebSocket(self.port), WebSocket(self.port)
        big.next_text("hello")
        big.send('{"type":"run","pad":"' + "x" * 8000 + '"}')
        with self.assertRaises(ConnectionError):
            while True:
                op, payload = big.recv()
                if op == 8:
                    code = int.from_bytes(payload[:2], "big")
                    self.assertEqual(code, 1009, "message too big")
                    raise ConnectionError
        other.next_frame()
        big.close()
        other.close()

    def test_the_reports_spectrum_spans_as_the_demos(self):
        # From 0 Hz to the 20th harmonic of CH1's 1 kHz (it spanned the whole
        # band, 0 to 1 MHz). The PDF's text through poppler-utils' pdftotext.
        import shutil
        import subprocess
        if not shutil.which("pdftotext"):
            self.skipTest("pdftotext (Debian package poppler-utils) is missing")
        status, _, body = get(self.port, "/api/report.pdf")
        self.assertEqual(status, 200)
        text = subprocess.run(["pdftotext", "-layout", "-", "-"], input=body, capture_output=True, timeout=30).stdout
        axis = [line for line in text.decode().splitlines() if line.strip().startswith("0 Hz")]
        self.assertEqual(len(axis), 1, text)
        unit = {"Hz": 1, "kHz": 1e3, "MHz": 1e6}
        words = axis[0].split()
        ticks = [float(n) * unit[u] for n, u in zip(words[::2], words[1::2])]
        self.assertTrue(18e3 <= max(ticks) <= 20e3, axis[0])

    def test_a_change_is_applied_once_and_every_client_hears_it(self):
        a, b = WebSocket(self.port), WebSocket(self.port)
        a.next_text("hello")
        b.next_text("hello")
        for key, value, field in [("ch1.volts_per_div", 0.5, lambda s: s["channels"][0]["volts_per_div"]),
                                  ("trigger.slope", "falling", lambda s: s["trigger"]["slope"]),
                                  ("ch2.coupling", "ac", lambda s: s["channels"][1]["coupling"])]:
            with self.subTest(key):
                a.send_json({"type": "set", "id": 1, "key": key, "value": value})
                r = a.next_text(("reply", "error"))
                self.assertTrue(r["ok"], r)
                deadline = time.monotonic() + 3
                while field(b.next_text("state")["settings"]) != value:
                    self.assertLess(time.monotonic(), deadline, "the other client hears the change")
                self.assertEqual(field(state(self.port)["settings"]), value)
        # Frames carry the applied settings.
        deadline = time.monotonic() + 3
        while frame_header(b.next_frame())["volts_per_div"][0] != 0.5:
            self.assertLess(time.monotonic(), deadline)
        for key, value in [("ch1.volts_per_div", 1), ("trigger.slope", "rising"), ("ch2.coupling", "dc")]:
            a.send_json({"type": "set", "key": key, "value": value})
            a.next_text(("reply", "error"))
        a.close()
        b.close()

    def test_spectrum_reads_the_sine_between_bins(self):
        ws = WebSocket(self.port)
        ws.next_text("hello")
        ws.next_frame()
        for window in ("hann", "flattop", "blackman"):
            with self.subTest(window):
                ws.send_json({"type": "spectrum", "id": 4, "channel": 0, "window": window})
                m = ws.next_text(("spectrum", "error"))
                self.assertEqual(m["type"], "spectrum", m)
                self.assertEqual(len(m["dbv"]), 4096)
                self.assertTrue(m["peak_found"])
                self.assertAlmostEqual(m["peak_hz"], 1000.0, delta=0.5)  # reads 1.000 kHz
                self.assertAlmostEqual(m["peak_dbv"], -3.01, delta=0.3)  # 2 Vpp: 0.707 V RMS
                self.assertGreater(m["rbw_hz"], m["bin_hz"] * 0.99)
                self.assertNotAlmostEqual(m["peak_hz"] / m["bin_hz"] % 1, 0, places=2)  # not on a bin
        ws.close()

    def test_frames_carry_the_librarys_measurement_texts(self):
        # Each measurement's text as qvx_format_measurement words it, the one
        # the demo and Python show: volts to the 10 mV a code of 1 V/div
        # resolves, CH2's square edges (a step between two samples) as a bound.
        ws = WebSocket(self.port)
        ws.next_text("hello")
        frame = ws.next_frame()
        self.assertEqual(frame_header(frame)["header"], 1280)

        def text(ch, m):
            raw = frame[576 + 352 * ch + 32 * m:576 + 352 * ch + 32 * (m + 1)]
            return raw.split(b"\0", 1)[0].decode()

        def status(ch, m):
            return struct.unpack_from("<i", frame, 224 + 176 * ch + 16 * m + 8)[0]

        # Frequency: four figures. The converter's noise moves the reading
        # of the 1 kHz sine by up to a step of its last figure, either side.
        freq = text(0, 0)
        self.assertRegex(freq, r"^(\d\.\d{3} kHz|\d{3}\.\d Hz)$")
        number, unit = freq.split()
        self.assertAlmostEqual(float(number) * {"Hz": 1, "kHz": 1e3}[unit], 1000.0, delta=1.5)
        self.assertRegex(text(0, 2), r"^2\.\d\d V$")              # peak-to-peak of the 2 Vpp sine
        self.assertRegex(text(0, 10), r"^\d+\.\d %$")             # duty cycle to 0.1 %
        self.assertRegex(text(1, 8), r"^< \d+ [nµ]s$")              # rise time below the sample interval
        self.assertEqual(status(1, 8), 13)                          # QVX_E_UNRESOLVED
        ws.close()

    def test_full_record_of_a_frame_on_request(self):
        ws = WebSocket(self.port)
        ws.next_text("hello")
        frame = ws.next_frame()
        head = frame_header(frame)
        ws.send_json({"type": "record", "id": 5, "seq": head["seq"]})
        record = ws.next_frame()  # the binary reply, ahead of later frames
        magic, version, header, seq, dx, x0, length, mask = struct.unpack_from("<IHHQddIB", record, 0)
        self.assertEqual((magic, version, seq, mask), (0x52585651, 1, head["seq"], 3))
        self.assertEqual(length, 10240)
        self.assertEqual(len(record), header + 2 * length)
        # The record is that frame's capture: its min/max per screen column
        # are the frame's trace.
        t_left, t_column = struct.unpack_from("<dd", frame, 40)
        for ch in range(2):
            codes = record[header + ch * length:header + (ch + 1) * length]
            pairs = struct.unpack_from(f"<{2 * head['columns']}H", frame, head["header"] + ch * 4 * head["columns"])
            checked = 0
            for col in range(head["columns"]):
                a = (t_left + col * t_column - x0) / dx
                first, end = max(0, math.ceil(a)), min(length, math.ceil(a + t_column / dx))
                if first < end:
                    part = codes[first:end]
                    self.assertEqual((min(part) * 256, max(part) * 256), pairs[2 * col:2 * col + 2], (ch, col))
                    checked += 1
            self.assertGreater(checked, head["columns"] // 2)
        # The latest without a number; refusals name their cause and close nothing.
        ws.send_json({"type": "record"})
        self.assertGreaterEqual(struct.unpack_from("<Q", ws.next_frame(), 8)[0], head["seq"])
        while frame_header(ws.next_frame())["seq"] < 20:  # frame 1 is then long gone
            pass
        # A frame long gone comes from the capture history, with its own number.
        ws.send_json({"type": "record", "id": 6, "seq": 1})
        while True:
            m = ws.next_frame()
            if struct.unpack_from("<I", m, 0)[0] == 0x52585651:
                break
        self.assertEqual(struct.unpack_from("<Q", m, 8)[0], 1)
        for what, message, reason in [
            ("a frame still to come", {"type": "record", "id": 7, "seq": 10 ** 12}, "not held"),
            ("no frame number", {"type": "record", "id": 8, "seq": "latest"}, "seq"),
        ]:
            with self.subTest(what):
                ws.send_json(message)
                m = ws.next_text("error")
                self.assertEqual(m["id"], message["id"])
                self.assertIn(reason, m["reason"])
        # Records do not use up the controls' budget: a zoom view following
        # the frames leaves every control answered.
        for i in range(60):
            ws.send_json({"type": "record", "seq": 1})
            ws.send_json({"type": "force", "id": 100 + i})
        answered = set()
        deadline = time.monotonic() + 5
        while len(answered) < 60 and time.monotonic() < deadline:
            m = ws.next_text(("reply", "error"))
            if m.get("id", 0) >= 100:
                self.assertEqual(m["type"], "reply", m)
                answered.add(m["id"])
        self.assertEqual(len(answered), 60)
        ws.close()

    def test_too_many_messages_are_refused(self):
        ws = WebSocket(self.port)
        ws.next_text("hello")
        for _ in range(300):
            ws.send('{"type":"force"}')
        reasons = []
        deadline = time.monotonic() + 5
        while not any("too many" in r for r in reasons) and time.monotonic() < deadline:
            m = ws.next_text(("error", "reply"))
            reasons.append(m.get("reason", "ok"))
        self.assertTrue(any("too many" in r for r in reasons), reasons[-3:])
        # Once the burst has drained, requests are taken again.
        time.sleep(1.5)
        ws.send('{"type":"force","id":77}')
        while (m := ws.next_text(("error", "reply"))).get("id") != 77:
            pass
        self.assertTrue(m["ok"], m)
        ws.close()

    def test_a_client_that_never_reads_is_dropped_and_others_keep_up(self):
        stuck = socket.socket()
        stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stuck.connect(("127.0.0.1", self.port))
        stuck.sendall((f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\nUpgrade: websocket\r\n"
                       "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                       "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        reader = WebSocket(self.port)
        reader.next_text("hello")
        seqs, gaps, last = [], [], time.monotonic()
        end = time.monotonic() + 6
        while time.monotonic() < end:
            seqs.append(frame_header(reader.next_frame())["seq"])
            now = time.monotonic()
            gaps.append(now - last)
            last = now
        self.assertGreater(len(seqs), 30 / TIME_SCALE)
        # A server that waited for the stuck client would hold the reader
        # for the whole stall, until it dropped that client.
        self.assertLess(max(gaps[1:]), STALL_S, "the other client kept getting frames")
        # The server let the stuck client go: its stream ends.
        stuck.settimeout(0.5)
        ended = False
        deadline = time.monotonic() + 3 * TIME_SCALE
        try:
            while not ended and time.monotonic() < deadline:
                ended = not stuck.recv(65536)
        except ConnectionResetError:
            ended = True
        except socket.timeout:
            pass
        self.assertTrue(ended, "the stuck client was not dropped")
        stuck.close()
        reader.close()


def children(pid):
    """Process ids whose parent is `pid`."""
    out = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        out.append(int(entry))
            except (OSError, ValueError):
                pass
    return out


class PrivateSimulator(unittest.TestCase):
    def test_no_instrument_serves_a_simulated_one_and_sigint_stops_both(self):
        import shutil
        import signal
        import subprocess
        import tempfile
        from serve_support import read_line
        tmp = tempfile.mkdtemp(prefix="qvx-serve-private-")
        devdir = os.path.join(tmp, "dev")
        os.mkdir(devdir, 0o700)  # nothing answers here
        proc = subprocess.Popen([SCOPE, "serve", "--listen", "127.0.0.1:0", "--scpi", "off", "--sim-ch1", "sine:2k:1"],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                env=dict(os.environ, QVX_DEVICE_DIR=devdir, PATH=os.path.dirname(SIM),
                                         XDG_STATE_HOME=os.path.join(tmp, "state")))
        try:
            self.assertIn("simulated", read_line(proc, 20))
            line = read_line(proc, 20)
            self.assertRegex(line, r"^serving http://127\.0\.0\.1:\d+/$")
            port = int(line.rsplit(":", 1)[1].strip("/"))
            deadline = time.monotonic() + 10
            while not state(port)["connected"]:
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.05)
            sims = children(proc.pid)
            self.assertEqual(len(sims), 1, "one private simulator")
            proc.send_signal(signal.SIGINT)
            t0 = time.monotonic()
            self.assertEqual(proc.wait(2.5), 0)
            self.assertLess(time.monotonic() - t0, 2.0)
            self.assertFalse(os.path.exists(f"/proc/{sims[0]}"), "the private simulator stopped too")
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            shutil.rmtree(tmp, ignore_errors=True)


class StartupRefusals(unittest.TestCase):
    """What serve says when it cannot start: one clear line, no simulator
    started for nothing."""

    def run_serve(self, *args):
        import shutil
        import subprocess
        import tempfile
        tmp = tempfile.mkdtemp(prefix="qvx-serve-refused-")
        self.addCleanup(shutil.rmtree, tmp, True)
        devdir = os.path.join(tmp, "dev")
        os.mkdir(devdir, 0o700)  # nothing answers here
        return subprocess.run([SCOPE, "serve", "--scpi", "off", *args], capture_output=True, text=True, timeout=30,
                              env=dict(os.environ, QVX_DEVICE_DIR=devdir, PATH=os.path.dirname(SIM),
                                       XDG_STATE_HOME=os.path.join(tmp, "state")))

    def test_a_busy_port_fails_before_any_simulator(self):
        with socket.socket() as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen()
            port = busy.getsockname()[1]
            r = self.run_serve("--listen", f"127.0.0.1:{port}")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, "", "no simulator was started or announced")
        self.assertEqual(r.stderr.strip().splitlines(), [f"qvx-scope serve: cannot listen on 127.0.0.1:{port}: "
                                                         "Address already in use"])

    def test_a_bad_simulator_signal_is_one_line_not_the_simulators_usage(self):
        r = self.run_serve("--listen", "127.0.0.1:0", "--sim-ch1", "sine:abc")
        self.assertEqual(r.returncode, 1)
        self.assertIn('signal "sine:abc"', r.stderr)
        self.assertNotIn("usage:", r.stderr.lower())
        self.assertLessEqual(len(r.stderr.strip().splitlines()), 2, r.stderr)


class KeptSettings(unittest.TestCase):
    def test_settings_survive_a_restart_and_a_damaged_file_is_set_aside(self):
        from serve_support import Server
        rig = Rig(SCOPE, SIM)
        kept = os.path.join(rig.tmp, "state", "quarvex", "serve-qvx-0.json")
        try:
            ws = WebSocket(rig.server.port)
            ws.next_text("hello")
            for key, value in [("ch1.volts_per_div", 0.5), ("time_per_div", 0.0002), ("trigger.slope", "falling")]:
                ws.send_json({"type": "set", "id": 1, "key": key, "value": value})
                self.assertTrue(ws.next_text(("reply", "error"))["ok"])
            ws.close()
            with open(kept) as f:
                self.assertEqual(json.loads(f.read())["version"], 1)
            self.assertEqual(rig.server.stop(), 0)
            # A new run: the instrument gets them back.
            rig.server = Server(SCOPE, rig.devdir)
            rig.wait_connected()
            s = state(rig.server.port)["settings"]
            self.assertEqual((s["channels"][0]["volts_per_div"], s["time_per_div"], s["trigger"]["slope"]),
                             (0.5, 0.0002, "falling"))
            self.assertEqual(rig.server.stop(), 0)
            # A damaged file: a warning, the file moved aside, the defaults, and the server serves.
            with open(kept, "w") as f:
                f.write('{"version":1,"ch1.volts_per_div":')
            rig.server = Server(SCOPE, rig.devdir)
            rig.wait_connected()
            self.assertEqual(state(rig.server.port)["settings"]["channels"][0]["volts_per_div"], 1)
            self.assertEqual(rig.server.stop(), 0)
            warning = rig.server.proc.stderr.read().decode()
            self.assertIn(f"the kept settings in {kept} cannot be used", warning)
            self.assertIn(f"moved to {kept}.damaged", warning)
            self.assertTrue(os.path.exists(kept + ".damaged"))
        finally:
            rig.close()

    def test_no_channel_on_leaves_the_server_connected_idle_and_answering(self):
        # Kept settings with both channels off (libqvx captures nothing so):
        # the server stays connected and idle, says why once, uses next to
        # no CPU, and SCPI turns a channel on again. It used to reconnect
        # thousands of times a second.
        from serve_support import Server
        rig = Rig(SCOPE, SIM)
        try:
            self.assertEqual(rig.server.stop(), 0)
            os.makedirs(os.path.join(rig.tmp, "state", "quarvex"), exist_ok=True)
            with open(os.path.join(rig.tmp, "state", "quarvex", "serve-qvx-0.json"), "w") as f:
                f.write('{"version":1,"ch1.enabled":false,"ch2.enabled":false}')
            rig.server = Server(SCOPE, rig.devdir, extra=("--scpi", "127.0.0.1:0"))
            rig.wait_connected()
            ws = WebSocket(rig.server.port)
            hello = ws.next_text("hello")
            deadline = time.monotonic() + 5
            while not state(rig.server.port)["idle"]:
                self.assertLess(time.monotonic(), deadline, "the state says it is idle")
                time.sleep(0.05)
            with open(f"/proc/{rig.server.proc.pid}/stat") as f:
                before = sum(int(x) for x in f.read().rsplit(")", 1)[1].split()[11:13])
            t0 = time.monotonic()
            ws.sock.settimeout(0.2)
            states = 0
            while time.monotonic() - t0 < 1.5:
                try:
                    op, payload = ws.recv()
                except (socket.timeout, TimeoutError):
                    continue
                states += op == 1 and json.loads(payload).get("type") == "state"
            with open(f"/proc/{rig.server.proc.pid}/stat") as f:
                after = sum(int(x) for x in f.read().rsplit(")", 1)[1].split()[11:13])
            used = (after - before) / os.sysconf("SC_CLK_TCK") / (time.monotonic() - t0)
            self.assertLess(used, 0.2, "CPU share of one core while idle")
            self.assertLessEqual(states, 2)
            s = state(rig.server.port)
            self.assertTrue(s["connected"], s)
            self.assertIn("no channel is on", s["idle"])
            self.assertTrue(hello["state"]["connected"])
            scpi = socket.create_connection(("127.0.0.1", rig.server.scpi_port), timeout=5)
            try:
                scpi.sendall(b"*IDN?\n")
                self.assertTrue(scpi.recv(200).startswith(b"Quarvex,"))
                scpi.sendall(b":CHAN1:DISP ON;:SYST:ERR?\n")
                self.assertEqual(scpi.recv(200), b'0,"No error"\n')
            finally:
                scpi.close()
            ws.sock.settimeout(5)
            ws.next_frame()  # capturing again
            self.assertEqual(state(rig.server.port)["idle"], "")
            ws.close()
        finally:
            rig.close()


class NonLoopbackServer(unittest.TestCase):
    def test_token_is_needed_on_every_request(self):
        rig = Rig(SCOPE, SIM, listen="0.0.0.0:0")
        try:
            line = rig.server.line
            self.assertRegex(line, r"^serving http://0\.0\.0\.0:\d+/\?token=[0-9a-f]{32}$")
            token = line.rsplit("=", 1)[1]
            p = rig.server.port
            cases = [
                ("no token", "/api/state", {}, 401),
                ("a wrong token", "/api/state?token=" + "0" * 32, {}, 401),
                ("a token that is too short", "/api/state?token=" + token[:-1], {}, 401),
                ("the token in the query", "/api/state?token=" + token, {}, 200),
                ("the token as a bearer", "/api/state", {"Authorization": "Bearer " + token}, 200),
                ("a wrong bearer", "/api/state", {"Authorization": "Bearer x" + token[1:]}, 401),
                ("the page", "/?token=" + token, {}, 200),
            ]
            for what, path, headers, status in cases:
                with self.subTest(what):
                    self.assertEqual(get(p, path, headers)[0], status)
            with self.subTest("another Host, with the token"):
                self.assertEqual(get(p, "/?token=" + token, host_header="evil.example")[0], 403)
            for what, path, status in [("upgrade without token", "/ws", 401),
                                       ("upgrade with token", "/ws?token=" + token, 101)]:
                with self.subTest(what):
                    ws = WebSocket(p, path=path)
                    self.assertEqual(ws.status, status)
                    ws.close()
        finally:
            self.assertEqual(rig.close(), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
