"""Protocol decoding in the live scope against qvx-sim, in one run: per bus
and time base, the captures per second the server acquires beside those
one decoder slot decodes and those it skips (it decodes the newest), the
decoded bytes per second, the latency from capture to annotations at a
WebSocket client (p50, p99; the capture time in the decode message and the
arrival on the same wall clock) beside the frame interval, and the CPU of
the server and of its qvx-decode helpers per second (one core = 100 %).

    /usr/bin/python3 bench/decode_bench.py BUILD_DIR [--seconds S]

The goals: every capture decoded at 100 us/div and slower, at most 25 %
of one core for decoding at the live rate, and annotations within a frame
or two of their capture. Traffic stays on loopback; the simulator and the
server are children of this script and stop with it."""
import argparse
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "serve"))
from serve_support import Server, Sim, WebSocket  # noqa: E402

TEXT = "The quick brown fox jumps over the lazy dog"
# name, simulator signals, decoder setup message fields, data class
BUSES = [
    ("uart 115200", {"ch1": f"uart:115200:{TEXT}", "ch2": "off"},
     {"decoder": "uart", "channels": "rx=1", "options": "baudrate=115200"}, "rx-data"),
    ("uart 1M", {"ch1": f"uart:1M:{TEXT}", "ch2": "off"},
     {"decoder": "uart", "channels": "rx=1", "options": "baudrate=1000000"}, "rx-data"),
    ("i2c 400k", {"bus": "i2c:400k:50:00ff5aa5013c7e80c3deadbeef102030"},
     {"decoder": "i2c", "channels": "scl=1;sda=2"}, "data-write"),
    ("spi 1M", {"bus": "spi:1M:00ff5aa5013c7e80c3deadbeef1020304050607008f0e1d2b4963f6c18245a99c0"},
     {"decoder": "spi", "channels": "clk=1;mosi=2"}, "mosi-data"),
]
TIME_BASES = [1e-4, 2e-4, 1e-3]


def cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except OSError:
        return 0.0


def children(pid):
    out = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                out += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return out


def run(build, name, signals, setup, data_class, time_per_div, seconds):
    tmp = tempfile.mkdtemp(prefix="qvx-decode-bench-")
    devdir = os.path.join(tmp, "dev")
    os.mkdir(devdir, 0o700)
    sim = Sim(os.path.join(build, "tools/qvx-sim/qvx-sim"), devdir, ch1=signals.get("ch1", "off"),
              ch2=signals.get("ch2", "off"), bus=signals.get("bus"))
    sim.start()
    server = Server(os.path.join(build, "tools/qvx-scope/qvx-scope"), devdir)
    try:
        ws = WebSocket(server.port)
        for key, value in (("time_per_div", time_per_div), ("ch1.volts_per_div", 1), ("ch2.volts_per_div", 1),
                           ("ch1.offset", 0.3), ("ch2.offset", 0.3), ("trigger.level", 1.5)):
            ws.send_json({"type": "set", "key": key, "value": value})
        ws.send_json({"type": "decode", "slot": 1, **setup})
        # Settle: the helper starts and the first outcome comes.
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            op, payload = ws.recv()
            if op == 1 and json.loads(payload).get("type") == "decode":
                break
        helpers = children(server.proc.pid)
        cpu0 = cpu_seconds(server.proc.pid), sum(cpu_seconds(h) for h in helpers)
        frames = decodes = 0
        first = last = None
        latencies, byte_count = [], 0
        t0 = time.monotonic()
        while time.monotonic() - t0 < seconds:
            op, payload = ws.recv()
            if op == 2:
                frames += 1
            elif op == 1:
                m = json.loads(payload)
                if m.get("type") != "decode":
                    continue
                latencies.append(time.time() * 1000 - m["captureMs"])
                decodes += 1
                byte_count += sum(1 for a in m["annotations"] if a[3] == data_class)
                first = first or m
                last = m
        elapsed = time.monotonic() - t0
        cpu1 = cpu_seconds(server.proc.pid), sum(cpu_seconds(h) for h in helpers)
        ws.close()
        skipped = (last["skipped"] - first["skipped"]) if first and last else 0
        decoded = (last["decoded"] - first["decoded"]) if first and last else 0
        lat = sorted(latencies) or [float("nan")]
        return {
            "bus": name, "tdiv": time_per_div, "frames_s": frames / elapsed,
            "decoded_s": decoded / elapsed, "skipped_s": skipped / elapsed,
            "bytes_s": byte_count / elapsed,
            "lat_p50": statistics.median(lat), "lat_p99": lat[min(len(lat) - 1, int(0.99 * len(lat)))],
            "frame_ms": 1000 * elapsed / max(1, frames),
            "server_cpu": 100 * (cpu1[0] - cpu0[0]) / elapsed, "helper_cpu": 100 * (cpu1[1] - cpu0[1]) / elapsed,
        }
    finally:
        server.stop()
        sim.stop()
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("build")
    ap.add_argument("--seconds", type=float, default=5)
    ap.add_argument("--quick", action="store_true", help="one bus at one time base")
    a = ap.parse_args()
    rows = []
    cases = [(b, t) for b in BUSES for t in TIME_BASES if not (b[0] != "uart 115200" and t > 2e-4)]
    if a.quick:
        cases = cases[:1]
    for (name, signals, setup, cls), tdiv in cases:
        rows.append(run(a.build, name, signals, setup, cls, tdiv, a.seconds))
    print(f"{'bus':12} {'t/div':>7} {'frames/s':>9} {'decoded/s':>10} {'skipped/s':>10} {'bytes/s':>9}"
          f" {'lat p50':>8} {'lat p99':>8} {'frame':>7} {'server':>7} {'helper':>7}")
    for r in rows:
        print(f"{r['bus']:12} {r['tdiv'] * 1e6:5.0f}us {r['frames_s']:9.1f} {r['decoded_s']:10.1f} {r['skipped_s']:10.1f}"
              f" {r['bytes_s']:9.0f} {r['lat_p50']:6.1f}ms {r['lat_p99']:6.1f}ms {r['frame_ms']:5.1f}ms"
              f" {r['server_cpu']:6.1f}% {r['helper_cpu']:6.1f}%")


if __name__ == "__main__":
    main()
