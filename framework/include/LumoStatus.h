/*
 * Status ("watch") events posted by the framework into the monitor's own
 * queue: "Out of memory." and the like.
 */
#ifndef LUMO_STATUS_H
#define LUMO_STATUS_H

#ifdef __cplusplus
extern "C" {
#endif

/*
 * post_status_event - queues one status event with `summary` (plain text,
 * never a format), `severity` (0 running, 2 configuration changed, 4 failure,
 * 5 going down) and `service` (for example "VDX").
 * Returns 1 when the event was handed on, 0 when it could not be.
 *
 * The bridge link provides the real implementation. Until it is linked in, a
 * weak default only writes the summary to the message log (Information), so
 * code and tests that never start a bridge link still link and run.
 */
int post_status_event(const char *summary, int severity, const char *service);

#ifdef __cplusplus
}
#endif
#endif
