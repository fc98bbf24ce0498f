#!/usr/bin/env python3
"""The install tree as an operator gets it.

Installs the build into a temporary prefix with `cmake --install`, starts a
local nginx (HTTP and HTTPS), the bridge and both HTTP monitors from the
installed tree with the operators' guide's example profiles, and checks the
datalog files, the event log and the message logs (no Error or Warning
line). Then the guide's one-off check (transaction mode) and the monitors'
failed starts (exit status 1, the cause named).

Usage: install_tree_test.py BUILD_DIR SOURCE_DIR
"""
import glob
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import xml.etree.ElementTree as ET

from lumo_test_support import (ClosedPort, LoopbackRelay, holds_port, listening_ports, nats_ports_file_port, read,
                               start_on_free_ports, wait_for, write)

BUILD, SOURCE = sys.argv[1], sys.argv[2]
EXAMPLES = os.path.join(SOURCE, "docs", "examples")
GUIDE = os.path.join(SOURCE, "docs", "operators.md")
PLATFORM = "vdx/platform/linux2x86"


class Process:
    """A child process with a bounded stop."""

    def __init__(self, argv, env, out):
        self.out = out
        with open(out, "wb") as sink:
            self.proc = subprocess.Popen(argv, env=env, stdout=sink, stderr=subprocess.STDOUT)

    def stop(self, seconds=30):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(seconds)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None


class InstallTreeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="lumo_install_test_")
        cls.home = os.path.join(cls.work, "tarnwell")
        cls.processes = []
        result = subprocess.run(["cmake", "--install", BUILD, "--prefix", cls.home],
                                capture_output=True, text=True, timeout=120)
        if result.returncode != 0:
            raise AssertionError("cmake --install failed:\n" + result.stdout + result.stderr)
        cls.env = dict(os.environ, TARNHOME=cls.home)
        cls.env.pop("LD_LIBRARY_PATH", None)
        cls.start_web_server()

    @classmethod
    def tearDownClass(cls):
        for process in reversed(cls.processes):
            process.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def start_web_server(cls):
        www = os.path.join(cls.work, "www")
        os.makedirs(os.path.join(www, "html"))
        os.makedirs(os.path.join(www, "tmp"))
        for page in ("index.html", "login.html"):
            with open(os.path.join(www, "html", page), "w") as f:
                f.write("<html><head><title>Shop</title></head><body>Welcome</body></html>\n")
        key, cert = os.path.join(www, "key.pem"), os.path.join(www, "cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                        "-out", cert, "-days", "2", "-subj", "/CN=localhost"],
                       check=True, capture_output=True, timeout=60)
        temp = os.path.join(www, "tmp")
        conf = os.path.join(www, "nginx.conf")
        started = []

        def start(ports):
            cls.web_port, cls.tls_port = ports
            with open(conf, "w") as f:
                f.write(f"""master_process off;
pid {www}/nginx.pid;
error_log {www}/error.log;
events {{ worker_connections 64; }}
http {{
  access_log {www}/access.log;
  client_body_temp_path {temp}; proxy_temp_path {temp}; fastcgi_temp_path {temp};
  uwsgi_temp_path {temp}; scgi_temp_path {temp};
  server {{ listen 127.0.0.1:{cls.web_port}; root {www}/html; }}
  server {{ listen 127.0.0.1:{cls.tls_port} ssl; root {www}/html;
           ssl_certificate {cert}; ssl_certificate_key {key}; }}
}}
""")
            started.append(Process(["/usr/sbin/nginx", "-p", www + "/", "-c", conf, "-e", www + "/error.log",
                                    "-g", "daemon off;"], cls.env, os.path.join(www, "nginx.out")))
            return started[-1].proc

        # nginx cannot pick its own ports: started again on others when a
        # stranger took one first.
        proc, _ = start_on_free_ports(start, count=2)
        cls.processes.append(started[-1])
        if proc is None:
            raise AssertionError("nginx did not start: " + read(os.path.join(www, "error.log")))

    def start_bridge(self, options, out):
        """The bridge on a port it picks itself (found on its own listening
        socket: at the default message level it does not log it); the
        Process and that port."""
        bridge = Process([self.program("pqa_m_bridge")] + options + ["-socketport", "0"], self.env, out)
        self.processes.append(bridge)
        self.assertTrue(wait_for(lambda: listening_ports(bridge.proc), 30),
                        read(self.path("log/vdx/bridge.log"))[-3000:])
        return bridge, listening_ports(bridge.proc)[0]

    def start_nats(self, out):
        """nats-server on a port it picks itself (from its ports file); the
        Process and that port."""
        ports = tempfile.mkdtemp(prefix="nats_ports_", dir=self.work)
        nats = Process(["/usr/sbin/nats-server", "-a", "127.0.0.1", "-p", "-1", "--ports_file_dir", ports],
                       self.env, out)
        self.processes.append(nats)
        self.assertTrue(wait_for(lambda: nats_ports_file_port(ports) > 0 or nats.proc.poll() is not None, 20), read(out))
        port = nats_ports_file_port(ports)
        self.assertTrue(wait_for(lambda: holds_port(nats.proc, port), 20), read(out))
        return nats, port

    def closed_port(self):
        """A port of 127.0.0.1 that refuses connections for this test's life."""
        closed = ClosedPort()
        self.addCleanup(closed.close)
        return str(closed.port)

    def path(self, *parts):
        return os.path.join(self.home, *parts)

    def program(self, name):
        return self.path(PLATFORM, "bin", name)

    def example(self, name, port):
        text = read(os.path.join(EXAMPLES, name))
        self.assertIn("<port>8080</port>" if "https" not in name else "<port>8443</port>", text)
        return text.replace("<port>8080</port>", f"<port>{port}</port>").replace(
            "<port>8443</port>", f"<port>{port}</port>")

    def test_1_the_tree_has_what_the_programs_look_for(self):
        for file in [f"{PLATFORM}/bin/pqa_m_bridge", f"{PLATFORM}/bin/pqa_m_http",
                     f"{PLATFORM}/bin/pqa_m_https", f"{PLATFORM}/bin/pqa_m_icmp", f"{PLATFORM}/bin/pqa_m_rping",
                     f"{PLATFORM}/bin/tibrv_listen.py",
                     f"{PLATFORM}/lib/libLumoModuleDatalog.so", f"{PLATFORM}/lib/libLumoModuleLogfile.so",
                     f"{PLATFORM}/lib/libLumoModuleDatabase.so", f"{PLATFORM}/lib/libLumoZep.so",
                     f"{PLATFORM}/lib/libLumoScript.so", f"{PLATFORM}/lib/libconduit.so",
                     f"{PLATFORM}/lib/libvexo.so", f"{PLATFORM}/lib/libtibrv.so",
                     f"{PLATFORM}/vdxmsg.cat", "platform/linux2x86/messages.cat",
                     "etc/vdx/props/bridge.props", "etc/vdx/props/http.props",
                     "etc/vdx/props/https.props", "etc/vdx/props/icmp.props", "etc/vdx/props/logfile.props",
                     "etc/vdx/props/rping.props", "etc/vdx/props/database.props",
                     "etc/vdx/metering/metering.rec", "etc/vdx/metering/sites.txt",
                     "etc/vdx/metering/ports.txt", "etc/vdx/metering/levels.txt",
                     "etc/vdx/timezones", "vdx/datalogs/default/http_datalog.xml",
                     "vdx/datalogs/default/https_datalog.xml", "vdx/datalogs/default/icmp_datalog.xml",
                     "vdx/datalogs/default/rping_datalog.xml", "vdx/scripts/rping/disman.s"]:
            self.assertTrue(os.path.isfile(self.path(file)), file)
        for folder in ["var/vdx", "log/vdx", "vdx/profiles/active", "vdx/datalogs", "vdx/mibs"]:
            self.assertTrue(os.path.isdir(self.path(folder)), folder)
        # The properties files name this install directory, not the default.
        self.assertIn(self.home + "/etc/vdx/props/logfile.props", read(self.path("etc/vdx/props/bridge.props")))
        self.assertIn(self.home + "/etc/vdx/metering/metering.rec", read(self.path("etc/vdx/props/database.props")))
        self.assertIn(self.home + "/etc/vdx/metering/sites.txt", read(self.path("etc/vdx/metering/metering.rec")))
        # Programs and libraries find every library of ours inside the tree.
        for folder in ("bin", "lib"):
            for name in sorted(os.listdir(self.path(PLATFORM, folder))):
                if name.endswith(".py"):
                    continue
                with self.subTest(file=name):
                    linked = subprocess.run(["ldd", self.path(PLATFORM, folder, name)], env=self.env,
                                            capture_output=True, text=True, timeout=30).stdout
                    self.assertNotIn("not found", linked)
                    self.assertNotIn(BUILD, linked)
        # The banner's product texts come from the installed catalogues.
        version = subprocess.run([self.program("pqa_m_http"), "-version"], env=self.env,
                                 capture_output=True, text=True, timeout=30)
        self.assertEqual(version.returncode, 0, version.stderr)
        self.assertIn("Vdx Watch HTTP (OPENSLL 0.9.7c) monitor - Version 2.4", version.stderr)
        version = subprocess.run([self.program("pqa_m_rping"), "-version"], env=self.env,
                                 capture_output=True, text=True, timeout=30)
        self.assertEqual(version.returncode, 0, version.stderr)
        self.assertIn("RPING monitor", version.stderr)

    def test_2_bridge_and_monitors_from_the_installed_tree(self):
        with open(self.path("vdx/profiles/active/shop.xml"), "w") as f:
            f.write(self.example("http-profile.xml", self.web_port))
        with open(self.path("vdx/profiles/active/secure.xml"), "w") as f:
            f.write(self.example("https-profile.xml", self.tls_port))
        bridge, bridge_port = self.start_bridge([], os.path.join(self.work, "bridge.out"))
        monitors = []
        for name in ("pqa_m_http", "pqa_m_https"):
            monitors.append(Process([self.program(name), "-bridgeport", str(bridge_port), "-datalog"],
                                    self.env, os.path.join(self.work, name + ".out")))
            self.processes.append(monitors[-1])
        try:
            self.check_outputs(monitors, bridge)
        finally:
            for process in monitors + [bridge]:
                process.stop()

    def check_outputs(self, monitors, bridge):

        home_log = lambda: glob.glob(self.path("vdx/datalogs/shop/shop_home/*.xml"))
        login_log = lambda: glob.glob(self.path("vdx/datalogs/secure/shop_login/*.xml"))
        event_log = self.path("var/vdx/lumo_logfile.dat")
        self.assertTrue(wait_for(lambda: home_log() and login_log()
                                 and 'profile="shop"' in read(event_log)
                                 and 'profile="secure"' in read(event_log), 60),
                        read(self.path("log/vdx/http.log")) + read(self.path("log/vdx/https.log")))

        for datalog in home_log() + login_log():
            text = read(datalog)
            ET.fromstring(text.encode())  # well-formed
            self.assertTrue(text.endswith("</datalog>\n"), datalog)
            self.assertIn("<valuelist>time|totalTime|serviceLevel|resultString|lookupTime", text)
            self.assertRegex(text, r"<datalogelement>\d+\|[0-9.]+\|1\|Default status\|")
        valuelist = re.search(r"^<valuelist>.*$", read(GUIDE), re.M).group(0)
        self.assertIn(valuelist + "\n", read(home_log()[0]))
        self.assertIn(valuelist + "\n", read(login_log()[0]))  # HTTPS: the same values
        self.assertIn('summary="Running ..."', read(event_log))

        # Every message log is there and holds no Error or Warning line
        # (read before the monitors stop, while everything runs).
        for name in ("bridge", "http", "https"):
            self.assertTrue(os.path.isfile(self.path("log/vdx", name + ".log")), name + ".log")
            log = read(self.path("log/vdx", name + ".log"))
            bad = [line for line in log.splitlines()
                   if " Error: " in line or " Warning: " in line or "Failed to open" in line]
            self.assertEqual(bad, [], name + ".log")

        # Nothing on the programs' own output either (catalogues, libraries).
        for process in monitors + [bridge]:
            said = read(process.out)
            self.assertNotIn("Unable to open", said, process.out)
            self.assertNotIn("Error", said, process.out)

        for monitor in monitors:
            self.assertEqual(monitor.stop(), 0)
        self.assertEqual(bridge.stop(), 0)
        self.assertIn('summary="Going Down ..."', read(event_log))

    def test_2b_metering_from_the_sample_files(self):
        """The metering module as installed, switched on in the bridge's
        properties, publishes each HTTP result enriched by the sample lookup
        tables on a NATS server, read with the installed bus reader."""
        nats, nats_port = self.start_nats(os.path.join(self.work, "nats.out"))
        database_props = os.path.join(self.work, "database.props")
        sample = read(self.path("etc/vdx/props/database.props"))
        self.assertIn('TibRv.Daemon: "tcp:4222"', sample)
        with open(database_props, "w") as f:
            f.write(sample.replace('"tcp:4222"', f'"tcp:127.0.0.1:{nats_port}"'))
        bridge_props = os.path.join(self.work, "bridge-metering.props")
        installed = read(self.path("etc/vdx/props/bridge.props"))
        self.assertIn('# Module3SharedLib: "libLumoModuleDatabase"\n', installed)
        with open(bridge_props, "w") as f:
            f.write(installed.replace('# Module3SharedLib:', 'Module3SharedLib:').replace(
                f'# Module3PropFile: "{self.path("etc/vdx/props/database.props")}"',
                f'Module3PropFile: "{database_props}"'))
        with open(self.path("vdx/profiles/active/shop.xml"), "w") as f:
            f.write(self.example("http-profile.xml", self.web_port))

        records = os.path.join(self.work, "records.txt")
        listener = Process([sys.executable, self.program("tibrv_listen.py"), f"127.0.0.1:{nats_port}",
                            "quellix.>", "1"], self.env, records)
        self.processes.append(listener)
        self.assertTrue(wait_for(lambda: read(records).startswith("ready\n"), 20), read(records))
        bridge, bridge_port = self.start_bridge(["-propsfile", bridge_props],
                                                os.path.join(self.work, "bridge-metering.out"))
        monitor = Process([self.program("pqa_m_http"), "-bridgeport", str(bridge_port), "-minpoll", "1"],
                          self.env, os.path.join(self.work, "http-metering.out"))
        self.processes.append(monitor)
        try:
            self.assertTrue(wait_for(lambda: len(read(records).splitlines()) >= 2, 60),
                            read(self.path("log/vdx/bridge.log"))[-3000:])
        finally:
            for process in (monitor, bridge, listener, nats):
                process.stop()
        record = read(records).splitlines()[1]
        self.assertTrue(record.startswith("quellix.vhub.web.http.poll "), read(records))
        for field in ("Source[0]='web'", "Sequence[0]=11", "site[100]='this machine'", "host[101]='127.0.0.1'",
                      f"port[102]='{self.web_port}'", "portName[103]='unregistered'", "page[104]='/index.html'",
                      "levelName[200]='GOOD'", "status[301]=200.0"):
            self.assertIn(" " + field, record)

    def test_2c_metering_starts_without_the_bus(self):
        """The bridge with the metering module switched on starts while its
        NATS server is away: one warning names the server, the datalog goes
        on, and once the server is up the kept results are published, none
        twice."""
        # The server's port is held from here on: refused while it is away,
        # then relayed to the port it picks itself.
        relay = LoopbackRelay()
        self.addCleanup(relay.close)
        nats_port = relay.port
        database_props = os.path.join(self.work, "database-away.props")
        with open(database_props, "w") as f:
            f.write(read(self.path("etc/vdx/props/database.props")).replace(
                '"tcp:4222"', f'"tcp:127.0.0.1:{nats_port}"'))
        bridge_props = os.path.join(self.work, "bridge-away.props")
        with open(bridge_props, "w") as f:
            f.write(read(self.path("etc/vdx/props/bridge.props")).replace(
                '# Module3SharedLib:', 'Module3SharedLib:').replace(
                f'# Module3PropFile: "{self.path("etc/vdx/props/database.props")}"',
                f'Module3PropFile: "{database_props}"'))
        profile = self.path("vdx/profiles/active/away.xml")
        with open(profile, "w") as f:
            f.write(self.example("http-profile.xml", self.web_port).replace(
                "<pollinterval>60</pollinterval>", "<pollinterval>1</pollinterval>"))
        datalog_lines = lambda: sum(read(name).count("<datalogelement>") for name in
                                    glob.glob(self.path("vdx/datalogs/away/shop_home/*.xml")))

        bridge, bridge_port = self.start_bridge(["-propsfile", bridge_props], os.path.join(self.work, "bridge-away.out"))
        warning = f"bus server 127.0.0.1:{nats_port} not reachable yet: records wait until it is"
        self.assertTrue(wait_for(lambda: warning in read(self.path("log/vdx/bridge.log")), 30),
                        read(self.path("log/vdx/bridge.log"))[-3000:])
        monitor = Process([self.program("pqa_m_http"), "-bridgeport", str(bridge_port), "-minpoll", "1",
                           "-datalog"], self.env, os.path.join(self.work, "http-away.out"))
        self.processes.append(monitor)
        records = os.path.join(self.work, "records-away.txt")
        try:
            self.assertTrue(wait_for(lambda: datalog_lines() >= 2, 60),
                            read(self.path("log/vdx/bridge.log"))[-3000:])
            _, own_port = self.start_nats(os.path.join(self.work, "nats-away.out"))
            relay.set_target(own_port)
            listener = Process([sys.executable, self.program("tibrv_listen.py"), f"127.0.0.1:{nats_port}",
                                "quellix.>", "3"], self.env, records)
            self.processes.append(listener)
            self.assertTrue(wait_for(lambda: len(read(records).splitlines()) >= 4, 60),
                            read(records) + read(self.path("log/vdx/bridge.log"))[-3000:])
        finally:
            for process in (monitor, bridge):
                process.stop()
            os.remove(profile)
        published = read(records).splitlines()[1:]
        for record in published:
            self.assertTrue(record.startswith("quellix.vhub.web.http.poll "), record)
        self.assertEqual(len(published), len(set(published)), "a record was published twice")
        self.assertEqual(read(self.path("log/vdx/bridge.log")).count(warning), 1)

    def test_3_one_off_check(self):
        script = os.path.join(EXAMPLES, "one-off-check.sh")
        cases = [("/index.html", "1", "Default status", 0), ("/gone.html", "3", "HTTP error status", 2)]
        for page, level, reason, status in cases:
            with self.subTest(page=page):
                result = subprocess.run([script, "127.0.0.1", str(self.web_port), page], env=self.env,
                                        capture_output=True, text=True, timeout=60)
                self.assertEqual(result.returncode, status, result.stderr)
                lines = result.stdout.splitlines()
                self.assertIn("serviceLevel=" + level, lines)
                self.assertIn("resultString=" + reason, lines)
                self.assertNotIn(" Error: ", result.stderr)

    def test_3b_one_off_check_exit_statuses(self):
        """The example script speaks the schedulers' exit statuses, names a
        refused connection and shows its usage without arguments."""
        script = os.path.join(EXAMPLES, "one-off-check.sh")
        closed = self.closed_port()
        cases = [
            (["127.0.0.1", str(self.web_port), "/index.html"], 0, "GOOD - Default status (OK)"),
            (["127.0.0.1", str(self.web_port), "/gone.html"], 2, "FAILED - HTTP error status (Bad Status from Server)"),
            (["127.0.0.1", closed, "/index.html"], 2, "FAILED - no answer from the server (Connection refused)"),
            ([], 3, ""),
        ]
        for args, status, first in cases:
            with self.subTest(args=args):
                result = subprocess.run([script] + args, env=self.env, capture_output=True, text=True, timeout=60)
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                if first:
                    self.assertEqual(result.stdout.splitlines()[0], first)
                else:
                    self.assertEqual(result.stdout, "")
                    self.assertEqual(result.stderr, "usage: one-off-check.sh HOST PORT PAGE\n")
        # A TARNHOME without the monitor says so, as the guide shows it.
        wrong = os.path.join(self.work, "no-such-home")
        result = subprocess.run([script, "127.0.0.1", str(self.web_port), "/index.html"],
                                env=dict(self.env, TARNHOME=wrong), capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 3, result.stdout + result.stderr)
        said = f"UNKNOWN - no HTTP monitor at {wrong}/{PLATFORM}/bin/pqa_m_http (set TARNHOME to the install directory)"
        self.assertEqual(result.stdout, said + "\n")
        self.assertIn(re.sub(r"\s+", " ", said.replace(wrong, "DIR")), re.sub(r"\s+", " ", read(GUIDE)))

    def test_3b_one_off_check_rates_a_failed_download_failed(self):
        """A body cut short or malformed under a 200 status line is FAILED
        by the example's rules, exit status 2."""
        answers = {
            b"/chunked": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nnot a chunk\r\n",
            b"/short": b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n<html>cut short",
        }
        peer = socket.socket()
        peer.bind(("127.0.0.1", 0))
        peer.listen(8)
        peer.settimeout(60)

        def serve():
            while True:
                try:
                    connection, _ = peer.accept()
                except OSError:
                    return
                with connection:
                    connection.settimeout(10)
                    request = b""
                    try:
                        while b"\r\n\r\n" not in request:
                            data = connection.recv(4096)
                            if not data:
                                break
                            request += data
                        page = request.split(b" ")[1] if request.count(b" ") >= 2 else b""
                        connection.sendall(answers.get(page, b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"))
                    except OSError:
                        pass

        server = threading.Thread(target=serve, daemon=True)
        server.start()
        script = os.path.join(EXAMPLES, "one-off-check.sh")
        try:
            for page in ("/chunked", "/short"):
                with self.subTest(page=page):
                    result = subprocess.run([script, "127.0.0.1", str(peer.getsockname()[1]), page], env=self.env,
                                            capture_output=True, text=True, timeout=60)
                    self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
                    self.assertTrue(result.stdout.startswith("FAILED - page not downloaded in full ("), result.stdout)
        finally:
            try:
                peer.shutdown(socket.SHUT_RDWR)  # wakes the accept
            except OSError:
                pass
            peer.close()
            server.join(10)

    def test_3c_bus_reader_without_arguments_shows_its_usage(self):
        for args in ([], ["127.0.0.1"], ["127.0.0.1:4222", "quellix.>", "many"]):
            with self.subTest(args=args):
                result = subprocess.run([sys.executable, self.program("tibrv_listen.py")] + args, env=self.env,
                                        capture_output=True, text=True, timeout=30)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(result.stderr, "usage: tibrv_listen.py HOST:PORT [SUBJECT [COUNT]]\n")

    def test_3c_bus_reader_without_its_server(self):
        """A server that cannot be reached: one line and status 1, no traceback."""
        with socket.socket() as closed:  # bound, never listening: refused
            closed.bind(("127.0.0.1", 0))
            port = closed.getsockname()[1]
            result = subprocess.run([sys.executable, self.program("tibrv_listen.py"), f"127.0.0.1:{port}"],
                                    env=self.env, capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stderr, f"tibrv_listen.py: cannot subscribe at 127.0.0.1:{port} - Connection refused\n")

    def test_3d_icmp_and_remote_ping_examples_in_a_namespace(self):
        """Sections 9 and 10 by hand as written, then the units on the same
        tree (examples_in_namespace.py, in namespaces of its own)."""
        if os.geteuid() != 0:
            self.skipTest("needs root: raw sockets and a network namespace")
        os.chmod(self.work, 0o755)  # the service user reaches the tree
        helper = os.path.join(SOURCE, "tests", "install", "examples_in_namespace.py")
        handler = os.path.join(SOURCE, "monitors", "rping", "tests", "peers", "ping_mib_agent.py")
        result = subprocess.run(["unshare", "-m", "-n", sys.executable, helper, self.home, EXAMPLES, GUIDE, handler],
                                env=self.env, capture_output=True, text=True, timeout=400)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_3e_the_services_as_their_units_run_them(self):
        """The guide's service-user commands on a fresh install tree, then
        the bridge and the HTTP and ICMP monitors as their units start them
        (services_as_units.py, in namespaces of its own: the user it adds
        lives in a copy of /etc there, whatever users this machine has)."""
        if os.geteuid() != 0:
            self.skipTest("needs root: namespaces, a new user and raw sockets")
        fresh = os.path.join(self.work, "services", "tarnwell")
        result = subprocess.run(["cmake", "--install", BUILD, "--prefix", fresh],
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        for folder in (self.work, os.path.dirname(fresh)):
            os.chmod(folder, 0o755)  # the service user reaches the tree
        helper = os.path.join(SOURCE, "tests", "install", "services_as_units.py")
        result = subprocess.run(["unshare", "-m", "-n", sys.executable, helper, fresh, EXAMPLES, GUIDE, BUILD],
                                env=self.env, capture_output=True, text=True, timeout=400)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_3f_the_units_verify(self):
        """Every unit passes the service manager's own check, with its paths
        in this install tree."""
        if shutil.which("systemd-analyze") is None:
            self.skipTest("systemd-analyze is not installed")
        units = os.path.join(self.work, "units")
        os.makedirs(units, exist_ok=True)
        names = sorted(os.path.basename(path) for path in glob.glob(os.path.join(EXAMPLES, "*.service")))
        self.assertIn("tarnwell-https.service", names)
        for name in names:
            write(os.path.join(units, name), read(os.path.join(EXAMPLES, name)).replace("/opt/tarnwell", self.home))
        result = subprocess.run(["systemd-analyze", "verify"] + [os.path.join(units, name) for name in names],
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(result.stderr, "")

    def test_4_failed_starts_exit_one_naming_the_cause(self):
        closed = self.closed_port()
        missing = self.path("etc/vdx/props/missing.props")
        cases = [
            ("pqa_m_http", ["-propsfile", missing], "Failed to open Properties file: " + missing),
            ("pqa_m_https", ["-uid", "no_such_lumo_user"], "no_such_lumo_user"),
            ("pqa_m_http", ["-qfile", self.path("no/such/dir/q.saf")],
             "Couldnt start monitor queue " + self.path("no/such/dir/q.saf") + " - the monitor cannot open its queue: "
             "Failed to create map-disk file " + self.path("no/such/dir/q.saf") + " - No such file or directory"),
            ("pqa_m_http", ["-profile", ""], "Either Profile or ConfigFile must be set"),
        ]
        for name, args, cause in cases:
            with self.subTest(program=name, args=args):
                result = subprocess.run([self.program(name), "-bridgeport", closed, "-messagelog", "stderr"]
                                        + args, env=self.env, capture_output=True, text=True, timeout=60)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(cause, result.stderr)

    def test_4b_a_module_without_its_properties_file_stops_the_bridge(self):
        missing = self.path("etc/vdx/props/no-such-logfile.props")
        props = os.path.join(self.work, "bridge-missing-module-props.props")
        with open(props, "w") as f:
            f.write(read(self.path("etc/vdx/props/bridge.props")).replace(
                self.path("etc/vdx/props/logfile.props"), missing))
        # With a service manager that waits for it (Type=notify): no READY=1.
        notify_path = os.path.join(self.work, "notify-missing-module")
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as notify:
            notify.bind(notify_path)
            result = subprocess.run([self.program("pqa_m_bridge"), "-propsfile", props, "-socketport", "0",
                                     "-messagelog", "stderr"], env=dict(self.env, NOTIFY_SOCKET=notify_path),
                                    capture_output=True, text=True, timeout=60)
            notify.setblocking(False)
            try:
                told = notify.recv(4096)
            except BlockingIOError:
                told = b""
        self.assertEqual(result.returncode, 255, result.stderr)
        self.assertIn("Can't open prop file " + missing + " for reading", result.stderr)
        self.assertIn("Bridge start failed - ", result.stderr)
        self.assertNotIn(b"READY=1", told)
        self.assertNotIn("Listening on", result.stderr)

    def test_5_a_test_with_fields_missing_is_refused_as_the_guide_says(self):
        # Server, page, port and command only: 4 of the 23 fields.
        profile = os.path.join(self.work, "short.xml")
        with open(profile, "w") as f:
            f.write("<profile><http><httpelement><httpfields><server>127.0.0.1</server>"
                    f"<page>/index.html</page><port>{self.web_port}</port><command>GET</command>"
                    "</httpfields></httpelement></http></profile>\n")
        out = os.path.join(self.work, "short.out")
        monitor = Process([self.program("pqa_m_http"), "-configfile", profile, "-bridgeport", self.closed_port(),
                           "-messagelog", "stderr"], self.env, out)
        try:
            self.assertTrue(wait_for(lambda: "Not enough fields" in read(out), 30), read(out))
        finally:
            monitor.stop()
        self.assertIn("Parse error in config file at line 0 - Not enough fields 25 23 19", read(out))
        self.assertIn("Not enough fields F 23 19", read(GUIDE))

    def test_6_the_guide_shows_what_is_installed(self):
        guide = read(GUIDE)
        # The bridge's properties, as installed (with the default prefix).
        for line in read(self.path("etc/vdx/props/bridge.props")).splitlines():
            if line.strip() and not line.startswith("#"):
                self.assertIn(line.replace(self.home, "/opt/tarnwell"), guide)
        # The service-level rules of the example profile, element by element.
        squeeze = lambda text: re.sub(r">\s+<", "><", text.strip())
        rules = re.search(r"```xml\n(<discretevalueclassification.*?)```", guide, re.S).group(1)
        self.assertIn(squeeze(rules), squeeze(read(os.path.join(EXAMPLES, "http-profile.xml"))))
        # The service units start installed programs with options they know.
        for unit in ("tarnwell-bridge.service", "tarnwell-http.service", "tarnwell-https.service",
                     "tarnwell-icmp.service", "tarnwell-rping.service"):
            with self.subTest(unit=unit):
                start = re.search(r"^ExecStart=(.*)$", read(os.path.join(EXAMPLES, unit)), re.M).group(1).split()
                program = start[0].replace("/opt/tarnwell", self.home)
                self.assertTrue(os.path.isfile(program), program)
                usage = subprocess.run([program, "-help"], env=self.env, capture_output=True, text=True,
                                       timeout=30).stderr
                for option in (word for word in start[1:] if word.startswith("-")):
                    self.assertRegex(usage, r"\n\t" + re.escape(option) + r" ", option)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
