#!/usr/bin/env python3
"""pqa_m_rping in transaction mode with scripts of the test's own: the
script's outputs and "totalTime" = averageRTT x 0.001, formatascii, a
router type in capitals, the failure paths (script error, no script, a
router type that is not a file name, a symbolic link, an endless script
stopped at the test's timeout), the reader's token counts, and the
community nowhere in clear text.

Usage: rping_transx_test.py PQA_M_RPING
"""
import os
import subprocess
import sys
import tempfile

from lumo_test_support import check, read, remove_home, report

SEP = "\x1c"
COMMUNITY = "Zq7-community-secret"


SCRIPTS = {
    "stub.s": """
output('averageRTT', '12.5')
output('minRTT', 10)
output('maxRTT', 15)
output('respondPercent', 100)
output('index', formatascii('admin'))
output('utf8', formatascii('\\xC3\\xA9'))
output('empty', formatascii(''))
output('seen', table.concat({input.host, input.remoteHost, input.routerMan, input.vpnName, input.numPings,
                             input.packetSize, input.packetTimeout, input.timeout}, ' '))
output('service', 'SCRIPTED')
output('echo', 'c=' .. input.communityString)
""",
    "fail.s": "output('minRTT', 3)\nerror('agent refused ' .. input.communityString, 0)\n",
    "silent.s": "error({})\n",
    "loop.s": "while true do end\n",
    "noavg.s": "output('respondPercent', 0)\n",
}


def tokens(router_type, timeout=None, count=12, community=COMMUNITY):
    t = ["127.0.0.1", router_type, "127.0.0.2", community, "vpnA", "4", "64", "1500", "1", "600", "0", "0"]
    if count >= 13:
        t.append(timeout or "600")
    if count >= 14:
        t.append("x")
    while len(t) < count:
        t.append("more")
    return t[:count]


def run(home, monitor, toks, name):
    line = " ".join('"' + t + '"' for t in toks) + "\n"
    out = os.path.join(home, f"{name}.out")
    log = os.path.join(home, f"log/{name}.log")
    with open(out, "w") as f:
        proc = subprocess.run([monitor, "-transx", "-messagelevel", "debug", "-messagelog", log],
                              input=line + "\n", stdout=subprocess.PIPE, stderr=f, text=True,
                              env=dict(os.environ, TARNHOME=home), timeout=60)
    with open(out, "a") as f:
        f.write(proc.stdout)
    # What a script runner writes to its standard error (a sanitizer's
    # report) reaches the log as a runner fault.
    check("runner fault" not in read(log), f"{name}: " + read(log)[-3000:])
    result = {}
    for row in proc.stdout.split("\n"):
        if SEP in row:
            key, value = row.split(SEP, 1)
            result.setdefault(key, value)
    return proc.returncode, result, read(log)


def main():
    monitor = os.path.abspath(sys.argv[1])
    home = tempfile.mkdtemp(prefix="rping_transx_")
    try:
        scripts = os.path.join(home, "vdx/scripts/rping")
        for d in ("log", "etc/vdx/props", "var/vdx", "log/vdx"):
            os.makedirs(os.path.join(home, d), exist_ok=True)
        os.makedirs(scripts)
        for name, text in SCRIPTS.items():
            with open(os.path.join(scripts, name), "w") as f:
                f.write(text)
        os.symlink(os.path.join(scripts, "stub.s"), os.path.join(scripts, "linked.s"))
        outside = os.path.join(home, "outside.s")
        with open(outside, "w") as f:
            f.write(SCRIPTS["stub.s"])

        # The outputs, in order, after the test's elements; capitals run the
        # lower-case script.
        rc, r, log = run(home, monitor, tokens("STUB"), "stub")
        check(rc == 0, f"stub: exit {rc}")
        check(r.get("averageRTT") == "12.5" and r.get("minRTT") == "10" and r.get("maxRTT") == "15"
              and r.get("respondPercent") == "100", f"stub: RTT figures {r}")
        check(r.get("totalTime") == "0.01250", f"stub: totalTime {r.get('totalTime')}")
        check(r.get("message") == "Got Response", f"stub: message {r.get('message')}")
        check(r.get("index") == "5.97.100.109.105.110" and r.get("utf8") == "2.195.169" and r.get("empty") == "0",
              f"stub: formatascii {r}")
        check(r.get("seen") == "127.0.0.1 127.0.0.2 STUB vpnA 4 64 1500 1500", f"stub: inputs {r.get('seen')}")
        check(r.get("service") == "SCRIPTED", "stub: an output replaces the element of its name")
        check(r.get("community") == f"<{len(COMMUNITY)} bytes>", f"stub: community element {r.get('community')}")
        check(r.get("echo") == f"c=<{len(COMMUNITY)} bytes>", f"stub: an output echoing the community {r.get('echo')}")
        check(r.get("numPacketSent") == "4" and r.get("packetSize") == "64" and r.get("packetTimeout") == "1500"
              and r.get("remoteHost") == "127.0.0.2" and r.get("vpn") == "vpnA", f"stub: test elements {r}")
        names = list(r)
        check(names.index("averageRTT") < names.index("minRTT") < names.index("index") < names.index("message")
              < names.index("totalTime"), f"stub: element order {names}")

        # A short community masks text but leaves the figures alone.
        rc, r, _ = run(home, monitor, tokens("stub", community="1"), "short")
        check(r.get("respondPercent") == "100" and r.get("averageRTT") == "12.5"
              and r.get("community") == "<1 bytes>", f"short community: {r}")

        # Without averageRTT, transaction mode has no total time of its own.
        rc, r, _ = run(home, monitor, tokens("noavg"), "noavg")
        check(rc == 0 and r.get("totalTime") == "999999" and r.get("message") == "Got Response",
              f"noavg: {rc} {r}")

        # Failure paths: "message" says why and there is no total time.
        for name, toks, message in [
            ("fail", tokens("fail"), f"agent refused <{len(COMMUNITY)} bytes>"),
            ("silent", tokens("silent"), "Operation failed"),
            ("missing", tokens("nosuchtype"), "Operation failed"),
            ("linked", tokens("linked"), "Operation failed"),
            ("traversal", tokens("../../outside"), "Invalid router type"),
            ("dotted", tokens("stub.s"), "Invalid router type"),
            ("loop", tokens("loop", timeout="5", count=13), "time limit of 5000 ms reached"),
        ]:
            rc, r, log = run(home, monitor, toks, name)
            check(rc == 0, f"{name}: exit {rc}")
            check(message in (r.get("message") or ""), f"{name}: message {r.get('message')!r}")
            check(r.get("totalTime") == "999999", f"{name}: no total time {r.get('totalTime')}")
            check("Got Response" not in str(r), f"{name}: no Got Response")
        rc, r, _ = run(home, monitor, tokens("fail"), "fail2")
        check(r.get("minRTT") == "3", "fail: outputs set before the error are kept")

        # The reader's token counts.
        rc, r, log = run(home, monitor, tokens("stub", count=11), "eleven")
        check(rc == 1 and r.get("resultString") == "Parse Query Failed", f"eleven: {rc} {r}")
        check("Error parsing configuration" in log, "eleven: refused by the reader")
        rc, r, log = run(home, monitor, tokens("stub", count=15), "fifteen")
        check(rc == 1 and r.get("resultString") == "Parse Query Failed", f"fifteen: {rc} {r}")
        check("Too many tokens in query" in log, "fifteen: Too many tokens in query logged")
        rc, r, _ = run(home, monitor, tokens("stub", count=14), "fourteen")
        check(rc == 0 and r.get("totalTime") == "0.01250", f"fourteen: {rc} {r}")

        # The community appears in no output or log file.
        for root, _, files in os.walk(home):
            for name in files:
                path = os.path.join(root, name)
                if path.startswith(scripts) or os.path.islink(path):
                    continue
                with open(path, "rb") as f:
                    check(COMMUNITY.encode() not in f.read(), f"community in clear in {path}")
    finally:
        remove_home(home, "RPING_TEST_KEEP")
    return report()


if __name__ == "__main__":
    sys.exit(main())
