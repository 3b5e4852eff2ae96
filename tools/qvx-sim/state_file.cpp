/*
 * Keeps per-instrument records in memory and mirrors them to a line-based text file. Loading reads
 * the file, splits each line into words and checks them strictly, then replaces the records held
 * in memory only if the whole text was accepted. Saving goes the other way: it formats the full
 * set of records, writes the file, and updates memory once the write has succeeded. The formatter
 * and the parser must agree on the layout, so a change to one needs the matching change in the
 * other.
 */
#include "state_file.h"

#include <charconv>
#include <sstream>
#include <vector>

#include "hex_digit.h"

namespace qvx::sim {

namespace {

// The parser compares the two words of this line as literals of its own, so a new version must be
// changed there too.
constexpr std::string_view kMagic = "qvx-sim-state 1";
constexpr char kHex[] = "0123456789abcdef";

// Carriage returns count as separators, so a file with CRLF line ends still parses.
std::vector<std::string_view> words(std::string_view line)
{
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
            ++i;
        std::size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r')
            ++j;
        if (j > i)
            out.push_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

// On a bad digit, out is left resized and partly filled; callers must discard it when this returns
// false.
bool hex_bytes(std::string_view text, std::vector<std::uint8_t> &out)
{
    if (text.size() % 2)
        return false;
    out.resize(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = hex_digit(text[2 * i]), lo = hex_digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out[i] = std::uint8_t(hi << 4 | lo);
    }
    return true;
}

// The whole text must be consumed, so "12x" fails, as do a sign, a leading "0x" and a value too
// large for v.
bool number(std::string_view text, unsigned long &v, int base = 10)
{
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
    return ec == std::errc() && p == text.data() + text.size() && !text.empty();
}

}  // namespace

// Index 3 with identity 0x1F, calibration 0xA0 and levels {1, 255} gives "instrument 3 identity 1f
// calibration a0 levels 2 01ff".
std::string format_state(const RecordMap &records)
{
    std::string out;
    out += kMagic;
    out += '\n';
    for (const auto &[index, r] : records) {
        out += "instrument " + std::to_string(index) + " identity ";
        out += kHex[r.identity >> 4];
        out += kHex[r.identity & 15];
        out += " calibration ";
        out += kHex[r.calibration >> 4];
        out += kHex[r.calibration & 15];
        out += " levels " + std::to_string(r.levels.size());
        // Without levels the line ends after the count 0, giving the eight words the parser
        // demands in that case.
        if (!r.levels.empty()) {
            out += ' ';
            for (std::uint8_t b : r.levels) {
                out += kHex[b >> 4];
                out += kHex[b & 15];
            }
        }
        out += '\n';
    }
    out += "end\n";
    return out;
}

bool parse_state(std::string_view text, RecordMap &records, std::string &why)
{
    RecordMap parsed;
    std::size_t line_no = 0;
    bool ended = false;
    for (std::size_t pos = 0; pos < text.size();) {
        // Even the end line needs its newline, so a file cut off in mid-line is rejected.
        std::size_t eol = text.find('\n', pos);
        if (eol == std::string_view::npos) {
            why = "line " + std::to_string(line_no + 1) + " is not terminated";
            return false;
        }
        const std::string_view line = text.substr(pos, eol - pos);
        pos = eol + 1;
        ++line_no;
        if (ended) {
            why = "text after the end line";
            return false;
        }
        const auto w = words(line);
        if (line_no == 1) {
            if (w.size() != 2 || w[0] != "qvx-sim-state" || w[1] != "1") {
                why = "not a qvx-sim state file (first line)";
                return false;
            }
            continue;
        }
        if (w.size() == 1 && w[0] == "end") {
            ended = true;
            continue;
        }
        unsigned long index = 0, identity = 0, calibration = 0, count = 0;
        Records r;
        const bool shape = (w.size() == 8 || w.size() == 9) && w[0] == "instrument" && w[2] == "identity" &&
                           w[4] == "calibration" && w[6] == "levels";
        // The shape test comes first because it guarantees that w[1] to w[7] exist; w[8] is
        // touched only when count is above 0, which by then implies nine words.
        if (!shape || !number(w[1], index) || index > 255 || !number(w[3], identity, 16) || identity > 255 ||
            w[3].size() != 2 || !number(w[5], calibration, 16) || calibration > 255 || w[5].size() != 2 ||
            !number(w[7], count) || count > kMaxRecordTransfer || (count == 0) != (w.size() == 8) ||
            (count > 0 && (!hex_bytes(w[8], r.levels) || r.levels.size() != count))) {
            why = "line " + std::to_string(line_no) + " is not an instrument record";
            return false;
        }
        r.identity = std::uint8_t(identity);
        r.calibration = std::uint8_t(calibration);
        if (!parsed.emplace(int(index), std::move(r)).second) {
            why = "instrument " + std::to_string(index) + " is listed twice";
            return false;
        }
    }
    if (line_no == 0) {
        why = "the file is empty";
        return false;
    }
    if (!ended) {
        why = "the file has no end line";
        return false;
    }
    records = std::move(parsed);
    return true;
}

bool StateFile::load(std::string &why)
{
    remove_stale_temporaries(path_);
    std::string text;
    bool missing = false;
    if (!read_file(path_, text, missing, why))
        return false;
    if (missing) {
        records_.clear();
        return true;
    }
    RecordMap parsed;
    if (!parse_state(text, parsed, why)) {
        why = path_ + ": " + why;
        return false;
    }
    records_ = std::move(parsed);
    return true;
}

// The pointer refers into records_, which load and save replace, so it must not be kept across
// either.
const Records *StateFile::find(int index) const
{
    auto it = records_.find(index);
    return it == records_.end() ? nullptr : &it->second;
}

bool StateFile::save(int index, const Records &records, std::string &why)
{
    // Working on a copy leaves records_ unchanged when the write fails.
    RecordMap next = records_;
    next[index] = records;
    if (!write_file_atomically(path_, format_state(next), why))
        return false;
    records_ = std::move(next);
    return true;
}

}  // namespace qvx::sim
