#!/usr/bin/env python3
"""One-shot ICMP tests against real raw sockets, each case inside a network
namespace of its own (unshare -n) with lo up, checked against fping -C on
the same targets in the same namespace.

Cases: an answering host, a silent host (icmp_echo_ignore_all), an
unrouted address (the send fails), and a router in a second namespace,
joined by a veth pair, that answers "Destination unreachable". Also: a
failed start (an unreadable icmp.props, a non-root user) names its cause
on standard error, a query of 10 tokens gives the three failure lines,
and a stop signal at any moment before the poll (from the first
instruction, while standard input is read) gives status 1 and the three
lines once.

Usage: icmp_oneshot_root_test.py PQA_M_ICMP
Needs root; when raw sockets or namespaces are refused the test fails.
"""
import array
import fcntl
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time

from lumo_test_support import check, report

SEP = "\x1c"
TIMEOUT = 60


def run_monitor(binary, home, query, rules="", extra_args=()):
    env = dict(os.environ, TARNHOME=home)
    proc = subprocess.run(
        [binary, "-transx", "-ipaddress", "nobind", "-messagelevel", "fatal", *extra_args],
        input=(query + "\n" + rules + "\n").encode(), capture_output=True, env=env, timeout=TIMEOUT)
    lines = {}
    order = []
    for line in filter(None, proc.stdout.decode(errors="replace").split("\n")):
        name, _, value = line.partition(SEP)
        order.append(name)
        lines.setdefault(name, value)
    return proc.returncode, lines, order, proc.stderr.decode(errors="replace")


def fping(targets, count, timeout_ms, period_ms):
    """fping -C: per target the list of round trips in ms, None for a loss."""
    proc = subprocess.run(["fping", "-C", str(count), "-q", "-t", str(timeout_ms), "-p", str(period_ms), *targets],
                          capture_output=True, timeout=TIMEOUT)
    result = {}
    for line in proc.stderr.decode(errors="replace").splitlines():
        host, colon, rest = line.partition(" : ")
        if not colon:
            continue
        result[host.strip()] = [None if v == "-" else float(v) for v in rest.split()]
    return result


def sh(command):
    subprocess.run(command, shell=True, check=True, timeout=TIMEOUT)


# A veth pair with 10.7.0.1 on v0, for the AddRoute polls.
VETH = ("ip link add v0 type veth peer name v1 && ip addr add 10.7.0.1/24 dev v0 && "
        "ip link set v0 up && ip link set v1 up")


def stop(proc, signals):
    """Sends the signals (names) at once; the program's standard output and
    error once it has ended (killed after 15 s)."""
    for sig in signals:
        proc.send_signal(getattr(signal, sig))
    try:
        return proc.communicate(timeout=15)
    except subprocess.TimeoutExpired:
        proc.kill()
        return proc.communicate()


def all_routes():
    return subprocess.run(["ip", "-4", "route", "show", "table", "all"], capture_output=True).stdout.decode()


def start_oneshot(binary, home, args, query):
    """The monitor in one-shot mode from 10.7.0.1, logging to its standard
    error, with the query already written."""
    proc = subprocess.Popen([binary, "-transx", *args, "-ipaddress", "10.7.0.1", "-messagelevel", "debug",
                             "-messagelog", "stderr"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=dict(os.environ, TARNHOME=home))
    proc.stdin.write(query)
    proc.stdin.close()
    proc.stdin = None
    return proc


def inside(case, binary, home):
    """Runs in the case's own namespace: sets it up, runs both tools, prints
    what they saw as one JSON object."""
    sh("ip link set lo up")
    out = {}
    if case == "answering":
        target = "127.0.0.7"
        query = f'"{target}" "1" "3" "50" "64" "0" "0" "60" "0" "0" "answering"'
    elif case == "silent":
        with open("/proc/sys/net/ipv4/icmp_echo_ignore_all", "w") as f:
            f.write("1\n")
        target = "127.0.0.1"
        query = f'"{target}" "0.3" "2" "50" "64" "0" "1" "60" "0" "0" "silent"'
    elif case == "unrouted":
        target = "192.0.2.1"
        query = f'"{target}" "1" "2" "10" "64" "0" "2" "60" "0" "0" "unrouted"'
    elif case == "router":
        # A router namespace behind a veth pair rejects 203.0.113.0/24.
        router = subprocess.Popen(["unshare", "-n", "sleep", "60"])
        try:
            pid = router.pid
            for _ in range(100):
                if os.readlink(f"/proc/{pid}/ns/net") != os.readlink("/proc/self/ns/net"):
                    break
                subprocess.run(["sleep", "0.05"])
            sh(f"ip link add veth0 type veth peer name veth1 && ip link set veth1 netns {pid}")
            sh("ip addr add 10.9.0.1/24 dev veth0 && ip link set veth0 up")
            sh(f"nsenter -t {pid} -n sh -c 'ip link set lo up; ip addr add 10.9.0.2/24 dev veth1; "
               "ip link set veth1 up; echo 1 > /proc/sys/net/ipv4/ip_forward; "
               "ip route add unreachable 203.0.113.0/24'")
            sh("ip route add 203.0.113.0/24 via 10.9.0.2")
            target = "203.0.113.5"
            query = f'"{target}" "1" "2" "50" "64" "0" "0" "60" "0" "0" "router"'
            out["monitor"] = run_monitor(binary, home, query)
            out["fping"] = fping([target], 2, 500, 50)
        finally:
            router.kill()
            router.wait()
        print(json.dumps(out))
        return
    elif case == "route":
        # AddRoute: a host route over the local address for the time of the
        # poll only. The host does not answer, so the poll lasts a second.
        sh(VETH)
        before = all_routes()
        proc = start_oneshot(binary, home, ["-addroute"], b'"10.7.0.9" "1" "1" "100" "64" "0" "0" "60" "0" "0" "route"\n\n')
        seen = False
        for _ in range(100):
            routes = subprocess.run(["ip", "route", "show"], capture_output=True).stdout.decode()
            seen = seen or "10.7.0.9" in routes
            if seen or proc.poll() is not None:
                break
            subprocess.run(["sleep", "0.02"])
        stdout, stderr = proc.communicate(timeout=TIMEOUT)
        after = all_routes()
        print(json.dumps({"status": proc.returncode, "seen": seen, "same": before == after,
                          "log": stderr.decode(errors="replace"), "out": stdout.decode(errors="replace")}))
        return
    elif case == "signals":
        # A stop signal during an AddRoute poll leaves no route; while the
        # poll runs every thread keeps only CAP_NET_RAW, and CAP_NET_ADMIN
        # for the route (effective, permitted and bounding sets).
        # 10.7.0.9 has a fixed neighbour entry: its echoes leave on v0 and
        # nothing answers, not even a failed address resolution.
        sh(VETH + " && ip neigh add 10.7.0.9 lladdr 02:00:00:00:00:09 dev v0 nud permanent")
        before = all_routes()
        runs = []
        # The last run sends SIGTERM twice at once: the second still lets the
        # result lines out, exactly once.
        for sig, route, twice in (("SIGTERM", True, False), ("SIGINT", True, False), ("SIGTERM", False, False),
                                  ("SIGTERM", True, True)):
            proc = start_oneshot(binary, home, ["-addroute"] if route else [],
                                 b'"10.7.0.9" "30" "1" "100" "64" "0" "0" "60" "0" "0" "signal"\n\n')
            seen = False
            caps = {}
            for _ in range(250):
                routes = subprocess.run(["ip", "route", "show"], capture_output=True).stdout.decode()
                seen = "10.7.0.9" in routes
                tasks = os.listdir(f"/proc/{proc.pid}/task") if proc.poll() is None else []
                if proc.poll() is not None or (len(tasks) >= 3 and (seen or not route)):
                    break
                subprocess.run(["sleep", "0.02"])
            subprocess.run(["sleep", "0.2"])
            for task in os.listdir(f"/proc/{proc.pid}/task") if proc.poll() is None else []:
                with open(f"/proc/{proc.pid}/task/{task}/status") as f:
                    sets = {l.split(":")[0]: int(l.split()[1], 16) for l in f if l.startswith("Cap")}
                caps[task] = [sets.get("CapEff"), sets.get("CapPrm"), sets.get("CapBnd")]
            stdout, stderr = stop(proc, [sig, sig] if twice else [sig])
            after = all_routes()
            runs.append({"signal": sig + (" twice" if twice else ""), "route": route, "status": proc.returncode, "seen": seen, "caps": caps,
                         "same": before == after, "out": stdout.decode(errors="replace"),
                         "log": stderr.decode(errors="replace")[-3000:]})
        print(json.dumps(runs))
        return
    elif case == "startsignals":
        print(json.dumps(start_signals(binary, home)))
        return
    else:
        raise SystemExit(f"unknown case {case}")
    out["monitor"] = run_monitor(binary, home, query)
    out["fping"] = fping([target], 3 if case == "answering" else 2, 300, 50)
    print(json.dumps(out))


def catches(pid, sig):
    """True once process `pid` has a handler for `sig` (SigCgt)."""
    try:
        with open(f"/proc/{pid}/status") as f:
            caught = next(int(l.split()[1], 16) for l in f if l.startswith("SigCgt:"))
    except (OSError, StopIteration):
        return False
    return bool(caught & (1 << (sig - 1)))


def reads_stdin(pid, pipe):
    """True while the main thread of `pid` waits in read(0, ...) with
    nothing left unread in its standard input pipe."""
    try:
        with open(f"/proc/{pid}/syscall") as f:
            call = f.read().split()
    except OSError:
        return False
    unread = array.array("i", [0])
    fcntl.ioctl(pipe.fileno(), termios.FIONREAD, unread)
    return call[:2] == ["0", "0x0"] and unread[0] == 0


def start_signals(binary, home):
    """A one-shot test stopped before its poll: at the first moment the
    program catches the signal, and while it reads standard input (the
    query, or the rules after the query); once and twice."""
    runs = []
    cases = (("SIGTERM at 0 ms", b"", "caught", ["SIGTERM"]),
             ("SIGTERM twice at 0 ms", b"", "caught", ["SIGTERM", "SIGTERM"]),
             ("SIGTERM while the query is read", b"", "reading", ["SIGTERM"]),
             ("SIGINT while the rules are read", b'"127.0.0.1" "1" "1" "1" "64" "0" "0" "60" "0" "0" ""\n',
              "reading", ["SIGINT"]),
             ("SIGTERM twice while the query is read", b"", "reading", ["SIGTERM", "SIGTERM"]))
    for name, written, moment, signals in cases:
        proc = subprocess.Popen([binary, "-transx", "-ipaddress", "nobind", "-messagelevel", "fatal"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=dict(os.environ, TARNHOME=home))
        if written:
            proc.stdin.write(written)
            proc.stdin.flush()
        ready = (lambda: catches(proc.pid, signal.SIGTERM)) if moment == "caught" else \
            (lambda: reads_stdin(proc.pid, proc.stdin))
        # Polled without pause, for at most 10 s: the signal goes at the
        # first moment seen (or then, whatever the program does).
        limit = time.monotonic() + 10
        while not ready() and proc.poll() is None and time.monotonic() < limit:
            pass
        reached = ready()
        stdout, stderr = stop(proc, signals)
        runs.append({"name": name, "reached": reached, "status": proc.returncode,
                     "out": stdout.decode(errors="replace"), "log": stderr.decode(errors="replace")[-2000:]})
    return runs


def in_namespace(case, binary, home):
    proc = subprocess.run(["unshare", "-n", sys.executable, __file__, "--inside", case, binary, home],
                          capture_output=True, timeout=TIMEOUT * 3)
    if proc.returncode != 0:
        raise AssertionError(f"{case}: namespace run failed ({proc.returncode}): {proc.stderr.decode()}")
    out = json.loads(proc.stdout.decode())
    status, lines, order, stderr = out["monitor"]
    return status, lines, order, stderr, out["fping"]


def main():
    if len(sys.argv) >= 5 and sys.argv[1] == "--inside":
        inside(sys.argv[2], sys.argv[3], sys.argv[4])
        return 0
    binary = os.path.abspath(sys.argv[1])
    if os.geteuid() != 0:
        print("FAIL: these tests need root (raw sockets, namespaces)")
        return 1
    home = tempfile.mkdtemp(prefix="icmp_root_")
    os.chmod(home, 0o755)
    try:
        for sub in ("var/vdx", "etc/vdx", "log"):
            os.makedirs(os.path.join(home, sub), exist_ok=True)

        # An answering host: every ping answered, as fping sees it.
        status, lines, order, stderr, fp = in_namespace("answering", binary, home)
        check(status == 0, f"answering: exit {status}: {stderr}")
        check(order[:3] == ["totalTime", "serviceLevel", "resultString"], f"answering: leading lines {order[:3]}")
        check(lines.get("pingsResponded") == "3", f"answering: pingsResponded {lines.get('pingsResponded')}")
        check(lines.get("respondPercent") == "100", f"answering: respondPercent {lines.get('respondPercent')}")
        check(lines.get("pingMessage3") == "Echo reply", f"answering: {lines.get('pingMessage3')}")
        check(lines.get("pingRespondIP1") == "127.0.0.7", f"answering: responder {lines.get('pingRespondIP1')}")
        check(sum(v is not None for v in fp.get("127.0.0.7", [])) == 3, f"answering: fping saw {fp}")
        check(float(lines.get("maxRTT", "1")) < 1.0, "answering: round trips within the timeout")
        # An empty rule line holds no record: the data counts as corrupted.
        check(lines.get("serviceLevel") == "0" and
              lines.get("resultString") == "Service Level Calculation failed. Data corrupted",
              f"answering: empty rules give {lines.get('serviceLevel')} {lines.get('resultString')}")

        # A silent host: every ping times out, as fping sees it.
        status, lines, order, stderr, fp = in_namespace("silent", binary, home)
        check(status == 0, f"silent: exit {status}: {stderr}")
        check(lines.get("totalTime") == "999999", f"silent: totalTime {lines.get('totalTime')}")
        check(lines.get("pingsFailed") == "2", f"silent: pingsFailed {lines.get('pingsFailed')}")
        check(lines.get("pingsResponded") == "0", f"silent: pingsResponded {lines.get('pingsResponded')}")
        check(lines.get("respondPercent") == "0", f"silent: respondPercent {lines.get('respondPercent')}")
        check(lines.get("pingMessageFailed") == "Timed out", f"silent: {lines.get('pingMessageFailed')}")
        check(lines.get("pingAttempts1") == "2", f"silent: one retry each, {lines.get('pingAttempts1')}")
        check("averageRTT" not in lines, "silent: no averageRTT")
        check(fp.get("127.0.0.1") == [None, None], f"silent: fping saw {fp}")

        # An unrouted address: each send fails, after its retries.
        status, lines, order, stderr, fp = in_namespace("unrouted", binary, home)
        check(status == 0, f"unrouted: exit {status}: {stderr}")
        check(lines.get("pingsFailed") == "2", f"unrouted: pingsFailed {lines.get('pingsFailed')}")
        check(lines.get("pingMessage1") == "ICMP echo failed", f"unrouted: {lines.get('pingMessage1')}")
        check(lines.get("pingAttempts2") == "3", f"unrouted: attempts {lines.get('pingAttempts2')}")
        check(all(v is None for v in fp.get("192.0.2.1", [None])), f"unrouted: fping saw {fp}")

        # A router answering "Destination unreachable".
        status, lines, order, stderr, fp = in_namespace("router", binary, home)
        check(status == 0, f"router: exit {status}: {stderr}")
        check(lines.get("pingMessage1") == "Destination unreachable", f"router: {lines.get('pingMessage1')}")
        check(lines.get("pingRespondIP1") == "10.9.0.2", f"router: responder {lines.get('pingRespondIP1')}")
        check(lines.get("pingsFailed") == "2", f"router: pingsFailed {lines.get('pingsFailed')}")
        check(all(v is None for v in fp.get("203.0.113.5", [None])), f"router: fping saw {fp}")

        # AddRoute: the route exists during the poll and is gone afterwards.
        proc = subprocess.run(["unshare", "-n", sys.executable, __file__, "--inside", "route", binary, home],
                              capture_output=True, timeout=TIMEOUT * 3)
        route = json.loads(proc.stdout.decode()) if proc.returncode == 0 else {}
        check(route.get("status") == 0, f"route: {proc.stderr.decode()} {route.get('log', '')}")
        check(route.get("seen") is True, "route: the host route exists while the poll runs")
        check(route.get("same") is True, "route: the routes afterwards are those before")
        check("Removing route to 10.7.0.9" in route.get("log", "") and "Failed to add route" not in route.get("log", "") and "Failed to remove route" not in route.get("log", ""),
              f"route: {route.get('log', '')}")

        # SIGTERM and SIGINT during an AddRoute poll: no route stays; every
        # thread's capabilities, with and without AddRoute.
        proc = subprocess.run(["unshare", "-n", sys.executable, __file__, "--inside", "signals", binary, home],
                              capture_output=True, timeout=TIMEOUT * 3)
        runs = json.loads(proc.stdout.decode()) if proc.returncode == 0 else []
        check(len(runs) == 4, f"signals: {proc.stderr.decode()}")
        raw, admin = 1 << 13, 1 << 12
        for run in runs:
            name = f"{run['signal']} {'with' if run['route'] else 'without'} AddRoute"
            check(run["status"] == 1, f"{name}: exit status {run['status']}: {run['log']}")
            check(run["same"], f"{name}: the routes afterwards are those before: {run['log']}")
            check("Stopped by a signal" in run["out"] and "Pings Complete" not in run["out"],
                  f"{name}: the poll is reported as stopped: {run['out']}")
            names = [line.split("\x1c")[0] for line in run["out"].split("\n") if line]
            check(names[:3] == ["totalTime", "serviceLevel", "resultString"] and names.count("resultString") == 1,
                  f"{name}: the three result lines, once: {run['out']!r}")
            want = raw | admin if run["route"] else raw
            check(len(run["caps"]) >= 3 and all(c == [want, want, want] for c in run["caps"].values()),
                  f"{name}: every thread's capabilities {run['caps']}")
            if run["route"]:
                check(run["seen"], f"{name}: the route existed during the poll: {run['log']}")

        # A stop signal before the poll, from the program's first
        # instruction on and while standard input is read: status 1 and the
        # three lines, once.
        proc = subprocess.run(["unshare", "-n", sys.executable, __file__, "--inside", "startsignals", binary, home],
                              capture_output=True, timeout=TIMEOUT * 3)
        runs = json.loads(proc.stdout.decode()) if proc.returncode == 0 else []
        check(len(runs) == 5, f"start-up signals: {proc.stderr.decode()}")
        stopped = [f"totalTime{SEP}999999", f"serviceLevel{SEP}3",
                   f"resultString{SEP}ICMP echo failed - Stopped by a signal"]
        for run in runs:
            check(run["reached"], f"{run['name']}: the moment was reached")
            check(run["status"] == 1, f"{run['name']}: exit status {run['status']}: {run['log']}")
            check(run["out"].split("\n") == stopped + [""], f"{run['name']}: the three lines, once: {run['out']!r}")

        # A query of ten tokens: the three failure lines and status 1.
        status, lines, order, stderr = run_monitor(binary, home, '"127.0.0.1" "1" "1" "1" "64" "0" "0" "60" "0" "0"')
        check(status == 1, f"ten tokens: exit {status}")
        check(order == ["totalTime", "serviceLevel", "resultString"] and lines["resultString"] == "Parse Query Failed",
              f"ten tokens: {lines}")

        # Root without CAP_NET_RAW: the socket cannot be made, which is a
        # failure (status 1 and the three failure lines), never a result.
        proc = subprocess.run(["setpriv", "--bounding-set=-net_raw", binary, "-transx", "-ipaddress", "nobind",
                               "-messagelevel", "fatal"],
                              input=b'"127.0.0.1" "1" "1" "1" "64" "0" "0" "60" "0" "0" ""\n\n', capture_output=True,
                              env=dict(os.environ, TARNHOME=home), timeout=TIMEOUT)
        out = [line.split(SEP) for line in filter(None, proc.stdout.decode(errors="replace").split("\n"))]
        check(proc.returncode == 1, f"no raw socket: exit {proc.returncode}")
        check([pair[0] for pair in out] == ["totalTime", "serviceLevel", "resultString"] and out[0][1] == "999999"
              and out[1][1] == "3", f"no raw socket: {out}")

        # A failed start exits with status 1 and leaves one line naming its
        # cause on standard error, which a service manager keeps: an
        # icmp.props that the service user (with the unit's capabilities)
        # cannot read, a properties file named and missing, and a user
        # other than root without the capabilities, refused before
        # anything else.
        props = os.path.join(home, "etc/vdx/props/icmp.props")
        missing = os.path.join(home, "etc/vdx/props/missing.props")
        os.makedirs(os.path.dirname(props), exist_ok=True)
        with open(props, "w") as f:
            f.write("PingsPerSec: 10\n")
        os.chmod(props, 0)
        user = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
        service = user + ["--inh-caps=+net_raw", "--ambient-caps=+net_raw"]
        for name, command, cause in (
                ("unreadable icmp.props", service + [binary],
                 f"Failed to open Properties file: {props} - Permission denied"),
                ("missing -propsfile", [binary, "-propsfile", missing],
                 f"Failed to open Properties file: {missing} - No such file or directory"),
                ("non-root", user + [binary, "-transx"], "This monitor requires root privileges to run")):
            proc = subprocess.run(command, input=b"", capture_output=True, env=dict(os.environ, TARNHOME=home),
                                  timeout=TIMEOUT)
            err = proc.stderr.decode(errors="replace")
            check(proc.returncode == 1, f"{name}: exit {proc.returncode}")
            check(f"pqa_m_icmp: Monitor start failed - {cause}\n" in err and err.count("Monitor start failed") == 1,
                  f"{name}: {err!r}")
        os.remove(props)
    finally:
        shutil.rmtree(home, ignore_errors=True)
    return report()


if __name__ == "__main__":
    sys.exit(main())
