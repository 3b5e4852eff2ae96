// The vendor-request worker against a backend that fails by throwing (an
// allocation failure inside a transport): the request fails, the waiting
// caller is released, and nothing escapes the worker thread.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "guards.h"
#include "link/device_link.h"

namespace {

class ThrowingDevice final : public qvx::port::Device {
public:
    explicit ThrowingDevice(bool bad_alloc) : bad_alloc_(bad_alloc) {}
    qvx::port::IoResult io_control(std::uint32_t, std::span<const std::uint8_t>, std::span<std::uint8_t> out) override
    {
        if (!out.empty())
            out[0] = 0x77;  // partly written before it failed
        if (bad_alloc_)
            throw std::bad_alloc();
        throw std::runtime_error("transport failure");
    }

private:
    bool bad_alloc_;
};

TEST(LinkWorker, ThrowingBackendFailsTheRequest)
{
    auto request = [](bool bad_alloc) {
        ThrowingDevice device(bad_alloc);
        std::uint8_t reply[10] = {};
        return qvx::link::vendor_request(&device, 0xB2, 0, qvx::link::kToHost, reply, sizeof reply);
    };
    EXPECT_EQ(request(true), 0u);
    // Counted after the first request: a sanitizer's helper thread starts
    // with the first thread the process makes.
    const auto baseline = qvx::faults::take_census();
    EXPECT_EQ(request(true), 0u);
    EXPECT_EQ(request(false), 0u);
    EXPECT_EQ(qvx::faults::census_settled_to(baseline), baseline);
}

}  // namespace
