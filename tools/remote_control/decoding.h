// Protocol decoding as the SCPI engine sees it: two decoder slots, their
// setup and the last capture's annotations. The live scope's decoder
// service implements it (remote_servers.cpp); every member returns at once.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qvx::remote {

class Decoding {
public:
    virtual ~Decoding() = default;
    // Slots are 0 and 1, sources 0 (CHANnel1) and 1 (CHANnel2). The setters
    // give false with a reason for a value they refuse; an id of "" is OFF.
    virtual bool set_decoder(int slot, const std::string &id, std::string &why) = 0;
    virtual std::string decoder(int slot) const = 0;
    virtual bool set_channel(int slot, const std::string &channel, int source, std::string &why) = 0;
    virtual int channel(int slot, const std::string &channel) const = 0;  // -1: not mapped
    virtual bool set_option(int slot, const std::string &key, const std::string &value, std::string &why) = 0;
    virtual bool option(int slot, const std::string &key, std::string &value) const = 0;  // false: not set
    virtual bool set_stack(int slot, const std::string &id, std::string &why) = 0;
    virtual std::string stack(int slot) const = 0;
    virtual bool set_threshold(int slot, int source, double volts, std::string &why) = 0;  // NAN: default
    // The threshold set, else the one the last decode used; NAN when neither.
    virtual double threshold(int slot, int source) const = 0;
    // The last capture decoded: its annotation lines (decode_lines), the
    // decoder's error and the note; false before any.
    virtual bool last(int slot, std::string &lines, std::string &error, std::string &note) const = 0;
    // The same for capture `seq` when it is among the recent ones decoded;
    // false otherwise.
    virtual bool at(int slot, unsigned long long seq, std::string &lines, std::string &error,
                    std::string &note) const = 0;
    // Sequence numbers of the recent captures decoded with the slot's
    // decoder whose decoded bytes hold `bytes`, newest first, at most `max`.
    virtual std::vector<unsigned long long> search(int slot, const std::string &bytes, std::size_t max) const = 0;
};

}  // namespace qvx::remote
