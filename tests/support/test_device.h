// The instrument an aimed test runs against, chosen by QVX_TEST_DEVICE:
//   fake (or unset)  the simulator's model in this process, behind the
//                    device port (no sockets, no child process)
//   sim              qvx-sim as a child in a private device directory
//   qvx-N            the real instrument attached as /dev/qvx-N (N 0..3)
// Checks that hold on any instrument can then run unchanged on all three.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "non_copyable.h"

namespace qvx::test {

enum class DeviceKind { Fake, Sim, Hardware };

struct AimedDevice {
    DeviceKind kind = DeviceKind::Fake;
    int index = 0;      // the instrument to open: qvx-<index>
    std::string error;  // non-empty: the value cannot be used (and why)
};

// Reads a QVX_TEST_DEVICE value (nullptr: unset).
AimedDevice parse_test_device(const char *value);
// QVX_TEST_DEVICE of this process.
AimedDevice aimed_device();
const char *kind_name(DeviceKind kind);

// The aimed instrument, ready to be opened as qvx-<index()> while the object
// lives. `sim_args` are qvx-sim arguments describing the simulated inputs
// (ignored for hardware); they serve instrument 0 unless they say otherwise.
class TestInstrument : qvx_test::NonCopyable {
public:
    TestInstrument();
    ~TestInstrument();

    // False with the reason in `why` when the instrument cannot be provided:
    // a bad QVX_TEST_DEVICE, a simulator that does not start, or no
    // /dev/qvx-N for hardware (`absent` then tells the caller it may skip).
    bool start(const AimedDevice &device, const std::vector<std::string> &sim_args, std::string &why,
               bool *absent = nullptr);
    int index() const { return index_; }
    DeviceKind kind() const { return kind_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    DeviceKind kind_ = DeviceKind::Fake;
    int index_ = 0;
};

}  // namespace qvx::test
