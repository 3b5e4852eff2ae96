#include "installed_port.h"

#include <memory>
#include <mutex>
#include <string>

#include "call_state.h"
#include "quarvex_port.h"

namespace qvx::port {

namespace {

// The installed table; an open in flight keeps the table it started with.
std::mutex g_mutex;
std::shared_ptr<const QvxPortOps> g_installed;

std::shared_ptr<const QvxPortOps> installed()
{
    // The lock covers only the pointer copy, so the port's Open runs without it.
    std::lock_guard lock(g_mutex);
    return g_installed;
}

class InstalledDevice final : public Device {
public:
    InstalledDevice(const QvxPortOps &ops, void *handle) : ops_(ops), handle_(handle) {}
    ~InstalledDevice() override
    {
        if (ops_.Close)
            ops_.Close(ops_.Context, handle_);
    }
    IoResult io_control(std::uint32_t code, std::span<const std::uint8_t> in, std::span<std::uint8_t> out) override
    {
        if (!ops_.IoControl)
            return {};
        if (deadline_passed()) {
            note_fault(kFaultTimeout);
            return {};
        }
        std::uint32_t transferred = 0;
        int ok = ops_.IoControl(ops_.Context, handle_, code, in.data(), std::uint32_t(in.size()), out.data(),
                                std::uint32_t(out.size()), &transferred);
        if (!ok)
            note_fault(kFaultRefused);  // the port says no more than that
        return {ok != 0, transferred};
    }
    // An installed port blocks for at most its transfer time-out
    // (quarvex_port.h), and a passed deadline stops the call above.
    bool bounds_its_calls() const override { return true; }

private:
    // Whatever Context points to must stay usable until Close, even after another port is
    // installed.
    QvxPortOps ops_;
    void *handle_;
};

}  // namespace

bool open_installed(std::string_view name, std::unique_ptr<Device> &device)
{
    const auto ops = installed();
    if (!ops)
        return false;
    device.reset();
    // A port without Open refuses the name; returning false would send it to the built-in
    // backends.
    if (!ops->Open)
        return true;
    std::string n(name);
    void *h = ops->Open(ops->Context, n.c_str());
    if (h)
        device = std::make_unique<InstalledDevice>(*ops, h);
    return true;
}

}  // namespace qvx::port

extern "C" QVX_API void QVX_CALL QuarvexSetDevicePort(const QvxPortOps *ops)
{
    std::shared_ptr<const QvxPortOps> copy;
    try {
        // Null leaves copy empty, which uninstalls the port.
        if (ops)
            copy = std::make_shared<const QvxPortOps>(*ops);
    } catch (...) {
        return;  // out of memory: the previous port stays installed
    }
    std::lock_guard lock(qvx::port::g_mutex);
    qvx::port::g_installed = std::move(copy);
}
