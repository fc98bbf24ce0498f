// The two ways LumoCrc32 computes, reachable separately by tests. Both work
// on the raw register (preset and final complement are LumoCrc32's job).
#ifndef LUMO_QUILLCRCINTERNAL_H
#define LUMO_QUILLCRCINTERNAL_H

#include <cstddef>
#include <cstdint>

namespace quill::crc {

// Slicing-by-16 tables: any length, any CPU.
__attribute__((visibility("hidden"))) uint32_t tableUpdate(uint32_t reg, const unsigned char *p, size_t len);

// Carry-less multiply folding; true when this CPU has it (x86-64 PCLMULQDQ + SSE4.1).
__attribute__((visibility("hidden"))) bool haveFolding();
// len is a multiple of 16 and at least 64; only when haveFolding().
__attribute__((visibility("hidden"))) uint32_t foldUpdate(uint32_t reg, const unsigned char *p, size_t len);

} // namespace quill::crc

#endif
