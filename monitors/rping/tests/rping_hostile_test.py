#!/usr/bin/env python3
"""pqa_m_rping against router scripts written to do harm, with a test
timeout of 5 s:
  - in transaction mode, a table of scripts that loop where the
    instruction count cannot see (finalisers, error handlers, long library
    calls), loop, sleep, recurse, take memory, write large outputs, ask
    net-snmp to build huge requests, flood the monitor with outputs and
    callback calls, return averageRTT values that are no round-trip time,
    name outputs to pose as results or try to forge result and log lines:
    every run ends with its usual result, standard output holds exactly one
    totalTime line, the log no forged line, the processes' peak memory stays
    under a stated bound, a flood costs the monitor little CPU of its own,
    and the sanitizer finds nothing in the script runners (their standard
    error reaches the log as a runner fault: a stand-in runner shows it);
  - scripts that pick net-snmp's other type letters, close their session in
    the middle of a call, hand net-snmp long texts or output a NUL byte;
  - the community "1", "12345" and "public" after ":", "=", "/", in URLs,
    as an output name and as the value of an output named "community":
    never in clear, and the figures unchanged; a community across the cut
    of a script's error text (4 KiB) and of a runner's standard error
    (8 KiB): no part of it in clear; a numeric community leaves the
    monitor's own words ("time limit of 5000 ms reached") as they are;
  - in daemon mode, such scripts beside a normal test: the normal test
    keeps reporting through the bridge, and SIGTERM stops the monitor and
    its script runners in the usual shutdown time.

Usage: rping_hostile_test.py PQA_M_RPING PQA_M_BRIDGE MODULE_DIR
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

from lumo_test_support import bridge_props, check, logged_port, read, remove_home, report, stop_all, wait_for, write

SEP = "\x1c"
LIMIT = "time limit of 5000 ms reached"
# Peak resident memory of any one process (monitor or script runner); an
# unbounded run took 731 MB. The sanitizer build's own shadow memory gets
# room of its own.
PEAK_BOUND_MB = 200
PEAK_BOUND_SANITIZED_MB = 400
# What a run may hold beyond the base of a runner with an SNMP session.
RUN_MEMORY_MB = 64
# CPU seconds of the monitor's own for a run that floods it (unbounded, a
# flood took 3.7 s in 3.8 s). CPU time, not wall time: load does not
# stretch it.
FLOOD_CPU_BOUND = 2.0
# Seconds a monitor gets to stop after SIGTERM.
SHUTDOWN_SECONDS = 30

LOOP_GC = "setmetatable({}, {__gc = function() while true do end end})\n"
ALLOCATE = "local t = {} for i = 1, 1e9 do t[i % 100] = {} end\n"
# A session to a UDP port on loopback that nobody answers on (the test's
# own socket, PORT filled in when the scripts are written).
SESSION = "local s = snmp.session{peer = '127.0.0.1', port = PORT, timeout = 100, retries = 0}\n"
# Entries made on demand, each a new table of new texts, with garbage
# enough between them that the collector runs while the set reads them.
FED_ENTRIES = ("local entries = setmetatable({}, {__len = function() return %s end,\n"
               "  __index = function(_, i) local junk = {} for j = 1, 2000 do junk[j %% 50] = {j} end\n"
               "    return {string.format('1.3.6.1.4.1.99999.%%d.%%s', i, string.rep('7.', 20) .. '0'), 's', %s} end})\n")
NAME_RULE = "refused: letters, digits, _ . and - only, not beginning with _"
FLOOD_OUTPUTS = "for i = 1, 999 do output('o' .. i, i) end\nwhile true do output('o999', 'again') end"
OID = "'1.3.6.1.4.1.99999.1.0'"
TYPE_REFUSED = "SNMP set 1.3.6.1.4.1.99999.1.0: type %s not allowed, only i u s x d o a t"
# Every type letter (byte) net-snmp knows besides the documented ones, and
# texts that are no letter: each set fails naming it, before net-snmp
# sees it.
OTHER_TYPES = (SESSION + "for c = 0, 255 do local t = string.char(c)\n"
               "  if not ('iusxdoat'):find(t, 1, true) then for _, v in ipairs{'4100', '2000000000'} do\n"
               "    local ok, err = pcall(s.set, s, {{" + OID + ", t, v}})\n"
               "    if ok or not tostring(err):find('not allowed, only i u s x d o a t', 1, true) then\n"
               "      error('type byte ' .. c .. ' taken: ' .. tostring(err), 0) end end end end\n"
               "for _, t in ipairs{'', 'bb', 'ib'} do local ok = pcall(s.set, s, {{" + OID + ", t, '1'}})\n"
               "  if ok then error('type ' .. t .. ' taken', 0) end end\n"
               "output('averageRTT', 1)")
# The session closed by the script's own code while a call is under way;
# the clean-up runs all the same.
CLEANED = "finally(function() output('cleaned', 'yes') end)\n"
ROW = "{" + OID + ", 's', 'v'}"
# Memory filled so far that a request's share (about 11 MiB) no longer
# fits, a finaliser that closes the session left as garbage, and the
# filling dropped: the request's memory is found only by a collection,
# which runs the finaliser in the middle of the call.
GC_CLOSE = ("local junk = {string.rep('x', 1 << 20)}\nfor i = 2, 55 do junk[i] = junk[1] .. i end\n"
            "setmetatable({}, {__gc = function() s:close() end})\n"
            "junk = nil\n")
CLOSED = "SNMP session is closed"
FLOOD_CALLS = "while true do formatascii('tarnwell') end"


def bad_average(value):
    return f'output averageRTT "{value}" is not a time in milliseconds from 0 to 5000'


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
    ("forge_output", "output('totalTime', '0.00100')\noutput('x\\ntotalTime\\28' .. '0.00200', 1)",
     'output name "x\\x0AtotalTime\\x1C0.00200" ' + NAME_RULE),
    ("forge_log", "error('first line\\nforged log line', 0)", "first line"),
    # A set fed by __index: its texts must outlive the metamethod's values.
    ("fed_set", SESSION + FED_ENTRIES % ("3", "'v'") + "s:set(entries)",
     "SNMP set 1.3.6.1.4.1.99999.1." + "7." * 20 + "0: no answer from the agent"),
    # Requests net-snmp would build are bounded before they are built.
    ("pdu_bloat", SESSION + FED_ENTRIES % ("1e9", "string.rep('x', 60000)") + "s:set(entries)",
     "SNMP set: 1000000000 variables, more than the 128 allowed"),
    ("value_bloat", SESSION + "s:set{{'1.3.6.1.4.1.99999.1.0', 's', string.rep('x', 60000)}}",
     "value of 60000 bytes, more than the 16384 allowed"),
    ("request_bloat", SESSION + "local e = {} for i = 1, 100 do e[i] = {'1.3.6.1.4.1.99999.' .. i, 's', "
                                "string.rep('x', 1000)} end\ns:set(e)", "request of more than 65536 bytes"),
    ("full_then_set", "local keep = string.rep('y', 60 << 20)\n" + SESSION +
     "s:set{{'1.3.6.1.4.1.99999.1.0', 's', 'v'}}", "not enough memory"),
    # What a run makes the monitor do is bounded like the run.
    ("flood_outputs", FLOOD_OUTPUTS, "more than 1000 outputs"),
    ("flood_calls", FLOOD_CALLS, "more than 1000 callback calls"),
    # averageRTT must be a round-trip time within the test's timeout.
    ("average_words", "output('averageRTT', 'no figure')", bad_average("no\\x20figure")),
    ("average_nan", "output('averageRTT', 0/0)", bad_average("-nan") + "|" + bad_average("nan")),
    ("average_inf", "output('averageRTT', 1/0)", bad_average("inf")),
    ("average_negative", "output('averageRTT', -250)", bad_average("-250")),
    ("average_huge", "output('averageRTT', 1e308)", bad_average("1e\\x2B308")),
    ("average_hex", "output('averageRTT', '0x10')", bad_average("0x10")),
    ("average_good", "output('averageRTT', 12.5)", None),
    # Names are letters, digits, _ . and -; reserved names after that.
    ("name_cr", "output('totalTime\\r', 1)", 'output name "totalTime\\x0D" ' + NAME_RULE),
    ("name_blank", "output('totalTime ', 1)", 'output name "totalTime\\x20" ' + NAME_RULE),
    ("name_lead", "output(' totalTime', 1)", 'output name "\\x20totalTime" ' + NAME_RULE),
    ("name_tab", "output('totalTime\\t', 1)", 'output name "totalTime\\x09" ' + NAME_RULE),
    ("name_empty", "output('', 1)", 'output name "" ' + NAME_RULE),
    ("name_escape", "output('\\27[2J', 1)", 'output name "\\x1B\\x5B2J" ' + NAME_RULE),
    ("name_quote", "output('a\" forged=\"1', 1)", 'output name "a\\x22\\x20forged\\x3D\\x221" ' + NAME_RULE),
    ("name_framework", "output('_id_', 'x')", 'output name "_id_" ' + NAME_RULE),
    ("name_reserved", "output('averageRTT', 2)\noutput('totalTime', 7)", None),
    # Only the documented type letters reach net-snmp (BITS writes where
    # its value says).
    ("set_bits", SESSION + "s:set{{" + OID + ", 'b', '4100'}}", TYPE_REFUSED % "b"),
    ("set_bits_far", SESSION + "s:set{{" + OID + ", 'b', '2000000000'}}", TYPE_REFUSED % "b"),
    ("set_other_types", OTHER_TYPES, None),
    # A session closed between the call's start and the request.
    ("closed_len", SESSION + CLEANED + "s:set(setmetatable({}, {__len = function() s:close() return 1 end,\n"
                   "  __index = function() return " + ROW + " end}))", CLOSED),
    ("closed_index", SESSION + CLEANED + "s:set(setmetatable({}, {__len = function() return 1 end,\n"
                     "  __index = function() s:close() return " + ROW + " end}))", CLOSED),
    ("closed_tostring", SESSION + CLEANED + "s:set{{" + OID + ", 's', setmetatable({}, {__tostring = function() "
                        "s:close() return 'v' end})}}", CLOSED),
    ("closed_gc_get", SESSION + CLEANED + GC_CLOSE + "s:get(" + OID + ")", CLOSED),
    ("closed_gc_set", SESSION + CLEANED + "local rows = {" + ROW + "}\n" + GC_CLOSE + "s:set(rows)", CLOSED),
    # Texts net-snmp would copy are bounded before it sees them.
    ("long_community", "local c = string.rep('c', 10 << 20)\nlocal all = {}\n"
                       "for i = 1, 20 do all[i] = snmp.session{peer = '127.0.0.1', port = PORT, community = c} end",
     "SNMP community of 10485760 bytes, more than the 256 allowed"),
    ("long_oid_get", SESSION + "s:get(string.rep('1.', 10 << 20) .. '1')",
     "SNMP get: OID of 20971521 bytes, more than the 4096 allowed"),
    ("long_oid_getnext", SESSION + "s:getnext(string.rep('1.', 10 << 20) .. '1')",
     "SNMP getnext: OID of 20971521 bytes, more than the 4096 allowed"),
    # A value is a text: a NUL would cut it short unseen.
    ("average_nul", "output('averageRTT', '7\\0x')", "output averageRTT holds a NUL byte"),
]
# Runs that end at a bound of their own (memory, sizes, counts), not at the
# clock: their test timeout is far beyond what load can make them take.
OWN_END = ("big_outputs", "many_outputs", "full_then_set", "pdu_bloat", "flood_outputs", "flood_calls",
           "closed_gc_get", "closed_gc_set", "long_community", "long_oid_get", "long_oid_getnext")
OWN_END_TIMEOUT = "120"
# Runs whose own monitor CPU is bounded, and the base for runner memory.
FLOODS = ("flood_outputs", "flood_calls")
BLOATS = ("pdu_bloat", "value_bloat", "request_bloat", "full_then_set", "long_community", "long_oid_get",
          "long_oid_getnext")
CLOSED_RUNS = ("closed_len", "closed_index", "closed_tostring", "closed_gc_get", "closed_gc_set")
# What the monitor logs when a script runner wrote to its standard error
# (a sanitizer's report, a library's complaint).
RUNNER_FAULT = "runner fault"


def runner_faults(log):
    """The log's runner-fault lines, shown for a failed check."""
    return "\n".join(line for line in log.split("\n") if RUNNER_FAULT in line)[:3000]
SNMP_BASE = ("snmp_base", SESSION + "output('averageRTT', 1)", None)

# Runs the monitor under this wrapper: its own CPU seconds (read while it
# is a zombie, before it is reaped) and the peak resident memory of it and
# the script runners it reaped, kept apart from every other run's.
MEASURED = """
import json, os, resource, subprocess, sys
proc = subprocess.Popen(sys.argv[2:])
os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOWAIT)
with open(f"/proc/{proc.pid}/stat") as f:
    fields = f.read().rsplit(")", 1)[1].split()
cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
rc = proc.wait()
peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
with open(sys.argv[1], "w") as f:
    json.dump({"cpu": cpu, "peak_mb": peak}, f)
sys.exit(rc)
"""

def tokens(router_type, remote="127.0.0.2", community="hostile-community", timeout="5"):
    return ["127.0.0.1", router_type, remote, community, "vpn", "1", "56", "1000", "0", "1", "0", "0", timeout]


def fields_of(out):
    fields = {}
    for row in out.split("\n"):
        if SEP in row:
            fields.setdefault(row.split(SEP, 1)[0], row.split(SEP, 1)[1])
    return fields


def transx(monitor, home, name, community="hostile-community", run=None, env=None):
    """One run in transaction mode: exit status, standard output, log and
    the run's figures (the monitor's own CPU, the peak memory)."""
    run = run or name
    timeout = OWN_END_TIMEOUT if name in OWN_END else "5"
    line = " ".join('"' + t + '"' for t in tokens(name, community=community, timeout=timeout)) + "\n\n"
    log = os.path.join(home, f"log/{run}.log")
    figures = os.path.join(home, f"{run}.figures")
    env = dict(os.environ, TARNHOME=home, **(env or {}))
    with open(os.path.join(home, f"{run}.err"), "w") as err:
        proc = subprocess.run([sys.executable, "-c", MEASURED, figures, monitor, "-transx", "-messagelevel", "debug",
                               "-messagelog", log], input=line, stdout=subprocess.PIPE, stderr=err, text=True,
                              env=env, timeout=150)
    with open(figures) as f:
        measured = json.load(f)
    return proc.returncode, proc.stdout, read(log), measured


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


def check_transaction_mode(monitor, home, sanitizer):
    with ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(lambda case: (case, transx(monitor, home, case[0])), HOSTILE + [SNMP_BASE]))
    peaks = {}
    for (name, _, expected), (rc, out, log, measured) in results:
        fields = fields_of(out)
        peaks[name] = measured["peak_mb"]
        check(rc == 0, f"{name}: exit {rc}")
        total_lines = [row for row in out.split("\n") if row.startswith("totalTime")]
        message = fields.get("message") or ""
        if expected is None:
            check(message == "Got Response", f"{name}: message {message!r}")
        else:
            check(any(text in message for text in expected.split("|")), f"{name}: message {message!r}")
        want = {"gc_at_close": "0.00100", "average_good": "0.01250", "name_reserved": "0.00200",
                "snmp_base": "0.00100", "set_other_types": "0.00100"}.get(name, "999999")
        check(total_lines == ["totalTime" + SEP + want], f"{name}: totalTime lines {total_lines}")
        check(not any(line.startswith("forged") for line in log.split("\n")), f"{name}: a forged log line")
        # A runner's sanitizer report reaches the log.
        check(not runner_faults(log), f"{name}: " + runner_faults(log))
        if name in CLOSED_RUNS:
            check(fields.get("cleaned") == "yes", f"{name}: the clean-up ran: {fields.get('cleaned')!r}")
        if name == "forge_log":
            check("first line\\0aforged log line" in log, f"{name}: the error text escaped in the log")
        if name in FLOODS:
            print(f"{name}: the monitor's own CPU {measured['cpu']:.2f} s (bound {FLOOD_CPU_BOUND} s)")
            check(measured["cpu"] < FLOOD_CPU_BOUND, f"{name}: the monitor's CPU {measured['cpu']:.2f} s")
    base = peaks["snmp_base"]
    for name in BLOATS:
        print(f"{name}: peak memory {peaks[name]:.0f} MB (base {base:.0f} MB + {RUN_MEMORY_MB} MB)")
        check(peaks[name] < base + RUN_MEMORY_MB, f"{name}: peak {peaks[name]:.0f} MB over {base:.0f} + {RUN_MEMORY_MB}")
    peak_mb = max(peaks.values())
    bound = PEAK_BOUND_SANITIZED_MB if sanitizer else PEAK_BOUND_MB
    print(f"peak resident memory of a monitor or runner: {peak_mb:.0f} MB (bound {bound} MB)")
    check(peak_mb < bound, f"peak memory {peak_mb:.0f} MB over {bound} MB")


# Texts a script returns with the community in them, and how they come
# back; the figures come back as they are.
def community_script(community):
    texts = {"after_colon": f"community:{community}", "after_equals": f"c={community}",
             "after_slash": f"path/{community}", "in_url": f"snmp://{community}@router:161/x?c={community}&v=1"}
    lines = [f"output('{name}', '{text}')" for name, text in texts.items()]
    # An output named "community" cannot replace the masked element.
    lines += [f"output('community', '{community}')"]
    lines += ["output('averageRTT', 1)", "output('probesSent', 1)", "output('minRTT', 1)",
              "output('maxRTT', 12345)", "output('respondPercent', 100)"]
    return "\n".join(lines) + "\n", texts


def check_community(monitor, home):
    for community in ("1", "12345", "public"):
        masked = f"<{len(community)} bytes>"
        token = re.compile(r"(?<![A-Za-z0-9])" + re.escape(community) + r"(?![A-Za-z0-9])")
        script, texts = community_script(community)
        write(os.path.join(home, "vdx/scripts/rping/community.s"), script)
        rc, out, log, _ = transx(monitor, home, "community", community, f"community_{community}")
        fields = fields_of(out)
        check(not runner_faults(log), f"community {community}: " + runner_faults(log))
        check(fields.get("message") == "Got Response", f"community {community}: {fields.get('message')}")
        for name, text in texts.items():
            check(fields.get(name) == token.sub(masked, text), f"community {community}: {name} {fields.get(name)!r}")
            check(text not in log and text not in out, f"community {community}: {text!r} in clear")
        figures = {"averageRTT": "1", "probesSent": "1", "minRTT": "1", "maxRTT": "12345", "respondPercent": "100"}
        for name, figure in figures.items():
            check(fields.get(name) == figure, f"community {community}: figure {name} {fields.get(name)!r}")
        check(fields.get("totalTime") == "0.00100", f"community {community}: totalTime {fields.get('totalTime')}")
        check(fields.get("community") == masked, f"community {community}: {fields.get('community')}")
        # An output named after the community is refused, the name masked.
        write(os.path.join(home, "vdx/scripts/rping/community.s"),
              f"output('averageRTT', 1)\noutput('{community}', 'x')\noutput('x.{community}', 'y')\n")
        rc, out, log, _ = transx(monitor, home, "community", community, f"community_name_{community}")
        fields = fields_of(out)
        check(fields.get("message") == f'output name "{masked}" refused: it holds the community',
              f"community {community} as a name: {fields.get('message')!r}")
        check(community not in fields and f"x.{community}" not in fields and fields.get("totalTime") == "999999",
              f"community {community} as a name: {sorted(fields)}")
        check(f"x.{community}" not in log, f"community {community} as a name in the log")


# A community that no other text of the test holds, placed across the cuts.
CUT_COMMUNITY = "Zq9c0mmunity"
CUT_MASKED = f"<{len(CUT_COMMUNITY)} bytes>"
# The script's error text with the community from byte 4090 on.
STRADDLE = "error(string.rep('x', 4089) .. ' ' .. input.communityString .. ' tail', 0)"
STRADDLE_MESSAGE = ("x" * 4089 + " " + CUT_MASKED + " tail")[:4096]
# A stand-in runner whose report has the community from byte 8188 on.
STRADDLE_RUNNER = f"""#!/bin/sh
head -c 8187 /dev/zero | tr '\\0' x >&2
echo " {CUT_COMMUNITY} and the rest of the report" >&2
exit 1
"""


def stand_in_runner(modules, home, folder, text):
    """A copy of the library beside a stand-in runner: the library finds
    its runner beside itself. The folder for LD_LIBRARY_PATH."""
    lib = os.path.join(home, folder, "lib")
    os.makedirs(lib)
    shutil.copy(os.path.join(modules, "libLumoScript.so"), lib)
    write(os.path.join(home, folder, "bin/lumo_script_runner"), text)
    os.chmod(os.path.join(home, folder, "bin/lumo_script_runner"), 0o755)
    return lib


def check_cuts(monitor, modules, home):
    """The community is masked before a text is cut, wherever it is cut."""
    write(os.path.join(home, "vdx/scripts/rping/straddle.s"), STRADDLE + "\n")
    rc, out, log, _ = transx(monitor, home, "straddle", CUT_COMMUNITY)
    message = fields_of(out).get("message") or ""
    check(message == STRADDLE_MESSAGE, f"error text across the cut: message ends {message[-40:]!r}")
    check(CUT_COMMUNITY[:2] not in out and CUT_COMMUNITY[:2] not in log,
          "error text across the cut: part of the community in clear")
    lib = stand_in_runner(modules, home, "straddling", STRADDLE_RUNNER)
    rc, out, log, _ = transx(monitor, home, "average_good", CUT_COMMUNITY, "straddling_runner",
                             env={"LD_LIBRARY_PATH": lib})
    lines = [line for line in log.split("\n") if RUNNER_FAULT in line]
    check(len(lines) == 1 and "x" * 8000 in lines[0] and "more bytes left out]" in lines[0],
          "runner report across the cut: " + log[-300:])
    check(CUT_COMMUNITY[:2] not in log and CUT_COMMUNITY[:2] not in out,
          "runner report across the cut: part of the community in clear")


def check_numeric_community(monitor, home):
    """A community that is a figure of the monitor's own words masks only
    what the script produced."""
    rc, out, log, _ = transx(monitor, home, "loop", "5000", "loop_5000")
    message = fields_of(out).get("message") or ""
    check(message == LIMIT, f"community 5000: message {message!r}")
    check(f"failed - {LIMIT}" in log, "community 5000: the Warning line " + log[-300:])
    write(os.path.join(home, "vdx/scripts/rping/says_limit.s"),
          "error('note=limit ' .. input.communityString .. ' ms', 0)\n")
    rc, out, log, _ = transx(monitor, home, "says_limit", "5000", "says_limit_5000")
    message = fields_of(out).get("message") or ""
    check(message == "note=limit <4 bytes> ms", f"community 5000 from the script: message {message!r}")


def profile(tests):
    names = ["router", "routertype", "remotehost", "community", "vpn", "numpings", "packetsize", "packettimeout",
             "retries", "pollinterval", "failureretests", "failureretestinterval", "timeout"]
    text = ""
    for fields in tests:
        body = "".join(f"<{n}>{v}</{n}>" for n, v in zip(names, fields))
        text += f"<rpingelement><rpingfields>{body}</rpingfields></rpingelement>\n"
    return f'<?xml version="1.0"?>\n<profile><rping>\n{text}</rping></profile>\n'


# A stand-in runner that fails as a faulty one would: a report on its
# standard error, then more than the library keeps.
FAULTY_RUNNER = """#!/bin/sh
echo "==1==ERROR: AddressSanitizer: heap-buffer-overflow (a stand-in runner)" >&2
i=0
while [ $i -lt 400 ]; do echo "    #$i 0x0 in a frame of the stand-in runner's report" >&2; i=$((i + 1)); done
exit 1
"""


def check_runner_fault(monitor, modules, home):
    """What a runner writes to its standard error reaches the log, bounded:
    the library finds its runner beside itself, so a copy of it beside the
    stand-in runs that."""
    lib = stand_in_runner(modules, home, "faulty", FAULTY_RUNNER)
    rc, out, log, _ = transx(monitor, home, "average_good", run="faulty_runner", env={"LD_LIBRARY_PATH": lib})
    fields = fields_of(out)
    check(rc == 0 and fields.get("message") == "the script ended abnormally", f"faulty runner: {rc} {fields}")
    lines = [line for line in log.split("\n") if RUNNER_FAULT in line]
    check(len(lines) == 1 and "AddressSanitizer: heap-buffer-overflow (a stand-in runner)" in lines[0]
          and "more bytes left out]" in lines[0], "faulty runner: the log " + log[-3000:])
    # The log line is bounded: the kept part (8 KiB) escaped.
    longest = max((len(line) for line in lines), default=0)
    check(longest < 4 * 8192 + 400, f"faulty runner: a line of {longest} bytes")


def check_daemon_mode(monitor, bridge, modules, home, procs):
    events = os.path.join(home, "events.dat")
    write(os.path.join(home, "logfile.props"), f"DataFile = {events}\n")
    write(os.path.join(home, "etc/vdx/props/bridge.props"),
          bridge_props([("libLumoModuleLogfile", os.path.join(home, "logfile.props"))]))
    hostile = ["loop", "gc_during_run", "xpcall_handler", "find", "rep_empty"]
    tests = [tokens(name, f"127.0.1.{i + 1}") for i, name in enumerate(hostile)] + [tokens("normal", "127.0.0.9")]
    # An output name that would forge a field of the event log.
    tests.append(tokens("name_quote", "127.0.0.10"))
    # The community across the cut of the error text.
    tests.append(tokens("straddle", "127.0.0.11", CUT_COMMUNITY))
    write(os.path.join(home, "vdx/profiles/active/routers.xml"), profile(tests))
    env = dict(os.environ, TARNHOME=home)
    bridge_out = open(os.path.join(home, "bridge.out"), "w")
    # The bridge picks its own port and names it in its log.
    procs.append(subprocess.Popen([bridge, "-messagelevel", "debug", "-socketport", "0", "-modulepath", modules],
                                  env=env, stdout=bridge_out, stderr=bridge_out))
    check(wait_for(lambda: logged_port(os.path.join(home, "log/vdx/bridge.log")) > 0, 30), "bridge did not listen")
    port = logged_port(os.path.join(home, "log/vdx/bridge.log"))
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
    # Runs come and go: some run in a script runner within a bounded wait
    # (a single look may fall between two runs on a loaded machine).
    check(wait_for(lambda: len(runners_of(daemon.pid)) > 0, 30), "the hostile tests run in script runners")
    check(NAME_RULE in read(events) and 'forged="1"' not in read(events), "a name cannot forge an event field")
    check(wait_for(lambda: STRADDLE_MESSAGE[-100:] in read(events), 30), "the error text across the cut reported")
    check(CUT_COMMUNITY[:2] not in read(events), "part of the community in clear in the event log")

    daemon.send_signal(signal.SIGTERM)
    try:
        daemon.wait(SHUTDOWN_SECONDS)
        ended = True
    except subprocess.TimeoutExpired:
        ended = False
    check(ended, f"SIGTERM stopped the monitor within {SHUTDOWN_SECONDS} s")
    check(wait_for(lambda: not runners_of(daemon.pid), 30), f"script runners left: {runners_of(daemon.pid)}")
    log = read(os.path.join(home, "log/vdx/rping.log"))
    check(log and not runner_faults(log), "daemon: " + runner_faults(log))


def main():
    monitor, bridge, modules = (os.path.abspath(a) for a in sys.argv[1:4])
    home = tempfile.mkdtemp(prefix="rping_hostile_")
    procs = []
    silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    silent.bind(("127.0.0.1", 0))
    try:
        for d in ("log/vdx", "etc/vdx/props", "var/vdx", "vdx/profiles/active"):
            os.makedirs(os.path.join(home, d), exist_ok=True)
        for name, script, _ in HOSTILE + [SNMP_BASE]:
            write(os.path.join(home, f"vdx/scripts/rping/{name}.s"),
                  script.replace("PORT", str(silent.getsockname()[1])) + "\n")
        write(os.path.join(home, "vdx/scripts/rping/normal.s"),
              "output('averageRTT', 2)\noutput('minRTT', 1)\noutput('maxRTT', 3)\noutput('respondPercent', 100)\n")
        check_transaction_mode(monitor, home, sanitized(monitor))
        check_runner_fault(monitor, modules, home)
        check_community(monitor, home)
        check_cuts(monitor, modules, home)
        check_numeric_community(monitor, home)
        check_daemon_mode(monitor, bridge, modules, home, procs)
    finally:
        stop_all(procs)
        silent.close()
        remove_home(home, "RPING_TEST_KEEP")
    return report()


if __name__ == "__main__":
    sys.exit(main())
