"""The LXI transports against the raw socket, in one run on one live scope:
`:WAVeform:DATA?` round trips per second and MB/s of one stopped capture
(BYTE and ASCii) through pyvisa over the raw socket and VXI-11, and through
a HiSLIP client written from its message layout (pyvisa-py has none); and
`*IDN?` round-trip latency per transport (median and 90th percentile).

    python3 bench/lxi_bench.py BUILD_DIR [--seconds S]

VXI-11 needs the portmapper: the benchmark runs inside network and mount
namespaces of its own with its own rpcbind (its traffic stays there), and
exits 77 where namespaces are not allowed. The goal: each transport at
least 80 % of the raw socket's round trips. VXI-11 takes two RPCs per
query (device_write, device_read); the bare RPC client's row shows what the
server serves without pyvisa-py's Python RPC layer.
"""
import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "tests")
sys.path.insert(0, os.path.join(TESTS, "lxi"))
sys.path.insert(0, os.path.join(TESTS, "interop"))
import netns  # noqa: E402

netns.enter()
from hislip_test import Hislip  # noqa: E402
from serve_process import Serve  # noqa: E402
from vxi11_test import Rpc  # noqa: E402


class HislipResource:
    """The HiSLIP client with pyvisa's few calls the benchmark uses."""

    def __init__(self, port):
        self.session = Hislip(port, max_size=1 << 20)

    def write(self, text):
        self.session.write(text)

    def query(self, text):
        return self.session.query(text)

    def block(self, text):
        self.session.write(text)
        reply = self.session.read()[0]
        digits = int(reply[1:2])
        return reply[2 + digits:2 + digits + int(reply[2:2 + digits])]

    def close(self):
        self.session.close()


class RpcResource:
    """VXI-11 through the tests' bare RPC client: the server's share of a
    round trip without pyvisa-py's RPC layer (written in Python)."""

    def __init__(self, port):
        self.rpc = Rpc(port, timeout=10)
        self.link = self.rpc.create_link()[1]

    def write(self, text):
        self.rpc.write(self.link, text.encode() + b"\n")

    def query(self, text):
        self.write(text)
        return self.rpc.read(self.link)[2].decode().rstrip("\n")

    def block(self, text):
        self.write(text)
        reply = self.rpc.read(self.link)[2]
        digits = int(reply[1:2])
        return reply[2 + digits:2 + digits + int(reply[2:2 + digits])]

    def close(self):
        self.rpc.close()


class VisaResource:
    def __init__(self, rm, resource):
        self.inst = rm.open_resource(resource, read_termination="\n", write_termination="\n", timeout=10000)
        self.inst.chunk_size = 1 << 20

    def write(self, text):
        self.inst.write(text)

    def query(self, text):
        return self.inst.query(text)

    def block(self, text):
        return self.inst.query_binary_values(text, datatype="B", header_fmt="ieee", expect_termination=True,
                                             container=bytes)

    def close(self):
        self.inst.close()


def rates(res, seconds, fmt):
    res.write(":WAV:SOUR CHAN1;:WAV:FORM %s" % fmt)
    res.block(":WAV:DATA?")
    n, nbytes, start = 0, 0, time.monotonic()
    while time.monotonic() - start < seconds:
        nbytes += len(res.block(":WAV:DATA?"))
        n += 1
    elapsed = time.monotonic() - start
    return n / elapsed, nbytes / elapsed / 1e6


def latency(res, count):
    times = []
    for _ in range(count):
        start = time.perf_counter()
        res.query("*IDN?")
        times.append(time.perf_counter() - start)
    times.sort()
    return statistics.median(times) * 1e6, times[int(0.9 * (len(times) - 1))] * 1e6


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--idn", type=int, default=500)
    a = ap.parse_args()
    try:
        import pyvisa
    except ImportError:
        raise SystemExit("pyvisa is missing: install the Debian packages python3-pyvisa and python3-pyvisa-py")
    netns.private_run()
    services = netns.Services()
    services.rpcbind()
    serve = Serve(os.path.join(a.build, "tools", "qvx-scope", "qvx-scope"), lxi=True)
    rm = pyvisa.ResourceManager("@py")
    rows = []
    try:
        transports = [("raw socket (pyvisa ::SOCKET)", lambda: VisaResource(rm, "TCPIP::127.0.0.1::%d::SOCKET"
                                                                            % serve.scpi)),
                      ("VXI-11 (pyvisa ::INSTR)", lambda: VisaResource(rm, "TCPIP::127.0.0.1::INSTR")),
                      ("VXI-11 (bare RPC client)", lambda: RpcResource(serve.vxi11)),
                      ("HiSLIP (client of the tests)", lambda: HislipResource(serve.hislip))]
        first = transports[0][1]()
        first.write(":TIM:SCAL 100us;:SINGle")
        first.query("*OPC?")  # one capture, stopped: every transport reads the same record
        first.close()
        for name, make in transports:
            res = make()
            byte = rates(res, a.seconds, "BYTE")
            ascii_ = rates(res, a.seconds, "ASCii")
            rows.append((name, byte, ascii_, latency(res, a.idn)))
            res.close()
    finally:
        rm.close()
        serve.stop()
        services.stop()
    base = rows[0][1][0]
    print("LXI transports, one stopped capture of 10240 points, %g s each (goal: >= 80 %% of the raw socket)"
          % a.seconds)
    print("  %-30s %18s %18s %10s %22s" % ("", "BYTE /s (MB/s)", "ASCii /s (MB/s)", "vs socket",
                                           "*IDN? median/p90 us"))
    for name, byte, asc, lat in rows:
        print("  %-30s %9.1f (%6.2f) %9.1f (%6.2f) %9.0f %% %10.0f / %-10.0f" % (
            name, byte[0], byte[1], asc[0], asc[1], 100 * byte[0] / base, lat[0], lat[1]))


if __name__ == "__main__":
    main()
