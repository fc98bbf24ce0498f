"""Helpers shared by the Python test drivers: bounded waits, file reads and
writes, loopback ports and a failure list that a driver reports at its end.

Drivers find this module through PYTHONPATH, which their CTest registration
sets to this folder.
"""
import os
import shutil
import signal
import socket
import subprocess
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
    """A loopback port free at the time of asking (TCP, or UDP with SOCK_DGRAM)."""
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    """Whether a socket of this network namespace listens on 127.0.0.1:port
    (or any address), seen without connecting (a probe connection would be
    logged by the bridge as a failed peer)."""
    for line in read("/proc/net/tcp").splitlines()[1:]:
        fields = line.split()
        address, state = fields[1], fields[3]
        if state == "0A" and int(address.split(":")[1], 16) == port:
            return True
    return False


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
