#!/usr/bin/env python3
"""The operators' guide's ICMP and remote-ping examples, run from an install
tree as the guide shows them, inside network and mount namespaces of this
driver's own (install_tree_test starts it under `unshare -m -n`).

The namespace holds the example's addresses: 192.0.2.1 (the gateway, and the
router: snmpd on port 161 with the remote-ping tests' DISMAN-PING-MIB
handler) and 192.0.2.9 (the remote host) on a veth link whose other end
answers nothing, so 192.0.2.99 is a dead host. The service user is made by
the guide's own set-up in this mount namespace's /etc (service_user.py).
The bridge and the monitors run as the guide starts them by hand (as the
service user, with the ICMP unit's capabilities), then as their units start
them, which must still write every datalog; the bridge runs with its
installed settings (port 9510), the monitors with theirs.

Usage: examples_in_namespace.py TARNHOME EXAMPLES_DIR GUIDE AGENT_HANDLER
"""
import glob
import ipaddress
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile

from lumo_test_support import check, read, report, wait_for, write
from service_user import Service, for_this_tree, free_user_name, private_etc, release_etc, set_up_service_user

HOME, EXAMPLES, GUIDE, HANDLER = (os.path.abspath(a) for a in sys.argv[1:5])
BIN = "/opt/tarnwell/vdx/platform/linux2x86/bin"
ICMP_CAPS = "-all,+net_raw,+net_admin,+setpcap"

BRIDGE = f"TARNHOME=/opt/tarnwell {BIN}/pqa_m_bridge -uid tarnwell -gid tarnwell"
ICMP_PROFILE = "cp docs/examples/icmp-profile.xml /opt/tarnwell/vdx/profiles/active/hosts.xml"
ICMP_DAEMON = (f"setpriv --reuid tarnwell --regid tarnwell --init-groups --bounding-set {ICMP_CAPS} "
               f"--inh-caps {ICMP_CAPS} --ambient-caps {ICMP_CAPS} env TARNHOME=/opt/tarnwell {BIN}/pqa_m_icmp "
               "-profile hosts -datalog")
RULE = r"respondPercent\034no answer from the host\034=\0340\034INTEGER\034FAILED\0341\035\n"
ICMP_ONCE = ("printf '\"192.0.2.1\" \"2\" \"3\" \"200\" \"64\" \"0\" \"0\" \"60\" \"0\" \"0\" \"\"\\n" + RULE + "' \\\n"
             f"  | TARNHOME=/opt/tarnwell {BIN}/pqa_m_icmp -transx -messagelog stderr | tr '\\034' '='")
RPING_PROFILE = "cp docs/examples/rping-profile.xml /opt/tarnwell/vdx/profiles/active/routers.xml"
RPING_DAEMON = f"TARNHOME=/opt/tarnwell {BIN}/pqa_m_rping -profile routers -datalog -uid tarnwell -gid tarnwell"
RPING_ONCE = ("printf '\"192.0.2.1\" \"DISMAN\" \"192.0.2.9\" \"private\" \"none\" \"5\" \"100\" \"2000\" \"1\" \"300\" "
              "\"0\" \"0\" \"30\"\\n" + RULE + "' \\\n"
              f"  | TARNHOME=/opt/tarnwell {BIN}/pqa_m_rping -transx -messagelog stderr | tr '\\034' '='")
USER = None  # the service user, made by main()


def as_shown(command):
    """The guide's command for this install tree and user; the guide must show it."""
    check(command in read(GUIDE), "the guide shows: " + command)
    return for_this_tree(command, HOME, USER).replace("docs/examples/", EXAMPLES + "/")


def run(command):
    return subprocess.run(["sh", "-c", as_shown(command)], capture_output=True, text=True, timeout=120)


def start(command, name):
    """Starts a guide's `[NAME=VALUE...] PROGRAM ARGS...` line as that program."""
    words = shlex.split(as_shown(command))
    env = dict(os.environ)
    while "=" in words[0]:
        key, value = words.pop(0).split("=", 1)
        env[key] = value
    out = open(os.path.join(HOME, name + ".out"), "w")
    return subprocess.Popen(words, env=env, stdout=out, stderr=out)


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


def polls(folder):
    return datalog(folder).count("<datalogelement>")


def main():
    global USER
    for command in ("ip link set lo up", "ip link add v0 type veth peer name v1",
                    "ip addr add 192.0.2.1/24 dev v0", "ip addr add 192.0.2.9/32 dev v0",
                    "ip link set v0 up", "ip link set v1 up"):
        subprocess.run(command.split(), check=True, timeout=30)
    work = tempfile.mkdtemp(prefix="lumo_examples_")
    os.chmod(work, 0o755)  # the service user reaches the notify socket
    procs = []
    try:
        private_etc(work)
        USER = free_user_name()
        set_up_service_user(GUIDE, HOME, USER)
        start_router(procs)
        by_hand(procs)
        as_units(work, procs)
        one_shots()
        refused_starts()
    finally:
        for process in reversed(procs):
            stop(process)
        release_etc()
        shutil.rmtree(work, ignore_errors=True)
    return report()


def by_hand(procs):
    """Sections 9 and 10 as written: the bridge, then the monitors."""
    for command in (ICMP_PROFILE, RPING_PROFILE):
        done = run(command)
        check(done.returncode == 0, command + ": " + done.stderr)
    bridge = start(BRIDGE, "bridge-namespace")
    procs.append(bridge)
    check(wait_for(lambda: "System: Listening on" in read(os.path.join(HOME, "log/vdx/bridge.log"))
                   or bridge.poll() is not None, 30) and bridge.poll() is None,
          "the bridge logs Listening on at the default level: " + read(os.path.join(HOME, "log/vdx/bridge.log")))
    icmp, rping = start(ICMP_DAEMON, "icmp"), start(RPING_DAEMON, "rping")
    procs += [icmp, rping]

    # The gateway answers; the spare server is a dead host, FAILED by the
    # example's rules; the router pings the branch host for us.
    check(wait_for(lambda: polls("hosts/hosts_gateway") and polls("hosts/hosts_spare")
                   and polls("routers/routers_branch"), 90),
          "datalogs of the examples: " + read(os.path.join(HOME, "log/vdx/icmp.log"))[-2000:]
          + read(os.path.join(HOME, "log/vdx/rping.log"))[-2000:] + read(os.path.join(HOME, "icmp.out")))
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
    check(stop(rping) == 0, "the remote-ping monitor stops on SIGTERM with status 0")
    check(stop(bridge) == 0, "the bridge stops with status 0")


def as_units(work, procs):
    """After the commands by hand, the units: every datalog still written."""
    notify_path = os.path.join(work, "notify")
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify.bind(notify_path)
    os.chmod(notify_path, 0o777)
    notify.settimeout(60)
    before = {folder: polls(folder) for folder in ("hosts/hosts_gateway", "hosts/hosts_spare",
                                                   "routers/routers_branch")}
    units = []
    try:
        units.append(Service(EXAMPLES, "tarnwell-bridge.service", HOME, USER, work, notify_path))
        try:
            notify.recv(4096)
        except socket.timeout:
            pass
        units += [Service(EXAMPLES, name, HOME, USER, work)
                  for name in ("tarnwell-icmp.service", "tarnwell-rping.service")]
        procs += [unit.proc for unit in units]
        check(wait_for(lambda: all(polls(folder) > count for folder, count in before.items()), 90),
              f"the units write every datalog after the commands by hand: {before} "
              + read(os.path.join(HOME, "log/vdx/bridge.log"))[-2000:])
    finally:
        statuses = [(unit, unit.stop()) for unit in reversed(units)]
        notify.close()
    for unit, status in statuses:
        check(unit.success(status), f"{unit.unit['ExecStart'][0]} stops with {status}, success for its unit")
    check("Permission denied" not in read(os.path.join(HOME, "log/vdx/bridge.log")),
          "the bridge writes what the commands by hand made: " + read(os.path.join(HOME, "log/vdx/bridge.log"))[-2000:])


def one_shots():
    """One-shot tests as the guide shows them: a real service level."""
    once = run(ICMP_ONCE)
    got = result(once.stdout)
    check(once.returncode == 0 and got.get("respondPercent") == "100" and got.get("serviceLevel") == "1"
          and " Error: " not in once.stderr, f"ICMP one-shot: {once.returncode} {once.stdout} {once.stderr[-2000:]}")
    check("IP address: nobind specified by -ipaddress property invalid. Using default IP address" in once.stderr,
          "one-shot mode warns about nobind as the guide says: " + once.stderr[-2000:])
    once = run(RPING_ONCE)
    got = result(once.stdout)
    check(once.returncode == 0 and got.get("message") == "Got Response" and got.get("respondPercent") == "100"
          and got.get("serviceLevel") == "1" and " Error: " not in once.stderr,
          f"remote-ping one-shot: {once.returncode} {once.stdout} {once.stderr[-2000:]}")


def refused_starts():
    """Starts that must fail, each saying why on standard error."""
    program = os.path.join(HOME, BIN[len("/opt/tarnwell/"):], "pqa_m_icmp")
    env = dict(os.environ, TARNHOME=HOME)
    as_the_unit = as_shown(ICMP_DAEMON).split()[:-3]  # setpriv ... pqa_m_icmp, as the guide starts it

    # Run as root (not as the guide says), the monitor cannot make its
    # queue in the service user's folder: that is the reason it gives.
    failed = subprocess.run([program, "-profile", "hosts"], env=env, capture_output=True, text=True, timeout=60)
    check(failed.returncode == 1 and "Couldnt start monitor queue " + os.path.join(HOME, "var/vdx/lumo_icmp.saf")
          in failed.stderr and "Permission denied" in failed.stderr
          and "Failed to connect to Bridge" not in failed.stderr, f"ICMP as root: {failed.returncode} {failed.stderr}")

    # Every address of 127.0.0.0/8 is loopback (Debian names the machine
    # 127.0.1.1): pinging from one stops the monitor.
    failed = subprocess.run(as_the_unit + ["-profile", "hosts", "-ipaddress", "127.0.1.1"], env=env,
                            capture_output=True, text=True, timeout=60)
    check(failed.returncode == 1 and "pqa_m_icmp: Monitor start failed - Attempting to ping from loopback"
          in failed.stderr, f"IpAddress 127.0.1.1: {failed.returncode} {failed.stderr}")

    # Without IpAddress the monitor pings from the address of this
    # machine's name: a loopback one stops it the same way.
    if ipaddress.ip_address(socket.gethostbyname(socket.gethostname())).is_loopback:
        props = os.path.join(HOME, "icmp-without-ipaddress.props")
        installed = read(os.path.join(HOME, "etc/vdx/props/icmp.props"))
        check('\nIpAddress: "nobind"\n' in installed, "the installed icmp.props says nobind")
        write(props, installed.replace('\nIpAddress: "nobind"\n', "\n"))
        os.chmod(props, 0o644)
        failed = subprocess.run(as_the_unit + ["-profile", "hosts", "-propsfile", props], env=env,
                                capture_output=True, text=True, timeout=60)
        check(failed.returncode == 1 and "pqa_m_icmp: Monitor start failed - Attempting to ping from loopback"
              in failed.stderr, f"IpAddress unset: {failed.returncode} {failed.stderr}")
    else:
        print("this machine's name is no loopback address: the unset IpAddress case is not shown")


if __name__ == "__main__":
    sys.exit(main())
