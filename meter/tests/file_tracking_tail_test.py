#!/usr/bin/env python3
"""Tracked files against `tail -n0 -F`: a writer appends, writes half lines,
rotates (rename and new file), truncates and deletes the followed file; the
reader is killed with SIGKILL and restarted in between. The lines our reader
hands on must equal what tail prints: none twice, none lost.
    file_tracking_tail_test.py <file_follow program>"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

FOLLOW = sys.argv[1]
home = tempfile.mkdtemp(prefix="ft_tail_")
os.mkdir(os.path.join(home, "var"))
env = dict(os.environ, LUMO_HOME=home)
log = os.path.join(home, "in.log")
ours = os.path.join(home, "ours.out")
theirs = os.path.join(home, "tail.out")
track = os.path.join(home, "var", "track" + log.replace("/", "_"))
counter = 0


def wait_for(cond, what, limit=10.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if cond():
            return
        time.sleep(0.02)
    raise SystemExit("timed out waiting for " + what)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def lines(n, tag):
    global counter
    with open(log, "ab") as f:
        for _ in range(n):
            counter += 1
            f.write(b"%s line %d\n" % (tag.encode(), counter))


def caught_up():
    """Both readers have printed everything written so far."""
    wait_for(lambda: read(ours) == read(theirs) and read(ours).endswith(b"line %d\n" % counter),
             "both readers to catch up (line %d)" % counter)


def saved(size=None):
    """The reader has saved its position at `size` (default: the whole file)."""
    st = os.stat(log)
    want = b"%d %d" % (st.st_ino, st.st_size if size is None else size)
    wait_for(lambda: os.path.exists(track) and read(track) == want,
             "the position %s" % want.decode())


def start_ours():
    return subprocess.Popen([FOLLOW, log, ours], env=env, stderr=subprocess.DEVNULL)


open(log, "wb").close()
open(ours, "wb").close()
tail_out = open(theirs, "wb")
tail = subprocess.Popen(["tail", "-n0", "-F", "-s", "0.05", log], stdout=tail_out,
                        stderr=subprocess.DEVNULL)
reader = start_ours()
finished = False
try:
    wait_for(lambda: os.path.exists(track), "the reader's first position")
    time.sleep(0.5)  # tail has no ready signal of its own

    lines(50, "plain")
    caught_up()

    # Half lines: the rest of a line arrives later.
    for i in range(5):
        counter += 1
        with open(log, "ab") as f:
            f.write(b"half %d begins" % counter)
        time.sleep(0.15)
        with open(log, "ab") as f:
            f.write(b" and ends line %d\n" % counter)
    caught_up()

    # Rotation: rename and a new file under the old name.
    os.rename(log, log + ".1")
    lines(20, "rotated")
    caught_up()

    # Killed once its position is saved; lines written while it is down
    # are read after the restart.
    saved()
    reader.send_signal(signal.SIGKILL)
    reader.wait()
    lines(30, "while down")
    reader = start_ours()
    caught_up()

    # Truncation, then new lines from the start.
    os.truncate(log, 0)
    time.sleep(0.5)
    lines(10, "after truncate")
    caught_up()

    # Deletion, then the file appears again.
    os.unlink(log)
    time.sleep(0.5)
    lines(15, "recreated")
    caught_up()

    # Killed while a line is half written: the saved position stays at the
    # line's start, and the restarted reader hands the line on once.
    lines(100, "burst")
    caught_up()
    whole = os.stat(log).st_size
    counter += 1
    with open(log, "ab") as f:
        f.write(b"half %d written before the kill" % counter)
    time.sleep(0.2)
    saved(whole)
    reader.send_signal(signal.SIGKILL)
    reader.wait()
    with open(log, "ab") as f:
        f.write(b" and finished after it, line %d\n" % counter)
    reader = start_ours()
    caught_up()
    finished = True
finally:
    reader.send_signal(signal.SIGTERM)
    reader.wait(timeout=10)
    tail.terminate()
    tail.wait(timeout=10)
    tail_out.close()
    if not finished:
        shutil.rmtree(home, ignore_errors=True)

got = read(ours).splitlines()
want = read(theirs).splitlines()
shutil.rmtree(home)
if got != want or len(set(got)) != len(got) or len(got) != counter:
    print("ours %d lines, tail %d, written %d" % (len(got), len(want), counter))
    for a, b in zip(got, want):
        if a != b:
            print("first difference: ours %r, tail %r" % (a, b))
            break
    sys.exit(1)
print("ok: %d lines equal to tail -F" % len(got))
