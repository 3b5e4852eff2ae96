// Runs one export with a fault at every step of its exchange and holds each
// run to the same rules:
//   - the result is the clean run's or the export's failure value, and the
//     failure value whenever the fault hit the request that decides it;
//   - on failure the outputs are in the state the export documents;
//   - nothing is written outside the caller's buffers and no input changes;
//   - every connection is closed again, no thread or descriptor is left;
//   - a reply lost in any way (dropped, stalled, cut short, oversized,
//     garbled) ends exactly as a clean failure of that request would:
//     same result, same outputs, the same requests reaching the instrument.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "fault_server.h"
#include "guards.h"

namespace qvx::faults {

// The buffers of one call. Outputs start as a fill pattern; inputs hold
// their values and must not change; in-out records may change.
class Buffers {
public:
    template <class T>
    T *out(std::size_t count = 1)
    {
        return reinterpret_cast<T *>(add(count * sizeof(T), nullptr, Role::Out));
    }
    template <class T>
    T *in(const T &value)
    {
        return reinterpret_cast<T *>(add(sizeof(T), &value, Role::In));
    }
    template <class T>
    T *in(std::span<const T> values)
    {
        return reinterpret_cast<T *>(add(values.size_bytes(), values.data(), Role::In));
    }
    template <class T>
    T *inout(const T &value)
    {
        return reinterpret_cast<T *>(add(sizeof(T), &value, Role::InOut));
    }

    struct Output {
        std::vector<std::uint8_t> bytes;
        bool untouched = false;  // still the fill pattern (out) or the initial value (in-out)
    };
    std::vector<Output> outputs() const;
    // Empty when every canary is intact and no input changed; else what broke.
    std::string damage() const;

private:
    enum class Role { In, Out, InOut };
    struct Entry {
        std::unique_ptr<Guarded<std::uint8_t>> buffer;
        std::vector<std::uint8_t> initial;
        Role role;
    };
    std::uint8_t *add(std::size_t bytes, const void *initial, Role role);
    std::vector<Entry> entries_;
};

struct Observed {
    std::uint32_t result = 0;
    std::vector<Buffers::Output> outputs;
    std::string damage;
};

// What the fault loop knows of the state an export should leave on failure.
enum class OnFailure {
    Untouched,  // every output as it was
    Zeroed,     // every output written as zeros
    Any,        // the export documents no failure state
};

struct Scenario {
    std::string name{};
    // Instrument settings of this scenario beyond the server's own.
    FaultServer::Configure instrument{};
    // Fault-free calls that bring the instrument where the export needs it.
    std::function<void(FaultServer &)> prologue{};
    // The export under test with its buffers.
    std::function<std::uint32_t(Buffers &)> call{};
    std::uint32_t failure = 0;
    // A failed request (step k of the clean run's log) for which the export
    // must give its failure value.
    std::function<bool(const std::vector<Io> &, std::size_t k)> decisive{};
    OnFailure on_failure = OnFailure::Any;
    // Every output is either the clean run's or untouched, whatever fails.
    bool clean_or_untouched = false;
    // The result never depends on the wire (an export that reports success
    // once the device opened): every fault run gives the clean result.
    bool fixed_result = false;
    // Faults only this many steps spread evenly over the exchange (one
    // thousands of requests long); 0: every step.
    int spread = 0;
};

// Decisive requests chosen by what they are, wherever they come.
template <class Pred>
auto each(Pred pred)
{
    return [pred](const std::vector<Io> &log, std::size_t k) { return pred(log[k]); };
}
// The first request that matches.
template <class Pred>
auto first(Pred pred)
{
    return [pred](const std::vector<Io> &log, std::size_t k) {
        for (std::size_t i = 0; i < k; ++i)
            if (pred(log[i]))
                return false;
        return pred(log[k]);
    };
}
inline auto vendor(std::uint8_t r)
{
    return each([r](const Io &io) { return io.vendor(r); });
}
inline auto write_of(std::uint8_t c)
{
    return each([c](const Io &io) { return io.write_of(c); });
}

inline std::ostream &operator<<(std::ostream &os, const Scenario &s) { return os << s.name; }

// The faults that lose a reply after the instrument took the request, and
// those plus a refusal: what every step of a short exchange is run with.
const std::vector<Fault> &lost_reply_faults();
const std::vector<Fault> &wire_faults();

// The fault loop: a clean run, then every step with every fault. Reports
// through gtest; stops after a few failures so that one broken rule does
// not flood the log.
void run_every_step(FaultServer &server, const Scenario &s);

// The clean run alone (for scenarios whose fault runs are checked
// elsewhere): result and outputs, checked for damage and leaks.
Observed run_clean(FaultServer &server, const Scenario &s);

}  // namespace qvx::faults
