"""Preloaded into a 32-bit program that is not the host, the recorder changes
nothing and the program exits normally."""
import subprocess
import unittest

from harness import LIB, NOT_THE_HOST, host_environment


class NotTheHost(unittest.TestCase):
    def run_program(self, preload):
        return subprocess.run([NOT_THE_HOST, "a", "b"], env=host_environment(LIB if preload else None),
                              capture_output=True, text=True, timeout=30)

    def test_runs_unchanged(self):
        plain = self.run_program(False)
        preloaded = self.run_program(True)
        self.assertEqual(plain.returncode, 0)
        self.assertEqual(preloaded.returncode, 0, preloaded.stderr)
        self.assertEqual(preloaded.stdout, plain.stdout)
        self.assertEqual(preloaded.stderr, "")


if __name__ == "__main__":
    unittest.main()
