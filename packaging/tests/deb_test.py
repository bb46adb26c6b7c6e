"""The Debian packages, as `make deb` makes them: built into a temporary
folder, read with dpkg-deb, unpacked with dpkg -x, and what they hold run: the
unpacked svrdemo, and the unpacked library preloaded into the stand-in host,
recording a player whose demos the unpacked svrdemo then checks."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from release_env import (BUILD, MAINTAINER, NATIVE_ARCH, NATIVE_BUILD, NATIVE_SVRDEMO, SOURCE, STANDIN_HOST,
                         SVRDEMO, VERSION, files_under, run)

BUILD_DEB = os.path.join(SOURCE, "packaging", "build-deb.sh")
DOCS = ["usr/share/doc/svr/README.md", "usr/share/doc/svr/changelog.gz", "usr/share/doc/svr/copyright",
        "usr/share/man/man1/svrdemo.1.gz", "usr/share/man/man7/svr.7.gz"]
ARCHIVE = ["usr/bin/svrdemo", "usr/lib/svr/svrdemo-archive.sh", "usr/lib/svr/svrdemo-index.sh",
           "usr/lib/svr/svrdemo-index-bucket.sh",
           "usr/lib/svr/svrdemo-watch-webhook.sh",
           "usr/share/doc/svr/examples/nginx-demo-archive.conf"] + [
    "usr/lib/systemd/system/" + unit for unit in ("svrdemo-archive.service", "svrdemo-archive.timer",
                                                  "svrdemo-index.service", "svrdemo-index.timer",
                                                  "svrdemo-index-bucket.service", "svrdemo-index-bucket.timer",
                                                  "svrdemo-watch.service")]
CONTENTS = sorted(DOCS + ARCHIVE + ["usr/lib/svr/libsvr.so", "usr/lib/svr/start-server.sh",
                                    "usr/lib/systemd/system/svr-server.service",
                                    "usr/share/doc/svr/examples/server.cfg"])
CONTENTS_NATIVE = sorted(DOCS + ARCHIVE)

# One player recorded from the console, plain then compressed.
SCRIPT = """\
set sv_maxclients 4
init
map harbor
baseline 1 eType=1 origin=100,200,0
set gamestate 0
connect 0 Alice 0123456789ABCDEF0123456789ABCDEF 10.0.0.10
begin 0
frame 2
cmd record 0
frame 20
cmd stoprecord 0
set svr_compress 1
cmd record 0
frame 20
shutdown
quit
"""


def build_deb(template, build, arch, out):
    path = run("bash", BUILD_DEB, os.path.join(SOURCE, "packaging", template), build, arch, VERSION, MAINTAINER,
               out).stdout.strip()
    assert os.path.isfile(path), path
    return path


def fields(deb):
    """The control fields of a package, by name."""
    control = run("dpkg-deb", "--field", deb).stdout
    result = {}
    name = None
    for line in control.splitlines():
        if line.startswith(" "):
            result[name] += "\n" + line
        else:
            name, _, value = line.partition(":")
            result[name] = value.strip()
    return result


def listed(deb):
    """The files dpkg-deb lists in a package (directories left out), without the leading './'."""
    names = []
    for line in run("dpkg-deb", "--contents", deb).stdout.splitlines():
        mode, path = line.split()[0], line.split()[-1]
        if not mode.startswith("d"):
            names.append(path[2:])
    return sorted(names)


def unpack(deb, root):
    run("dpkg", "-x", deb, root)
    return root


class Package:
    """One package made for the test and unpacked."""

    def __init__(self, tmp, template, build, arch):
        self.deb = build_deb(template, build, arch, os.path.join(tmp, "out"))
        self.root = unpack(self.deb, os.path.join(tmp, "root-" + arch))
        self.svrdemo = os.path.join(self.root, "usr/bin/svrdemo")


class DebianPackages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="svr-deb-")
        cls.i386 = Package(cls.tmp, "control.in", BUILD, "i386")
        cls.native = Package(cls.tmp, "control-tool.in", NATIVE_BUILD, NATIVE_ARCH) if NATIVE_SVRDEMO else None

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def packages(self):
        return [p for p in (self.i386, self.native) if p]

    def test_file_name(self):
        self.assertEqual(os.path.basename(self.i386.deb), "svr_%s_i386.deb" % VERSION)
        if self.native:
            self.assertEqual(os.path.basename(self.native.deb), "svr_%s_%s.deb" % (VERSION, NATIVE_ARCH))

    def test_control_data(self):
        for package, arch in [(self.i386, "i386")] + ([(self.native, NATIVE_ARCH)] if self.native else []):
            with self.subTest(arch=arch):
                f = fields(package.deb)
                self.assertEqual(f["Package"], "svr")
                self.assertEqual(f["Version"], VERSION)
                self.assertEqual(f["Architecture"], arch)
                self.assertEqual(f["Maintainer"], MAINTAINER)
                self.assertRegex(f["Maintainer"], r"^[^<>]+ <[^<>@]+@[^<>@]+>$")
                self.assertRegex(f["Installed-Size"], r"^\d+$")
                # The C library, SQLite (svrdemo's archive index) and zlib, nothing else, each with
                # the lowest version the programs need.
                self.assertRegex(f["Depends"],
                                 r"^libc6 \(>= 2\.\d+\), libsqlite3-0 \(>= 3\.8\.2\), zlib1g \(>= 1:1\.[\d.]+\)$")
                self.assertTrue(f["Description"].strip())

    def test_contents(self):
        self.assertEqual(listed(self.i386.deb), CONTENTS)
        self.assertEqual(files_under(self.i386.root), CONTENTS)
        if self.native:
            self.assertEqual(listed(self.native.deb), CONTENTS_NATIVE)

    def test_owned_by_root(self):
        for package in self.packages():
            for line in run("dpkg-deb", "--contents", package.deb).stdout.splitlines():
                self.assertEqual(line.split()[1], "root/root", line)

    def test_programs_are_stripped_and_of_their_architecture(self):
        expected = [(self.i386.svrdemo, "ELF32"), (os.path.join(self.i386.root, "usr/lib/svr/libsvr.so"), "ELF32")]
        if self.native:
            expected.append((self.native.svrdemo, run("readelf", "-h", NATIVE_SVRDEMO).stdout))
        for path, kind in expected:
            with self.subTest(path=path):
                header = run("readelf", "-h", path).stdout
                if kind == "ELF32":
                    self.assertRegex(header, r"Class:\s+ELF32")
                    self.assertRegex(header, r"Machine:\s+Intel 80386")
                else:
                    self.assertEqual(re.search(r"Machine:.*", header).group(0),
                                     re.search(r"Machine:.*", kind).group(0))
                self.assertNotIn(".symtab", run("readelf", "-S", path).stdout)

    def test_unpacked_svrdemo_prints_the_version(self):
        for package in self.packages():
            self.assertEqual(run(package.svrdemo, "--version").stdout, "svrdemo %s\n" % VERSION)

    def test_unpacked_library_carries_the_version(self):
        library = os.path.join(self.i386.root, "usr/lib/svr/libsvr.so")
        self.assertIn("svr %s" % VERSION, run("strings", library).stdout.splitlines())

    def test_unpacked_library_records_in_the_stand_in_host(self):
        library = os.path.join(self.i386.root, "usr/lib/svr/libsvr.so")
        home = tempfile.mkdtemp(dir=self.tmp)
        env = dict(os.environ, LD_PRELOAD=library)
        result = subprocess.run([STANDIN_HOST, "+set", "fs_homepath", home, "-"], input=SCRIPT, env=env,
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        demo_dir = os.path.join(home, "etmain", "demos")
        demos = sorted(name for name in os.listdir(demo_dir) if not name.endswith(".json"))
        self.assertEqual(len(demos), 2, demos)
        self.assertTrue(demos[0].endswith(".dm_84") or demos[1].endswith(".dm_84"), demos)
        self.assertTrue(any(d.endswith(".dm_84.gz") for d in demos), demos)
        for demo in demos:
            self.assertIn("Recording to %s" % demo, result.stdout)
            self.assertIn("Stopped demo %s" % demo, result.stdout)
        paths = [os.path.join(demo_dir, d) for d in demos]
        for package in self.packages():
            with self.subTest(svrdemo=package.svrdemo):
                run(package.svrdemo, "verify", *paths)
                info = run(package.svrdemo, "info", *paths, cwd=demo_dir).stdout
                self.assertEqual(info.count(", complete\n"), 2, info)
                # The same as the built program says.
                self.assertEqual(run(package.svrdemo, "info", "--json", *paths).stdout,
                                 run(SVRDEMO, "info", "--json", *paths).stdout)

    @unittest.skipUnless(shutil.which("lintian"), "lintian is not installed")
    def test_lintian_finds_no_error_or_warning(self):
        for package in self.packages():
            with self.subTest(deb=package.deb):
                result = run("lintian", "--fail-on", "error,warning", package.deb, check=False)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertNotRegex(result.stdout, r"(?m)^[EW]: ")


class Refusals(unittest.TestCase):
    """build-deb.sh refuses, with one clear line and no package, what would give a wrong package."""

    def fake_tree(self, tmp, program):
        # cmake --install runs a tree's cmake_install.cmake: one that installs a given program.
        tree = os.path.join(tmp, "tree")
        os.makedirs(tree)
        with open(os.path.join(tree, "cmake_install.cmake"), "w") as f:
            f.write('file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/bin" TYPE PROGRAM FILES "%s")\n' % program)
        return tree

    def refused(self, tree, version, out):
        result = run("bash", BUILD_DEB, os.path.join(SOURCE, "packaging", "control-tool.in"), tree, "amd64", version,
                     MAINTAINER, out, check=False)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertEqual(result.stdout, "")
        self.assertFalse(os.path.exists(out) and os.listdir(out), "a package was written")
        return result.stderr.strip()

    def test_a_version_without_a_changelog_entry(self):
        with tempfile.TemporaryDirectory() as tmp:
            error = self.refused(NATIVE_BUILD or BUILD, VERSION + ".1", os.path.join(tmp, "out"))
            self.assertEqual(error, "%s/packaging/changelog: the newest entry is %s, the project version is %s.1: "
                             "add an entry" % (SOURCE, VERSION, VERSION))

    def test_a_program_needing_another_library(self):
        # Debian's Python needs libexpat besides the C library and zlib.
        program = os.path.realpath(sys.executable)
        if "[libexpat.so.1]" not in run("readelf", "-d", program, check=False).stdout:
            self.skipTest("%s does not need libexpat" % program)
        with tempfile.TemporaryDirectory() as tmp:
            error = self.refused(self.fake_tree(tmp, program), VERSION, os.path.join(tmp, "out"))
            self.assertEqual(error, "/usr/bin/%s needs libexpat.so.1: only the C library, zlib and SQLite are expected"
                             % os.path.basename(program))

    def test_a_tree_without_programs(self):
        with tempfile.TemporaryDirectory() as tmp:
            tree = os.path.join(tmp, "tree")
            os.makedirs(tree)
            with open(os.path.join(tree, "cmake_install.cmake"), "w") as f:
                f.write("")
            error = self.refused(tree, VERSION, os.path.join(tmp, "out"))
            self.assertRegex(error, r"^no programs found under ")


if __name__ == "__main__":
    unittest.main()
