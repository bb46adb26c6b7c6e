"""A demo archive made by the real recorder in the stand-in host, with what
happened in it: three servers' worth of matches into one demo directory
(players who rename themselves, marks from the console by slot, name and
`all`, a disconnect, a console stop, an intermission, a game shutdown, a gzip
match) and a server killed with kill -9 in the middle of one. Tests of the
metadata files and of finding demos use it through make_archive()."""
import os
import signal

import harness

GUIDS = {name: (letter * 32) for name, letter in
         (("Alice", "A"), ("Bob", "B"), ("Carol", "C"), ("Dave", "D"), ("Erin", "E"), ("Frank", "F"))}
READY = "== ready to be killed"


class Demo:
    """What the metadata file of one demo must say."""

    def __init__(self, slot, names, map_name, end_reason, marks=(), compression="plain", ip=None):
        self.slot = slot
        self.names = list(names)  # every name used, oldest first; the first is the name at the start
        self.guid = GUIDS[names[0]]
        self.map = map_name
        self.end_reason = end_reason  # None: the server was killed while it recorded
        self.state = "stopped" if end_reason else "recording"
        self.marks = list(marks)
        self.compression = compression
        self.ip = ip


def _players(slots):
    lines = []
    for slot, name in slots:
        lines.append("connect %d %s %s 203.0.113.%d" % (slot, name, GUIDS[name], 10 + slot))
    lines.append("frame 2")
    lines += ["begin %d" % slot for slot, _ in slots]
    return lines


HARBOR = ["set sv_maxclients 8", "set svr_autorecord 1", "set svr_metadata 2", "set svr_demoname harbor-%p-%n",
          "init", "map harbor"] + _players([(0, "Alice"), (1, "Bob"), (2, "Carol"), (3, "Dave")]) + [
    "set gamestate 0", "frame 40",
    "rename 1 ^1Bobby", "frame 10", "rename 1 B0b", "frame 10",
    "cmd mark 1 reported for aim", "cmd mark all round one", "frame 5",
    "disconnect 2", "cmd stoprecord 3", "frame 40",
    "set gamestate 3", "frame 120", "quit"]

DEPOT = ["set sv_maxclients 8", "set svr_autorecord 1", "set svr_compress 1", "set svr_demoname depot-%p-%n",
         "init", "map depot"] + _players([(0, "Alice"), (1, "Erin")]) + [
    "set gamestate 0", "frame 40", "rename 0 Alice^3[AFK]", "frame 20",
    "cmd mark Erin spawn camping", "frame 10",
    # The next map shuts the game down: every recording stops.
    "set svr_autorecord 0", "map harbor", "quit"]

CRASH = ["set sv_maxclients 8", "set svr_autorecord 1", "set svr_demoname crash-%p-%n", "init", "map harbor"] + \
    _players([(0, "Frank"), (1, "Bob")]) + [
    "set gamestate 0", "frame 30", "rename 0 Fr4nk", "frame 2", "cmd mark 1 before the crash", "frame 30",
    "echo " + READY]

EXPECTED = {
    "harbor-00-Alice.dm_84": Demo(0, ["Alice"], "harbor", "intermission", ["round one"], ip="203.0.113.10"),
    "harbor-01-Bob.dm_84": Demo(1, ["Bob", "^1Bobby", "B0b"], "harbor", "intermission",
                                ["reported for aim", "round one"], ip="203.0.113.11"),
    "harbor-02-Carol.dm_84": Demo(2, ["Carol"], "harbor", "disconnect", ["round one"], ip="203.0.113.12"),
    "harbor-03-Dave.dm_84": Demo(3, ["Dave"], "harbor", "console", ["round one"], ip="203.0.113.13"),
    "depot-00-Alice.dm_84.gz": Demo(0, ["Alice", "Alice^3[AFK]"], "depot", "shutdown", compression="gzip"),
    "depot-01-Erin.dm_84.gz": Demo(1, ["Erin"], "depot", "shutdown", ["spawn camping"], compression="gzip"),
    "crash-00-Frank.dm_84": Demo(0, ["Frank", "Fr4nk"], "harbor", None),
    "crash-01-Bob.dm_84": Demo(1, ["Bob"], "harbor", None, ["before the crash"]),
}


def run_session(home, lines):
    """One server run over the script lines; its console lines."""
    result = harness.run_host(home, "\n".join(lines) + "\n")
    if result.returncode != 0:
        raise AssertionError("the host failed: %s" % (result.stdout[-2000:] + result.stderr))
    return result.stdout.splitlines()


def run_killed(home, lines):
    """A server run that is killed with SIGKILL once the script has reached
    its last line."""
    with harness.running_host(home) as host:
        harness.run_to_mark(host, "\n".join(lines) + "\n", READY)
        host.send_signal(signal.SIGKILL)


def make_archive(home):
    """Plays the matches into <home>/etmain/demos; returns that directory,
    the console lines of the sessions that ended and EXPECTED (demo name ->
    Demo)."""
    consoles = {"harbor": run_session(home, HARBOR), "depot": run_session(home, DEPOT)}
    run_killed(home, CRASH)
    return os.path.join(home, "etmain", "demos"), consoles, EXPECTED
