"""The live scope against qvx-sim, in one run: per time base, the bare libqvx
capture rate, the waveforms per second the server acquires and the frames
per second headless Chromium paints (both as ratios to the bare rate), the
capture-to-paint latency (p50, p99; capture time from the frame header and
paint time on the same wall clock), server CPU per frame, bytes per frame,
and the page's JS heap at the start and end of the painting run. Then the
same with the page zoomed in one step, where it fetches each frame's full
record: records painted per second, request-to-arrival p50 and p99, server
CPU per frame and bytes per record.

    /usr/bin/python3 bench/serve_bench.py BUILD_DIR [--seconds S] [--soak S]

Traffic stays on loopback; the simulator, the server and the browser are
children of this script and stop with it."""
import argparse
import ctypes
import json
import os
import shutil
import statistics
import struct
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "serve"))
from serve_support import Server, Sim, WebSocket, chromium, frame_header  # noqa: E402

TIME_BASES = [1e-6, 1e-5, 1e-4, 2e-4, 4e-4, 1e-3, 2e-3, 4e-3, 1e-2]

# The USB floor of one frame's readback (14 control transfers at a 125 us
# microframe each and 20480 bytes at the 53.248 MB/s bulk limit), as
# bench_sdk reports it for the 10240-sample record.
READBACK_S = 2.135e-3


def record_limit(time_per_div):
    """Waveforms per second of a record of 10240 samples at 1000 samples a
    division followed by its readback; None for the fast time bases, whose
    sample clock is not 1000 a division."""
    if time_per_div < 1e-4:
        return None
    return 1 / (10.24 * time_per_div + READBACK_S)


class qvx_capture_data(ctypes.Structure):
    _fields_ = [("length", ctypes.c_uint32), ("reserved0", ctypes.c_uint32)]


def bare_rate(lib, seconds, time_per_div):
    """Captures per second of a plain qvx_capture loop."""
    scope = ctypes.c_void_p()
    assert lib.qvx_open(0, ctypes.byref(scope)) == 0, "qvx_open"
    try:
        assert lib.qvx_set_time_per_div(scope, ctypes.c_double(time_per_div)) == 0
        cap = ctypes.c_void_p()
        lib.qvx_capture(scope, 5000, ctypes.byref(cap))  # settings applied
        lib.qvx_capture_free(cap)
        n, t0, c0 = 0, time.perf_counter(), time.process_time()
        while time.perf_counter() - t0 < seconds:
            assert lib.qvx_capture(scope, 5000, ctypes.byref(cap)) == 0, "qvx_capture"
            lib.qvx_capture_free(cap)
            n += 1
        return n / (time.perf_counter() - t0), 1000 * (time.process_time() - c0) / max(1, n)
    finally:
        lib.qvx_close(scope)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def percentile(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))] if s else float("nan")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--seconds", type=float, default=4, help="per time base and phase")
    ap.add_argument("--soak", type=float, default=60, help="painting run for the memory figure")
    a = ap.parse_args()
    scope_bin = os.path.join(a.build, "tools", "qvx-scope", "qvx-scope")
    sim_bin = os.path.join(a.build, "tools", "qvx-sim", "qvx-sim")
    lib = ctypes.CDLL(os.path.join(a.build, "api", "libqvx.so"))
    lib.qvx_capture.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.POINTER(ctypes.c_void_p)]
    lib.qvx_capture_free.argtypes = [ctypes.c_void_p]
    lib.qvx_close.argtypes = [ctypes.c_void_p]
    lib.qvx_set_time_per_div.argtypes = [ctypes.c_void_p, ctypes.c_double]

    tmp = tempfile.mkdtemp(prefix="qvx-serve-bench-")
    devdir = os.path.join(tmp, "dev")
    os.mkdir(devdir, 0o700)
    os.environ["QVX_DEVICE_DIR"] = devdir
    os.environ["XDG_STATE_HOME"] = os.path.join(tmp, "state")  # the server's kept settings stay private
    sim = Sim(sim_bin, devdir)
    sim.start()
    server = driver = None
    rows = []
    try:
        bare, bare_cpu = {}, {}
        for tb in TIME_BASES:
            bare[tb], bare_cpu[tb] = bare_rate(lib, a.seconds, tb)
        server = Server(scope_bin, devdir)
        ws = WebSocket(server.port)
        ws.next_text("hello")
        driver = chromium(os.path.join(tmp, "profile"))
        driver.set_script_timeout(30)
        driver.get(server.url)
        time.sleep(1)
        stats = lambda: driver.execute_script("return window.qvxStats")  # noqa: E731
        for tb in TIME_BASES:
            ws.send_json({"type": "set", "key": "time_per_div", "value": tb})
            deadline = time.monotonic() + 5
            while True:  # frames taken at the new time base
                f = ws.next_frame()
                if abs(struct_tpd(f) - tb) < tb * 1e-6 or time.monotonic() > deadline:
                    break
            time.sleep(0.3)
            s0, c0, t0 = stats(), cpu_seconds(server.proc.pid), time.monotonic()
            seq0 = frame_header(ws.next_frame())["seq"]
            sizes = []
            while time.monotonic() - t0 < a.seconds:
                f = ws.next_frame()
                sizes.append(len(f))
            seq1 = frame_header(f)["seq"]
            s1, c1, t1 = stats(), cpu_seconds(server.proc.pid), time.monotonic()
            dt = t1 - t0
            acquired = (seq1 - seq0) / dt
            painted = (s1["framesPainted"] - s0["framesPainted"]) / dt
            lat = s1["latencies"][-max(1, s1["framesPainted"] - s0["framesPainted"]):]
            rows.append({
                "time_per_div": tb, "bare_per_s": bare[tb], "server_wfm_per_s": acquired,
                "server_ratio": acquired / bare[tb], "painted_per_s": painted, "painted_ratio": painted / bare[tb],
                "latency_p50_ms": percentile(lat, 50), "latency_p99_ms": percentile(lat, 99),
                "server_cpu_ms_per_frame": 1000 * (c1 - c0) / max(1, seq1 - seq0),
                "bare_cpu_ms_per_capture": bare_cpu[tb],
                "bytes_per_frame": statistics.median(sizes) if sizes else 0,
                "limit_per_s": record_limit(tb),
            })
            rows[-1].update(zoomed_phase(driver, ws, server, a.seconds))
        ws.send_json({"type": "set", "key": "time_per_div", "value": 1e-3})
        heap = lambda: {m["name"]: m["value"] for m in driver.execute_cdp_cmd("Performance.getMetrics", {})["metrics"]}  # noqa: E731
        driver.execute_cdp_cmd("Performance.enable", {})
        ws.close()
        time.sleep(1)
        h0 = heap()
        p0 = stats()["framesPainted"]
        time.sleep(a.soak)
        h1 = heap()
        p1 = stats()["framesPainted"]
    finally:
        if driver:
            driver.quit()
        if server:
            server.stop()
        sim.stop()
        shutil.rmtree(tmp, ignore_errors=True)

    print(f"{'time/div':>9} {'bare/s':>8} {'server/s':>9} {'ratio':>6} {'painted/s':>10} {'ratio':>6} "
          f"{'p50 ms':>7} {'p99 ms':>7} {'cpu ms/frame':>12} {'bare cpu ms':>11} {'bytes/frame':>11}")
    for r in rows:
        print(f"{r['time_per_div']:>9.0e} {r['bare_per_s']:>8.1f} {r['server_wfm_per_s']:>9.1f} {r['server_ratio']:>6.2f} "
              f"{r['painted_per_s']:>10.1f} {r['painted_ratio']:>6.2f} {r['latency_p50_ms']:>7.1f} "
              f"{r['latency_p99_ms']:>7.1f} {r['server_cpu_ms_per_frame']:>12.3f} {r['bare_cpu_ms_per_capture']:>11.3f} "
              f"{r['bytes_per_frame']:>11.0f}")
    print(f"{'time/div':>9} {'limit/s':>8} {'bare/limit':>10} {'server/limit':>12}   "
          "(limit: 1 / (record time + readback at the USB floor))")
    for r in rows:
        if r["limit_per_s"]:
            print(f"{r['time_per_div']:>9.0e} {r['limit_per_s']:>8.1f} {r['bare_per_s'] / r['limit_per_s']:>10.2f} "
                  f"{r['server_wfm_per_s'] / r['limit_per_s']:>12.2f}")
    print(f"{'zoomed':>9} {'records/s':>10} {'p50 ms':>7} {'p99 ms':>7} {'cpu ms/frame':>12} {'bytes/record':>12}")
    for r in rows:
        print(f"{r['time_per_div']:>9.0e} {r['zoom_records_per_s']:>10.1f} {r['zoom_record_p50_ms']:>7.1f} "
              f"{r['zoom_record_p99_ms']:>7.1f} {r['zoom_server_cpu_ms_per_frame']:>12.3f} {r['bytes_per_record']:>12.0f}")
    print(f"page JS heap over a {a.soak:.0f} s painting run at 1 ms/div ({p1 - p0} frames): "
          f"{h0.get('JSHeapUsedSize', 0) / 1e6:.2f} MB -> {h1.get('JSHeapUsedSize', 0) / 1e6:.2f} MB used, "
          f"DOM nodes {h0.get('Nodes', 0):.0f} -> {h1.get('Nodes', 0):.0f}")
    print(json.dumps({"rows": rows, "heap_start": h0.get("JSHeapUsedSize"), "heap_end": h1.get("JSHeapUsedSize")}))


def zoomed_phase(driver, ws, server, seconds):
    """The page zoomed in one step for `seconds`: what following each frame's
    full record costs."""
    stats = lambda: driver.execute_script("return window.qvxStats")  # noqa: E731
    driver.execute_script("document.getElementById('zoom-in').click()")
    time.sleep(0.3)
    s0, c0, t0 = stats(), cpu_seconds(server.proc.pid), time.monotonic()
    seq0 = frame_header(ws.next_frame())["seq"]
    while time.monotonic() - t0 < seconds:
        f = ws.next_frame()
    seq1 = frame_header(f)["seq"]
    s1, c1, t1 = stats(), cpu_seconds(server.proc.pid), time.monotonic()
    driver.execute_script("document.getElementById('zoom-full').click()")
    ws.send_json({"type": "record"})
    while True:
        r = ws.next_frame()
        if struct.unpack_from("<I", r, 0)[0] == 0x52585651:
            break
    records = s1["records"] - s0["records"]
    trips = s1["recordMs"][-max(1, records):]
    return {
        "zoom_records_per_s": records / (t1 - t0), "zoom_record_p50_ms": percentile(trips, 50),
        "zoom_record_p99_ms": percentile(trips, 99),
        "zoom_server_cpu_ms_per_frame": 1000 * (c1 - c0) / max(1, seq1 - seq0), "bytes_per_record": len(r),
    }


def struct_tpd(frame):
    """Time per division of a frame message."""
    return struct.unpack_from("<d", frame, 56)[0]


if __name__ == "__main__":
    main()
