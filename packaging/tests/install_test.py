"""cmake --install (what `make install` runs) puts exactly the released files
under DESTDIR and the prefix."""
import os
import tempfile
import unittest

from release_env import BUILD, NATIVE_BUILD, NATIVE_SVRDEMO, SOURCE, files_under, run

# What every tree installs: the tool, the archive job and its units, the
# archive's index units, the pages.
ARCHIVE = [
    "bin/svrdemo",
    "lib/svr/svrdemo-archive.sh",
    "lib/svr/svrdemo-index.sh",
    "lib/svr/svrdemo-index-bucket.sh",
    "lib/svr/svrdemo-watch-webhook.sh",
    "lib/systemd/system/svrdemo-archive.service",
    "lib/systemd/system/svrdemo-archive.timer",
    "lib/systemd/system/svrdemo-index.service",
    "lib/systemd/system/svrdemo-index.timer",
    "lib/systemd/system/svrdemo-index-bucket.service",
    "lib/systemd/system/svrdemo-index-bucket.timer",
    "lib/systemd/system/svrdemo-watch.service",
    "share/doc/svr/README.md",
    "share/doc/svr/copyright",
    "share/doc/svr/examples/nginx-demo-archive.conf",
    "share/man/man1/svrdemo.1",
    "share/man/man7/svr.7",
]
# The 32-bit tree adds the recorder and what starts the server with it.
INSTALLED = sorted(ARCHIVE + [
    "lib/svr/libsvr.so",
    "lib/svr/start-server.sh",
    "lib/systemd/system/svr-server.service",
    "share/doc/svr/examples/server.cfg",
])
PROGRAMS = ["bin/svrdemo", "lib/svr/start-server.sh", "lib/svr/svrdemo-archive.sh", "lib/svr/svrdemo-index.sh",
            "lib/svr/svrdemo-index-bucket.sh",
            "lib/svr/svrdemo-watch-webhook.sh"]
# The native tree, for the machine where demos are archived.
INSTALLED_NATIVE = sorted(ARCHIVE)


def install(build, destdir, prefix):
    env = dict(os.environ, DESTDIR=destdir)
    run("cmake", "--install", build, "--prefix", prefix, env=env)


class Install(unittest.TestCase):
    def test_files_under_each_prefix_and_nothing_else(self):
        for prefix in ["/usr/local", "/opt/svr"]:
            with self.subTest(prefix=prefix), tempfile.TemporaryDirectory() as destdir:
                install(BUILD, destdir, prefix)
                self.assertEqual(files_under(destdir), sorted(prefix[1:] + "/" + f for f in INSTALLED))

    def test_modes(self):
        with tempfile.TemporaryDirectory() as destdir:
            install(BUILD, destdir, "/usr/local")
            modes = {f: os.stat(os.path.join(destdir, "usr/local", f)).st_mode & 0o7777 for f in INSTALLED}
            for program in PROGRAMS:
                self.assertEqual(modes.pop(program), 0o755, program)
            # The library is preloaded by path, never run: not executable, as Debian has shared objects.
            self.assertEqual(set(modes.values()), {0o644})

    def test_installed_programs_run(self):
        with tempfile.TemporaryDirectory() as destdir:
            install(BUILD, destdir, "/usr/local")
            self.assertIn("svrdemo", run(os.path.join(destdir, "usr/local/bin/svrdemo"), "--version").stdout)
            needed = run("readelf", "-d", os.path.join(destdir, "usr/local/lib/svr/libsvr.so")).stdout
            self.assertNotIn("RPATH", needed)
            self.assertNotIn("RUNPATH", needed)

    def test_installed_files_name_the_prefix(self):
        # The units and scripts run the programs where this install put them.
        with tempfile.TemporaryDirectory() as destdir:
            install(BUILD, destdir, "/opt/svr")
            for f in INSTALLED:
                if f.startswith("lib/systemd/") or f.endswith(".sh"):
                    with open(os.path.join(destdir, "opt/svr", f)) as text:
                        content = text.read()
                    with self.subTest(file=f):
                        self.assertNotRegex(content, r"/usr/(lib/svr|bin/svrdemo)")
            with open(os.path.join(destdir, "opt/svr/lib/systemd/system/svrdemo-archive.service")) as f:
                self.assertIn("ExecStart=/opt/svr/lib/svr/svrdemo-archive.sh\n", f.read())

    def test_make_install_and_uninstall(self):
        # The Makefile's recipes alone (-o: their prerequisites count as made).
        make = ["make", "-C", SOURCE, "-o", "build", "-o", "deps", "BUILD=" + BUILD, "PREFIX=/opt/svr"]
        with tempfile.TemporaryDirectory() as destdir:
            # Something of another package in a shared folder stays.
            other = os.path.join(destdir, "opt/svr/lib/systemd/system/other.service")
            os.makedirs(os.path.dirname(other))
            open(other, "w").close()
            run(*make, "install", "DESTDIR=" + destdir)
            self.assertEqual(files_under(destdir),
                             sorted(["opt/svr/lib/systemd/system/other.service"] + ["opt/svr/" + f for f in INSTALLED]))
            # Stripped, as the package has them.
            for f in ["bin/svrdemo", "lib/svr/libsvr.so"]:
                self.assertNotIn(".symtab", run("readelf", "-S", os.path.join(destdir, "opt/svr", f)).stdout, f)
            with open(os.path.join(destdir, "opt/svr/share/doc/svr/copyright")) as f:
                self.assertIn("License: Expat", f.read())
            removed = run(*make, "uninstall", "DESTDIR=" + destdir).stdout
            self.assertEqual(removed.count("removed "), len(INSTALLED), removed)
            self.assertEqual(files_under(destdir), ["opt/svr/lib/systemd/system/other.service"])
            # svr's own folders are gone, the shared ones stay.
            for folder in ["opt/svr/lib/svr", "opt/svr/share/doc/svr"]:
                self.assertFalse(os.path.exists(os.path.join(destdir, folder)), folder)

    @unittest.skipUnless(NATIVE_SVRDEMO, "no svrdemo for the machine's own architecture is built")
    def test_native_tree_installs_the_tool(self):
        with tempfile.TemporaryDirectory() as destdir:
            install(NATIVE_BUILD, destdir, "/usr/local")
            self.assertEqual(files_under(destdir), sorted("usr/local/" + f for f in INSTALLED_NATIVE))


if __name__ == "__main__":
    unittest.main()
