"""The archive job (examples/svrdemo-archive.sh) as an operator leaves it
alone: two servers on one host into one archive over a real sshd, and into
one folder, losing nothing and replacing nothing; a full demo disk; an index
another user made; odd files (a date in the future, a demo only root may
read); and how soon a finished demo reaches the archive."""
import glob
import gzip
import hashlib
import json
import os
import pwd
import re
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

import game_server
import harness
from archive_sync_test import SSHD, Sshd

SCRIPT = os.path.join(harness.SOURCE, "examples", "svrdemo-archive.sh")
INDEX_SCRIPT = os.path.join(harness.SOURCE, "examples", "svrdemo-index.sh")
JOB = game_server.JOB
HOST_NAME = re.sub(r"[^A-Za-z0-9._-]", "_", socket.gethostname())[:57]

# Two players without a guid, as a fresh client joins: the same names on every server.
MATCH = """\
set sv_maxclients 4
init
map harbor
set gamestate 0
connect 0 UnnamedPlayer - 10.0.0.10
connect 1 Bob - 10.0.0.11
begin 0
begin 1
frame {frames}
cmd mark 0 {mark}
frame 5
shutdown
quit
"""


def record(home, frames, mark, port=None, demoname="%m-%n"):
    """One match on a server whose home is `home` (its port `port`), ended."""
    os.makedirs(os.path.join(home, game_server.GAME), exist_ok=True)
    sets = {"svr_autorecord": 1, "svr_demoname": demoname}
    if port:
        sets["net_port"] = port
    result = harness.run_host(home, MATCH.format(frames=frames, mark=mark), harness.LIB, sets, timeout=60)
    assert result.returncode == 0, result.stdout[-2000:] + result.stderr
    assert result.stdout.count("Stopped demo ") == 2, result.stdout


def digest(path):
    """The sha256 of a file; of a gzip demo, of the stream it holds, so that
    a demo compressed by the job is the demo recorded."""
    with open(path, "rb") as f:
        data = f.read()
    if path.endswith(".gz"):
        try:
            data = gzip.decompress(data)
        except (OSError, EOFError, zlib.error):
            pass  # a copy gone bad: its own bytes
    return hashlib.sha256(data).hexdigest()


def digests(directory):
    """{sha256: path} of every file below `directory`."""
    found = {}
    for folder, _, names in os.walk(directory):
        for name in names:
            found[digest(os.path.join(folder, name))] = os.path.join(folder, name)
    return found


def summary(output):
    lines = [line for line in output.splitlines() if line.startswith(JOB + "done: ")]
    assert len(lines) == 1, output
    return lines[0]


class JobTestCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="svr-job-")
        self.archive = os.path.join(self.tmp, "archive")
        os.makedirs(self.archive)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def job(self, demos, archive=None, user=None, script=None, svrdemo=harness.SVRDEMO, **settings):
        env = dict(os.environ, DEMOS=demos, ARCHIVE=archive or self.archive, AGE="30d", KEEP="50G",
                   SVRDEMO=svrdemo, TMPDIR=self.tmp)
        env.pop("SERVER", None)
        env.update(settings)
        command = ["sh", script or SCRIPT]
        if user is not None:
            entry = pwd.getpwnam(user)
            command = ["setpriv", "--reuid=%d" % entry.pw_uid, "--regid=%d" % entry.pw_gid, "--clear-groups",
                       "--"] + command
        return subprocess.run(command, env=env, capture_output=True, text=True, timeout=180)


@unittest.skipUnless(os.path.exists(SSHD) and shutil.which("rsync") and shutil.which("ssh"),
                     "openssh-server, openssh-client or rsync is not installed (scripts/install-deps.sh)")
class TwoServersOneHost(JobTestCase):
    def setUp(self):
        super().setUp()
        self.sshd = Sshd(os.path.join(self.tmp, "sshd"))
        # Two instances on this host: the second listens on the next port.
        self.one, self.two = (os.path.join(self.tmp, name) for name in ("one", "two"))
        record(self.one, 80, "server A")
        record(self.two, 60, "server B", port=27961)
        self.demos = {home: game_server.demo_dir(home) for home in (self.one, self.two)}
        for directory in self.demos.values():
            game_server.age(directory, "harbor-", 40)  # old enough to be pruned once copied
        self.recorded = {}
        for directory in self.demos.values():
            self.recorded.update(digests(directory))
        self.assertEqual(sorted(os.listdir(self.demos[self.one])), sorted(os.listdir(self.demos[self.two])))

    def tearDown(self):
        self.sshd.stop()
        super().tearDown()

    def ssh_job(self, home, **settings):
        return self.job(self.demos[home], archive="%s:%s" % (self.sshd.login, self.archive),
                        RSYNC_RSH=self.sshd.rsh, **settings)

    @staticmethod
    def unmarked(directory):
        """The files left in a demo directory but the marked demo's."""
        return [n for n in game_server.files(directory) if not n.startswith("harbor-UnnamedPlayer.")]

    def assert_nothing_lost(self):
        """Every file either server recorded is in the archive or still at
        home, byte for byte."""
        kept = digests(self.archive)
        for directory in self.demos.values():
            kept.update(digests(directory))
        for sha, path in self.recorded.items():
            self.assertIn(sha, kept, "lost: " + path)

    def test_each_server_its_folder_nothing_lost(self):
        for home in (self.one, self.two, self.one):
            result = self.ssh_job(home)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            summary(result.stdout)
        self.assert_nothing_lost()
        folders = {HOST_NAME + "-27960": "server A", HOST_NAME + "-27961": "server B"}
        self.assertEqual(sorted(os.listdir(self.archive)), sorted(folders))
        for folder, mark in folders.items():
            with open(os.path.join(self.archive, folder, "harbor-UnnamedPlayer.dm_84.json")) as f:
                meta = json.load(f)
            self.assertEqual((meta["server"], meta["marks"][0]["text"]), (folder, mark))
        # Copied and confirmed: pruned at home (40 days old), but the marked
        # demos, which prune keeps longer.
        for directory in self.demos.values():
            self.assertEqual(self.unmarked(directory), [])
        # ls and find name the server.
        listed = subprocess.run([harness.SVRDEMO, "ls", "--server", HOST_NAME + "-27961", self.archive],
                                capture_output=True, text=True)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertIn("SERVER", listed.stdout)
        self.assertEqual(listed.stdout.count(HOST_NAME + "-27961/harbor-"), 2, listed.stdout)
        self.assertNotIn("-27960/", listed.stdout)
        found = subprocess.run([harness.SVRDEMO, "find", "--json", "--server", HOST_NAME + "-27960", self.archive],
                               capture_output=True, text=True)
        self.assertEqual(found.returncode, 0, found.stderr)
        rows = json.loads(found.stdout)["files"]
        self.assertEqual(sorted(r["relative"] for r in rows),
                         sorted(HOST_NAME + "-27960/" + n for n in ("harbor-Bob.dm_84.gz",
                                                                    "harbor-UnnamedPlayer.dm_84.gz")))

    def test_one_folder_for_both_keeps_both(self):
        # An operator who names the same folder for both: the second demo of
        # a name is kept under another, said in one line; nothing replaced.
        result = self.ssh_job(self.one, SERVER="shared")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        first = digests(self.archive)
        result = self.ssh_job(self.two, SERVER="shared")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        for name in ("harbor-UnnamedPlayer", "harbor-Bob"):
            self.assertIn("%sshared/%s.dm_84.gz is in the archive with other bytes; copied as shared/%s~1.dm_84.gz"
                          % (JOB, name, name), result.stdout)
        after = digests(self.archive)
        for sha, path in first.items():
            self.assertEqual(after.get(sha), path, "replaced: " + path)
        self.assertEqual(self.unmarked(self.demos[self.two]), [])
        # A third run of the first changes nothing.
        result = self.ssh_job(self.one, SERVER="shared")
        self.assertEqual((result.returncode, game_server.copied(result.stdout)), (0, []), result.stderr)
        self.assertEqual(digests(self.archive), after)
        self.assert_nothing_lost()
        self.assertIn("done: 0 demo(s) copied", summary(result.stdout))

    def test_keyframes_and_clips_go_with_their_demo(self):
        """Into one folder from both servers: each demo's keyframe file and
        clips go with it, the second server's under NAME~N with its demo, and
        are pruned with it at home; a file only named like a clip stays."""
        for home, who in ((self.one, b"one"), (self.two, b"two")):
            for name in ("harbor-Bob.dm_84.keys", "harbor-Bob.dm_84.gz.clip1", "harbor-Bob.dm_84.gz.clip01"):
                with open(os.path.join(self.demos[home], name), "wb") as f:
                    f.write(name.encode() + b" of " + who)
            game_server.age(self.demos[home], "harbor-Bob.", 40)
        for home in (self.one, self.two):
            result = self.ssh_job(home, SERVER="shared")
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("%sshared/harbor-Bob.dm_84.gz is in the archive with other bytes; copied as "
                      "shared/harbor-Bob~1.dm_84.gz" % JOB, result.stdout)
        shared = os.path.join(self.archive, "shared")
        for name, who in (("harbor-Bob", b"one"), ("harbor-Bob~1", b"two")):
            with open(os.path.join(shared, name + ".dm_84.keys"), "rb") as f:
                self.assertEqual(gzip.decompress(f.read()), b"harbor-Bob.dm_84.keys of " + who)
            with open(os.path.join(shared, name + ".dm_84.gz.clip1"), "rb") as f:
                self.assertEqual(f.read(), b"harbor-Bob.dm_84.gz.clip1 of " + who)
        self.assertEqual([n for n in os.listdir(shared) if "clip01" in n], [])
        for home in (self.one, self.two):
            self.assertEqual(self.unmarked(self.demos[home]), ["harbor-Bob.dm_84.gz.clip01"])
        self.assert_nothing_lost()

    def test_prune_trusts_bytes_not_size_and_time(self):
        # The archive holds a file of the demo's name, size and time but other
        # bytes (a copy gone bad): the demo is not pruned on that file's word,
        # but kept under a new name first.
        directory = self.demos[self.one]
        folder = os.path.join(self.archive, HOST_NAME + "-27960")
        result = self.ssh_job(self.one, AGE="100d")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        name = "harbor-Bob.dm_84.gz"
        local = digest(os.path.join(directory, name))
        with open(os.path.join(folder, name), "r+b") as f:
            f.seek(40)
            byte = f.read(1)
            f.seek(40)
            f.write(bytes([byte[0] ^ 0xff]))
        stat = os.stat(os.path.join(directory, name))
        os.utime(os.path.join(folder, name), ns=(stat.st_atime_ns, stat.st_mtime_ns))
        os.remove(os.path.join(directory, game_server.NOTE))  # as if its note was lost
        result = self.ssh_job(self.one)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("is in the archive with other bytes; copied as %s-27960/harbor-Bob~1.dm_84.gz" % HOST_NAME,
                      result.stdout)
        self.assertEqual(digest(os.path.join(folder, "harbor-Bob~1.dm_84.gz")), local)
        self.assertEqual(self.unmarked(directory), [])
        self.assert_nothing_lost()


class FullDisk(JobTestCase):
    """The demo directory on a small tmpfs that is full."""

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("mounting a tmpfs needs root")
        self.home = os.path.join(self.tmp, "home")
        self.demos = game_server.demo_dir(self.home)
        os.makedirs(self.demos)
        result = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=512k,mode=0700", "tmpfs", self.demos],
                                capture_output=True, text=True)
        if result.returncode != 0:
            self.skipTest("cannot mount a tmpfs here: " + result.stderr.strip())

    def tearDown(self):
        subprocess.run(["umount", self.demos], capture_output=True)
        super().tearDown()

    def test_copies_and_prunes_what_is_complete_then_repairs(self):
        game_server.record_match(harness.HOST, harness.LIB, self.home, "done-%n")
        game_server.record_killed(harness.HOST, harness.LIB, self.home, "killed-%n")
        game_server.age(self.demos, "done-", 40)
        game_server.age(self.demos, "killed-", 40)
        killed = {n: digest(os.path.join(self.demos, n)) for n in os.listdir(self.demos) if n.startswith("killed-")}
        # Full: what is left goes into a filler file.
        fd = os.open(os.path.join(self.demos, "filler"), os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            while True:
                os.write(fd, b"\0" * 4096)
        except OSError:
            pass
        finally:
            os.close(fd)
        # Some room again once the old demos go, but not all of the filler's.
        result = self.job(self.demos, KEEP="50G")
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn(JOB + "could not repair every demo cut short", result.stderr)
        archived = os.path.join(self.archive, HOST_NAME + "-27960")
        self.assertEqual(sorted(n for n in os.listdir(archived) if not n.endswith(".json")),
                         ["done-Alice.dm_84", "done-Bob.dm_84"])
        left = game_server.files(self.demos)
        self.assertFalse([n for n in left if n.startswith("done-")], left)
        for name, sha in killed.items():
            self.assertEqual(digest(os.path.join(self.demos, name)), sha, name)  # untouched
        summary(result.stdout)

        # The next run has room: repaired, compressed, copied, pruned.
        result = self.job(self.demos)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(sorted(n for n in os.listdir(archived) if n.startswith("killed-")),
                         sorted(["killed-Alice.dm_84.gz", "killed-Alice.dm_84.json", "killed-Bob.dm_84.gz",
                                 "killed-Bob.dm_84.json"]))
        self.assertEqual(game_server.files(self.demos), ["filler"])
        verify = subprocess.run([harness.SVRDEMO, "verify", archived], capture_output=True, text=True)
        self.assertEqual(verify.returncode, 0, verify.stdout + verify.stderr)


class AsAnotherUser(JobTestCase):
    """The job run as root and as the user who owns the archive; needs root
    and a folder that user may enter (the checkout may be in one it may not:
    svrdemo and the script are copied)."""
    USER = "nobody"

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("changing users needs root")
        try:
            self.entry = pwd.getpwnam(self.USER)
        except KeyError:
            self.skipTest("no user " + self.USER)
        for base in (tempfile.gettempdir(), "/tmp", "/dev/shm"):
            tmp = tempfile.mkdtemp(prefix="svr-job-", dir=base)
            os.chmod(tmp, 0o755)
            if self.as_user(["test", "-x", tmp]).returncode == 0:
                break
            shutil.rmtree(tmp)
        else:
            self.skipTest("no folder the user %s may enter" % self.USER)
        self.tmp = tmp
        self.scratch = os.path.join(tmp, "scratch")  # the job's TMPDIR, for any user
        os.makedirs(self.scratch)
        os.chmod(self.scratch, 0o1777)
        self.archive = os.path.join(tmp, "archive")
        os.makedirs(self.archive)
        self.bin = os.path.join(tmp, "bin")
        os.makedirs(self.bin)
        self.svrdemo = shutil.copy(harness.SVRDEMO, os.path.join(self.bin, "svrdemo"))
        self.script = shutil.copy(SCRIPT, os.path.join(self.bin, "svrdemo-archive.sh"))
        self.index_script = shutil.copy(INDEX_SCRIPT, os.path.join(self.bin, "svrdemo-index.sh"))
        os.chmod(self.bin, 0o755)
        self.home = os.path.join(tmp, "home")
        game_server.record_match(harness.HOST, harness.LIB, self.home, "done-%n")
        self.demos = game_server.demo_dir(self.home)
        self.give(self.home)
        self.give(self.archive)

    def as_user(self, command):
        return subprocess.run(["setpriv", "--reuid=%d" % self.entry.pw_uid, "--regid=%d" % self.entry.pw_gid,
                               "--clear-groups", "--"] + command, capture_output=True, text=True)

    def give(self, path):
        for folder, dirs, names in os.walk(path):
            for name in [folder] + [os.path.join(folder, n) for n in dirs + names]:
                os.chown(name, self.entry.pw_uid, self.entry.pw_gid)

    def user_job(self, user, **settings):
        return self.job(self.demos, user=user, script=self.script, svrdemo=self.svrdemo, TMPDIR=self.scratch,
                        **settings)

    def owners(self):
        """{path below the archive: (uid, mode)} of the index and the page."""
        found = {}
        for name in [".svrdemo.sqlite", "index.html", "svrdemo-data"]:
            path = os.path.join(self.archive, name)
            if os.path.lexists(path):
                found[name] = (os.lstat(path).st_uid, os.lstat(path).st_mode & 0o7777)
        for path in glob.glob(os.path.join(self.archive, "svrdemo-data", "**"), recursive=True):
            found[os.path.relpath(path, self.archive)] = (os.lstat(path).st_uid, os.lstat(path).st_mode & 0o7777)
        return found

    def test_index_keeps_the_archive_owner(self):
        # The first index made by hand as root: every later run refuses in
        # one line and changes nothing, whoever runs it; the copy goes on.
        made = subprocess.run([harness.SVRDEMO, "index", self.archive, "--html"], capture_output=True, text=True)
        self.assertEqual(made.returncode, 0, made.stderr)
        by_root = self.owners()
        self.assertEqual(by_root[".svrdemo.sqlite"][0], 0)
        for user in (self.USER, None):
            result = self.user_job(user)
            self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
            refusals = [line for line in result.stderr.splitlines() if "index not written" in line]
            self.assertEqual(len(refusals), 1, result.stderr)
            self.assertRegex(refusals[0], r"/\.svrdemo\.sqlite( \(and \d+ more of the index and page\))? belongs "
                                          r"to root, the archive to %s: index not written" % self.USER)
            self.assertEqual(self.owners(), by_root)
            with sqlite3.connect(os.path.join(self.archive, ".svrdemo.sqlite")) as db:
                self.assertEqual(list(db.execute("SELECT count(*) FROM demos")), [(0,)])
        self.assertTrue(glob.glob(os.path.join(self.archive, "*", "done-Alice.dm_84.gz")))

        # Mended as the line says: root's run writes the index as the owner.
        chown = refusals[0].split("(chown -R ")[1].rstrip(")").split(" ")
        subprocess.run(["chown", "-R"] + chown, check=True)
        game_server.record_match(harness.HOST, harness.LIB, self.home, "more-%n")
        self.give(self.home)
        result = self.user_job(None)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        owned = self.owners()
        self.assertIn("index.html", owned)
        self.assertEqual({uid for uid, _ in owned.values()}, {self.entry.pw_uid}, owned)
        for folder, dirs, names in os.walk(self.archive):
            for name in [folder] + [os.path.join(folder, n) for n in dirs + names]:
                self.assertEqual(os.lstat(name).st_uid, self.entry.pw_uid, name)
        with sqlite3.connect(os.path.join(self.archive, ".svrdemo.sqlite")) as db:
            self.assertEqual(list(db.execute("SELECT count(*) FROM demos")), [(4,)])
        # And the owner's own run goes on from there.
        result = self.user_job(self.USER)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_index_unit_keeps_the_archive_owner(self):
        # The archive machine's own timer (svrdemo-index.service, which runs
        # as the archive's user) after a run by hand as root: it refuses in
        # one line naming the chown, and changes nothing.
        settings, _ = game_server.unit_settings(os.path.join(harness.SOURCE, "examples", "svrdemo-index.service"))
        command = settings["ExecStart"][0].replace("${ARCHIVE}", self.archive).split()
        self.assertEqual(command[0], "/usr/lib/svr/svrdemo-index.sh")
        unit = [self.index_script] + command[1:]
        filled = self.user_job(self.USER, INDEX_SCRIPT="/bin/true")  # the archive filled as its user
        self.assertEqual(filled.returncode, 0, filled.stderr)
        made = subprocess.run([harness.SVRDEMO, "index", self.archive, "--html"], capture_output=True, text=True)
        self.assertEqual(made.returncode, 0, made.stderr)
        by_root = self.owners()
        env = ["env", "SVRDEMO=" + self.svrdemo]
        for as_user in (True, False):  # the unit's user, and root (User= taken out)
            result = self.as_user(env + unit) if as_user else subprocess.run(env + unit, capture_output=True,
                                                                             text=True)
            self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
            lines = result.stderr.splitlines()
            self.assertEqual(len(lines), 1, result.stderr)
            self.assertRegex(lines[0], r"^svrdemo-index: %s/\.svrdemo\.sqlite \(and \d+ more of the index and page\) "
                                       r"belongs to root, the archive to %s: index not written \(chown -R %s:\S+ %s/"
                             % (re.escape(self.archive), self.USER, self.USER, re.escape(self.archive)))
            self.assertEqual(self.owners(), by_root)
            self.assertEqual(result.stdout, "")

        # Mended as the line says: run by root, it writes as the owner.
        subprocess.run(["chown", "-R"] + lines[0].split("(chown -R ")[1].rstrip(")").split(" "), check=True)
        result = subprocess.run(env + unit, capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("index.html", self.owners())
        self.assertEqual({uid for uid, _ in self.owners().values()}, {self.entry.pw_uid}, self.owners())
        with sqlite3.connect(os.path.join(self.archive, ".svrdemo.sqlite")) as db:
            self.assertEqual(list(db.execute("SELECT count(*) FROM demos")), [(2,)])
        result = self.as_user(env + unit)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

        # Another user that is neither: refused, nothing written.
        other = subprocess.run(["setpriv", "--reuid=1", "--regid=1", "--clear-groups", "--"] + env + unit,
                               capture_output=True, text=True)
        self.assertEqual(other.returncode, 1, other.stderr)
        self.assertRegex(other.stderr, r"^svrdemo-index: %s belongs to %s, the job runs as \S+: index not written\n$"
                         % (re.escape(self.archive), self.USER))

    def test_odd_files(self):
        # A demo dated in the future is copied and named, once; a demo only
        # root may read is named and left, and the rest is copied.
        game_server.record_match(harness.HOST, harness.LIB, self.home, "secret-%n")
        game_server.record_match(harness.HOST, harness.LIB, self.home, "later-%n")
        self.give(self.home)
        future = time.mktime((2040, 1, 1, 0, 0, 0, 0, 0, -1))
        for name in os.listdir(self.demos):
            path = os.path.join(self.demos, name)
            if name.startswith("later-"):
                os.utime(path, (future, future))
            if name.startswith("secret-"):
                os.chown(path, 0, 0)
                os.chmod(path, 0o600)
        for run in range(2):
            result = self.user_job(self.USER)
            self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
            self.assertRegex(result.stderr, r"later-Alice\.dm_84(\.gz)?: modified in the future \(2040-01-01")
            self.assertIn("secret-Alice.dm_84", result.stderr)
            archived = [game_server.plain_name(os.path.basename(p))
                        for p in glob.glob(os.path.join(self.archive, "*", "*.dm_84*"))]
            for name in ("done-Alice.dm_84", "done-Bob.dm_84", "later-Alice.dm_84", "later-Bob.dm_84"):
                self.assertIn(name, archived)
            self.assertFalse([n for n in archived if n.startswith("secret-")], archived)
            if run:
                self.assertEqual(game_server.copied(result.stdout), [])
            summary(result.stdout)


class SoonAfterItsEnd(JobTestCase):
    def test_a_finished_demo_goes_at_once_and_the_timer_runs_often(self):
        home = os.path.join(self.tmp, "home")
        # A match that ended now: no --min-age wait (the default 10 minutes).
        game_server.record_match(harness.HOST, harness.LIB, home, "now-%n")
        ended = time.monotonic()
        result = self.job(game_server.demo_dir(home))
        arrived = time.monotonic()
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        archived = glob.glob(os.path.join(self.archive, "*", "now-*.dm_84.gz"))
        self.assertEqual(len(archived), 2, result.stdout + result.stderr)
        line = summary(result.stdout)
        self.assertRegex(line, r"^svrdemo-archive: done: 2 demo\(s\) copied; waiting: 0 being recorded; "
                               r"cut short and kept: 0; here: 2 demo\(s\), [0-9.]+[KMG]?i?B, the oldest from "
                               r"\d{4}-\d\d-\d\d \d\d:\d\d UTC$")
        # The timer starts the job at most 30 s after the last run.
        settings, _ = game_server.unit_settings(os.path.join(harness.SOURCE, "examples", "svrdemo-archive.timer"))
        self.assertEqual(settings.get("OnUnitActiveSec"), ["30s"], settings)
        print("from the end of a demo to the archive: %.2f s for the job, at most 30 s more for the timer"
              % (arrived - ended))

    def test_a_young_demo_without_an_end_waits_and_says_until_when(self):
        home = os.path.join(self.tmp, "home")
        game_server.record_killed(harness.HOST, harness.LIB, home, "live-%n")
        result = self.job(game_server.demo_dir(home))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("done: 0 demo(s) copied; waiting: 0 being recorded; cut short and kept: 2;",
                      summary(result.stdout))


if __name__ == "__main__":
    sys.exit(unittest.main())
