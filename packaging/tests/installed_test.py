"""The package as an operator gets it: installed into a scratch root (with
CI=true and as root, onto this machine with apt), every unit it ships
verified by systemd-analyze with a stand-in server at the path the server's
unit runs, and the archive job run as its unit says, from the installed
paths, against a local archive: a cut-short demo in the directory is
repaired, copied, and only then pruned."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from deb_test import build_deb, listed, unpack
from release_env import BUILD, NATIVE_ARCH, NATIVE_BUILD, NATIVE_SVRDEMO, SOURCE, STANDIN_HOST, run

sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
import game_server  # noqa: E402
import harness  # noqa: E402

UNITS = "usr/lib/systemd/system"
ON_THE_MACHINE = os.environ.get("CI") == "true" and os.geteuid() == 0


def script_default(path, name):
    """The default a shell script gives a setting: NAME=${NAME:-default}."""
    with open(path) as f:
        return re.search(r"^%s=\$\{%s:-(.*)\}$" % (name, name), f.read(), re.M).group(1)


class Installed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="svr-installed-")
        cls.deb = build_deb("control.in", BUILD, "i386", os.path.join(cls.tmp, "out"))
        cls.was_installed = False
        if ON_THE_MACHINE:
            cls.was_installed = run("dpkg", "-s", "svr", check=False).returncode == 0
            run("apt-get", "install", "-y", "-q", "-o", "DPkg::Lock::Timeout=600", cls.deb)
            cls.root = "/"
        else:
            cls.root = unpack(cls.deb, os.path.join(cls.tmp, "root"))
        # The archive machine's package, in a scratch root of its own. Each
        # root with the units its package holds.
        cls.roots = [(cls.root, cls.units_of(cls.deb))]
        if NATIVE_SVRDEMO:
            native = build_deb("control-tool.in", NATIVE_BUILD, NATIVE_ARCH, os.path.join(cls.tmp, "out-native"))
            cls.roots.append((unpack(native, os.path.join(cls.tmp, "root-native")), cls.units_of(native)))

    @staticmethod
    def units_of(deb):
        return [os.path.basename(f) for f in listed(deb) if f.startswith(UNITS + "/")]

    @classmethod
    def tearDownClass(cls):
        if ON_THE_MACHINE and not cls.was_installed:
            run("apt-get", "purge", "-y", "-q", "-o", "DPkg::Lock::Timeout=600", "svr")
        shutil.rmtree(cls.tmp)

    def path(self, name, root=None):
        return os.path.join(root or self.root, name.lstrip("/"))

    def unit(self, name, root=None):
        return game_server.unit_settings(self.path(os.path.join(UNITS, name), root))

    def server_demo_dir(self):
        """Where the server's unit makes the recorder write demos: fs_homepath/fs_game/demos."""
        _, env = self.unit("svr-server.service")
        return os.path.join(env["HOME_PATH"], env["GAME"], "demos")

    def test_one_demo_directory(self):
        demos = self.server_demo_dir()
        self.assertEqual(demos, "/srv/game/home/etmain/demos")
        _, env = self.unit("svrdemo-archive.service")
        self.assertEqual(env["DEMOS"], demos)
        self.assertEqual(script_default(self.path("usr/lib/svr/svrdemo-archive.sh"), "DEMOS"), demos)
        # The start script's defaults are the unit's settings.
        start = self.path("usr/lib/svr/start-server.sh")
        for name in ("SERVER_DIR", "HOME_PATH", "GAME", "CONFIG", "MAP"):
            self.assertEqual(script_default(start, name), self.unit("svr-server.service")[1][name], name)

    def test_units_run_installed_programs(self):
        for root, units in self.roots:
            for name in units:
                settings, _ = self.unit(name, root)
                for command in settings.get("ExecStart", []):
                    program = self.path(command.split()[0], root)
                    with self.subTest(unit=name):
                        self.assertTrue(os.access(program, os.X_OK), program)

    @unittest.skipUnless(shutil.which("systemd-analyze"), "systemd-analyze is not installed")
    def test_systemd_verifies_every_unit(self):
        for root, names in self.roots:
            # The server the server's unit starts (through its start script): the stand-in host.
            _, env = self.unit("svr-server.service", self.root)
            server = os.path.join(env["SERVER_DIR"], "server")
            scratch = root != "/"
            if scratch:
                # The machine's own targets, which the units are ordered against.
                targets = self.path("etc/systemd/system", root)
                os.makedirs(targets, exist_ok=True)
                for name in os.listdir("/lib/systemd/system"):
                    if name.endswith(".target"):
                        shutil.copy(os.path.join("/lib/systemd/system", name), targets)
            if root == self.root and (scratch or not os.path.exists(server)):
                if not scratch:
                    # On the machine: removed afterwards, with the folders made for it.
                    made = server
                    while not os.path.exists(os.path.dirname(made)):
                        made = os.path.dirname(made)
                    self.addCleanup(lambda made=made: shutil.rmtree(made) if os.path.isdir(made) else os.remove(made))
                os.makedirs(os.path.dirname(self.path(server, root)), exist_ok=True)
                shutil.copy(STANDIN_HOST, self.path(server, root))
            units = [self.path(os.path.join(UNITS, n), root) for n in names]
            with self.subTest(root=root):
                self.assertGreaterEqual(len(units), 4)
                # The units' Documentation= pages are looked up among the installed ones.
                env = dict(os.environ, MANPATH=self.path("usr/share/man", root))
                result = run("systemd-analyze", "verify", *(["--root=" + root] if scratch else []), *units, env=env,
                             check=False)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertEqual(result.stderr, "")

    def test_archive_job_as_its_unit_runs_it(self):
        home = os.path.join(self.tmp, "home")
        library = self.path("usr/lib/svr/libsvr.so")
        game_server.record_match(STANDIN_HOST, library, home, "done-%n")
        game_server.record_killed(STANDIN_HOST, library, home, "killed-%n")
        demos = game_server.demo_dir(home)
        game_server.age(demos, "done-", 2)
        cut_short = game_server.age(demos, "killed-", 40)
        before = harness.demo_names(demos)

        settings, env = self.unit("svrdemo-archive.service")
        archive = os.path.join(self.tmp, "archive")
        os.makedirs(archive)
        env = dict(os.environ, **env)
        env.update(DEMOS=demos, ARCHIVE=archive, SERVER="server1", TMPDIR=self.tmp)
        if self.root != "/":
            env["SVRDEMO"] = self.path("usr/bin/svrdemo")
        job = self.path(settings["ExecStart"][0])
        result = subprocess.run([job], env=env, capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

        copied = os.path.join(archive, "server1")
        self.assertEqual([game_server.plain_name(n) for n in harness.demo_names(copied)],
                         [game_server.plain_name(n) for n in before])
        self.assertEqual(game_server.copied(result.stdout), sorted(os.listdir(copied)))
        run(self.path("usr/bin/svrdemo"), "verify", copied)
        left = harness.demo_names(demos)
        for name in cut_short:
            self.assertTrue(game_server.removed_after_copy(result.stdout, name), result.stdout)
            self.assertNotIn(game_server.plain_name(name), map(game_server.plain_name, left))
        self.assertEqual(len(left), 2, left)
        # A local archive is indexed by the job itself.
        self.assertTrue(os.path.isfile(os.path.join(archive, ".svrdemo.sqlite")), os.listdir(archive))


if __name__ == "__main__":
    unittest.main()
