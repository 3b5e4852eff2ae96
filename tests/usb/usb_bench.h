// A USB instrument without hardware: a umockdev testbed with one usbfs node
// (/dev/bus/usb/001/002, linked from /dev/qvx-0) whose ioctls are answered by
// a small model of the instrument's USB side; and a device without a bulk IN
// endpoint (/dev/bus/usb/001/003, linked from /dev/qvx-1). It serves what libusb asks of
// usbfs: connection info, capabilities, claiming interface 0, control and
// bulk URBs submitted, reaped and discarded. The model answers vendor
// requests, takes bulk OUT data, hands out queued bulk IN packets, and can
// stall, stay silent (a time-out) or vanish (the instrument unplugged).
//
// The process must run with umockdev's preload library (see
// umockdev_launch.sh); without it nothing is redirected and ready() is false.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "../support/non_copyable.h"

struct _UMockdevTestbed;
struct _UMockdevIoctlBase;
struct _UMockdevIoctlClient;

namespace qvx::test {

using Bytes = std::vector<std::uint8_t>;

// Endpoints of the model's interface 0, in descriptor order: an interrupt IN
// endpoint first, then bulk OUT 0x02, bulk IN 0x86 and a second bulk OUT 0x04
// and bulk IN 0x88 (the port must pick the first bulk endpoint of each way).
inline constexpr std::uint8_t kBulkOut = 0x02;
inline constexpr std::uint8_t kBulkIn = 0x86;

struct ControlSeen {
    std::uint8_t request_type = 0;
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t index = 0;
    std::uint16_t length = 0;
    Bytes data;  // the data stage of a host-to-device request
};

struct BulkSeen {
    std::uint8_t endpoint = 0;
    Bytes data;  // bulk OUT: the bytes sent; bulk IN: what the model returned
    int requested = 0;
};

class UsbBench : qvx_test::NonCopyable {
public:
    UsbBench();
    ~UsbBench();

    // True when the testbed exists and the preload library redirects /dev.
    bool ready() const { return ready_; }
    const std::string &error() const { return error_; }
    std::string root() const { return root_; }
    std::string node_path() const;  // the testbed's file behind /dev/bus/usb/001/002

    // Back to a fresh, attached instrument with no scripted behaviour.
    void reset();

    // ---- the model ----
    // Reply of a device-to-host vendor request (cut to the asked length);
    // a request without a reply answers with no data.
    void set_reply(std::uint8_t request, Bytes reply);
    // The vendor request stalls / is never answered (libusb times out).
    void stall_request(std::uint8_t request);
    void silence_request(std::uint8_t request);
    // Bulk IN packets, one per URB; with none queued a bulk IN URB stays
    // pending until libusb gives up on it.
    void queue_bulk_in(Bytes packet);
    // The next bulk IN URB stalls.
    void stall_next_bulk_in();
    // After `served` more bulk IN URBs, the next one is submitted and then
    // the instrument vanishes: that URB ends with ENODEV, every later ioctl
    // fails with ENODEV.
    void vanish_after_bulk_in(int served);
    // Every bulk OUT URB stays pending (libusb times out).
    void silence_bulk_out();
    // Claiming interface 0 fails with EBUSY (another program holds it).
    void hold_interface();

    // ---- what the instrument saw ----
    std::vector<ControlSeen> vendor_requests() const;
    std::vector<BulkSeen> bulk_transfers() const;
    std::set<std::uint8_t> cleared_halts() const;
    std::vector<unsigned> claimed_interfaces() const;
    int submitted_urbs() const;
    bool gone() const;
    std::vector<unsigned long> unknown_ioctls() const;

private:
    struct Urb {
        unsigned long long address = 0;  // the client's struct usbdevfs_urb
        std::uint8_t type = 0;
        std::uint8_t endpoint = 0;
        int buffer_length = 0;
        int status = 0;
        int actual = 0;
        Bytes in_data;  // what a completed IN URB delivers (after the setup packet for control)
    };

    static int on_ioctl(_UMockdevIoctlBase *, _UMockdevIoctlClient *client, void *self);
    void handle(_UMockdevIoctlClient *client);
    void submit(_UMockdevIoctlClient *client);
    void reap(_UMockdevIoctlClient *client);
    void discard(_UMockdevIoctlClient *client);
    void control_urb(Urb &urb, const Bytes &buffer);
    void bulk_urb(Urb &urb, const Bytes &buffer);
    void clear_model();

    _UMockdevTestbed *testbed_ = nullptr;
    _UMockdevIoctlBase *handler_ = nullptr;
    bool ready_ = false;
    std::string error_;
    std::string root_;

    mutable std::mutex mutex_;
    std::map<std::uint8_t, Bytes> replies_;
    std::set<std::uint8_t> stalled_;
    std::set<std::uint8_t> silent_;
    std::deque<Bytes> bulk_in_;
    bool stall_next_in_ = false;
    int vanish_after_ = -1;
    bool silent_out_ = false;
    bool held_ = false;
    bool gone_ = false;
    std::deque<Urb> pending_;
    std::deque<Urb> done_;
    std::vector<ControlSeen> vendor_;
    std::vector<BulkSeen> bulk_;
    std::set<std::uint8_t> cleared_;
    std::vector<unsigned> claimed_;
    std::vector<unsigned long> unknown_;
    int submitted_ = 0;
};

}  // namespace qvx::test
