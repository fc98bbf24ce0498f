// No bus writer is linked into this build: records go to whatever handler of
// type 2 the host program registers. The bus writer replaces these three
// functions with its start, handler and stop; its handler reports a record
// it could not send with message_delivery_report_failure (the event is then
// offered again) and one it can never send with
// message_delivery_report_dropped.
#include "DatabaseWriter.h"

namespace lumo::database {

int WriterStart(module_props *) { return 0; }

message_container_handler_fn WriterHandler() { return nullptr; }

void WriterStop() {}

} // namespace lumo::database
