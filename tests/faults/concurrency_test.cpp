// Calls for different instruments are independent: four threads, each with
// its own simulated instrument behind its own socket device, run whole
// acquisitions at once (settings, stored records, capture, readback). Each
// instrument holds its own DC levels, so a record that crossed over to
// another thread's instrument shows; the sanitizer configurations check the
// worker hand-off and every buffer on the way.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "fault_server.h"
#include "guards.h"
#include "port/device_port.h"
#include "quarvex.h"

namespace {

using namespace qvx::faults;

constexpr int kInstruments = 4;
constexpr int kRounds = 25;
constexpr std::size_t kRecord = 10240;
constexpr TriggerSettings kSettings{0, 2, 16, 50, 0, 0};

void dc_levels(int index, qvx::sim::InstrumentConfig &c)
{
    c.adc_noise = 0;
    c.input[0] = {qvx::sim::Waveform::Dc, 0, 0, 0.25 * (index + 1), 0.5};
    c.input[1] = {qvx::sim::Waveform::Dc, 0, 0, -0.25 * (index + 1), 0.5};
    c.logic_inputs = std::uint8_t(0x10 + index);
}

struct Acquired {
    bool ok = false;
    std::vector<uint16_t> ch1, ch2;
    uint16_t logic = 0;
    std::vector<uint16_t> levels;
};

// One acquisition on one instrument, the way an application runs it.
Acquired acquire(uint16_t index)
{
    Acquired a;
    a.levels.assign(72, 0);
    if (dsoGetChannelLevel(index, a.levels.data(), 72) != 1)
        return a;
    if (dsoSetVoltageAndCoupling(index, 6, 6, 1, 1, 0) != 1 || dsoSetTriggerAndSampleRate(index, 0, &kSettings) != 1)
        return a;
    dsoForceTrigger(index);
    uint32_t address = 0;
    uint16_t state = 0;
    for (int poll = 0; poll < 400 && state != 2; ++poll)
        state = dsoGetCaptureState(index, &address);
    if (state != 2)
        return a;
    Guarded<uint16_t> ch1(2 * kRecord), ch2(2 * kRecord);
    if (dsoGetChannelData(index, ch1.get(), ch2.get(), &kSettings, address, 0) != 1 || !ch1.intact() || !ch2.intact())
        return a;
    a.ch1.assign(ch1.get(), ch1.get() + kRecord);
    a.ch2.assign(ch2.get(), ch2.get() + kRecord);
    a.logic = dsoGetLogicData(index);
    a.ok = true;
    return a;
}

TEST(Concurrency, FourThreadsOnFourInstruments)
{
    qvx::port::set_socket_reply_timeout(std::chrono::seconds(5));
    FaultServer server(kInstruments, dc_levels);

    // What each instrument gives when it is the only one in use.
    std::vector<Acquired> alone;
    for (int i = 0; i < kInstruments; ++i) {
        alone.push_back(acquire(uint16_t(i)));
        ASSERT_TRUE(alone.back().ok) << "instrument " << i;
    }
    // The instruments must be told apart by their records.
    for (int i = 1; i < kInstruments; ++i)
        ASSERT_NE(alone[std::size_t(i)].ch1, alone[0].ch1);
    ASSERT_TRUE(server.wait_idle());
    const Census baseline = take_census();

    std::atomic<int> mismatches{0}, failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kInstruments; ++i)
        threads.emplace_back([&, i] {
            const Acquired &expected = alone[std::size_t(i)];
            for (int round = 0; round < kRounds; ++round) {
                const Acquired a = acquire(uint16_t(i));
                if (!a.ok)
                    ++failures;
                else if (a.ch1 != expected.ch1 || a.ch2 != expected.ch2 || a.logic != expected.logic ||
                         a.levels != expected.levels)
                    ++mismatches;
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_TRUE(server.wait_idle());
    EXPECT_EQ(census_settled_to(baseline), baseline);
}

}  // namespace
