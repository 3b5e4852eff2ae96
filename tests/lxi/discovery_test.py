"""Finding the instrument as lab tools do, inside network and mount
namespaces of their own (a veth pair, a private /run, rpcbind, dbus and
avahi-daemon started inside), so that no broadcast or multicast leaves the
test: `lxi discover` (the portmapper broadcast), `lxi discover -m`
(DNS-SD), `lxi scpi` over VXI-11 off loopback with the token rule, and
servers on loopback or with --mdns off advertising nothing."""
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import netns  # noqa: E402

netns.enter()
from hislip_test import Hislip  # noqa: E402
from vxi11_test import Rpc  # noqa: E402

SCOPE = sys.argv.pop(1)
A, B = "10.77.0.1", "10.77.0.2"  # the two ends of the namespace's veth pair
NAME = "Quarvex DSO qvx-0"
SERVICES = {"_lxi._tcp", "_vxi-11._tcp", "_scpi-raw._tcp", "_hislip._tcp", "_http._tcp"}


class Server:
    """qvx-scope serve on a private simulator with the given listeners."""

    def __init__(self, *args, expect=("vxi11",)):
        self.tmp = tempfile.mkdtemp(prefix="qvx-lxi-")
        os.mkdir(os.path.join(self.tmp, "dev"), 0o700)
        env = dict(os.environ, QVX_DEVICE_DIR=os.path.join(self.tmp, "dev"),
                   XDG_STATE_HOME=os.path.join(self.tmp, "state"))
        self.proc = subprocess.Popen([SCOPE, "serve", *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, env=env)
        self.ports, lines = {}, queue.Queue()
        threading.Thread(target=lambda: [lines.put(l.strip()) for l in self.proc.stdout] + [lines.put(None)],
                         daemon=True).start()
        deadline = time.monotonic() + 30
        while not all(k in self.ports for k in expect):
            try:
                line = lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                line = None
            if line is None:
                self.stop()
                raise AssertionError("qvx-scope serve did not come up: " + self.stderr)
            if m := re.fullmatch(r"(vxi11|hislip|scpi) [\d.]+:(\d+)", line):
                self.ports[m.group(1)] = int(m.group(2))
        self.stderr = ""

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.stderr = self.proc.stderr.read()
        shutil.rmtree(self.tmp, ignore_errors=True)
        return self.proc.returncode


def lxi(*args):
    r = subprocess.run(["lxi", *args], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return r.stdout


def browse():
    """Resolved DNS-SD services: (name, type, address, port)."""
    r = subprocess.run(["avahi-browse", "-a", "-t", "-r", "-p", "-k"], capture_output=True, text=True, timeout=60)
    out = set()
    for line in r.stdout.splitlines():
        f = line.split(";")
        if f[0] == "=" and len(f) >= 9:
            out.add((f[3].replace("\\032", " "), f[4], f[7], int(f[8])))
    return out


class Discovery(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for tool in ("lxi", "rpcbind", "dbus-daemon", "avahi-daemon", "avahi-browse"):
            if shutil.which(tool) is None:
                raise AssertionError(tool + " is missing (scripts/deps installs it)")
        netns.private_run()
        netns.veth("qvxa", "qvxb", A + "/24", B + "/24")
        cls.conf = tempfile.mkdtemp(prefix="qvx-avahi-")
        cls.services = netns.Services()
        cls.services.rpcbind()
        cls.services.dbus()
        cls.services.avahi(["qvxa", "qvxb"], cls.conf)
        cls.serve = Server("--listen", A + ":0", "--scpi", A + ":0", "--vxi11", A + ":0", "--hislip", A + ":0",
                           expect=("vxi11", "hislip", "scpi"))
        cls.token = re.search(r"clients send (\w+) as their first message", cls.serve_stderr_so_far()).group(1)

    @classmethod
    def serve_stderr_so_far(cls):
        # The token line comes before the listeners' lines are all out.
        deadline = time.monotonic() + 10
        text = ""
        os.set_blocking(cls.serve.proc.stderr.fileno(), False)
        while "first message" not in text and time.monotonic() < deadline:
            chunk = cls.serve.proc.stderr.read()
            text += chunk or ""
            time.sleep(0.05)
        os.set_blocking(cls.serve.proc.stderr.fileno(), True)
        return text

    @classmethod
    def tearDownClass(cls):
        rc = cls.serve.stop()
        cls.services.stop()
        shutil.rmtree(cls.conf, ignore_errors=True)
        assert rc == 0, (rc, cls.serve.stderr)

    def test_lxi_discover_by_broadcast(self):
        out = lxi("discover", "-t", "2")
        self.assertRegex(out, r'Found "Quarvex,DSO,0,[^"\s]+" on address %s' % re.escape(A))

    def test_lxi_discover_by_dns_sd(self):
        def seen():
            found = {(t, addr, port) for name, t, addr, port in browse() if name == NAME}
            return {t for t, _, _ in found} >= SERVICES and found
        deadline = time.monotonic() + 20
        while not seen() and time.monotonic() < deadline:
            time.sleep(0.5)
        found = seen()
        self.assertTrue(found, browse())
        # Only on the interface the listeners are bound to.
        self.assertEqual({addr for _, addr, _ in found}, {A})
        ports = {t: port for t, addr, port in found if addr == A}
        self.assertEqual(ports["_vxi-11._tcp"], 111, "VXI-11 is found through the portmapper")
        self.assertEqual(ports["_hislip._tcp"], self.serve.ports["hislip"])
        self.assertEqual(ports["_scpi-raw._tcp"], self.serve.ports["scpi"])
        out = lxi("discover", "-m", "-t", "3")
        for kind in ("lxi", "vxi-11", "scpi-raw", "hislip"):  # lxi-tools does not browse _http
            self.assertRegex(out, r"%s service on port \d+" % kind)
        self.assertIn('Found "%s" on address %s' % (NAME, A), out)

    def test_lxi_scpi_and_the_token_rule_off_loopback(self):
        # Before the token only *IDN? is answered (discovery identifies the instrument).
        self.assertTrue(lxi("scpi", "--address", A, "*IDN?").startswith("Quarvex,"))
        rpc = Rpc(self.serve.ports["vxi11"], host=A)
        _, link, _, _ = rpc.create_link()
        rpc.write(link, b":SYST:VERS?\n")
        self.assertEqual(rpc.read(link, timeout_ms=300)[0], 15, "no answer before the token")
        rpc.write(link, self.token.encode() + b"\n")
        rpc.write(link, b":SYST:ERR?\n")
        self.assertEqual(rpc.read(link)[2][:5], b"-203,")
        rpc.write(link, b":SYST:VERS?\n")
        self.assertEqual(rpc.read(link)[2], b"1999.0\n")
        rpc.close()
        # HiSLIP the same way.
        s = Hislip(self.serve.ports["hislip"], host=A)
        self.assertTrue(s.query("*IDN?").startswith("Quarvex,"))
        s.write(":CHAN1:SCAL 2")
        s.write(self.token)
        self.assertTrue(s.query(":SYST:ERR?").startswith("-203,"))
        self.assertEqual(s.query(":SYST:VERS?"), "1999.0")
        s.close()

    def test_loopback_and_mdns_off_advertise_nothing(self):
        quiet = [Server("--listen", "127.0.0.1:0", "--scpi", "127.0.0.1:0", "--hislip", "127.0.0.1:0"),
                 Server("--listen", B + ":0", "--scpi", B + ":0", "--vxi11", B + ":0", "--hislip", "off",
                        "--mdns", "off")]
        try:
            time.sleep(2)  # what they would publish would be resolvable by now
            names = {name for name, _, _, _ in browse()}
            self.assertEqual(names, {NAME}, "only the advertising server's name, no renamed second one")
        finally:
            for s in quiet:
                s.stop()
        # The portmapper entry stays the first server's (the others found it taken and live).
        r = subprocess.run(["rpcinfo", "-p", "127.0.0.1"], capture_output=True, text=True, timeout=30)
        self.assertIn(["395183", "1", "tcp", str(self.serve.ports["vxi11"])],
                      [l.split() for l in r.stdout.splitlines()[1:]], r.stdout)


if __name__ == "__main__":
    unittest.main()
