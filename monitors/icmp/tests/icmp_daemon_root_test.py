#!/usr/bin/env python3
"""pqa_m_icmp in daemon mode, end to end, inside a network namespace of its
own, polling into a real pqa_m_bridge. Cases:

daemon: a profile of several hundred 127.x.y.z hosts (IpAddress nobind)
  into the datalog and log-file modules; every thread keeps only CAP_NET_RAW;
  editing the profile and removing it post their status events (service
  "VDX") and rebuild the host table; SIGTERM gives "Going Down ..." and exit
  status 1.
burst: 10,000 loopback hosts, one ping each, at 10,000 pings per second:
  every host answers, none is reported "Timed out".
reload: a host that never answers, with a huge timeout, among answering
  hosts polled every second; a profile edit does not stop their results, and
  the silent host's abandoned polls report it "Timed out".
abandon: 2,000 loopback hosts polled with 10 pings a second apart, a silent
  host and an unresolvable name; profile edits while every poll is open,
  quiet and beside busy loops: every answering host's results say 100 %,
  the silent host's abandoned polls "Timed out", the name is said once,
  and each edit gives at most one Warning for its abandoned polls.
sweep: the install tree as installed (its icmp.props, bridge.props and
  modules): 10,000 loopback hosts at 10,000 pings per second, with -datalog,
  once on its own and once beside a busy loop per processor. Every host has
  its result in the datalog and the event log, whatever the load: the
  installed queue sizes hold the whole sweep.

Usage: icmp_daemon_root_test.py CASE PQA_M_ICMP PQA_M_BRIDGE MODULE_DIR
       icmp_daemon_root_test.py sweep BUILD_DIR
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

from lumo_test_support import (bridge_props, check, free_port, listening, read, remove_home, report, stop_all,
                               wait_for, write)

HOSTS = int(os.environ.get("ICMP_TEST_HOSTS", "300"))


def profile(hosts, poll=600, timeouts=None, label="loop", packets=1, interval=1, timeout=2):
    timeouts = timeouts or {}
    elements = "".join(
        f'<icmpelement datalogpath="icmp/loop"><icmpfields><host>{h}</host><timeout>{timeouts.get(h, timeout)}</timeout>'
        f"<numberpackets>{packets}</numberpackets><packetinterval>{interval}</packetinterval><packetsize>64</packetsize>"
        f"<tos>0</tos><retries>0</retries><pollinterval>{poll}</pollinterval><failureretests>0</failureretests>"
        f"<failureretestinterval>0</failureretestinterval><extra/><description>{label} {h}</description>"
        "</icmpfields></icmpelement>\n" for h in hosts)
    return ('<?xml version="1.0"?>\n<profile><contact><username>ops</username></contact>\n<icmp>\n'
            + elements + "</icmp></profile>\n")


# The line of the n-th element (from 0) of profile(): one element a line,
# after three lines of heading.
def element_line(n):
    return 4 + n


def inside(monitor, bridge, modules):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    home = tempfile.mkdtemp(prefix="icmp_daemon_")
    procs = []
    try:
        for d in ("etc/vdx/props", "log/vdx", "var/vdx", "vdx/datalogs/default", "vdx/profiles/active"):
            os.makedirs(os.path.join(home, d), exist_ok=True)
        write(os.path.join(home, "vdx/datalogs/default/icmp_datalog.xml"),
              '<?xml version="1.0" encoding="UTF-8"?>\n<datalog monitor="icmp">\n')
        events = os.path.join(home, "events.dat")
        write(os.path.join(home, "logfile.props"), f"DataFile = {events}\n")
        write(os.path.join(home, "etc/vdx/props/bridge.props"),
              bridge_props([("libLumoModuleDatalog", "NONE"), ("libLumoModuleLogfile", os.path.join(home, "logfile.props"))]))
        first = [f"127.0.{i // 200}.{i % 200 + 1}" for i in range(HOSTS)]
        path = os.path.join(home, "vdx/profiles/active/hosts.xml")
        write(path, profile(first))

        env = dict(os.environ, TARNHOME=home)
        port = free_port()
        bridge_out = open(os.path.join(home, "bridge.out"), "w")
        procs.append(subprocess.Popen([bridge, "-messagelevel", "info", "-socketport", str(port), "-sockettimeout", "2",
                                       "-modulepath", modules], env=env, stdout=bridge_out, stderr=bridge_out))
        check(wait_for(lambda: "Listening on 127.0.0.1:" in read(os.path.join(home, "log/vdx/bridge.log")), 30),
              "bridge did not listen")
        monitor_out = open(os.path.join(home, "monitor.out"), "w")
        icmp = subprocess.Popen([monitor, "-ipaddress", "nobind", "-minpoll", "1", "-datalog", "-profile", "hosts",
                                 "-bridgeport", str(port), "-pingspersec", "2000", "-messagelevel", os.environ.get("ICMP_TEST_LEVEL", "info"),
                                 "-configurationcheckinterval", "1"],
                                env=env, stdout=monitor_out, stderr=monitor_out)
        procs.append(icmp)

        def datalog():
            text = ""
            for root, _, files in os.walk(os.path.join(home, "vdx/datalogs")):
                if "default" in root:
                    continue
                for name in files:
                    text += read(os.path.join(root, name))
            return text

        log = lambda: read(os.path.join(home, "log/vdx/icmp.log"))
        ok = wait_for(lambda: read(events).count("service=\"ICMP\"") >= HOSTS, 90)
        seen = read(events).count('service="ICMP"')
        check(ok, f"all {HOSTS} hosts reach the event log: {seen}; " + log()[-3000:] +
              read(os.path.join(home, "monitor.out"))[-2000:])
        text = read(events)
        check("Running ..." in text, "status event Running ...")
        check(text.count('data(type="icmp"') >= HOSTS, "results are icmp events")
        check('profileUsername="ops"' in text and 'description="loop 127.0.0.1"' in text, "profile details reach the event")
        answered = text.count('respondPercent="100"')
        check(answered >= HOSTS, f"every host answered: {answered}")
        check('host="127.0.1.100"' in text, "the last host of the profile was polled")
        # Once the socket is open every thread keeps only CAP_NET_RAW, in
        # its effective, permitted and bounding sets.
        caps = thread_capabilities(icmp.pid)
        check(len(caps) >= 4, f"the monitor's threads: {caps}")
        check(all(c == (1 << 13, 1 << 13, 1 << 13) for c in caps.values()),
              f"threads with more than CAP_NET_RAW: {caps}")
        check(wait_for(lambda: datalog().count("<datalogelement>") >= HOSTS, 30),
              f"datalog holds every result: {datalog().count('<datalogelement>')}")

        # Editing the profile: a status event, then a new host table.
        time.sleep(1.5)
        write(path, profile(["127.0.9.1", "127.0.9.2"]))
        check(wait_for(lambda: f"Configuration file {path} has changed" in read(events), 30),
              "changed profile posts its status event")
        changed = [l for l in read(events).splitlines() if "has changed" in l]
        check(changed and 'service="VDX"' in changed[0], f"the status event's service is VDX: {changed}")
        check(wait_for(lambda: 'host="127.0.9.2"' in read(events), 30), "the new hosts are polled")
        check(read(events).count('host="127.0.0.1"') == 1, "the removed hosts are not polled again")

        # Removing the profile: its status event.
        os.remove(path)
        check(wait_for(lambda: f"Configuration file {path} has been removed" in read(events), 30),
              "removed profile posts its status event")

        icmp.send_signal(signal.SIGTERM)
        try:
            status = icmp.wait(30)
        except subprocess.TimeoutExpired:
            status = None
        check(status == 1, f"SIGTERM: exit status {status}")
        check(wait_for(lambda: "Going Down ..." in read(events), 30),
              "Going Down ... reaches the event log: " + log()[-3000:])

        # Profile "*" without profile files keeps rescanning the active
        # profiles and polls a profile once it appears.
        star = subprocess.Popen([monitor, "-ipaddress", "nobind", "-minpoll", "1", "-profile", "*",
                                 "-bridgeport", str(port), "-newprofilecheckmultiple", "1", "-messagelevel", "info"],
                                env=env, stdout=monitor_out, stderr=monitor_out)
        procs.append(star)
        time.sleep(3)
        check(star.poll() is None, "Profile * without profiles keeps running")
        write(os.path.join(home, "vdx/profiles/active/late.xml"), profile(["127.0.8.1"]))
        check(wait_for(lambda: 'host="127.0.8.1"' in read(events), 60), "a profile added later is polled")
        star.send_signal(signal.SIGTERM)
        try:
            status = star.wait(30)
        except subprocess.TimeoutExpired:
            status = None
        check(status == 1, f"Profile *: exit status {status}")
    finally:
        stop_all(procs)
        remove_home(home, "ICMP_TEST_KEEP")
    return report()


def thread_capabilities(pid):
    """Per thread of `pid`: (CapEff, CapPrm, CapBnd)."""
    caps = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        status = read(f"/proc/{pid}/task/{task}/status")
        sets = {l.split(":")[0]: int(l.split()[1], 16) for l in status.splitlines() if l.startswith("Cap")}
        caps[int(task)] = (sets.get("CapEff"), sets.get("CapPrm"), sets.get("CapBnd"))
    return caps


class Rig:
    """An install directory, a bridge with the log-file module, and the
    monitor on a profile "hosts"."""

    def __init__(self, monitor, bridge, modules, bridge_settings=""):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        self.monitor, self.procs = monitor, []
        self.home = tempfile.mkdtemp(prefix="icmp_daemon_")
        for d in ("etc/vdx/props", "log/vdx", "var/vdx", "vdx/profiles/active"):
            os.makedirs(os.path.join(self.home, d), exist_ok=True)
        self.events = os.path.join(self.home, "events.dat")
        write(os.path.join(self.home, "logfile.props"), f"DataFile = {self.events}\n")
        write(os.path.join(self.home, "etc/vdx/props/bridge.props"),
              bridge_props([("libLumoModuleLogfile", os.path.join(self.home, "logfile.props"))]) + bridge_settings)
        self.path = os.path.join(self.home, "vdx/profiles/active/hosts.xml")
        self.env = dict(os.environ, TARNHOME=self.home)
        self.port = free_port()
        self.out = open(os.path.join(self.home, "monitor.out"), "w")
        self.procs.append(subprocess.Popen([bridge, "-messagelevel", "info", "-socketport", str(self.port),
                                            "-sockettimeout", "2", "-modulepath", modules],
                                           env=self.env, stdout=self.out, stderr=self.out))
        check(wait_for(lambda: "Listening on 127.0.0.1:" in read(os.path.join(self.home, "log/vdx/bridge.log")), 30),
              "bridge did not listen")

    def start(self, *args):
        proc = subprocess.Popen([self.monitor, "-ipaddress", "nobind", "-minpoll", "1", "-profile", "hosts",
                                 "-bridgeport", str(self.port), "-messagelevel", "warning", *args],
                                env=self.env, stdout=self.out, stderr=self.out)
        self.procs.append(proc)
        return proc

    def log(self):
        return read(os.path.join(self.home, "log/vdx/icmp.log"))

    def close(self):
        stop_all(self.procs)
        shutil.rmtree(self.home, ignore_errors=True)


def burst(monitor, bridge, modules, hosts=10000, rate=10000):
    rig = Rig(monitor, bridge, modules)
    try:
        names = [f"127.1.{i // 250}.{i % 250 + 1}" for i in range(hosts)]
        write(rig.path, profile(names, poll=3600))
        # The monitor's queue holds every result of the sweep: a queue the
        # writer laps loses what the bridge has not yet taken, which is not
        # what this case is about.
        write(os.path.join(rig.home, "etc/vdx/props/icmp.props"), "QSize: 33554432\n")
        rig.start("-pingspersec", str(rate))
        done = wait_for(lambda: read(rig.events).count('service="ICMP"') >= hosts, 240, step=1)
        text = read(rig.events)
        answered = text.count('respondPercent="100"')
        results = text.count('service="ICMP"')
        check(done, f"every host reaches the event log: {results} of {hosts}")
        check(answered == hosts, f"every host answered: {answered} of {hosts}")
        check("Timed out" not in text, f"no host timed out: {text.count('Timed out')}")
        check("Reply list full" not in rig.log(), "no reply was dropped: " + rig.log()[-2000:])
    finally:
        rig.close()
    return report()


# The one Warning of an edit that abandons open polls, with its counts.
ABANDONED = re.compile(r"Polls abandoned for a configuration change: (\d+); ended at once: (\d+); "
                       r"ending with the pings they have sent: (\d+)\n")


def abandoned(log):
    """(abandoned, ended at once, ending with their sent pings) per line."""
    return [tuple(int(n) for n in m.groups()) for m in ABANDONED.finditer(log)]


def silent_peer():
    """10.5.0.2 in a second namespace behind a veth pair, ignoring every
    echo: its pings leave and nothing answers. The caller kills it."""
    peer = subprocess.Popen(["unshare", "-n", "sleep", "900"])
    for _ in range(100):
        if os.readlink(f"/proc/{peer.pid}/ns/net") != os.readlink("/proc/self/ns/net"):
            break
        time.sleep(0.05)
    subprocess.run(f"ip link add v0 type veth peer name v1 && ip link set v1 netns {peer.pid} && "
                   "ip addr add 10.5.0.1/24 dev v0 && ip link set v0 up && "
                   f"nsenter -t {peer.pid} -n sh -c 'ip addr add 10.5.0.2/24 dev v1 && ip link set v1 up && "
                   "echo 1 > /proc/sys/net/ipv4/icmp_echo_ignore_all'", shell=True, check=True)
    return peer


def reload(monitor, bridge, modules):
    peer = silent_peer()
    rig = Rig(monitor, bridge, modules)
    try:
        answering = [f"127.0.3.{i}" for i in range(1, 20)]
        silent = "10.5.0.2"
        hosts = answering[:10] + [silent] + answering[10:]
        write(rig.path, profile(hosts, poll=1, timeouts={silent: 100000}))
        rig.start("-pingspersec", "100", "-configurationcheckinterval", "1")
        count = lambda label, h: read(rig.events).count(f'description="{label} {h}"')
        check(wait_for(lambda: all(count("loop", h) >= 2 for h in answering), 60),
              "the answering hosts are polled every second")
        check("Setting timeout to 60 seconds" in rig.log(), "the huge timeout is bounded: " + rig.log()[-2000:])
        # The edit gives every entry a new description: results after the
        # reload carry it. The silent host's poll, abandoned, still waits
        # for its ping's timeout (60 s at most) before the new table starts.
        time.sleep(1.1)
        write(rig.path, profile(hosts, poll=1, timeouts={silent: 100000}, label="edited"))
        check(wait_for(lambda: all(count("edited", h) >= 5 for h in answering), 150),
              "results keep arriving after the edit: " +
              str({h: count("edited", h) for h in answering}) + rig.log()[-2000:])
        said = abandoned(rig.log())
        check(len(said) == 1 and said[0][0] == said[0][1] + said[0][2] and said[0][2] >= 1,
              f"one Warning for the edit, the silent host's poll among those still open: {said} "
              + rig.log()[-2000:])
        # However often its profile changes, the silent host is reported:
        # the abandoned poll (of the entry as it was before the edit) gives
        # its result, the ping "Timed out".
        silent_results = lambda: [l for l in read(rig.events).splitlines() if f'host="{silent}"' in l]
        check(wait_for(lambda: silent_results(), 30),
              "the silent host's abandoned poll gives a result: " + rig.log()[-2000:])
        check(silent_results() and 'pingMessage1="Timed out"' in silent_results()[0] and
              'respondPercent="0"' in silent_results()[0], f"reported Timed out: {silent_results()[:1]}")
    finally:
        rig.close()
        peer.kill()
        peer.wait()
    return report()


class Results:
    """The ICMP results in the event log, read as it grows: per result its
    host, the label of its description, respondPercent and pingMessage1."""

    def __init__(self, path):
        self.path, self.offset, self.rows = path, 0, []

    def __call__(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                chunk = f.read()
        except FileNotFoundError:
            return self.rows
        chunk = chunk[:chunk.rfind(b"\n") + 1]
        self.offset += len(chunk)
        for line in chunk.decode(errors="replace").splitlines():
            if 'service="ICMP"' in line:
                pairs = dict(re.findall(r'[(,](host|description|respondPercent|pingMessage1)="([^"]*)"', line))
                self.rows.append((pairs.get("host"), pairs.get("description", "").split(" ")[0],
                                  pairs.get("respondPercent"), pairs.get("pingMessage1")))
        return self.rows


def abandon(monitor, bridge, modules, hosts=2000):
    """Profile edits while polls of 10 pings, one a second, are open on
    every host, once on a quiet machine and once beside a busy loop per
    processor. Every loopback host answers every ping: each of its results,
    abandoned polls included, says 100 %. The silent host's abandoned polls
    report it "Timed out"; a name that never resolves is said once."""
    peer = silent_peer()
    # Both queues hold a sweep of 2,000 results of 10 packets.
    rig = Rig(monitor, bridge, modules, "QSize: 67108864\n")
    loops = []
    try:
        answering = [f"127.4.{i // 250}.{i % 250 + 1}" for i in range(hosts)]
        silent, unresolvable = "10.5.0.2", "no-such-host.invalid"
        entries = answering + [silent, unresolvable]
        # A long timeout for the answering hosts: no load makes a reply
        # that came count as lost.
        timeouts = {silent: 3, unresolvable: 3}
        write_profile = lambda label: write(rig.path, profile(entries, poll=1, packets=10, interval=1000, timeout=30,
                                                              timeouts=timeouts, label=label))
        write_profile("start")
        write(os.path.join(rig.home, "etc/vdx/props/icmp.props"), "QSize: 33554432\n")
        rig.start("-pingspersec", "10000", "-configurationcheckinterval", "1")
        results = Results(rig.events)
        labelled = lambda label: {row[0] for row in results() if row[1] == label}
        check(wait_for(lambda: set(answering) <= labelled("start"), 180, step=1),
              f"every host's first poll ends: {len(labelled('start'))} of {hosts}; " + rig.log()[-2000:])
        for label in ("quiet", "busy"):
            before = len(abandoned(rig.log()))
            loops = busy_loops() if label == "busy" else []
            try:
                write_profile(label)
                done = wait_for(lambda: set(answering) <= labelled(label), 240, step=1)
            finally:
                for loop in loops:
                    loop.kill()
                    loop.wait()
                loops = []
            check(done, f"{label}: every host is polled after the edit: {len(labelled(label))} of {hosts}; "
                  + rig.log()[-2000:])
            # How many polls were still open when the hold ended depends on
            # the load; that the edit says so once, with counts that add up,
            # does not.
            said = abandoned(rig.log())[before:]
            check(len(said) <= 1 and all(n == now + later and n <= hosts + 1 for n, now, later in said),
                  f"{label}: at most one Warning for the edit, its counts adding up: {said}")

        every = results()
        low = [row for row in every if row[0] in set(answering) and row[2] != "100"]
        check(not low, f"answering hosts below 100 %: {len(low)} of {len(every)} results, e.g. {low[:3]}")
        check(len(every) >= 3 * hosts, f"results: {len(every)}")
        for label in ("start", "quiet"):
            mine = [row for row in every if row[0] == silent and row[1] == label]
            check(mine and all(row[2] == "0" and row[3] == "Timed out" for row in mine),
                  f"the silent host's {label} polls are Timed out: {mine[:3]}")
        said = (f"{unresolvable}: Unable to locate host entry (entry at line {element_line(hosts + 1)} "
                f"of configuration file {rig.path})")
        log = rig.log()
        check(log.count(said) == 1 and log.count("Unable to locate host entry") == 1,
              f"the unresolvable host is said once, with its place: {log.count(said)}, "
              f"{log.count('Unable to locate host entry')}")
        lookups = [row for row in every if row[0] == unresolvable]
        check(len(lookups) >= 3, f"its polls still give results: {len(lookups)}")
    finally:
        for loop in loops:
            loop.kill()
        rig.close()
        peer.kill()
        peer.wait()
    return report()


def busy_loops():
    """A spinning process per processor this test may use, each ending by
    itself after 15 minutes should the test never stop it."""
    spin = "import time\nend = time.monotonic() + 900\nwhile time.monotonic() < end:\n    pass\n"
    return [subprocess.Popen([sys.executable, "-c", spin], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for _ in range(len(os.sched_getaffinity(0)))]


def sweep(build, hosts=10000, rate=10000):
    """The install tree with its own settings; the bridge on its installed
    port, which this namespace has to itself."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    work = tempfile.mkdtemp(prefix="icmp_sweep_")
    home = os.path.join(work, "tarnwell")
    procs = []
    try:
        installed = subprocess.run(["cmake", "--install", build, "--prefix", home],
                                   capture_output=True, text=True, timeout=300)
        check(installed.returncode == 0, "cmake --install: " + installed.stdout[-2000:] + installed.stderr[-2000:])
        if installed.returncode != 0:
            return report()
        env = dict(os.environ, TARNHOME=home)
        env.pop("LD_LIBRARY_PATH", None)
        bin_dir = os.path.join(home, "vdx/platform/linux2x86/bin")
        events = os.path.join(home, "var/vdx/lumo_logfile.dat")
        bridge_log = os.path.join(home, "log/vdx/bridge.log")
        icmp_log = os.path.join(home, "log/vdx/icmp.log")
        out = open(os.path.join(work, "programs.out"), "w")
        procs.append(subprocess.Popen([os.path.join(bin_dir, "pqa_m_bridge")], env=env, stdout=out, stderr=out))
        if not wait_for(lambda: listening(9510), 60):
            check(False, "the installed bridge listens: " + read(bridge_log)[-2000:])
            return report()

        def datalog_elements():
            total = 0
            # A datalog path "sweep/hosts" of the profile "hosts".
            for root, _, files in os.walk(os.path.join(home, "vdx/datalogs/hosts/sweep_hosts")):
                for name in files:
                    total += read(os.path.join(root, name)).count("<datalogelement>")
            return total

        for phase in ("quiet", "busy"):
            # Each phase a profile of its own: the datalog and the event log
            # tell its hosts apart from the last phase's.
            net = 2 if phase == "quiet" else 3
            names = [f"127.{net}.{i // 250}.{i % 250 + 1}" for i in range(hosts)]
            shutil.rmtree(os.path.join(home, "vdx/datalogs/hosts"), ignore_errors=True)
            profile_path = os.path.join(home, "vdx/profiles/active/hosts.xml")
            write(profile_path, profile(names, poll=3600, label=phase).replace("icmp/loop", "sweep/hosts"))
            loops = busy_loops() if phase == "busy" else []
            try:
                icmp = subprocess.Popen([os.path.join(bin_dir, "pqa_m_icmp"), "-pingspersec", str(rate),
                                         "-profile", "hosts", "-datalog"], env=env, stdout=out, stderr=out)
                procs.append(icmp)
                seen = lambda: {l.split('host="', 1)[1].split('"', 1)[0] for l in read(events).splitlines()
                                if f'description="{phase} ' in l and 'host="' in l}
                done = wait_for(lambda: datalog_elements() >= hosts and len(seen()) >= hosts, 600, step=1)
                stop_all([icmp], 60)
            finally:
                for loop in loops:
                    loop.kill()
                    loop.wait()
            missing = set(names) - seen()
            check(done and not missing,
                  f"{phase}: every host has its result: {datalog_elements()} in the datalog, "
                  f"{hosts - len(missing)} of {hosts} hosts in the event log, missing e.g. {sorted(missing)[:5]}")
            check("overwritten and are lost" not in read(icmp_log) + read(bridge_log),
                  f"{phase}: no queue overwrote a result: " + read(icmp_log)[-1500:] + read(bridge_log)[-1500:])
    finally:
        stop_all(procs)
        remove_home(work, "ICMP_TEST_KEEP")
    return report()


CASES = {"daemon": inside, "burst": burst, "reload": reload, "abandon": abandon, "sweep": sweep}


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == "--inside":
        return CASES[sys.argv[2]](*sys.argv[3:6])
    if os.geteuid() != 0:
        print("FAIL: this test needs root (raw sockets, namespaces)")
        return 1
    case = sys.argv[1]
    args = [os.path.abspath(a) for a in sys.argv[2:5]]
    if case == "sweep":
        proc = subprocess.run(["unshare", "-n", sys.executable, __file__, "--inside", case, args[0]], timeout=1400)
        return proc.returncode
    proc = subprocess.run(["unshare", "-n", sys.executable, __file__, "--inside", case, *args], timeout=900)
    return proc.returncode


if __name__ == "__main__":
    sys.exit(main())
