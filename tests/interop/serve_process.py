"""`qvx-scope serve` on a private simulator, with every listener on a free
loopback port, for the interoperability tests; a raw line client."""
import json
import os
import queue
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import urllib.request


class Serve:
    def __init__(self, scope, *extra, sim_ch1="sine:1k:2", sim_ch2="dc:0.5", lxi=False, state_home=None):
        self.tmp = tempfile.mkdtemp(prefix="qvx-interop-")
        devdir = os.path.join(self.tmp, "dev")
        os.mkdir(devdir, 0o700)
        # Its kept settings stay private: every run starts from the defaults
        # (a test that restarts the server on purpose names its own).
        env = dict(os.environ, QVX_DEVICE_DIR=devdir,
                   XDG_STATE_HOME=state_home or os.path.join(self.tmp, "state"))
        # With lxi, also the VXI-11 and HiSLIP listeners (on free ports).
        self.vxi11 = self.hislip = None
        lxi_args = ["--hislip", "127.0.0.1:0"] if lxi else ["--vxi11", "off", "--hislip", "off"]
        self.proc = subprocess.Popen(
            [scope, "serve", "--listen", "127.0.0.1:0", "--scpi", "127.0.0.1:0", "--bridge", "127.0.0.1:0",
             "--sim-ch1", sim_ch1, "--sim-ch2", sim_ch2, *lxi_args, *extra],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        self.lines = []
        self.http = self.scpi = self.bridge = self.waveforms = None
        # stdout is read by a thread: its lines, then None at its end.
        lines = queue.Queue()
        def pump():
            for line in self.proc.stdout:
                lines.put(line.strip())
            lines.put(None)
        threading.Thread(target=pump, daemon=True).start()
        deadline = time.monotonic() + 30
        while not (self.http and self.scpi and self.bridge and (not lxi or (self.vxi11 and self.hislip))):
            try:
                line = lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                line = None
            if line is None:
                self.stop()
                raise AssertionError("qvx-scope serve did not come up: %r %s" % (self.lines, self.stderr))
            self.lines.append(line)
            if m := re.fullmatch(r"serving http://127\.0\.0\.1:(\d+)/", line):
                self.http = int(m.group(1))
            elif m := re.fullmatch(r"scpi 127\.0\.0\.1:(\d+)", line):
                self.scpi = int(m.group(1))
            elif m := re.fullmatch(r"bridge 127\.0\.0\.1:(\d+) 127\.0\.0\.1:(\d+)", line):
                self.bridge, self.waveforms = int(m.group(1)), int(m.group(2))
            elif m := re.fullmatch(r"(vxi11|hislip) 127\.0\.0\.1:(\d+)", line):
                setattr(self, m.group(1), int(m.group(2)))
        self.stderr = ""
        # Requests before the session reaches its instrument are refused:
        # wait until the page's state says it is connected.
        while True:
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d/api/state" % self.http, timeout=5) as r:
                    if json.loads(r.read()).get("connected"):
                        break
            except OSError:
                pass
            if time.monotonic() > deadline:
                self.stop()
                raise AssertionError("qvx-scope serve did not reach its instrument")
            time.sleep(0.05)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.stderr = self.proc.stderr.read() if self.proc.stderr else ""
        shutil.rmtree(self.tmp, ignore_errors=True)
        return self.proc.returncode


class LineClient:
    """A raw SCPI (or bridge) connection: lines out, lines in."""

    def __init__(self, port, timeout=5):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buf = b""

    def send(self, line):
        self.sock.sendall(line.encode() + b"\n")

    def readline(self):
        while b"\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return line.decode()

    def query(self, line):
        self.send(line)
        return self.readline()

    def close(self):
        self.sock.close()


def wait_for(check, what, timeout=5.0):
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)
