/*
 * Turns a QVX_TEST_DEVICE value into an instrument that a test can open. The string is parsed
 * first; start then checks for the device node, installs simulated instruments behind the device
 * port, or launches qvx-sim. Both simulated forms go through the same argument parser, so bad
 * arguments fail alike and the index comes from the first instrument described. What start creates
 * belongs to Impl and ends with the TestInstrument; hardware needs nothing held.
 */
#include "test_device.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "instrument.h"
#include "options.h"
#include "quarvex_port.h"
#include "sim_launcher.h"

namespace qvx::test {

namespace {

// The simulator's instruments behind the device port, on the wall clock.
class InProcessInstruments {
public:
    explicit InProcessInstruments(const std::vector<sim::InstrumentConfig> &configs)
        : start_(std::chrono::steady_clock::now())
    {
        // The instruments exist before the port is installed, so an open that comes at once finds
        // them.
        for (const sim::InstrumentConfig &c : configs)
            instruments_.push_back(std::make_unique<sim::Instrument>(c, sim::Records::factory(c.index)));
        const QvxPortOps ops{open, io, close, this};
        QuarvexSetDevicePort(&ops);
    }
    ~InProcessInstruments() { QuarvexSetDevicePort(nullptr); }
    InProcessInstruments(const InProcessInstruments &) = delete;
    InProcessInstruments &operator=(const InProcessInstruments &) = delete;

private:
    static void *open(void *ctx, const char *name)
    {
        auto *self = static_cast<InProcessInstruments *>(ctx);
        // The handle is the instrument itself, still owned by instruments_. That list does not
        // change after construction, so the search needs no lock.
        for (auto &inst : self->instruments_)
            if (name && std::string(name) == "qvx-" + std::to_string(inst->index()))
                return inst.get();
        return nullptr;
    }
    static int io(void *ctx, void *handle, std::uint32_t code, const void *in, std::uint32_t in_len, void *out,
                  std::uint32_t out_len, std::uint32_t *transferred)
    {
        auto *self = static_cast<InProcessInstruments *>(ctx);
        auto *inst = static_cast<sim::Instrument *>(handle);
        auto *o = static_cast<std::uint8_t *>(out);
        std::lock_guard lock(self->mutex_);  // the model takes one caller at a time
        // Read under the lock, so the time passed to the model does not run backwards when two
        // threads call at once.
        const double now = std::chrono::duration<double>(std::chrono::steady_clock::now() - self->start_).count();
        const sim::IoReply r =
            inst->io_control(code, {static_cast<const std::uint8_t *>(in), in_len}, {o, out_len}, now);
        if (!r.data.empty() && o)
            std::memcpy(o, r.data.data(), std::min<std::size_t>(r.data.size(), out_len));
        if (transferred)
            *transferred = r.transferred;
        return r.ok ? 1 : 0;
    }
    static void close(void *, void *) {}

    std::chrono::steady_clock::time_point start_;
    std::vector<std::unique_ptr<sim::Instrument>> instruments_;
    std::mutex mutex_;
};

}  // namespace

// The in-process form fills `fake`, the child process uses `sim`, and hardware uses neither.
struct TestInstrument::Impl {
    std::unique_ptr<InProcessInstruments> fake;
    sim::SimProcess sim;
};

AimedDevice parse_test_device(const char *value)
{
    AimedDevice d;
    // A std::string must not be built from a null pointer, so unset becomes empty.
    const std::string v = value ? value : "";
    if (v.empty() || v == "fake")
        return d;
    if (v == "sim") {
        d.kind = DeviceKind::Sim;
        return d;
    }
    // "qvx-3" gives index 3; "qvx-4" and "qvx-12" fall through to the error.
    if (v.size() == 5 && v.rfind("qvx-", 0) == 0 && v[4] >= '0' && v[4] <= '3') {
        d.kind = DeviceKind::Hardware;
        d.index = v[4] - '0';
        return d;
    }
    d.error = "QVX_TEST_DEVICE=" + v + " is none of fake, sim, qvx-0 .. qvx-3";
    return d;
}

AimedDevice aimed_device() { return parse_test_device(std::getenv("QVX_TEST_DEVICE")); }

const char *kind_name(DeviceKind kind)
{
    switch (kind) {
    case DeviceKind::Fake: return "the in-process simulated instrument";
    case DeviceKind::Sim: return "qvx-sim";
    case DeviceKind::Hardware: return "the attached instrument";
    }
    return "?";
}

TestInstrument::TestInstrument() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr can delete Impl only where the type is complete.
TestInstrument::~TestInstrument() = default;

bool TestInstrument::start(const AimedDevice &device, const std::vector<std::string> &sim_args, std::string &why,
                           bool *absent)
{
    // Cleared first, so that it is true only when the hardware node is missing.
    if (absent)
        *absent = false;
    if (!device.error.empty()) {
        why = device.error;
        return false;
    }
    kind_ = device.kind;
    index_ = device.index;
    switch (device.kind) {
    case DeviceKind::Hardware: {
        const std::string node = "/dev/qvx-" + std::to_string(device.index);
        // Tests existence only; missing permissions show up when the node is opened.
        if (::access(node.c_str(), F_OK) != 0) {
            if (absent)
                *absent = true;
            why = "no instrument attached: " + node + " does not exist";
            return false;
        }
        return true;
    }
    case DeviceKind::Sim:
    case DeviceKind::Fake: break;
    }
    // Both simulated forms read the arguments with qvx-sim's own parser.
    std::vector<const char *> argv{"qvx-sim"};
    // argv borrows the strings of sim_args, which outlive the parse.
    for (const std::string &a : sim_args)
        argv.push_back(a.c_str());
    sim::Options options;
    if (!sim::parse_options(int(argv.size()), argv.data(), options, why))
        return false;
    if (options.instruments.empty()) {
        why = "the simulator arguments name no instrument";
        return false;
    }
    // Replaces the 0 that parse_test_device leaves for both simulated forms.
    index_ = options.instruments.front().index;
    if (device.kind == DeviceKind::Fake) {
        impl_->fake = std::make_unique<InProcessInstruments>(options.instruments);
        return true;
    }
    sim::SimOptions o;
    o.program = QVX_SIM_PROGRAM;
    o.args = sim_args;
    // The launcher awaits one listening line for each instrument, hence the parsed count.
    o.instruments = int(options.instruments.size());
    return impl_->sim.start(o, &why);
}

}  // namespace qvx::test
