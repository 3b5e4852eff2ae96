// One qvx-decode helper as a child process, spoken to over its pipes (the
// frames of decode_proto.h). Every answer is awaited at most a budget; a
// helper that misses it, ends or answers nonsense is killed, and the next
// request starts a fresh one. One thread at a time uses an object.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <span>
#include <string>

#include "decode_proto.h"

namespace qvx::serve {

// $QVX_DECODE, else qvx-decode next to this program (build tree or
// install), else the first on PATH; empty when none is found.
std::string find_decode_helper();

class DecoderProcess {
public:
    // A set `cancel` ends a wait at once (the helper is then killed).
    explicit DecoderProcess(std::string program, const std::atomic<bool> *cancel = nullptr)
        : program_(std::move(program)), cancel_(cancel)
    {}
    ~DecoderProcess() { stop(); }
    DecoderProcess(const DecoderProcess &) = delete;
    DecoderProcess &operator=(const DecoderProcess &) = delete;

    // Sends one request and waits up to `budget` for its answer; starts the
    // helper first when none runs. nullopt with the reason in `why` (and the
    // helper killed) when it cannot start, does not answer in time, ends or
    // breaks the framing.
    std::optional<decode::Frame> ask(decode::FrameType type, std::span<const std::uint8_t> payload,
                                     std::chrono::milliseconds budget, std::string &why);

    bool running() const { return pid_ > 0; }
    // Kills and reaps the helper (nothing when none runs).
    void stop();

private:
    bool start(std::string &why);

    std::string program_;
    const std::atomic<bool> *cancel_ = nullptr;
    int pid_ = -1;
    int to_ = -1, from_ = -1;  // its stdin, its stdout
    decode::FrameReader reader_;
};

}  // namespace qvx::serve
