"""`qvx-scope serve` under each hostile or clumsy client of the hostile-client
tests, one after the other against one server: the server's resident memory
growth at its peak (VmHWM after clearing it, against VmRSS before), the
longest gap between frames a watching page saw, and a new page's time to its
first frame while the attack goes on. Printed as a markdown table.

    /usr/bin/python3 bench/hostile_bench.py BUILD_DIR [--seconds S]

Traffic stays on loopback; the simulator and the server are children of this
script and stop with it."""
import argparse
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "serve"))
from serve_support import (FrameWatch, Memory, Rig, WebSocket, first_frame, line_client,  # noqa: E402
                           reply_line)

MiB = 1 << 20


def relative_headers(rig, seconds):
    with line_client(rig.server.scpi_port) as s:
        s.sendall(("a:b;" * (64 * 1024 // 4 - 1) + "\n:SYST:ERR?\n").encode())
        reply_line(s)
    time.sleep(seconds)
    return []


def never_reading(rig, seconds):
    amplify = (":WAV:FORM ASC\n" + ";".join([":WAV:DATA?"] * 5900) + "\n").encode()
    held = []
    for _ in range(3):
        s = line_client(rig.server.scpi_port)
        s.sendall(amplify)
        held.append(s)
    time.sleep(seconds)
    return held


def half_open(rig, seconds):
    held = []
    for i in range(200):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", rig.server.port))
        if i % 2:
            try:
                s.send(b"GET / HTTP/1.1\r\nHost: 127.0.0.1")
            except OSError:
                pass
        held.append(s)
    time.sleep(seconds)
    return held


def idle_websockets(rig, seconds):
    held = [WebSocket(rig.server.port) for _ in range(62)]  # the watching page is the 63rd
    time.sleep(seconds)
    return [w.sock for w in held]


def slow_requests(rig, seconds):
    ws = WebSocket(rig.server.port)
    for i in range(100):
        ws.send_json({"type": "autoset", "id": i} if i % 2 else {"type": "device", "id": i, "index": 1 + i % 3})
    time.sleep(seconds)
    ws.send_json({"type": "device", "id": 1000, "index": 0})
    return [ws.sock]


def scpi_storm(rig, seconds):
    s = line_client(rig.server.scpi_port)
    batch = b"".join(f":CHAN1:SCAL {1 + i % 2}\n".encode() for i in range(100))
    t0, sent = time.monotonic(), 0
    while time.monotonic() - t0 < seconds:
        s.sendall(batch)
        sent += 100
        time.sleep(max(0.0, t0 + sent / 10000 - time.monotonic()))
    s.sendall(b"*OPC?\n")
    reply_line(s)
    return [s]


ATTACKS = [
    ("none", lambda rig, seconds: (time.sleep(seconds), [])[1]),
    ("64 KB line of relative SCPI headers", relative_headers),
    ("3 SCPI clients asking 430 MB each, never reading", never_reading),
    ("200 half-open HTTP connections", half_open),
    ("63 WebSocket clients (62 idle, the watching page)", idle_websockets),
    ("100 autosets and device switches", slow_requests),
    ("SCPI storm, 10,000 lines/s", scpi_storm),
]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--seconds", type=float, default=3)
    a = ap.parse_args()
    scope = os.path.join(a.build, "tools", "qvx-scope", "qvx-scope")
    sim = os.path.join(a.build, "tools", "qvx-sim", "qvx-sim")
    rig = Rig(scope, sim, server_args=("--scpi", "127.0.0.1:0"))
    rows = []
    try:
        for name, attack in ATTACKS:
            watch = FrameWatch(rig.server.port)
            time.sleep(1)
            mem = Memory(rig.server.proc.pid)
            since = time.monotonic()
            result = {}

            def run():
                result["held"] = attack(rig, a.seconds)

            t = threading.Thread(target=run, daemon=True)
            t.start()
            time.sleep(min(1.0, a.seconds / 2))
            try:
                took = f"{first_frame(rig.server.port, limit=5) * 1000:.0f} ms"
            except Exception as e:  # noqa: BLE001 - shown in the table
                took = f"failed ({type(e).__name__})"
            t.join(60)
            until = time.monotonic()
            watch.finish()
            gap = watch.longest_gap(since, until)
            rows.append((name, mem.growth() / MiB, gap * 1000, took,
                         "dropped" if watch.error else f"{watch.frames(since, until) / (until - since):.1f}"))
            for s in result.get("held", []):
                s.close()
            time.sleep(1)
    finally:
        rig.close()
    print("| attack | server RSS growth (MiB, peak) | longest frame gap (ms) | new page's first frame | watching page (frames/s) |")
    print("|---|---|---|---|---|")
    for name, growth, gap, took, rate in rows:
        print(f"| {name} | {growth:.1f} | {gap:.0f} | {took} | {rate} |")


if __name__ == "__main__":
    main()
