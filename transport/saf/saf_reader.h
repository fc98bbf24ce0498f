// Reader steps; the caller holds the queue lock and has checked the reader.
#ifndef LUMOSAF_READER_H
#define LUMOSAF_READER_H

#include "saf_queue.h"

namespace saf {

// Finds the reader's next item that it has not acknowledged, copies it out,
// remembers it as handed out and moves the reader past it. Null when there is
// nothing up to the writer. Damaged bytes are skipped.
qData *takeNext(Queue &q, int readerNum);

// Clears the reader's bit in the item it was handed last (when the item is
// still in the file; every bit once no registered reader is owed it) and
// frees the copy. False when no item is outstanding.
bool acknowledge(Queue &q, int readerNum);

// A new reader is handed every item in the ring (from offset 0 up to the
// writer, and after a wrap also those behind the writer): set its bit in
// those items, so they are kept for it across a crash.
void keepItemsForNewReader(Queue &q, int readerNum);

// Gives the recovered items' bits of old reader b to reader newOf[b] (none
// for -1), and owes them to the readers in owedToAll as well.
void renumberRecovered(Queue &q, const std::array<int, SAF_MAX_READERS> &newOf, uint32_t owedToAll);

// Lets go of the reader's outstanding item, if any.
void freeItem(Reader &reader);

}  // namespace saf

#endif
