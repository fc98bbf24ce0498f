#!/usr/bin/env python3
"""The operators' guide's ICMP and remote-ping examples, run from an install
tree as the guide shows them, inside a network namespace of this driver's
own (install_tree_test starts it under `unshare -n`).

The namespace holds the example's addresses: 192.0.2.1 (the gateway, and the
router: snmpd on port 161 with the remote-ping tests' DISMAN-PING-MIB
handler) and 192.0.2.9 (the remote host) on a veth link whose other end
answers nothing, so 192.0.2.99 is a dead host. The bridge runs with its
installed settings (port 9510), the monitors with theirs.

Usage: examples_in_namespace.py TARNHOME EXAMPLES_DIR GUIDE AGENT_HANDLER
"""
import glob
import os
import re
import signal
import socket
import subprocess
import sys

from lumo_test_support import check, read, report, wait_for, write

HOME, EXAMPLES, GUIDE, HANDLER = (os.path.abspath(a) for a in sys.argv[1:5])
BIN = "/opt/tarnwell/vdx/platform/linux2x86/bin"

BRIDGE = f"TARNHOME=/opt/tarnwell {BIN}/pqa_m_bridge"
ICMP_PROFILE = "cp docs/examples/icmp-profile.xml /opt/tarnwell/vdx/profiles/active/hosts.xml"
ICMP_DAEMON = f"TARNHOME=/opt/tarnwell {BIN}/pqa_m_icmp -profile hosts -datalog"
ICMP_ONCE = ("printf '\"192.0.2.1\" \"2\" \"3\" \"200\" \"64\" \"0\" \"0\" \"60\" \"0\" \"0\" \"\"\\n\\n' \\\n"
             f"  | TARNHOME=/opt/tarnwell {BIN}/pqa_m_icmp -transx -messagelog stderr | tr '\\034' '='")
RPING_PROFILE = "cp docs/examples/rping-profile.xml /opt/tarnwell/vdx/profiles/active/routers.xml"
RPING_DAEMON = f"TARNHOME=/opt/tarnwell {BIN}/pqa_m_rping -profile routers -datalog"
RPING_ONCE = ("printf '\"192.0.2.1\" \"DISMAN\" \"192.0.2.9\" \"private\" \"none\" \"5\" \"100\" \"2000\" \"1\" \"300\" "
              "\"0\" \"0\" \"30\"\\n\\n' \\\n"
              f"  | TARNHOME=/opt/tarnwell {BIN}/pqa_m_rping -transx -messagelog stderr | tr '\\034' '='")


def as_shown(command):
    """The guide's command for this install tree; the guide must show it."""
    check(command in read(GUIDE), "the guide shows: " + command)
    return command.replace("/opt/tarnwell", HOME).replace("docs/examples/", EXAMPLES + "/")


def run(command):
    return subprocess.run(["sh", "-c", as_shown(command)], capture_output=True, text=True, timeout=120)


def start(command, name):
    """Starts a guide's `TARNHOME=DIR PROGRAM ARGS...` as that program."""
    setting, *argv = as_shown(command).split()
    out = open(os.path.join(HOME, name + ".out"), "w")
    env = dict(os.environ, TARNHOME=setting.split("=", 1)[1])
    return subprocess.Popen(argv, env=env, stdout=out, stderr=out)


def stop(process):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
    try:
        return process.wait(30)
    except subprocess.TimeoutExpired:
        process.kill()
        return process.wait()


def datalog(folder):
    return "".join(read(path) for path in glob.glob(os.path.join(HOME, "vdx/datalogs", folder, "*.xml")))


def result(text):
    return dict(line.split("=", 1) for line in text.splitlines() if "=" in line)


def start_router(procs):
    agent = os.path.join(HOME, "agent")
    os.makedirs(os.path.join(agent, "persist"), exist_ok=True)
    write(os.path.join(agent, "agent.conf"),
          f"rwcommunity private 192.0.2.0/24\npass_persist .1.3.6.1.2.1.80 {sys.executable} {HANDLER}\n")
    env = dict(os.environ, SNMP_PERSISTENT_DIR=os.path.join(agent, "persist"),
               PING_AGENT_LOG=os.path.join(agent, "handler.log"), PING_AGENT_TARGETS=r"192\.0\.2\.\d{1,3}")
    out = open(os.path.join(agent, "snmpd.out"), "w")
    procs.append(subprocess.Popen(["snmpd", "-f", "-C", "-c", os.path.join(agent, "agent.conf"), "-Lf",
                                   os.path.join(agent, "snmpd.log"), "-M", "/nonexistent", "-m", "",
                                   "udp:192.0.2.1:161"], env=env, stdout=out, stderr=out))
    answers = lambda: subprocess.run(["snmpget", "-v2c", "-c", "private", "-t", "1", "-r", "0", "192.0.2.1",
                                      "1.3.6.1.2.1.1.3.0"], capture_output=True, timeout=10).returncode == 0
    check(wait_for(answers, 20), "snmpd answers on 192.0.2.1: " + read(os.path.join(agent, "snmpd.log")))


def main():
    for command in ("ip link set lo up", "ip link add v0 type veth peer name v1",
                    "ip addr add 192.0.2.1/24 dev v0", "ip addr add 192.0.2.9/32 dev v0",
                    "ip link set v0 up", "ip link set v1 up"):
        subprocess.run(command.split(), check=True, timeout=30)
    procs = []
    try:
        start_router(procs)
        for command in (ICMP_PROFILE, RPING_PROFILE):
            done = run(command)
            check(done.returncode == 0, command + ": " + done.stderr)
        bridge = start(BRIDGE, "bridge-namespace")
        procs.append(bridge)
        check(wait_for(lambda: "Listening on" in read(os.path.join(HOME, "log/vdx/bridge.log")), 30)
              or bridge.poll() is None, "the bridge runs")
        icmp, rping = start(ICMP_DAEMON, "icmp"), start(RPING_DAEMON, "rping")
        procs += [icmp, rping]

        # The gateway answers; the spare server is a dead host, FAILED by the
        # example's rules; the router pings the branch host for us.
        check(wait_for(lambda: "<datalogelement>" in datalog("hosts/hosts_gateway")
                       and "<datalogelement>" in datalog("hosts/hosts_spare")
                       and "<datalogelement>" in datalog("routers/routers_branch"), 90),
              "datalogs of the examples: " + read(os.path.join(HOME, "log/vdx/icmp.log"))[-2000:]
              + read(os.path.join(HOME, "log/vdx/rping.log"))[-2000:])
        check("|1|Default status|" in datalog("hosts/hosts_gateway"), "gateway: " + datalog("hosts/hosts_gateway"))
        check("|3|no answer from the host|" in datalog("hosts/hosts_spare"), "spare: " + datalog("hosts/hosts_spare"))
        check("|1|Default status|" in datalog("routers/routers_branch"),
              "branch: " + datalog("routers/routers_branch"))
        check("pinged 192.0.2.9 count=5 replies=5" in read(os.path.join(HOME, "agent/handler.log")),
              "the router pinged the branch host")
        events = read(os.path.join(HOME, "var/vdx/lumo_logfile.dat"))
        check('resultString="no answer from the host"' in events and 'respondPercent="0"' in events,
              "the dead host's event")
        check(stop(icmp) == 1, "the ICMP monitor stops on SIGTERM with status 1")

        # The ICMP unit's command within the unit's capability bounds.
        unit = read(os.path.join(EXAMPLES, "tarnwell-icmp.service"))
        bounds = re.search(r"^CapabilityBoundingSet=(.*)$", unit, re.M).group(1).split()
        command = re.search(r"^ExecStart=(.*)$", unit, re.M).group(1).replace("/opt/tarnwell", HOME).split()
        polls = datalog("hosts/hosts_gateway").count("<datalogelement>")
        out = open(os.path.join(HOME, "icmp-unit.out"), "w")
        bounded = subprocess.Popen(["setpriv", "--bounding-set", ",".join(["-all"] + ["+" + c[4:].lower() for c in bounds])]
                                   + command, env=dict(os.environ, TARNHOME=HOME), stdout=out, stderr=out)
        procs.append(bounded)
        check(wait_for(lambda: datalog("hosts/hosts_gateway").count("<datalogelement>") > polls, 60),
              "the ICMP unit's monitor polls within its bounds: " + read(os.path.join(HOME, "icmp-unit.out"))
              + read(os.path.join(HOME, "log/vdx/icmp.log"))[-2000:])
        check(stop(bounded) == 1, "the ICMP unit's monitor stops with status 1")
        check(stop(rping) == 0, "the remote-ping monitor stops on SIGTERM with status 0")

        # One-shot tests as the guide shows them.
        once = run(ICMP_ONCE)
        check(once.returncode == 0 and result(once.stdout).get("respondPercent") == "100",
              f"ICMP one-shot: {once.returncode} {once.stdout} {once.stderr[-2000:]}")
        check("IP address: nobind specified by -ipaddress property invalid. Using default IP address" in once.stderr,
              "one-shot mode warns about nobind as the guide says: " + once.stderr[-2000:])
        once = run(RPING_ONCE)
        got = result(once.stdout)
        check(once.returncode == 0 and got.get("message") == "Got Response" and got.get("respondPercent") == "100",
              f"remote-ping one-shot: {once.returncode} {once.stdout} {once.stderr[-2000:]}")

        # Without IpAddress the monitor pings from the address of this
        # machine's name: a loopback one stops it, the cause on standard error.
        if socket.gethostbyname(socket.gethostname()).startswith("127.0.0."):
            props = os.path.join(HOME, "icmp-without-ipaddress.props")
            installed = read(os.path.join(HOME, "etc/vdx/props/icmp.props"))
            check('\nIpAddress: "nobind"\n' in installed, "the installed icmp.props says nobind")
            write(props, installed.replace('\nIpAddress: "nobind"\n', "\n"))
            failed = subprocess.run([os.path.join(HOME, BIN[len("/opt/tarnwell/"):], "pqa_m_icmp"), "-profile",
                                     "hosts", "-propsfile", props], env=dict(os.environ, TARNHOME=HOME),
                                    capture_output=True, text=True, timeout=60)
            check(failed.returncode == 1 and "pqa_m_icmp: Monitor start failed - Attempting to ping from loopback"
                  in failed.stderr, f"IpAddress unset: {failed.returncode} {failed.stderr}")
        else:
            print("this machine's name is no loopback address: the unset IpAddress case is not shown")
        check(stop(bridge) == 0, "the bridge stops with status 0")
    finally:
        for process in reversed(procs):
            stop(process)
    return report()


if __name__ == "__main__":
    sys.exit(main())
