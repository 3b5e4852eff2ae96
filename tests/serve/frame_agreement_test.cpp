// The page's decoders (web/frame.js, web/zoom.js, run in node) and the
// server's encoder (frame_codec) agree on every field of a frame message and
// a record message: the encoder writes a capture whose fields all differ, node
// prints what the page reads, and each field must be the one encoded.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "frame_codec.h"
#include "qvx.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace qvx::serve;

namespace {

struct TempDir {
    fs::path path;
    TempDir()
    {
        char name[] = "/tmp/qvx-frame-agreement-XXXXXX";
        if (mkdtemp(name))
            path = name;
    }
    ~TempDir()
    {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

void write(const fs::path &file, const std::string &bytes)
{
    std::ofstream(file, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

std::string read(const fs::path &file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A capture where every field of the message differs from the others and
// from its default: two channels at their own scales, a square wave and a
// ramp, trigger on CH2 falling, normal sweep, triggered. With a spike, CH1's
// first sample (before the screen's first division) is near the top.
qvx_capture_data *distinct_capture(bool spike = false)
{
    qvx_settings s{};
    s.channel[0] = {1, QVX_COUPLING_AC, 0.5, 160.0 / QVX_SCREEN_CODES};
    s.channel[1] = {1, QVX_COUPLING_GND, 0.2, 90.0 / QVX_SCREEN_CODES};
    s.time_per_div = 1e-4;
    s.record_length = 10240;
    s.trigger_source = QVX_TRIGGER_CH2;
    s.trigger_slope = QVX_SLOPE_FALLING;
    s.sweep_mode = QVX_SWEEP_NORMAL;
    s.trigger_level = 0.1;
    s.trigger_position = 0.3;
    std::vector<std::uint8_t> square(s.record_length), ramp(s.record_length);
    for (std::size_t i = 0; i < square.size(); ++i) {
        square[i] = std::uint8_t((i / 400) % 2 ? 200 : 120);
        ramp[i] = std::uint8_t(40 + (i % 700) / 7);
    }
    if (spike)
        square[0] = 250;
    const std::uint8_t *codes[2] = {square.data(), ramp.data()};
    qvx_capture_data *c = nullptr;
    EXPECT_EQ(qvx_capture_from_codes(&s, codes, s.record_length, 1, &c), QVX_OK) << qvx_last_error_detail();
    return c;
}

void expect_number(const json &read, double want, const std::string &field)
{
    if (std::isnan(want))
        EXPECT_TRUE(read.is_null()) << field << " reads " << read << ", not NaN";
    else
        EXPECT_EQ(read.get<double>(), want) << field;
}

// What the page's decoders read of a frame and its record message (null
// when node fails).
json page_reads(const Frame &frame, std::uint16_t columns)
{
    TempDir dir;
    if (dir.path.empty())
        return nullptr;
    write(dir.path / "frame.bin", encode_frame(frame, columns));
    write(dir.path / "record.bin", encode_record(frame));
    const std::string command = std::string(QVX_NODE) + " " + QVX_TEST_DIR + "/decode_frame.mjs " + QVX_WEB_DIR + " " +
                                (dir.path / "frame.bin").string() + " " + (dir.path / "record.bin").string() + " > " +
                                (dir.path / "out.json").string();
    if (std::system(command.c_str()) != 0)
        return nullptr;
    return json::parse(read(dir.path / "out.json"));
}

}  // namespace

TEST(FrameAgreement, ThePageReadsEveryFieldTheServerWrites)
{
    if (!fs::exists(QVX_NODE))
        GTEST_SKIP() << "no node at " << QVX_NODE;
    qvx_capture_data *raw = distinct_capture();
    ASSERT_NE(raw, nullptr);
    Frame frame{123456789012ull, 1700000000123456, CapturePtr(raw)};
    const std::uint16_t columns = 40;  // not the page's own width: the field must be read
    const json out = page_reads(frame, columns);
    ASSERT_FALSE(out.is_null()) << "node could not decode the messages";
    // The page's screen has libqvx's divisions.
    EXPECT_EQ(out.at("divisions"), json::array({QVX_DIVISIONS_X, QVX_DIVISIONS_Y}));
    const json &f = out.at("frame");
    ASSERT_FALSE(f.is_null()) << "frame.js refused the frame";
    const qvx_capture_data &c = *frame.capture;
    const qvx_settings &s = c.settings;

    EXPECT_EQ(f.at("seq").get<std::uint64_t>(), frame.seq);
    EXPECT_EQ(f.at("captureMs").get<double>(), double(frame.capture_time_us) / 1000.0);
    EXPECT_EQ(f.at("dx").get<double>(), c.dx);
    EXPECT_EQ(f.at("x0").get<double>(), c.x0);
    // The screen: ten divisions of the time base, the trigger at its position.
    EXPECT_DOUBLE_EQ(f.at("tLeft").get<double>(), -s.trigger_position * QVX_DIVISIONS_X * s.time_per_div);
    EXPECT_DOUBLE_EQ(f.at("tColumn").get<double>(), QVX_DIVISIONS_X * s.time_per_div / columns);
    EXPECT_EQ(f.at("timePerDiv").get<double>(), s.time_per_div);
    EXPECT_EQ(f.at("triggerLevel").get<double>(), s.trigger_level);
    EXPECT_EQ(f.at("triggerPosition").get<double>(), s.trigger_position);
    EXPECT_EQ(f.at("triggered").get<bool>(), c.triggered == 1);
    EXPECT_EQ(f.at("triggerSource").get<int>(), s.trigger_source);
    EXPECT_EQ(f.at("columns").get<int>(), columns);
    EXPECT_EQ(f.at("recordLength").get<std::uint32_t>(), c.length);
    ASSERT_EQ(f.at("channels").size(), 2u);
    for (std::uint32_t ch = 0; ch < 2; ++ch) {
        SCOPED_TRACE("CH" + std::to_string(ch + 1));
        const json &fc = f.at("channels")[ch];
        const qvx_channel_settings &cs = s.channel[ch];
        EXPECT_EQ(fc.at("voltsPerDiv").get<double>(), cs.volts_per_div);
        EXPECT_EQ(fc.at("offset").get<double>(), cs.offset);
        EXPECT_TRUE(fc.at("captured").get<bool>());
        // Trace units to volts: a code's units less the 0 V units, times
        // volts per unit, is the code's volts.
        const double vpu = fc.at("voltsPerUnit").get<double>(), zero = fc.at("zeroUnits").get<double>();
        const double units_per_code = 256;
        const double zero_code = std::round(cs.offset * QVX_SCREEN_CODES);
        EXPECT_DOUBLE_EQ((200 * units_per_code - zero) * vpu, (200 - zero_code) * cs.volts_per_div / QVX_CODES_PER_DIV);
        EXPECT_DOUBLE_EQ((40 * units_per_code - zero) * vpu, (40 - zero_code) * cs.volts_per_div / QVX_CODES_PER_DIV);
        // Every measurement with libqvx's value, status and text, over the
        // frame's measurement window.
        qvx_waveform w{};
        ASSERT_EQ(qvx_capture_window_waveform(&c, ch, frame.window, &w), QVX_OK);
        double values[kMeasurements];
        std::int32_t statuses[kMeasurements];
        qvx_measure_all(&w, kMeasurements, values, statuses);
        int measured = 0;
        for (int m = 0; m < kMeasurements; ++m) {
            const json &fm = fc.at("measures").at(std::to_string(m));
            char text[QVX_MEASUREMENT_TEXT];
            qvx_format_measurement(&w, m, statuses[m], values[m], text, sizeof text);
            expect_number(fm.at("value"), values[m], "measurement " + std::to_string(m));
            EXPECT_EQ(fm.at("status").get<int>(), statuses[m]) << "measurement " << m;
            EXPECT_EQ(fm.at("text").get<std::string>(), text) << "measurement " << m;
            measured += statuses[m] == QVX_OK;
        }
        EXPECT_GE(measured, 5) << "the fixture should give values, not only refusals";
        // The trace: `columns` (min, max) pairs in trace units of the record's codes.
        const json &trace = fc.at("trace");
        ASSERT_EQ(trace.size(), 2u * columns);
        const std::uint16_t *codes = c.codes[ch];
        for (std::size_t i = 0; i < trace.size(); ++i) {
            const int u = trace[i].get<int>();
            const bool a_code = u % 256 == 0 && std::find(codes, codes + c.length, u / 256) != codes + c.length;
            EXPECT_TRUE(u == kNoSample || a_code) << "trace value " << u << " at " << i;
        }
    }

    const json &r = out.at("record");
    ASSERT_FALSE(r.is_null()) << "zoom.js refused the record";
    EXPECT_EQ(r.at("seq").get<std::uint64_t>(), frame.seq);
    EXPECT_EQ(r.at("dx").get<double>(), c.dx);
    EXPECT_EQ(r.at("x0").get<double>(), c.x0);
    EXPECT_EQ(r.at("length").get<std::uint32_t>(), c.length);
    for (std::uint32_t ch = 0; ch < 2; ++ch) {
        const json &codes = r.at("codes")[ch];
        ASSERT_EQ(codes.size(), c.length) << "CH" << ch + 1;
        for (std::size_t i = 0; i < c.length; ++i)
            if (codes[i].get<int>() != c.codes[ch][i]) {
                ADD_FAILURE() << "CH" << ch + 1 << " code " << i << " reads " << codes[i] << ", not " << c.codes[ch][i];
                break;
            }
    }
}

// The readings beside the screen cover what the statistics and :MEASure
// cover: a spike in the record before the screen's first division shows in
// CH1's maximum over the record and not over the screen.
TEST(FrameAgreement, MeasurementsCoverTheFramesWindow)
{
    if (!fs::exists(QVX_NODE))
        GTEST_SKIP() << "no node at " << QVX_NODE;
    qvx_capture_data *raw = distinct_capture(true);
    ASSERT_NE(raw, nullptr);
    std::size_t first = 0, count = 0;
    ASSERT_EQ(qvx_meas_window_range(raw, QVX_MEAS_WINDOW_SCREEN, &first, &count), QVX_OK);
    ASSERT_GT(first, 0u) << "the fixture's record should start before the screen";
    Frame frame{7, 1700000000123456, CapturePtr(raw)};
    const struct {
        std::int32_t window;
        const char *name;
    } cases[] = {{QVX_MEAS_WINDOW_SCREEN, "screen"}, {QVX_MEAS_WINDOW_RECORD, "record"}};
    double maxima[2] = {};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        frame.window = cases[i].window;
        const json out = page_reads(frame, 40);
        ASSERT_FALSE(out.is_null()) << "node could not decode the messages";
        qvx_waveform w{};
        ASSERT_EQ(qvx_capture_window_waveform(frame.capture.get(), 0, frame.window, &w), QVX_OK);
        double want = 0;
        ASSERT_EQ(qvx_measure(&w, QVX_MEAS_MAXIMUM, &want), QVX_OK);
        const json &fm = out.at("frame").at("channels")[0].at("measures").at(std::to_string(QVX_MEAS_MAXIMUM));
        maxima[i] = fm.at("value").get<double>();
        EXPECT_EQ(maxima[i], want);
    }
    EXPECT_LT(maxima[0], maxima[1]) << "the spike before the screen counts only over the record";
}

// The statistics' texts are the library's for the source's last record:
// a channel's to its converter step, the math's to four figures, none for
// no value.
TEST(FrameAgreement, StatisticTextsAreTheLibrarys)
{
    Frame frame{7, 1700000000123456, CapturePtr(distinct_capture())};
    qvx_waveform w{};
    ASSERT_EQ(qvx_capture_window_waveform(frame.capture.get(), 0, frame.window, &w), QVX_OK);
    const auto library = [](const qvx_waveform *wave, double v) {
        char text[QVX_MEASUREMENT_TEXT] = {};
        EXPECT_EQ(qvx_format_measurement(wave, QVX_MEAS_PEAK_TO_PEAK, QVX_OK, v, text, sizeof text), QVX_OK);
        return std::string(text);
    };
    qvx_statistic s{};
    s.current = 2.0625;
    s.mean = 2.0631;
    s.minimum = 2.0;
    s.maximum = 2.125;
    s.stddev = NAN;
    const json ch1 = json::parse(statistic_texts(&frame, QVX_SOURCE_CH1, QVX_MEAS_PEAK_TO_PEAK, s));
    const json math = json::parse(statistic_texts(&frame, QVX_SOURCE_MATH, QVX_MEAS_PEAK_TO_PEAK, s));
    const double values[] = {s.current, s.mean, s.minimum, s.maximum};
    for (std::size_t i = 0; i < std::size(values); ++i) {
        EXPECT_EQ(ch1[i], library(&w, values[i])) << i;
        EXPECT_EQ(math[i], library(nullptr, values[i])) << i;
    }
    EXPECT_NE(ch1[0], math[0]) << "the record's step should round more coarsely than four figures";
    EXPECT_TRUE(ch1[4].is_null());
    // A spread below one converter step is still shown (four figures), not "0.00 V".
    s.stddev = 0.0034;
    EXPECT_EQ(json::parse(statistic_texts(&frame, QVX_SOURCE_CH1, QVX_MEAS_PEAK_TO_PEAK, s))[4],
              library(nullptr, 0.0034));
    EXPECT_NE(library(&w, 0.0034), library(nullptr, 0.0034));
    EXPECT_TRUE(json::parse(statistic_texts(nullptr, QVX_SOURCE_CH1, QVX_MEAS_PEAK_TO_PEAK, s))[0] ==
                library(nullptr, s.current));
}
