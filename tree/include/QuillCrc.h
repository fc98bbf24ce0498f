/*
 * CRC-32 used by the serialised tree trailer and the transport frame checksum.
 *
 * The IEEE polynomial in reflected form (0xEDB88320), register preset to all
 * ones and the result complemented: the same value zlib's crc32() gives.
 */
#ifndef LUMO_QUILLCRC_H
#define LUMO_QUILLCRC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * LumoCrc32 - checksum of len bytes at data, continuing from crc.
 *   crc   0 to start; the previous result to continue over more bytes
 *         (LumoCrc32(LumoCrc32(0, a, n), b, m) equals the CRC of a then b).
 *   data  may be null only when len is 0.
 * Returns the CRC-32 of all bytes seen so far. Thread-safe, no allocation.
 */
uint32_t LumoCrc32(uint32_t crc, const void *data, size_t len);

#ifdef __cplusplus
}
#endif
#endif
