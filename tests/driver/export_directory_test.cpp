// The export directory answers exactly the export table.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "quarvex.h"

namespace {

// The address is held as void * so that functions of different signatures share one column and can
// be compared with what the lookups return.
struct Row {
    unsigned ordinal;
    const char *name;
    void *symbol;
};

// Both tests depend on this list being complete. An export added at an ordinal up to 1000 without
// a row here makes the refusal test fail. Rows 22 to 25 pair a decorated name with the plain C
// function, where the number after @ is part of the name to look up.
const Row kTable[] = {
    {1, "dsoForceTrigger", (void *)&dsoForceTrigger},
    {2, "dsoGetCaptureState", (void *)&dsoGetCaptureState},
    {3, "dsoSetTriggerAndSampleRate", (void *)&dsoSetTriggerAndSampleRate},
    {4, "dsoSetVoltageAndCoupling", (void *)&dsoSetVoltageAndCoupling},
    {5, "dsoSetOffset", (void *)&dsoSetOffset},
    {6, "dsoCaptureStart", (void *)&dsoCaptureStart},
    {7, "dsoTriggerEnabled", (void *)&dsoTriggerEnabled},
    {8, "dsoSearchDevice", (void *)&dsoSearchDevice},
    {9, "dsoGetChannelLevel", (void *)&dsoGetChannelLevel},
    {10, "dsoSetChannelLevel", (void *)&dsoSetChannelLevel},
    {11, "dsoSetVoltageAndCouplingFirst", (void *)&dsoSetVoltageAndCouplingFirst},
    {12, "dsoSetVoltageAndCouplingSecond", (void *)&dsoSetVoltageAndCouplingSecond},
    {13, "dsoSetFilt", (void *)&dsoSetFilt},
    {14, "dsoGetCalData", (void *)&dsoGetCalData},
    {15, "dsoSetCalData", (void *)&dsoSetCalData},
    {16, "dsoGetChannelData", (void *)&dsoGetChannelData},
    {17, "dsoFFT", (void *)&dsoFFT},
    {18, "dsoFFTGetSamples", (void *)&dsoFFTGetSamples},
    {19, "dsoFFTBuffer", (void *)&dsoFFTBuffer},
    {20, "dsoGetDeviceID", (void *)&dsoGetDeviceID},
    {21, "dsoSetDeviceID", (void *)&dsoSetDeviceID},
    {22, "_dsoGetDeviceAddress@8", (void *)&dsoGetDeviceAddress},
    {23, "_dsoGetLogicData@4", (void *)&dsoGetLogicData},
    {24, "_dsoSetDeviceAddress@8", (void *)&dsoSetDeviceAddress},
    {25, "_dsoSetLogicData@8", (void *)&dsoSetLogicData},
    {100, "PageGDICalls", (void *)&PageGDICalls},
};

TEST(ExportDirectory, AnswersEveryRowByOrdinalAndName)
{
    for (const Row &r : kTable) {
        SCOPED_TRACE(r.name);
        // Both lookups must give the same address, so a row whose ordinal and name lead to
        // different functions fails even though each lookup finds something.
        EXPECT_EQ(QuarvexProcByOrdinal(r.ordinal), r.symbol);
        EXPECT_EQ(QuarvexProcByName(r.name), r.symbol);
    }
}

TEST(ExportDirectory, RefusesWhatIsNotInTheTable)
{
    // Built from the same table, so the ordinals expected to be refused follow from the rows and
    // need no second list.
    std::set<unsigned> assigned;
    for (const Row &r : kTable)
        assigned.insert(r.ordinal);
    // Covers ordinal 0, the gap from 26 to 99 between the last two rows, and everything from 101
    // to 1000.
    for (unsigned o = 0; o <= 1000; ++o) {
        if (!assigned.count(o)) {
            EXPECT_EQ(QuarvexProcByOrdinal(o), nullptr) << o;
        }
    }
    // The largest 32-bit value lies far beyond the loop and would expose a lookup whose index
    // arithmetic wraps around.
    EXPECT_EQ(QuarvexProcByOrdinal(0xFFFFFFFFu), nullptr);
    // The undecorated forms of the four decorated names are not table names.
    for (const char *name :
         {"dsoGetDeviceAddress", "dsoGetLogicData", "dsoSetDeviceAddress", "dsoSetLogicData", "_dsoGetLogicData",
          "_dsoGetLogicData@8", "dsoforcetrigger", "", "QuarvexProcByName", "dsoForceTrigger "})
        EXPECT_EQ(QuarvexProcByName(name), nullptr) << '"' << name << '"';
    EXPECT_EQ(QuarvexProcByName(nullptr), nullptr);
}

}  // namespace
