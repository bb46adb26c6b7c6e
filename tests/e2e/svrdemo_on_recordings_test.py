"""The operator's tool on demos the recorder itself wrote: complete ones
verify, and every one cut short by a crash or a full disk is repaired into a
demo that plays up to where it stopped."""
import gzip
import json
import os
import subprocess
import unittest

import harness

MATCH = """
set sv_maxclients 4
init
map harbor
configstring 0 "\\sv_hostname\\Tool"
baseline 1 eType=1
baseline 3 eType=2
connect 0 Alpha
connect 1 Bravo
begin 0
begin 1
set gamestate 0
frame 40
ack 1 lost
frame 5
disconnect 1
frame 5
quit
"""


def svrdemo(*args, cwd=None):
    return subprocess.run([harness.SVRDEMO, *args], capture_output=True, text=True, cwd=cwd, timeout=60)


class ToolOnRecordings(harness.HostTestCase):
    def record(self, compress):
        run = self.run_host(MATCH, sets={"svr_autorecord": 1, "svr_compress": int(compress), "svr_demoname": "%p"},
                            name="gzip" if compress else "plain")
        return run, [os.path.join(run.demo_dir(), name) for name in run.demos()]

    def test_recorded_demos_verify_and_info_agrees_with_the_host(self):
        for compress in (False, True):
            with self.subTest(compressed=compress):
                run, paths = self.record(compress)
                self.assertEqual(len(paths), 2)
                verified = svrdemo("verify", *paths)
                self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)
                info = json.loads(svrdemo("info", "--json", *paths).stdout)
                for entry, name in zip(info, run.demos()):
                    blocks, _ = run.blocks(name)
                    self.assertTrue(entry["ok"], entry)
                    self.assertEqual(entry["first_sequence"], blocks[1][0])
                    self.assertEqual(entry["last_sequence"], blocks[-1][0])
                    self.assertEqual(entry["message_blocks"], len(blocks) - 1)
                cat = subprocess.run([harness.SVRDEMO, "cat", paths[0]], capture_output=True, timeout=60)
                self.assertEqual(cat.stdout, run.demo_bytes(run.demos()[0]))

    def test_a_plain_recording_cut_anywhere_is_repaired_to_its_whole_blocks(self):
        run, paths = self.record(False)
        data = run.demo_bytes(run.demos()[0])
        blocks, _ = harness.parse_blocks(data)
        # ends[i]: where block i ends, plus 8 (the header of the next block).
        ends = [8]
        for _, payload in blocks:
            ends.append(ends[-1] + len(payload) + 8)
        # Cuts every 37 bytes after the game-state block, at headers and data
        # alike, and right after each whole block.
        cuts = sorted(set(range(ends[1] - 8, len(data) - 8, 37)) | {end - 8 for end in ends[2:]})
        for cut in cuts:
            with self.subTest(cut=cut):
                cut_path = os.path.join(self.tmp, "cut-%d.dm_84" % cut)
                with open(cut_path, "wb") as f:
                    f.write(data[:cut])
                self.assertEqual(svrdemo("verify", cut_path).returncode, 1)
                fixed = cut_path + ".fixed"
                repaired = svrdemo("repair", cut_path, fixed)
                self.assertEqual(repaired.returncode, 0, repaired.stderr)
                with open(fixed, "rb") as f:
                    fixed_data = f.read()
                whole = max(end for end in ends if end - 8 <= cut) - 8
                self.assertEqual(fixed_data, data[:whole] + harness.END_MARKER)
                self.assertEqual(svrdemo("verify", fixed).returncode, 0)
                self.assertEqual(svrdemo("repair", cut_path, fixed).returncode, 2)  # never overwrites
                with open(cut_path, "rb") as f:
                    self.assertEqual(f.read(), data[:cut])  # the input is untouched

    def test_a_gzip_recording_cut_short_is_read_as_far_as_it_goes(self):
        run, paths = self.record(True)
        with open(paths[0], "rb") as f:
            packed = f.read()
        plain = gzip.decompress(packed)
        for cut in (len(packed) // 2, len(packed) - 20, len(packed) - 4):
            with self.subTest(cut=cut):
                cut_path = os.path.join(self.tmp, "cut-%d.dm_84.gz" % cut)
                with open(cut_path, "wb") as f:
                    f.write(packed[:cut])
                fixed = cut_path + ".fixed"
                self.assertEqual(svrdemo("repair", cut_path, fixed).returncode, 0)
                with open(fixed, "rb") as f:
                    fixed_plain = gzip.decompress(f.read())
                self.assertTrue(fixed_plain.endswith(harness.END_MARKER))
                body = fixed_plain[:-8]
                self.assertTrue(plain.startswith(body))
                blocks, complete = harness.parse_blocks(fixed_plain)
                self.assertTrue(complete)
                self.assertEqual(svrdemo("verify", fixed).returncode, 0)


if __name__ == "__main__":
    unittest.main()
