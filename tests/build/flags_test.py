"""Flags given on the command line of the configuration keep the 32-bit build:
CMake would let them replace -m32, and the tree would be built for the
machine's own architecture (or not at all)."""
import os
import re
import subprocess
import tempfile
import unittest

SOURCE = os.environ["SVR_SOURCE"]
WORK = os.environ["SVR_TEST_WORK"]

FLAGS = ["C_FLAGS", "CXX_FLAGS", "EXE_LINKER_FLAGS", "SHARED_LINKER_FLAGS", "MODULE_LINKER_FLAGS"]


def configure(build, *args):
    return subprocess.run(["cmake", "-S", SOURCE, "-B", build, "-DSVR_NATIVE_SVRDEMO=OFF", *args],
                          capture_output=True, text=True)


def cached(build):
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        text = f.read()
    return {name: re.search(r"^CMAKE_%s:\w+=(.*)$" % name, text, re.M).group(1) for name in FLAGS}


class UserFlags(unittest.TestCase):
    def setUp(self):
        os.makedirs(WORK, exist_ok=True)
        self.build = tempfile.mkdtemp(dir=WORK)

    def assert_32bit(self, result, user):
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        for name, value in cached(self.build).items():
            given = user.get(name, "").split()
            self.assertEqual(value.split(), given if "-m32" in given else ["-m32"] + given, name)

    def test_each_kind_given(self):
        cases = [
            {},
            {"CXX_FLAGS": "-O1"},
            {"C_FLAGS": "-O1 -g", "CXX_FLAGS": "-O1 -g"},
            {"EXE_LINKER_FLAGS": "-Wl,-O1", "SHARED_LINKER_FLAGS": "-Wl,-O1", "MODULE_LINKER_FLAGS": "-Wl,-O1"},
            {"CXX_FLAGS": "-m32 -O1"},  # given with -m32: not doubled
        ]
        for user in cases:
            with self.subTest(user=user):
                self.build = tempfile.mkdtemp(dir=WORK)
                self.assert_32bit(configure(self.build, *["-DCMAKE_%s=%s" % kv for kv in user.items()]), user)

    def test_given_again_on_a_later_run(self):
        self.assert_32bit(configure(self.build), {})
        self.assert_32bit(configure(self.build, "-DCMAKE_CXX_FLAGS=-O1"), {"CXX_FLAGS": "-O1"})
        self.assert_32bit(configure(self.build), {"CXX_FLAGS": "-O1"})


if __name__ == "__main__":
    unittest.main()
