#!/usr/bin/env python3
"""The services as their units run them, after the operators' guide's own
set-up commands for the service user, on a fresh install tree.

install_tree_test starts this under `unshare -m -n`: the service user lives
in this mount namespace's own /etc (service_user.py), and the services have
a loopback of their own, so they use their installed ports.

The bridge, pqa_m_http and pqa_m_icmp start as their units say: ExecStart,
Environment, User/Group and the capability lines (through setpriv), the
bridge's Type=notify through a NOTIFY_SOCKET of this driver's own. Shown:
results in the datalogs and the event log, the ICMP monitor's threads with
CAP_NET_RAW alone, message logs moved away made again and rotated by a real
logrotate with the guide's configuration (every line kept), stops with a
status the unit counts as success, no Error line from start to stop; then
an upgrade as the guide describes it (the ICMP monitor's properties file
removed and installed anew) after which the ICMP unit runs again.

Usage: services_as_units.py TARNHOME EXAMPLES_DIR GUIDE BUILD_DIR
"""
import glob
import gzip
import http.server
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading

from lumo_test_support import check, read, report, wait_for, write
from service_user import Service, for_this_tree, free_user_name, private_etc, release_etc, set_up_service_user

HOME, EXAMPLES, GUIDE, BUILD = (os.path.abspath(a) for a in sys.argv[1:5])
NET_RAW = 1 << 13


def start_unit(unit, user, work, notify=None):
    return Service(EXAMPLES, unit, HOME, user, work, notify)


def serve_pages(root):
    """A web server on this namespace's loopback; its port."""
    handler = lambda *args: http.server.SimpleHTTPRequestHandler(*args, directory=root)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    http.server.SimpleHTTPRequestHandler.log_message = lambda *args: None
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def datalog(folder):
    return "".join(read(path) for path in glob.glob(os.path.join(HOME, "vdx/datalogs", folder, "*.xml")))


def thread_caps(pid):
    """(thread id, {CapEff, CapPrm, CapBnd, CapAmb, CapInh}) of each thread."""
    found = []
    for task in glob.glob(f"/proc/{pid}/task/*/status"):
        fields = dict(line.split(":\t", 1) for line in read(task).splitlines() if line.startswith("Cap"))
        found.append((task.split("/")[4], {name: int(value, 16) for name, value in fields.items()}))
    return found


def error_lines(path):
    return [line for line in log_text(path).splitlines() if " Error: " in line or line.startswith("Error")]


def main():
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=30)
    work = tempfile.mkdtemp(prefix="lumo_services_")
    os.chmod(work, 0o755)  # the service user reaches the notify socket
    try:
        private_etc(work)
        user = free_user_name()
        run_services(work, user)
        upgrade_keeps_the_icmp_monitor_running(work, user)
    finally:
        release_etc()
        shutil.rmtree(work, ignore_errors=True)
    return report()


def run_services(work, user):
    set_up_service_user(GUIDE, HOME, user)

    www = os.path.join(work, "www")
    os.makedirs(www)
    write(os.path.join(www, "index.html"), "<html><body>Welcome</body></html>\n")
    port = serve_pages(www)
    write(os.path.join(HOME, "vdx/profiles/active/shop.xml"),
          read(os.path.join(EXAMPLES, "http-profile.xml")).replace("<port>8080</port>", f"<port>{port}</port>"))
    write(os.path.join(HOME, "vdx/profiles/active/hosts.xml"),
          read(os.path.join(EXAMPLES, "icmp-profile.xml")).replace("<host>192.0.2.1</host>", "<host>127.0.0.1</host>")
          .replace("<host>192.0.2.99</host>", "<host>127.0.0.2</host>"))

    # A rate whose second of replies needs a receive buffer beyond the
    # system's limit: the unit's capabilities must let the monitor size it.
    props = os.path.join(HOME, "etc/vdx/props/icmp.props")
    write(props, read(props) + "\nPingsPerSec: 5000\n")

    notify_path = os.path.join(work, "notify")
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify.bind(notify_path)
    os.chmod(notify_path, 0o777)  # the bridge tells it after switching user
    notify.settimeout(60)
    services = []
    try:
        bridge = start_unit("tarnwell-bridge.service", user, work, notify=notify_path)
        services.append(bridge)
        try:
            ready = notify.recv(4096)
        except socket.timeout:
            ready = b""
        check(b"READY=1" in ready.split(b"\n"), "the bridge tells it is ready: " + read(bridge.out)
              + read(os.path.join(HOME, "log/vdx/bridge.log"))[-2000:])
        monitor = start_unit("tarnwell-http.service", user, work)
        icmp = start_unit("tarnwell-icmp.service", user, work)
        services += [monitor, icmp]
        events = os.path.join(HOME, "var/vdx/lumo_logfile.dat")
        check(wait_for(lambda: "<datalogelement>" in datalog("shop/shop_home")
                       and "<datalogelement>" in datalog("hosts/hosts_gateway")
                       and 'profile="shop"' in read(events) and 'type="icmp"' in read(events), 90),
              "results delivered: " + read(monitor.out) + read(icmp.out)
              + read(os.path.join(HOME, "log/vdx/http.log"))[-2000:] + read(os.path.join(HOME, "log/vdx/icmp.log"))[-2000:])
        check("|1|Default status|" in datalog("shop/shop_home"), "the page is GOOD: " + datalog("shop/shop_home"))
        check("|1|Default status|" in datalog("hosts/hosts_gateway"), "the host answers: " + datalog("hosts/hosts_gateway"))

        # Each program runs as the service user; the ICMP monitor's every
        # thread holds CAP_NET_RAW alone.
        uid = int(subprocess.run(["id", "-u", user], capture_output=True, text=True, check=True).stdout)
        for service in services:
            status = read(f"/proc/{service.proc.pid}/status")
            check(re.search(rf"^Uid:\t{uid}\t{uid}\t{uid}\t", status, re.M) is not None,
                  f"{service.unit['ExecStart'][0]} runs as {user}: {status}")
        threads = thread_caps(icmp.proc.pid)
        check(len(threads) > 1, f"the ICMP monitor's threads: {threads}")
        for tid, sets in threads:
            check(sets["CapEff"] == sets["CapPrm"] == sets["CapBnd"] == NET_RAW
                  and sets["CapAmb"] | NET_RAW == NET_RAW and sets["CapInh"] | NET_RAW == NET_RAW,
                  f"ICMP thread {tid} holds CAP_NET_RAW alone: {sets}")

        check("receive buffer is" not in read(os.path.join(HOME, "log/vdx/icmp.log")),
              "the ICMP socket's receive buffer holds a second of replies: "
              + read(os.path.join(HOME, "log/vdx/icmp.log"))[-2000:])

        # A message log moved away is made again at the next line (the
        # level step on SIGUSR2 logs one).
        for service, name in ((bridge, "bridge"), (monitor, "http"), (icmp, "icmp")):
            log = os.path.join(HOME, "log/vdx", name + ".log")
            os.rename(log, log + ".moved")
            service.proc.send_signal(signal.SIGUSR2)
            check(wait_for(lambda: "Logging level switched" in read(log), 30),
                  f"{name}.log made again: " + read(log + ".moved")[-1000:])
            uids = os.stat(log).st_uid
            check(uids == uid, f"{name}.log belongs to {user}: {uids}")

        rotate_message_logs(work, user, {"bridge": bridge, "http": monitor, "icmp": icmp})
    finally:
        statuses = [(service, service.stop()) for service in reversed(services)]
    for started, status in statuses:
        check(started.success(status), f"{started.unit['ExecStart'][0]} stops with {status}, success for its unit")
    for path in glob.glob(os.path.join(HOME, "log/vdx/*.log*")) + [started.out for started in services]:
        check(error_lines(path) == [], f"no Error line in {path}: {error_lines(path)}")


def log_text(path):
    """A message log, or a rotated one (compressed or not); "" when absent."""
    if path.endswith(".gz"):
        with gzip.open(path, "rt", errors="replace") as f:
            return f.read()
    return read(path)


def rotate_message_logs(work, user, services):
    """Each program's message log rotated twice by logrotate with the
    guide's configuration (create, compress, delaycompress): a SIGHUP's
    "HUP received" line before, between and after the rotations is kept,
    every one of them, in the log or its rotated files."""
    block = re.search(r"```\n\s*(/opt/tarnwell/log/vdx/\*\.log \{.*?\})\n\s*```", read(GUIDE), re.S)
    check(block is not None, "the guide shows a logrotate configuration for the message logs")
    conf = os.path.join(work, "tarnwell-logs")
    write(conf, for_this_tree(block.group(1), HOME, user) + "\n")
    os.chmod(conf, 0o644)
    state = os.path.join(work, "logrotate.state")

    def kept(name):
        files = glob.glob(os.path.join(HOME, "log/vdx", name + ".log*"))
        return sum(log_text(path).count("System: HUP received") for path in files)

    for rotation in range(3):
        if rotation:
            done = subprocess.run(["logrotate", "-f", "-s", state, conf], capture_output=True, text=True,
                                  timeout=60)
            check(done.returncode == 0, "logrotate: " + done.stdout + done.stderr)
        for started in services.values():
            started.proc.send_signal(signal.SIGHUP)
        for name in services:
            check(wait_for(lambda: kept(name) == rotation + 1, 30),
                  f"{name}.log: {kept(name)} of {rotation + 1} HUP lines kept over {rotation} rotations")
    for name in services:
        check(os.path.isfile(os.path.join(HOME, "log/vdx", name + ".log.2.gz")), f"{name}.log rotated twice")


def upgrade_keeps_the_icmp_monitor_running(work, user):
    """The guide's upgrade: the services stopped, icmp.props removed to take
    the new sample, the install run again; the ICMP unit reads it and polls."""
    check("Stop the services" in read(GUIDE), "the guide describes an upgrade")
    props = os.path.join(HOME, "etc/vdx/props/icmp.props")
    os.remove(props)
    done = subprocess.run(["cmake", "--install", BUILD, "--prefix", HOME], capture_output=True, text=True,
                          timeout=120)
    check(done.returncode == 0, "install again: " + done.stdout + done.stderr)
    check(os.path.isfile(props), "icmp.props installed anew")
    gid = int(subprocess.run(["id", "-g", user], capture_output=True, text=True, check=True).stdout)
    check(os.stat(props).st_gid == gid and os.stat(props).st_mode & 0o777 == 0o640,
          f"icmp.props belongs to the group {user}, 0640: {os.stat(props)}")

    polls = datalog("hosts/hosts_gateway").count("<datalogelement>")
    notify_path = os.path.join(work, "notify-upgrade")
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify.bind(notify_path)
    os.chmod(notify_path, 0o777)
    notify.settimeout(60)
    services = []
    try:
        services.append(start_unit("tarnwell-bridge.service", user, work, notify=notify_path))
        try:
            notify.recv(4096)
        except socket.timeout:
            pass
        icmp = start_unit("tarnwell-icmp.service", user, work)
        services.append(icmp)
        # The ICMP monitor ends with status 1 when it fails to start (as on
        # a file it cannot read), as when it is stopped: its unit starts it
        # again all the same.
        check(icmp.restarted(1) and icmp.success(1), "the ICMP unit starts a monitor that failed to start again")
        check(wait_for(lambda: datalog("hosts/hosts_gateway").count("<datalogelement>") > polls
                       or icmp.proc.poll() is not None, 90),
              "the ICMP unit polls after the upgrade: " + read(icmp.out)[-2000:])
        check(icmp.proc.poll() is None, f"the ICMP unit runs after the upgrade: {read(icmp.out)[-2000:]}")
    finally:
        statuses = [(started, started.stop()) for started in reversed(services)]
        notify.close()
    for started, status in statuses:
        check(started.success(status), f"{started.unit['ExecStart'][0]} stops with {status} after the upgrade")


if __name__ == "__main__":
    sys.exit(main())
