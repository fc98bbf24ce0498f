#!/usr/bin/env python3
"""Prints the metering messages published through libtibrv, as a subscriber sees them.

Usage: tibrv_listen.py HOST:PORT [SUBJECT [COUNT]]
  SUBJECT  NATS subject pattern (default "quellix.>")
  COUNT    stop after this many messages (default: run until interrupted)

Prints "ready" once subscribed, then per message one line:
  <subject> <name>[<id>]=<value> ...
Strings are shown with Python's repr, integers in decimal, floats with repr.
The wire form is the one documented in ext/tibrv/include/tibrv.h.
A server that cannot be reached is one line on standard error and status 1.
"""
import socket
import struct
import sys


def decode(payload):
    if payload[:4] != b"TRV1":
        raise ValueError("not a libtibrv message")
    (count,) = struct.unpack_from(">H", payload, 4)
    pos, fields = 6, []
    for _ in range(count):
        (name_len,) = struct.unpack_from(">H", payload, pos)
        pos += 2
        name = payload[pos:pos + name_len].decode("utf-8", "replace")
        pos += name_len
        field_id, kind = struct.unpack_from(">HB", payload, pos)
        pos += 3
        if kind == 1:
            (size,) = struct.unpack_from(">I", payload, pos)
            value = payload[pos + 4:pos + 4 + size].decode("utf-8", "replace")
            pos += 4 + size
        elif kind == 2:
            (value,) = struct.unpack_from(">i", payload, pos)
            pos += 4
        elif kind == 3:
            (value,) = struct.unpack_from(">f", payload, pos)
            pos += 4
        else:
            raise ValueError("unknown field type %d" % kind)
        fields.append((name, field_id, value))
    if pos != len(payload):
        raise ValueError("bytes left over")
    return fields


USAGE = "usage: tibrv_listen.py HOST:PORT [SUBJECT [COUNT]]"


def arguments(argv):
    """(host, port, subject, count), or None when the command line is not
    of the usage form."""
    if not 2 <= len(argv) <= 4 or ":" not in argv[1]:
        return None
    host, port = argv[1].rsplit(":", 1)
    subject = argv[2] if len(argv) > 2 else "quellix.>"
    if not host or not port.isdigit() or not subject or (len(argv) > 3 and not argv[3].isdigit()):
        return None
    return host, int(port), subject, int(argv[3]) if len(argv) > 3 else -1


def subscribe(host, port, subject):
    """The socket and its reader once the server confirmed the subscription."""
    sock = socket.create_connection((host, port), timeout=30)
    reader = sock.makefile("rb")
    if not reader.readline().startswith(b"INFO"):
        sock.close()
        raise ConnectionError("no bus server answers there")
    sock.sendall(b'CONNECT {"verbose":false,"pedantic":false}\r\nSUB %s 1\r\nPING\r\n'
                 % subject.encode())
    while True:
        line = reader.readline()
        if not line:
            sock.close()
            raise ConnectionError("the server closed the connection")
        if line.strip() == b"PONG":
            return sock, reader


def main():
    parsed = arguments(sys.argv)
    if parsed is None:
        print(USAGE, file=sys.stderr)
        return 2
    host, port, subject, count = parsed
    try:
        sock, reader = subscribe(host, port, subject)
    except (OSError, ConnectionError) as error:
        print("tibrv_listen.py: cannot subscribe at %s:%d - %s" % (host, port, error.strerror or error),
              file=sys.stderr)
        return 1
    # The time-out bounds connecting and subscribing only: a quiet bus is
    # normal, and the tool runs until interrupted or COUNT messages came.
    sock.settimeout(None)
    print("ready", flush=True)
    while count != 0:
        line = reader.readline()
        if not line:
            break
        parts = line.split()
        if parts[:1] == [b"PING"]:
            sock.sendall(b"PONG\r\n")
            continue
        if parts[:1] != [b"MSG"]:
            continue
        payload = reader.read(int(parts[-1]) + 2)[:-2]
        shown = ["%s[%d]=%r" % field for field in decode(payload)]
        print(parts[1].decode(), " ".join(shown), flush=True)
        count -= 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
