// Protocol decoding of the live captures: two decoder slots, each with its
// own qvx-decode helper (libsigrokdecode, started on demand) and its own
// worker thread, so that neither the acquisition thread nor the event loop
// ever waits for a decoder, and a decoder that hangs stalls only its slot.
//
// Each slot decodes the newest capture it is handed: a capture that arrives
// while the slot is busy replaces the one waiting, which is counted as
// skipped. Each channel the decoder reads becomes a logic line through
// qvx_logic_levels (by default halfway between the record's base and top,
// hysteresis 10 % of that swing); the helper decodes from the capture's
// first idle gap, afresh for every capture. Every answer has a time budget:
// a helper that misses it is killed and reported ("decoder uart failed:
// ..."), and the next capture starts a fresh one.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "scope_session.h"

namespace qvx::serve {

inline constexpr int kDecodeSlots = 2;
// Captures per slot whose decoded bytes are kept for search().
inline constexpr std::size_t kKeptDecodes = 1000;
// Outcomes per slot kept whole, for :DECode<n>:DATA? of a selected capture.
inline constexpr std::size_t kKeptOutcomes = 64;

struct DecodeConfig {
    std::string decoder;  // a libsigrokdecode id; empty: the slot is off
    // Decoder channel -> capture channel (0 CH1, 1 CH2); empty: the
    // decoder's channels, required ones first, onto CH1 and CH2 in order.
    std::vector<std::pair<std::string, int>> channels;
    using OptionList = std::vector<std::pair<std::string, std::string>>;
    OptionList options;
    std::string stack;  // a decoder on top; empty: none
    OptionList stack_options;
    // Volts where each capture channel's logic level changes; NAN: the
    // record's middle level.
    std::array<double, 2> threshold{NAN, NAN};
};

struct DecodedAnnotation {
    double start = 0, end = 0;  // seconds from the trigger
    std::uint64_t start_sample = 0, end_sample = 0;
    std::string decoder, annotation_class, row, text;
};

// What a slot made of its latest capture.
struct DecodeOutcome {
    std::uint64_t seq = 0;  // the frame decoded (0: none yet)
    std::uint64_t config_version = 0;
    std::vector<DecodedAnnotation> annotations;  // in time order
    std::string error;                           // "decoder uart failed: ..."; empty when it went well
    std::string note;                            // why nothing was decoded, and the like
    std::array<double, 2> threshold{NAN, NAN};   // the volts used, per capture channel
    double first_time = NAN;                     // where decoding began, seconds from the trigger
    std::uint64_t decoded = 0;                   // captures decoded since the slot was set up
    std::uint64_t skipped = 0;                   // captures left out because a newer one came
    double decode_ms = 0;                        // wall time of this capture's decode
    std::int64_t capture_time_us = 0;            // the frame's capture time
};

class DecodeService : public Observer, public std::enable_shared_from_this<DecodeService> {
public:
    struct Options {
        std::string helper;                      // the qvx-decode to run; empty: find_decode_helper()
        std::chrono::milliseconds budget{2000};  // per answer of a helper
    };
    DecodeService(boost::asio::io_context &io, Options options);
    ~DecodeService();  // stops the workers and kills their helpers
    DecodeService(const DecodeService &) = delete;
    DecodeService &operator=(const DecodeService &) = delete;

    // Configuration, from any thread; slots are 0 and 1. Takes effect with
    // the next capture (a decoder's own refusal then shows as the slot's
    // error). False with a reason for a slot, source or threshold that is
    // none, or an id that is not among the installed decoders (once their
    // list is known).
    bool set_decoder(int slot, const std::string &id, std::string &why);
    bool set_channel(int slot, const std::string &decoder_channel, int source, std::string &why);
    bool set_option(int slot, const std::string &key, const std::string &value, std::string &why);
    bool set_stack(int slot, const std::string &id, std::string &why);
    bool set_stack_option(int slot, const std::string &key, const std::string &value, std::string &why);
    bool set_threshold(int slot, int source, double volts, std::string &why);  // NAN: the default
    // The whole configuration of a slot at once (the page's form).
    bool configure(int slot, DecodeConfig config, std::string &why);
    DecodeConfig config(int slot) const;
    std::shared_ptr<const DecodeOutcome> outcome(int slot) const;

    // Search by decoded content: the sequence numbers (newest first, at
    // most `max`) of the last kKeptDecodes captures the slot decoded with
    // its present decoder whose decoded bytes (the data annotations' values,
    // in time order) hold `bytes`.
    std::vector<std::uint64_t> search(int slot, std::string_view bytes, std::size_t max) const;
    // The outcome of capture `seq`, when it is among the slot's last
    // kKeptOutcomes decoded; null otherwise.
    std::shared_ptr<const DecodeOutcome> outcome_of(int slot, std::uint64_t seq) const;

    // The installed decoders as the helper lists them (JSON); fetched once,
    // on a thread of its own, when first asked; empty until then.
    std::string decoders_json();

    // Hears each new outcome on the loop's thread.
    void on_outcome(std::function<void(int slot, const std::shared_ptr<const DecodeOutcome> &)> listener);

    // Observer: frames are handed to the slots that decode.
    void on_frame(const std::shared_ptr<const Frame> &frame) override;

private:
    struct Slot;
    bool valid_slot(int slot, std::string &why) const;
    bool edit(int slot, const std::function<bool(DecodeConfig &, std::string &)> &change, std::string &why);
    // Sets `key` to `value` in one of a slot's option lists (the newest wins).
    using OptionList = DecodeConfig::OptionList;
    bool set_pair(int slot, OptionList DecodeConfig::*list, const std::string &key, const std::string &value,
                  std::string &why);
    void work(Slot &slot);
    void fetch_list();

    boost::asio::io_context &io_;
    Options options_;
    std::atomic<bool> closing_{false};  // ends every helper's wait
    std::array<std::unique_ptr<Slot>, kDecodeSlots> slots_;
    std::function<void(int, const std::shared_ptr<const DecodeOutcome> &)> listener_;  // loop thread

    mutable std::mutex list_mutex_;
    std::string list_json_;
    std::vector<std::string> ids_;  // empty until known
    bool list_asked_ = false;
    std::thread list_thread_;
};

// The bytes an outcome's data annotations carry ("rx-data" 48, "data-write"
// "Data write: 48", "mosi-data" 48, ...), in time order.
std::string decoded_bytes(const DecodeOutcome &outcome);

// The lines of :DECode<n>:DATA? and of the CSV download:
// <start s>,<end s>,<decoder id>,<annotation class>,"<text>" (a quote
// doubled), one per annotation, each ended by \n.
std::string decode_lines(const DecodeOutcome &outcome);

// The page's message of a slot's outcome.
std::string decode_json(int slot, const DecodeOutcome &outcome, const DecodeConfig &config);

}  // namespace qvx::serve
