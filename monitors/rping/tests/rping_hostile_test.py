#!/usr/bin/env python3
"""pqa_m_rping against router scripts written to do harm, with a test
timeout of 5 s:
  - in transaction mode, a table of scripts that loop where the
    instruction count cannot see (finalisers, error handlers, long library
    calls), loop, sleep, recurse, take memory, write large outputs or try
    to forge result and log lines: every run ends with its usual result
    well before a generous bound, standard output holds exactly one
    totalTime line, the log no forged line, and the processes' peak memory
    stays under a stated bound;
  - in daemon mode, such scripts beside a normal test: the normal test
    keeps reporting through the bridge, and SIGTERM stops the monitor and
    its script runners in the usual shutdown time.

Usage: rping_hostile_test.py PQA_M_RPING PQA_M_BRIDGE MODULE_DIR
"""
import os
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

from lumo_test_support import bridge_props, check, free_port, read, remove_home, report, stop_all, wait_for, write

SEP = "\x1c"
LIMIT = "time limit of 5000 ms reached"
# Far above the 5 s limit: a run must end, the figure is not a speed test.
END_BOUND = 15.0
# Peak resident memory of any one process (monitor or script runner); an
# unbounded run took 731 MB. The sanitizer build's own shadow memory gets
# room of its own.
PEAK_BOUND_MB = 200
PEAK_BOUND_SANITIZED_MB = 400
# Seconds a monitor gets to stop after SIGTERM.
SHUTDOWN_SECONDS = 30

LOOP_GC = "setmetatable({}, {__gc = function() while true do end end})\n"
ALLOCATE = "local t = {} for i = 1, 1e9 do t[i % 100] = {} end\n"

# name, script, expected text in "message" (None: the run succeeds).
HOSTILE = [
    ("loop", "while true do end", LIMIT),
    ("pcall_loop", "while true do pcall(function() while true do end end) end", LIMIT),
    ("sleep", "while true do sleep(1000) end", LIMIT),
    ("gc_during_run", LOOP_GC + ALLOCATE, LIMIT),
    ("gc_at_close", LOOP_GC + "output('averageRTT', 1)", None),
    ("gc_on_library", "local s = snmp.session{peer = '127.0.0.1'}\n"
                      "getmetatable(s).__gc = function() while true do end end\ns = nil\n" + ALLOCATE, LIMIT),
    ("xpcall_handler", "xpcall(function() while true do end end, function() while true do end end)", LIMIT),
    ("close_loop", "do local x <close> = setmetatable({}, {__close = function() while true do end end}) end", LIMIT),
    ("find", "string.find(string.rep('a', 1000), string.rep('.-', 20) .. 'b')", LIMIT),
    ("gsub", "string.gsub(string.rep('a', 1000), string.rep('.-', 20) .. 'b', '')", LIMIT),
    ("rep_empty", "string.rep('', math.maxinteger)", LIMIT),
    ("table_move", "table.move({}, 1, math.maxinteger // 2, 2)", LIMIT),
    ("recursion", "local function f() return 1 + f() end f()", "stack overflow|not enough memory|" + LIMIT),
    ("memory_bomb", "local t = {} while true do t[#t + 1] = string.rep('x', 1 << 20) .. #t end",
     "not enough memory|" + LIMIT),
    ("big_outputs", "for i = 1, 12 do output('o' .. i, string.rep('x', 25 << 20)) end",
     "output o1 is 26214400 bytes, more than the 65536 allowed"),
    ("many_outputs", "local v = string.rep('x', 60000) for i = 1, 1000 do output('o' .. i, v .. i) end",
     "outputs of more than 1048576 bytes in all"),
    ("forge_print", "print('totalTime\\28' .. '0.00100')", "global 'print'"),
    ("forge_output", "output('totalTime', '0.00100')\noutput('x\\ntotalTime\\28' .. '0.00200', 1)", None),
    ("forge_log", "error('first line\\nforged log line', 0)", "first line"),
]


def tokens(router_type, remote="127.0.0.2"):
    return ["127.0.0.1", router_type, remote, "hostile-community", "vpn", "1", "56", "1000", "0", "1", "0", "0", "5"]


def transx(monitor, home, name):
    line = " ".join('"' + t + '"' for t in tokens(name)) + "\n\n"
    log = os.path.join(home, f"log/{name}.log")
    start = time.monotonic()
    with open(os.path.join(home, f"{name}.err"), "w") as err:
        proc = subprocess.run([monitor, "-transx", "-messagelevel", "debug", "-messagelog", log], input=line,
                              stdout=subprocess.PIPE, stderr=err, text=True, env=dict(os.environ, TARNHOME=home),
                              timeout=120)
    return proc.returncode, time.monotonic() - start, proc.stdout, read(log)


def sanitized(program):
    out = subprocess.run(["ldd", program], capture_output=True, text=True).stdout
    return "libasan" in out


def runners_of(pid):
    """Script runners started by process `pid` that still run."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        if args[0].endswith(b"lumo_script_runner") and len(args) > 1 and args[1] == str(pid).encode():
            found.append(int(entry))
    return found


def check_transaction_mode(monitor, home):
    with ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(lambda case: (case, transx(monitor, home, case[0])), HOSTILE))
    for (name, _, expected), (rc, seconds, out, log) in results:
        fields = {}
        for row in out.split("\n"):
            if SEP in row:
                fields.setdefault(row.split(SEP, 1)[0], row.split(SEP, 1)[1])
        check(rc == 0, f"{name}: exit {rc}")
        check(seconds < END_BOUND, f"{name}: ended after {seconds:.1f} s")
        total_lines = [row for row in out.split("\n") if row.startswith("totalTime")]
        message = fields.get("message") or ""
        if expected is None:
            check(message == "Got Response", f"{name}: message {message!r}")
        else:
            check(any(text in message for text in expected.split("|")), f"{name}: message {message!r}")
        want = "0.00100" if name == "gc_at_close" else "999999"
        check(total_lines == ["totalTime" + SEP + want], f"{name}: totalTime lines {total_lines}")
        check(not any(line.startswith("forged") for line in log.split("\n")), f"{name}: a forged log line")
        if name == "forge_log":
            check("first line\\0aforged log line" in log, f"{name}: the error text escaped in the log")
    peak_mb = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
    bound = PEAK_BOUND_SANITIZED_MB if sanitized(monitor) else PEAK_BOUND_MB
    print(f"peak resident memory of a monitor or runner: {peak_mb:.0f} MB (bound {bound} MB)")
    check(peak_mb < bound, f"peak memory {peak_mb:.0f} MB over {bound} MB")


def profile(tests):
    names = ["router", "routertype", "remotehost", "community", "vpn", "numpings", "packetsize", "packettimeout",
             "retries", "pollinterval", "failureretests", "failureretestinterval", "timeout"]
    text = ""
    for fields in tests:
        body = "".join(f"<{n}>{v}</{n}>" for n, v in zip(names, fields))
        text += f"<rpingelement><rpingfields>{body}</rpingfields></rpingelement>\n"
    return f'<?xml version="1.0"?>\n<profile><rping>\n{text}</rping></profile>\n'


def check_daemon_mode(monitor, bridge, modules, home, procs):
    events = os.path.join(home, "events.dat")
    write(os.path.join(home, "logfile.props"), f"DataFile = {events}\n")
    write(os.path.join(home, "etc/vdx/props/bridge.props"),
          bridge_props([("libLumoModuleLogfile", os.path.join(home, "logfile.props"))]))
    hostile = ["loop", "gc_during_run", "xpcall_handler", "find", "rep_empty"]
    tests = [tokens(name, f"127.0.1.{i + 1}") for i, name in enumerate(hostile)] + [tokens("normal", "127.0.0.9")]
    write(os.path.join(home, "vdx/profiles/active/routers.xml"), profile(tests))
    env = dict(os.environ, TARNHOME=home)
    port = free_port(socket.SOCK_STREAM)
    bridge_out = open(os.path.join(home, "bridge.out"), "w")
    procs.append(subprocess.Popen([bridge, "-messagelevel", "debug", "-socketport", str(port), "-modulepath", modules],
                                  env=env, stdout=bridge_out, stderr=bridge_out))
    check(wait_for(lambda: "Listening on 127.0.0.1:" in read(os.path.join(home, "log/vdx/bridge.log")), 30),
          "bridge did not listen")
    monitor_out = open(os.path.join(home, "monitor.out"), "w")
    daemon = subprocess.Popen([monitor, "-minpoll", "1", "-profile", "routers", "-bridgeport", str(port),
                               "-messagelevel", "debug"], env=env, stdout=monitor_out, stderr=monitor_out)
    procs.append(daemon)
    normal = lambda: read(events).count('remoteHost="127.0.0.9"')
    stopped = lambda: read(events).count(LIMIT)
    # The hostile tests reach their limits while the normal one goes on.
    check(wait_for(lambda: stopped() >= len(hostile), 60), f"hostile runs stopped: {stopped()}")
    before = normal()
    check(wait_for(lambda: normal() >= before + 3, 30), f"the normal test keeps reporting: {before} -> {normal()}")
    check(wait_for(lambda: stopped() >= 2 * len(hostile), 30), f"hostile runs stopped again: {stopped()}")
    check(len(runners_of(daemon.pid)) > 0, "the hostile tests run in script runners")

    daemon.send_signal(signal.SIGTERM)
    try:
        daemon.wait(SHUTDOWN_SECONDS)
        ended = True
    except subprocess.TimeoutExpired:
        ended = False
    check(ended, f"SIGTERM stopped the monitor within {SHUTDOWN_SECONDS} s")
    check(wait_for(lambda: not runners_of(daemon.pid), 10), f"script runners left: {runners_of(daemon.pid)}")


def main():
    monitor, bridge, modules = (os.path.abspath(a) for a in sys.argv[1:4])
    home = tempfile.mkdtemp(prefix="rping_hostile_")
    procs = []
    try:
        for d in ("log/vdx", "etc/vdx/props", "var/vdx", "vdx/profiles/active"):
            os.makedirs(os.path.join(home, d), exist_ok=True)
        for name, script, _ in HOSTILE:
            write(os.path.join(home, f"vdx/scripts/rping/{name}.s"), script + "\n")
        write(os.path.join(home, "vdx/scripts/rping/normal.s"),
              "output('averageRTT', 2)\noutput('minRTT', 1)\noutput('maxRTT', 3)\noutput('respondPercent', 100)\n")
        check_transaction_mode(monitor, home)
        check_daemon_mode(monitor, bridge, modules, home, procs)
    finally:
        stop_all(procs)
        remove_home(home, "RPING_TEST_KEEP")
    return report()


if __name__ == "__main__":
    sys.exit(main())
