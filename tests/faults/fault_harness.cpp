/*
 * Replays one scenario many times on a shared server and turns each departure from the rules into
 * a gtest failure. run_every_step first takes a clean run, then for each chosen step k a reference
 * run in which request k fails cleanly, then one run per remaining fault, and compares them. A
 * step number is an index into the clean run's log; it names the same request in each replay
 * because the server is rebuilt and the step count restarted before the call. Runs must follow one
 * another, since they share the server, its log and one watchdog.
 */
#include "fault_harness.h"

#include <algorithm>
#include <sstream>

#include "port/device_port.h"

namespace qvx::faults {

namespace {

// Long enough for any honest reply of the in-process server, even under
// the sanitizers; short enough that a stalled reply costs little.
constexpr std::chrono::milliseconds kReplyTimeout{100};
// A call that takes longer than this is hung (the longest exchange waits
// for one time-out per open).
constexpr std::chrono::seconds kHangLimit{30};
// Counted over one call of run_every_step, so each scenario has its own allowance.
constexpr int kMaxReports = 12;

// Built on first use, which falls in the warm-up run of run_clean. Whatever it holds is therefore
// already part of the baseline census.
Watchdog &watchdog()
{
    static Watchdog w;
    return w;
}

// Leaves out the connection number, which keeps growing across resets and so differs between two
// equal exchanges. The ok and forwarded marks are left out too, because a planted fault changes
// them.
bool same_io(const Io &a, const Io &b)
{
    return a.instrument == b.instrument && a.code == b.code && a.request == b.request && a.direction == b.direction &&
           a.value == b.value && a.command == b.command && a.out_len == b.out_len;
}

// The requests that reached the instrument, in order.
std::vector<Io> forwarded(const std::vector<Io> &log)
{
    std::vector<Io> r;
    std::copy_if(log.begin(), log.end(), std::back_inserter(r), [](const Io &io) { return io.forwarded; });
    return r;
}

bool same_forwarded(const std::vector<Io> &a, const std::vector<Io> &b)
{
    // The four-iterator form of std::equal also compares lengths, so one request more or less
    // counts as a difference.
    const auto fa = forwarded(a), fb = forwarded(b);
    return std::equal(fa.begin(), fa.end(), fb.begin(), fb.end(), same_io);
}

bool all_zero(const std::vector<std::uint8_t> &v)
{
    return std::all_of(v.begin(), v.end(), [](std::uint8_t b) { return b == 0; });
}

struct Outcome {
    Observed run;
    std::vector<Io> log;
    bool idle = false;
    Census census;
};

// One complete replay: reset, prologue, arm, call, then the leak checks. A step of -1 means no
// fault.
Outcome run_once(FaultServer &server, const Scenario &s, Fault fault, int step)
{
    // Gives new instruments, so nothing an earlier run stored or captured carries over, and
    // disarms the previous fault so that the prologue runs undisturbed.
    server.reset(s.instrument);
    if (s.prologue)
        s.prologue(server);
    // Must come after the prologue: arming clears the log and restarts the count, which makes the
    // first request of the call itself step 0.
    server.arm(fault, step);
    Outcome o;
    {
        // The guarded memory lives only in this block, so outputs and damage are copied into the
        // outcome before it ends.
        Buffers buffers;
        watchdog().start(s.name + " with " + fault_name(fault) + " at step " + std::to_string(step), kHangLimit);
        o.run.result = s.call(buffers);
        watchdog().stop();
        o.run.outputs = buffers.outputs();
        o.run.damage = buffers.damage();
    }
    o.log = server.log();
    // The server runs in this process, so its ends of open connections count as descriptors here
    // too. Waiting for them to close keeps them out of the census below.
    o.idle = server.wait_idle();
    o.census = take_census();
    return o;
}

std::string hex(const std::vector<std::uint8_t> &v)
{
    std::ostringstream os;
    for (std::size_t i = 0; i < std::min<std::size_t>(v.size(), 16); ++i)
        os << std::hex << int(v[i]) << ' ';
    // The stream is still in hex mode after the loop, so the length needs std::dec. A buffer of
    // 144 bytes prints 16 of them and then "(144 bytes)".
    if (v.size() > 16)
        os << "... (" << std::dec << v.size() << " bytes)";
    return os.str();
}

// Every fault at every step of a short exchange. A long one (a readback's
// packet stream, the acquisition cycle) gets every fault at its first and
// last steps and one fault per step in between, the kind turning with the
// step, so that every kind still meets every phase of the exchange.
std::vector<Fault> faults_at(int k, int steps)
{
    // With 20 steps, steps 0 to 4 and step 19 get all nine wire faults, and steps 5 to 18 get one
    // each: step 5 takes entry 5, HugeLength, and step 9 wraps round to entry 0, Drop.
    constexpr int kExhaustive = 12, kHead = 5, kTail = 1;
    std::vector<Fault> faults;
    if (steps <= kExhaustive || k < kHead || k >= steps - kTail) {
        faults = wire_faults();
    } else {
        faults = {wire_faults()[std::size_t(k) % wire_faults().size()]};
    }
    faults.push_back(Fault::FailClean);
    return faults;
}

}  // namespace

// The returned pointer stays valid when later buffers are added: entries_ may move its entries,
// but the guarded memory stays where its unique_ptr points.
std::uint8_t *Buffers::add(std::size_t bytes, const void *initial, Role role)
{
    auto g = std::make_unique<Guarded<std::uint8_t>>(bytes);
    if (initial)
        std::memcpy(g->get(), initial, bytes);
    Entry e{std::move(g), {}, role};
    // Taken after the optional copy, so it holds the fill pattern for an output and the given
    // value for an input or in-out record.
    e.initial = e.buffer->contents();
    entries_.push_back(std::move(e));
    return entries_.back().buffer->get();
}

// Inputs are skipped, so output numbers in the reports count outputs alone, while damage() numbers
// all buffers in the order they were added.
std::vector<Buffers::Output> Buffers::outputs() const
{
    std::vector<Output> r;
    for (const Entry &e : entries_) {
        if (e.role == Role::In)
            continue;
        Output o;
        o.bytes = e.buffer->contents();
        o.untouched = o.bytes == e.initial;
        r.push_back(std::move(o));
    }
    return r;
}

std::string Buffers::damage() const
{
    std::string d;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const Entry &e = entries_[i];
        if (!e.buffer->intact())
            d += "buffer " + std::to_string(i) + ": written outside its bounds; ";
        if (e.role == Role::In && e.buffer->contents() != e.initial)
            d += "input " + std::to_string(i) + " changed; ";
    }
    return d;
}

const std::vector<Fault> &lost_reply_faults()
{
    static const std::vector<Fault> faults = {Fault::Drop,      Fault::Stall,      Fault::ShortHeader, Fault::ShortData,
                                              Fault::Oversized, Fault::HugeLength, Fault::BadFlag,     Fault::Garbage};
    return faults;
}

const std::vector<Fault> &wire_faults()
{
    static const std::vector<Fault> faults = [] {
        std::vector<Fault> f = lost_reply_faults();
        f.push_back(Fault::Refuse);
        return f;
    }();
    return faults;
}

Observed run_clean(FaultServer &server, const Scenario &s)
{
    port::set_socket_reply_timeout(kReplyTimeout);
    // The first run settles whatever the process sets up once; the census
    // is taken after it.
    run_once(server, s, Fault::None, -1);
    // Taken between the two runs: the second run must bring threads and descriptors back to
    // exactly this level.
    const Census baseline = take_census();
    // The server keeps this run's log until the next reset or arm, and run_every_step reads it
    // from there.
    Outcome o = run_once(server, s, Fault::None, -1);
    EXPECT_TRUE(o.run.damage.empty()) << s.name << ": " << o.run.damage;
    EXPECT_TRUE(o.idle) << s.name << ": a connection stayed open";
    EXPECT_EQ(o.census.threads, baseline.threads) << s.name;
    EXPECT_EQ(o.census.fds, baseline.fds) << s.name;
    return o.run;
}

namespace {

// The yardstick for all fault runs of a scenario.
struct Clean {
    Observed run;
    std::vector<Io> log;
    Census census;
};

// Everything wrong with one fault run, by the rules at the top of
// fault_harness.h.
std::vector<std::string> problems(const Scenario &s, const Clean &clean, int k, Fault f, const Outcome &o,
                                  const Outcome &reference)
{
    std::vector<std::string> p;
    const Io &io = clean.log[std::size_t(k)];
    const Observed &r = o.run;
    // A log of k entries or fewer means the call never got as far as the faulted request. The
    // length test also guards the index after it.
    if (o.log.size() <= std::size_t(k) || !same_io(o.log[std::size_t(k)], io))
        p.push_back("the exchange before the fault differs from the clean run");
    if (!r.damage.empty())
        p.push_back(r.damage);
    // With fixed_result the failure value is no longer accepted, only the clean result.
    const bool allowed = r.result == clean.run.result || (!s.fixed_result && r.result == s.failure);
    if (!allowed)
        p.push_back("result " + std::to_string(r.result) + ", expected " + std::to_string(clean.run.result) +
                    (s.fixed_result ? "" : " or " + std::to_string(s.failure)));
    // Stricter than the test above: once the deciding request was hit, even the clean result is
    // wrong.
    if (s.decisive && s.decisive(clean.log, std::size_t(k)) && r.result != s.failure)
        p.push_back("result " + std::to_string(r.result) + " after the deciding request failed");
    // The failure state is judged only if the failure value differs from the clean result;
    // otherwise that value would not show that the call failed.
    if (r.result == s.failure && clean.run.result != s.failure)
        for (std::size_t i = 0; i < r.outputs.size(); ++i) {
            if (s.on_failure == OnFailure::Untouched && !r.outputs[i].untouched)
                p.push_back("output " + std::to_string(i) + " written on failure: " + hex(r.outputs[i].bytes));
            if (s.on_failure == OnFailure::Zeroed && !all_zero(r.outputs[i].bytes))
                p.push_back("output " + std::to_string(i) + " not zero on failure: " + hex(r.outputs[i].bytes));
        }
    // Applies whatever the result was, so a half-filled output is caught even when the call
    // reports success.
    if (s.clean_or_untouched)
        for (std::size_t i = 0; i < r.outputs.size(); ++i)
            if (!r.outputs[i].untouched && r.outputs[i].bytes != clean.run.outputs[i].bytes)
                p.push_back("output " + std::to_string(i) +
                            " is neither untouched nor the clean result: " + hex(r.outputs[i].bytes));
    // The reference run failed the same request after the instrument had carried it out, just as
    // with a lost reply. The caller and the instrument must therefore end up in the same state in
    // both runs.
    if (reply_lost(f)) {
        if (r.result != reference.run.result)
            p.push_back("result " + std::to_string(r.result) + ", a clean failure gives " +
                        std::to_string(reference.run.result));
        for (std::size_t i = 0; i < r.outputs.size(); ++i)
            if (r.outputs[i].bytes != reference.run.outputs[i].bytes)
                p.push_back("output " + std::to_string(i) + " differs from a clean failure's");
        // Only forwarded requests are compared. After a clean failure, further requests on that
        // connection are logged but refused, while a closed connection may never deliver them, so
        // the full logs can differ.
        if (!same_forwarded(o.log, reference.log))
            p.push_back("the instrument saw other requests than after a clean failure");
    }
    if (!o.idle)
        p.push_back("a connection stayed open");
    if (o.census.threads != clean.census.threads)
        p.push_back(std::to_string(o.census.threads - clean.census.threads) + " threads left");
    if (o.census.fds != clean.census.fds)
        p.push_back(std::to_string(o.census.fds - clean.census.fds) + " descriptors left");
    return p;
}

}  // namespace

void run_every_step(FaultServer &server, const Scenario &s)
{
    Clean clean;
    clean.run = run_clean(server, s);
    clean.log = server.log();
    clean.census = take_census();
    // Without a log there is no step to fault, and the assertion leaves the function here.
    ASSERT_FALSE(clean.log.empty()) << s.name << ": the clean run sent nothing";
    EXPECT_TRUE(std::all_of(clean.log.begin(), clean.log.end(), [](const Io &io) { return io.ok; }))
        << s.name << ": the instrument refused a request of the clean run";
    EXPECT_NE(clean.run.result, s.failure) << s.name << ": the clean run failed";

    const int steps = int(clean.log.size());
    std::vector<int> chosen;
    for (int k = 0; k < steps; ++k)
        chosen.push_back(k);
    // With 320 steps and a spread of 24, i = 1 gives step 13 and i = 23 gives step 306. The
    // product is formed in 64 bits before the division so that it cannot overflow an int.
    if (s.spread > 0 && s.spread < steps) {
        chosen.clear();
        for (int i = 0; i < s.spread; ++i)
            chosen.push_back(int(std::int64_t(i) * steps / s.spread));
    }
    int reports = 0;
    for (int k : chosen) {
        Outcome reference = run_once(server, s, Fault::FailClean, k);
        for (Fault f : faults_at(k, steps)) {
            // The reference already is the FailClean run of this step, so it is checked against
            // the rules without another replay.
            Outcome o = f == Fault::FailClean ? reference : run_once(server, s, f, k);
            std::vector<std::string> p = problems(s, clean, k, f, o, reference);
            if (!p.empty()) {
                // Once more before it counts: a loaded machine can hold an
                // honest reply past the short time-out. A fault of the
                // library shows again.
                reference = run_once(server, s, Fault::FailClean, k);
                o = f == Fault::FailClean ? reference : run_once(server, s, f, k);
                // Replaces the first findings, so only what the second attempt shows is reported.
                // The reference was repeated as well, because it may have been the run that was
                // disturbed.
                p = problems(s, clean, k, f, o, reference);
            }
            for (const std::string &what : p) {
                ADD_FAILURE() << s.name << ", " << fault_name(f) << " at step " << k << " ("
                              << clean.log[std::size_t(k)].describe() << "): " << what;
                if (++reports >= kMaxReports)
                    return;
            }
        }
    }
}

}  // namespace qvx::faults
