#!/usr/bin/env python3
"""Prints the benchmark results of one scripts/bench run as ratios against
the machine's limits measured in the same run.

Usage: ratios.py RESULT.json...   (Google Benchmark JSON, with or without
repetitions; medians are used where there are repetitions)
"""
import json
import re
import sys

UNIT = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
USB_BULK = 53.248e6  # bytes per second, USB 2.0 high-speed bulk limit


def load(paths):
    """Runs by name; those of a file named NAME-cpusK.json (a run pinned to K
    processors by scripts/bench) as "cpusK:" + name."""
    runs = {}
    for path in paths:
        with open(path) as f:
            data = json.load(f)
        pinned = re.search(r"-cpus(\w+)\.json$", path)
        prefix = f"cpus{pinned.group(1)}:" if pinned else ""
        for b in data.get("benchmarks", []):
            b = dict(b)
            if "run_name" in b:
                b["run_name"] = prefix + b["run_name"]
            b["name"] = prefix + b["name"]
            if b.get("error_occurred"):
                runs.setdefault(b["run_name"], {"error": b.get("error_message", "error")})
                continue
            if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
                continue
            name = b.get("run_name", b["name"])
            if b.get("run_type") != "aggregate" and name in runs:
                continue  # a median is already there, or the first repetition
            runs[name] = b
    return runs


def seconds(b, which):
    return b[which] * UNIT[b.get("time_unit", "ns")]


class Table:
    def __init__(self):
        self.rows = []
        self.missed = 0

    def section(self, title):
        self.rows.append(("", title, "", "", "", ""))

    def row(self, what, value, reference, ratio, target="", ok=None):
        mark = "" if ok is None else ("ok" if ok else "MISSED")
        if ok is False:
            self.missed += 1
        self.rows.append((mark, what, value, reference, ratio, target))

    def print(self):
        widths = [max(len(r[i]) for r in self.rows if r[0] != "" or r[2] != "") for i in range(6)]
        head = ("", "measure", "value", "reference", "ratio", "target")
        widths = [max(w, len(h)) for w, h in zip(widths, head)]
        def line(r):
            return "  ".join([r[1].ljust(widths[1]), r[2].rjust(widths[2]), r[3].rjust(widths[3]),
                              r[4].rjust(widths[4]), r[5].ljust(widths[5]), r[0]]).rstrip()
        print(line(head))
        for r in self.rows:
            if r[0] == "" and r[2] == "" and r[3] == "":
                print("\n" + r[1])
            else:
                print(line(r))


def us(s):
    return f"{s * 1e6:.2f} us" if s < 1e-3 else f"{s * 1e3:.3f} ms"


def get(runs, name):
    b = runs.get(name)
    if b is None or "error" in b:
        return None
    return b


def main(paths):
    runs = load(paths)
    t = Table()

    t.section("Readback host work (decode, rotate, split, correct) vs memcpy of the same bytes")
    for layout in ("TwoChannel", "Interleaved"):
        for size in (20480, 65536):
            d = get(runs, f"Readback/Decode/{layout}/{size}")
            m = get(runs, f"Baseline/Memcpy/{size}")
            if not d or not m:
                continue
            dt, mt = seconds(d, "cpu_time"), seconds(m, "cpu_time")
            t.row(f"decode {layout} {size} B", us(dt), "memcpy " + us(mt), f"{dt / mt:.2f}x", "<= 3x", dt / mt <= 3)
            wire = size / USB_BULK
            t.row(f"  share of the USB transfer", us(dt), "bulk " + us(wire), f"{100 * dt / wire:.2f} %", "< 2 %",
                  dt / wire < 0.02)
    for layout in ("TwoChannel", "Interleaved"):
        for size in (20480, 65536):
            e = get(runs, f"Readback/EndToEnd/{layout}/{size}/process_time/real_time")
            if not e:
                continue
            et = seconds(e, "cpu_time")
            wire = size / USB_BULK
            t.row(f"dsoGetChannelData {layout} {size} B, CPU", us(et), "bulk " + us(wire),
                  f"{100 * et / wire:.1f} %", f"{e.get('vendor_requests', 0):.0f} vendor requests")

    # bench_processing: BM_fftw_complex/n against dsoFFT (Hann) and the
    # other variants of the same n.
    fft = {}
    for name, b in runs.items():
        m = re.fullmatch(r"BM_(\w+)/(\d+)", name)
        if m and "error" not in b:
            fft.setdefault(int(m.group(2)), {})[m.group(1)] = b
    variants = (("dsoFFT", "dsoFFT, Hann", True), ("first_call_hann", "  Hann, first call of the size", False),
                ("window_rect", "  rectangular window", False), ("window_flattop", "  flat-top window", False),
                ("baseline_isa_hann", "  Hann, baseline instruction set", True),
                ("first_call_baseline_isa_hann", "  Hann, baseline instruction set, first call", False))
    if any("fftw_complex" in v for v in fft.values()):
        t.section("dsoFFT (n points, a transform of 2n) vs FFTW's complex double transform of length 2n")
        for n, v in sorted(fft.items()):
            ref = v.get("fftw_complex")
            if not ref:
                continue
            ft = seconds(ref, "cpu_time")
            for key, label, target in variants:
                b = v.get(key)
                if not b:
                    continue
                dt = seconds(b, "cpu_time")
                err = b.get("rel_err")
                extra = f", rel. error {err:.0e}" if isinstance(err, float) else ""
                ok = (dt / ft <= 3) if target else None
                t.row(f"{label} n = {n}{extra}", us(dt), "FFTW " + us(ft), f"{dt / ft:.2f}x",
                      "<= 3x" if target else "", ok)

    t.section("sdChannelDataBuffer sinc stretch vs a vectorised 21-tap multiply-add loop")
    for tb in range(5):
        s = get(runs, f"Buffer/SincStretch/{tb}")
        r = get(runs, f"Baseline/Taps21/{tb}")
        if not s or not r:
            continue
        # The taps of one call (one pass of the loop) over its CPU time.
        sr = s["taps"] / seconds(s, "cpu_time")
        rr = r["taps"] / seconds(r, "cpu_time")
        t.row(f"time base {tb}, {s['taps'] / 1e3:.0f} k taps", f"{sr / 1e9:.2f} G/s", f"{rr / 1e9:.2f} G/s",
              f"{100 * sr / rr:.0f} %", ">= 50 %", sr / rr >= 0.5)

    t.section("sdGetDisplayData vs memcpy, bytes per second")
    for entries, copy, target in ((500000, 1000000, 0.25), (10000, 20000, 0.25)):
        d = get(runs, f"Display/GetDisplayData/{entries}")
        m = get(runs, f"Baseline/Memcpy/{copy}")
        if not d or not m:
            continue
        dr = 2 * entries / seconds(d, "cpu_time")
        mr = copy / seconds(m, "cpu_time")
        t.row(f"{entries} entries", f"{dr / 1e9:.1f} GB/s", f"{mr / 1e9:.1f} GB/s", f"{100 * dr / mr:.0f} %",
              ">= 25 %" if target else "", (dr / mr >= target) if target else None)

    t.section("One sdGetData frame, host CPU (all threads) vs the frame's USB floor")
    thread = get(runs, "Baseline/ThreadCreateJoin/process_time/real_time")
    for prefix, cores in (("cpus1:", "1 core"), ("cpus2:", "2 cores"), ("", "all cores")):
        for deep, label in ((0, "10240 samples"), (1, "32768 samples")):
            c = get(runs, f"{prefix}Cycle/InProcess/{deep}/process_time/real_time")
            if not c:
                continue
            ct = seconds(c, "cpu_time")
            floor = c["usb_floor_us"] * 1e-6
            t.row(f"in-process device, {label}, {cores}", us(ct), "floor " + us(floor), f"{100 * ct / floor:.1f} %",
                  "<= 2 %" if deep == 0 else "", (ct / floor <= 0.02) if deep == 0 else None)

    t.section("A vendor request (its worker hand-off) vs a bare thread start + join and a bare call")
    direct = get(runs, "Baseline/IoControlDirect/process_time/real_time")
    for name, label in (("Link/VendorRequest", "on the caller's thread (the port bounds it)"),
                        ("Link/VendorRequestThread", "on the instrument's request thread"),
                        ("Link/VendorRequestOwnThread", "on a thread of its own")):
        v = get(runs, f"{name}/process_time/real_time")
        if not v or not thread:
            continue
        vt, tt = seconds(v, "cpu_time"), seconds(thread, "cpu_time")
        ratio = f"{vt / tt:.2f}x"
        if direct:
            ratio += f", {vt / seconds(direct, 'cpu_time'):.0f}x the call"
        t.row(f"vendor request {label}, CPU", us(vt), "thread " + us(tt), ratio)
    if direct:
        t.row("  the I/O control called directly", us(seconds(direct, "cpu_time")), "", "")

    t.section("One I/O control over qvx-sim's socket vs a bare Unix-socket round trip (wall time)")
    rt = get(runs, "Baseline/SocketRoundTrip/process_time/real_time")
    io = get(runs, "Link/SocketIoControl/process_time/real_time")
    if rt and io:
        it, rtt = seconds(io, "real_time"), seconds(rt, "real_time")
        t.row("status request, one connection", us(it), "round trip " + us(rtt), f"{it / rtt:.2f}x", "<= 2x",
              it / rtt <= 2)
        t.row("  host CPU", us(seconds(io, "cpu_time")), us(seconds(rt, "cpu_time")), "")

    t.section("Frames per second through qvx-sim (10240 samples, both channels)")
    for packet in (512, 64):
        sim = get(runs, f"Cycle/SimPackets/{packet}/process_time/real_time")
        if sim:
            st = seconds(sim, "real_time")
            t.row(f"{packet}-byte bulk packets", f"{1 / st:.0f} /s", "host CPU " + us(seconds(sim, "cpu_time")),
                  f"{sim.get('polls_per_frame', 0):.2f} polls/frame")

    t.section("libqvx captures per second vs the frame floor (one frame at the USB floor)")
    ip = get(runs, "Api/CaptureInProcess/process_time/real_time")
    if ip:
        floor = ip["usb_floor_us"] * 1e-6
        rate = 1 / seconds(ip, "real_time")
        t.row("in-process device", f"{rate:.0f} /s", f"floor {1 / floor:.0f} /s", f"{rate * floor:.1f}x", ">= 20x",
              rate * floor >= 20)
        t.row("  host CPU per capture", us(seconds(ip, "cpu_time")), "floor " + us(floor),
              f"{100 * seconds(ip, 'cpu_time') / floor:.1f} %")
        for packet in (512, 64):
            sim = get(runs, f"Api/CaptureSim/{packet}/process_time/real_time")
            if sim:
                srate = 1 / seconds(sim, "real_time")
                t.row(f"qvx-sim, {packet}-byte packets", f"{srate:.0f} /s", f"floor {1 / floor:.0f} /s",
                      f"{srate * floor:.2f}x, CPU {us(seconds(sim, 'cpu_time'))}")

    t.section("Where a frame's time goes: each export of a frame alone, host CPU in-process; wall (host CPU) over the socket")
    if thread:
        t.row("thread start + join", us(seconds(thread, "cpu_time")), "", "")
    if rt:
        t.row("Unix-socket round trip", us(seconds(rt, "real_time")), "", "")
    frame_calls = [("dsoGetCaptureState", 1), ("dsoGetCalData", 1), ("dsoGetChannelData", 1),
                   ("dsoCaptureStart", 1), ("dsoGetLogicData", 1), ("dsoTriggerEnabled", 1),
                   ("dsoSearchDevice", 0)]
    for call, _ in frame_calls:
        i = get(runs, f"Cycle/InProcess/{call}/process_time/real_time")
        s = get(runs, f"Cycle/Sim/{call}/process_time/real_time")
        if not i:
            continue
        detail = f"{i.get('vendor_requests', 0):.0f} vendor requests, {i.get('opens', 0):.0f} opens"
        t.row(f"{call}" + ("" if call != "dsoSearchDevice" else " (an open and close)"),
              us(seconds(i, "cpu_time")),
              (f"{us(seconds(s, 'real_time'))} ({us(seconds(s, 'cpu_time'))})") if s else "", detail)

    t.section("sdAutoset on both channels: the settling waits it requires (50 ms a trial) and the rest")
    for name, label in (("Autoset/InProcess/process_time/real_time", "in-process device, waits not slept"),
                        ("Autoset/Sim/iterations:1/process_time/real_time", "qvx-sim, waits slept")):
        a = get(runs, name)
        if not a:
            continue
        wall, cpu, waits = seconds(a, "real_time"), seconds(a, "cpu_time"), a["required_sleep_ms"] * 1e-3
        rest = wall if "InProcess" in name else wall - waits
        t.row(label, us(wall), f"waits {us(waits)}", f"host CPU {us(cpu)}",
              f"other than the waits: {us(rest)}")

    t.section("Heap use of one acquisition (allocations, peak bytes above the start)")
    for deep, label in ((0, "10240 samples"), (1, "32768 samples")):
        h = get(runs, f"Memory/Acquisition/{deep}/iterations:3")
        if not h:
            continue
        t.row(f"sdGetData frame, {label}", f"{h['cycle_allocations']:.0f} allocs",
              f"{h['cycle_peak_bytes'] / 1024:.1f} KiB peak", "")
        t.row(f"sdChannelDataBuffer (sinc, time base 4)", f"{h['stretch_allocations']:.0f} allocs",
              f"{h['stretch_peak_bytes'] / 1024:.1f} KiB peak", "")
        t.row(f"sdGetDisplayData", f"{h['display_allocations']:.0f} allocs",
              f"{h['display_peak_bytes'] / 1024:.1f} KiB peak", "")

    errors = [n for n, b in runs.items() if "error" in b]
    t.print()
    for n in errors:
        print(f"\n{n}: {runs[n]['error']}")
    print(f"\n{t.missed} target(s) missed." if t.missed else "\nEvery target met.")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    main(sys.argv[1:])
