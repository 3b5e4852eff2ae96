// `qvx-scope serve`: the live scope in the browser.
#include "serve.h"

#include <ifaddrs.h>
#include <netdb.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "downloads.h"
#include "lxi_pages.h"
#include "lxi_servers.h"
#include "private_sim.h"
#include "remote_servers.h"
#include "scope_session.h"
#include "settings_store.h"
#include "web_server.h"

namespace qvx::serve {

namespace {

// Printed by --help and handed out by serve_usage(). The defaults quoted in it are plain text, so
// a changed default in ServeOptions has to be changed here as well.
const char *kUsage = R"(Usage: qvx-scope serve [options]

Serves a live oscilloscope page on instrument qvx-N (the first that answers
of 0 to 3; when none answers, a private simulated instrument) until stopped
with Ctrl-C. Open the printed address in a browser. The instrument's
settings are kept in $XDG_STATE_HOME/quarvex/ (default ~/.local/state/quarvex/)
and restored at the next start.

Options:
  --listen HOST:PORT   address of the page (default 127.0.0.1:8080; port 0
                       picks a free port). Another address than loopback
                       needs the token printed in the address.
  --scpi HOST:PORT|off SCPI over raw TCP (default 127.0.0.1:5025), for
                       pyvisa, lxi-tools and scripts
  --scpi-wait SECONDS  how long *OPC? and *WAI wait at most for a :SINGle
                       capture (default 10; at least one capture's time)
  --bridge HOST:PORT|off
                       the ngscopeclient bridge (default off): commands on
                       PORT, waveforms on PORT+1 (port 0: two free ports)
  --vxi11 HOST:PORT|off
                       VXI-11 (TCPIP::HOST::INSTR; default 127.0.0.1:0, a free
                       port, registered with the portmapper when one runs)
  --hislip HOST:PORT|off
                       HiSLIP (TCPIP::HOST::hislip0::INSTR; default
                       127.0.0.1:4880)
  --mdns on|off        DNS-SD adverts through avahi-daemon of the listeners
                       that are not on loopback (default on)
  --device N           use instrument N only (0 to 3); no simulator is started
  --sim-ch1 SPEC       signal of the private simulator's CH1 (default sine:1k:2)
  --sim-ch2 SPEC       signal of the private simulator's CH2 (default square:2.5k:1)
  --sim-bus BUS        a bus on both of the private simulator's channels
                       (i2c:RATE:ADDR:HEXBYTES, spi:RATE:HEXBYTES; qvx-sim --help)
  --history-ram SIZE   memory for the capture history's newest captures
                       (default 256MiB; bytes with k, M, G or KiB, MiB, GiB)
  --history-file FILE|off
                       where older captures spill, an HDF5 capture file that
                       stays readable after a crash (default
                       $XDG_STATE_HOME/quarvex/history.h5); off: memory only.
                       A file from an earlier run is kept as
                       history-previous.h5, a damaged one moved aside
  --history-disk SIZE  all spill files together at most (default 4GiB): a
                       new file begins at a quarter of it, the oldest goes
  --help               this text
)";

// The command line as given. Addresses stay text until serve_main has checked them, and "off" in
// an address field turns that listener off. The `_given` flags record that the user named the
// address, which the value alone cannot show when it equals the default.
struct ServeOptions {
    std::string listen = "127.0.0.1:8080";
    std::string scpi = "127.0.0.1:5025", bridge = "off";
    bool scpi_given = false;
    std::string vxi11 = "127.0.0.1:0", hislip = "127.0.0.1:4880";
    bool hislip_given = false;
    bool mdns = true;
    std::chrono::milliseconds scpi_wait{10000};
    // -1 means that no instrument was named, so pick_device searches. The command line cannot
    // produce it, since --device takes a single digit from 0 to 3.
    int device = -1;
    std::string sim_ch1 = "sine:1k:2", sim_ch2 = "square:2.5k:1";
    std::string sim_bus;
    std::uint64_t history_ram = 256ull << 20, history_disk = 4ull << 30;
    std::string history_file;  // empty: the default; "off": none
};

// "256MiB", "4G", "100k", "1048576": bytes. Nothing on a bad value.
std::optional<std::uint64_t> parse_bytes(const std::string &text)
{
    char *end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // strtod leaves `end` at the start when it finds no number. Writing the test as !(v >= 0)
    // refuses NaN along with negative values, because every comparison with NaN is false.
    if (text.empty() || end == text.c_str() || !(v >= 0) || !std::isfinite(v))
        return std::nullopt;
    const std::string unit = end;
    struct Suffix {
        const char *name;
        double factor;
    };
    // The rest of the text must equal one of these names exactly, so "256kb" and "256 MiB" are
    // refused. The short units are decimal and the "iB" ones binary: "4G" is 4000000000 bytes,
    // "4GiB" 4294967296.
    static constexpr Suffix kSuffixes[] = {{"", 1},         {"B", 1},           {"k", 1e3},
                                           {"K", 1e3},      {"M", 1e6},         {"G", 1e9},
                                           {"KiB", 1024.0}, {"MiB", 1048576.0}, {"GiB", 1073741824.0}};
    for (const Suffix &s : kSuffixes)
        if (unit == s.name) {
            const double bytes = v * s.factor;
            // Only whole bytes count: "1.5k" gives 1500, while "0.5" is refused. The upper bound
            // keeps the value within 64 bits, as converting a larger double to an integer would be
            // undefined.
            if (bytes > 1e18 || bytes != std::floor(bytes))
                return std::nullopt;
            return std::uint64_t(bytes);
        }
    return std::nullopt;
}

// Returns the exit status 2, so that callers can print and leave in one statement. Failures after
// the options have been accepted return 1 instead.
int usage_error(const std::string &message)
{
    std::fprintf(stderr, "qvx-scope serve: %s (see --help)\n", message.c_str());
    return 2;
}

struct HostPort {
    std::string host;  // without brackets
    std::uint16_t port = 0;
};

// Splits at the last colon, because an IPv6 host holds colons itself: "[::1]:8080" gives host
// "::1" and port 8080. The host is not checked beyond being non-empty; port 0 is accepted and
// means a free port.
std::optional<HostPort> split_host_port(const std::string &s)
{
    const std::size_t colon = s.rfind(':');
    // Nothing after the colon is refused here, since strtol would read an empty port as 0 without
    // complaint.
    if (colon == std::string::npos || colon + 1 >= s.size())
        return std::nullopt;
    HostPort hp;
    hp.host = s.substr(0, colon);
    if (hp.host.size() >= 2 && hp.host.front() == '[' && hp.host.back() == ']')
        hp.host = hp.host.substr(1, hp.host.size() - 2);
    char *end = nullptr;
    const long port = std::strtol(s.c_str() + colon + 1, &end, 10);
    // A number too large for long comes back from strtol as the largest long, so the range test
    // refuses it too.
    if (*end || port < 0 || port > 65535 || hp.host.empty())
        return std::nullopt;
    hp.port = std::uint16_t(port);
    return hp;
}

// The machine's own addresses, which a wildcard listen answers to.
std::vector<std::string> own_addresses()
{
    // Numeric addresses of the IPv4 and IPv6 interfaces, then the host name. When the interfaces
    // cannot be listed the result is empty, which is no error for the caller.
    std::vector<std::string> out;
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0)
        return out;
    for (ifaddrs *i = list; i; i = i->ifa_next) {
        // An interface may have no address at all, and the list also holds other families, such as
        // link-layer entries, whose structures getnameinfo should not be given here.
        if (!i->ifa_addr || (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6))
            continue;
        char host[NI_MAXHOST];
        const socklen_t len = i->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        if (::getnameinfo(i->ifa_addr, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0) {
            std::string h = host;
            // "fe80::1%eth0" becomes "fe80::1". Without a '%', find returns npos and substr keeps
            // the whole text.
            out.push_back(h.substr(0, h.find('%')));  // without an IPv6 zone
        }
    }
    ::freeifaddrs(list);
    char name[256];
    if (::gethostname(name, sizeof name) == 0)
        out.push_back(name);
    return out;
}

// The instrument to use: the one named, the first that answers, or a
// private simulator's. -1 after printing why none can be had.
int pick_device(const ServeOptions &o, scope::PrivateSimulator &sim)
{
    // A named instrument is returned without asking whether it answers, and this path never starts
    // a simulator.
    if (o.device >= 0)
        return o.device;  // waited for when absent
    qvx_device_info infos[QVX_MAX_DEVICES];
    std::size_t count = 0;
    if (qvx_list_devices(infos, QVX_MAX_DEVICES, &count) == QVX_OK)
        for (const auto &i : infos)
            if (i.present)
                return int(i.index);
    const std::string program = scope::find_simulator();
    if (program.empty()) {
        std::fprintf(stderr, "qvx-scope serve: no instrument answers (qvx-0 to qvx-3) and no qvx-sim was found;"
                             " attach an instrument or build the simulator\n");
        return -1;
    }
    std::string why;
    // `sim` belongs to the caller and has to stay alive as long as the instrument is in use. The
    // session then opens the simulated instrument as device 0.
    if (!sim.start(program, o.sim_ch1, o.sim_ch2, why, o.sim_bus)) {
        std::fprintf(stderr, "qvx-scope serve: no instrument answers and %s\n", why.c_str());
        return -1;
    }
    std::printf("No instrument attached: using a simulated one (%s)\n",
                scope::simulated_signals(o.sim_ch1, o.sim_ch2, o.sim_bus).c_str());
    return 0;
}

}  // namespace

const char *serve_usage() { return kUsage; }

// The order matters: options and addresses are checked first, then the page address is probed, and
// only then is an instrument picked or a simulator started. History, session, web server and
// decoding are built next, and the SCPI, bridge and LXI listeners start after session->start().
// Everything then runs from io.run() until a signal stops it. Returns 0 after a normal stop, 1
// when something cannot be started and 2 for a usage error.
int serve_main(int argc, char **argv)
{
    ServeOptions o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        // Past --help every option takes a value, so a last argument standing alone is either
        // unknown or lacks its value, and one message covers both.
        if (i + 1 >= argc)
            return usage_error("unknown option or missing value: \"" + a + "\"");
        const std::string v = argv[++i];
        if (a == "--listen")
            o.listen = v;
        else if (a == "--scpi")
            o.scpi = v, o.scpi_given = true;
        else if (a == "--bridge")
            o.bridge = v;
        else if (a == "--vxi11")
            o.vxi11 = v;
        else if (a == "--hislip")
            o.hislip = v, o.hislip_given = true;
        else if (a == "--mdns") {
            if (v != "on" && v != "off")
                return usage_error("bad value for --mdns: \"" + v + "\" (on or off)");
            o.mdns = v == "on";
        } else if (a == "--scpi-wait") {
            char *end = nullptr;
            const double seconds = std::strtod(v.c_str(), &end);
            // Testing *end refuses trailing text such as "10s", and the negated range refuses NaN.
            if (v.empty() || *end || !(seconds > 0 && seconds <= 3600))
                return usage_error("bad value for --scpi-wait: \"" + v + "\" (seconds, more than 0, up to 3600)");
            // Rounded to milliseconds but never to 0: 0.0001 s would round to 0 ms and becomes 1
            // ms.
            o.scpi_wait = std::chrono::milliseconds(std::max<long long>(1, std::llround(seconds * 1000)));
        } else if (a == "--sim-ch1")
            o.sim_ch1 = v;
        else if (a == "--sim-ch2")
            o.sim_ch2 = v;
        else if (a == "--sim-bus")
            o.sim_bus = v;
        else if (a == "--history-ram" || a == "--history-disk") {
            const auto bytes = parse_bytes(v);
            // The minimum is 1048576 bytes, so "1M", which is 1000000, is refused while "1MiB"
            // passes.
            if (!bytes || *bytes < (1u << 20))
                return usage_error("bad value for " + a + ": \"" + v + "\" (bytes, at least 1MiB, e.g. 256MiB or 4G)");
            (a == "--history-ram" ? o.history_ram : o.history_disk) = *bytes;
        } else if (a == "--history-file") {
            // An empty name cannot be passed on, because an empty history_file already stands for
            // the default file.
            if (v.empty())
                return usage_error("--history-file needs a file name or off");
            o.history_file = v;
        } else if (a == "--device") {
            if (v.size() != 1 || v[0] < '0' || v[0] > '3')
                return usage_error("bad value for --device: \"" + v + "\" (0 to 3)");
            o.device = v[0] - '0';
        } else
            return usage_error("unknown option \"" + a + "\"");
    }
    const auto listen = split_host_port(o.listen);
    if (!listen)
        return usage_error("bad value for --listen: \"" + o.listen + "\" (HOST:PORT)");
    boost::system::error_code ec;
    // make_address does no name lookup, so "localhost:8080" passes the split above and is refused
    // here.
    const auto address = boost::asio::ip::make_address(listen->host, ec);
    if (ec)
        return usage_error("bad address for --listen: \"" + listen->host + "\" (a numeric address)");
    {
        // These configurations exist only for the check and are dropped afterwards; the real ones
        // are filled in further down. Checking now reports a bad address as a usage error before
        // anything has been started.
        remote::RemoteConfig check;
        check.scpi = o.scpi;
        check.bridge = o.bridge;
        std::string why;
        if (!remote::check_remote_addresses(check, why))
            return usage_error(why);
        lxi::LxiConfig lxi_check;
        lxi_check.vxi11 = o.vxi11;
        lxi_check.hislip = o.hislip;
        if (!lxi::check_lxi_addresses(lxi_check, why))
            return usage_error(why);
    }

    // A busy page address fails here, before a simulator starts and says so.
    if (listen->port != 0) {
        boost::asio::io_context probe_io;
        boost::asio::ip::tcp::acceptor probe(probe_io);
        boost::system::error_code bind_error;
        const boost::asio::ip::tcp::endpoint at{address, listen->port};
        probe.open(at.protocol(), bind_error);
        // Without this, old connections of a server just stopped, still in TIME_WAIT, could make
        // the bind fail.
        if (!bind_error)
            probe.set_option(boost::asio::socket_base::reuse_address(true), bind_error);
        if (!bind_error)
            probe.bind(at, bind_error);
        if (bind_error) {
            std::fprintf(stderr, "qvx-scope serve: cannot listen on %s: %s\n", o.listen.c_str(),
                         bind_error.message().c_str());
            return 1;
        }
    }

    // Held by pointer so that the stop can end the simulator early. Being declared before the
    // session, it is destroyed after it when a failure below returns from this function.
    auto sim = std::make_unique<scope::PrivateSimulator>();
    const int device = pick_device(o, *sim);
    if (device < 0)
        return 1;

    AccessConfig access;
    access.listen_host = listen->host;
    access.loopback = address.is_loopback();
    access.wildcard = address.is_unspecified();
    if (!access.loopback)
        access.token = make_token();
    if (access.wildcard)
        access.own_addresses = own_addresses();

    // The capture history: memory, then its spill file.
    history::HistoryOptions ho;
    ho.ram_bytes = o.history_ram;
    ho.disk_bytes = o.history_disk;
    ho.instrument = "Quarvex DSO qvx-" + std::to_string(device);
    if (o.history_file != "off") {
        const std::string dir = default_state_directory();
        // A named file wins. Without one the default goes into the state directory, and when there
        // is no such directory the name stays empty, as it does for "off".
        ho.file = !o.history_file.empty() ? o.history_file : dir.empty() ? "" : dir + "/history.h5";
    }
    auto history = std::make_unique<history::CaptureHistory>(ho);
    {
        std::string warning, why;
        // A history that cannot start its file does not stop the scope; the reason is printed and
        // the start goes on. `warning` is separate, as it can be set on success too.
        if (!history->start(warning, why))
            std::fprintf(stderr, "qvx-scope serve: the capture history stays in memory: %s\n", why.c_str());
        if (!warning.empty())
            std::fprintf(stderr, "qvx-scope serve: history: %s\n", warning.c_str());
    }

    boost::asio::io_context io;
    ScopeSession::Options so;
    so.device = std::uint32_t(device);
    // A plain pointer: the history must outlive the session, which holds because it is declared
    // first and so destroyed last.
    so.history = history.get();
    // With neither XDG_STATE_HOME nor HOME usable there is no directory, so no keeper is set and
    // settings are not kept.
    if (const std::string dir = default_state_directory(); !dir.empty())
        so.keeper = std::make_shared<FileSettingsKeeper>(
            dir, [](const std::string &line) { std::fprintf(stderr, "qvx-scope serve: %s\n", line.c_str()); });
    auto session = std::make_unique<ScopeSession>(io, so);
    WebServer::Limits limits;
    if (const char *stall = std::getenv("QVX_SERVE_STALL_MS"))  // short for tests
        limits.stall_ms = std::uint32_t(std::strtoul(stall, nullptr, 10));
    auto web = std::make_shared<WebServer>(*session, access, limits);
    add_downloads(*web);
    std::string why;
    // Done before the address is printed, because with port 0 the real port is known only once the
    // listener is bound.
    if (!web->listen({address, listen->port}, why)) {
        std::fprintf(stderr, "qvx-scope serve: cannot listen on %s: %s\n", o.listen.c_str(), why.c_str());
        return 1;
    }
    session->add_observer(web);
    // Protocol decoding: its helpers start with the first decoder chosen.
    auto decoding = std::make_shared<DecodeService>(io, DecodeService::Options{});
    session->add_observer(decoding);
    web->set_decoding(decoding);
    // The callback is stored in the decode service, so it takes that service as a plain pointer; a
    // shared one would make the service own itself and never be freed. The web server is held
    // weakly, and an outcome that arrives after it has gone is dropped.
    decoding->on_outcome([weak = std::weak_ptr<WebServer>(web),
                          decoding = decoding.get()](int slot, const std::shared_ptr<const DecodeOutcome> &outcome) {
        if (auto w = weak.lock())
            w->broadcast_text(std::make_shared<const std::string>(decode_json(slot, *outcome, decoding->config(slot))));
    });
    // Slots count from 0 but the addresses from 1: slot 0 is /api/decode1.csv. A slot without an
    // outcome still yields a file, holding the header line alone.
    for (int slot = 0; slot < kDecodeSlots; ++slot)
        web->add_download("/api/decode" + std::to_string(slot + 1) + ".csv", [decoding, slot](const Frame &) {
            Download d;
            d.content_type = "text/csv";
            d.body = "start,end,decoder,class,text\n";
            if (const auto o = decoding->outcome(slot))
                d.body += decode_lines(*o);
            return d;
        });

    // SCPI and bridge clients off loopback send the token as their first line.
    remote::RemoteConfig rc;
    rc.scpi = o.scpi;
    rc.scpi_default = !o.scpi_given;
    rc.scpi_wait = o.scpi_wait;
    // A plain pointer again; `decoding` is declared before remote_servers and therefore outlives
    // it.
    rc.decoding = decoding.get();
    rc.bridge = o.bridge;
    rc.token = access.token;
    const bool remote_open = (o.scpi != "off" && !remote::is_loopback_address(o.scpi)) ||
                             (o.bridge != "off" && !remote::is_loopback_address(o.bridge));
    if (remote_open && rc.token.empty())
        rc.token = make_token();
    // Flushed after each line, because stdout is fully buffered when it goes to a pipe or file and
    // a waiting script would not see the line.
    rc.print = [](const std::string &line) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    };
    rc.log = [](const std::string &line) { std::fprintf(stderr, "qvx-scope serve: %s\n", line.c_str()); };
    remote::RemoteServers remote_servers(*session, rc);
    lxi::LxiConfig lc;
    lc.vxi11 = o.vxi11;
    lc.hislip = o.hislip;
    lc.hislip_default = !o.hislip_given;
    lc.scpi_wait = o.scpi_wait;
    lc.print = rc.print;
    lc.log = rc.log;
    const bool lxi_open = (o.vxi11 != "off" && !remote::is_loopback_address(o.vxi11)) ||
                          (o.hislip != "off" && !remote::is_loopback_address(o.hislip));
    // Takes over whatever token the page or the SCPI and bridge side already has, so one start
    // uses a single token. A new one is made only when VXI-11 or HiSLIP is the first listener off
    // loopback.
    lc.token = rc.token;
    if (lxi_open && lc.token.empty())
        lc.token = make_token();
    lxi::LxiServers lxi_servers(*session, lc);
    // Comes after the observers have been added and both server groups constructed, but before
    // those groups start to listen.
    session->start();

    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    // Asio calls this from io.run(), not inside the signal handler, so stopping the loop here is
    // allowed. A signal that arrives during the start is kept and handled once io.run() begins.
    signals.async_wait([&](const boost::system::error_code &, int) { io.stop(); });
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGXFSZ, SIG_IGN);  // a file size limit fails the history's writes instead

    const std::string shown = address.is_v6() ? "[" + listen->host + "]" : listen->host;
    std::printf("serving http://%s:%u/%s\n", shown.c_str(), unsigned(web->port()),
                access.token.empty() ? "" : ("?token=" + access.token).c_str());
    std::fflush(stdout);
    if (!remote_servers.start(why)) {
        std::fprintf(stderr, "qvx-scope serve: %s\n", why.c_str());
        return 1;
    }
    if (remote_open)
        std::fprintf(stderr, "qvx-scope serve: SCPI and bridge clients send %s as their first line\n",
                     rc.token.c_str());
    if (!lxi_servers.start(why)) {
        std::fprintf(stderr, "qvx-scope serve: %s\n", why.c_str());
        return 1;
    }
    if (lxi_open)
        std::fprintf(stderr, "qvx-scope serve: VXI-11 and HiSLIP clients send %s as their first message\n",
                     lc.token.c_str());
    // The lambda refers to both server objects on this stack frame, so it may be called only while
    // they live, which covers the whole of io.run().
    add_lxi_pages(*web, access.token, [&remote_servers, &lxi_servers] {
        return TransportPorts{remote_servers.scpi_port(), lxi_servers.vxi11_port(), lxi_servers.hislip_port()};
    });
    // Only listeners off loopback are advertised; none, no Avahi at all.
    lxi::Advertiser adverts;
    // Needs the ports really bound, so it has to follow the start of every listener.
    const auto advertised =
        lxi_adverts({o.listen, o.scpi, o.vxi11, o.hislip, web->port(), remote_servers.scpi_port(),
                     lxi_servers.vxi11_port(), lxi_servers.hislip_port(), lxi_servers.vxi11_registered()});
    // A failed advert is only reported; the listeners keep working and can be reached by address.
    if (o.mdns && !advertised.empty() && !adverts.start("Quarvex DSO qvx-" + std::to_string(device), advertised, why))
        std::fprintf(stderr, "qvx-scope serve: not advertised through DNS-SD: %s\n", why.c_str());
    io.run();
    // A private simulator goes first: a capture of a slow record under way
    // then fails at once instead of holding the stop for its duration.
    sim.reset();
    // The stop must not wait for a slow record from an instrument: when the
    // capture under way does not end in time, the process ends without it
    // (the instrument keeps its settings; the system closes the device).
    if (!session->stop_within(std::chrono::milliseconds(1500))) {
        // _exit runs no destructors and flushes no stdio buffers, so the buffers are written out
        // first. The status is 0 because the user asked for the stop.
        std::fflush(nullptr);
        ::_exit(0);
    }
    session.reset();  // closes the instrument
    return 0;
}

}  // namespace qvx::serve
