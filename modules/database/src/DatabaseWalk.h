// The breadth-first walk of one event tree into token messages.
#ifndef LUMO_DATABASE_WALK_H
#define LUMO_DATABASE_WALK_H

#include <cstdint>

#include "Quill.h"
#include "message_multiplexer.h"
#include "name_value.h"

namespace lumo::database {

// Sends one token message per visited node, starting at the root's first
// child (number 1, parent 0); a node carrying "_nolog_" is skipped with its
// subtree. Tokens: the node's properties (numbers as decimal text), "from"
// (monitorHost or "unknown") when the node has none, pollId, myId, parentId.
// The token set is emptied after each message. Returns the number of
// messages sent.
int WalkEvent(QUILLHANDLE event, uint16_t pollId, int from, name_value_pair_container *tokens);

// Debug lines of one token message.
void DumpMessage(const message_container *message);

} // namespace lumo::database

#endif
