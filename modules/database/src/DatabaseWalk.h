// The breadth-first walk of one event tree into token messages.
#ifndef LUMO_DATABASE_WALK_H
#define LUMO_DATABASE_WALK_H

#include <cstdint>
#include <ctime>

#include "Quill.h"
#include "message_multiplexer.h"
#include "name_value.h"

namespace lumo::database {

// Sends one token message per visited node, starting at the root's first
// child (number 1, parent 0); a node carrying "_nolog_" is skipped with its
// subtree. Tokens: the node's properties (numbers as decimal text), "from"
// (monitorHost or "unknown") when the node has none, pollId, myId, parentId.
// Every message carries `stamp` as its TimeStamp. The token set is emptied
// after each message, its entries kept for the next. Returns the number of
// messages sent.
int WalkEvent(QUILLHANDLE event, uint16_t pollId, int from, time_t stamp, name_value_pair_container *tokens);

// A fingerprint of an event (its type and the properties of the root's
// first child), to know an event offered again from a new one.
uint64_t EventFingerprint(QUILLHANDLE event);

// Debug lines of one token message.
void DumpMessage(const message_container *message);

} // namespace lumo::database

#endif
