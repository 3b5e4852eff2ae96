// The kernel driver backend: every I/O control is one synchronous
// DeviceIoControl on the handle (no overlapped I/O), as the driver expects.
#include <windows.h>

#include <limits>

#include "kernel_port.h"

namespace qvx::port {

namespace {

// GetLastError, mapped once here to the kind and the text a caller may show.
void refuse(Refusal &why, const std::string &path, DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return why.set(OpenStatus::no_device, "no kernel device " + path);
    case ERROR_ACCESS_DENIED: return why.set(OpenStatus::access, path + ": access denied");
    case ERROR_SHARING_VIOLATION: return why.set(OpenStatus::busy, path + ": in use by another program");
    default: return why.set(OpenStatus::failed, path + ": cannot be opened (error " + std::to_string(error) + ")");
    }
}

class KernelDevice final : public Device {
public:
    explicit KernelDevice(HANDLE handle) : handle_(handle) {}
    ~KernelDevice() override { CloseHandle(handle_); }
    KernelDevice(const KernelDevice &) = delete;
    KernelDevice &operator=(const KernelDevice &) = delete;

    IoResult io_control(std::uint32_t code, std::span<const std::uint8_t> in, std::span<std::uint8_t> out) override
    {
        constexpr std::size_t kMax = std::numeric_limits<DWORD>::max();
        if (in.size() > kMax || out.size() > kMax)
            return {};
        DWORD transferred = 0;
        // The driver only reads the input buffer; the API takes it as LPVOID.
        const BOOL ok = DeviceIoControl(handle_, code, const_cast<std::uint8_t *>(in.data()), DWORD(in.size()),
                                        out.data(), DWORD(out.size()), &transferred, nullptr);
        return {ok != FALSE, transferred};
    }

private:
    HANDLE handle_;
};

}  // namespace

std::unique_ptr<Device> open_kernel_device(std::string_view name, Refusal &why)
{
    const std::string path = "\\\\.\\" + std::string(name);
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    why.backend = Backend::kernel;
    why.path = path;
    if (h == INVALID_HANDLE_VALUE) {
        refuse(why, path, GetLastError());
        return nullptr;
    }
    try {
        return std::make_unique<KernelDevice>(h);
    } catch (...) {
        CloseHandle(h);
        throw;
    }
}

}  // namespace qvx::port
