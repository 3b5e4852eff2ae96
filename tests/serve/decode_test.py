"""Protocol decoding in `qvx-scope serve`: decoder slots driven over SCPI
(:DECode<n>:*) and the page's WebSocket, the annotations of the last
capture as a block and as CSV, two decoders at once, and decoders that fail
(unknown, refusing options, raising, hanging) while the other slot, SCPI
and the page go on. The server finds qvx-decode next to itself."""
import json
import os
import socket
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from serve_support import Rig, WebSocket, get  # noqa: E402

SCOPE, SIM = sys.argv.pop(1), sys.argv.pop(1)
TEXT = "Hello from the simulator 42"


class Scpi:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.buf = b""

    def send(self, line):
        self.sock.sendall(line.encode() + b"\n")

    def _read(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise AssertionError("SCPI connection closed")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def query(self, line):
        self.send(line)
        while b"\n" not in self.buf:
            self.buf += self.sock.recv(65536)
        text, _, self.buf = self.buf.partition(b"\n")
        return text.decode()

    def block(self, line):
        """The payload of a definite-length block reply."""
        self.send(line)
        assert self._read(1) == b"#"
        digits = int(self._read(1))
        payload = self._read(int(self._read(digits)))
        assert self._read(1) == b"\n"
        return payload.decode()

    def errors(self):
        out = []
        while True:
            e = self.query(":SYST:ERR?")
            if e.startswith("0,"):
                return out
            out.append(e)

    def close(self):
        self.sock.close()


def parse_lines(text):
    """(start, end, decoder, class, text) per line of a DATA? block or CSV row."""
    rows = []
    for line in text.splitlines():
        start, end, decoder, cls, rest = line.split(",", 4)
        assert rest.startswith('"') and rest.endswith('"'), line
        rows.append((float(start), float(end), decoder, cls, rest[1:-1].replace('""', '"')))
    return rows


def wait_listed(port, limit=30):
    """(status, body) of /api/decoders once it is not 202 (being made): the
    list comes from a helper of its own, loading every decoder."""
    deadline = time.monotonic() + limit
    while (answer := get(port, "/api/decoders"))[0] == 202 and time.monotonic() < deadline:
        time.sleep(0.1)
    return answer[0], answer[2]


def uart_text(rows):
    return bytes(int(r[4], 16) for r in rows if r[3] == "rx-data")


class DecodeServer(unittest.TestCase):
    def rig(self, env=None, **sim):
        rig = Rig(SCOPE, SIM, server_env=env, server_args=("--scpi", "127.0.0.1:0"), **sim)
        self.addCleanup(lambda: self.assertEqual(rig.close(), 0))
        scpi = Scpi(rig.server.scpi_port)
        self.addCleanup(scpi.close)
        for line in (":TIM:SCAL 200e-6", ":CHAN1:SCAL 1", ":CHAN2:SCAL 1", ":CHAN1:OFFS 1.5",
                     ":CHAN2:OFFS 1.5", ":TRIG:LEV 1.5"):
            scpi.send(line)
        self.assertEqual(scpi.errors(), [])
        return rig, scpi

    def wait_decoded(self, scpi, slot, check, limit=30):
        """DATA? of `slot` until check(rows, errors) holds; the last rows."""
        deadline = time.monotonic() + limit
        while True:
            rows = parse_lines(scpi.block(f":DECode{slot}:DATA?"))
            errors = scpi.errors()
            if check(rows, errors):
                return rows, errors
            if time.monotonic() > deadline:
                self.fail(f"decoder {slot} never got there: {rows[:5]} {errors}")
            time.sleep(0.2)

    def test_two_decoders_at_once_over_scpi_and_as_csv(self):
        rig, scpi = self.rig(ch1=f"uart:115200:{TEXT}", ch2=f"uart:1M:{TEXT[::-1]}")
        undecoded = int(scpi.query(":HISTory:RANGe?").split(",")[1])  # taken before any decoder was set
        for line in (":DEC1:DEC uart", ":DEC1:CHAN rx,CHAN1", ":DEC1:OPT baudrate,115200",
                     ":DEC2:DEC uart", ":DEC2:CHAN rx,CHANnel2", ":DEC2:OPT baudrate,1000000"):
            scpi.send(line)
        self.assertEqual(scpi.errors(), [])
        self.assertEqual(scpi.query(":DEC1:DEC?"), "uart")
        self.assertEqual(scpi.query(":DEC2:CHAN? rx"), "CHAN2")
        self.assertEqual(scpi.query(":DEC2:OPT? baudrate"), '"1000000"')
        for slot, want in ((1, TEXT), (2, TEXT[::-1])):
            rows, errors = self.wait_decoded(scpi, slot, lambda r, e: want[:8].encode() in uart_text(r))
            self.assertEqual(errors, [])
            got = uart_text(rows)
            # From the first idle gap on: the text from its first byte, repeated.
            self.assertTrue((want.encode() * 20).startswith(got), got)
            self.assertEqual(rows, sorted(rows, key=lambda r: r[0]))
            # Inside the record: decoding may begin at its very first samples.
            pre = [float(x) for x in scpi.query(":WAV:PRE?").split(",")]
            points, dx, x0, xref = pre[2], pre[4], pre[5], pre[6]
            first, last = x0 - xref * dx, x0 + (points - 1 - xref) * dx
            self.assertTrue(all(first - dx <= r[0] <= last + dx for r in rows), (first, last, rows[:3]))
        self.assertGreater(float(scpi.query(":DEC1:THR? CHAN1")), 1.0)
        # Search by decoded content: captures of the history that hold a text or a byte.
        found = [int(s) for s in scpi.query(':DEC1:SEARch? TEXT,"from the"').split(",")]
        self.assertGreater(found[0], 0)
        self.assertEqual(found, sorted(found, reverse=True))
        oldest, newest = (int(s) for s in scpi.query(":HISTory:RANGe?").split(","))
        self.assertTrue(all(oldest <= s <= newest for s in found), (found[:3], oldest, newest))
        # Every capture holding "from the" holds its 'f' (a capture may hold
        # "from the" without the text's 'H'); newer ones may come meanwhile.
        self.assertGreaterEqual(int(scpi.query(":DEC1:SEAR? BYTE,#H66").split(",")[0]), found[0])
        self.assertEqual(scpi.query(':DEC1:SEAR? TEXT,"olleH"'), "-1")  # slot 2's text, not slot 1's
        self.assertNotEqual(scpi.query(':DEC2:SEAR? TEXT,"olleH"'), "-1")
        # A capture selected in the history answers its own annotations.
        scpi.send(f":HISTory:SELect {found[0]}")
        self.assertIn(b"from the", uart_text(parse_lines(scpi.block(":DEC1:DATA?"))))  # what the search found
        self.assertEqual(scpi.errors(), [])
        scpi.send(f":HISTory:SELect {undecoded}")
        if undecoded > 0 and not scpi.errors():  # still held
            self.assertEqual(scpi.block(":DEC1:DATA?"), "")
            self.assertTrue(any(e.startswith("-230") and "not among" in e for e in scpi.errors()))
        scpi.send(":HISTory:SELect LIVE")
        scpi.send(":DEC1:SEAR? BYTE,300")
        self.assertTrue(any(e.startswith("-224") for e in scpi.errors()))
        status, headers, body = get(rig.server.port, "/api/decode2.csv")
        self.assertEqual(status, 200)
        self.assertIn("text/csv", headers)
        head, _, rest = body.decode().partition("\n")
        self.assertEqual(head, "start,end,decoder,class,text")
        self.assertTrue(TEXT[::-1][:8].encode() in uart_text(parse_lines(rest)))
        scpi.send(":DEC2:DEC OFF")
        self.assertEqual(scpi.query(":DEC2:DEC?"), "OFF")

    def test_threshold_off_the_signal_says_so(self):
        rig, scpi = self.rig(ch1=f"uart:115200:{TEXT}", ch2="off")
        for line in (":DEC1:DEC uart", ":DEC1:OPT baudrate,115200", ":DEC1:CHAN rx,CHAN1", ":DEC1:THR CHAN1,3.8"):
            scpi.send(line)
        rows, _ = self.wait_decoded(scpi, 1, lambda r, e: "no transitions" in scpi.query(":DEC1:STAT?"))
        self.assertEqual(rows, [])
        self.assertEqual(float(scpi.query(":DEC1:THR? CHAN1")), 3.8)
        scpi.send(":DEC1:THR CHAN1,DEF")
        self.wait_decoded(scpi, 1, lambda r, e: TEXT[:5].encode() in uart_text(r))

    def test_failing_decoders_are_reported_while_the_other_goes_on(self):
        pd = tempfile.TemporaryDirectory()
        self.addCleanup(pd.cleanup)
        for name, body in (("raiser", "        raise ZeroDivisionError('on purpose')\n"),
                           ("hanger", "        while True:\n            pass\n")):
            os.mkdir(os.path.join(pd.name, name))
            with open(os.path.join(pd.name, name, "__init__.py"), "w") as f:
                f.write("from .pd import Decoder\n")
            with open(os.path.join(pd.name, name, "pd.py"), "w") as f:
                f.write("import sigrokdecode as srd\n\nclass Decoder(srd.Decoder):\n    api_version = 3\n"
                        f"    id = '{name}'\n    name = '{name}'\n    longname = '{name}'\n    desc = 'test'\n"
                        "    license = 'gplv2+'\n    inputs = ['logic']\n    outputs = []\n"
                        "    channels = ({'id': 'data', 'name': 'D', 'desc': 'Data'},)\n"
                        "    annotations = (('x', 'X'),)\n\n    def reset(self):\n        pass\n\n"
                        "    def start(self):\n        self.out_ann = self.register(srd.OUTPUT_ANN)\n\n"
                        "    def decode(self):\n" + body)
        rig, scpi = self.rig(env={"SIGROKDECODE_DIR": pd.name}, ch1=f"uart:115200:{TEXT}", ch2="square:10k:3.3:1.65")
        scpi.send(":DEC1:DEC uart")
        scpi.send(":DEC1:OPT baudrate,115200")
        self.wait_decoded(scpi, 1, lambda r, e: TEXT[:5].encode() in uart_text(r))
        # Once the decoders are listed, an unknown id is refused at once.
        wait_listed(rig.server.port)
        scpi.send(":DEC2:DEC nosuchdecoder")
        self.assertTrue(any("-224" in e and "no such decoder" in e for e in scpi.errors()))
        cases = [
            ("parity", [":DEC2:DEC uart", ":DEC2:CHAN rx,CHAN2", ":DEC2:OPT parity,sideways"], "is none of"),
            ("raiser", [":DEC2:DEC raiser", ":DEC2:CHAN data,CHAN2"], "ZeroDivisionError"),
            ("hanger", [":DEC2:DEC hanger", ":DEC2:CHAN data,CHAN2"], "no answer within"),
        ]
        for name, lines, message in cases:
            with self.subTest(name):
                for line in lines:
                    scpi.send(line)
                self.assertEqual(scpi.errors(), [])
                t0 = time.monotonic()
                _, errors = self.wait_decoded(scpi, 2, lambda r, e: any(message in x for x in e))
                self.assertTrue(any(x.startswith("-230") and "failed" in x for x in errors), errors)
                self.assertIn(message, scpi.query(":DEC2:STAT?"))
                # SCPI answered at once all along, and slot 1 goes on decoding.
                self.assertTrue(scpi.query("*IDN?").startswith("Quarvex,"))
                before = get(rig.server.port, "/api/decode1.csv")[2]
                self.wait_decoded(scpi, 1, lambda r, e: TEXT[:5].encode() in uart_text(r)
                                  and get(rig.server.port, "/api/decode1.csv")[2] != before)
                self.assertLess(time.monotonic() - t0, 60)

    def test_the_page_configures_a_slot_and_hears_its_outcomes(self):
        rig, scpi = self.rig(bus="i2c:100k:50:0010a5c3")
        scpi.send(":TIM:SCAL 1e-3")
        ws = WebSocket(rig.server.port)
        self.addCleanup(ws.close)
        ws.send_json({"type": "decode", "slot": 1, "decoder": "i2c", "channels": "scl=1;sda=2",
                      "stack": "eeprom24xx", "id": 5})
        ws.send_json({"type": "decode", "slot": 2, "decoder": "uart", "channels": "rx=3", "id": 6})
        replies, outcome = {}, None
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and (len(replies) < 2 or outcome is None):
            m = ws.next_text(limit=10)
            if m.get("id") in (5, 6):
                replies[m["id"]] = m
            if m.get("type") == "decode" and m["slot"] == 1 and m["annotations"]:
                outcome = m
        self.assertTrue(replies[5]["ok"], replies[5])
        self.assertFalse(replies[6]["ok"])
        self.assertIn("channel 1 or 2", replies[6]["reason"])
        self.assertIsNotNone(outcome, "no decode message came")
        self.assertEqual(outcome["error"], "")
        decoders = {a[2] for a in outcome["annotations"]}
        self.assertEqual(decoders, {"i2c", "eeprom24xx"})
        writes = [a[5] for a in outcome["annotations"] if a[3] == "data-write"]
        self.assertIn("Data write: A5", writes)
        starts = [a[0] for a in outcome["annotations"]]
        self.assertEqual(starts, sorted(starts))
        status, body = wait_listed(rig.server.port)
        self.assertEqual(status, 200)
        ids = {d["id"]: d for d in json.loads(body)}
        self.assertIn("baudrate", [o["id"] for o in ids["uart"]["options"]])
        self.assertEqual([c["id"] for c in ids["i2c"]["channels"]], ["scl", "sda"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
