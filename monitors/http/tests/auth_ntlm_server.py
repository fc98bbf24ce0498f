#!/usr/bin/env python3
"""A scripted NTLM server for the authentication tests.

Listens on 127.0.0.1 (ephemeral port), prints "PORT <n>" once it accepts,
and answers HTTP/1.1 keep-alive requests: a request without credentials gets
a bare NTLM challenge, a type-1 message gets a type-2 challenge, and a type-3
message is checked against the configured user, domain and password with
this file's own DES, MD4 and HMAC-MD5 (an implementation independent of the
one under test); 200 when it is right. Every verdict is appended to the log
file ("OK ..." or "FAIL <reason>"), never a password.

Modes: v1 (plain NTLMv1 responses), v1ess (the type-2 message echoes
extended session security), v2 (NTLMv2 with target information), v2-noti
(NTLMv2, no target information announced).
Legs: "server" (401 / WWW-Authenticate) or "proxy,server" (407 /
Proxy-Authenticate first, then the server on the same connection).

Ends on SIGTERM, when its parent goes away, or after --lifetime seconds.
"""
import argparse
import base64
import binascii
import hashlib
import hmac
import os
import signal
import socket
import socketserver
import struct
import sys
import threading
import time

# ---- DES (FIPS 46-3) ----

PC1 = [57, 49, 41, 33, 25, 17, 9, 1, 58, 50, 42, 34, 26, 18, 10, 2, 59, 51, 43, 35, 27, 19, 11, 3,
       60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7, 62, 54, 46, 38, 30, 22, 14, 6, 61, 53, 45, 37,
       29, 21, 13, 5, 28, 20, 12, 4]
PC2 = [14, 17, 11, 24, 1, 5, 3, 28, 15, 6, 21, 10, 23, 19, 12, 4, 26, 8, 16, 7, 27, 20, 13, 2, 41,
       52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32]
SHIFTS = [1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1]
IP = [58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4, 62, 54, 46, 38, 30, 22, 14, 6,
      64, 56, 48, 40, 32, 24, 16, 8, 57, 49, 41, 33, 25, 17, 9, 1, 59, 51, 43, 35, 27, 19, 11, 3,
      61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7]
FP = [40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31, 38, 6, 46, 14, 54, 22, 62, 30,
      37, 5, 45, 13, 53, 21, 61, 29, 36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
      34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9, 49, 17, 57, 25]
E = [32, 1, 2, 3, 4, 5, 4, 5, 6, 7, 8, 9, 8, 9, 10, 11, 12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18,
     19, 20, 21, 20, 21, 22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1]
P = [16, 7, 20, 21, 29, 12, 28, 17, 1, 15, 23, 26, 5, 18, 31, 10, 2, 8, 24, 14, 32, 27, 3, 9, 19,
     13, 30, 6, 22, 11, 4, 25]
SBOX = [
    [14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7, 0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11,
     9, 5, 3, 8, 4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0, 15, 12, 8, 2, 4, 9, 1, 7, 5,
     11, 3, 14, 10, 0, 6, 13],
    [15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10, 3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10,
     6, 9, 11, 5, 0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15, 13, 8, 10, 1, 3, 15, 4, 2,
     11, 6, 7, 12, 0, 5, 14, 9],
    [10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8, 13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12,
     11, 15, 1, 13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7, 1, 10, 13, 0, 6, 9, 8, 7, 4,
     15, 14, 3, 11, 5, 2, 12],
    [7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15, 13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1,
     10, 14, 9, 10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4, 3, 15, 0, 6, 10, 1, 13, 8, 9,
     4, 5, 11, 12, 7, 2, 14],
    [2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9, 14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10,
     3, 9, 8, 6, 4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14, 11, 8, 12, 7, 1, 14, 2, 13,
     6, 15, 0, 9, 10, 4, 5, 3],
    [12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11, 10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14,
     0, 11, 3, 8, 9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6, 4, 3, 2, 12, 9, 5, 15, 10,
     11, 14, 1, 7, 6, 0, 8, 13],
    [4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1, 13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12,
     2, 15, 8, 6, 1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2, 6, 11, 13, 8, 1, 4, 10, 7,
     9, 5, 0, 15, 14, 2, 3, 12],
    [13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7, 1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11,
     0, 14, 9, 2, 7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8, 2, 1, 14, 7, 4, 10, 8, 13,
     15, 12, 9, 0, 3, 5, 6, 11],
]


def _permute(value, table, width):
    out = 0
    for position in table:
        out = (out << 1) | ((value >> (width - position)) & 1)
    return out


def des_encrypt(key8, block8):
    key = int.from_bytes(key8, "big")
    cd = _permute(key, PC1, 64)
    c, d = cd >> 28, cd & 0xFFFFFFF
    subkeys = []
    for shift in SHIFTS:
        c = ((c << shift) | (c >> (28 - shift))) & 0xFFFFFFF
        d = ((d << shift) | (d >> (28 - shift))) & 0xFFFFFFF
        subkeys.append(_permute((c << 28) | d, PC2, 56))
    block = _permute(int.from_bytes(block8, "big"), IP, 64)
    left, right = block >> 32, block & 0xFFFFFFFF
    for subkey in subkeys:
        x = _permute(right, E, 32) ^ subkey
        s = 0
        for i in range(8):
            six = (x >> (42 - 6 * i)) & 0x3F
            row = ((six >> 4) & 2) | (six & 1)
            s = (s << 4) | SBOX[i][row * 16 + ((six >> 1) & 0xF)]
        left, right = right, left ^ _permute(s, P, 32)
    return _permute((right << 32) | left, FP, 64).to_bytes(8, "big")


def des7(key7, block8):
    """DES with a 7-byte key spread over 8 bytes (parity bits are ignored by DES)."""
    k = int.from_bytes(key7, "big")
    key8 = bytes(((k >> (49 - 7 * i)) & 0x7F) << 1 for i in range(8))
    return des_encrypt(key8, block8)


# ---- MD4 (RFC 1320) ----

def md4(data):
    def rotl(x, n):
        return ((x << n) | (x >> (32 - n))) & 0xFFFFFFFF

    message = bytes(data) + b"\x80"
    message += b"\x00" * ((56 - len(message) % 64) % 64)
    message += struct.pack("<Q", (len(data) * 8) & 0xFFFFFFFFFFFFFFFF)
    h = [0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476]
    for offset in range(0, len(message), 64):
        x = struct.unpack("<16I", message[offset:offset + 64])
        a, b, c, d = h
        for i in range(16):
            k, s = i, [3, 7, 11, 19][i % 4]
            a, b, c, d = d, rotl((a + ((b & c) | (~b & d)) + x[k]) & 0xFFFFFFFF, s), b, c
        for i in range(16):
            k, s = [0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15][i], [3, 5, 9, 13][i % 4]
            f = (b & c) | (b & d) | (c & d)
            a, b, c, d = d, rotl((a + f + x[k] + 0x5A827999) & 0xFFFFFFFF, s), b, c
        for i in range(16):
            k, s = [0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15][i], [3, 9, 11, 15][i % 4]
            a, b, c, d = d, rotl((a + (b ^ c ^ d) + x[k] + 0x6ED9EBA1) & 0xFFFFFFFF, s), b, c
        h = [(v + w) & 0xFFFFFFFF for v, w in zip(h, (a, b, c, d))]
    return struct.pack("<4I", *h)


# ---- NTLM (the published rules) ----

def utf16(text):
    return text.encode("utf-16-le")


def lm_hash(password):
    key = password.upper().encode("latin-1")[:14].ljust(14, b"\x00")
    return des7(key[:7], b"KGS!@#$%") + des7(key[7:], b"KGS!@#$%")


def nt_hash(password):
    return md4(utf16(password))


def calc_response(hash16, challenge):
    keys = hash16 + b"\x00" * 5
    return b"".join(des7(keys[i:i + 7], challenge) for i in (0, 7, 14))


def hmac_md5(key, data):
    return hmac.new(key, data, hashlib.md5).digest()


def ntowf_v2(password, user, domain_utf16):
    return hmac_md5(nt_hash(password), utf16(user.upper()) + domain_utf16)


def self_test():
    """Refuses to start when this file's primitives disagree with published values."""
    checks = [
        (des_encrypt(bytes.fromhex("133457799BBCDFF1"), bytes.fromhex("0123456789ABCDEF")).hex(),
         "85e813540f0ab405"),
        (md4(b"").hex(), "31d6cfe0d16ae931b73c59d7e0c089c0"),
        (md4(b"abc").hex(), "a448017aaf21d8525fc10ae87aa6729d"),
        (md4(b"message digest").hex(), "d9130a8164549fe818874806e1c7014b"),
        (lm_hash("Password").hex(), "e52cac67419a9a224a3b108f3fa6cb6d"),
        (nt_hash("Password").hex(), "a4f49c406510bdcab6824ee7c30fd852"),
        (calc_response(nt_hash("Password"), bytes.fromhex("0123456789abcdef")).hex(),
         "67c43011f30298a2ad35ece64f16331c44bdbed927841f94"),
        (ntowf_v2("Password", "User", utf16("Domain")).hex(), "0c868a403bfd7a93a3001ef22ef02e3f"),
    ]
    for got, want in checks:
        if got != want:
            sys.stderr.write("self-test failed: %s != %s\n" % (got, want))
            sys.exit(3)


# ---- messages ----

SIGNATURE = b"NTLMSSP\x00"
FLAG_UNICODE = 0x00000001
FLAG_REQUEST_TARGET = 0x00000004
FLAG_NTLM = 0x00000200
FLAG_ALWAYS_SIGN = 0x00008000
FLAG_TARGET_TYPE_DOMAIN = 0x00010000
FLAG_ESS = 0x00080000
FLAG_TARGET_INFO = 0x00800000
FLAG_128 = 0x20000000
FLAG_56 = 0x80000000
TYPE1_FLAGS = 0xA008B207


def av_pair(pair_id, value):
    return struct.pack("<HH", pair_id, len(value)) + value


def target_info():
    # Enough pairs to push the type-2 message past 255 bytes: the client's
    # base64 decoding must be binary-capable.
    return (av_pair(2, utf16("DOMAIN")) + av_pair(1, utf16("SERVER")) +
            av_pair(4, utf16("domain.test.example")) +
            av_pair(3, utf16("server.domain.test.example")) +
            av_pair(5, utf16("domain.test.example")) +
            av_pair(6, struct.pack("<I", 0)) +
            av_pair(7, struct.pack("<Q", int((time.time() + 11644473600) * 10000000))) +
            av_pair(0, b""))


def security_buffer(message, offset):
    length, _, where = struct.unpack_from("<HHI", message, offset)
    if where + length > len(message):
        raise ValueError("security buffer at %d outside the message" % offset)
    return message[where:where + length]


class Settings:
    mode = "v2"
    legs = ["server"]
    user = "ops"
    domain = "CORP"
    password = ""
    type1_domain = None
    log = None
    close_first = False


def log(line):
    with open(Settings.log, "a") as f:
        f.write(line + "\n")


def build_type2(challenge, info):
    flags = (FLAG_UNICODE | FLAG_REQUEST_TARGET | FLAG_NTLM | FLAG_ALWAYS_SIGN |
             FLAG_TARGET_TYPE_DOMAIN | FLAG_128 | FLAG_56)
    if Settings.mode != "v1":
        flags |= FLAG_ESS
    if info is not None:
        flags |= FLAG_TARGET_INFO
    name = utf16("DOMAIN")
    header = 56
    info = info or b""
    message = SIGNATURE + struct.pack("<I", 2)
    message += struct.pack("<HHI", len(name), len(name), header)
    message += struct.pack("<I", flags) + challenge + b"\x00" * 8
    message += struct.pack("<HHI", len(info), len(info), header + len(name))
    message += b"\x06\x01\xb1\x1d\x00\x00\x00\x0f"  # version
    return message + name + info


def check_type1(message):
    if message[:8] != SIGNATURE or struct.unpack_from("<I", message, 8)[0] != 1:
        return "type-1: bad signature or type"
    if struct.unpack_from("<I", message, 12)[0] != TYPE1_FLAGS:
        return "type-1: flags %08x" % struct.unpack_from("<I", message, 12)[0]
    domain = security_buffer(message, 16).decode("latin-1")
    workstation = security_buffer(message, 24).decode("latin-1")
    if Settings.type1_domain is not None and domain != Settings.type1_domain:
        return "type-1: domain %r" % domain
    if workstation != socket.gethostname()[:512]:
        return "type-1: workstation %r" % workstation
    return None


def check_type3(message, challenge, info):
    """None when the type-3 message answers the challenge correctly."""
    if message[:8] != SIGNATURE or struct.unpack_from("<I", message, 8)[0] != 3:
        return "type-3: bad signature or type"
    if len(message) > 512:
        return "type-3: %d bytes" % len(message)
    lm = security_buffer(message, 12)
    nt = security_buffer(message, 20)
    domain_bytes = security_buffer(message, 28)
    user = security_buffer(message, 36).decode("utf-16-le")
    workstation = security_buffer(message, 44).decode("utf-16-le")
    flags = struct.unpack_from("<I", message, 60)[0]
    domain = domain_bytes.decode("utf-16-le")
    if user != Settings.user:
        return "type-3: user %r" % user
    if domain != Settings.domain:
        return "type-3: domain %r" % domain
    if workstation != socket.gethostname()[:512]:
        return "type-3: workstation %r" % workstation
    if len(lm) != 24:
        return "type-3: LM length %d" % len(lm)
    ess_offered = Settings.mode != "v1"
    if bool(flags & FLAG_ESS) != ess_offered:
        return "type-3: flags %08x" % flags

    if Settings.mode in ("v2", "v2-noti"):
        if len(nt) != 48 + len(info or b""):
            return "type-3: NTv2 length %d" % len(nt)
        key = ntowf_v2(Settings.password, user, domain_bytes)
        blob = nt[16:]
        if blob[:8] != b"\x01\x01\x00\x00\x00\x00\x00\x00":
            return "type-3: NTv2 blob header %s" % blob[:8].hex()
        stamp = struct.unpack_from("<Q", blob, 8)[0] / 10000000.0 - 11644473600
        if abs(stamp - time.time()) > 86400:
            return "type-3: NTv2 time stamp %f" % stamp
        if blob[24:28] != b"\x00" * 4 or blob[-4:] != b"\x00" * 4:
            return "type-3: NTv2 blob padding"
        if blob[28:-4] != (info or b""):
            return "type-3: NTv2 target information differs"
        if hmac_md5(key, challenge + blob) != nt[:16]:
            return "type-3: NTv2 proof wrong"
        if hmac_md5(key, challenge + lm[16:]) + lm[16:] != lm:
            return "type-3: LMv2 wrong"
        return None

    if len(nt) != 24:
        return "type-3: NT length %d" % len(nt)
    if Settings.mode == "v1ess":
        client = lm[:8]
        if lm[8:] != b"\x00" * 16:
            return "type-3: ESS LM response not client challenge + zeros"
        mixed = hashlib.md5(challenge + client).digest()[:8]
        if calc_response(nt_hash(Settings.password), mixed) != nt:
            return "type-3: ESS NT response wrong"
        return None
    if calc_response(nt_hash(Settings.password), challenge) != nt:
        return "type-3: NT response wrong"
    if calc_response(lm_hash(Settings.password), challenge) != lm:
        return "type-3: LM response wrong"
    return None


class Handler(socketserver.StreamRequestHandler):
    def setup(self):
        super().setup()
        self.request.settimeout(20)
        self.leg_index = 0
        self.challenge = None
        self.info = None

    def respond(self, code, reason, headers, body, close=False):
        lines = ["HTTP/1.1 %d %s" % (code, reason)]
        lines += headers
        lines.append("Content-Length: %d" % len(body))
        lines.append("Connection: %s" % ("close" if close else "keep-alive"))
        self.wfile.write(("\r\n".join(lines) + "\r\n\r\n").encode() + body)
        self.wfile.flush()

    def read_head(self):
        head = []
        while True:
            line = self.rfile.readline(8192)
            if not line:
                return None
            line = line.rstrip(b"\r\n").decode("latin-1")
            if line == "" and head:
                return head
            if line:
                head.append(line)

    def handle(self):
        log("CONNECT")
        while True:
            try:
                head = self.read_head()
            except (socket.timeout, ConnectionError):
                return
            if head is None:
                return
            log("REQUEST " + head[0])
            if not self.answer(head):
                return

    def answer(self, head):
        """Answers one request; False when the connection is to end."""
        if self.leg_index >= len(Settings.legs):
            self.respond(200, "OK", ["Content-Type: text/plain"], b"authenticated\n")
            return True
        proxy = Settings.legs[self.leg_index] == "proxy"
        code, reason = (407, "Proxy Authentication Required") if proxy else (401, "Unauthorized")
        challenge_name = "Proxy-Authenticate" if proxy else "WWW-Authenticate"
        credentials_name = ("proxy-authorization" if proxy else "authorization")
        leg = "proxy" if proxy else "server"
        value = None
        for line in head[1:]:
            name, _, rest = line.partition(":")
            if name.strip().lower() == credentials_name:
                value = rest.strip()
        body = b"<html><body>Authentication required</body></html>\n"
        if value is None or not value.startswith("NTLM "):
            log("BARE %s" % leg)
            close = Settings.close_first
            self.respond(code, reason, ["%s: Basic realm=\"test\"" % challenge_name,
                                        "%s: NTLM" % challenge_name], body, close)
            return not close
        try:
            message = base64.b64decode(value[5:], validate=True)
        except (ValueError, binascii.Error):
            log("FAIL %s undecodable message" % leg)
            self.respond(400, "Bad Request", [], b"")
            return False
        kind = struct.unpack_from("<I", message, 8)[0] if len(message) >= 12 else 0
        if kind == 1:
            problem = check_type1(message)
            if problem:
                log("FAIL %s %s" % (leg, problem))
                self.respond(400, "Bad Request", [], b"")
                return False
            self.challenge = os.urandom(8)
            self.info = None if Settings.mode == "v2-noti" else target_info()
            type2 = build_type2(self.challenge, self.info)
            log("TYPE2 %s %d" % (leg, len(type2)))
            encoded = base64.b64encode(type2).decode()
            self.respond(code, reason, ["%s: NTLM %s" % (challenge_name, encoded)], body)
            return True
        if kind == 3 and self.challenge is not None:
            problem = check_type3(message, self.challenge, self.info)
            self.challenge = None
            if problem:
                log("FAIL %s %s" % (leg, problem))
                self.respond(code, reason, ["%s: NTLM" % challenge_name], body)
                return True
            log("OK %s %s" % (leg, Settings.mode))
            self.leg_index += 1
            return self.answer(head)
        log("FAIL %s unexpected message type %d" % (leg, kind))
        self.respond(400, "Bad Request", [], b"")
        return False


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", choices=["v1", "v1ess", "v2", "v2-noti"], default="v2")
    parser.add_argument("--legs", default="server")
    parser.add_argument("--user", default="ops")
    parser.add_argument("--domain", default="CORP", help="the domain the type-3 message must carry")
    parser.add_argument("--type1-domain", default=None)
    parser.add_argument("--password-file", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--close-first", action="store_true")
    parser.add_argument("--lifetime", type=float, default=120)
    args = parser.parse_args()
    self_test()
    Settings.mode = args.mode
    Settings.legs = args.legs.split(",")
    Settings.user = args.user
    Settings.domain = args.domain
    Settings.type1_domain = args.type1_domain
    Settings.log = args.log
    Settings.close_first = args.close_first
    with open(args.password_file) as f:
        Settings.password = f.read().rstrip("\n")

    server = Server(("127.0.0.1", 0), Handler)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    parent = os.getppid()
    deadline = time.monotonic() + args.lifetime

    def watchdog():
        while time.monotonic() < deadline and os.getppid() == parent:
            time.sleep(0.2)
        os._exit(0)

    threading.Thread(target=watchdog, daemon=True).start()
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
