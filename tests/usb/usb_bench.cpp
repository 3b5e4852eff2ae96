/*
 * Plays two USB instruments to code that speaks usbfs, through a umockdev testbed whose ioctls for
 * both nodes reach one handler. Tests script the answers with the setters and read copies of what
 * was seen; the handler shares that state with them under one mutex. A submitted URB goes to done_
 * when its outcome is known and to pending_ when it is not, a discard moves it from pending_ to
 * done_, and a reap hands back the oldest in done_. The constructor stops at its first failure
 * with the reason in error_, and sets ready_ last.
 */
#include "usb_bench.h"

#include <linux/usb/ch9.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <umockdev.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>

namespace qvx::test {

namespace {

// Not in every kernel header set.
#ifndef USBDEVFS_GET_CAPABILITIES
#define USBDEVFS_GET_CAPABILITIES _IOR('U', 26, __u32)
#endif
#ifndef USBDEVFS_DISCONNECT_CLAIM
// The size of the struct is part of the request number, so it has to be the kernel's own struct
// for the case in handle() to match.
#define USBDEVFS_DISCONNECT_CLAIM _IOR('U', 27, struct usbdevfs_disconnect_claim)
#endif
#ifndef USBDEVFS_GET_SPEED
#define USBDEVFS_GET_SPEED _IO('U', 31)
#endif

// The path as the code under test names it. On disk the node lies below the testbed's root, which
// node_path() prepends.
constexpr const char *kNode = "/dev/bus/usb/001/002";

// Device descriptor, then configuration 1: interface 0 (vendor class) with an
// interrupt IN endpoint, bulk OUT 0x02, bulk IN 0x86, bulk OUT 0x04, bulk IN
// 0x88, all high-speed bulk of 512 bytes. Hex bytes in upper case: umockdev
// reads only those.
constexpr const char *kDescriptors = "12010002FF00004055F0D0C2000101020001"
                                     "090235000101008032"
                                     "09040000"
                                     "05"
                                     "FF000000"
                                     "0705810308000A"
                                     "07050202000200"
                                     "07058602000200"
                                     "07050402000200"
                                     "07058802000200";

// A second device, /dev/bus/usb/001/003 behind /dev/qvx-1, whose interface 0
// has an interrupt IN and a bulk OUT endpoint but no bulk IN endpoint.
constexpr const char *kNoBulkInNode = "/dev/bus/usb/001/003";
constexpr const char *kNoBulkInDescriptors = "12010002FF00004055F0D0C2000101020001"
                                             "090220000101008032"
                                             "09040000"
                                             "02"
                                             "FF000000"
                                             "0705810308000A"
                                             "07050202000200";

// Builds one device in umockdev's text format: P is the sysfs path, N the node with its contents,
// E the udev properties, A the text attributes and H the binary ones. The descriptors go in twice
// because a client may read them from the node or from sysfs. `devnum` has three digits for the
// node name, while the sysfs attribute is a plain number: "002" becomes 2.
std::string device_record(const char *port, const char *devnum, const char *descriptors)
{
    const std::string d = descriptors;
    const std::string n = devnum;
    return std::string("P: /devices/pci0000:00/0000:00:14.0/usb1/") + port + "\n" + "N: bus/usb/001/" + n + "=" + d +
           "\n" + "E: DEVNAME=/dev/bus/usb/001/" + n + "\n" +
           "E: DEVTYPE=usb_device\n"
           "E: SUBSYSTEM=usb\n"
           "E: BUSNUM=001\n"
           "E: DEVNUM=" +
           n + "\n" +
           "E: PRODUCT=f055/c2d0/100\n"
           "A: busnum=1\n"
           "A: devnum=" +
           std::to_string(std::stoi(n)) + "\n" +
           "A: idVendor=f055\n"
           "A: idProduct=c2d0\n"
           "A: speed=480\n"
           "A: bConfigurationValue=1\n"
           "A: bNumConfigurations=1\n"
           "H: descriptors=" +
           d + "\n";
}

// Follows the pointer stored `offset` bytes into `data` to `length` bytes of the client's memory.
// The result is a local copy that umockdev carries back to the client, so writing to it is how an
// answer is delivered. `out` receives the node of that copy, which is needed to follow a further
// pointer inside it. Null means that the memory could not be read.
template <class T>
T *resolve(UMockdevIoctlData *data, std::size_t offset, std::size_t length, UMockdevIoctlData **out = nullptr)
{
    UMockdevIoctlData *child = umockdev_ioctl_data_resolve(data, offset, length, nullptr);
    if (out)
        *out = child;
    return child ? reinterpret_cast<T *>(child->data) : nullptr;
}

// Reads the pointer itself, without following it. The value starts at zero, so a pointer narrower
// than the variable leaves no stray bytes on a little-endian machine.
unsigned long long pointer_value(UMockdevIoctlData *arg)
{
    unsigned long long v = 0;
    std::memcpy(&v, arg->data, sizeof(void *));
    return v;
}

}  // namespace

UsbBench::UsbBench()
{
    testbed_ = umockdev_testbed_new();
    if (!testbed_) {
        error_ = "umockdev_testbed_new failed";
        return;
    }
    // The caller owns the returned string, hence the copy and the g_free.
    gchar *root = umockdev_testbed_get_root_dir(testbed_);
    root_ = root ? root : "";
    g_free(root);

    GError *err = nullptr;
    const std::string records =
        device_record("1-1", "002", kDescriptors) + "\n" + device_record("1-2", "003", kNoBulkInDescriptors);
    if (!umockdev_testbed_add_from_string(testbed_, records.c_str(), &err)) {
        error_ = std::string("add_from_string: ") + (err ? err->message : "?");
        g_clear_error(&err);
        return;
    }
    handler_ = umockdev_ioctl_base_new();
    g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(&UsbBench::on_ioctl), this);
    // Both nodes get the same handler object, so the two devices share the scripted replies and
    // the logs.
    for (const char *node : {kNode, kNoBulkInNode}) {
        if (!umockdev_testbed_attach_ioctl(testbed_, node, handler_, &err)) {
            error_ = std::string("attach_ioctl: ") + (err ? err->message : "?");
            g_clear_error(&err);
            return;
        }
    }
    // The udev symlinks: /dev/qvx-0 -> bus/usb/001/002, /dev/qvx-1 -> .../003.
    std::error_code ec;
    // The targets are relative to the links' own directory, so they resolve inside the testbed and
    // not in the real /dev.
    std::filesystem::create_symlink("bus/usb/001/002", root_ + "/dev/qvx-0", ec);
    if (!ec)
        std::filesystem::create_symlink("bus/usb/001/003", root_ + "/dev/qvx-1", ec);
    if (ec) {
        error_ = "symlink /dev/qvx-N: " + ec.message();
        return;
    }
    // The testbed can be built without the preload library, but opens would then go to the real
    // /dev. Hence a check of its own.
    if (!umockdev_in_mock_environment()) {
        error_ = "not running under umockdev's preload library (LD_PRELOAD=libumockdev-preload.so.0)";
        return;
    }
    ready_ = true;
}

UsbBench::~UsbBench()
{
    // The constructor may have stopped half way, so each pointer is tested. Detaching needs both
    // objects and therefore comes before the references are dropped.
    if (testbed_ && handler_) {
        umockdev_testbed_detach_ioctl(testbed_, kNode, nullptr);
        umockdev_testbed_detach_ioctl(testbed_, kNoBulkInNode, nullptr);
    }
    if (handler_)
        g_object_unref(handler_);
    if (testbed_)
        g_object_unref(testbed_);  // removes the testbed directory
}

std::string UsbBench::node_path() const { return root_ + kNode; }

// Takes no lock; the caller holds mutex_. URBs in pending_ and done_ are dropped without being
// handed back, so this belongs where no transfer is in flight.
void UsbBench::clear_model()
{
    replies_.clear();
    stalled_.clear();
    silent_.clear();
    bulk_in_.clear();
    stall_next_in_ = false;
    // -1 means that no unplugging is planned; 0 would take the device away at the next bulk IN.
    vanish_after_ = -1;
    silent_out_ = false;
    held_ = false;
    gone_ = false;
    pending_.clear();
    done_.clear();
    vendor_.clear();
    bulk_.clear();
    cleared_.clear();
    claimed_.clear();
    unknown_.clear();
    submitted_ = 0;
}

void UsbBench::reset()
{
    std::lock_guard lock(mutex_);
    clear_model();
}

// The reply stays for all later requests of this code until it is replaced or reset. One longer
// than the request asks for is cut; with none set, the request succeeds with no data.
void UsbBench::set_reply(std::uint8_t request, Bytes reply)
{
    std::lock_guard lock(mutex_);
    replies_[request] = std::move(reply);
}

void UsbBench::stall_request(std::uint8_t request)
{
    std::lock_guard lock(mutex_);
    stalled_.insert(request);
}

// The request is logged but stays pending until it is discarded. Silence wins over a stall set for
// the same request.
void UsbBench::silence_request(std::uint8_t request)
{
    std::lock_guard lock(mutex_);
    silent_.insert(request);
}

void UsbBench::queue_bulk_in(Bytes packet)
{
    std::lock_guard lock(mutex_);
    bulk_in_.push_back(std::move(packet));
}

// Applies to one bulk IN URB and then clears itself, unlike stall_request, which lasts until
// reset.
void UsbBench::stall_next_bulk_in()
{
    std::lock_guard lock(mutex_);
    stall_next_in_ = true;
}

// With 2, two bulk IN URBs are handled as usual and the third finds the device gone.
void UsbBench::vanish_after_bulk_in(int served)
{
    std::lock_guard lock(mutex_);
    vanish_after_ = served;
}

void UsbBench::silence_bulk_out()
{
    std::lock_guard lock(mutex_);
    silent_out_ = true;
}

void UsbBench::hold_interface()
{
    std::lock_guard lock(mutex_);
    held_ = true;
}

std::vector<ControlSeen> UsbBench::vendor_requests() const
{
    std::lock_guard lock(mutex_);
    return vendor_;
}

std::vector<BulkSeen> UsbBench::bulk_transfers() const
{
    std::lock_guard lock(mutex_);
    return bulk_;
}

std::set<std::uint8_t> UsbBench::cleared_halts() const
{
    std::lock_guard lock(mutex_);
    return cleared_;
}

std::vector<unsigned> UsbBench::claimed_interfaces() const
{
    std::lock_guard lock(mutex_);
    return claimed_;
}

// Counts the URBs whose memory could be read, including those then refused for their type.
int UsbBench::submitted_urbs() const
{
    std::lock_guard lock(mutex_);
    return submitted_;
}

bool UsbBench::gone() const
{
    std::lock_guard lock(mutex_);
    return gone_;
}

std::vector<unsigned long> UsbBench::unknown_ioctls() const
{
    std::lock_guard lock(mutex_);
    return unknown_;
}

// ---- the ioctl handler: runs on umockdev's thread, never blocks, completes
// every request exactly once ----

int UsbBench::on_ioctl(_UMockdevIoctlBase *, _UMockdevIoctlClient *client, void *self)
{
    static_cast<UsbBench *>(self)->handle(client);
    // TRUE claims the ioctl, so umockdev relies on the completion made by handle().
    return TRUE;
}

void UsbBench::handle(UMockdevIoctlClient *client)
{
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    // Held for the whole request. submit, reap, discard and the two URB helpers run under it and
    // must not lock again.
    std::lock_guard lock(mutex_);

    // A vanished instrument still hands back the URBs that ended with it.
    if (gone_ && !(request == USBDEVFS_REAPURBNDELAY && !done_.empty())) {
        // Once done_ is empty, a reap too gets ENODEV instead of EAGAIN, which tells the client
        // that nothing more will come.
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return;
    }

    // A case that leaves with break shares the EFAULT below the switch. A case that has completed
    // the request must return, or it would be completed twice.
    switch (request) {
    case USBDEVFS_CONNECTINFO: {
        auto *ci = resolve<usbdevfs_connectinfo>(arg, 0, sizeof(usbdevfs_connectinfo));
        if (!ci)
            break;
        ci->devnum = 2;
        ci->slow = 0;
        umockdev_ioctl_client_complete(client, 0, 0);
        return;
    }
    case USBDEVFS_GET_CAPABILITIES: {
        // Continuation is offered without scatter-gather, so libusb may split a long bulk transfer
        // into several URBs, each with its own entry in bulk_.
        auto *caps = resolve<__u32>(arg, 0, sizeof(__u32));
        if (!caps)
            break;
        *caps = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
        umockdev_ioctl_client_complete(client, 0, 0);
        return;
    }
    // The speed travels in the return value; this request has no argument to fill.
    case USBDEVFS_GET_SPEED: umockdev_ioctl_client_complete(client, USB_SPEED_HIGH, 0); return;
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_DISCONNECT_CLAIM: {
        // Both start with the interface number.
        auto *iface = resolve<unsigned>(
            arg, 0, request == USBDEVFS_CLAIMINTERFACE ? sizeof(unsigned) : sizeof(usbdevfs_disconnect_claim));
        if (!iface)
            break;
        // A refused claim is not logged, so claimed_ lists only the claims that were granted.
        if (held_) {
            umockdev_ioctl_client_complete(client, -1, EBUSY);
            return;
        }
        claimed_.push_back(*iface);
        umockdev_ioctl_client_complete(client, 0, 0);
        return;
    }
    case USBDEVFS_RELEASEINTERFACE: umockdev_ioctl_client_complete(client, 0, 0); return;
    case USBDEVFS_GETDRIVER:
    case USBDEVFS_IOCTL:
        // No kernel driver is bound to the interface.
        umockdev_ioctl_client_complete(client, -1, ENODATA);
        return;
    case USBDEVFS_CLEAR_HALT: {
        auto *ep = resolve<unsigned>(arg, 0, sizeof(unsigned));
        if (!ep)
            break;
        // An endpoint address fits in a byte, direction bit included: 0x86 stays 0x86. Clearing is
        // only logged, since a planned bulk stall ends by itself.
        cleared_.insert(std::uint8_t(*ep));
        umockdev_ioctl_client_complete(client, 0, 0);
        return;
    }
    case USBDEVFS_CONTROL: {
        // Synchronous control transfers: libusb asks the active configuration.
        UMockdevIoctlData *ctrl_data = nullptr;
        auto *ctrl = resolve<usbdevfs_ctrltransfer>(arg, 0, sizeof(usbdevfs_ctrltransfer), &ctrl_data);
        if (!ctrl)
            break;
        if (ctrl->bRequestType == USB_DIR_IN && ctrl->bRequest == USB_REQ_GET_CONFIGURATION && ctrl->wLength >= 1) {
            // The data pointer lies inside the transfer struct, so it is followed from ctrl_data
            // and not from arg.
            auto *data = resolve<std::uint8_t>(ctrl_data, offsetof(usbdevfs_ctrltransfer, data), 1);
            if (!data)
                break;
            *data = 1;
            // usbfs returns the number of bytes transferred, here 1.
            umockdev_ioctl_client_complete(client, 1, 0);
            return;
        }
        umockdev_ioctl_client_complete(client, -1, EPIPE);
        return;
    }
    case USBDEVFS_SUBMITURB: submit(client); return;
    case USBDEVFS_REAPURBNDELAY: reap(client); return;
    case USBDEVFS_DISCARDURB: discard(client); return;
    default:
        // Logged so that a test can see that the client used a request this model does not answer.
        unknown_.push_back(request);
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
        return;
    }
    // An argument that could not be read.
    umockdev_ioctl_client_complete(client, -1, EFAULT);
}

void UsbBench::submit(UMockdevIoctlClient *client)
{
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    Urb urb;
    // Taken before resolve, which makes the pointer in arg refer to a local copy. This address
    // identifies the URB when it is reaped or discarded.
    urb.address = pointer_value(arg);
    UMockdevIoctlData *urb_data = nullptr;
    auto *u = resolve<usbdevfs_urb>(arg, 0, sizeof(usbdevfs_urb), &urb_data);
    // A negative length would turn into a huge size in the cast below.
    if (!u || u->buffer_length < 0) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    urb.type = u->type;
    urb.endpoint = u->endpoint;
    urb.buffer_length = u->buffer_length;
    Bytes buffer;
    // An empty transfer may have no buffer at all, so there is nothing to follow.
    if (u->buffer_length > 0) {
        auto *b = resolve<std::uint8_t>(urb_data, offsetof(usbdevfs_urb, buffer), std::size_t(u->buffer_length));
        if (!b) {
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return;
        }
        buffer.assign(b, b + u->buffer_length);
    }
    ++submitted_;
    if (urb.type == USBDEVFS_URB_TYPE_CONTROL)
        control_urb(urb, buffer);
    else if (urb.type == USBDEVFS_URB_TYPE_BULK)
        bulk_urb(urb, buffer);
    else {
        // A refused URB is not queued, so no reap returns it.
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return;
    }
    // Submitting succeeds even when the transfer is going to fail; a stall or an unplugging
    // reaches the client through the URB's status when it is reaped.
    umockdev_ioctl_client_complete(client, 0, 0);
}

// The buffer starts with the 8-byte setup packet, whose 16-bit fields are little-endian: C0 B2 00
// 00 00 00 0A 00 is vendor request 0xB2 towards the host with length 10. Data for the device
// follows from byte 8.
void UsbBench::control_urb(Urb &urb, const Bytes &buffer)
{
    if (buffer.size() < 8) {
        urb.status = -EINVAL;
        done_.push_back(urb);
        return;
    }
    ControlSeen seen;
    seen.request_type = buffer[0];
    seen.request = buffer[1];
    seen.value = std::uint16_t(buffer[2] | buffer[3] << 8);
    seen.index = std::uint16_t(buffer[4] | buffer[5] << 8);
    seen.length = std::uint16_t(buffer[6] | buffer[7] << 8);
    const bool to_host = seen.request_type & USB_DIR_IN;
    if (!to_host)
        seen.data.assign(buffer.begin() + 8, buffer.end());
    // Logged before the outcome is chosen, so silent and stalled requests appear as well.
    vendor_.push_back(seen);

    if (silent_.count(seen.request)) {
        pending_.push_back(urb);
        return;
    }
    if (stalled_.count(seen.request) || (seen.request_type & USB_TYPE_MASK) != USB_TYPE_VENDOR) {
        urb.status = -EPIPE;
    } else if (to_host) {
        Bytes reply = replies_.count(seen.request) ? replies_[seen.request] : Bytes{};
        if (reply.size() > seen.length)
            reply.resize(seen.length);
        // Counts the data only, without the setup packet. A reply shorter than asked for is a
        // plain short transfer, not an error.
        urb.actual = int(reply.size());
        urb.in_data = std::move(reply);
    } else {
        urb.actual = seen.length;
    }
    done_.push_back(urb);
}

// Only the direction of the endpoint matters here: one packet queue feeds every bulk IN endpoint.
// For IN, an unplugging is checked first, then a stall, then the queue, and each URB is logged
// whatever its outcome.
void UsbBench::bulk_urb(Urb &urb, const Bytes &buffer)
{
    const bool in = urb.endpoint & USB_DIR_IN;
    BulkSeen seen;
    seen.endpoint = urb.endpoint;
    seen.requested = urb.buffer_length;
    if (!in) {
        seen.data = buffer;
        bulk_.push_back(seen);
        if (silent_out_) {
            pending_.push_back(urb);
            return;
        }
        urb.actual = urb.buffer_length;
        done_.push_back(urb);
        return;
    }
    if (vanish_after_ == 0) {
        // Unplugged while the URB is queued: the kernel ends it with ENODEV.
        vanish_after_ = -1;
        gone_ = true;
        urb.status = -ENODEV;
        bulk_.push_back(seen);
        done_.push_back(urb);
        return;
    }
    // An URB counts even if it then stalls or stays pending.
    if (vanish_after_ > 0)
        --vanish_after_;
    if (stall_next_in_) {
        // The queued packet is not consumed, so the read after the stall still gets it.
        stall_next_in_ = false;
        urb.status = -EPIPE;
        bulk_.push_back(seen);
        done_.push_back(urb);
        return;
    }
    if (bulk_in_.empty()) {
        bulk_.push_back(seen);
        // A packet queued later goes to the next URB, not to this one, which leaves pending_ only
        // by a discard or a reset.
        pending_.push_back(urb);
        return;
    }
    Bytes packet = std::move(bulk_in_.front());
    bulk_in_.pop_front();
    // As when a device sends more than was asked for: 600 bytes for a buffer of 512 give EOVERFLOW
    // with the first 512 delivered.
    if (int(packet.size()) > urb.buffer_length) {
        urb.status = -EOVERFLOW;
        packet.resize(std::size_t(urb.buffer_length));
    }
    urb.actual = int(packet.size());
    urb.in_data = packet;
    seen.data = std::move(packet);
    bulk_.push_back(seen);
    done_.push_back(urb);
}

void UsbBench::reap(UMockdevIoctlClient *client)
{
    if (done_.empty()) {
        // EAGAIN tells the client that nothing has finished yet.
        umockdev_ioctl_client_complete(client, -1, EAGAIN);
        return;
    }
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    Urb urb = std::move(done_.front());
    done_.pop_front();
    // The kernel writes the URB's own address into the caller's pointer;
    // resolving through it then reaches the URB and its buffer.
    UMockdevIoctlData *slot = nullptr;
    if (!resolve<void *>(arg, 0, sizeof(void *), &slot)) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    std::memcpy(slot->data, &urb.address, sizeof(void *));
    UMockdevIoctlData *urb_data = nullptr;
    auto *u = resolve<usbdevfs_urb>(slot, 0, sizeof(usbdevfs_urb), &urb_data);
    if (!u) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    // This is the outcome of the transfer. The ioctl itself returns 0 for a stalled or discarded
    // URB too.
    u->status = urb.status;
    u->actual_length = urb.actual;
    if (!urb.in_data.empty()) {
        // A control reply goes behind the setup packet in the same buffer: 10 bytes of data fill
        // bytes 8 to 17.
        const std::size_t skip = urb.type == USBDEVFS_URB_TYPE_CONTROL ? 8 : 0;
        auto *b = resolve<std::uint8_t>(urb_data, offsetof(usbdevfs_urb, buffer), std::size_t(urb.buffer_length));
        if (!b) {
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return;
        }
        std::memcpy(b + skip, urb.in_data.data(), urb.in_data.size());
    }
    umockdev_ioctl_client_complete(client, 0, 0);
}

// A discarded URB is not forgotten: it moves to done_ with ENOENT, and the client still has to
// reap it before it can reuse the memory.
void UsbBench::discard(UMockdevIoctlClient *client)
{
    const unsigned long long address = pointer_value(umockdev_ioctl_client_get_arg(client));
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (it->address == address) {
            // Copied first, because erase destroys the element that `it` refers to.
            Urb urb = *it;
            pending_.erase(it);
            urb.status = -ENOENT;
            urb.actual = 0;
            done_.push_back(urb);
            umockdev_ioctl_client_complete(client, 0, 0);
            return;
        }
    }
    // An URB that has already finished is in done_ and not found here, so the client gets EINVAL
    // and reaps it with its real outcome.
    umockdev_ioctl_client_complete(client, -1, EINVAL);
}

}  // namespace qvx::test
