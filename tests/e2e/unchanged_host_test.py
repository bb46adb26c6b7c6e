"""With the recorder loaded but not recording, the host does exactly what it
does without it: the same console output, messages and game-module calls."""
import glob
import os
import unittest

import harness

SCRIPTS = sorted(glob.glob(os.path.join(harness.SOURCE, "standin-host", "scripts", "*.txt")))


class UnchangedHost(harness.HostTestCase):
    def test_every_sample_script_runs_the_same(self):
        self.assertTrue(SCRIPTS)
        for path in SCRIPTS:
            with self.subTest(script=os.path.basename(path)):
                with open(path) as f:
                    script = f.read()
                alone = self.run_host(script, preload=False, name="without")
                loaded = self.run_host(script, name="with")
                self.assertEqual(loaded.stdout, alone.stdout)
                self.assertEqual(loaded.stderr, alone.stderr)
                self.assertEqual(loaded.transmit_lines, alone.transmit_lines)
                self.assertEqual(loaded.game_lines, alone.game_lines)
                self.assertEqual(loaded.demos(), [])

    def test_calls_into_the_game_reach_it_unchanged(self):
        script = "init\nmap harbor\n" + "".join(
            "vmcall %d 1 2 3 4 5 6 7 8 9 10 11 12\n" % n for n in (4, 6, 7, 9, 14, 15, 1000, -1, -2147483648))
        alone = self.run_host(script, preload=False, name="without")
        loaded = self.run_host(script, name="with")
        self.assertEqual(loaded.game_lines, alone.game_lines)
        self.assertEqual(loaded.stdout, alone.stdout)
        self.assertIn("vmcall -1 returned %d" % (-1000 + sum(i * i for i in range(1, 13))), loaded.lines)


if __name__ == "__main__":
    unittest.main()
