/*
 * Base64 (alphabet A-Z a-z 0-9 + /, padding "=") for the monitors.
 *
 * Two decoders live here on purpose:
 *   - base64Decode keeps the historical text behaviour (short texts such as
 *     profile fields): it skips anything outside the alphabet, gives at most
 *     255 bytes and cuts the result at its first zero byte.
 *   - lumo_base64_decode is for binary data (authentication messages, any
 *     bytes): it returns every byte with its length and refuses stray
 *     characters instead of skipping them.
 * None of these keep state; all are safe from any thread.
 */
#ifndef LUMO_BASE64_H
#define LUMO_BASE64_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * base64Encode - writes the Base64 form of the bytes of the NUL-terminated
 * `text` into `out`, followed by a NUL. An empty (or null) text gives "".
 * `out` must hold 4 characters for every started group of 3 bytes, plus 1
 * (for n bytes: (n + 2) / 3 * 4 + 1).
 */
void base64Encode(const char *text, char *out);

/*
 * base64Decode - decodes a Base64 text into a new NUL-terminated text.
 * Characters outside the alphabet are skipped (line breaks change nothing);
 * the first "=" ends the input. Left over after the last group of 4: 1
 * character is malformed; 2 or 3 give 1 or 2 more bytes when the input ended
 * at "=", and are malformed when it ended without one.
 * Returns the decoded bytes up to the first zero byte, as a malloc'd text the
 * caller frees; null for no text, a malformed text, more than 255 decoded
 * bytes, or when memory runs out.
 */
char *base64Decode(const char *text);

/*
 * lumo_base64_decode - decodes `len` bytes of Base64 text into bytes.
 *   text     the Base64 text (need not be NUL-terminated)
 *   len      number of characters of `text` to decode
 *   out      receives a malloc'd buffer of the decoded bytes (the caller frees
 *            it); a zero byte follows the last decoded byte, not counted
 *   out_len  receives the number of decoded bytes (zero bytes included)
 * Blanks, TABs, CRs and LFs are skipped; "=" ends the data and only "=" and
 * such white space may follow it. The same left-over rules as base64Decode
 * apply. No size limit beyond memory.
 * Returns 0 on success; -1 (outputs untouched) for a null argument, any other
 * character outside the alphabet, a malformed ending, or when memory runs out.
 */
int lumo_base64_decode(const char *text, size_t len, unsigned char **out, size_t *out_len);

/*
 * base64EncodeBuffer - Base64 of a byte buffer with explicit lengths.
 *   in, in_len      the bytes (in may be null when in_len is 0)
 *   out, out_size   the output area (out may be null when out_size is 0)
 *   encoded_len     receives the encoded length, 4 per started group of 3
 *                   (may be null)
 * A NUL is added after the encoded text when there is room for it.
 * Returns 0; -7 when `in` is null with a non-zero length; -3 when out_size is
 * smaller than the encoded length (nothing written, *encoded_len still set,
 * so a call with out_size 0 asks for the size).
 */
int base64EncodeBuffer(const unsigned char *in, size_t in_len, char *out, size_t out_size,
                       size_t *encoded_len);

/*
 * base64DecodeLine - decodes one line of Base64 into `buffer` (size bytes).
 * A leading "+ " is skipped; decoding stops at a CR, an LF, a "=" or the end
 * of the text. Left over: 1 character is an error, 2 or 3 give 1 or 2 bytes.
 * Returns the number of bytes written, or -1 for a null argument, a character
 * outside the alphabet, or when the buffer is too small.
 */
int base64DecodeLine(const char *line, unsigned char *buffer, int size);

#ifdef __cplusplus
}
#endif
#endif
