"""The LXI identification document and instrument page: who the instrument
is (as *IDN? says) and the VISA resource strings of every transport, each
of which reaches the instrument."""
import os
import sys
import unittest
import urllib.request
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "interop"))
from hislip_test import Hislip  # noqa: E402
from serve_process import LineClient, Serve  # noqa: E402

SCOPE = sys.argv.pop(1)
NS = "{http://www.lxistandard.org/InstrumentIdentification/1.0}"


class Identification(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.serve = Serve(SCOPE, lxi=True)

    @classmethod
    def tearDownClass(cls):
        rc = cls.serve.stop()
        assert rc == 0, (rc, cls.serve.stderr)

    def get(self, path):
        with urllib.request.urlopen("http://127.0.0.1:%d%s" % (self.serve.http, path), timeout=10) as r:
            return r.headers.get("Content-Type"), r.read().decode()

    def test_identification_names_the_instrument_and_every_transport(self):
        kind, body = self.get("/lxi/identification")
        self.assertTrue(kind.startswith("text/xml"), kind)
        root = ET.fromstring(body)
        self.assertEqual(root.tag, NS + "LXIDevice")
        names = [child.tag[len(NS):] for child in root]
        self.assertEqual(names, ["Manufacturer", "Model", "SerialNumber", "FirmwareRevision",
                                 "ManufacturerDescription", "HomepageURL", "DriverURL", "UserDescription",
                                 "IdentificationURL", "Interface", "Domain", "LXIVersion"])
        c = LineClient(self.serve.scpi)
        idn = c.query("*IDN?").split(",")
        c.close()
        self.assertEqual([root.find(NS + n).text for n in ("Manufacturer", "Model", "SerialNumber",
                                                           "FirmwareRevision")], idn)
        interface = root.find(NS + "Interface")
        self.assertEqual(interface.get("IPType"), "IPv4")
        self.assertEqual(interface.find(NS + "IPAddress").text, "127.0.0.1")
        resources = [e.text for e in interface.findall(NS + "InstrumentAddressString")]
        self.assertEqual(resources, ["TCPIP::127.0.0.1::INSTR",
                                     "TCPIP::127.0.0.1::hislip0,%d::INSTR" % self.serve.hislip,
                                     "TCPIP::127.0.0.1::%d::SOCKET" % self.serve.scpi])
        # The HiSLIP string's port reaches the instrument, as the socket one does.
        port = int(resources[1].split("::")[2].split(",")[1])
        s = Hislip(port)
        self.assertTrue(s.query("*IDN?").startswith("Quarvex,"))
        s.close()
        self.assertEqual(root.find(NS + "HomepageURL").text, "http://127.0.0.1:%d/lxi/instrument" % self.serve.http)

    def test_instrument_page(self):
        kind, body = self.get("/lxi/instrument")
        self.assertTrue(kind.startswith("text/html"), kind)
        self.assertIn("TCPIP::127.0.0.1::%d::SOCKET" % self.serve.scpi, body)
        self.assertIn('href="http://127.0.0.1:%d/lxi/identification"' % self.serve.http, body)
        self.assertIn('href="http://127.0.0.1:%d/"' % self.serve.http, body)


if __name__ == "__main__":
    unittest.main()
