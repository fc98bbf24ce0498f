"""Helpers shared by the Python test drivers: bounded waits, file reads and
writes, loopback ports and a failure list that a driver reports at its end.

Drivers find this module through PYTHONPATH, which their CTest registration
sets to this folder.
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import threading
import time

failures = []


def check(condition, message):
    """Records a failure (and prints it) instead of stopping the driver."""
    if not condition:
        failures.append(message)
        print("FAIL:", message)


def wait_for(done, seconds=30, step=0.2):
    """Calls done() until it is true or `seconds` have passed; its last answer."""
    limit = time.monotonic() + seconds
    while time.monotonic() < limit:
        if done():
            return True
        time.sleep(step)
    return done()


def read(path):
    """The file's text, or "" when it cannot be read (yet)."""
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def write(path, text):
    """Writes the file whole through a temporary name, making its folder."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def free_port(kind=socket.SOCK_STREAM):
    """A loopback port free at the time of asking (TCP, or UDP with SOCK_DGRAM).
    Another process may take it first: only for a peer that cannot pick its
    own port, started through start_on_free_ports."""
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ClosedPort:
    """A port of 127.0.0.1 held until close() with nothing listening on it:
    connections to it are refused, and no other process can take it."""

    def __init__(self):
        self._socket = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._socket.bind(("127.0.0.1", 0))
        self.port = self._socket.getsockname()[1]

    def close(self):
        self._socket.close()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()


class LoopbackRelay:
    """A port of 127.0.0.1 held until close(): refused until set_target(),
    then each connection accepted is relayed to 127.0.0.1:target. For a peer
    that starts after its clients were told its port: the peer picks its own
    port, and the held one never goes free for another process to take."""

    def __init__(self):
        self._socket = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._socket.bind(("127.0.0.1", 0))
        self.port = self._socket.getsockname()[1]
        self._links = []
        self._acceptor = None

    def set_target(self, target):
        self._target = target
        self._socket.listen(16)
        self._acceptor = threading.Thread(target=self._accept, daemon=True)
        self._acceptor.start()

    def _accept(self):
        while True:
            try:
                client, _ = self._socket.accept()
            except OSError:
                return  # closed
            try:
                server = socket.create_connection(("127.0.0.1", self._target), timeout=10)
                server.settimeout(None)
            except OSError:
                client.close()
                continue
            self._links += [client, server]
            for source, sink in ((client, server), (server, client)):
                threading.Thread(target=self._pump, args=(source, sink), daemon=True).start()

    @staticmethod
    def _pump(source, sink):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                sink.sendall(data)
        except OSError:
            pass
        try:
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def close(self):
        try:
            self._socket.shutdown(socket.SHUT_RDWR)  # wakes the accept
        except OSError:
            pass
        self._socket.close()
        for link in self._links:
            try:
                link.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            link.close()
        if self._acceptor is not None:
            self._acceptor.join(10)


def logged_port(path, offset=0, mark="Listening on 127.0.0.1:"):
    """The port a peer wrote after `mark` in its log (read from `offset`
    on, so an earlier run's line is not taken; a log that was rotated and
    is shorter is read whole), or 0 while it has not."""
    text = read(path)
    found = re.search(re.escape(mark) + r"(\d+)", text[offset:] if len(text) >= offset else text)
    return int(found.group(1)) if found else 0


def nats_ports_file_port(folder):
    """The client port nats-server (-p -1 --ports_file_dir folder) wrote to
    its ports file, or 0 until the file is there whole."""
    for name in os.listdir(folder) if os.path.isdir(folder) else []:
        found = re.search(r'"nats://127\.0\.0\.1:(\d+)"', read(os.path.join(folder, name)))
        if found:
            return int(found.group(1))
    return 0


_LISTEN = "0A"


def _sockets(kind=socket.SOCK_STREAM):
    """(address, port, state, inode) of each socket of this network
    namespace, as /proc/net/tcp or /proc/net/udp gives them (the address
    in hex, 0100007F for 127.0.0.1)."""
    table = "/proc/net/udp" if kind == socket.SOCK_DGRAM else "/proc/net/tcp"
    for line in read(table).splitlines()[1:]:
        fields = line.split()
        address, port = fields[1].split(":")
        yield address, int(port, 16), fields[3], fields[9]


def _bound_sockets(port, kind):
    """The inodes of the sockets of this network namespace bound to
    127.0.0.1:port or to any address: listening ones for TCP, all for UDP."""
    return {inode for address, bound, state, inode in _sockets(kind)
            if bound == port and address in ("0100007F", "00000000")
            and (kind == socket.SOCK_DGRAM or state == _LISTEN)}


def _family(pid):
    """The process `pid` and every process descended from it."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            stat = read(f"/proc/{entry}/stat")
            if stat:
                children.setdefault(int(stat.rsplit(")", 1)[1].split()[1]), []).append(int(entry))
    family, todo = [], [pid]
    while todo:
        member = todo.pop()
        family.append(member)
        todo += children.get(member, [])
    return family


def _socket_inodes(proc):
    """The inodes of the sockets the child `proc` and the processes it
    started hold."""
    inodes = set()
    for pid in _family(proc.pid):
        try:
            fds = os.listdir(f"/proc/{pid}/fd")
        except OSError:
            continue
        for fd in fds:
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
    return inodes


def listening_ports(proc):
    """The TCP ports the running child `proc` (or a process it started)
    listens on at 127.0.0.1 or any address: for a peer told to pick its own
    port that does not report it."""
    held = _socket_inodes(proc)
    ports = {port for address, port, state, inode in _sockets()
             if state == _LISTEN and address in ("0100007F", "00000000") and inode in held}
    return sorted(ports) if proc.poll() is None else []


def holds_port(proc, port, kind=socket.SOCK_STREAM):
    """Whether the running child `proc` (or a process it started) holds the
    socket listening on (TCP) or bound to (UDP) 127.0.0.1:port: another
    process that took the port first is never taken for the peer."""
    inodes = _bound_sockets(port, kind)
    return proc.poll() is None and bool(inodes & _socket_inodes(proc))


def start_on_free_ports(start, count=1, kind=socket.SOCK_STREAM, attempts=5, seconds=60):
    """Starts a peer that cannot pick its own port: start(ports) starts it on
    `count` ports free a moment ago and returns its Popen. When another
    process took one first the peer fails or never holds them all: it is
    stopped and started again on new ports. Returns (proc, ports), or
    (None, ports of the last try) when no attempt held them within `seconds`."""
    ports = []
    for _ in range(attempts):
        ports = [free_port(kind) for _ in range(count)]
        proc = start(ports)
        wait_for(lambda: proc.poll() is not None or all(holds_port(proc, p, kind) for p in ports), seconds)
        if proc.poll() is None and all(holds_port(proc, p, kind) for p in ports):
            return proc, ports
        stop_all([proc])
    return None, ports


def listening(port):
    """Whether a socket of this network namespace listens on 127.0.0.1:port
    (or any address), seen without connecting (a probe connection would be
    logged by the bridge as a failed peer)."""
    return any(state == _LISTEN and bound == port for _, bound, state, _ in _sockets())


def bridge_props(modules):
    """The text of a bridge.props that loads `modules`, a list of
    (shared library, settings file) in slot order; the other slots are "NONE"."""
    text = ""
    for slot in range(10):
        lib, settings = modules[slot] if slot < len(modules) else ("NONE", "NONE")
        text += f'Module{slot}SharedLib: "{lib}"\nModule{slot}PropFile: "{settings}"\n'
    return text


def stop_all(procs, seconds=30):
    """Stops the processes still running, the last started first: SIGTERM,
    then SIGKILL for one that has not ended within `seconds`."""
    for p in reversed(procs):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(seconds)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def remove_home(home, keep_variable):
    """Removes a driver's scratch folder, unless the environment variable
    `keep_variable` is set (then it says where the folder is kept)."""
    if os.environ.get(keep_variable):
        print("kept", home)
    else:
        shutil.rmtree(home, ignore_errors=True)


def report():
    """Prints the driver's verdict; its exit status (1 when a check failed)."""
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print("all checks passed")
    return 0
