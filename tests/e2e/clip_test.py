"""svrdemo clip on the recorder's demos: a clip around a mark is the demo a
`record` at the keyframe's moment writes in a second run of the same match,
and passes verify; plain and gzip; a demo cut short by a kill; and the
errors (before the first keyframe, past the end, across a map change, an
unreadable side file), each one line with nothing written."""
import os
import shutil
import signal
import struct
import subprocess
import unittest

import harness
from keyframes_test import K, RECORD_FRAME, SETUP, clip, match_recording_from, read_side_file

# The match of the keyframe test with a mark 320 frames into the recording.
MARKED = SETUP + """cmd record 0
frame 250
configstring 7 "changed"
frame 70
cmd mark 0 the moment
frame 130
cmd stoprecord 0
quit
"""


def svrdemo(*args):
    result = subprocess.run([harness.SVRDEMO] + list(args), capture_output=True, text=True,
                            env=dict(os.environ, TZ="UTC"))
    return result.returncode, result.stdout, result.stderr


class Clip(harness.HostTestCase):
    def recorded(self, sets=None, name="run"):
        run = self.run_host(MARKED, sets=dict(sets or {}, svr_keyframes=K), name=name)
        demo = run.demos()[0]
        return run, os.path.join(run.demo_dir(), demo)

    def test_a_clip_around_a_mark_is_a_real_start_plain_and_gzip(self):
        for kind, sets, flags in (("plain", {}, []), ("gzip", {"svr_compress": 1}, ["-z"])):
            with self.subTest(kind=kind):
                run, path = self.recorded(sets, kind)
                out = os.path.join(self.tmp, "clip-%s.dm_84" % kind)
                rc, text, err = svrdemo("clip", "--mark", "1", "--before", "500ms", "--after", "2s", "-o", out,
                                        *flags, path)
                self.assertEqual((rc, err), (0, ""))
                # The mark is 15.95 s into the demo; 0.5 s before it, the
                # latest keyframe is the one at 15 s.
                self.assertIn(" from +0:15 ", text)
                self.assertIn("begins 0.9 s before mark 1 and ends 2.0 s after it", text)
                rc, text, _ = svrdemo("verify", out)
                self.assertEqual(rc, 0, text)
                entries = read_side_file(harness_keys(path))
                index = 3
                first_time = entries[0]["time"]
                self.assertEqual(entries[index]["time"] - first_time, 15000)
                data = run.demo_bytes(os.path.basename(path))
                with open(out, "rb") as f:
                    got = f.read()
                if kind == "gzip":
                    got = subprocess.run(["gzip", "-dc"], input=got, capture_output=True, check=True).stdout
                # The clip is the demo from the keyframe on, to some 2 s after the mark.
                whole = clip(data, entries, index)
                self.assertTrue(whole.startswith(got[:-8]))
                blocks, complete = harness.parse_blocks(got)
                self.assertTrue(complete)
                mark_frame = 20 + 320  # the frame before the mark, whose time it has
                self.assertEqual(blocks[-1][0] - blocks[1][0], (mark_frame + 40) - (RECORD_FRAME + 300))
                # ... and what a `record` at the keyframe's moment writes,
                # stopped after the clip's last block.
                frames = (entries[index]["time"] - first_time) // 50
                second = self.run_host(match_recording_from(frames).replace(
                    "frame %d\ncmd stoprecord" % (450 - frames), "frame %d\ncmd stoprecord" % (len(blocks) - 1)),
                    sets={"svr_keyframes": K}, name="second-" + kind)
                expected = second.demo_bytes(second.demos()[0])
                self.assertEqual(got, expected)

    def test_errors_say_one_line_and_write_nothing(self):
        run, path = self.recorded(name="errors")
        cases = [
            ("before the first keyframe", ["--mark", "1", "--before", "40s"], "the earliest start possible is +0:00"),
            ("past the end", ["--at", "30:00"], "lies outside the demo"),
            ("no such mark", ["--mark", "2"], "no mark 2 (the demo has 1)"),
            ("--to before --from", ["--from", "10s", "--to", "5s"], "--to must be later than --from"),
        ]
        for what, args, text in cases:
            with self.subTest(case=what):
                out = os.path.join(self.tmp, "never.dm_84")
                rc, stdout, err = svrdemo("clip", *args, "-o", out, path)
                self.assertNotEqual(rc, 0)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn(text, err)
                self.assertFalse(os.path.exists(out))
                self.assertFalse([n for n in os.listdir(self.tmp) if n.startswith("never")])

    def test_a_side_file_that_is_no_keyframe_file_is_refused(self):
        run, path = self.recorded(name="broken")
        with open(harness_keys(path), "r+b") as f:
            f.seek(4)
            f.write(b"\x07\x00\x00\x00")  # a version this svrdemo does not read
        out = os.path.join(self.tmp, "never.dm_84")
        rc, _, err = svrdemo("clip", "--mark", "1", "-o", out, path)
        self.assertEqual(rc, 1)
        self.assertIn("version 7", err)
        self.assertFalse(os.path.exists(out))

    def test_a_clip_across_a_map_change_ends_there(self):
        # A demo whose sequences jump after the mark: the player went
        # through a new game state there.
        run, path = self.recorded(name="gap")
        data = bytearray(run.demo_bytes(os.path.basename(path)))
        blocks, _ = harness.parse_blocks(bytes(data))
        offset, jumped = 0, None
        for i, (sequence, block) in enumerate(blocks):
            if i > 0 and sequence == blocks[1][0] + 330:
                jumped = sequence
            if jumped is not None:
                struct.pack_into("<i", data, offset, sequence + 1000)
            offset += 8 + len(block)
        gap = os.path.join(self.tmp, "gap.dm_84")
        with open(gap, "wb") as f:
            f.write(data)
        shutil.copy(harness_keys(path), harness_keys(gap))
        shutil.copy(path.split(".dm_84")[0] + ".dm_84.json", gap + ".json")
        out = os.path.join(self.tmp, "never.dm_84")
        rc, _, err = svrdemo("clip", "--mark", "1", "--before", "1s", "--after", "30s", "-o", out, gap)
        self.assertEqual(rc, 1)
        self.assertIn("would cross a map change", err)
        self.assertIn("it can end there, at sequence %d" % (jumped - 1), err)
        self.assertFalse(os.path.exists(out))

    def test_a_cut_short_demo_gives_clips_from_the_keyframes_it_holds(self):
        home = os.path.join(self.tmp, "killed")
        os.mkdir(home)
        sets = {"fs_homepath": home, "svr_keyframes": K, "svr_compress": 1}
        with harness.running_host(home=home, sets=sets) as process:
            harness.run_to_mark(process, SETUP + "cmd record 0\nframe 330\necho == killed\n", "== killed")
            process.send_signal(signal.SIGKILL)
        directory = os.path.join(home, "etmain", "demos")
        path = os.path.join(directory, harness.demo_names(directory)[0])
        out = os.path.join(self.tmp, "from-cut.dm_84")
        rc, text, err = svrdemo("clip", "--from", "5s", "--to", "12s", "-o", out, path)
        self.assertEqual((rc, err), (0, ""))
        self.assertIn("from +0:05", text)
        rc, text, _ = svrdemo("verify", out)
        self.assertEqual(rc, 0, text)


class TheSideFileGoesWithItsDemo(harness.HostTestCase):
    def test_info_repair_compress_and_prune(self):
        # A demo cut short by a kill: its side file holds a keyframe whose
        # block did not reach the file.
        home = os.path.join(self.tmp, "killed")
        os.mkdir(home)
        sets = {"fs_homepath": home, "svr_keyframes": K}
        with harness.running_host(home=home, sets=sets) as process:
            harness.run_to_mark(process, SETUP + "cmd record 0\nframe 330\necho == killed\n", "== killed")
            process.send_signal(signal.SIGKILL)
        directory = os.path.join(home, "etmain", "demos")
        path = os.path.join(directory, harness.demo_names(directory)[0])
        entries = read_side_file(harness_keys(path))
        self.assertEqual(len(entries), 4)
        rc, text, _ = svrdemo("info", path)
        lines = [line for line in text.splitlines() if ": keyframe at " in line]
        self.assertEqual(len(lines), 4)
        self.assertIn("keyframe at 0:00:05 (server time %d, sequence %d)" % (entries[1]["time"], entries[1]["sequence"]),
                      lines[1])
        past = [line for line in lines if "of no use" in line]
        with open(path, "rb") as f:
            size = len(f.read())
        self.assertEqual(len(past), len([e for e in entries if e["position"] + 8 > size]))

        # repair into a new file: the keyframes it still holds go with it.
        repaired = os.path.join(self.tmp, "repaired.dm_84")
        rc, _, err = svrdemo("repair", path, repaired)
        self.assertEqual(rc, 0, err)
        kept = read_side_file(harness_keys(repaired))
        self.assertEqual(kept, [e for e in entries if e["position"] + 8 <= size][:len(kept)])
        self.assertFalse([e for e in kept if e["position"] >= os.path.getsize(repaired)])

        # compress: the side file becomes gzip, its entries the same.
        rc, _, err = svrdemo("compress", repaired)
        self.assertEqual(rc, 0, err)
        with open(harness_keys(repaired), "rb") as f:
            self.assertEqual(f.read(2), b"\x1f\x8b")
        self.assertEqual(read_side_file(harness_keys(repaired)), kept)

        # prune: it goes with its demo.
        rc, text, err = svrdemo("prune", "--smaller-than", "1G", "--min-age", "0s", repaired + ".gz")
        self.assertEqual(rc, 0, err)
        self.assertIn("the keyframes of that demo", text)
        self.assertFalse(os.path.exists(harness_keys(repaired)))


def harness_keys(demo_path):
    return demo_path.split(".dm_84")[0] + ".dm_84.keys"


if __name__ == "__main__":
    unittest.main()
