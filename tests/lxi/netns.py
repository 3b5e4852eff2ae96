"""A private network and mount namespace for the LXI tests: loopback (and,
when asked, a veth pair) of its own, a private /run, and the system services
the clients need (rpcbind; dbus and avahi-daemon for DNS-SD) started inside,
so that portmapper broadcasts and multicast never leave the test."""
import os
import shutil
import socket
import subprocess
import sys
import time

MARK = "QVX_LXI_NETNS"
SKIP = 77  # ctest's SKIP_RETURN_CODE for these tests


def enter():
    """Re-runs this script inside new namespaces (once); exits with SKIP and
    a reason where namespaces are not allowed."""
    if os.environ.get(MARK) == "1":
        return
    unshare = shutil.which("unshare")
    why = None
    if unshare is None:
        why = "unshare (util-linux) is missing"
    else:
        probe = subprocess.run([unshare, "-n", "-m", "true"], capture_output=True, text=True)
        if probe.returncode != 0:
            why = "network and mount namespaces are not allowed here: " + probe.stderr.strip()
    if why:
        print("SKIPPED: " + why + " (these tests send portmapper broadcasts and multicast, only inside"
              " a namespace of their own)", flush=True)
        sys.exit(SKIP)
    env = dict(os.environ, **{MARK: "1"})
    os.execve(unshare, [unshare, "-n", "-m", "--propagation", "private", sys.executable] + sys.argv, env)


def run(*cmd):
    subprocess.run(list(cmd), check=True, capture_output=True, text=True, timeout=30)


def private_run():
    """A tmpfs on /run and loopback up (call inside the namespace)."""
    run("mount", "-t", "tmpfs", "-o", "mode=755", "tmpfs", "/run")
    run("ip", "link", "set", "lo", "up")


def veth(a, b, address_a, address_b):
    """A veth pair with an address at each end (both ends in this namespace)."""
    run("ip", "link", "add", a, "type", "veth", "peer", "name", b)
    run("ip", "addr", "add", address_a, "dev", a)
    run("ip", "addr", "add", address_b, "dev", b)
    run("ip", "link", "set", a, "up")
    run("ip", "link", "set", b, "up")


def wait_port(port, what, timeout=10.0, host="127.0.0.1"):
    deadline = time.monotonic() + timeout
    while True:
        try:
            socket.create_connection((host, port), timeout=1).close()
            return
        except OSError:
            if time.monotonic() > deadline:
                raise AssertionError(what + " did not come up")
            time.sleep(0.05)


class Services:
    """Daemons started inside the namespace, stopped in reverse order."""

    def __init__(self):
        self.procs = []

    def start(self, *cmd):
        p = subprocess.Popen(list(cmd), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.procs.append(p)
        return p

    def rpcbind(self):
        os.makedirs("/run/rpcbind", exist_ok=True)
        self.start("rpcbind", "-f")
        wait_port(111, "rpcbind")

    def dbus(self):
        os.makedirs("/run/dbus", exist_ok=True)
        self.start("dbus-daemon", "--system", "--nofork", "--nopidfile")
        deadline = time.monotonic() + 10
        while not os.path.exists("/run/dbus/system_bus_socket"):
            if time.monotonic() > deadline:
                raise AssertionError("dbus-daemon did not come up")
            time.sleep(0.05)

    def avahi(self, interfaces, config_dir):
        """avahi-daemon on these interfaces only (IPv4), as root without a chroot."""
        os.makedirs("/run/avahi-daemon", exist_ok=True)
        conf = os.path.join(config_dir, "avahi-daemon.conf")
        with open(conf, "w") as f:
            f.write("[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=%s\nenable-dbus=yes\n"
                    "[publish]\npublish-workstation=no\n" % ",".join(interfaces))
        self.start("avahi-daemon", "-f", conf, "--no-drop-root", "--no-chroot", "--no-rlimits")
        deadline = time.monotonic() + 15
        while subprocess.run(["avahi-browse", "-a", "-t", "-p"], capture_output=True).returncode != 0:
            if time.monotonic() > deadline:
                raise AssertionError("avahi-daemon did not come up")
            time.sleep(0.2)

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.procs.clear()
