"""One version, from the project: svrdemo --version prints it and the library
carries it as a string."""
import re
import unittest

from release_env import LIB, NATIVE_SVRDEMO, SVRDEMO, VERSION, run


class Version(unittest.TestCase):
    def test_is_a_release_number(self):
        self.assertRegex(VERSION, r"^\d+\.\d+\.\d+$")

    def test_svrdemo_prints_it(self):
        for program in [SVRDEMO] + ([NATIVE_SVRDEMO] if NATIVE_SVRDEMO else []):
            with self.subTest(program=program):
                result = run(program, "--version")
                self.assertEqual(result.stdout, "svrdemo %s\n" % VERSION)
                self.assertEqual(result.stderr, "")

    def test_help_names_the_flag(self):
        self.assertIn("--version", run(SVRDEMO, "--help").stdout)

    def test_library_carries_it_as_a_string(self):
        strings = run("strings", LIB).stdout.splitlines()
        self.assertIn("svr %s" % VERSION, strings)

    def test_library_exports_nothing_for_it(self):
        defined = run("nm", "-D", "--defined-only", LIB).stdout
        self.assertEqual(defined.strip(), "")

    def test_changelog_names_it(self):
        # The packages take their changelog from here; its newest entry is this release.
        from release_env import SOURCE
        with open("%s/packaging/changelog" % SOURCE) as f:
            first = f.readline()
        self.assertEqual(re.match(r"^svr \(([^)]*)\)", first).group(1), VERSION)


if __name__ == "__main__":
    unittest.main()
