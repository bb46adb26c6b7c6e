"""A recording started from the console in the middle of a game, checked
against what the host held and what it sent: the game-state block first,
then exactly the messages transmitted to that client, then the end marker."""
import os
import subprocess
import unittest

import harness
from harness import wire

MID_GAME = """
set sv_maxclients 20
init
map harbor
configstring 0 "\\sv_hostname\\Test"
configstring 2 ""
configstring 5 "harbor"
configstring 1023 "last"
baseline 1 eType=1 modelindex=20
baseline 4 eType=2
baseline 1023 eType=3
connect 0 Alpha 0123456789ABCDEF0123456789ABCDEF 10.0.0.1
connect 1 Bravo FEDCBA9876543210FEDCBA9876543210 10.0.0.2
begin 0
begin 1
set gamestate 0
say one
say two
clientcmd 1 hello
frame 30
cmd record 1
frame 10
ack 1 lag 3
frame 10
cmd stoprecord 1
frame 2
quit
"""

FRAMES_BEFORE_RECORD = 30
FRAMES_RECORDED = 20


class MidGameRecording(harness.HostTestCase):
    def check_demo(self, run, name):
        blocks, complete = run.blocks(name)
        self.assertTrue(complete, "no end marker")
        sent = run.transmitted(1)
        # The client got its game state at connect, then one snapshot a frame.
        self.assertEqual(len(sent), 1 + FRAMES_BEFORE_RECORD + FRAMES_RECORDED + 2)

        # The game-state block: what the host held, for this slot.
        sequence, data = blocks[0]
        state = wire.decode_message(data, with_eof=True)
        self.assertEqual(state["kind"], "gamestate")
        self.assertEqual(state["reliableSequence"], 2)  # two reliable commands so far
        self.assertEqual(sequence, state["reliableSequence"] - 1)
        self.assertEqual(state["lastClientCommand"], 1)  # one client command so far
        self.assertEqual(state["configstrings"], {0: "\\sv_hostname\\Test", 5: "harbor", 1023: "last"})
        self.assertEqual(sorted(state["baselines"]), [1, 4, 1023])
        self.assertEqual(state["clientNum"], 1)
        host_state = wire.decode_message(sent[0][1])
        self.assertEqual(state["checksumFeed"], host_state["checksumFeed"])
        self.assertEqual(state["baselines"], host_state["baselines"])

        # Then exactly the messages sent while recording, each with its
        # sequence and its bytes plus the appended svc_EOF.
        recorded = sent[1 + FRAMES_BEFORE_RECORD:1 + FRAMES_BEFORE_RECORD + FRAMES_RECORDED]
        self.assertEqual(blocks[1:], [(seq, payload + bytes([harness.SVC_EOF])) for seq, payload in recorded])

        # The host had been sending deltas; the first recorded snapshot is full.
        self.assertNotEqual(wire.decode_message(sent[FRAMES_BEFORE_RECORD][1])["deltaNum"], 0)
        self.assertEqual(wire.decode_message(blocks[1][1], with_eof=True)["deltaNum"], 0)
        # Deltas come back after it, so the host was not kept on full snapshots.
        self.assertTrue(any(wire.decode_message(b, with_eof=True)["deltaNum"] for _, b in blocks[2:]))

    def test_plain_demo_holds_exactly_what_the_client_was_sent(self):
        run = self.run_host(MID_GAME)
        demos = run.demos()
        self.assertEqual(demos, ["%s-harbor-76543210-Bravo.dm_84" % demos[0][:17]])
        self.check_demo(run, demos[0])
        self.assertIn("Recording to %s" % demos[0], run.lines)
        self.assertIn("Stopped demo %s" % demos[0], run.lines)
        self.assertEqual(oct(os.stat(run.demo_dir()).st_mode & 0o777), "0o700")

    def test_gzip_demo_decompresses_to_the_plain_one(self):
        plain = self.run_host(MID_GAME, name="plain")
        packed = self.run_host(MID_GAME, sets={"svr_compress": 1}, name="gzip")
        name = packed.demos()[0]
        self.assertTrue(name.endswith(".dm_84.gz"))
        self.check_demo(packed, name)
        # The system's own gzip reads it.
        unpacked = subprocess.run(["gzip", "-dc", os.path.join(packed.demo_dir(), name)], check=True,
                                  capture_output=True).stdout
        self.assertEqual(unpacked, plain.demo_bytes(plain.demos()[0]))

    def test_host_sends_the_same_but_for_the_one_forced_full_snapshot(self):
        recorded = self.run_host(MID_GAME, name="with")
        alone = self.run_host(MID_GAME, preload=False, name="without")
        self.assertEqual(alone.demos(), [])
        self.assertEqual(recorded.game_lines, alone.game_lines)
        self.assertEqual(len(recorded.transmit_lines), len(alone.transmit_lines))
        differing = [(a, b) for a, b in zip(recorded.transmit_lines, alone.transmit_lines) if a != b]
        # Starting a recording asks the host for one full snapshot in place of
        # a delta; everything else goes out as it would without the recorder.
        self.assertEqual(len(differing), 1)
        with_recorder, without = (line.split() for line in differing[0])
        self.assertEqual(with_recorder[:2], ["1", str(2 + FRAMES_BEFORE_RECORD)])
        self.assertEqual(with_recorder[:2], without[:2])
        self.assertEqual(wire.decode_message(bytes.fromhex(with_recorder[3]))["deltaNum"], 0)
        self.assertNotEqual(wire.decode_message(bytes.fromhex(without[3]))["deltaNum"], 0)

    def test_host_sends_exactly_the_same_when_the_client_needs_a_full_snapshot_anyway(self):
        # With the client's acknowledgements lost, the host sends full
        # snapshots of its own accord, and the recorder changes nothing.
        script = MID_GAME.replace("frame 30\ncmd record 1", "ack 1 lost\nframe 30\ncmd record 1")
        recorded = self.run_host(script, name="with")
        alone = self.run_host(script, preload=False, name="without")
        self.assertEqual(recorded.transmit_lines, alone.transmit_lines)
        self.assertEqual(recorded.game_lines, alone.game_lines)
        self.assertEqual(len(recorded.demos()), 1)


if __name__ == "__main__":
    unittest.main()
