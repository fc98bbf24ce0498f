// The record writer behind message type 2, as the metering module starts,
// registers and stops it.
#ifndef LUMO_DATABASE_WRITER_H
#define LUMO_DATABASE_WRITER_H

#include "message_multiplexer.h"
#include "module_props.h"

namespace lumo::database {

// Starts the writer with the module's settings (Name, TibRv.Service,
// TibRv.Network, TibRv.Daemon); 0, or 1 when it cannot run.
int WriterStart(module_props *props);
// The writer's type-2 handler: publishes each record on the bus and reports
// records not sent (failure) or never sendable (dropped) for the event.
message_container_handler_fn WriterHandler();
// Around the records of one event: they are published without waiting and
// confirmed once at the end; a confirmation that does not come fails the
// event (the bridge offers it again).
void WriterBeginEvent();
void WriterEndEvent();
// Stops the writer after its handler was unregistered.
void WriterStop();

} // namespace lumo::database

#endif
