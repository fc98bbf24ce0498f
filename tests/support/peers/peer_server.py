#!/usr/bin/env python3
"""A small scripted web server for the HTTP monitor's tests: the peers that
misbehave on purpose (slow, silent, closing early, chunked, redirecting, 404,
large bodies) and raw fixture exchanges.

Listens on 127.0.0.1 on an ephemeral port and prints "PORT <n>" on standard
output once it accepts connections. Every request head (and SNI name, with
--tls) is appended to <root>/requests.log. Ends on SIGTERM, when its parent
process goes away, or after --lifetime seconds.

Routes (query parameters in brackets):
  /ok, /            200, a small HTML page
  /silent           [pause=ms] reads the request, then never answers (it
                    reads and discards what follows, after the pause)
  /close            closes without sending anything
  /close-in-body    promises 1000 bytes, sends 10, closes
  /slow             [delay=ms, chunks=n] 200, body sent in pieces with pauses
  /think            [delay=ms] waits, then answers as /ok
  /drip             [delay=ms] 200 promising 1000000 bytes, then one byte
                    per delay (at most DRIP_LIMIT seconds, then closes)
  /endless          200 without a length, a body as fast as the client takes
                    it (at most DRIP_LIMIT seconds, then closes)
  /cookies          [count=n, hops=h] n Set-Cookie headers of new names
                    (c<i>, a counter across requests), then a 302 to itself
                    with hops-1, or at hops 0 the /ok page
  /chunked          200 with Transfer-Encoding: chunked
  /redirect         [to=/ok, code=302] a redirect
  /404              404 Not Found
  /large            [size=bytes] 200 with a body of that size
  /raw/<name>       the bytes of <root>/<name> as they are, then closes
  any other path    404
A CONNECT request gets "HTTP/1.0 200" and then one header line every
200 ms that never ends the header block (at most DRIP_LIMIT seconds).
With --mode silent the server accepts connections and never reads or
writes (a peer that never completes a TLS handshake).
"""
import argparse
import os
import signal
import socket
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

HEAD_LIMIT = 65536
IO_TIMEOUT = 30
DRIP_LIMIT = 20


def page(status, reason, body, headers=(), content_type="text/html"):
    lines = ["HTTP/1.1 %d %s" % (status, reason),
             "Content-Type: %s" % content_type,
             "Content-Length: %d" % len(body),
             "Connection: close"]
    lines.extend(headers)
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


def pattern(size):
    line = b"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ\n"
    return (line * (size // len(line) + 1))[:size]


class Handler(socketserver.BaseRequestHandler):
    def setup(self):
        self.request.settimeout(IO_TIMEOUT)

    def log(self, text):
        with self.server.log_lock:
            with open(self.server.log_path, "ab") as log:
                log.write(text)

    def read_head(self):
        data = b""
        while b"\r\n\r\n" not in data and len(data) < HEAD_LIMIT:
            chunk = self.request.recv(4096)
            if not chunk:
                break
            data += chunk
        head, _, rest = data.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length" and value.strip().isdigit():
                length = min(int(value.strip()), HEAD_LIMIT)
        while len(rest) < length:
            chunk = self.request.recv(4096)
            if not chunk:
                break
            rest += chunk
        return head, rest

    def handle(self):
        if self.server.mode == "silent":
            self.hold()
            return
        try:
            head, body = self.read_head()
        except (OSError, ssl.SSLError):
            return
        if not head:
            return
        sni = getattr(self.request, "lumo_sni", None)
        record = b"----\n"
        if sni is not None:
            record += b"SNI " + sni.encode("latin-1", "replace") + b"\n"
        self.log(record + head + b"\r\n\r\n" + body + b"\n")
        parts = head.split(b"\r\n")[0].split(b" ")
        if parts[0] == b"CONNECT":
            try:
                self.drip(b"HTTP/1.0 200 Connection established\r\n", b"X-Wait: 1\r\n", 0.2)
            except (OSError, ssl.SSLError):
                pass
            return
        target = parts[1].decode("latin-1") if len(parts) > 1 else "/"
        url = urllib.parse.urlsplit(target)
        query = dict(urllib.parse.parse_qsl(url.query))
        try:
            self.route(url.path, query)
        except (OSError, ssl.SSLError):
            pass

    def hold(self):
        # Never answer; end when the client goes away or time runs out.
        deadline = time.monotonic() + IO_TIMEOUT * 2
        self.request.settimeout(0.5)
        while time.monotonic() < deadline:
            try:
                if self.server.mode == "silent":
                    time.sleep(0.2)
                    self.request.getpeername()
                    continue
                if not self.request.recv(4096):
                    return
            except socket.timeout:
                continue
            except OSError:
                return

    def drip(self, head, piece, delay):
        # `head`, then `piece` every `delay` seconds until the client goes
        # away or DRIP_LIMIT passes.
        self.request.sendall(head)
        end = time.monotonic() + DRIP_LIMIT
        while time.monotonic() < end:
            if delay > 0:
                time.sleep(delay)
            self.request.sendall(piece)

    def route(self, path, query):
        send = self.request.sendall
        if path in ("/", "/ok"):
            send(page(200, "OK", b"<html><body>ok</body></html>\n"))
        elif path == "/silent":
            time.sleep(int(query.get("pause", "0")) / 1000.0)
            self.hold()
        elif path == "/close":
            return
        elif path == "/close-in-body":
            send(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n0123456789")
        elif path == "/slow":
            delay = int(query.get("delay", "200")) / 1000.0
            chunks = int(query.get("chunks", "10"))
            send(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n"
                 b"Connection: close\r\n\r\n" % (chunks * 10))
            for _ in range(chunks):
                time.sleep(delay)
                send(b"slow-data\n")
        elif path == "/think":
            time.sleep(int(query.get("delay", "1000")) / 1000.0)
            send(page(200, "OK", b"<html><body>ok</body></html>\n"))
        elif path == "/drip":
            self.drip(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1000000\r\n"
                      b"Connection: close\r\n\r\n", b"x", int(query.get("delay", "200")) / 1000.0)
        elif path == "/endless":
            self.drip(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n",
                      pattern(65536), 0)
        elif path == "/cookies":
            count = int(query.get("count", "100"))
            hops = int(query.get("hops", "0"))
            with self.server.log_lock:
                first = self.server.cookie_counter
                self.server.cookie_counter += count
            cookies = ["Set-Cookie: c%d=v%d; path=/" % (n, n) for n in range(first, first + count)]
            if hops > 0:
                send(page(302, "Found", b"moved\n",
                          headers=cookies + ["Location: /cookies?count=%d&hops=%d" % (count, hops - 1)]))
            else:
                send(page(200, "OK", b"<html><body>ok</body></html>\n", headers=cookies))
        elif path == "/chunked":
            send(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n"
                 b"Connection: close\r\n\r\n"
                 b"7\r\n<html>\n\r\n"
                 b"1a;ext=1\r\n<body>chunked body</body>\n\r\n"
                 b"8\r\n</html>\n\r\n"
                 b"0\r\n\r\n")
        elif path == "/redirect":
            code = int(query.get("code", "302"))
            to = query.get("to", "/ok")
            send(page(code, "Found" if code == 302 else "Moved", b"moved\n",
                      headers=["Location: %s" % to]))
        elif path == "/404":
            send(page(404, "Not Found", b"<html><body>not found</body></html>\n"))
        elif path == "/large":
            size = int(query.get("size", str(1024 * 1024)))
            send(page(200, "OK", pattern(size), content_type="text/plain"))
        elif path.startswith("/raw/"):
            name = path[len("/raw/"):]
            if not name or "/" in name or name.startswith("."):
                send(page(400, "Bad Request", b"bad fixture name\n"))
                return
            with open(os.path.join(self.server.root, name), "rb") as fixture:
                send(fixture.read())
        else:
            send(page(404, "Not Found", b"no such route\n"))


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, args):
        super().__init__(("127.0.0.1", 0), Handler)
        self.root = args.root
        self.mode = args.mode
        self.log_path = os.path.join(args.root, "requests.log")
        self.log_lock = threading.Lock()
        self.cookie_counter = 0
        self.tls = None
        if args.tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(args.tls[0], args.tls[1])

            def remember_name(connection, name, _context):
                connection.lumo_sni = name or ""
            context.sni_callback = remember_name
            self.tls = context

    def get_request(self):
        connection, address = super().get_request()
        if self.tls is None or self.mode == "silent":
            return connection, address
        connection.settimeout(IO_TIMEOUT)
        wrapped = self.tls.wrap_socket(connection, server_side=True, do_handshake_on_connect=False)
        return wrapped, address

    def finish_request(self, request, client_address):
        if isinstance(request, ssl.SSLSocket):
            try:
                request.do_handshake()
            except (OSError, ssl.SSLError):
                return
            if not hasattr(request, "lumo_sni"):
                request.lumo_sni = ""
        super().finish_request(request, client_address)


def watch_parent(parent, lifetime):
    end = time.monotonic() + lifetime
    while time.monotonic() < end and os.getppid() == parent:
        time.sleep(0.5)
    os._exit(0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--mode", choices=["routes", "silent"], default="routes")
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    parser.add_argument("--lifetime", type=float, default=900)
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    server = Server(args)
    threading.Thread(target=watch_parent, args=(os.getppid(), args.lifetime), daemon=True).start()
    sys.stdout.write("PORT %d\n" % server.server_address[1])
    sys.stdout.flush()
    server.serve_forever(poll_interval=0.2)


if __name__ == "__main__":
    main()
