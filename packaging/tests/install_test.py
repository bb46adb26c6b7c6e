"""cmake --install (what `make install` runs) puts exactly the released files
under DESTDIR and the prefix."""
import os
import tempfile
import unittest

from release_env import BUILD, NATIVE_BUILD, NATIVE_SVRDEMO, SOURCE, files_under, run

INSTALLED = [
    "bin/svrdemo",
    "lib/svr/libsvr.so",
    "share/doc/svr/README.md",
    "share/doc/svr/examples/server.cfg",
    "share/doc/svr/examples/start-server.sh",
    "share/doc/svr/examples/svr-server.service",
    "share/doc/svr/examples/svrdemo-archive.service",
    "share/doc/svr/examples/svrdemo-archive.sh",
    "share/doc/svr/examples/svrdemo-archive.timer",
    "share/man/man1/svrdemo.1",
]
ARCHIVE_EXAMPLES = ["share/doc/svr/examples/svrdemo-archive." + ext for ext in ("service", "sh", "timer")]
# The native tree gives the tool alone, with its archive timer.
INSTALLED_NATIVE = ["bin/svrdemo", "share/doc/svr/README.md", "share/man/man1/svrdemo.1"] + ARCHIVE_EXAMPLES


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
            self.assertEqual(modes.pop("bin/svrdemo"), 0o755)
            # The library is preloaded by path, never run: not executable, as Debian has shared objects.
            self.assertEqual(set(modes.values()), {0o644})

    def test_installed_programs_run(self):
        with tempfile.TemporaryDirectory() as destdir:
            install(BUILD, destdir, "/usr/local")
            self.assertIn("svrdemo", run(os.path.join(destdir, "usr/local/bin/svrdemo"), "--version").stdout)
            needed = run("readelf", "-d", os.path.join(destdir, "usr/local/lib/svr/libsvr.so")).stdout
            self.assertNotIn("RPATH", needed)
            self.assertNotIn("RUNPATH", needed)

    def test_make_install_passes_prefix_and_destdir(self):
        # The Makefile's install recipe alone (-o: its prerequisites count as made).
        with tempfile.TemporaryDirectory() as destdir:
            run("make", "-C", SOURCE, "-o", "build", "-o", "deps", "install", "BUILD=" + BUILD, "DESTDIR=" + destdir,
                "PREFIX=/opt/svr")
            self.assertEqual(files_under(destdir), sorted("opt/svr/" + f for f in INSTALLED))

    @unittest.skipUnless(NATIVE_SVRDEMO, "no svrdemo for the machine's own architecture is built")
    def test_native_tree_installs_the_tool(self):
        with tempfile.TemporaryDirectory() as destdir:
            install(NATIVE_BUILD, destdir, "/usr/local")
            self.assertEqual(files_under(destdir), sorted("usr/local/" + f for f in INSTALLED_NATIVE))


if __name__ == "__main__":
    unittest.main()
