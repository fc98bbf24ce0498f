// The record writer behind message type 2, as the metering module starts,
// registers and stops it.
#ifndef LUMO_DATABASE_WRITER_H
#define LUMO_DATABASE_WRITER_H

#include "message_multiplexer.h"
#include "module_props.h"

namespace lumo::database {

// Starts the writer with the module's settings; 0, or 1 when it cannot run.
int WriterStart(module_props *props);
// The writer's type-2 handler, or null when none is linked in (records then
// reach only a handler registered by the host program).
message_container_handler_fn WriterHandler();
// Stops the writer after its handler was unregistered.
void WriterStop();

} // namespace lumo::database

#endif
