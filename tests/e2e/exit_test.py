"""A server that leaves through exit() without shutting its game down (on
SIGTERM or SIGINT, or on a fatal error inside a frame) leaves complete demos:
the recorder finishes them at process exit. A second signal during that exit
ends the process at once instead of hanging."""
import gzip
import json
import os
import signal
import subprocess
import tempfile
import threading
import time
import unittest

import harness

EXIT_SIGNAL, EXIT_FATAL, EXIT_SECOND_SIGNAL = 0, 3, 4
GAME_SHUTDOWN, GAME_RUN_FRAME = 1, 8


def match(players, compress, entities=20):
    lines = ["set sv_maxclients %d" % max(players, 8), "set svr_autorecord 1", "set svr_compress %d" % compress,
             "set svr_demoname %p", "init", "map harbor", "set gamestate 0"]
    for number in range(1, entities):
        lines.append("baseline %d eType=1 modelindex=%d origin=%d,0,0" % (number, number % 5, number * 8))
    for slot in range(players):
        lines += ["connect %d Player%d" % (slot, slot), "begin %d" % slot]
    return lines + ["frame 20"]


class ExitCase(harness.HostTestCase):
    def start(self, lines, after=(), preload=True):
        """Starts the host on `lines`, then waits for its `== mark` line; the
        host then goes on with `after` and reads on from its standard input,
        which stays open."""
        home = tempfile.mkdtemp(dir=self.tmp, prefix="exit-")
        process = harness.start_host(home, harness.LIB if preload else None, stderr=subprocess.PIPE,
                                     game_log=os.path.join(home, "game.log"))
        self.addCleanup(lambda: process.poll() is None and process.kill())
        process.stdin.write("\n".join(lines + ["echo == mark"] + list(after)) + "\n")
        process.stdin.flush()
        output = []
        for line in process.stdout:
            output.append(line.rstrip("\n"))
            if line == "== mark\n":
                break
        return process, home, output

    def finish(self, process, output, timeout=20):
        """Exit status, every console line and the error output, once the
        host has ended; a host still running after `timeout` seconds fails."""
        timer = threading.Timer(timeout, process.kill)
        timer.start()
        out = process.stdout.read()
        err = process.stderr.read()
        process.wait()
        timer.cancel()
        self.assertNotEqual(process.returncode, -signal.SIGKILL, "still running after %d s" % timeout)
        return process.returncode, output + out.splitlines(), err

    def demos(self, home):
        directory = os.path.join(home, "etmain", "demos")
        return harness.demo_names(directory) if os.path.isdir(directory) else []

    def stream(self, home, name):
        path = os.path.join(home, "etmain", "demos", name)
        opener = gzip.open if name.endswith(".gz") else open
        with opener(path, "rb") as f:
            return f.read()

    def assertComplete(self, home, names, messages_at_least):
        for name in names:
            blocks, complete = harness.parse_blocks(self.stream(home, name))
            self.assertTrue(complete, name + " has no end marker")
            self.assertGreaterEqual(len(blocks), 1 + messages_at_least, name)
            sequences = [sequence for sequence, _ in blocks[1:]]
            self.assertEqual(sequences, sorted(sequences), name)
            # Its metadata file says how it ended, with the demo's figures.
            with open(os.path.join(home, "etmain", "demos", name.replace(".gz", "") + ".json")) as f:
                meta = json.load(f)
            self.assertEqual((meta["state"], meta["end_reason"]), ("stopped", "exit"), name)
            self.assertEqual(meta["message_blocks"], len(blocks) - 1, name)
            self.assertEqual(meta["last_sequence"], sequences[-1], name)

    def game_calls(self, home, callnum):
        with open(os.path.join(home, "game.log")) as f:
            return [line for line in f if line.split()[0] == str(callnum)]


class Signals(ExitCase):
    def test_demos_are_complete_after_a_signal_between_frames(self):
        for compress in (0, 1):
            for signum in (signal.SIGTERM, signal.SIGINT):
                with self.subTest(compress=compress, signal=signum):
                    process, home, output = self.start(match(4, compress))
                    time.sleep(0.1)  # the host waits for its next line
                    process.send_signal(signum)
                    code, lines, err = self.finish(process, output)
                    self.assertEqual(code, EXIT_SIGNAL, err)
                    self.assertEqual(lines[-1], "Received signal %d, exiting." % signum, (lines[-5:], err))
                    # Only the exit-time finish: no game shutdown, no stop lines.
                    self.assertEqual(self.game_calls(home, GAME_SHUTDOWN), [])
                    self.assertFalse([line for line in lines if line.startswith(("Stopped demo", "Failed"))])
                    suffix = ".dm_84.gz" if compress else ".dm_84"
                    self.assertEqual(self.demos(home), ["%02d%s" % (slot, suffix) for slot in range(4)])
                    self.assertComplete(home, self.demos(home), 20)

    def test_demos_are_complete_after_a_signal_inside_frames(self):
        # Frames run while the signal comes: it may interrupt a write into a
        # demo, which is then left cut short with one line; all others end.
        for compress in (0, 1):
            with self.subTest(compress=compress):
                process, home, output = self.start(match(8, compress), after=["frame 1000000"])
                time.sleep(0.3)
                process.send_signal(signal.SIGTERM)
                code, lines, err = self.finish(process, output)
                self.assertEqual(code, EXIT_SIGNAL, err)
                interrupted = [line for line in lines if line.startswith("Failed to finish ")]
                self.assertLessEqual(len(interrupted), 1, interrupted)
                names = self.demos(home)
                self.assertEqual(len(names), 8)
                cut = [name for name in names if any(" %s:" % name in line for line in interrupted)]
                for line in interrupted:
                    self.assertRegex(line, r"^Failed to finish \d\d\.dm_84(\.gz)?: the server exited during a "
                                           r"write, the demo may be cut short\.$")
                self.assertComplete(home, [name for name in names if name not in cut], 20)

    def test_a_second_signal_during_the_exit_does_not_hang(self):
        # Many gzip recordings with data to compress make the exit take a
        # while; the second signal comes as soon as the first is answered.
        for second in (signal.SIGINT, signal.SIGTERM, signal.SIGINT):
            with self.subTest(second=second):
                process, home, output = self.start(match(48, 1, entities=60), after=["frame 30"])
                process.send_signal(signal.SIGTERM)
                for line in process.stdout:
                    output.append(line.rstrip("\n"))
                    if line.startswith("Received signal"):
                        break
                process.send_signal(second)
                code, lines, err = self.finish(process, output, timeout=10)
                self.assertIn(code, (EXIT_SIGNAL, EXIT_SECOND_SIGNAL), err)
                again = "Received signal %d during the exit, leaving at once." % second
                self.assertEqual(again in lines, code == EXIT_SECOND_SIGNAL, lines[-3:])
                if code == EXIT_SIGNAL:
                    self.assertComplete(home, self.demos(home), 20)

    def test_without_the_recorder_the_host_leaves_the_same_way(self):
        process, home, output = self.start(match(2, 0), preload=False)
        time.sleep(0.1)
        process.send_signal(signal.SIGTERM)
        code, lines, _ = self.finish(process, output)
        self.assertEqual(code, EXIT_SIGNAL)
        self.assertEqual(lines[-1], "Received signal 15, exiting.")
        self.assertEqual(self.demos(home), [])


class Fatal(ExitCase):
    def test_demos_are_complete_after_a_fatal_error_inside_a_frame(self):
        for compress in (0, 1):
            with self.subTest(compress=compress):
                process, home, output = self.start(match(3, compress), after=["fatal the map is broken", "frame 5"])
                code, lines, err = self.finish(process, output)
                self.assertEqual(code, EXIT_FATAL, err)
                self.assertEqual(lines[-1], "Fatal error: the map is broken")
                # The game-module call in which the error came is not logged (it never returned).
                self.assertEqual(len(self.game_calls(home, GAME_RUN_FRAME)), 20)
                self.assertEqual(self.game_calls(home, GAME_SHUTDOWN), [])
                self.assertEqual(len(self.demos(home)), 3)
                self.assertComplete(home, self.demos(home), 20)

    def test_a_fatal_error_before_any_map_ends_at_once(self):
        run = self.run_host("init\nfatal no map\necho not reached\n", check=False)
        self.assertEqual(run.returncode, EXIT_FATAL)
        self.assertEqual(run.lines[-1], "Fatal error: no map")


if __name__ == "__main__":
    unittest.main()
