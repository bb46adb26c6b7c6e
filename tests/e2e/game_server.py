"""A game server's demo directory as the archive job finds it: demos the
stand-in host recorded with the real library, finished ones and ones cut
short by SIGKILL, aged as a timer would find them."""
import os
import signal
import time

import harness

GAME = "etmain"
MARK = "== recorded"

MATCH = """\
set sv_maxclients 4
init
map {map}
baseline 1 eType=1 origin=100,200,0
set gamestate 0
connect 0 Alice 0123456789ABCDEF0123456789ABCDEF 10.0.0.10
connect 1 Bob 00000000000000000000000000000002 10.0.0.11
begin 0
begin 1
frame 60
"""


def demo_dir(home):
    return os.path.join(home, GAME, "demos")


def _sets(demoname):
    return {"svr_autorecord": 1, "svr_demoname": demoname}


def record_match(host, lib, home, demoname, map_name="harbor"):
    """A whole match of two players ending with a shutdown: two complete demos."""
    os.makedirs(os.path.join(home, GAME), exist_ok=True)
    result = harness.run_host(home, MATCH.format(map=map_name) + "shutdown\nquit\n", lib, _sets(demoname), host=host,
                              timeout=60)
    assert result.returncode == 0, result.stdout[-2000:] + result.stderr
    assert result.stdout.count("Stopped demo ") == 2, result.stdout


def record_killed(host, lib, home, demoname, map_name="depot"):
    """The same match, killed with SIGKILL during play: two demos cut short."""
    os.makedirs(os.path.join(home, GAME), exist_ok=True)
    with harness.running_host(home, lib, _sets(demoname), host=host) as process:
        harness.run_to_mark(process, MATCH.format(map=map_name) + "echo %s\n" % MARK, MARK)
        process.send_signal(signal.SIGKILL)
    assert process.returncode == -signal.SIGKILL, process.returncode


def age(directory, prefix, days):
    """Sets the modification time of every file whose name starts with prefix to `days` ago."""
    when = time.time() - days * 86400
    aged = []
    for name in os.listdir(directory):
        if name.startswith(prefix):
            os.utime(os.path.join(directory, name), (when, when))
            aged.append(name)
    assert aged, "no file %s* in %s" % (prefix, directory)
    return sorted(aged)


def plain_name(name):
    """A demo's name without the .gz that compress adds."""
    return name[:-3] if name.endswith(".gz") else name


JOB = "svrdemo-archive: "
# The job's note, in the demo directory, of what the archive holds.
NOTE = ".svrdemo-archive-sent"


def files(directory):
    """The files of a demo directory, but the job's note."""
    return sorted(n for n in os.listdir(directory) if n != NOTE)


def copied(output):
    """The files the archive job says it copied, sorted (folders left out)."""
    prefix = JOB + "copied "
    return sorted(line[len(prefix):] for line in output.splitlines()
                  if line.startswith(prefix) and not line.endswith("/"))


def removed_after_copy(output, name):
    """Whether the job's output shows the demo `name` (with or without .gz)
    copied, and only after that removed."""
    stem = plain_name(name)
    lines = output.splitlines()
    copies = [i for i, line in enumerate(lines) if line.startswith(JOB + "copied " + stem)]
    removals = [i for i, line in enumerate(lines) if line.startswith("removed ") and "/" + stem in line]
    return bool(copies and removals) and copies[0] < removals[0]



def unit_settings(path):
    """A systemd unit's settings: {key: [values]}, and its Environment= as a dict."""
    settings, environment = {}, {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith(("#", ";", "[")):
                continue
            key, _, value = line.partition("=")
            settings.setdefault(key, []).append(value)
            if key == "Environment":
                name, _, setting = value.partition("=")
                environment[name] = setting
    return settings, environment
