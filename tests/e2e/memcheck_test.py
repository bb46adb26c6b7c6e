"""The whole program under valgrind's memcheck: the stand-in host with the
recorder loaded plays the sample match, recording every player, plain and
gzip. Any memcheck error (an invalid read or write, a jump on uninitialised
memory, a bad free, memory lost for good) fails the test. Nothing is
suppressed: zlib's and the C library's own allocations are theirs and are
freed when a recording closes."""
import gzip
import os
import shutil
import subprocess
import sys
import unittest

import harness

SAMPLE = os.path.join(harness.SOURCE, "standin-host", "scripts", "sample-match.txt")
VALGRIND = shutil.which("valgrind")
ERROR_EXIT = 99
# The 64-bit valgrind launcher cannot take the 32-bit library; the loader says
# so before memcheck starts the host, which does load it.
LAUNCHER_LINE = "from LD_PRELOAD cannot be preloaded (wrong ELF class: ELFCLASS32): ignored."


def memcheck_x86_available():
    if VALGRIND is None:
        return False
    result = subprocess.run([VALGRIND, "--tool=memcheck", "-q", harness.HOST, "-"], input="", capture_output=True,
                            text=True, timeout=120)
    return result.returncode == 0


class Memcheck(harness.HostTestCase):
    def memcheck(self, compress):
        home = os.path.join(self.tmp, "compress-%d" % compress)
        os.makedirs(home)
        log = os.path.join(home, "memcheck.log")
        sets = {"svr_autorecord": 1, "svr_compress": compress, "svr_demoname": "%m-%p-%c"}
        args = [VALGRIND, "--tool=memcheck", "--error-exitcode=%d" % ERROR_EXIT, "--log-file=" + log,
                "--leak-check=full", "--errors-for-leak-kinds=definite,indirect",
                "--show-leak-kinds=definite,indirect", "--track-origins=yes"]
        args += harness.host_command(home, sets, script=SAMPLE)
        result = subprocess.run(args, env=harness.host_environment(harness.LIB), capture_output=True, text=True,
                                timeout=600)
        with open(log) as f:
            report = f.read()
        self.assertEqual(result.returncode, 0, report[-6000:])
        self.assertIn("ERROR SUMMARY: 0 errors from 0 contexts (suppressed: 0 from 0)", report)
        self.assertEqual([line for line in result.stderr.splitlines() if LAUNCHER_LINE not in line], [])
        # The recorder was at work, as it is without memcheck: the same
        # console output and the same demos.
        with open(SAMPLE) as f:
            plain = self.run_host(f.read(), sets=sets, name="without-memcheck")
        self.assertEqual(result.stdout, plain.stdout)
        demos = harness.demo_names(os.path.join(home, "etmain", "demos"))
        self.assertEqual(demos, plain.demos())
        self.assertGreater(len(demos), 1)
        for name in demos:
            self.assertEqual(name.endswith(".gz"), bool(compress), name)
            with (gzip.open if compress else open)(os.path.join(home, "etmain", "demos", name), "rb") as f:
                self.assertEqual(f.read(), plain.demo_bytes(name), name)
            self.assertTrue(plain.blocks(name)[1], name)

    def test_plain(self):
        self.memcheck(0)

    def test_gzip(self):
        self.memcheck(1)


if __name__ == "__main__":
    if not memcheck_x86_available():
        print("skipped: valgrind's memcheck for 32-bit x86 is not installed (scripts/install-deps.sh installs "
              "valgrind and libc6-dbg:i386)")
        sys.exit(77)
    unittest.main()
