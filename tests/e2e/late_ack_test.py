"""A client whose acknowledgements arrive late (three frames: 150 ms at 20
frames a second) still gets a demo that plays from its first block: no
snapshot in it is a delta against a message sent before that block, for a
start from the console, an automatic start and a start from the buffer of
the last seconds."""
import unittest

import harness
from harness import wire

LAG = 3

START = """
set sv_maxclients 4
init
map harbor
configstring 5 "harbor"
baseline 1 eType=1 modelindex=20
baseline 2 eType=2
baseline 3 eType=1
connect 0 Alice 0123456789ABCDEF0123456789ABCDEF 10.0.0.1
begin 0
ack 0 lag %d
""" % LAG

STARTS = {
    # name: (settings, the rest of the script)
    "console": ({}, "set gamestate 0\nframe 100\ncmd record 0\nframe 40\ncmd stoprecord 0\nquit\n"),
    "automatic": ({"svr_autorecord": 1}, "set gamestate 2\nframe 100\nset gamestate 0\nframe 40\nquit\n"),
    "buffer": ({"svr_prerecord": 30}, "set gamestate 0\nframe 900\ncmd record 0\nframe 40\ncmd stoprecord 0\nquit\n"),
}


class LateAcknowledgements(harness.HostTestCase):
    def snapshots(self, run):
        demos = run.demos()
        self.assertEqual(len(demos), 1)
        blocks, complete = run.blocks(demos[0])
        self.assertTrue(complete)
        return [(sequence, wire.decode_message(data, with_eof=True)) for sequence, data in blocks[1:]]

    def test_no_snapshot_refers_to_a_message_before_the_demo(self):
        for name, (sets, rest) in STARTS.items():
            with self.subTest(start=name):
                run = self.run_host(START + rest, sets=sets, name=name)
                snapshots = self.snapshots(run)
                first = snapshots[0][0]
                self.assertEqual(snapshots[0][1]["deltaNum"], 0)
                before = [(sequence, sequence - message["deltaNum"]) for sequence, message in snapshots
                          if message["deltaNum"] != 0 and sequence - message["deltaNum"] < first]
                self.assertEqual(before, [], "deltas against messages before block %d" % first)
                if name != "buffer":
                    # Full until the client has acknowledged the first block,
                    # then deltas again: the first LAG + 1 blocks only.
                    full = [sequence for sequence, message in snapshots if message["deltaNum"] == 0]
                    self.assertEqual(full, list(range(first, first + LAG + 1)))

    def test_the_recorder_changes_nothing_for_a_client_that_acknowledges_at_once(self):
        # A client that acknowledges every message as it comes: the start's
        # one forced full snapshot, then deltas.
        run = self.run_host(START.replace("ack 0 lag %d" % LAG, "") + STARTS["console"][1], name="prompt")
        snapshots = self.snapshots(run)
        self.assertEqual([message["deltaNum"] for _, message in snapshots[:3]], [0, 1, 1])


if __name__ == "__main__":
    unittest.main()
