// The pipe protocol of qvx-decode: frames, setup text, requests and results
// through their codecs, including the truncated, oversized and lying inputs
// a broken helper or caller could send; and where decoding begins.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decode_proto.h"
#include "idle_gap.h"

namespace {

using namespace qvx::decode;

TEST(DecodeFrames, ArriveWholeHoweverTheStreamIsCut)
{
    const std::vector<std::uint8_t> payload = {1, 2, 3};
    std::vector<std::uint8_t> stream = encode_frame(FrameType::Setup, payload);
    const auto second = encode_frame(FrameType::List, {});
    stream.insert(stream.end(), second.begin(), second.end());
    FrameReader r;
    std::vector<Frame> got;
    for (std::uint8_t b : stream) {  // one byte at a time
        r.feed({&b, 1});
        bool ok = false;
        while (auto f = r.next(ok))
            got.push_back(*f);
        ASSERT_TRUE(ok);
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].type, FrameType::Setup);
    EXPECT_EQ(got[0].payload, payload);
    EXPECT_EQ(got[1].type, FrameType::List);
    EXPECT_TRUE(got[1].payload.empty());
}

TEST(DecodeFrames, LengthsOfZeroOrOverTheLimitBreakTheStream)
{
    for (std::uint32_t length : {0u, std::uint32_t(kMaxFrame + 1), 0xFFFFFFFFu}) {
        SCOPED_TRACE(length);
        const std::uint8_t head[5] = {std::uint8_t(length), std::uint8_t(length >> 8), std::uint8_t(length >> 16),
                                      std::uint8_t(length >> 24), 'D'};
        FrameReader r;
        r.feed(head);
        bool ok = true;
        EXPECT_FALSE(r.next(ok).has_value());
        EXPECT_FALSE(ok);
    }
}

TEST(DecodeSetup, ReadsBackWhatItWrote)
{
    DecoderSetup s{"i2c",
                   {{"scl", 0}, {"sda", 1}},
                   {{"address_format", "unshifted"}},
                   "eeprom24xx",
                   {{"chip", "generic"}, {"text", "two words"}}};
    DecoderSetup back;
    std::string why;
    ASSERT_TRUE(parse_setup(encode_setup(s), back, why)) << why;
    EXPECT_EQ(back.decoder, "i2c");
    EXPECT_EQ(back.channels, s.channels);
    EXPECT_EQ(back.options, s.options);
    EXPECT_EQ(back.stack, "eeprom24xx");
    EXPECT_EQ(back.stack_options, s.stack_options);
}

TEST(DecodeSetup, RefusesLinesItDoesNotKnow)
{
    for (const char *text : {"", "option baudrate 9600\n", "decoder uart\nchannel rx 8\n", "decoder uart\nchannel rx\n",
                             "decoder uart\nchannel rx -1\n", "decoder uart\nfrobnicate\n", "decoder two words\n",
                             "decoder uart\noption baudrate\n"}) {
        DecoderSetup s;
        std::string why;
        EXPECT_FALSE(parse_setup(text, s, why)) << text;
        EXPECT_FALSE(why.empty()) << text;
    }
}

TEST(DecodeRequest, CarriesRateAndSamplesAndRefusesLies)
{
    const std::vector<std::uint8_t> samples = {0, 1, 3, 2};
    const auto p = encode_decode_request(5e6, samples);
    DecodeRequest r;
    ASSERT_TRUE(parse_decode_request(p, r));
    EXPECT_DOUBLE_EQ(r.sample_rate, 5e6);
    EXPECT_EQ(r.samples, samples);

    auto longer = p;
    longer.push_back(0);  // more samples than the count says
    EXPECT_FALSE(parse_decode_request(longer, r));
    EXPECT_FALSE(parse_decode_request(std::span(p).first(p.size() - 1), r));
    EXPECT_FALSE(parse_decode_request(std::span(p).first(6), r));
    EXPECT_FALSE(parse_decode_request(encode_decode_request(0, samples), r));
    EXPECT_FALSE(parse_decode_request(encode_decode_request(-1, samples), r));
}

TEST(DecodeResult, ReadsBackAndRefusesEveryTruncation)
{
    DecodeResult r;
    r.first_sample = 893;
    r.error = "decoder uart failed: ZeroDivisionError";
    r.note = "";
    r.annotations = {{1041, 1050, "uart", "rx-start", "rx-data", "Start bit"},
                     {1050, 1120, "uart", "rx-data", "rx-data", "48 \"quoted\""}};
    const auto p = encode_result(r);
    DecodeResult back;
    ASSERT_TRUE(parse_result(p, back));
    EXPECT_EQ(back.first_sample, 893);
    EXPECT_EQ(back.error, r.error);
    ASSERT_EQ(back.annotations.size(), 2u);
    EXPECT_EQ(back.annotations[1].start, 1050u);
    EXPECT_EQ(back.annotations[1].end, 1120u);
    EXPECT_EQ(back.annotations[1].text, "48 \"quoted\"");
    EXPECT_EQ(back.annotations[0].annotation_class, "rx-start");
    for (std::size_t n = 0; n < p.size(); ++n)
        EXPECT_FALSE(parse_result(std::span(p).first(n), back)) << n;
    // A count that asks for more annotations than the bytes can hold.
    DecodeResult none;
    auto lying = encode_result(none);
    lying[lying.size() - 4] = 0xFF;
    lying[lying.size() - 1] = 0x7F;
    EXPECT_FALSE(parse_result(lying, back));
}

// Samples from a string of '0'/'1' characters, each repeated `width` times.
std::vector<std::uint8_t> line(const std::string &bits, int width = 1)
{
    std::vector<std::uint8_t> out;
    for (char c : bits)
        out.insert(out.end(), std::size_t(width), std::uint8_t(c == '1'));
    return out;
}

TEST(IdleGap, DecodingStartsAtTheFirstLongSteadyRun)
{
    // A UART-like line at 4 samples per bit: a frame cut at the start, an
    // idle run of 16 bits, then the next frame.
    const std::string cut = "0101100101";
    const std::string idle(16, '1');
    bool found = false;
    auto s = line(cut + idle + "0100000101", 4);
    EXPECT_EQ(first_idle_gap(s, 1, found), 4 * 9);  // the run begins with the stop bit
    EXPECT_TRUE(found);

    // Opening with the gap: from the first sample.
    s = line(idle + "0100000101" + idle, 4);
    EXPECT_EQ(first_idle_gap(s, 1, found), 0);
    EXPECT_TRUE(found);

    // Nine steady bits (0x00 between start and stop) are no gap.
    s = line("01" + std::string(9, '0') + "1101", 4);
    EXPECT_EQ(first_idle_gap(s, 1, found), 0);
    EXPECT_FALSE(found);

    // No transition: nothing to decode.
    s = line(idle, 4);
    EXPECT_EQ(first_idle_gap(s, 1, found), -1);

    // A bit that is not decoded does not count.
    s = line("0101", 4);
    for (auto &b : s)
        b = std::uint8_t(b << 1);
    EXPECT_EQ(first_idle_gap(s, 1, found), -1);
}

}  // namespace
