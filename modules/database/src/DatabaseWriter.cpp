// The bus writer behind message type 2. Handlers return nothing, so this
// wrapper turns the writer's counters into the event's delivery status: a
// record the bus refused or could not take now is a failure (the module's
// send fails and the bridge offers the event again); a record that can never
// be built or given a legal subject is reported dropped (counted, not retried).
#include "DatabaseWriter.h"

#include "delivery_status.h"
#include "rv_writer.h"

namespace lumo::database {

namespace {

void HandleRecord(message_container *message)
{
    const int badSubjects = RVWriter_get_bad_subject_count();
    const int buildFailures = RVWriter_get_build_failure_count();
    (void)RVWriter_take_send_failures(); // only this record's failures count
    RVWriter_handle_ipdr_write_message(message);
    if (RVWriter_take_send_failures() > 0)
        message_delivery_report_failure();
    const int dropped = (RVWriter_get_bad_subject_count() - badSubjects) +
                        (RVWriter_get_build_failure_count() - buildFailures);
    for (int i = 0; i < dropped; ++i)
        message_delivery_report_dropped();
}

} // namespace

int WriterStart(module_props *props) { return initialiseRVWriter_no_context(props) != 0 ? 1 : 0; }

message_container_handler_fn WriterHandler() { return HandleRecord; }

void WriterBeginEvent() { RVWriter_begin_batch(); }

void WriterEndEvent()
{
    if (RVWriter_end_batch() != 0)
        message_delivery_report_failure();
}

void WriterStop() { finaliseRVWriter(); }

} // namespace lumo::database
