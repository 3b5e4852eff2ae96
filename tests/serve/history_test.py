"""The live scope's capture history: every capture held without gaps, the
search that finds the glitches, a selection per SCPI connection, the spill
to HDF5 read back identical and after kill -9, and bad input."""
import os
import signal
import socket
import sys
import time
import unittest

import h5py
import numpy

sys.path.insert(0, os.path.dirname(__file__))
from serve_support import Rig, WebSocket, get  # noqa: E402

SCOPE, SIM = sys.argv.pop(1), sys.argv.pop(1)
TIME_SCALE = float(os.environ.get("QVX_TEST_TIME_SCALE", "1"))
GLITCHY = "sine:1k:2+glitch:20m:500n:1.5"
BASE_ARGS = ("--scpi", "127.0.0.1:0", "--hislip", "off", "--vxi11", "off")


class Scpi:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30 * TIME_SCALE)
        self.f = self.sock.makefile("rwb")

    def send(self, line):
        self.f.write((line + "\n").encode())
        self.f.flush()

    def ask(self, line):
        self.send(line)
        return self.f.readline().decode().strip()

    def block(self, line):
        self.send(line)
        head = self.f.read(2)
        assert head[:1] == b"#", head
        data = self.f.read(int(self.f.read(int(head[1:2]))))
        self.f.readline()
        return data

    def error(self):
        return self.ask(":SYST:ERR?")

    def close(self):
        self.sock.close()


def spill_file(rig):
    return os.path.join(rig.tmp, "state", "quarvex", "history.h5")


def complete_rows(path):
    f = h5py.File(path, "r", swmr=True)
    names = ["ch1", "ch2", "seq", "time", "x0", "dx", "scale1", "offset1", "scale2", "offset2",
             "enabled1", "enabled2", "triggered"]
    return f, min(f[n].shape[0] for n in names)


class History(unittest.TestCase):
    def rig(self, extra=(), **sim):
        rig = Rig(SCOPE, SIM, server_args=(*BASE_ARGS, *extra), **sim)
        self.addCleanup(rig.close)
        scpi = Scpi(rig.server.scpi_port)
        self.addCleanup(scpi.close)
        return rig, scpi

    def test_every_capture_is_held_and_the_search_finds_the_glitches(self):
        rig, scpi = self.rig(ch1=GLITCHY)
        scpi.send(":TIM:SCAL 100us;:CHAN1:SCAL 1;:CHAN1:OFFS 0")
        time.sleep(10)
        scpi.send(":STOP")
        time.sleep(0.5 * TIME_SCALE)
        count = int(scpi.ask(":HIST:COUN?"))
        oldest, newest = map(int, scpi.ask(":HIST:RANG?").split(","))
        self.assertEqual(oldest, 1)
        self.assertEqual(count, newest - oldest + 1, "no gaps")
        self.assertGreater(count, 100)
        # Ground truth from the records themselves: a sample above 1.25 V.
        scpi.send(":WAV:SOUR CHAN1;:WAV:FORM BYTE")
        glitched = []
        for seq in range(newest, oldest - 1, -1):
            scpi.send(f":HIST:SEL {seq}")
            pre = scpi.ask(":WAV:PRE?").split(",")
            yinc, yorigin = float(pre[7]), float(pre[8])
            codes = numpy.frombuffer(scpi.block(":WAV:DATA?"), dtype=numpy.uint8)
            self.assertEqual(len(codes), 10240)
            if ((codes.astype(float) - yorigin) * yinc).max() > 1.25:
                glitched.append(seq)
        self.assertEqual(scpi.error(), '0,"No error"')
        self.assertGreater(len(glitched), 0)
        self.assertLess(len(glitched), count * 0.3)
        found = scpi.ask(":HIST:SEAR? VMAX,CHAN1,GT,1.25")
        self.assertEqual([int(s) for s in found.split(",")], glitched, "newest first, exactly the glitched")
        # Selecting one: the measurement answers for it, LIVE returns.
        scpi.send(f":HIST:SEL {glitched[0]}")
        self.assertEqual(scpi.ask(":HIST:SEL?"), str(glitched[0]))
        self.assertGreater(float(scpi.ask(":MEAS:VMAX? CHAN1")), 1.25)
        other = Scpi(rig.server.scpi_port)  # another connection keeps its own selection
        self.addCleanup(other.close)
        self.assertEqual(other.ask(":HIST:SEL?"), "LIVE")
        scpi.send(":HIST:SEL LIVE")
        self.assertEqual(scpi.ask(":HIST:SEL?"), "LIVE")
        self.assertEqual(scpi.ask(":HIST:SEAR? VMAX,CHAN1,GT,100"), "-1")

    def test_spilled_captures_read_back_identical_and_survive_kill_9(self):
        rig, scpi = self.rig(extra=("--history-ram", "1MiB"))
        scpi.send(":TIM:SCAL 100us")
        time.sleep(4)
        scpi.send(":STOP")
        time.sleep(1.0 * TIME_SCALE)  # the writer's last batch reaches the file
        oldest, newest = map(int, scpi.ask(":HIST:RANG?").split(","))
        f, n = complete_rows(spill_file(rig))
        self.assertGreater(n, 50, "a 1 MiB budget spills most captures")
        seqs = f["seq"][:n]
        self.assertEqual(list(seqs), list(range(int(seqs[0]), int(seqs[0]) + n)))
        self.assertEqual(int(seqs[0]), oldest)
        scpi.send(":WAV:FORM BYTE")
        for row in (0, n // 2, n - 1):
            seq = int(seqs[row])
            scpi.send(f":HIST:SEL {seq}")
            for ch in (1, 2):
                scpi.send(f":WAV:SOUR CHAN{ch}")
                got = scpi.block(":WAV:DATA?")
                self.assertEqual(got, f[f"ch{ch}"][row].tobytes(), f"seq {seq} CH{ch}")
            # The preamble is the selected capture's own (its time base may not be the live one).
            pre = scpi.ask(":WAV:PRE?").split(",")
            self.assertAlmostEqual(float(pre[4]), float(f["dx"][row]), delta=1e-15)
            self.assertAlmostEqual(float(pre[5]), float(f["x0"][row]), delta=1e-12)
        self.assertEqual(scpi.error(), '0,"No error"')

        f.close()  # a second open in this process would see this one's view of the file
        scpi.send(":RUN")
        time.sleep(2)
        rig.server.proc.send_signal(signal.SIGKILL)
        rig.server.proc.wait(10)
        f, n = complete_rows(spill_file(rig))
        seqs = f["seq"][:n]
        self.assertEqual(list(seqs), list(range(int(seqs[0]), int(seqs[0]) + n)))
        self.assertGreater(int(seqs[-1]), newest, "the file grew after the run went on")
        self.assertTrue(all(f["enabled1"][:n] == 1))
        last = f["ch1"][n - 1]
        self.assertGreater(int(last.max()) - int(last.min()), 20, "the last complete row holds its capture")

    def test_the_page_selects_pins_and_searches_over_the_websocket(self):
        rig, scpi = self.rig(ch1=GLITCHY)
        scpi.send(":TIM:SCAL 100us;:CHAN1:SCAL 1;:CHAN1:OFFS 0")
        ws = WebSocket(rig.server.port, timeout=10 * TIME_SCALE)
        self.addCleanup(ws.close)
        first = ws.next_text("history")
        time.sleep(3)
        scpi.send(":STOP")
        time.sleep(0.5 * TIME_SCALE)
        # Throttled: a few history messages a second, the count growing.
        seen = [first]
        deadline = time.monotonic() + 3 * TIME_SCALE
        while time.monotonic() < deadline and seen[-1]["count"] < int(scpi.ask(":HIST:COUN?")):
            try:
                seen.append(ws.next_text("history", limit=1.5 * TIME_SCALE))
            except TimeoutError:
                break
        held = scpi.ask(":HIST:RANG?")
        # The search is SCPI's: the same seqs, newest first.
        ws.send_json({"type": "history_search", "id": 1, "item": "maximum", "source": "ch1",
                      "compare": "gt", "value": 1.25})
        found = ws.next_text("history_search")
        self.assertEqual(found["id"], 1)
        self.assertEqual(",".join(map(str, found["seqs"])), scpi.ask(":HIST:SEAR? VMAX,CHAN1,GT,1.25"))
        self.assertGreater(len(found["seqs"]), 0)
        glitch = found["seqs"][0]
        ws.send_json({"type": "history_select", "id": 2, "seq": glitch})
        self.assertEqual(ws.next_text(("reply", "error")), {"type": "reply", "id": 2, "ok": True})
        ws.send_json({"type": "history_pin", "id": 3, "seq": glitch, "on": True})
        self.assertEqual(ws.next_text(("reply", "error"))["ok"], True)
        for line in (f":HIST:PIN {glitch},OFF", f":HIST:PIN {glitch}"):  # SCPI pins the same captures
            scpi.send(line)
            self.assertEqual(scpi.error(), '0,"No error"', line)
        # Downloads follow ?seq=N: the glitch is in that capture's CSV.
        status, _, body = get(rig.server.port, f"/api/capture.csv?seq={glitch}")
        self.assertEqual(status, 200)
        rows = [r.split(",") for r in body.decode().splitlines()[1:] if r and r[0] in "-0123456789"]
        self.assertGreater(max(float(r[1]) for r in rows), 1.25)
        oldest = int(held.split(",")[0])
        self.assertGreater(len(seen), 1, f"history messages while capturing: {seen}")
        self.assertLess(len(seen), 3 * 4 + 4, "throttled, not one per capture")
        self.assertEqual(seen[-1]["oldest"], oldest)
        # Bad input: a reason, never a crash.
        for n, msg in enumerate((
                {"type": "history_select", "seq": 999999999},
                {"type": "history_select"},
                {"type": "history_pin", "seq": 999999999, "on": True},
                {"type": "history_pin", "seq": glitch},
                {"type": "history_search", "item": "bogus", "source": "ch1", "compare": "gt", "value": 1},
                {"type": "history_search", "item": "maximum", "source": "math", "compare": "gt", "value": 1},
                {"type": "history_search", "item": "maximum", "source": "ch1", "compare": "eq", "value": 1},
                {"type": "history_search", "item": "maximum", "source": "ch1", "compare": "gt"}), 10):
            ws.send_json({**msg, "id": n})
            got = ws.next_text(("reply", "error", "history_search"))
            self.assertEqual((got["type"], got["id"]), ("error", n), msg)
            self.assertTrue(got["reason"], msg)
            if n in (10, 12):
                self.assertIn("not held", got["reason"])
        status, _, body = get(rig.server.port, "/api/capture.csv?seq=999999999")
        self.assertEqual(status, 404)
        self.assertIn(b"not held", body)
        self.assertEqual(get(rig.server.port, "/api/capture.csv?seq=abc")[0], 400)
        ws.send_json({"type": "history_select", "id": 30, "live": True})
        self.assertEqual(ws.next_text(("reply", "error"))["ok"], True)

    def test_bad_input_gets_errors_and_a_damaged_file_is_moved_aside(self):
        rig, scpi = self.rig()
        for line, code in ((":HIST:SEL 999999999", "-222"), (":HIST:SEL -5", "-224"), (":HIST:SEL abc", "-224"),
                           (":HIST:PIN 999999999", "-222"), (":HIST:PIN abc", "-224"), (":HIST:PIN", "-109"),
                           (":HIST:PIN 1,MAYBE", "-224"), (":HIST:PIN 1,ON,2", "-108")):
            scpi.send(line)
            self.assertTrue(scpi.error().startswith(code), line)
        for query, code in ((":HIST:SEAR? VBOGUS,CHAN1,GT,1", "-224"), (":HIST:SEAR? VMAX,CHAN3,GT,1", "-224"),
                            (":HIST:SEAR? VMAX,MATH,GT,1", "-224"), (":HIST:SEAR? VMAX,CHAN1,EQ,1", "-224"),
                            (":HIST:SEAR? VMAX,CHAN1,GT", "-109")):
            scpi.send(query)
            self.assertTrue(scpi.error().startswith(code), query)
        self.assertEqual(scpi.ask(":HIST:SEL?"), "LIVE")
        tmp_state = os.path.dirname(spill_file(rig))
        # The next server finds a damaged file where its history goes.
        rig.server.stop()
        with open(spill_file(rig), "wb") as damaged:
            damaged.write(b"\x89HDF\r\n\x1a\n" + b"\0" * 100)
        from serve_support import Server
        again = Server(SCOPE, rig.devdir, extra=BASE_ARGS)
        rig.server = again
        rig.wait_connected()
        again.proc.send_signal(signal.SIGTERM)
        _, stderr = again.proc.communicate(timeout=10)
        self.assertIn(b"moved aside", stderr)
        self.assertTrue(os.path.exists(os.path.join(tmp_state, "history.h5.damaged")))


if __name__ == "__main__":
    unittest.main()
