#include "installed_port.h"

#include <atomic>
#include <string>

#include "quarvex_port.h"

namespace qvx::port {

namespace {

// The installed table, published whole; the old one stays allocated so that a
// racing reader never sees freed memory (a process installs a handful at most).
std::atomic<const QvxPortOps *> g_installed{nullptr};

class InstalledDevice final : public Device {
public:
    InstalledDevice(const QvxPortOps &ops, void *handle) : ops_(ops), handle_(handle) {}
    ~InstalledDevice() override
    {
        if (ops_.Close)
            ops_.Close(ops_.Context, handle_);
    }
    IoResult io_control(std::uint32_t code, std::span<const std::uint8_t> in,
                        std::span<std::uint8_t> out) override
    {
        if (!ops_.IoControl)
            return {};
        std::uint32_t transferred = 0;
        int ok = ops_.IoControl(ops_.Context, handle_, code, in.data(), std::uint32_t(in.size()),
                                out.data(), std::uint32_t(out.size()), &transferred);
        return {ok != 0, transferred};
    }

private:
    QvxPortOps ops_;
    void *handle_;
};

}  // namespace

bool open_installed(std::string_view name, std::unique_ptr<Device> &device)
{
    const QvxPortOps *ops = g_installed.load(std::memory_order_acquire);
    if (!ops)
        return false;
    device.reset();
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
    const QvxPortOps *copy = ops ? new (std::nothrow) QvxPortOps(*ops) : nullptr;
    qvx::port::g_installed.store(copy, std::memory_order_release);
}
