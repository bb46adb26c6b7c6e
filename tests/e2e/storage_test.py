"""Demos on storage that fails as a real server's does: a file system that
fills up, a server killed at any moment, a process file size limit. Each demo
is either complete, or the console has exactly one failure line for it and
the file holds a prefix of the complete demo that `svrdemo repair` turns into
a complete one."""
import os
import random
import resource
import signal
import subprocess
import tempfile
import time
import unittest
import zlib

import harness

PLAYERS = 4
NAMES = ["Alice", "Bob", "Carol", "Dave"]
MARK = "== mark"


def match_prefix(players=PLAYERS, compress=0, entities=60):
    """Server start, a map with many moving entities (snapshots of about
    1 KiB), players who join in warm-up, then play: every player recorded."""
    lines = ["set sv_maxclients 8", "set svr_autorecord 1", "set svr_compress %d" % compress,
             "set svr_demoname %p-%n", "init", "map harbor", "set gamestate 2"]
    for index in range(entities * 2 // 3):
        lines.append('configstring %d "%s"' % (20 + index, ("item%d " % index) * 12))
    for number in range(1, entities):
        lines.append("baseline %d eType=1 modelindex=%d origin=%d,%d,0" % (number, number % 7, number * 10, -number))
    for slot in range(players):
        lines.append("connect %d %s" % (slot, NAMES[slot]))
    lines.append("frame 2")
    for slot in range(players):
        lines.append("begin %d" % slot)
    lines += ["frame 4", "set gamestate 0"]
    return lines


def plain_stream(path):
    """The plain byte stream a demo file holds, as far as it can be read: a
    gzip file cut short gives what its stream holds up to the cut."""
    with open(path, "rb") as f:
        data = f.read()
    if not data.startswith(b"\x1f\x8b"):
        return data
    return zlib.decompressobj(16 + zlib.MAX_WBITS).decompress(data)


def failure_kind(line):
    if line.startswith("Failed to write into "):
        return "hand-over"
    if line.startswith("Failed to finish "):
        return "finish"
    return "write"


def run_host(home, script, logs=False, preexec_fn=None):
    """The script's lines run in the host with the library, in `home`."""
    return harness.run_host(home, "\n".join(script) + "\n", transmit_log=os.path.join(home, "transmit.log") if logs
                            else None, preexec_fn=preexec_fn)


def demo_dir(home):
    return os.path.join(home, "etmain", "demos")


def transmitted(home):
    """slot -> [(sequence, bytes)] of the transmit log."""
    result = {}
    for slot, sequence, data in harness.wire.read_transmit_log(os.path.join(home, "transmit.log")):
        result.setdefault(slot, []).append((sequence, data))
    return result


class StorageCase(harness.HostTestCase):
    def reference(self, script):
        """The demos the script gives on storage that never fails: its home,
        name -> plain stream, and name -> file size."""
        home = tempfile.mkdtemp(dir=self.tmp, prefix="reference-")
        result = run_host(home, script, logs=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        names = harness.demo_names(demo_dir(home))
        self.assertEqual(len(names), PLAYERS)
        demos = {name: plain_stream(os.path.join(demo_dir(home), name)) for name in names}
        sizes = {name: os.path.getsize(os.path.join(demo_dir(home), name)) for name in names}
        return home, demos, sizes

    def repaired(self, path):
        """The plain stream `svrdemo repair` makes of a demo, checked complete."""
        out = tempfile.mktemp(dir=self.tmp, suffix=os.path.basename(path))
        repair = subprocess.run([harness.SVRDEMO, "repair", path, out], capture_output=True, text=True)
        self.assertEqual(repair.returncode, 0, repair.stdout + repair.stderr)
        verify = subprocess.run([harness.SVRDEMO, "verify", out], capture_output=True, text=True)
        self.assertEqual(verify.returncode, 0, verify.stdout + verify.stderr)
        return subprocess.run([harness.SVRDEMO, "cat", out], capture_output=True, check=True).stdout

    def check_demos(self, directory, lines, reference):
        """Each demo complete, or one failure line and a prefix that repairs
        to the complete demo's blocks up to the cut; a demo whose storage
        never took a byte is gone, with its one failure line. Returns the
        failure lines."""
        failures = []

        def failed_lines(name):
            return [line for line in lines if line.startswith("Failed to ") and
                    (" %s," % name in line or " %s:" % name in line)]

        present = harness.demo_names(directory)
        started = [line[len("Recording to "):] for line in lines if line.startswith("Recording to ")]
        for name in sorted(set(started) - set(present)):
            with self.subTest(removed=name):
                failed = failed_lines(name)
                self.assertEqual(len(failed), 1, failed)
                failures += failed
        for name in present:
            expected = reference[name]
            path = os.path.join(directory, name)
            stream = plain_stream(path)
            failed = failed_lines(name)
            with self.subTest(demo=name):
                self.assertGreater(os.path.getsize(path), 0, "an empty demo left behind")
                if not failed:
                    self.assertIn("Stopped demo " + name, lines)
                    self.assertEqual(stream, expected)
                    continue
                self.assertEqual(len(failed), 1, failed)
                failures += failed
                self.assertEqual(expected[:len(stream)], stream, "not a prefix of the complete demo")
                first_length = int.from_bytes(expected[4:8], "little")
                if len(stream) < 8 + first_length:
                    # Not even the game-state block: nothing to play, nothing to repair.
                    repair = subprocess.run([harness.SVRDEMO, "repair", path, path + ".repaired"],
                                            capture_output=True, text=True)
                    self.assertNotEqual(repair.returncode, 0)
                    continue
                blocks, complete = harness.parse_blocks(self.repaired(path))
                self.assertTrue(complete)
                expected_blocks, _ = harness.parse_blocks(expected)
                self.assertGreaterEqual(len(blocks), 0)
                self.assertEqual(blocks, expected_blocks[:len(blocks)])
        return failures


class FullFileSystem(StorageCase):
    """The demo directory on a small tmpfs that fills up before, during or
    at the end of the match."""

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("mounting a tmpfs needs root")
        self.mounts = []

    def tearDown(self):
        for mount in self.mounts:
            subprocess.run(["umount", mount], capture_output=True)
        super().tearDown()

    def mount_demo_dir(self, home, kib):
        directory = demo_dir(home)
        os.makedirs(directory, mode=0o700)
        result = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dk,mode=0700" % kib, "tmpfs", directory],
                                capture_output=True, text=True)
        if result.returncode != 0:
            self.skipTest("cannot mount a tmpfs here: " + result.stderr.strip())
        self.mounts.append(directory)
        return directory

    def test_every_demo_is_complete_or_said_to_be_cut_short(self):
        seen = set()
        for compress in (0, 1):
            script = match_prefix(compress=compress) + ["frame 200", "set gamestate 3", "frame 120", "quit"]
            _, reference, sizes = self.reference(script)
            need = sum(sizes.values()) // 1024
            # Full before the first byte, a quarter, half and most of what
            # the match needs, and just short of it (the end fails).
            for kib in (4, need // 4, need // 2, need * 3 // 4, need - 8):
                with self.subTest(compress=compress, kib=kib):
                    home = tempfile.mkdtemp(dir=self.tmp, prefix="full-")
                    directory = self.mount_demo_dir(home, max(kib, 4))
                    if kib == 4:
                        self.fill(directory)
                    result = run_host(home, script)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    lines = result.stdout.splitlines()
                    if os.path.exists(os.path.join(directory, "filler")):
                        os.unlink(os.path.join(directory, "filler"))
                    failures = self.check_demos(directory, lines, reference)
                    self.assertTrue(failures, "the file system never filled up")
                    seen.update(failure_kind(line) for line in failures)
        # Which line a demo gets depends on where its data was when the space
        # ran out: refused by a write, at a hand-over, or at the stop.
        self.assertTrue(seen)
        self.assertLessEqual(seen, {"write", "hand-over", "finish"})

    def fill(self, directory):
        """Takes every free byte of the file system."""
        fd = os.open(os.path.join(directory, "filler"), os.O_WRONLY | os.O_CREAT)
        try:
            while os.write(fd, b"\0" * 4096) > 0:
                pass
        except OSError:
            pass
        finally:
            os.close(fd)

    def test_failure_at_the_end_is_said_in_place_of_the_stop(self):
        # Recordings started and stopped between two frames: a plain file's
        # data is still buffered when the full file system refuses it at the end.
        for compress in (0, 1):
            script = match_prefix(compress=compress, entities=8) + ["frame 40", "quit"]
            script = [line for line in script if line != "set svr_autorecord 1"]
            for slot in range(PLAYERS):
                script.insert(-1, "cmd record %d" % slot)
                script.insert(-1, "cmd stoprecord %d" % slot)
            with self.subTest(compress=compress):
                home = tempfile.mkdtemp(dir=self.tmp, prefix="end-")
                directory = self.mount_demo_dir(home, 64)
                self.fill(directory)
                result = run_host(home, script)
                self.assertEqual(result.returncode, 0, result.stderr)
                lines = [line for line in result.stdout.splitlines()
                         if line.startswith(harness.RECORDER_LINE_PREFIXES)]
                suffix = ".gz" if compress else ""
                expected = []
                for slot in range(PLAYERS):
                    name = "%02d-%s.dm_84%s" % (slot, NAMES[slot], suffix)
                    # The demo, empty, goes with the failure, and with it its
                    # metadata file, which was to be written at the next frame.
                    if compress:
                        # A gzip file stores its game-state block at once, so
                        # the full file system refuses it at the start.
                        expected += ["Recording to " + name,
                                     "Failed to write into %s: No space left on device, stopping." % name,
                                     "Not recording a demo."]
                    else:
                        expected += ["Recording to " + name,
                                     "Failed to finish %s: No space left on device, the demo may be cut short." % name]
                self.assertEqual(lines, expected)
                self.assertEqual([n for n in os.listdir(directory) if n != "filler"], [])


class Crash(StorageCase):
    """kill -9 of the server at random moments of a match: each demo holds
    every block sent up to at least one second of server time earlier."""

    FRAMES = 400

    def test_demos_hold_all_but_the_last_second(self):
        seed = int(os.environ.get("SVR_SEED", "0")) or time.time_ns() % 1000000
        rng = random.Random(seed)
        for compress in (0, 1):
            prefix = match_prefix(compress=compress)
            # The reference: the same match run to its end, with the transmit log.
            ref_home, _, _ = self.reference(prefix + ["frame %d" % self.FRAMES, "quit"])
            sent = transmitted(ref_home)
            for attempt in range(4):
                frames = rng.randrange(10, self.FRAMES - 60)
                running = attempt % 2 == 1  # killed while frames are being run, not at a pause
                with self.subTest(compress=compress, frames=frames, running=running, seed=seed):
                    self.crash_once(prefix, frames, running, rng, sent)

    def crash_once(self, prefix, frames, running, rng, sent):
        home = tempfile.mkdtemp(dir=self.tmp, prefix="crash-")
        with harness.running_host(home) as host:
            harness.run_to_mark(host, "\n".join(prefix + ["frame %d" % frames, "echo %s" % MARK]) + "\n", MARK)
            if running:
                host.stdin.write("frame %d\n" % (self.FRAMES - frames))
                host.stdin.flush()
                time.sleep(rng.uniform(0, 0.02))
            host.send_signal(signal.SIGKILL)

        # Recording starts at the first frame of play, each frame sends each
        # player one snapshot; so many had gone out by the mark, and all
        # but the last second's (20 frames) must be in the demos.
        must_have = frames - 20
        directory = demo_dir(home)
        names = harness.demo_names(directory)
        self.assertEqual(len(names), PLAYERS)
        for name in names:
            slot = int(name[:2])
            messages = sent[slot]
            path = os.path.join(directory, name)
            if os.path.getsize(path) == 0:
                self.assertLessEqual(must_have, 0, name + " is empty")
                continue
            blocks, complete = harness.parse_blocks(self.repaired(path))
            self.assertTrue(complete)
            # The message blocks: exactly what the slot was sent, from the first recorded on.
            first = [sequence for sequence, _ in messages].index(blocks[1][0]) if len(blocks) > 1 else None
            recorded = blocks[1:]
            if first is not None:
                self.assertEqual(recorded, [(sequence, data + bytes([harness.SVC_EOF]))
                                            for sequence, data in messages[first:first + len(recorded)]])
            self.assertGreaterEqual(len(recorded), must_have, name)


class FileSizeLimit(StorageCase):
    """A process file size limit (ulimit -f) below what a demo needs: the
    recordings stop with the usual line and the server runs on."""

    def test_limit_stops_the_recordings_not_the_server(self):
        for compress in (0, 1):
            with self.subTest(compress=compress):
                script = match_prefix(compress=compress) + ["frame 300", "echo == still running", "quit"]
                _, reference, sizes = self.reference(script)
                limit = min(sizes.values()) // 2
                home = tempfile.mkdtemp(dir=self.tmp, prefix="limit-")

                def small_files():
                    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))

                result = run_host(home, script, preexec_fn=small_files)
                self.assertEqual(result.returncode, 0, "the host died: %d" % result.returncode)
                lines = result.stdout.splitlines()
                self.assertIn("== still running", lines)
                failures = self.check_demos(demo_dir(home), lines, reference)
                self.assertEqual(len(failures), PLAYERS)
                for line in failures:
                    self.assertRegex(line, r"^Failed to write \d+ bytes into \d\d-\w+\.dm_84(\.gz)?, stopping\.$")
                for name in harness.demo_names(demo_dir(home)):
                    size = os.path.getsize(os.path.join(demo_dir(home), name))
                    self.assertLessEqual(size, limit)
                    self.assertGreater(size, limit // 2)


if __name__ == "__main__":
    unittest.main()
