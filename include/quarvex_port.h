/* Quarvex device port: the three operations of the instrument's kernel
 * driver (open by name, I/O control, close) as a replaceable table.
 *
 * By default the library resolves a device name itself (/dev/<name>: the
 * USB backend; else a socket device in the device directory). A process may
 * install its own port instead, for example an in-process instrument model
 * in tests or a custom transport. Install it before any other call and do
 * not change it while exports run on other threads.
 */
#ifndef QUARVEX_PORT_H
#define QUARVEX_PORT_H

#include <stdint.h>

#include "quarvex.h"

#if defined(__cplusplus)
extern "C" {
#endif

/* I/O control codes of the kernel driver. */
#define QVX_IOCTL_VENDOR_REQUEST 0x222059u /* in: 10-byte control record; out: data stage */
#define QVX_IOCTL_BULK_WRITE 0x222051u     /* in: pipe 0 (4 bytes); out: bytes to send */
#define QVX_IOCTL_BULK_READ 0x22204Eu      /* in: pipe 1 (4 bytes); out: receive buffer */

typedef struct QvxPortOps {
    /* Opens the device named Name ("qvx-0" ...); returns a handle or NULL.
     * May block for at most the backend's connect time-out. */
    void *(*Open)(void *Context, const char *Name);
    /* Performs one I/O control. Out is both input (the data of a host-to-device
     * request or bulk write) and output (replies are copied to its start).
     * Returns nonzero on success and stores the transferred count. Blocks for
     * at most the backend's transfer time-out. */
    int (*IoControl)(void *Context, void *Handle, uint32_t Code, const void *In, uint32_t InLength, void *Out,
                     uint32_t OutLength, uint32_t *Transferred);
    /* Closes a handle returned by Open. */
    void (*Close)(void *Context, void *Handle);
    void *Context;
} QvxPortOps;

/* Installs Ops (copied) as the process's device port; NULL restores the
 * built-in backends. */
QVX_API void QVX_CALL QuarvexSetDevicePort(const QvxPortOps *Ops);

/* Why the calling thread's last attempt to open a device failed, for a tool
 * to show its user, e.g. "/dev/qvx-0 exists but cannot be opened: permission
 * denied; see README, section USB permissions". An empty string after a
 * successful open or before any open. The text belongs to the library and
 * stays valid until the thread's next export call that opens a device. */
QVX_API const char *QVX_CALL QuarvexLastOpenError(void);

/* What kind of failure the calling thread's last attempt to open a device
 * was, the backend that refused it and the path it tried (the same attempt
 * QuarvexLastOpenError describes). Returns the kind; Out may be NULL. */
#define QVX_OPEN_OK 0u
#define QVX_OPEN_NO_DEVICE 1u /* nothing serves the name */
#define QVX_OPEN_ACCESS 2u    /* there, but not for this user (or an unsafe device directory) */
#define QVX_OPEN_BUSY 3u      /* claimed by another program */
#define QVX_OPEN_TIMEOUT 4u   /* the call's deadline passed, or the device did not accept in time */
#define QVX_OPEN_FAILED 5u    /* anything else */

#define QVX_PORT_NONE 0u
#define QVX_PORT_USB 1u       /* /dev/<name> through libusb */
#define QVX_PORT_SOCKET 2u    /* a socket device */
#define QVX_PORT_KERNEL 3u    /* the win32 kernel driver */
#define QVX_PORT_INSTALLED 4u /* a port installed with QuarvexSetDevicePort */

typedef struct QvxOpenStatus {
    uint32_t Status;  /* QVX_OPEN_* */
    uint32_t Backend; /* QVX_PORT_* */
    char Path[256];   /* NUL-terminated, cut to fit */
} QvxOpenStatus;

QVX_API uint32_t QVX_CALL QuarvexLastOpenStatus(QvxOpenStatus *Out);

/* A deadline for the calling thread's following export calls: every wait
 * for an instrument (connect, reply, USB transfer) ends by then, and once it
 * has passed every open and transfer fails at once. The first fault (below)
 * ends the deadline at once: a call spoiled on the wire asks the instrument
 * nothing more. Milliseconds from now; QVX_NO_DEADLINE removes it. Also
 * clears the faults. */
#define QVX_NO_DEADLINE 0xFFFFFFFFu
QVX_API void QVX_CALL QuarvexSetCallDeadline(uint32_t Milliseconds);

/* Milliseconds left of the calling thread's deadline (0 once it passed),
 * QVX_NO_DEADLINE when none is set. The SDK cuts its own waits to it. */
QVX_API uint32_t QVX_CALL QuarvexCallTimeLeft(void);

/* What went wrong on the wire in the calling thread's export calls since
 * the last QuarvexSetCallDeadline or QuarvexTakeCallFaults, as bits; clears
 * them. The exports themselves report only their failure values. */
#define QVX_FAULT_TIMEOUT 0x01u /* a wait ended at its time-out or at the deadline */
#define QVX_FAULT_CLOSED 0x02u  /* the instrument closed the connection or vanished */
#define QVX_FAULT_REPLY 0x04u   /* a reply broke the protocol (garbage, oversized, cut short) */
#define QVX_FAULT_REFUSED 0x08u /* the instrument refused a request */
#define QVX_FAULT_SHORT 0x10u   /* a packet of the sample stream came short */
#define QVX_FAULT_OPEN 0x20u    /* a device did not open (QuarvexLastOpenStatus says why) */
QVX_API uint32_t QVX_CALL QuarvexTakeCallFaults(void);

/* The bulk packet size the driver uses with instrument qvx-<index>, from its
 * status request: 512 (high-speed link) or 64 (full speed, also when the
 * status request fails); 0 when the device does not open. Opens the device
 * twice and sends only the status request. Not an entry of the export table. */
QVX_API uint32_t QVX_CALL QuarvexPacketSize(uint32_t DeviceIndex);

#if defined(__cplusplus)
}
#endif

#endif /* QUARVEX_PORT_H */
