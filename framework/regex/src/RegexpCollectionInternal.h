/* Shared by the collection's operations and its flat-form reader. */
#ifndef LUMO_REGEXP_COLLECTION_INTERNAL_H
#define LUMO_REGEXP_COLLECTION_INTERNAL_H

#include <cstddef>

#include "RegexpCollection.h"

namespace lumo_regex {

// Copies at most room - 1 bytes of text (stopping at a NUL or after
// `available` bytes) into out and terminates it. Null text gives "".
void CopyCut(char *out, size_t room, const char *text, size_t available);

// Appends an entry with the given bad mark (counted in failed). 1, or 0 when
// the collection is missing or full or memory runs out.
int AppendEntry(RegexpCollection *collection, const char *name, size_t nameAvailable,
                const char *expression, size_t expressionAvailable, int bad);

} // namespace lumo_regex

#endif
