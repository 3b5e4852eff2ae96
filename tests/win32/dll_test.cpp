// Quarvex.dll and Pelorin.dll as an application meets them: LoadLibraryA,
// every export bound by ordinal and by its exported name with
// GetProcAddress, each called with its argument slots through a raw stdcall
// call (the callee removes exactly its arguments and keeps the registers it
// must keep), the load and unload trace lines, the version resource, and
// the real kernel path with no instrument attached.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "handle_count.h"
#include "pelorin.h"
#include "quarvex.h"
#include "stdcall_probe.h"

namespace {

// ---- the argument slots of every export --------------------------------------

// Caller-owned records and buffers large enough for every export (deep
// records, stretched records, 500 display points, 72 level words).
struct Buffers {
    // Slots carry raw addresses into these vectors, so a vector must not be resized between
    // building the slots and making the call. A flat record at 128 gives the exports valid but
    // featureless samples.
    std::vector<std::uint16_t> ch1 = std::vector<std::uint16_t>(65536, 128);
    std::vector<std::uint16_t> ch2 = std::vector<std::uint16_t>(65536, 128);
    std::vector<std::uint16_t> dest = std::vector<std::uint16_t>(65536);
    // One element more than the 500 display points an export may write.
    std::vector<std::uint16_t> roll1 = std::vector<std::uint16_t>(501);
    std::vector<std::uint16_t> roll2 = std::vector<std::uint16_t>(501);
    std::vector<std::uint16_t> points = std::vector<std::uint16_t>(501, 100);
    // The size matches the count of 72 passed in the dsoGetChannelLevel and dsoSetChannelLevel
    // rows; change them together.
    std::vector<std::uint16_t> words = std::vector<std::uint16_t>(72);
    std::vector<double> spectrum = std::vector<double>(64);
    std::uint16_t positions[2] = {128, 128};
    // A slow time base above the stretched ones: no interpolation, no waits.
    TriggerSettings trigger{0, 2, 20, 50, 10, 0};
    OffsetSettings offsets{128, 128, 128, 128, 128};
    ChannelLevelTable levels{};
    SweepSettings sweep{};
    // Both channels disabled: autoset examines nothing and makes no trial.
    AutosetSettings autoset{0, 6, 6, 10, 10, 0, 0, 0, 0};
    FftSettings fft{0, 1, 32, 0, 1.0};
    ScrollClock clock{};
    ScreenFrame frame{110, 90, 10, 10, 10, 10};
    TraceColor color{255, 255, 0};
    // These scalars back pointer slots. They are members rather than locals of the slot lambdas so
    // that their addresses stay valid after the lambda returns.
    std::uint32_t address = 0;
    std::uint16_t value = 0;
    std::uint8_t byte = 0;
    double seconds = 0.0;
    // Null until SetUp fills it in. The drawing rows copy the handle when their slots are built,
    // so it has to be set before that.
    HDC dc = nullptr;
};

// Turns a pointer into one 32-bit stack slot. Nothing is lost in a 32-bit process, where a pointer
// is exactly one slot wide; a 64-bit build would cut off the upper half. An HDC is itself a
// pointer type, so slot(b.dc) passes the handle value and not the address of the member.
template <class T>
std::uint32_t slot(T *p)
{
    return std::uint32_t(reinterpret_cast<std::uintptr_t>(p));
}

enum class Dll { Quarvex, Pelorin };

// What a call with an absent instrument returns.
enum class Expect { Zero, One, Any };

// One row describes one export, and the tests loop over the rows, so a new export gets its
// binding, stack and return value checks from a single added line.
struct Export {
    Dll dll;
    std::uint32_t ordinal;
    const char *name;
    // Must be four times the number of slots the row builds; the stack test asserts this before it
    // makes a call.
    std::uint32_t bytes;
    // Bits outside the mask carry no meaning for the caller: a 16-bit result leaves the upper half
    // of eax unspecified, so 0xABCD0001 under k16 counts as 1. A mask of 0 marks rows with nothing
    // to read in eax.
    std::uint32_t result_mask;  // the width of the result
    Expect absent;              // result when no instrument answers
    // Builds the slots anew for a given Buffers, so the static table holds no address from a
    // fixture that is already gone. The lambdas capture nothing, which is what lets them convert
    // to this plain function pointer.
    std::vector<std::uint32_t> (*slots)(Buffers &b, std::uint32_t device);
    // Last and defaulted, so only a row whose result comes back in st0 has to mention it.
    bool returns_double = false;
};

using S = std::vector<std::uint32_t>;
constexpr std::uint32_t k8 = 0xFF, k16 = 0xFFFF, k32 = 0xFFFFFFFF;

// The table is a function-local static, built on the first call and then shared read-only by the
// tests.
const std::vector<Export> &exports()
{
    static const std::vector<Export> table = {
        {Dll::Quarvex, 1, "dsoForceTrigger", 4, k32, Expect::Zero, [](Buffers &, std::uint32_t d) { return S{d}; }},
        {Dll::Quarvex, 2, "dsoGetCaptureState", 8, k16, Expect::Zero,
         [](Buffers &b, std::uint32_t d) { return S{d, slot(&b.address)}; }},
        {Dll::Quarvex, 3, "dsoSetTriggerAndSampleRate", 12, k16, Expect::Zero,
         [](Buffers &b, std::uint32_t d) { return S{d, 0, slot(&b.trigger)}; }},
        {Dll::Quarvex, 4, "dsoSetVoltageAndCoupling", 24, k16, Expect::Zero,
         [](Buffers &, std::uint32_t d) { return S{d, 6, 6, 1, 1, 0}; }},
        {Dll::Quarvex, 5, "dsoSetOffset", 24, k8, Expect::Zero,
         [](Buffers &b, std::uint32_t d) { return S{d, slot(&b.offsets), 6, 6, 0, slot(&b.levels)}; }},
        {Dll::Quarvex, 6, "dsoCaptureStart", 4, k16, Expect::Zero, [](Buffers &, std::uint32_t d) { return S{d}; }},
        {Dll::Quarvex, 7, "dsoTriggerEnabled", 4, k32, Expect::Zero, [](Buffers &, std::uint32_t d) { return S{d}; }},
        {Dll::Quarvex, 8, "dsoSearchDevice", 4, k16, Expect::Zero, [](Buffers &, std::uint32_t d) { return S{d}; }},
        {Dll::Quarvex, 9, "dsoGetChannelLevel", 12, k16, Expect::Zero,
         [](Buffers &b, std::uint32_t d) { return S{d, slot(b.words.data()), 72}; }},
        {Dll::Quarvex, 10, "dsoSetChannelLevel", 12, k16, Expect::Zero,
         [](Buffers &b, std::uint32_t d) { return S{d, slot(b.words.data()), 72}; }},
        {Dll::Quarvex, 11, "dsoSetVoltageAndCouplingFirst", 20, k16, Expect::Zero,
         [](Buffers &, std::uint32_t d) { return S{d, 6, 6, 1, 1}; }},
        {Dll::Quarvex, 12, "dsoSetVoltageAndCouplingSecond", 24, k16, Expect::Zero,
         [](Buffers &, std::uint32_t d) { return S{d, 6, 6, 1, 1, 0}; }},
        {Dll::Quarvex, 13, "dsoSetFilt", 16, k16, Expect::Zero, [](Buffers &, std::uint32_t d) { return S{d, 0, 0, 0}; }},
        {Dll::Quarvex, 14, "dsoGetCalData", 8, k16, Expect::Zero,
         [](Buffers &b, std::uint32_t d) { return S{d, slot(&b.value)}; }},
        {Dll::Quarvex, 15, "dsoSetCalData", 8, k16, Expect::Zero, [](Buffers &, std::uint32_t d) { return S{d, 0x55}; }},
        {Dll::Quarvex, 16, "dsoGetChannelData", 24, k16, Expect::Zero,
         [](Buffers &b, std::uint32_t d) { return S{d, slot(b.ch1.data()), slot(b.ch2.data()), slot(&b.trigger), 0, 0}; }},
        {Dll::Quarvex, 17, "dsoFFT", 16, k16, Expect::One,
         [](Buffers &b, std::uint32_t) { return S{slot(&b.fft), slot(b.ch1.data()), 128, slot(b.spectrum.data())}; }},
        {Dll::Quarvex, 18, "dsoFFTGetSamples", 12, k16, Expect::One,
         [](Buffers &b, std::uint32_t) { return S{slot(b.ch1.data()), 32, slot(b.dest.data())}; }},
        {Dll::Quarvex, 19, "dsoFFTBuffer", 16, k16, Expect::Any,
         [](Buffers &b, std::uint32_t) { return S{slot(&b.trigger), 5, slot(b.dest.data()), slot(b.ch1.data())}; }},
        {Dll::Quarvex, 20, "dsoGetDeviceID", 8, k32, Expect::Zero,
         [](Buffers &b, std::uint32_t d) { return S{d, slot(&b.value)}; }},
        {Dll::Quarvex, 21, "dsoSetDeviceID", 8, k32, Expect::Zero, [](Buffers &, std::uint32_t d) { return S{d, 1}; }},
        {Dll::Quarvex, 22, "_dsoGetDeviceAddress@8", 8, k16, Expect::Zero,
         [](Buffers &b, std::uint32_t d) { return S{d, slot(&b.value)}; }},
        {Dll::Quarvex, 23, "_dsoGetLogicData@4", 4, k16, Expect::Zero, [](Buffers &, std::uint32_t d) { return S{d}; }},
        {Dll::Quarvex, 24, "_dsoSetDeviceAddress@8", 8, k16, Expect::Zero,
         [](Buffers &b, std::uint32_t d) { return S{d, slot(&b.byte)}; }},
        {Dll::Quarvex, 25, "_dsoSetLogicData@8", 8, k16, Expect::Zero, [](Buffers &, std::uint32_t d) { return S{d, 3}; }},
        {Dll::Quarvex, 100, "PageGDICalls", 12, 0, Expect::Any,
         [](Buffers &b, std::uint32_t) { return S{slot(b.dc), 120, 100}; }},

        {Dll::Pelorin, 1, "sdAutoset", 24, k16, Expect::Any,
         [](Buffers &b, std::uint32_t d) {
             // Slots are listed in the order of the C parameters, first argument first.
             return S{d, slot(&b.trigger), slot(&b.autoset), slot(&b.sweep), slot(&b.offsets), slot(&b.levels)};
         }},
        {Dll::Pelorin, 2, "sdCaptureStart", 4, k16, Expect::Zero, [](Buffers &, std::uint32_t d) { return S{d}; }},
        {Dll::Pelorin, 3, "sdChannelDataBuffer", 16, k16, Expect::Any,
         [](Buffers &b, std::uint32_t) { return S{slot(&b.trigger), 1, slot(b.dest.data()), slot(b.ch1.data())}; }},
        {Dll::Pelorin, 4, "sdChannelInGND", 8, k16, Expect::One,
         [](Buffers &b, std::uint32_t) { return S{100, slot(b.dest.data())}; }},
        {Dll::Pelorin, 5, "sdDisplayData", 20, k16, Expect::One,
         [](Buffers &b, std::uint32_t) {
             // The frame's leading 110 and 90 stay below the 120 by 100 size of the fixture's
             // bitmap.
             return S{slot(b.dc), slot(&b.frame), 1, slot(b.points.data()), slot(&b.color)};
         }},
        {Dll::Pelorin, 6, "sdDisplaySampling", 24, 0, Expect::Any,
         [](Buffers &b, std::uint32_t) { return S{1, 1, 0, 12, 10, slot(&b.seconds)}; }, true},
        {Dll::Pelorin, 7, "sdForceTrigger", 4, k32, Expect::Zero, [](Buffers &, std::uint32_t d) { return S{d}; }},
        {Dll::Pelorin, 8, "sdGetChannelLevel", 12, k16, Expect::Zero,
         [](Buffers &b, std::uint32_t d) { return S{d, slot(&b.levels), 38}; }},
        {Dll::Pelorin, 9, "sdGetData", 40, k16, Expect::Any,
         [](Buffers &b, std::uint32_t d) {
             return S{d, 6, 6, slot(b.ch1.data()), slot(b.ch2.data()), slot(&b.trigger), slot(&b.sweep),
                      slot(&b.offsets), slot(&b.levels), 1};
         }},
        {Dll::Pelorin, 10, "sdGetDataSleep", 4, k16, Expect::One,
         [](Buffers &b, std::uint32_t) { return S{slot(&b.trigger)}; }},
        {Dll::Pelorin, 11, "sdGetDisplayData", 12, k16, Expect::One,
         [](Buffers &b, std::uint32_t) { return S{slot(&b.trigger), slot(b.points.data()), slot(b.ch1.data())}; }},
        {Dll::Pelorin, 12, "sdGetScrollData", 52, k16, Expect::Any,
         [](Buffers &b, std::uint32_t d) {
             // The widest row: thirteen slots make 52 bytes.
             return S{d, slot(&b.trigger), slot(b.positions), slot(&b.clock), 0, 0, slot(b.ch1.data()),
                      slot(b.ch2.data()), slot(b.roll1.data()), slot(b.roll2.data()), 0, 0, 0};
         }},
        {Dll::Pelorin, 13, "sdMainPanelDrawGrid", 8, k16, Expect::One,
         [](Buffers &b, std::uint32_t) { return S{slot(b.dc), slot(&b.frame)}; }},
        {Dll::Pelorin, 14, "sdSearchDevice", 4, k16, Expect::Zero, [](Buffers &, std::uint32_t d) { return S{d}; }},
        {Dll::Pelorin, 15, "sdSetFilt", 8, k16, Expect::Zero,
         [](Buffers &b, std::uint32_t d) { return S{d, slot(&b.sweep)}; }},
        {Dll::Pelorin, 16, "sdSetOffset", 24, k32, Expect::Zero,
         [](Buffers &b, std::uint32_t d) { return S{d, slot(&b.offsets), 6, 6, 0, slot(&b.levels)}; }},
        {Dll::Pelorin, 17, "sdSetTriggerAndSampleRate", 16, k16, Expect::Zero,
         [](Buffers &b, std::uint32_t d) { return S{d, 0, slot(&b.trigger), 0}; }},
        {Dll::Pelorin, 18, "sdSetVoltageAndCoupling", 24, k16, Expect::Zero,
         [](Buffers &, std::uint32_t d) { return S{d, 6, 6, 1, 1, 0}; }},
        {Dll::Pelorin, 19, "sdSoftFindTriggerPoint", 20, k16, Expect::Any,
         [](Buffers &b, std::uint32_t) { return S{50, 0, 128, 0, slot(b.ch1.data())}; }},
        {Dll::Pelorin, 20, "sdSoftFindTriggerPointCopy", 12, k16, Expect::One,
         [](Buffers &b, std::uint32_t) { return S{50, 16384, slot(b.ch1.data())}; }},
        {Dll::Pelorin, 21, "sdTriggerEnabled", 4, k32, Expect::Zero, [](Buffers &, std::uint32_t d) { return S{d}; }},
    };
    return table;
}

// ---- fixtures -------------------------------------------------------------------

// A 32-bit DIB section in a memory device context.
class MemoryDc {
public:
    // A failure at any step leaves previous_ null, which get() reports as a null handle, so the
    // constructor itself has no error path.
    MemoryDc(int width, int height)
    {
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof info.bmiHeader;
        info.bmiHeader.biWidth = width;
        // A negative height makes the bitmap top-down, with row 0 at the top of the image.
        info.bmiHeader.biHeight = -height;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        dc_ = CreateCompatibleDC(nullptr);
        // The bitmap owns the pixel memory that bits_ points to; it goes away with DeleteObject
        // and must not be freed separately.
        bitmap_ = CreateDIBSection(dc_, &info, DIB_RGB_COLORS, &bits_, nullptr, 0);
        if (dc_ && bitmap_)
            previous_ = SelectObject(dc_, bitmap_);
    }
    ~MemoryDc()
    {
        // The order matters: GDI does not delete a bitmap that is still selected into a device
        // context, so the previous one goes back first, then the bitmap and finally the context
        // are deleted.
        if (previous_)
            SelectObject(dc_, previous_);
        if (bitmap_)
            DeleteObject(bitmap_);
        if (dc_)
            DeleteDC(dc_);
    }
    // A copy would release the same GDI handles twice.
    MemoryDc(const MemoryDc &) = delete;
    MemoryDc &operator=(const MemoryDc &) = delete;
    // Tests previous_ and not dc_, because a new memory context holds just a 1 by 1 monochrome
    // bitmap until the DIB section is selected, and drawing into that would leave nothing to see.
    HDC get() const { return previous_ ? dc_ : nullptr; }

private:
    HDC dc_ = nullptr;
    HBITMAP bitmap_ = nullptr;
    HGDIOBJ previous_ = nullptr;
    void *bits_ = nullptr;
};

// Owns one reference to a loaded library. Windows counts loads per process, so the destructor
// drops this object's reference and the library leaves memory when the last one is gone. A failed
// load leaves a null handle, which the caller has to check.
class Module {
public:
    explicit Module(const char *file) : h_(LoadLibraryA(file)) {}
    ~Module()
    {
        if (h_)
            FreeLibrary(h_);
    }
    Module(const Module &) = delete;
    Module &operator=(const Module &) = delete;
    HMODULE get() const { return h_; }

private:
    HMODULE h_;
};

// GetProcAddress takes a pointer whose high word is zero as an ordinal, so the ordinal must fit in
// 16 bits. A missing export gives null.
void *proc(HMODULE m, std::uint32_t ordinal)
{
    return reinterpret_cast<void *>(GetProcAddress(m, MAKEINTRESOURCEA(ordinal)));
}
// The name must match exactly, including case and any decoration such as "_dsoGetLogicData@4".
void *proc(HMODULE m, const char *name) { return reinterpret_cast<void *>(GetProcAddress(m, name)); }

// GoogleTest builds a new fixture for each test, so the libraries are loaded and released around
// every one of them. Members are destroyed in reverse order, which leaves no reference behind for
// the load and unload tests that need Quarvex.dll absent at the start.
class Dlls : public ::testing::Test {
protected:
    // A failed ASSERT here makes GoogleTest skip the test body, so the tests can use both modules
    // and the device context without checking them again.
    void SetUp() override
    {
        ASSERT_TRUE(pelorin_.get()) << "LoadLibraryA(Pelorin.dll): error " << GetLastError();
        ASSERT_TRUE(quarvex_.get()) << "LoadLibraryA(Quarvex.dll): error " << GetLastError();
        ASSERT_TRUE(dc_.get());
        buffers_.dc = dc_.get();
    }
    HMODULE module(Dll dll) const { return dll == Dll::Quarvex ? quarvex_.get() : pelorin_.get(); }

    // Pelorin first: loading it loads Quarvex.dll through its imports.
    Module pelorin_{"Pelorin.dll"};
    // Quarvex.dll is already in memory by now, so this adds a reference and yields the handle
    // GetProcAddress needs.
    Module quarvex_{"Quarvex.dll"};
    MemoryDc dc_{120, 100};
    Buffers buffers_;
};

// ---- binding --------------------------------------------------------------------

TEST_F(Dlls, EveryExportBindsByOrdinalAndByItsExportedName)
{
    for (const Export &e : exports()) {
        SCOPED_TRACE(e.name);
        void *by_ordinal = proc(module(e.dll), e.ordinal);
        // Checked separately, since two failed lookups would both be null and would pass the
        // comparison below.
        EXPECT_NE(by_ordinal, nullptr);
        EXPECT_EQ(proc(module(e.dll), e.name), by_ordinal);
    }
}

TEST_F(Dlls, NothingElseBinds)
{
    // Quarvex's ordinals run from 1 to 25 and then jump to 100. The gap, the ordinal after 100 and
    // the one after Pelorin's 21 must be empty.
    for (std::uint32_t o = 26; o <= 99; ++o)
        EXPECT_EQ(proc(quarvex_.get(), o), nullptr) << "Quarvex ordinal " << o;
    EXPECT_EQ(proc(quarvex_.get(), 101), nullptr);
    EXPECT_EQ(proc(pelorin_.get(), 22), nullptr);
    // Ordinals 22 to 25 are exported under decorated names and the others under plain ones, so the
    // opposite form of a name must fail. The remaining names must not be visible from outside the
    // library.
    for (const char *name : {"dsoGetDeviceAddress", "dsoGetLogicData", "dsoSetDeviceAddress", "dsoSetLogicData",
                             "dsoForceTrigger@4", "_dsoForceTrigger@4", "QuarvexProcByOrdinal", "QuarvexProcByName",
                             "QuarvexSetDevicePort", "QuarvexLastOpenError", "DllMain", "DllMain@12", "_DllMain@12"})
        EXPECT_EQ(proc(quarvex_.get(), name), nullptr) << name;
    // Two Quarvex names are in this list because Pelorin imports that library and must not pass
    // its exports on.
    for (const char *name : {"PelorinProcByOrdinal", "PelorinProcByName", "sdAutoset@24", "_sdAutoset@24",
                             "dsoForceTrigger", "_dsoGetLogicData@4"})
        EXPECT_EQ(proc(pelorin_.get(), name), nullptr) << name;
}

// ---- the stdcall contract -------------------------------------------------------

std::uint32_t __stdcall stdcall_pair(std::uint32_t a, std::uint32_t b) { return a + b; }
// Multiplies where stdcall_pair adds, so with 3 and 4 the result of 12 instead of 7 also shows
// which function ran.
__attribute__((noinline)) std::uint32_t __cdecl cdecl_pair(std::uint32_t a, std::uint32_t b) { return a * b; }

// Checks the probe itself before its readings are relied on: a probe that reported 0 for any
// callee would let the export tests pass without proving anything.
TEST(Probe, TellsAStdcallCalleeFromACdeclOne)
{
    const auto good = qvx::probe::call(reinterpret_cast<void *>(&stdcall_pair), S{3, 4}, 4, false);
    EXPECT_EQ(good.eax, 7u);
    EXPECT_EQ(good.esp_delta, 0);
    EXPECT_TRUE(good.saved_registers_kept);
    EXPECT_EQ(good.x87_depth, 0);
    // A cdecl callee leaves its arguments for the caller to remove.
    const auto bad = qvx::probe::call(reinterpret_cast<void *>(&cdecl_pair), S{3, 4}, 4, false);
    EXPECT_EQ(bad.eax, 12u);
    // Two slots of 4 bytes each are still on the stack, so the pointer ends 8 bytes too low.
    EXPECT_EQ(bad.esp_delta, -8);
}

// Calls each export with real argument slots and looks at the machine state afterwards, not at the
// result. A wrong byte count would otherwise show up later as a corrupted stack in the calling
// application.
TEST_F(Dlls, EveryExportRemovesItsArgumentsAndKeepsTheCallersRegisters)
{
    for (const Export &e : exports()) {
        void *fn = proc(module(e.dll), e.ordinal);
        ASSERT_NE(fn, nullptr) << e.name;
        const auto slots = e.slots(buffers_, 7);  // an index that names no device
        // Fatal, because with the wrong number of slots the stack reading below would say nothing
        // about the export.
        ASSERT_EQ(slots.size() * 4, e.bytes) << e.name;
        // The 32-bit Windows convention promises 4-byte stack alignment and no more. These four
        // offsets cover every such position within a 16-byte block, so code that uses aligned SSE
        // stack slots without realigning the stack would fault here.
        for (std::uint32_t misalign : {0u, 4u, 8u, 12u}) {
            SCOPED_TRACE(std::string(e.name) + ", stack misaligned by " + std::to_string(misalign));
            const auto o = qvx::probe::call(fn, slots, misalign, e.returns_double);
            EXPECT_EQ(o.esp_delta, 0) << "the callee must remove exactly " << e.bytes << " bytes";
            EXPECT_TRUE(o.saved_registers_kept);
            // The convention requires the flag to be clear on return; with it set, the caller's
            // string instructions would run backwards through memory.
            EXPECT_TRUE(o.direction_flag_clear);
            // A double comes back in st0 and occupies one x87 register. Any other entry left
            // behind would accumulate over calls until the eight-register stack overflows.
            EXPECT_EQ(o.x87_depth, e.returns_double ? 1 : 0);
        }
    }
}

TEST_F(Dlls, SixteenBitArgumentsIgnoreTheUpperHalfOfTheirSlot)
{
    // sdDisplaySampling's time-base index 12 with garbage above it.
    void *fn = proc(pelorin_.get(), 6);
    ASSERT_NE(fn, nullptr);
    double clean_seconds = 0, dirty_seconds = 0;
    // The clean call sets the reference that the second call has to reproduce.
    const auto clean = qvx::probe::call(fn, S{1, 1, 0, 12, 10, slot(&clean_seconds)}, 0, true);
    // The low halves repeat the clean arguments: 0x5A5A000C carries 12 and 0x1234000A carries 10.
    // The last slot is a pointer and stays intact, because all of its 32 bits count.
    const auto dirty = qvx::probe::call(
        fn, S{0xAB000001, 0xCD000001, 0xEF000000, 0x5A5A000C, 0x1234000A, slot(&dirty_seconds)}, 0, true);
    // Without this, an export that never wrote its output would leave both variables at 0 and the
    // comparison would still pass.
    EXPECT_GT(clean_seconds, 0.0);
    EXPECT_EQ(dirty_seconds, clean_seconds);
    // Exact equality is right here, since the same code runs on the same values and has no reason
    // to round differently.
    EXPECT_EQ(dirty.st0, clean.st0);
}

// ---- no instrument: the real kernel path -------------------------------------

TEST_F(Dlls, WithNoInstrumentEveryDeviceExportReturnsZero)
{
    for (const Export &e : exports()) {
        // Rows marked Any have no fixed result to compare; their stack behaviour is still covered
        // by the test above.
        if (e.absent == Expect::Any)
            continue;
        void *fn = proc(module(e.dll), e.ordinal);
        ASSERT_NE(fn, nullptr) << e.name;
        // Index 0 names "\\.\qvx-0", which does not exist here; 0x10000 is
        // index 0 with garbage in the upper half of the slot.
        for (std::uint32_t device : {0u, 3u, 0x10000u}) {
            SCOPED_TRACE(std::string(e.name) + ", device slot " + std::to_string(device));
            // The slots are rebuilt for each device value. Rows that take no device, such as
            // dsoFFT, ignore it and must return 1 on all three passes.
            const auto o = qvx::probe::call(fn, e.slots(buffers_, device), 0, e.returns_double);
            // Masking comes first, so leftover bits above a narrow result cannot fail the
            // comparison.
            EXPECT_EQ(o.eax & e.result_mask, e.absent == Expect::One ? 1u : 0u);
        }
    }
}

TEST_F(Dlls, SearchWithNoInstrumentFindsNothingAndLeavesNoHandle)
{
    // The pointer type must say __stdcall with one 4-byte argument, as the table row does; under
    // another convention the compiler would remove the argument a second time.
    auto search = reinterpret_cast<std::uint16_t(__stdcall *)(std::uint32_t)>(proc(quarvex_.get(), 8));
    ASSERT_NE(search, nullptr);
    search(0);  // warm-up: lazily created runtime state is not counted
    const int before = qvx::test::process_handle_count();
    // Demands a real count, as two readings of 0 would compare equal at the end.
    ASSERT_GT(before, 0);
    for (std::uint32_t index = 0; index < 8; ++index)
        EXPECT_EQ(search(index), 0) << index;
    // Eight searches have run since the first reading, so even one handle left open per failed
    // search would raise the count by eight.
    EXPECT_EQ(qvx::test::process_handle_count(), before);
}

// ---- load, unload, version --------------------------------------------------------

// OutputDebugStringA raises DBG_PRINTEXCEPTION_C for a debugger; with none
// attached a vectored handler sees it first.
std::vector<std::string> g_trace;

// Records debug text and swallows its exception. The first exception parameter is the length of
// the text including its terminator and the second is its address in this process.
LONG CALLBACK catch_debug_output(EXCEPTION_POINTERS *info)
{
    const EXCEPTION_RECORD *r = info->ExceptionRecord;
    if (r->ExceptionCode == DBG_PRINTEXCEPTION_C && r->NumberParameters >= 2) {
        const auto length = std::size_t(r->ExceptionInformation[0]);
        const auto *text = reinterpret_cast<const char *>(r->ExceptionInformation[1]);
        // Drops the terminator: a length of 3 for "Hi" and its null byte stores two characters.
        // The length is tested first so that an empty text does not index before its start.
        g_trace.emplace_back(text, length && text[length - 1] == '\0' ? length - 1 : length);
        // The exception is handled, so OutputDebugStringA returns to its caller as usual.
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    // Other exceptions go on to the next handler, so a real crash in a test is still reported.
    return EXCEPTION_CONTINUE_SEARCH;
}

// Collects trace lines for as long as it lives. It must be created before the Module it watches
// and destroyed after it, or the load or unload line is missed. The trace is shared and emptied
// here, so two of these must not overlap.
class DebugOutput {
public:
    // The 1 puts the handler at the front of the list, ahead of any vectored handler already
    // registered.
    DebugOutput() : handler_(AddVectoredExceptionHandler(1, catch_debug_output)) { g_trace.clear(); }
    ~DebugOutput() { RemoveVectoredExceptionHandler(handler_); }
    DebugOutput(const DebugOutput &) = delete;
    DebugOutput &operator=(const DebugOutput &) = delete;
    bool installed() const { return handler_ != nullptr; }

private:
    void *handler_;
};

// Does nothing by itself; its start and exit are what cause thread notifications to be sent to
// loaded libraries.
DWORD WINAPI idle_thread(LPVOID) { return 0; }

TEST(LoadAndUnload, OneTraceLineEach)
{
    // If something else held a reference, the load below would merely raise the count and no
    // initializing line would appear.
    ASSERT_EQ(GetModuleHandleA("Quarvex.dll"), nullptr) << "Quarvex.dll is already loaded";
    DebugOutput output;
    ASSERT_TRUE(output.installed());
    {
        // The inner block releases both Modules before the checks after it, while output is still
        // listening.
        Module quarvex("Quarvex.dll");
        ASSERT_TRUE(quarvex.get());
        EXPECT_EQ(g_trace, std::vector<std::string>{"Quarvex.DLL Initializing!\n"});
        // A second load of a loaded library and a new thread change nothing.
        Module again("Quarvex.dll");
        HANDLE t = CreateThread(nullptr, 0, idle_thread, nullptr, 0, nullptr);
        ASSERT_TRUE(t);
        // Waits for the thread to end, so its exit notification has been delivered before the
        // trace is counted.
        WaitForSingleObject(t, INFINITE);
        CloseHandle(t);
        EXPECT_EQ(g_trace.size(), 1u);
    }
    // Two references were taken and two released, so the library must be out of memory here.
    EXPECT_EQ(GetModuleHandleA("Quarvex.dll"), nullptr);
    // The outer parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(g_trace, (std::vector<std::string>{"Quarvex.DLL Initializing!\n", "Quarvex.DLL Terminating!\n"}));
}

TEST(LoadAndUnload, LoadingTheSdkLoadsTheDriverOnce)
{
    ASSERT_EQ(GetModuleHandleA("Quarvex.dll"), nullptr);
    DebugOutput output;
    {
        Module pelorin("Pelorin.dll");
        ASSERT_TRUE(pelorin.get());
        // Nothing here names Quarvex.dll in a load call, so its presence comes from Pelorin's
        // imports.
        EXPECT_NE(GetModuleHandleA("Quarvex.dll"), nullptr);
        EXPECT_EQ(g_trace, std::vector<std::string>{"Quarvex.DLL Initializing!\n"});
    }
    // Releasing Pelorin must also release the reference its imports held.
    EXPECT_EQ(GetModuleHandleA("Quarvex.dll"), nullptr);
    EXPECT_EQ(g_trace.size(), 2u);
}

// Reads one string from the version block for US English (0409) with the Unicode code page (04B0).
// The value points into info and is copied before returning. A missing key gives an empty string,
// which fails the caller's comparison.
std::string version_string(const std::vector<char> &info, const char *key)
{
    char *value = nullptr;
    UINT size = 0;
    const std::string path = std::string("\\StringFileInfo\\040904B0\\") + key;
    if (!VerQueryValueA(info.data(), path.c_str(), reinterpret_cast<void **>(&value), &size) || !value)
        return {};
    // The size counts the terminator, which is dropped so that the result compares equal to a
    // plain literal.
    return std::string(value, size && value[size - 1] == '\0' ? size - 1 : size);
}

TEST(VersionResource, QuarvexIsVersion1_0_0_1)
{
    // Reads the resource from the file on disk, so neither library has to be loaded. A size of 0
    // means there is no version resource.
    const DWORD size = GetFileVersionInfoSizeA("Quarvex.dll", nullptr);
    ASSERT_GT(size, 0u);
    std::vector<char> info(size);
    ASSERT_TRUE(GetFileVersionInfoA("Quarvex.dll", 0, size, info.data()));
    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT length = 0;
    // The single backslash asks for the root block. The returned pointer refers to memory inside
    // info, which must outlive it.
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void **>(&fixed), &length));
    ASSERT_NE(fixed, nullptr);
    // This constant marks every valid VS_FIXEDFILEINFO, so the fields below are meaningful once it
    // matches.
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    // Each half packs two 16-bit parts, higher part first: 0x00010000 is 1.0 and 0x00000001 in the
    // lower half is 0.1, together 1.0.0.1.
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0x00000001u);
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00010000u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0x00000001u);
    // The strings are stored apart from the binary numbers and can drift from them, so both are
    // checked.
    EXPECT_EQ(version_string(info, "FileVersion"), "1.0.0.1");
    EXPECT_EQ(version_string(info, "ProductVersion"), "1.0.0.1");
}

}  // namespace
