#!/usr/bin/env python3
"""pqa_m_icmp in daemon mode, end to end, inside a network namespace of its
own: a profile of several hundred 127.x.y.z hosts (IpAddress nobind) polled
into a real pqa_m_bridge with the datalog and log-file modules; editing the
profile and removing it post their status events and rebuild the host
table; SIGTERM gives "Going Down ..." and exit status 1.

Usage: icmp_daemon_root_test.py PQA_M_ICMP PQA_M_BRIDGE MODULE_DIR
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

from lumo_test_support import bridge_props, check, free_port, read, report, wait_for, write

HOSTS = int(os.environ.get("ICMP_TEST_HOSTS", "300"))


def profile(hosts):
    elements = "".join(
        f'<icmpelement datalogpath="icmp/loop"><icmpfields><host>{h}</host><timeout>2</timeout>'
        "<numberpackets>1</numberpackets><packetinterval>1</packetinterval><packetsize>64</packetsize>"
        "<tos>0</tos><retries>0</retries><pollinterval>600</pollinterval><failureretests>0</failureretests>"
        f"<failureretestinterval>0</failureretestinterval><extra/><description>loop {h}</description>"
        "</icmpfields></icmpelement>\n" for h in hosts)
    return ('<?xml version="1.0"?>\n<profile><contact><username>ops</username></contact>\n<icmp>\n'
            + elements + "</icmp></profile>\n")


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
        # Once the socket is open every thread keeps only CAP_NET_RAW, except
        # the core library's log signal thread, which runs before the socket
        # can be opened (capabilities belong to threads).
        caps = []
        for task in sorted(os.listdir(f"/proc/{icmp.pid}/task"), key=int):
            status = read(f"/proc/{icmp.pid}/task/{task}/status")
            eff = [int(l.split()[1], 16) for l in status.splitlines() if l.startswith("CapEff:")]
            caps.append((int(task), eff[0] if eff else -1))
        main_caps = [c for t, c in caps if t == icmp.pid]
        check(main_caps == [1 << 13], f"main thread capabilities: {caps}")
        check(sum(1 for _, c in caps if c != 1 << 13) <= 1, f"threads with more than CAP_NET_RAW: {caps}")
        check(wait_for(lambda: datalog().count("<datalogelement>") >= HOSTS, 30),
              f"datalog holds every result: {datalog().count('<datalogelement>')}")

        # Editing the profile: a status event, then a new host table.
        time.sleep(1.5)
        write(path, profile(["127.0.9.1", "127.0.9.2"]))
        check(wait_for(lambda: f"Configuration file {path} has changed" in read(events), 30),
              "changed profile posts its status event")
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
        for p in reversed(procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(30)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        if os.environ.get("ICMP_TEST_KEEP"):
            print("kept", home)
        else:
            shutil.rmtree(home, ignore_errors=True)
    return report()


def main():
    if len(sys.argv) >= 5 and sys.argv[1] == "--inside":
        return inside(*sys.argv[2:5])
    if os.geteuid() != 0:
        print("FAIL: this test needs root (raw sockets, namespaces)")
        return 1
    args = [os.path.abspath(a) for a in sys.argv[1:4]]
    proc = subprocess.run(["unshare", "-n", sys.executable, __file__, "--inside", *args], timeout=600)
    return proc.returncode


if __name__ == "__main__":
    sys.exit(main())
