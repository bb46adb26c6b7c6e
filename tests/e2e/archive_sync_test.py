"""The archive job of two game servers, for real: demos recorded by the
stand-in host with the library, the job (examples/svrdemo-archive.sh) copying
them with rsync over ssh to an sshd of the test's own on a loopback port, and
the archive machine's index and page over what arrived. A cut-short demo is
repaired, copied and only then pruned; a failing copy prunes nothing."""
import getpass
import json
import os
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.parse
import unittest

import game_server
import harness

SCRIPT = os.path.join(harness.SOURCE, "examples", "svrdemo-archive.sh")
INDEX_SCRIPT = os.path.join(harness.SOURCE, "examples", "svrdemo-index.sh")
SSHD = "/usr/sbin/sshd"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Sshd:
    """Debian's sshd on a free loopback port, with a host key and one
    authorized key made here; it lets the current user in with that key."""

    def __init__(self, folder):
        self.folder = folder
        os.makedirs(folder)
        for key in ("host_key", "client_key"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(folder, key)],
                           check=True)
        shutil.copy(os.path.join(folder, "client_key.pub"), os.path.join(folder, "authorized_keys"))
        if os.geteuid() == 0:
            os.makedirs("/run/sshd", mode=0o755, exist_ok=True)  # sshd's privilege separation folder
        self.process = None
        for _ in range(5):
            self.port = free_port()
            if self._start():
                break
        else:
            raise AssertionError("sshd did not start: " + self.log())
        with open(os.path.join(folder, "host_key.pub")) as f:
            host_key = " ".join(f.read().split()[:2])
        with open(os.path.join(folder, "known_hosts"), "w") as f:
            f.write("[127.0.0.1]:%d %s\n" % (self.port, host_key))
        self.rsh = ("ssh -F /dev/null -p %d -i %s -o IdentitiesOnly=yes -o BatchMode=yes "
                    "-o StrictHostKeyChecking=yes -o UserKnownHostsFile=%s -o ConnectTimeout=10"
                    % (self.port, os.path.join(folder, "client_key"), os.path.join(folder, "known_hosts")))
        self.login = "%s@127.0.0.1" % getpass.getuser()

    def _start(self):
        config = os.path.join(self.folder, "sshd_config")
        with open(config, "w") as f:
            f.write("\n".join([
                "Port %d" % self.port,
                "ListenAddress 127.0.0.1",
                "HostKey %s" % os.path.join(self.folder, "host_key"),
                "PidFile %s" % os.path.join(self.folder, "sshd.pid"),
                "AuthorizedKeysFile %s" % os.path.join(self.folder, "authorized_keys"),
                # The keys live in a temporary folder, whose modes sshd would refuse otherwise.
                "StrictModes no",
                "PasswordAuthentication no",
                "KbdInteractiveAuthentication no",
                "UsePAM no",
                "PermitRootLogin prohibit-password",
                "LogLevel ERROR",
            ]) + "\n")
        self.log_file = open(os.path.join(self.folder, "sshd.log"), "w")
        self.process = subprocess.Popen([SSHD, "-D", "-e", "-f", config], stdout=self.log_file,
                                        stderr=subprocess.STDOUT)
        deadline = time.time() + 10
        while time.time() < deadline:
            if self.process.poll() is not None:
                return False
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                time.sleep(0.05)
        self.stop()
        return False

    def log(self):
        with open(os.path.join(self.folder, "sshd.log")) as f:
            return f.read()

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=10)
        self.log_file.close()


@unittest.skipUnless(os.path.exists(SSHD) and shutil.which("rsync") and shutil.which("ssh"),
                     "openssh-server, openssh-client or rsync is not installed (scripts/install-deps.sh)")
class ArchiveSync(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="svr-sync-")
        self.sshd = Sshd(os.path.join(self.tmp, "sshd"))
        self.archive = os.path.join(self.tmp, "archive")
        os.makedirs(self.archive)
        # Two game servers, each a home of the stand-in host.
        self.homes = {name: os.path.join(self.tmp, name) for name in ("server1", "server2")}

    def tearDown(self):
        self.sshd.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def job(self, server, archive=None, rsh=None):
        env = dict(os.environ, DEMOS=game_server.demo_dir(self.homes[server]), SERVER=server,
                   ARCHIVE=archive or "%s:%s" % (self.sshd.login, self.archive), RSYNC_RSH=rsh or self.sshd.rsh,
                   AGE="30d", KEEP="50G", SVRDEMO=harness.SVRDEMO, TMPDIR=self.tmp)
        return subprocess.run(["sh", SCRIPT], env=env, capture_output=True, text=True, timeout=120)

    def test_two_servers_into_one_archive(self):
        host, lib = harness.HOST, harness.LIB
        one, two = (game_server.demo_dir(self.homes[s]) for s in ("server1", "server2"))
        game_server.record_match(host, lib, self.homes["server1"], "done-%n")
        game_server.record_killed(host, lib, self.homes["server1"], "killed-%n")
        game_server.record_match(host, lib, self.homes["server2"], "other-%n", map_name="depot")
        # As a timer finds them: the finished match two days old, the killed one 40 days.
        game_server.age(one, "done-", 2)
        cut_short = game_server.age(one, "killed-", 40)
        game_server.age(two, "other-", 1)
        for name in harness.demo_names(one):
            complete = subprocess.run([harness.SVRDEMO, "verify", os.path.join(one, name)], capture_output=True)
            self.assertEqual(complete.returncode == 0, name.startswith("done-"), name)
        before = game_server.files(one)

        # The archive cannot be reached (sshd refuses the key): nothing is pruned, the job fails.
        refused = self.sshd.rsh.replace("client_key", "host_key")
        result = self.job("server1", rsh=refused)
        self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
        self.assertIn("svrdemo-archive: copy to %s:%s/server1/ failed; nothing pruned"
                      % (self.sshd.login, self.archive), result.stderr)
        self.assertNotIn("removed", result.stdout)
        self.assertEqual([game_server.plain_name(n) for n in game_server.files(one)],
                         [game_server.plain_name(n) for n in before])
        self.assertEqual(os.listdir(self.archive), [])

        # Reached: repaired, compressed, copied, and the 40-day-old demos pruned, after the copy.
        result = self.job("server1")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        archived = os.path.join(self.archive, "server1")
        names = sorted(os.listdir(archived))
        self.assertEqual([game_server.plain_name(n) for n in names if not n.endswith(".json")],
                         [game_server.plain_name(n) for n in before if not n.endswith(".json")])
        self.assertEqual(game_server.copied(result.stdout), names)
        # Every demo there is complete and gzip, with the metadata file the recorder wrote beside it.
        run = subprocess.run([harness.SVRDEMO, "verify", archived], capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        for name in harness.demo_names(archived):
            self.assertTrue(name.endswith(".dm_84.gz"), name)
            self.assertIn(game_server.plain_name(name) + ".json", names)
            # The killed recording's metadata was marked when its demo was repaired.
            with open(os.path.join(archived, game_server.plain_name(name) + ".json")) as f:
                self.assertEqual(json.load(f)["state"], "stopped" if name.startswith("done-") else "repaired", name)
        self.assertNotIn("metadata disagrees", run.stdout)
        left = game_server.files(one)
        for name in cut_short:
            self.assertNotIn(game_server.plain_name(name) + ".gz", left)
            self.assertNotIn(game_server.plain_name(name), left)
            self.assertTrue(game_server.removed_after_copy(result.stdout, name), result.stdout)
        # What is left locally is what the archive holds, byte for byte.
        self.assertTrue(left)
        for name in left:
            with open(os.path.join(one, name), "rb") as here, open(os.path.join(archived, name), "rb") as there:
                self.assertEqual(here.read(), there.read(), name)

        # A second run has nothing new to copy and removes nothing.
        result = self.job("server1")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(game_server.copied(result.stdout), [])
        self.assertEqual(game_server.files(one), left)

        # The second server goes into a folder of its own.
        result = self.job("server2")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(sorted(os.listdir(self.archive)), ["server1", "server2"])
        self.assertEqual(len(harness.demo_names(os.path.join(self.archive, "server2"))), 2)

        # The archive machine's timer, as its unit runs it: the index and the page over both servers.
        settings, _ = game_server.unit_settings(os.path.join(harness.SOURCE, "examples", "svrdemo-index.service"))
        command = settings["ExecStart"][0].replace("${ARCHIVE}", self.archive).split()
        self.assertEqual(command[0], "/usr/lib/svr/svrdemo-index.sh")
        result = subprocess.run([INDEX_SCRIPT] + command[1:], capture_output=True, text=True,
                                env=dict(os.environ, SVRDEMO=harness.SVRDEMO))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        archived = sorted("%s/%s" % (server, name) for server in ("server1", "server2")
                          for name in harness.demo_names(os.path.join(self.archive, server)))
        with sqlite3.connect(os.path.join(self.archive, ".svrdemo.sqlite")) as db:
            rows = sorted(db.execute("SELECT path, server FROM demos"))
            states = dict(db.execute("SELECT path, meta_state FROM demos"))
        self.assertEqual(rows, [(path, path.split("/")[0]) for path in archived])
        for path in archived:
            self.assertEqual(states[path], "repaired" if "/killed-" in path else "stopped", path)
        # The page, and the database it reads, name every demo.
        self.assertTrue(os.path.isfile(os.path.join(self.archive, "index.html")), os.listdir(self.archive))
        with sqlite3.connect(os.path.join(self.archive, "svrdemo-data", "archive.sqlite")) as db:
            shown = {urllib.parse.unquote(url) for (url,) in db.execute("SELECT url FROM demos")}
        self.assertEqual(shown, set(archived))

if __name__ == "__main__":
    sys.exit(unittest.main())
