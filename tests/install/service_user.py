"""The operators' guide's service user and units, for the install drivers
that run in a mount namespace of their own (started by install_tree_test
under `unshare -m ...`).

The user the guide's `useradd` makes lives in a copy of /etc mounted over
/etc in that namespace only, so nothing of the machine's own users is
touched or needed. The guide's user name `tarnwell` is replaced by a name
the copy does not hold yet (the machine may have a `tarnwell` of its own);
otherwise the guide's commands and the units' lines run as written.
"""
import os
import re
import signal
import subprocess

from lumo_test_support import check, read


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


def release_etc():
    subprocess.run(["umount", "/etc"], capture_output=True, timeout=30)


def for_this_tree(text, home, user):
    """A guide's or unit's text for this tree and user name."""
    text = text.replace("/opt/tarnwell", "\0")
    return re.sub(r"\btarnwell\b", user, text).replace("\0", home)


def set_up_service_user(guide, home, user):
    """The guide's set-up of the service user, as written but for the user
    name and the prefix."""
    block = re.search(r"```sh\n(\s*useradd [^`]*)```", read(guide))
    check(block is not None, "the guide shows the service user's set-up")
    for command in (line.strip() for line in block.group(1).splitlines() if line.strip()):
        done = subprocess.run(["sh", "-c", for_this_tree(command, home, user)], capture_output=True, text=True,
                              timeout=60)
        check(done.returncode == 0, f"{command}: {done.stderr}")


def unit_lines(examples, name):
    """The [Service] settings of a unit: name -> list of values."""
    settings = {}
    section = None
    for line in read(os.path.join(examples, name)).splitlines():
        if line.startswith("["):
            section = line
        elif section == "[Service]" and "=" in line and not line.startswith("#"):
            key, value = line.split("=", 1)
            settings.setdefault(key, []).append(value)
    return settings


def caps(value):
    return ",".join(["-all"] + ["+" + word[len("CAP_"):].lower() for word in value.split()])


class Service:
    """A program started as its unit starts it: ExecStart, Environment,
    User/Group and the capability lines (through setpriv), a Type=notify
    unit with the caller's NOTIFY_SOCKET."""

    def __init__(self, examples, unit, home, user, work, notify=None):
        self.unit = unit_lines(examples, unit)
        argv = for_this_tree(self.unit["ExecStart"][0], home, user).split()
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C"}
        for setting in self.unit.get("Environment", []):
            key, value = for_this_tree(setting, home, user).split("=", 1)
            env[key] = value
        prefix = []
        if "User" in self.unit:
            prefix += ["--reuid", for_this_tree(self.unit["User"][0], home, user), "--init-groups"]
        if "Group" in self.unit:
            prefix += ["--regid", for_this_tree(self.unit["Group"][0], home, user)]
        if "CapabilityBoundingSet" in self.unit:
            prefix += ["--bounding-set", caps(self.unit["CapabilityBoundingSet"][0])]
        if "AmbientCapabilities" in self.unit:
            ambient = caps(self.unit["AmbientCapabilities"][0])
            prefix += ["--inh-caps", ambient, "--ambient-caps", ambient]
        if self.unit.get("Type", ["simple"])[0] == "notify":
            check(notify is not None, "a notify unit is started with a notify socket")
            env["NOTIFY_SOCKET"] = notify
        self.out = os.path.join(work, os.path.basename(argv[0]) + ".out")
        with open(self.out, "ab") as sink:
            self.proc = subprocess.Popen((["setpriv"] + prefix if prefix else []) + argv, env=env, stdout=sink,
                                         stderr=subprocess.STDOUT)

    def success(self, status):
        """Whether the service manager counts this exit status as success."""
        allowed = {0} | {int(word) for value in self.unit.get("SuccessExitStatus", []) for word in value.split()}
        return status in allowed

    def restarted(self, status):
        """Whether the service manager starts the program again after it
        ended by itself with this status."""
        policy = self.unit.get("Restart", ["no"])[0]
        return policy == "always" or (policy == "on-failure" and not self.success(status))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None
