/*
 * Puts a scripted in-process model behind the process's device port and logs the traffic. The
 * constructor installs three C trampolines whose context pointer is the object, so opens, I/O
 * controls and closes arrive on the caller's thread and take one mutex before they touch the log,
 * the handle table or the counters. An I/O control is classified by its code, answered from forced
 * failures first, then scripts, then the built-in model, and logged last with its outcome. The
 * accessors return copies taken under the same mutex.
 */
#include "fake_device.h"

#include <cstring>

#include "quarvex_port.h"

namespace qvx::test {

namespace {

void *tramp_open(void *ctx, const char *name) { return static_cast<FakeDevice *>(ctx)->open(name); }
int tramp_io(void *ctx, void *h, std::uint32_t code, const void *in, std::uint32_t in_len, void *out,
             std::uint32_t out_len, std::uint32_t *transferred)
{
    return static_cast<FakeDevice *>(ctx)->io_control(h, code, in, in_len, out, out_len, transferred);
}
void tramp_close(void *ctx, void *h) { static_cast<FakeDevice *>(ctx)->close(h); }

}  // namespace

FakeDevice::FakeDevice()
{
    QvxPortOps ops{tramp_open, tramp_io, tramp_close, this};
    QuarvexSetDevicePort(&ops);
}

FakeDevice::~FakeDevice() { QuarvexSetDevicePort(nullptr); }

void *FakeDevice::open(const char *name)
{
    std::lock_guard lock(mutex_);
    Event e;
    e.name = name;
    if (!present.count(name)) {
        e.kind = Event::OpenFailed;
        events_.push_back(e);
        return nullptr;
    }
    e.kind = Event::Open;
    events_.push_back(e);
    // Handles are serial numbers cast to pointers. They start at 1 so that none equals the null of
    // a failed open, and opening a name again gives a new one.
    void *h = reinterpret_cast<void *>(std::uintptr_t(next_handle_++));
    handles_[h] = name;
    return h;
}

void FakeDevice::close(void *handle)
{
    std::lock_guard lock(mutex_);
    Event e;
    e.kind = Event::Close;
    // A handle that is not open, such as one closed twice, is still logged, under "?".
    e.name = handles_.count(handle) ? handles_[handle] : "?";
    handles_.erase(handle);
    events_.push_back(e);
}

bool FakeDevice::vendor_default(const Event &e, std::span<std::uint8_t> out)
{
    if (e.request == 0xB2 && e.direction == 1) {
        if (!out.empty())
            out[0] = high_speed;
        return true;
    }
    if (e.request == 0xA2) {
        Bytes &rec = records[e.value];
        if (e.direction == 1) {
            for (std::size_t i = 0; i < out.size(); ++i)
                out[i] = i < rec.size() ? rec[i] : 0;
        } else {
            // A write never shortens a record: 2 bytes written over a stored 4 replace the first
            // two and leave the rest.
            if (rec.size() < out.size())
                rec.resize(out.size());
            std::copy(out.begin(), out.end(), rec.begin());
        }
        return true;
    }
    return true;
}

int FakeDevice::io_control(void *handle, std::uint32_t code, const void *in, std::uint32_t in_len, void *out,
                           std::uint32_t out_len, std::uint32_t *transferred)
{
    std::lock_guard lock(mutex_);
    Event e;
    e.name = handles_.count(handle) ? handles_[handle] : "?";
    e.code = code;
    e.in.assign(static_cast<const std::uint8_t *>(in), static_cast<const std::uint8_t *>(in) + in_len);
    e.length = out_len;
    auto *o = static_cast<std::uint8_t *>(out);
    std::span<std::uint8_t> outspan(o, out_len);
    // The index advances for every kind of I/O control, and clear_events leaves it running, so
    // fail_io counts from construction.
    const bool forced_fail = fail_io.count(io_index_++) > 0;
    bool ok = true;
    std::uint32_t count = out_len;
    if (code == QVX_IOCTL_VENDOR_REQUEST && in_len == 10) {
        e.kind = Event::Vendor;
        e.direction = e.in[0];
        e.request = e.in[4];
        e.value = std::uint16_t(e.in[6] | e.in[7] << 8);
        if (e.direction == 0)
            e.data.assign(o, o + out_len);
        // A forced failure comes before on_vendor, so a script that counts its calls does not see
        // that request.
        if (forced_fail || fail_vendor)
            ok = false;
        else
            ok = on_vendor ? on_vendor(e, outspan) : vendor_default(e, outspan);
        if (ok && e.direction == 1)
            e.data.assign(o, o + out_len);
    } else if (code == QVX_IOCTL_BULK_WRITE) {
        e.kind = Event::BulkWrite;
        e.data.assign(o, o + out_len);
        ok = !(forced_fail || fail_bulk_writes);
    } else if (code == QVX_IOCTL_BULK_READ) {
        e.kind = Event::BulkRead;
        // The short count is reported only if the read then succeeds; a failed one reports 0.
        if (bulk_read_index_++ == short_bulk_read)
            count = std::min<std::uint32_t>(3, out_len);
        if (forced_fail || fail_bulk_reads) {
            ok = false;
        } else if (!bulk_replies.empty()) {
            // A read that is made to fail leaves the queue alone, so its reply goes to the next
            // read. The log keeps the whole reply even when the buffer takes only its start.
            Bytes r = std::move(bulk_replies.front());
            bulk_replies.pop_front();
            std::memcpy(o, r.data(), std::min<std::size_t>(r.size(), out_len));
            e.data = r;
        } else if (on_bulk_read) {
            ok = on_bulk_read(outspan);
            e.data.assign(o, o + out_len);
        }
    } else {
        e.kind = Event::OtherIo;
        ok = false;
    }
    e.ok = ok;
    if (transferred)
        *transferred = ok ? count : 0;
    events_.push_back(std::move(e));
    return ok ? 1 : 0;
}

std::vector<Event> FakeDevice::events() const
{
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<Event> FakeDevice::events(Event::Kind kind) const
{
    std::lock_guard lock(mutex_);
    std::vector<Event> r;
    for (const auto &e : events_)
        if (e.kind == kind)
            r.push_back(e);
    return r;
}

std::vector<Bytes> FakeDevice::bulk_writes() const
{
    // No lock here: events() takes the mutex, which is not recursive.
    std::vector<Bytes> r;
    for (const auto &e : events(Event::BulkWrite))
        r.push_back(e.data);
    return r;
}

int FakeDevice::opens() const { return int(events(Event::Open).size()); }

int FakeDevice::open_handles() const
{
    std::lock_guard lock(mutex_);
    return int(handles_.size());
}

int FakeDevice::io_count() const
{
    std::lock_guard lock(mutex_);
    return io_index_;
}

void FakeDevice::clear_events()
{
    std::lock_guard lock(mutex_);
    // Open handles stay open and keep their names.
    events_.clear();
    bulk_read_index_ = 0;
}

}  // namespace qvx::test
