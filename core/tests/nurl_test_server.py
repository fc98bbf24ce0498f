#!/usr/bin/env python3
"""A small web server for the URL reader's tests, well-behaved or not.

Listens on 127.0.0.1 on an ephemeral port, prints "PORT <n>" on standard
output, and answers each request by its path (see RESPONSES). It ends when
its standard input closes, so it never outlives the test that started it.
"""
import os
import socket
import sys
import threading

HOLD_SECONDS = 30  # how long the silent cases keep a connection open


def ok(body, extra=b""):
    return (b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n" % len(body)) + extra + b"\r\n" + body


# Path -> the exact bytes sent back (the connection closes afterwards), or a
# callable taking (connection, request bytes).
RESPONSES = {
    "/nolength": b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nto the end\n",
    "/extra": b"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA",
    "/binary": ok(b"a\x00b\r\n\r\nc\xff"),
    "/http11": b"HTTP/1.1 200 OK\r\ncontent-length:  2 \r\n\r\nok",
    "/empty": ok(b""),
    "/404-with-200": b"HTTP/1.0 404 Not Found\r\nX-Count: 200\r\nContent-Length: 3\r\n\r\n200",
    "/200-in-reason": b"HTTP/1.0 500 Error 200\r\nContent-Length: 0\r\n\r\n",
    "/2000": b"HTTP/1.0 2000 OK\r\nContent-Length: 0\r\n\r\n",
    "/not-http": b"200 OK\r\n\r\n",
    "/short": b"HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n0123456789",
    "/headless": b"HTTP/1.0 200 OK\r\n",
    "/long-head": b"HTTP/1.0 200 OK\r\nX-Filler: " + b"f" * 20000 + b"\r\n\r\nbody",
    "/chunked": b"HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
    "/bad-length": b"HTTP/1.0 200 OK\r\nContent-Length: 12abc\r\n\r\n",
    "/two-lengths": b"HTTP/1.0 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc",
    "/huge-length": b"HTTP/1.0 200 OK\r\nContent-Length: 999999999999\r\n\r\n",
}


def hold(conn, first_bytes):
    """Sends first_bytes, then says nothing until the client gives up."""
    if first_bytes:
        conn.sendall(first_bytes)
    conn.settimeout(HOLD_SECONDS)
    try:
        while conn.recv(4096):
            pass
    except OSError:
        pass


def read_request(conn):
    conn.settimeout(10)
    data = b""
    while b"\r\n\r\n" not in data and len(data) < 65536:
        chunk = conn.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


def serve(conn):
    with conn:
        try:
            request = read_request(conn)
            parts = request.split(b" ")
            path = parts[1].decode("latin-1") if len(parts) > 1 else ""
            if path.startswith("/echo/"):
                # The body is the request exactly as it arrived.
                conn.sendall(ok(request))
            elif path == "/silent":
                hold(conn, b"")
            elif path == "/stall-body":
                hold(conn, b"HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabc")
            elif path in RESPONSES:
                conn.sendall(RESPONSES[path])
            else:
                conn.sendall(b"HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n")
        except OSError:
            pass


def watch_stdin():
    sys.stdin.buffer.read()
    os._exit(0)


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    threading.Thread(target=watch_stdin, daemon=True).start()
    print("PORT %d" % listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
