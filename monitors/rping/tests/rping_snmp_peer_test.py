#!/usr/bin/env python3
"""pqa_m_rping end to end against Debian's snmpd on 127.0.0.1 (an ephemeral
port, its own configuration in a temporary folder) with our
DISMAN-PING-MIB pass_persist handler, which really pings 127.x targets with
fping, and the shipped disman.s script:
  - transaction mode gives the remote ping's figures and totalTime =
    averageRTT x 0.001;
  - an agent that does not answer gives a bounded failure;
  - a target that never answers gives a failed result (no round-trip
    times, totalTime 999999), not a time of 0;
  - against a slow agent whose pings outlast the test's timeout, runs
    that reach their time limit still delete their control rows;
  - daemon mode forwards through a real pqa_m_bridge to the datalog and the
    event log; a test of 11 fields is refused by the profile reader;
  - the community appears in clear in no output file or log.

Usage: rping_snmp_peer_test.py PQA_M_RPING PQA_M_BRIDGE MODULE_DIR DISMAN_SCRIPT AGENT_HANDLER
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from lumo_test_support import (bridge_props, check, logged_port, read, remove_home, report, start_on_free_ports,
                               stop_all, wait_for, write)

SEP = "\x1c"
COMMUNITY = "Rw9-private-community"


# Packet timeouts (milliseconds): an agent that answers gets one far above
# what load can make it take, so only a silent agent goes unanswered; a
# silent agent a short one, so its runs end before their limit.
ANSWERS = "5000"
SILENT = "1000"


def query(router, remote, pings="3", timeout="20", community=COMMUNITY, packet=ANSWERS):
    return [router, "DISMAN", remote, community, "vpn1", pings, "56", packet, "1", "600", "0", "0", timeout]


def transx(monitor, home, tokens, name):
    line = " ".join('"' + t + '"' for t in tokens) + "\n\n"
    log = os.path.join(home, f"log/vdx/{name}.log")
    with open(os.path.join(home, f"{name}.err"), "w") as err:
        proc = subprocess.run([monitor, "-transx", "-messagelevel", "debug", "-messagelog", log], input=line,
                              stdout=subprocess.PIPE, stderr=err, text=True, env=dict(os.environ, TARNHOME=home),
                              timeout=90)
    write(os.path.join(home, f"{name}.out"), proc.stdout)
    # What a script runner writes to its standard error (a sanitizer's
    # report) reaches the log as a runner fault.
    check("runner fault" not in read(log), f"{name}: " + read(log)[-3000:])
    result = {}
    for row in proc.stdout.split("\n"):
        if SEP in row:
            key, value = row.split(SEP, 1)
            result.setdefault(key, value)
    return proc.returncode, result


def profile(elements):
    text = ""
    for fields in elements:
        names = ["router", "routertype", "remotehost", "community", "vpn", "numpings", "packetsize",
                 "packettimeout", "retries", "pollinterval", "failureretests", "failureretestinterval", "timeout"]
        body = "".join(f"<{n}>{v}</{n}>" for n, v in zip(names, fields))
        text += f'<rpingelement datalogpath="rping/remote"><rpingfields>{body}<description>to {fields[2]}</description>' \
                "</rpingfields></rpingelement>\n"
    return ('<?xml version="1.0"?>\n<profile><contact><username>ops</username></contact>\n<rping>\n'
            + text + "</rping></profile>\n")


def start_agent(home, name, handler, procs, **settings):
    """snmpd with our handler, its files in home/name; its UDP port."""
    os.makedirs(os.path.join(home, name, "persist"), exist_ok=True)
    conf = os.path.join(home, name, "agent.conf")
    write(conf, f"rwcommunity {COMMUNITY} 127.0.0.1\n"
                f"pass_persist .1.3.6.1.2.1.80 {sys.executable} {handler}\n")
    env = dict(os.environ, SNMP_PERSISTENT_DIR=os.path.join(home, name, "persist"),
               PING_AGENT_LOG=os.path.join(home, name, "handler.log"), **settings)
    out = open(os.path.join(home, name, "snmpd.out"), "a")
    # snmpd cannot pick its own port: started again on another one when a
    # stranger took it first.
    agent, ports = start_on_free_ports(
        lambda ports: subprocess.Popen(["snmpd", "-f", "-C", "-c", conf, "-Lf", os.path.join(home, name, "snmpd.log"),
                                        "-M", "/nonexistent", "-m", "", f"udp:127.0.0.1:{ports[0]}"],
                                       env=env, stdout=out, stderr=out),
        kind=socket.SOCK_DGRAM)
    check(agent is not None, f"snmpd ({name}) holds its port: " + read(os.path.join(home, name, "snmpd.log"))[-1500:])
    if agent is not None:
        procs.append(agent)
    return ports[0]


def agent_up(port):
    r = subprocess.run(["snmpget", "-v2c", "-c", COMMUNITY, "-t", "1", "-r", "0",
                        f"127.0.0.1:{port}", "1.3.6.1.2.1.1.3.0"], capture_output=True, timeout=10)
    return r.returncode == 0


def handler_up(home, name, port):
    """The agent's DISMAN-PING-MIB handler runs: snmpd starts it on the
    first request into its subtree, which it then logs."""
    subprocess.run(["snmpgetnext", "-v2c", "-c", COMMUNITY, "-t", "5", "-r", "0",
                    f"127.0.0.1:{port}", "1.3.6.1.2.1.80"], capture_output=True, timeout=30)
    return "getnext" in read(os.path.join(home, name, "handler.log"))


def control_rows(port):
    """The first OID the agent has in the ping control table, or ""."""
    r = subprocess.run(["snmpgetnext", "-v2c", "-c", COMMUNITY, "-t", "5", "-r", "1", "-On",
                        f"127.0.0.1:{port}", "1.3.6.1.2.1.80.1.2.1"], capture_output=True, text=True, timeout=30)
    first = r.stdout.split(" ", 1)[0]
    return first if first.startswith(".1.3.6.1.2.1.80.1.2.1.") else ""


def main():
    monitor, bridge, modules, script, handler = (os.path.abspath(a) for a in sys.argv[1:6])
    home = tempfile.mkdtemp(prefix="rping_snmp_")
    procs = []
    silent = None
    try:
        for d in ("etc/vdx/props", "log/vdx", "var/vdx", "vdx/datalogs/default", "vdx/profiles/active",
                  "vdx/scripts/rping", "agent/persist"):
            os.makedirs(os.path.join(home, d), exist_ok=True)
        shutil.copy(script, os.path.join(home, "vdx/scripts/rping/disman.s"))

        # The router: snmpd with our handler on an ephemeral port.
        agent_port = start_agent(home, "agent", handler, procs)
        check(wait_for(lambda: agent_up(agent_port) and handler_up(home, "agent", agent_port), 60), "snmpd answers")
        router = f"127.0.0.1:{agent_port}"

        # Transaction mode: the remote ping's figures.
        rc, r = transx(monitor, home, query(router, "127.0.0.3"), "transx")
        check(rc == 0 and r.get("message") == "Got Response", f"transx: {rc} {r}")
        for name in ("averageRTT", "minRTT", "maxRTT"):
            check((r.get(name) or "x").isdigit(), f"transx: {name} {r.get(name)}")
        check(r.get("respondPercent") == "100" and r.get("probesSent") == "3" and r.get("probeResponses") == "3",
              f"transx: probes {r}")
        if (r.get("averageRTT") or "x").isdigit():
            check(r.get("totalTime") == "%.5f" % (int(r["averageRTT"]) * 0.001), f"transx: totalTime {r.get('totalTime')}")
        check(r.get("community") == f"<{len(COMMUNITY)} bytes>", f"transx: community {r.get('community')}")
        check("pinged 127.0.0.3 count=3 replies=3" in read(os.path.join(home, "agent/handler.log")),
              "the router really pinged the target")
        check(".1.3.6.1.2.1.80.1.2.1.23." in read(os.path.join(home, "agent/handler.log"))
              and "integer 6 -> DONE" in read(os.path.join(home, "agent/handler.log")), "the row was deleted")

        # A target that never answers: a failure without round-trip times.
        deleted = read(os.path.join(home, "agent/handler.log")).count("integer 6 -> DONE")
        # (Its probes wait the packet timeout each, well inside the limit.)
        rc, r = transx(monitor, home, query(router, "192.0.2.1", packet="2000"), "unanswered")
        check(rc == 0 and "no response from 192.0.2.1" in (r.get("message") or ""), f"unanswered: {rc} {r}")
        check(r.get("totalTime") == "999999" and "averageRTT" not in r and r.get("respondPercent") == "0",
              f"unanswered: a total loss is no result {r}")
        check(read(os.path.join(home, "agent/handler.log")).count("integer 6 -> DONE") == deleted + 1,
              "unanswered: the row was deleted")
        check(control_rows(agent_port) == "", f"rows left on the agent: {control_rows(agent_port)}")

        # A slow agent whose pings outlast the test's timeout: the runs end
        # at their limit, whatever request was in flight, and still delete
        # their rows. Every wait is the run's own (the packet timeout is
        # longer than the test's); a limit of 12 s keeps 3 s for clean-up.
        slow_port = start_agent(home, "slowagent", handler, procs, PING_AGENT_DELAY_MS="20",
                                PING_AGENT_PING_SECONDS="60")
        check(wait_for(lambda: agent_up(slow_port) and handler_up(home, "slowagent", slow_port), 60),
              "the slow snmpd answers")
        timed_out = [threading.Thread(target=lambda i=i: slow_runs.append(
            transx(monitor, home, query(f"127.0.0.1:{slow_port}", "127.0.0.8", timeout="12", packet="20000"),
                   f"slowagent{i}")))
            for i in range(2)]
        slow_runs = []
        for t in timed_out:
            t.start()
        for t in timed_out:
            t.join()
        for rc, r in slow_runs:
            check("time limit of 12000 ms reached" in (r.get("message") or "") and r.get("totalTime") == "999999",
                  f"slow agent: {rc} {r}")
        check(read(os.path.join(home, "slowagent/handler.log")).count("integer 6 -> DONE") == 2,
              "slow agent: both rows deleted")
        check(control_rows(slow_port) == "", f"rows left on the slow agent: {control_rows(slow_port)}")

        # The MIB's own bound on the probe count.
        rc, r = transx(monitor, home, query(router, "127.0.0.4", pings="40"), "many")
        check(rc == 0 and r.get("probesSent") == "15", f"many: {r.get('probesSent')} {r.get('message')}")

        # An agent that never answers: a bounded failure without total time.
        silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        silent.bind(("127.0.0.1", 0))
        silent_router = f"127.0.0.1:{silent.getsockname()[1]}"
        rc, r = transx(monitor, home, query(silent_router, "127.0.0.3", packet=SILENT), "silent")
        check(rc == 0 and "no answer from the agent" in (r.get("message") or ""), f"silent: {rc} {r.get('message')}")
        check(r.get("totalTime") == "999999", f"silent: totalTime {r.get('totalTime')}")
        # Its test timeout (5 s) stops it even with a long packet timeout.
        slow = query(silent_router, "127.0.0.3", timeout="5", packet="20000")
        rc, r = transx(monitor, home, slow, "slow")
        check("time limit of 5000 ms reached" in (r.get("message") or ""), f"slow: {r.get('message')}")

        # Daemon mode through the bridge.
        write(os.path.join(home, "vdx/datalogs/default/rping_datalog.xml"),
              '<?xml version="1.0" encoding="UTF-8"?>\n<datalog monitor="rping">\n')
        events = os.path.join(home, "events.dat")
        write(os.path.join(home, "logfile.props"), f"DataFile = {events}\n")
        write(os.path.join(home, "etc/vdx/props/bridge.props"),
              bridge_props([("libLumoModuleDatalog", "NONE"), ("libLumoModuleLogfile", os.path.join(home, "logfile.props"))]))
        write(os.path.join(home, "vdx/profiles/active/routers.xml"),
              profile([query(router, "127.0.0.5"), query(silent_router, "127.0.0.6", timeout="8", packet=SILENT),
                       query(router, "127.0.0.7")[:11]]))
        env = dict(os.environ, TARNHOME=home)
        bridge_out = open(os.path.join(home, "bridge.out"), "w")
        # The bridge picks its own port and names it in its log.
        procs.append(subprocess.Popen([bridge, "-messagelevel", "debug", "-socketport", "0", "-sockettimeout", "2",
                                       "-modulepath", modules], env=env, stdout=bridge_out, stderr=bridge_out))
        check(wait_for(lambda: logged_port(os.path.join(home, "log/vdx/bridge.log")) > 0, 30), "bridge did not listen")
        port = logged_port(os.path.join(home, "log/vdx/bridge.log"))
        monitor_out = open(os.path.join(home, "monitor.out"), "w")
        daemon = subprocess.Popen([monitor, "-minpoll", "1", "-datalog", "-profile", "routers", "-bridgeport", str(port),
                                   "-messagelevel", "debug", "-configurationcheckinterval", "1"],
                                  env=env, stdout=monitor_out, stderr=monitor_out)
        procs.append(daemon)
        log = lambda: read(os.path.join(home, "log/vdx/rping.log"))
        check(wait_for(lambda: read(events).count('service="RPING"') >= 2, 60),
              "both tests reach the event log: " + read(events)[-2000:] + log()[-3000:])
        text = read(events)
        check('remoteHost="127.0.0.5"' in text and 'message="Got Response"' in text, "the good test's event")
        check('respondPercent="100"' in text and 'averageRTT="' in text, "the figures reach the event log")
        check("no answer from the agent" in text, "the silent router's event")
        check('remoteHost="127.0.0.7"' not in text, "the 11-field test is not run")
        check("Not enough fields" in log(), "the 11-field test is refused by the reader")

        def datalog():
            out = ""
            for root, _, files in os.walk(os.path.join(home, "vdx/datalogs")):
                if "default" not in root:
                    out += "".join(read(os.path.join(root, n)) for n in files)
            return out
        check(wait_for(lambda: datalog().count("<datalogelement>") >= 2, 30), "datalog holds the results: " + datalog()[-1500:])
        check("averageRTT" in datalog() or "milliseconds" in datalog(), "the datalog carries the RTT format")

        daemon.send_signal(signal.SIGTERM)
        try:
            daemon.wait(30)
        except subprocess.TimeoutExpired:
            daemon.kill()
        check(wait_for(lambda: "Going Down ..." in read(events), 30), "Going Down ... reaches the event log")
        check("runner fault" not in log(), "daemon: " + log()[-3000:])
    finally:
        stop_all(procs)
        if silent is not None:
            silent.close()
        # The community in clear nowhere but in the configuration that must
        # hold it (the agent's and the profile).
        allowed = {os.path.join(home, "agent/agent.conf"), os.path.join(home, "slowagent/agent.conf"),
                   os.path.join(home, "vdx/profiles/active/routers.xml")}
        searched = 0
        for root, _, files in os.walk(home):
            for name in files:
                path = os.path.join(root, name)
                if path in allowed or os.path.islink(path):
                    continue
                searched += 1
                with open(path, "rb") as f:
                    check(COMMUNITY.encode() not in f.read(), f"community in clear in {path}")
        check(searched > 10, f"output files searched: {searched}")
        remove_home(home, "RPING_TEST_KEEP")
    return report()


if __name__ == "__main__":
    sys.exit(main())
