/*
 * Delivery status of one event on the metering road.
 *
 * Message handlers return nothing, so a handler that cannot deliver what it
 * was given says so here, and the sender of the event (the metering output
 * module) asks afterwards:
 *
 *   message_delivery_begin()           before the event's first message
 *   ... messages routed through the multiplexer ...
 *   message_delivery_failed()          1 when some record could not be
 *                                      delivered but may be later (bus down,
 *                                      send refused, no memory): the event
 *                                      is offered again
 *
 * A record that can never be delivered (it cannot be built into a message,
 * its subject is illegal) is reported with message_delivery_report_dropped:
 * it is counted and the event is not retried for it.
 *
 * Everything runs on the metering module's dispatch thread; the counters
 * are atomic only so that a status reader on another thread sees whole values.
 */
#ifndef VEXO_DELIVERY_STATUS_H
#define VEXO_DELIVERY_STATUS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Clears the failure mark of the event about to be sent. */
void message_delivery_begin(void);
/* A record could not be delivered now; a later attempt may succeed. */
void message_delivery_report_failure(void);
/* A record can never be delivered: counted, not retried. */
void message_delivery_report_dropped(void);
/* 1 when a failure was reported since message_delivery_begin, else 0. */
int message_delivery_failed(void);
/* Records reported as never deliverable since the process started. */
unsigned long message_delivery_dropped_count(void);
/* Failures reported since the process started. */
unsigned long message_delivery_failure_count(void);

#ifdef __cplusplus
}
#endif
#endif
