/* Pelorin: what the calling thread's last sdGetData call saw when it polled
 * the capture state. sdGetData tells the application only whether it read
 * records; an application that labels its captures (triggered or forced) or
 * tells a silent instrument from a waiting one reads this afterwards instead
 * of polling the instrument a second time. Not an entry of the export table.
 */
#ifndef PELORIN_POLL_H
#define PELORIN_POLL_H

#include "pelorin.h"

#if defined(__cplusplus)
extern "C" {
#endif

typedef struct SdPollReport {
    uint32_t DeviceIndex;    /* the instrument that was polled */
    uint32_t CaptureAddress; /* as the poll delivered it; 0 when the device did not answer */
    uint16_t Polled;         /* 1: the call polled; 0: it returned before (bad arguments, no driver) */
    uint16_t Answered;       /* 1: the driver delivered the state; 0: the device did not open */
    uint16_t CaptureState;   /* the poll's state: 0 waiting, 1 under way, other values complete */
    uint16_t Forced;         /* 1: the call forced the trigger (auto sweep, fourth idle poll on) */
} SdPollReport;

/* Copies the calling thread's report of its last sdGetData call to *Report
 * and returns its Polled field; 0 with a cleared report before any call on
 * this thread, 0 when Report is NULL. */
PLR_API uint16_t QVX_CALL sdLastPoll(SdPollReport *Report);

#if defined(__cplusplus)
}
#endif

#endif /* PELORIN_POLL_H */
