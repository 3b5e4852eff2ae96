// One whole acquisition the way an application runs it, through both shared
// libraries against qvx-sim: discovery, level table, settings, the polled
// acquisition cycle until both records are read, the display buffer, the
// display points, graticule and traces drawn into a recording context, and
// a spectrum. Run under valgrind memcheck by the test command; exits 0 only
// when every step gave its documented result.
#include <cstdio>
#include <string>
#include <vector>

#include "pelorin.h"
#include "qvxgdi.h"
#include "../support/sim_process.h"

namespace {

int failures = 0;

void expect(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "one_acquisition: %s failed\n", what);
        ++failures;
    }
}

}  // namespace

int main()
{
    simtest::SimProcess sim;
    std::string why;
    if (!sim.start(simtest::sim_options({"--index", "0", "--ch1", "sine:100k:3", "--ch2", "triangle:40k:2"}), &why)) {
        std::fprintf(stderr, "one_acquisition: %s\n", why.c_str());
        return 1;
    }
    expect(sdSearchDevice(0) == 1, "sdSearchDevice");
    ChannelLevelTable levels{};
    expect(sdGetChannelLevel(0, &levels, 38) == 1, "sdGetChannelLevel");
    TriggerSettings trigger{0, 2, 8, 50, 10, 0};
    const SweepSettings sweep{1, 0, 0, 0, 0};
    const OffsetSettings offsets{128, 128, 128, 128, 128};
    expect(sdSetVoltageAndCoupling(0, 6, 6, 1, 1, 0) == 1, "sdSetVoltageAndCoupling");
    expect(sdSetOffset(0, &offsets, 6, 6, 0, &levels) == 1, "sdSetOffset");
    expect(sdSetTriggerAndSampleRate(0, 0, &trigger, 0) == 1, "sdSetTriggerAndSampleRate");
    expect(sdSetFilt(0, &sweep) == 1, "sdSetFilt");
    expect(sdCaptureStart(0) == 1, "sdCaptureStart");
    expect(sdTriggerEnabled(0) == 1, "sdTriggerEnabled");

    std::vector<uint16_t> ch1(2 * 10240), ch2(2 * 10240);
    bool read = false;
    for (int poll = 0; poll < 2000 && !read; ++poll)
        read = sdGetData(0, 6, 6, ch1.data(), ch2.data(), &trigger, &sweep, &offsets, &levels, 1) == 0;
    expect(read, "sdGetData");

    std::vector<uint16_t> display(10240);
    expect(sdChannelDataBuffer(&trigger, 1, display.data(), ch1.data()) == 8, "sdChannelDataBuffer");
    std::vector<uint16_t> points1(500), points2(500);
    expect(sdGetDisplayData(&trigger, points1.data(), display.data()) == 1, "sdGetDisplayData CH1");
    expect(sdGetDisplayData(&trigger, points2.data(), ch2.data()) == 1, "sdGetDisplayData CH2");

    HDC dc = qvxgdi_create_recorder();
    expect(dc != nullptr, "qvxgdi_create_recorder");
    const ScreenFrame frame{600, 400, 40, 10, 10, 30};
    const TraceColor yellow{255, 255, 0}, cyan{0, 255, 255};
    expect(sdMainPanelDrawGrid(dc, &frame) == 1, "sdMainPanelDrawGrid");
    expect(sdDisplayData(dc, &frame, 1, points1.data(), &yellow) == 1, "sdDisplayData CH1");
    expect(sdDisplayData(dc, &frame, 0, points2.data(), &cyan) == 1, "sdDisplayData CH2");
    const char *log = qvxgdi_recording(dc);
    expect(log && *log, "the recording");
    qvxgdi_destroy(dc);

    std::vector<uint16_t> block(8192);
    expect(dsoFFTGetSamples(ch1.data(), 4096, block.data()) == 1, "dsoFFTGetSamples");
    const FftSettings fft{0, 1, 4096, 0, 1.0};
    std::vector<double> spectrum(4096);
    expect(dsoFFT(&fft, block.data(), 128, spectrum.data()) == 1, "dsoFFT");

    if (failures == 0)
        std::printf("one acquisition: every step succeeded\n");
    return failures == 0 ? 0 : 1;
}
