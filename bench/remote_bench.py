"""The live scope's remote paths against the bare library, in one run:
SCPI :WAVeform:DATA? of a full record through pyvisa (round trips per second
and MB/s) and the bridge dialect's waveforms per second, beside the capture
rate of libqvx alone (the quarvex package) on the same simulated instrument.

    python3 bench/remote_bench.py BUILD_DIR [--seconds S] [--timebase T]

The goal: each remote path delivers at least 80 % of the bare capture rate.
"""
import argparse
import os
import queue
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time


def die_with_parent():
    """In a child: SIGTERM when the benchmark ends, however it ends."""
    import ctypes
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def lines_of(proc):
    q = queue.Queue()

    def pump():
        for line in proc.stdout:
            q.put(line.strip())
        q.put(None)
    threading.Thread(target=pump, daemon=True).start()
    return q


def wait_lines(q, patterns, timeout=30):
    found = {}
    deadline = time.monotonic() + timeout
    while len(found) < len(patterns):
        line = q.get(timeout=max(0.01, deadline - time.monotonic()))
        if line is None:
            raise SystemExit("the process ended before it was ready")
        for name, pattern in patterns.items():
            m = re.fullmatch(pattern, line)
            if m:
                found[name] = m
    return found


def bare_rate(build, seconds, timebase):
    sys.path.insert(0, os.path.join(build, "python"))
    import quarvex
    with quarvex.open(0) as scope:
        scope.time_per_div = timebase
        scope.capture()  # the settings reach the instrument
        n, start = 0, time.monotonic()
        while time.monotonic() - start < seconds:
            scope.capture()
            n += 1
        return n / (time.monotonic() - start)


def scpi_rate(port, seconds, timebase):
    try:
        import pyvisa
    except ImportError:
        raise SystemExit("pyvisa is missing: install the Debian packages python3-pyvisa and python3-pyvisa-py")
    rm = pyvisa.ResourceManager("@py")
    inst = rm.open_resource("TCPIP::127.0.0.1::%d::SOCKET" % port, read_termination="\n",
                            write_termination="\n", timeout=10000)
    inst.write(":TIM:SCAL %g;:WAV:SOUR CHAN1;:WAV:FORM BYTE;:RUN" % timebase)
    inst.query("*OPC?")
    time.sleep(0.5)  # the session takes the time base between frames
    # A query answers the latest capture, so fast clients see one capture
    # more than once: the distinct records count the fresh ones.
    n, nbytes, seen, last, start = 0, 0, 0, None, time.monotonic()
    while time.monotonic() - start < seconds:
        data = inst.query_binary_values(":WAV:DATA?", datatype="B", header_fmt="ieee",
                                        expect_termination=True, container=bytes)
        n += 1
        nbytes += len(data)
        if data != last:
            seen += 1
            last = data
    elapsed = time.monotonic() - start
    inst.close()
    rm.close()
    return n / elapsed, nbytes / elapsed / 1e6, seen / elapsed


def bridge_rate(port, wave_port, seconds):
    cmd = socket.create_connection(("127.0.0.1", port), timeout=10)
    wave = socket.create_connection(("127.0.0.1", wave_port), timeout=10)

    def take(k):
        data = bytearray()
        while len(data) < k:
            chunk = wave.recv(min(1 << 20, k - len(data)))
            if not chunk:
                raise SystemExit("the waveform port closed")
            data += chunk
        return data

    def message():
        count, _ = struct.unpack("<Hq", take(10))
        for _ in range(count):
            _, samples, _ = struct.unpack("<QQf", take(20))
            take(8 * samples)

    cmd.sendall(b"START\n")
    message()  # the first one may be a capture taken before START
    n, start = 0, time.monotonic()
    while time.monotonic() - start < seconds:
        message()
        n += 1
    elapsed = time.monotonic() - start
    cmd.sendall(b"STOP\nEXIT\n")
    cmd.close()
    wave.close()
    return n / elapsed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--timebase", type=float, default=100e-6)
    a = ap.parse_args()
    scope_prog = os.path.join(a.build, "tools", "qvx-scope", "qvx-scope")
    sim_prog = os.path.join(a.build, "tools", "qvx-sim", "qvx-sim")
    tmp = tempfile.mkdtemp(prefix="qvx-remote-bench-")
    os.chmod(tmp, 0o700)
    os.environ["QVX_DEVICE_DIR"] = tmp
    os.environ["XDG_STATE_HOME"] = os.path.join(tmp, "state")  # the server's kept settings stay private
    sim = subprocess.Popen([sim_prog, "--dir", tmp, "--index", "0", "--ch1", "sine:1k:2", "--ch2", "dc:0.5"],
                           stdout=subprocess.PIPE, text=True, preexec_fn=die_with_parent)
    serve = None
    try:
        wait_lines(lines_of(sim), {"listening": r"listening .*"})
        bare = bare_rate(a.build, a.seconds, a.timebase)
        serve = subprocess.Popen([scope_prog, "serve", "--listen", "127.0.0.1:0", "--scpi", "127.0.0.1:0",
                                  "--bridge", "127.0.0.1:0", "--device", "0"], stdout=subprocess.PIPE, text=True,
                                 preexec_fn=die_with_parent)
        ports = wait_lines(lines_of(serve), {"scpi": r"scpi 127\.0\.0\.1:(\d+)",
                                             "bridge": r"bridge 127\.0\.0\.1:(\d+) 127\.0\.0\.1:(\d+)"})
        scpi, mbps, fresh = scpi_rate(int(ports["scpi"].group(1)), a.seconds, a.timebase)
        bridge = bridge_rate(int(ports["bridge"].group(1)), int(ports["bridge"].group(2)), a.seconds)
    finally:
        for p in (serve, sim):
            if p and p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    p.kill()
        shutil.rmtree(tmp, ignore_errors=True)
    print("Remote paths at %g s/div, %g s each (goal: >= 80 %% of the bare capture rate)" % (a.timebase, a.seconds))
    print("  %-44s %10.1f /s" % ("libqvx captures (quarvex package)", bare))
    print("  %-44s %10.1f /s  %6.1f MB/s  %5.0f %%" % ("SCPI :WAV:DATA? BYTE round trips (pyvisa)", scpi, mbps,
                                                       100 * scpi / bare))
    print("  %-44s %10.1f /s              %5.0f %%" % ("  of them fresh captures", fresh, 100 * fresh / bare))
    print("  %-44s %10.1f /s              %5.0f %%" % ("bridge waveforms (both channels)", bridge, 100 * bridge / bare))


if __name__ == "__main__":
    main()
