/*
 * Socket reads and writes that report their failure as a result element.
 *
 * For a test that speaks a line protocol over a TCPsocket (plain or SSL, as
 * the record's read and write slots say) and reports into its element list:
 * a failed read or write leaves the reason in the element "message", which
 * the forwarding then carries as the poll's message.
 */
#ifndef LUMO_SOCKET_ELEMENTS_H
#define LUMO_SOCKET_ELEMENTS_H

#include "List.h"
#include "LumoSocket.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * socketReadElement - reads one line through the socket's read slot
 * (socketReadChecked). On failure (a result of 0 or below) the element
 * "message" of *elements is set, replacing an earlier one, to "Timed out
 * waiting to read" (-2) or "Connection closed unexpectedly" (0: the peer
 * closed; -1: an error). A null `elements` only reads.
 * Returns the read's result: the bytes taken for the line (its end removed
 * in buffer), 0, -1 (errno) or -2 (time-out).
 */
int socketReadElement(TCPsocket *sock, char *buffer, int size, List *elements);

/*
 * socketWriteElement - writes `length` bytes through the socket's write slot
 * (socketWriteChecked). On failure the element "message" is set, replacing
 * an earlier one, to "Timedout waiting to write" (-2) or "Connection closed
 * unexpectedly" (-1). A null `elements` only writes.
 * Returns 0 when everything was sent, -1 (errno) or -2 (time-out).
 */
int socketWriteElement(TCPsocket *sock, const char *data, int length, List *elements);

#ifdef __cplusplus
}
#endif
#endif
