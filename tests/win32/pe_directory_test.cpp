// The export and import directories of Quarvex.dll and Pelorin.dll as read
// from the files: exactly the ordinals and names of the interface, the
// decorated names as written, Pelorin's binding by ordinal, and no runtime
// DLLs beyond Windows' own.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pe_image.h"

namespace {

// The folder of this program, where the build puts both DLLs.
std::string program_dir()
{
    // Returns the path with its last separator kept, so a file name can be appended directly.
    // Without a separator it returns an empty string, and the DLL names are then relative to the
    // current directory.
    char path[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string p(path, n);
    const auto slash = p.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
}

qvx::pe::Image load(const char *file)
{
    qvx::pe::Image image;
    std::string error;
    // EXPECT records a failure but does not stop the test, which goes on with whatever read_image
    // left in the image.
    EXPECT_TRUE(qvx::pe::read_image(program_dir() + file, image, error)) << error;
    return image;
}

using Table = std::vector<std::pair<std::uint32_t, std::string>>;

// Keeps the order of the image's list, so comparing with the tables below checks the order as well
// as the content.
Table exports_of(const qvx::pe::Image &image)
{
    Table t;
    for (const auto &e : image.exports)
        t.emplace_back(e.ordinal, e.name);
    return t;
}

std::string lower(std::string s)
{
    // The parameter is unsigned char because tolower is undefined for negative values other than
    // EOF.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

// DLLs every Windows has; anything else (libstdc++-6.dll, libgcc_s_dw2-1.dll,
// libwinpthread-1.dll) would have to ship with the libraries.
const std::set<std::string> kSystemDlls = {"kernel32.dll", "gdi32.dll", "user32.dll", "msvcrt.dll"};

// The names from 22 to 25 carry 32-bit stdcall decoration: a leading underscore and the bytes of
// arguments after '@'. Callers may bind by number, so an entry must keep its ordinal; the gap
// between 25 and 100 is part of the expected table.
const Table kQuarvexExports = {
    {1, "dsoForceTrigger"},
    {2, "dsoGetCaptureState"},
    {3, "dsoSetTriggerAndSampleRate"},
    {4, "dsoSetVoltageAndCoupling"},
    {5, "dsoSetOffset"},
    {6, "dsoCaptureStart"},
    {7, "dsoTriggerEnabled"},
    {8, "dsoSearchDevice"},
    {9, "dsoGetChannelLevel"},
    {10, "dsoSetChannelLevel"},
    {11, "dsoSetVoltageAndCouplingFirst"},
    {12, "dsoSetVoltageAndCouplingSecond"},
    {13, "dsoSetFilt"},
    {14, "dsoGetCalData"},
    {15, "dsoSetCalData"},
    {16, "dsoGetChannelData"},
    {17, "dsoFFT"},
    {18, "dsoFFTGetSamples"},
    {19, "dsoFFTBuffer"},
    {20, "dsoGetDeviceID"},
    {21, "dsoSetDeviceID"},
    {22, "_dsoGetDeviceAddress@8"},
    {23, "_dsoGetLogicData@4"},
    {24, "_dsoSetDeviceAddress@8"},
    {25, "_dsoSetLogicData@8"},
    {100, "PageGDICalls"},
};

// Ordinals follow the alphabetical order of the names here. A new name sorted into the middle
// would renumber those after it and break callers that bind by ordinal.
const Table kPelorinExports = {
    {1, "sdAutoset"},
    {2, "sdCaptureStart"},
    {3, "sdChannelDataBuffer"},
    {4, "sdChannelInGND"},
    {5, "sdDisplayData"},
    {6, "sdDisplaySampling"},
    {7, "sdForceTrigger"},
    {8, "sdGetChannelLevel"},
    {9, "sdGetData"},
    {10, "sdGetDataSleep"},
    {11, "sdGetDisplayData"},
    {12, "sdGetScrollData"},
    {13, "sdMainPanelDrawGrid"},
    {14, "sdSearchDevice"},
    {15, "sdSetFilt"},
    {16, "sdSetOffset"},
    {17, "sdSetTriggerAndSampleRate"},
    {18, "sdSetVoltageAndCoupling"},
    {19, "sdSoftFindTriggerPoint"},
    {20, "sdSoftFindTriggerPointCopy"},
    {21, "sdTriggerEnabled"},
};

TEST(ExportDirectory, QuarvexExportsExactlyItsOrdinalsAndNames)
{
    const auto image = load("Quarvex.dll");
    EXPECT_EQ(image.dll_name, "Quarvex.dll");
    EXPECT_EQ(exports_of(image), kQuarvexExports);
}

TEST(ExportDirectory, PelorinExportsExactlyItsOrdinalsAndNames)
{
    const auto image = load("Pelorin.dll");
    EXPECT_EQ(image.dll_name, "Pelorin.dll");
    EXPECT_EQ(exports_of(image), kPelorinExports);
}

TEST(ExportDirectory, EveryExportHasItsOwnCode)
{
    for (const char *dll : {"Quarvex.dll", "Pelorin.dll"}) {
        SCOPED_TRACE(dll);
        // Collects the address of each export; a second insert of the same one fails, which
        // exposes two names that lead to one function.
        std::set<std::uint32_t> rvas;
        // exports is a data member, so the temporary image lives until the loop ends. An accessor
        // returning a reference would not extend its life in the same way.
        for (const auto &e : load(dll).exports)
            EXPECT_TRUE(rvas.insert(e.rva).second) << e.name << " shares its code";
    }
}

TEST(ImportDirectory, PelorinBindsTwelveOrdinalsAndOneDecoratedName)
{
    std::set<std::uint32_t> ordinals;
    std::set<std::string> names;
    for (const auto &imp : load("Pelorin.dll").imports) {
        // Import tables may spell a DLL name in any case, hence the lower-case comparison.
        if (lower(imp.dll) != "quarvex.dll")
            continue;
        // The sets alone would hide a repeated import, so the result of each insert is checked
        // too.
        if (imp.by_ordinal())
            EXPECT_TRUE(ordinals.insert(imp.ordinal).second) << "ordinal " << imp.ordinal << " twice";
        else
            EXPECT_TRUE(names.insert(imp.name).second) << imp.name << " twice";
    }
    // These numbers refer to kQuarvexExports: 13 is dsoSetFilt, 14 dsoGetCalData and 16
    // dsoGetChannelData. Renumbering Quarvex would make Pelorin call a different function without
    // any load error.
    EXPECT_EQ(ordinals, (std::set<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 13, 14, 16}));
    // Quarvex also gives this function ordinal 23, but Pelorin must ask for it by its decorated
    // name.
    EXPECT_EQ(names, (std::set<std::string>{"_dsoGetLogicData@4"}));
}

TEST(ImportDirectory, NothingBeyondWindowsOwnLibraries)
{
    for (const char *dll : {"Quarvex.dll", "Pelorin.dll"}) {
        SCOPED_TRACE(dll);
        std::set<std::string> from;
        for (const auto &imp : load(dll).imports)
            from.insert(lower(imp.dll));
        from.erase("quarvex.dll");  // Pelorin's binding, checked above
        for (const auto &d : from)
            EXPECT_TRUE(kSystemDlls.count(d)) << d << " is not part of Windows";
        // These two checks also keep an empty import list from passing, since the loop above would
        // then have nothing to reject.
        EXPECT_TRUE(from.count("kernel32.dll"));
        EXPECT_TRUE(from.count("gdi32.dll"));  // the drawing exports draw with GDI
    }
}

// Merges the names from all imported DLLs into one set, so the tests below check that a function
// is imported but not from where.
std::set<std::string> imported_names(const char *dll)
{
    std::set<std::string> names;
    for (const auto &imp : load(dll).imports)
        names.insert(imp.name);
    return names;
}

TEST(ImportDirectory, TheDriverTalksAndDrawsThroughTheRealApi)
{
    const auto names = imported_names("Quarvex.dll");
    // Names are matched exactly, with the A suffix: a switch to the wide-character variants would
    // fail here. Further imports are allowed.
    for (const char *fn : {"CreateFileA", "DeviceIoControl", "CloseHandle", "CreateEventA", "SetEvent",
                           "WaitForSingleObject", "CreateThread", "OutputDebugStringA", "CreateFontA",
                           "CreatePolygonRgn", "FillRgn", "SelectObject", "DeleteObject", "TextOutA"})
        EXPECT_TRUE(names.count(fn)) << fn;
}

TEST(ImportDirectory, TheSdkSleepsAndDrawsThroughTheRealApi)
{
    const auto names = imported_names("Pelorin.dll");
    // Sleep must be a real import even though the SDK has a replaceable sleep hook; the drawing
    // calls are the ones for pens and lines.
    for (const char *fn : {"Sleep", "CreatePen", "SelectObject", "DeleteObject", "MoveToEx", "LineTo"})
        EXPECT_TRUE(names.count(fn)) << fn;
}

}  // namespace
