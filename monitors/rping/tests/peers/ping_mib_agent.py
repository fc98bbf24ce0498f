#!/usr/bin/env python3
"""A pass_persist handler for snmpd serving enough of DISMAN-PING-MIB
(RFC 4560) for the remote-ping tests: control rows are created, filled and
started by SETs, each started row really pings its target with fping (in
a thread, so the agent keeps answering), and the results row holds the
round-trip figures and probe counts. Rows are deleted with destroy(6).

snmpd lets a SET through to a pass_persist handler only for an object the
handler answers a get for, so a control column that is not set (in a
row that may not exist yet) answers a get with the placeholder integer 0; everything else
that does not exist answers NONE.

snmpd.conf:  pass_persist .1.3.6.1.2.1.80 /usr/bin/python3 ping_mib_agent.py
Environment: PING_AGENT_LOG (optional) gets one line per request;
PING_AGENT_DELAY_MS (optional) makes a slow agent: every answer waits that
long, and every ping takes PING_AGENT_PING_SECONDS (optional) before its
results are in.
"""
import os
import re
import subprocess
import sys
import threading
import time

BASE = (1, 3, 6, 1, 2, 1, 80)
CTL = BASE + (1, 2, 1)
RESULTS = BASE + (1, 3, 1)
# Control columns.
TARGET_TYPE, TARGET, DATA_SIZE, TIME_OUT, PROBE_COUNT, ADMIN_STATUS, ROW_STATUS = 3, 4, 5, 6, 7, 8, 23
# Results columns.
OPER, MIN_RTT, MAX_RTT, AVG_RTT, RESPONSES, SENT = 1, 4, 5, 6, 7, 8
ACTIVE, NOT_IN_SERVICE, NOT_READY, CREATE_AND_GO, CREATE_AND_WAIT, DESTROY = 1, 2, 3, 4, 5, 6

lock = threading.Lock()
rows = {}  # index tuple -> {"ctl": {column: (type, value)}, "results": {...}}
log_path = os.environ.get("PING_AGENT_LOG")
delay = int(os.environ.get("PING_AGENT_DELAY_MS", "0")) / 1000.0
ping_seconds = float(os.environ.get("PING_AGENT_PING_SECONDS", "0"))


def note(text):
    if log_path:
        with open(log_path, "a") as f:
            f.write(text + "\n")


def parse_oid(text):
    return tuple(int(p) for p in text.strip().strip(".").split(".") if p != "")


def oid_text(oid):
    return "." + ".".join(str(p) for p in oid)


def split(oid):
    """(table, column, index) of an OID inside our tables, or None."""
    for table, prefix in (("ctl", CTL), ("results", RESULTS)):
        if oid[:len(prefix)] == prefix and len(oid) > len(prefix) + 1:
            return table, oid[len(prefix)], oid[len(prefix) + 1:]
    return None


def parse_value(text):
    kind, _, value = text.strip().partition(" ")
    value = value.strip()
    if value.startswith('"') and value.endswith('"') and len(value) >= 2:
        value = value[1:-1]
    if kind in ("integer", "gauge", "counter", "timeticks", "unsigned"):
        return kind, int(value)
    if kind == "octet":
        return "octet", bytes(int(h, 16) for h in value.split())
    return kind, value.encode()


def target_text(row):
    kind = row["ctl"].get(TARGET_TYPE, ("integer", 1))[1]
    raw = row["ctl"].get(TARGET, ("octet", b""))[1]
    if kind == 1 and len(raw) == 4:
        return ".".join(str(b) for b in raw)
    return raw.decode(errors="replace")


def run_ping(index, row):
    count = row["ctl"].get(PROBE_COUNT, ("gauge", 1))[1]
    size = row["ctl"].get(DATA_SIZE, ("gauge", 0))[1]
    timeout = row["ctl"].get(TIME_OUT, ("gauge", 3))[1]
    target = target_text(row)
    times = []
    if ping_seconds:
        time.sleep(ping_seconds)
    # Loopback targets only, unless a test in a namespace of its own allows more.
    if re.fullmatch(os.environ.get("PING_AGENT_TARGETS", r"127(\.\d{1,3}){3}"), target):
        proc = subprocess.run(["fping", "-q", "-C", str(count), "-b", str(max(size, 12)), "-t", str(timeout * 1000),
                               "-p", "20", target], capture_output=True, text=True, timeout=count * (timeout + 1) + 10)
        for line in proc.stderr.splitlines():
            if ":" in line:
                times = [float(t) for t in line.split(":", 1)[1].split() if t != "-"]
    note(f"pinged {target} count={count} replies={len(times)}")
    with lock:
        if rows.get(index) is not row:
            return
        ms = [int(round(t)) for t in times]
        row["results"].update({
            MIN_RTT: ("gauge", min(ms) if ms else 0),
            MAX_RTT: ("gauge", max(ms) if ms else 0),
            AVG_RTT: ("gauge", int(round(sum(times) / len(times))) if times else 0),
            RESPONSES: ("gauge", len(times)),
            SENT: ("gauge", count),
            OPER: ("integer", 3),
        })


def start(index, row):
    row["results"] = {OPER: ("integer", 1), MIN_RTT: ("gauge", 0), MAX_RTT: ("gauge", 0), AVG_RTT: ("gauge", 0),
                      RESPONSES: ("gauge", 0), SENT: ("gauge", 0)}
    threading.Thread(target=run_ping, args=(index, row), daemon=True).start()


def do_set(oid, value_text):
    where = split(oid)
    if where is None or where[0] != "ctl":
        return "not-writable"
    _, column, index = where
    try:
        kind, value = parse_value(value_text)
    except ValueError:
        return "wrong-value"
    with lock:
        row = rows.get(index)
        if column == ROW_STATUS:
            if value in (CREATE_AND_WAIT, CREATE_AND_GO):
                if row is not None:
                    return "inconsistent-value"
                row = rows[index] = {"ctl": {ROW_STATUS: ("integer", NOT_IN_SERVICE)}, "results": {}}
                if value == CREATE_AND_GO:
                    row["ctl"][ROW_STATUS] = ("integer", ACTIVE)
                return "DONE"
            if value == DESTROY:
                rows.pop(index, None)
                return "DONE"
            if row is None:
                return "no-creation"
            if value == ACTIVE:
                row["ctl"][ROW_STATUS] = ("integer", ACTIVE)
                if row["ctl"].get(ADMIN_STATUS, ("integer", 2))[1] == 1 and not row["results"]:
                    start(index, row)
                return "DONE"
            return "wrong-value"
        if row is None:
            return "no-creation"
        if column == TARGET and kind not in ("octet", "string"):
            return "wrong-type"
        row["ctl"][column] = (kind, value)
        if column == ADMIN_STATUS and value == 1 and row["ctl"][ROW_STATUS][1] == ACTIVE and not row["results"]:
            start(index, row)
        return "DONE"


def values():
    out = []
    for index, row in rows.items():
        for column, value in row["ctl"].items():
            out.append((CTL + (column,) + index, value))
        for column, value in row["results"].items():
            out.append((RESULTS + (column,) + index, value))
    return sorted(out)


def answer(oid, value):
    kind, v = value
    if kind == "octet":
        return f"{oid_text(oid)}\noctet\n{' '.join('%02x' % b for b in v)}\n"
    if isinstance(v, bytes):
        return f"{oid_text(oid)}\nstring\n{v.decode(errors='replace')}\n"
    return f"{oid_text(oid)}\n{'gauge' if kind in ('gauge', 'unsigned') else kind}\n{v}\n"


def main():
    stdin = sys.stdin
    out = sys.stdout
    while True:
        command = stdin.readline()
        if not command:
            return
        command = command.strip()
        if delay and command in ("get", "getnext", "set"):
            time.sleep(delay)
        if command == "PING":
            out.write("PONG\n")
        elif command in ("get", "getnext"):
            oid = parse_oid(stdin.readline())
            with lock:
                found = None
                for candidate, value in values():
                    if (command == "get" and candidate == oid) or (command == "getnext" and candidate > oid):
                        found = (candidate, value)
                        break
                if found is None and command == "get" and split(oid) and split(oid)[0] == "ctl":
                    found = (oid, ("integer", 0))
                out.write(answer(*found) if found else "NONE\n")
            note(f"{command} {oid_text(oid)} -> {'found' if found else 'none'}")
        elif command == "set":
            oid = parse_oid(stdin.readline())
            value = stdin.readline()
            result = do_set(oid, value)
            note(f"set {oid_text(oid)} {value.strip()} -> {result}")
            out.write(result + "\n")
        elif command == "":
            continue
        else:
            out.write("NONE\n")
        out.flush()


if __name__ == "__main__":
    main()
