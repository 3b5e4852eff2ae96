"""Server CPU per frame of the live scope with the analysis off (normal
acquisition, no math, no persistence) and on (average of 64 or envelope of
64, CH1-CH2 math, and the client's persistence map), per time base, with a
WebSocket client taking what the server sends. The session keeps
statistics of every measurement on every source in both runs (they are
always kept), so "on" adds averaging or envelope, the math and persistence.

    /usr/bin/python3 bench/analysis_bench.py BUILD_DIR [--seconds S]

Traffic stays on loopback; the simulator and the server are children of
this script and stop with it."""
import argparse
import os
import shutil
import socket
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "serve"))
from serve_support import Server, Sim, WebSocket, frame_header  # noqa: E402

TIME_BASES = [1e-5, 1e-4, 1e-3]
# (SCPI line, persistence on)
MODES = {
    "off": (":ACQ:TYPE NORM;:MATH:DISP OFF", False),
    "average 64 + all": (":ACQ:TYPE AVER;:ACQ:COUN 64;:MATH:DISP ON;:MATH:OPER SUBT", True),
    "envelope 64 + all": (":ACQ:TYPE ENV;:ACQ:COUN 64;:MATH:DISP ON;:MATH:OPER SUBT", True),
}
FRAME_MAGIC = b"QVXF"


def next_frame(ws):
    """The next frame message, past the persistence maps."""
    while True:
        m = ws.next_frame()
        if m[:4] == FRAME_MAGIC:
            return m


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def scpi(port, line):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall((line + ";*OPC?\n").encode())
        reply = b""
        while not reply.endswith(b"\n"):
            reply += s.recv(4096)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--seconds", type=float, default=4, help="per time base and mode")
    a = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="qvx-analysis-bench-")
    devdir = os.path.join(tmp, "dev")
    os.mkdir(devdir, 0o700)
    sim = Sim(os.path.join(a.build, "tools", "qvx-sim", "qvx-sim"), devdir)
    sim.start()
    server = None
    try:
        server = Server(os.path.join(a.build, "tools", "qvx-scope", "qvx-scope"), devdir,
                        extra=("--scpi", "127.0.0.1:0"))
        ws = WebSocket(server.port)
        ws.next_text("hello")
        print(f"{'s/div':>9} " + " ".join(f"{m:>20}" for m in MODES) + f" {'ratio (worst)':>14}")
        for tb in TIME_BASES:
            row = []
            for mode, (line, persistence) in MODES.items():
                scpi(server.scpi_port, f":TIM:SCAL {tb:g};" + line)
                ws.send_json({"type": "persistence", "on": persistence})
                time.sleep(0.5)
                seq0 = frame_header(next_frame(ws))["seq"]
                c0, t0 = cpu_seconds(server.proc.pid), time.monotonic()
                while time.monotonic() - t0 < a.seconds:
                    f = next_frame(ws)
                seq1 = frame_header(f)["seq"]
                c1 = cpu_seconds(server.proc.pid)
                row.append(1000 * (c1 - c0) / max(1, seq1 - seq0))
            print(f"{tb:>9g} " + " ".join(f"{v:>17.3f} ms" for v in row) + f" {max(row[1:]) / row[0]:>14.2f}")
    finally:
        if server:
            server.stop()
        sim.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
