"""What the server tests share: qvx-sim and `qvx-scope serve` as child
processes on a private device directory, a small WebSocket client, and a
headless Chromium."""
import base64
import json
import os
import select
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time


class Sim:
    """qvx-sim serving instrument 0 in `devdir`."""

    def __init__(self, program, devdir, ch1="sine:1k:2", ch2="square:2.5k:1", bus=None):
        self.program, self.devdir, self.args = program, devdir, ["--ch1", ch1, "--ch2", ch2]
        if bus:
            self.args += ["--bus", bus]  # a bus on both channels
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen([self.program, "--dir", self.devdir, "--index", "0", *self.args],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = read_line(self.proc, 20)
        assert line.startswith("listening "), f"qvx-sim said {line!r}"

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None


def read_line(proc, timeout):
    """One line of a child's stdout within `timeout` seconds ('' if none)."""
    deadline = time.monotonic() + timeout
    buf = b""
    fd = proc.stdout.fileno()
    while time.monotonic() < deadline:
        r, _, _ = select.select([fd], [], [], 0.1)
        if r:
            ch = os.read(fd, 1)
            if not ch:
                break
            if ch == b"\n":
                return buf.decode()
            buf += ch
    return buf.decode()


class Server:
    """`qvx-scope serve` on a free port; `url` is the printed address. Its
    kept settings live in a private XDG_STATE_HOME (the device directory's
    neighbour `state`, unless `env` names one)."""

    def __init__(self, scope, devdir, listen="127.0.0.1:0", extra=(), env=None, preexec_fn=None):
        state = os.path.join(os.path.dirname(devdir.rstrip("/")), "state")
        e = dict(os.environ, QVX_DEVICE_DIR=devdir, XDG_STATE_HOME=state, **(env or {}))
        # SCPI only where a test asks for it (on a port of its own): the
        # default 5025 belongs to the user's own scope.
        extra = tuple(extra) if "--scpi" in extra else ("--scpi", "off", *extra)
        self.proc = subprocess.Popen([scope, "serve", "--listen", listen, "--device", "0", *extra],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=e, preexec_fn=preexec_fn)
        self.line = read_line(self.proc, 20)
        assert self.line.startswith("serving http://"), f"serve said {self.line!r}"
        self.url = self.line.split(" ", 1)[1]
        hostport = self.url[len("http://"):].split("/", 1)[0]
        self.port = int(hostport.rsplit(":", 1)[1])
        # With --scpi HOST:0 asked for, the port it got (printed next).
        self.scpi_port = None
        if "--scpi" in extra and extra[list(extra).index("--scpi") + 1].endswith(":0"):
            line = read_line(self.proc, 20)
            assert line.startswith("scpi "), f"serve said {line!r}"
            self.scpi_port = int(line.rsplit(":", 1)[1])
        # With --bridge HOST:0, its command and waveform ports.
        self.bridge_ports = None
        if "--bridge" in extra and extra[list(extra).index("--bridge") + 1].endswith(":0"):
            line = read_line(self.proc, 20)
            assert line.startswith("bridge "), f"serve said {line!r}"
            self.bridge_ports = tuple(int(a.rsplit(":", 1)[1]) for a in line.split()[1:3])

    def stop(self):
        """SIGTERM; the exit status (the server must end within 2 s)."""
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(2.5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return "hung"


class Rig:
    """A private device directory with a simulator and a server on it."""

    def __init__(self, scope, sim_program, server_env=None, listen="127.0.0.1:0", server_args=(),
                 server_preexec=None, **sim_args):
        self.tmp = tempfile.mkdtemp(prefix="qvx-serve-test-")
        self.devdir = os.path.join(self.tmp, "dev")
        os.mkdir(self.devdir, 0o700)
        self.sim = Sim(sim_program, self.devdir, **sim_args)
        self.sim.start()
        self.server = Server(scope, self.devdir, listen=listen, extra=server_args, env=server_env,
                             preexec_fn=server_preexec)
        self.wait_connected()

    def wait_connected(self, limit=10):
        """Until the server has the instrument open."""
        deadline = time.monotonic() + limit
        token = self.server.url.split("token=")[1] if "token=" in self.server.url else None
        path = "/api/state" + (f"?token={token}" if token else "")
        while time.monotonic() < deadline:
            status, _, body = get(self.server.port, path)
            if status == 200 and json.loads(body)["connected"]:
                return
            time.sleep(0.05)
        raise AssertionError("the server did not reach the instrument")

    def close(self):
        status = self.server.stop()
        self.sim.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)
        return status


def http(port, raw, host="127.0.0.1", timeout=5):
    """Sends raw request bytes; returns (status, headers text, body bytes)."""
    with socket.create_connection((host, port), timeout=timeout) as s:
        s.sendall(raw)
        data = b""
        while True:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            data += chunk
            head, sep, body = data.partition(b"\r\n\r\n")
            if sep:
                length = [l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")]
                if length and len(body) >= int(length[0].split(b":")[1]):
                    break
    head, _, body = data.partition(b"\r\n\r\n")
    status = int(head.split(b" ")[1]) if head.startswith(b"HTTP/") else 0
    return status, head.decode(errors="replace"), body


def get(port, path, headers=None, host_header=None):
    h = {"Host": host_header or f"127.0.0.1:{port}", "Connection": "close", **(headers or {})}
    req = f"GET {path} HTTP/1.1\r\n" + "".join(f"{k}: {v}\r\n" for k, v in h.items()) + "\r\n"
    return http(port, req.encode())


class WebSocket:
    """A minimal RFC 6455 client: masked frames out, whole messages in."""

    def __init__(self, port, path="/ws", headers=None, host="127.0.0.1", timeout=5, source=None):
        self.sock = socket.create_connection((host, port), timeout=timeout,
                                             source_address=(source, 0) if source else None)
        key = base64.b64encode(os.urandom(16)).decode()
        h = {"Host": f"127.0.0.1:{port}", "Upgrade": "websocket", "Connection": "Upgrade",
             "Sec-WebSocket-Key": key, "Sec-WebSocket-Version": "13", **(headers or {})}
        self.sock.sendall((f"GET {path} HTTP/1.1\r\n" + "".join(f"{k}: {v}\r\n" for k, v in h.items())
                           + "\r\n").encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = self.sock.recv(4096)
            if not chunk:
                break
            data += chunk
        head, _, self.buf = data.partition(b"\r\n\r\n")
        self.status = int(head.split(b" ")[1]) if head.startswith(b"HTTP/") else 0

    def send(self, payload, opcode=1):
        if isinstance(payload, str):
            payload = payload.encode()
        mask = os.urandom(4)
        n = len(payload)
        head = bytes([0x80 | opcode])
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack(">Q", n)
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def send_json(self, obj):
        self.send(json.dumps(obj))

    def _need(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed")
            self.buf += chunk

    def recv(self):
        """(opcode, payload) of the next message, its fragments joined."""
        opcode, fin, payload = self._frame()
        while not fin:
            _, fin, more = self._frame()
            payload += more
        return opcode, payload

    def _frame(self):
        self._need(2)
        fin = bool(self.buf[0] & 0x80)
        opcode, n = self.buf[0] & 0x0F, self.buf[1] & 0x7F
        at = 2
        if n == 126:
            self._need(4)
            n, at = struct.unpack(">H", self.buf[2:4])[0], 4
        elif n == 127:
            self._need(10)
            n, at = struct.unpack(">Q", self.buf[2:10])[0], 10
        self._need(at + n)
        payload, self.buf = self.buf[at:at + n], self.buf[at + n:]
        return opcode, fin, payload

    def next_text(self, want=None, limit=5.0):
        """The next JSON text message (of type `want` when given)."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            op, payload = self.recv()
            if op == 1:
                m = json.loads(payload)
                if want is None or m.get("type") in (want if isinstance(want, tuple) else (want,)):
                    return m
            if op == 8:
                raise ConnectionError(f"closed by the server: {payload!r}")
        raise TimeoutError(f"no {want} message")

    def next_frame(self, limit=5.0):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            op, payload = self.recv()
            if op == 2:
                return payload
        raise TimeoutError("no frame")

    def close(self):
        self.sock.close()


def status_bytes(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise AssertionError(f"no {field} for {pid}")


class Memory:
    """The server's resident memory from now on: its growth at the peak."""

    def __init__(self, pid):
        self.pid = pid
        self.base = status_bytes(pid, "VmRSS")
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")  # the peak starts again from here

    def growth(self):
        return status_bytes(self.pid, "VmHWM") - self.base


class FrameWatch(threading.Thread):
    """A page's WebSocket that reads every message and notes when frames came."""

    def __init__(self, port, path="/ws", host="127.0.0.1", source=None, timeout=10):
        super().__init__(daemon=True)
        self.ws = WebSocket(port, path=path, host=host, source=source, timeout=timeout)
        assert self.ws.status == 101, self.ws.status
        self.times, self.error, self.done = [], None, threading.Event()
        self.start()

    def run(self):
        try:
            while not self.done.is_set():
                op, payload = self.ws.recv()
                if op == 2:
                    self.times.append(time.monotonic())
                elif op == 8:
                    raise ConnectionError(f"closed by the server: {payload!r}")
        except Exception as e:  # noqa: BLE001 - reported by the test
            if not self.done.is_set():
                self.error = e

    def longest_gap(self, since, until):
        """The longest time without a frame between `since` and `until`."""
        marks = [since] + [t for t in self.times if since < t < until] + [until]
        return max(b - a for a, b in zip(marks, marks[1:]))

    def frames(self, since, until):
        return sum(1 for t in self.times if since < t < until)

    def finish(self):
        self.done.set()
        self.ws.close()
        self.join(5)


def first_frame(port, host="127.0.0.1", source=None, token=None, limit=2.0):
    """A good page: the page itself, then its WebSocket's first frame; the
    seconds that took (failing after twice `limit`)."""
    t0 = time.monotonic()
    query = f"?token={token}" if token else ""
    with socket.create_connection((host, port), timeout=limit * 2,
                                  source_address=(source, 0) if source else None) as s:
        s.sendall(f"GET /{query} HTTP/1.1\r\nHost: {host}:{port}\r\nConnection: close\r\n\r\n".encode())
        head = s.recv(64)
    assert head.startswith(b"HTTP/1.1 200"), head
    ws = WebSocket(port, path="/ws" + query, host=host, source=source, timeout=limit * 2)
    try:
        assert ws.status == 101, ws.status
        ws.next_frame(limit=limit * 2)
    finally:
        ws.close()
    return time.monotonic() - t0


def reply_line(sock):
    """One reply line of a line protocol."""
    data = b""
    while not data.endswith(b"\n"):
        chunk = sock.recv(1)
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    return data[:-1].decode()


def line_client(port, host="127.0.0.1", source=None, timeout=10):
    """A connection to a line protocol (SCPI, the bridge)."""
    s = socket.create_connection((host, port), timeout=timeout,
                                 source_address=(source, 0) if source else None)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def frame_header(payload):
    """The fixed fields of a frame message."""
    magic, version, header, seq, capture_ms = struct.unpack_from("<IHHQd", payload, 0)
    columns, = struct.unpack_from("<H", payload, 84)
    mask = payload[86]
    vdiv = [struct.unpack_from("<d", payload, 96 + 64 * c)[0] for c in range(2)]
    return {"magic": magic, "version": version, "header": header, "seq": seq, "capture_ms": capture_ms,
            "columns": columns, "mask": mask, "volts_per_div": vdiv, "triggered": payload[80]}


CHROMIUM_PACKAGES = "chromium, chromium-driver and python3-selenium"


def chromium(user_data_dir):
    """A headless Chromium under Selenium; raises naming the Debian packages
    when one is missing."""
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError as e:
        raise RuntimeError(f"python3-selenium is missing ({e}); install the Debian packages {CHROMIUM_PACKAGES}")
    binary = os.environ.get("QVX_CHROMIUM") or shutil.which("chromium") or shutil.which("chromium-browser")
    driver = os.environ.get("QVX_CHROMEDRIVER") or shutil.which("chromedriver")
    if not binary:
        raise RuntimeError(f"chromium not found on PATH (or QVX_CHROMIUM); install the Debian package chromium")
    if not driver:
        raise RuntimeError("chromedriver not found on PATH (or QVX_CHROMEDRIVER); "
                           "install the Debian package chromium-driver")
    opts = webdriver.ChromeOptions()
    opts.binary_location = binary
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 f"--user-data-dir={user_data_dir}", "--window-size=1600,1200"):
        opts.add_argument(flag)
    if os.geteuid() == 0:
        opts.add_argument("--no-sandbox")
    opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service(driver), options=opts)
