// The live scope's settings kept between runs: where the file lives, a
// round trip of every setting, and files that cannot be read back, which
// are moved aside with a warning instead of stopping the server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "settings_store.h"

namespace {

using namespace qvx::serve;
namespace fs = std::filesystem;

// Gives each test a fresh directory under /tmp and runs the settings keeper against real files
// there. Keepers made by keeper() share the directory and the warnings list, so what one object
// wrote can be read back by another, and a test can count the warnings of them all. Teardown
// deletes the whole tree.
class Keeper : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the X's in place, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/qvx-kept-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root = tmpl;
        // Neither level below root exists yet, so the first keep() has to create both.
        dir = root + "/state/quarvex";
        qvx_default_settings(&defaults);
    }
    void TearDown() override { fs::remove_all(root); }
    FileSettingsKeeper keeper()
    {
        return FileSettingsKeeper(dir, [this](const std::string &w) { warnings.push_back(w); });
    }
    // The temporary stream closes at the end of the statement, so the text is on disk before a
    // keeper looks for it.
    void write(const std::string &text)
    {
        fs::create_directories(dir);
        std::ofstream(dir + "/serve-qvx-0.json", std::ios::binary) << text;
    }

    std::string root, dir;
    qvx_settings defaults{};
    std::vector<std::string> warnings;
};

TEST(StateDirectory, FollowsXdgStateHomeThenHome)
{
    // Copied into strings because the setenv calls below may invalidate what getenv returned.
    // Empty stands for unset when the two are put back at the end.
    const std::string xdg = std::getenv("XDG_STATE_HOME") ? std::getenv("XDG_STATE_HOME") : "";
    const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", "/home/u", 1);
    ::setenv("XDG_STATE_HOME", "/x/state", 1);
    EXPECT_EQ(default_state_directory(), "/x/state/quarvex");
    ::setenv("XDG_STATE_HOME", "relative", 1);  // not absolute: ignored, as the XDG rules say
    EXPECT_EQ(default_state_directory(), "/home/u/.local/state/quarvex");
    ::unsetenv("XDG_STATE_HOME");
    EXPECT_EQ(default_state_directory(), "/home/u/.local/state/quarvex");
    ::unsetenv("HOME");
    // With neither variable to go by, the answer is an empty string, not a relative path.
    EXPECT_EQ(default_state_directory(), "");
    xdg.empty() ? ::unsetenv("XDG_STATE_HOME") : ::setenv("XDG_STATE_HOME", xdg.c_str(), 1);
    home.empty() ? ::unsetenv("HOME") : ::setenv("HOME", home.c_str(), 1);
}

TEST_F(Keeper, EverySettingComesBackAsItWasKept)
{
    auto k = keeper();
    EXPECT_EQ(k.restore(0, defaults), std::nullopt);  // nothing kept yet: no warning either
    qvx_settings s = defaults;
    s.channel[0].enabled = 0;
    s.channel[1].coupling = QVX_COUPLING_AC;
    s.channel[0].volts_per_div = 0.05;
    s.channel[1].offset = 0.1015625;
    s.time_per_div = 2e-6;
    s.trigger_source = QVX_TRIGGER_CH2;
    s.trigger_slope = QVX_SLOPE_FALLING;
    // The checks below compare doubles exactly, so the stored text must carry enough digits to
    // give back the same bits. 0.05 and this value have no exact binary form and would show any
    // rounding.
    s.trigger_level = -0.123456789;
    s.trigger_position = 0.37;
    s.sweep_mode = QVX_SWEEP_NORMAL;
    k.keep(0, s);
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // Owner only: a plain mkdir under the common umask 022 would give 0755 and fail here.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A new keeper, so the values can only come from the file and not from the first object's
    // memory.
    const auto back = keeper().restore(0, defaults);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->channel[0].enabled, 0);
    EXPECT_EQ(back->channel[1].coupling, QVX_COUPLING_AC);
    EXPECT_EQ(back->channel[0].volts_per_div, 0.05);
    EXPECT_EQ(back->channel[1].offset, 0.1015625);
    EXPECT_EQ(back->time_per_div, 2e-6);
    EXPECT_EQ(back->trigger_source, QVX_TRIGGER_CH2);
    EXPECT_EQ(back->trigger_slope, QVX_SLOPE_FALLING);
    EXPECT_EQ(back->trigger_level, -0.123456789);
    EXPECT_EQ(back->trigger_position, 0.37);
    EXPECT_EQ(back->sweep_mode, QVX_SWEEP_NORMAL);
    // Not changed above, so it must equal the default handed to restore().
    EXPECT_EQ(back->record_length, defaults.record_length);
    EXPECT_TRUE(warnings.empty());
    // Each instrument has its own file.
    EXPECT_EQ(keeper().restore(1, defaults), std::nullopt);
}

TEST_F(Keeper, AFileThatCannotBeReadBackIsMovedAsideWithAWarning)
{
    struct Case {
        const char *what;
        std::string text;
        const char *why_part;
    };
    // Each text is paired with a part of the warning it must cause, so a file refused for another
    // reason fails too. The last is 13 + 5000 + 1 = 5014 bytes long.
    const Case cases[] = {
        {"not JSON", "\x01\x02garbage", "must start"},
        {"cut short", R"({"version":1,"ch1.enabled":tr)", "not valid"},
        {"no version", R"({"ch1.enabled":true})", "version 1"},
        {"another version", R"({"version":2,"ch1.enabled":true})", "version 1"},
        {"an unknown key", R"({"version":1,"ch3.enabled":true})", "ch3"},
        {"a value of the wrong kind", R"({"version":1,"ch1.volts_per_div":"big"})", "number"},
        {"a name not known", R"({"version":1,"sweep":"sometimes"})", "one of"},
        {"too large", "{\"version\":1," + std::string(5000, ' ') + "}", "larger than"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The list grows across cases, and exactly one warning is expected from each.
        warnings.clear();
        write(c.text);
        EXPECT_EQ(keeper().restore(0, defaults), std::nullopt);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find(c.why_part), std::string::npos) << warnings[0];
        EXPECT_NE(warnings[0].find("moved to " + dir + "/serve-qvx-0.json.damaged"), std::string::npos) << warnings[0];
        EXPECT_FALSE(fs::exists(dir + "/serve-qvx-0.json"));
        std::ifstream aside(dir + "/serve-qvx-0.json.damaged", std::ios::binary);
        // The bytes must match this case's text, so each move also has to replace the .damaged
        // file left by the case before.
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), c.text);
    }
    // Settings the instrument refuses are set aside the same way.
    warnings.clear();
    write(R"({"version":1,"ch1.volts_per_div":0.3})");
    auto k = keeper();
    // 0.3 is a well-formed number, so restore() hands it over without a warning; the refusal comes
    // only with the refused() call.
    ASSERT_TRUE(k.restore(0, defaults).has_value());
    k.refused(0, "0.3 V/div is not a step");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("0.3 V/div"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir + "/serve-qvx-0.json"));
}

TEST_F(Keeper, AStateDirectoryThatCannotBeWrittenIsReportedOnce)
{
    // A regular file in the parent's place makes creating the directory fail even for root, whom
    // permission bits would not stop.
    std::ofstream(root + "/state") << "a file where the directory should be";
    auto k = keeper();
    k.keep(0, defaults);
    // The same object fails a second time and must stay silent: two failures, one warning.
    k.keep(0, defaults);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("cannot keep the settings"), std::string::npos) << warnings[0];
}

}  // namespace
