#!/usr/bin/env python3
"""The services as their units run them, after the operators' guide's own
set-up commands for the service user, on a fresh install tree.

install_tree_test starts this under `unshare -m -n`: the user the guide's
`useradd` makes lives in a copy of /etc mounted over /etc in this mount
namespace only, so nothing of the machine's own users is touched or
needed; and the services have a loopback of their own, so they use their
installed ports. The guide's user name `tarnwell` is replaced by a name the
copy does not hold yet (the machine may have a `tarnwell` of its own);
otherwise the commands and the units' lines run as written.

The bridge, pqa_m_http and pqa_m_icmp start as their units say: ExecStart,
Environment, User/Group and the capability lines (through setpriv), the
bridge's Type=notify through a NOTIFY_SOCKET of this driver's own. Shown:
results in the datalogs and the event log, the ICMP monitor's threads with
CAP_NET_RAW alone, message logs moved away made again, stops with a status
the unit counts as success, and no Error line from start to stop.

Usage: services_as_units.py TARNHOME EXAMPLES_DIR GUIDE
"""
import glob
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

HOME, EXAMPLES, GUIDE = (os.path.abspath(a) for a in sys.argv[1:4])
NET_RAW = 1 << 13


def free_user_name():
    """A user and group name this namespace's /etc does not hold."""
    for number in range(100):
        name = f"lumo_svc{number}"
        if all(subprocess.run(["getent", db, name], capture_output=True).returncode == 2
               for db in ("passwd", "group")):
            return name
    raise AssertionError("no free user name")


def private_etc(work):
    """This mount namespace's own /etc: a copy, so useradd changes only it."""
    copy = os.path.join(work, "etc")
    subprocess.run(["cp", "-a", "/etc", copy], check=True, timeout=120)
    subprocess.run(["mount", "--bind", copy, "/etc"], check=True, timeout=30)


def for_this_tree(text, user):
    """A guide's or unit's text for this tree and user name."""
    text = text.replace("/opt/tarnwell", "\0")
    return re.sub(r"\btarnwell\b", user, text).replace("\0", HOME)


def unit_lines(name):
    """The [Service] settings of a unit: name -> list of values."""
    settings = {}
    section = None
    for line in read(os.path.join(EXAMPLES, name)).splitlines():
        if line.startswith("["):
            section = line
        elif section == "[Service]" and "=" in line and not line.startswith("#"):
            key, value = line.split("=", 1)
            settings.setdefault(key, []).append(value)
    return settings


def caps(value):
    return ",".join(["-all"] + ["+" + word[len("CAP_"):].lower() for word in value.split()])


class Service:
    """A program started as its unit starts it."""

    def __init__(self, unit, user, work, notify=None):
        self.unit = unit_lines(unit)
        argv = for_this_tree(self.unit["ExecStart"][0], user).split()
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C"}
        for setting in self.unit.get("Environment", []):
            key, value = for_this_tree(setting, user).split("=", 1)
            env[key] = value
        prefix = []
        if "User" in self.unit:
            prefix += ["--reuid", for_this_tree(self.unit["User"][0], user), "--init-groups"]
        if "Group" in self.unit:
            prefix += ["--regid", for_this_tree(self.unit["Group"][0], user)]
        if "CapabilityBoundingSet" in self.unit:
            prefix += ["--bounding-set", caps(self.unit["CapabilityBoundingSet"][0])]
        if "AmbientCapabilities" in self.unit:
            ambient = caps(self.unit["AmbientCapabilities"][0])
            prefix += ["--inh-caps", ambient, "--ambient-caps", ambient]
        if self.unit.get("Type", ["simple"])[0] == "notify":
            check(notify is not None, "a notify unit is started with a notify socket")
            env["NOTIFY_SOCKET"] = notify
        self.out = os.path.join(work, os.path.basename(argv[0]) + ".out")
        with open(self.out, "wb") as sink:
            self.proc = subprocess.Popen((["setpriv"] + prefix if prefix else []) + argv, env=env, stdout=sink,
                                         stderr=subprocess.STDOUT)

    def success(self, status):
        allowed = {0} | {int(word) for value in self.unit.get("SuccessExitStatus", []) for word in value.split()}
        return status in allowed

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None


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
    return [line for line in read(path).splitlines() if " Error: " in line or line.startswith("Error")]


def main():
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=30)
    work = tempfile.mkdtemp(prefix="lumo_services_")
    os.chmod(work, 0o755)  # the service user reaches the notify socket
    try:
        private_etc(work)
        run_services(work, free_user_name())
    finally:
        subprocess.run(["umount", "/etc"], capture_output=True, timeout=30)
        shutil.rmtree(work, ignore_errors=True)
    return report()


def run_services(work, user):
    # The guide's set-up, as written but for the user name and the prefix.
    block = re.search(r"```sh\n(\s*useradd [^`]*)```", read(GUIDE))
    check(block is not None, "the guide shows the service user's set-up")
    for command in (line.strip() for line in block.group(1).splitlines() if line.strip()):
        done = subprocess.run(["sh", "-c", for_this_tree(command, user)], capture_output=True, text=True, timeout=60)
        check(done.returncode == 0, f"{command}: {done.stderr}")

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
        bridge = Service("tarnwell-bridge.service", user, work, notify=notify_path)
        services.append(bridge)
        try:
            ready = notify.recv(4096)
        except socket.timeout:
            ready = b""
        check(b"READY=1" in ready.split(b"\n"), "the bridge tells it is ready: " + read(bridge.out)
              + read(os.path.join(HOME, "log/vdx/bridge.log"))[-2000:])
        monitor = Service("tarnwell-http.service", user, work)
        icmp = Service("tarnwell-icmp.service", user, work)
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
    finally:
        statuses = [(service, service.stop()) for service in reversed(services)]
    for service, status in statuses:
        check(service.success(status), f"{service.unit['ExecStart'][0]} stops with {status}, success for its unit")
    for path in glob.glob(os.path.join(HOME, "log/vdx/*")) + [service.out for service in services]:
        check(error_lines(path) == [], f"no Error line in {path}: {error_lines(path)}")


if __name__ == "__main__":
    sys.exit(main())
