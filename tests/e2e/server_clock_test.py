"""The recorder in a host that behaves more like a real server: snapshots go
out on the server's own clock while a client sends nothing (so a waiting
recording sees delta snapshots, and the distance of 28 against 29 decides
where it begins); a disconnected client's slot is a zombie for a while; and a
map restart brings back into the game only the clients that had begun."""
import unittest

import harness
from harness import wire

SET_UP = """
init
map harbor
baseline 3 eType=1 origin=0,0,0
baseline 4 eType=2
connect 0 Alice 0123456789ABCDEF0123456789ABCDEF 10.0.0.1
begin 0
set gamestate 0
frame 5
"""


def decoded(run, slot):
    """(sequence, bytes, decoded message) of everything sent to a slot."""
    return [(seq, data, wire.decode_message(data)) for seq, data in run.transmitted(slot)]


class SilentClient(harness.HostTestCase):
    def recording(self, script):
        run = self.run_host(SET_UP + script, sets={"svr_demoname": "%p-%n"})
        self.assertEqual(run.demos(), ["00-Alice.dm_84"])
        blocks, complete = run.blocks("00-Alice.dm_84")
        self.assertTrue(complete)
        return run, blocks

    def test_snapshots_while_the_client_is_silent_are_deltas_until_29_behind(self):
        # The client's last message acknowledged message L; from then on the
        # host delta-compresses against L while it is at most 28 behind, and
        # sends full snapshots from 29 on. The recording, started while the
        # client is silent, waits through the deltas up to 28 and begins on
        # the first full one.
        run, blocks = self.recording("ack 0 silent\nframe 3\ncmd record 0\nframe 40\n")
        sent = decoded(run, 0)
        first = next(i for i, (seq, _, _) in enumerate(sent) if seq == blocks[1][0])
        # Exactly the messages from there on, each with svc_EOF.
        self.assertEqual(blocks[1:], [(seq, data + b"\x08") for seq, data, _ in sent[first:]])
        self.assertEqual(sent[first][2]["deltaNum"], 0)
        # The ones the recording waited through: deltas 2 .. 28 behind.
        silent = [m for _, _, m in sent if m["kind"] == "snapshot"][-len(sent[first:]) - 27:-len(sent[first:])]
        self.assertEqual([m["deltaNum"] for m in silent], list(range(2, 29)))
        self.assertTrue(all(m["entities"] for m in silent[:-1]))  # entity 3 moves: deltas carry it
        # From 29 on every snapshot is full, and all are recorded.
        self.assertEqual({m["deltaNum"] for _, _, m in sent[first:]}, {0})
        self.assertEqual(len(blocks) - 1, 40 - (27 - 3))

    def test_a_client_heard_again_ends_the_wait_on_the_next_snapshot(self):
        run, blocks = self.recording("ack 0 silent\ncmd record 0\nframe 10\nack 0 normal\nframe 5\n")
        sent = decoded(run, 0)
        # 10 delta snapshots while silent, none recorded; the client's next
        # message gets deltaMessage -1 forced, so the next snapshot is full.
        self.assertEqual([m["deltaNum"] for _, _, m in sent[-15:-5]], list(range(2, 12)))
        self.assertEqual([m["deltaNum"] for _, _, m in sent[-5:]], [0, 1, 1, 1, 1])
        self.assertEqual(blocks[1:], [(seq, data + b"\x08") for seq, data, _ in sent[-5:]])

    def test_without_the_recorder_the_silent_client_gets_the_same_snapshots(self):
        script = SET_UP + "ack 0 silent\nframe 40\n"
        alone = self.run_host(script, preload=False, name="alone")
        loaded = self.run_host(script, name="loaded")
        self.assertEqual(loaded.transmit_lines, alone.transmit_lines)
        self.assertEqual([m["deltaNum"] for _, _, m in decoded(alone, 0)[-40:]],
                         list(range(2, 29)) + [0] * 13)


ZOMBIE = """
init
map harbor
baseline 3 eType=1 origin=0,0,0
connect 0 Alice 0123456789ABCDEF0123456789ABCDEF 10.0.0.1
connect 1 Bob FEDCBA9876543210FEDCBA9876543210 10.0.0.2
begin 0
begin 1
set gamestate 2
frame 1
set gamestate 0
frame 3
echo == disconnect
disconnect 1
cmd status
echo == zombie
cmd record 1
cmd stoprecord 1
frame 10
echo == start all while a zombie
set gamestate 1
frame 1
set gamestate 0
frame 1
cmd status
echo == freed
frame 27
cmd status
frame 1
cmd status
cmd record 1
echo == slot taken again
connect 1 Carol 00000000000000000000000000000003 10.0.0.3
begin 1
frame 2
echo == end
"""


class Zombie(harness.HostTestCase):
    def test_a_disconnected_clients_slot_is_neither_recorded_nor_free_for_two_seconds(self):
        run = self.run_host(ZOMBIE, sets={"svr_demoname": "%p-%n", "svr_autorecord": 1})
        sections = run.sections()
        self.assertEqual(run.recorder_sections()["disconnect"], ["Stopped demo 01-Bob.dm_84"])
        self.assertIn("  1     1 Bob 10.0.0.2", sections["disconnect"])
        self.assertEqual(sections["zombie"], ["Client 1 is not active.", "Client 1 is not active."])
        # Start all passes over the zombie: only Alice, already recording.
        self.assertEqual(run.recorder_sections()["start all while a zombie"], [])
        self.assertIn("  1     1 Bob 10.0.0.2", sections["start all while a zombie"])
        # 40 frames (2000 ms) after the drop the slot is free.
        freed = sections["freed"]
        self.assertEqual(len([line for line in freed if line.startswith("  1 ")]), 1)
        self.assertEqual(freed[-1], "Client 1 is not active.")
        self.assertEqual(run.recorder_sections()["slot taken again"], ["Recording to 01-Carol.dm_84"])

        # Bob's demo ends with what he was sent before his drop; the zombie's
        # messages (its disconnect command, no entities) are not in it.
        bob, complete = run.blocks("01-Bob.dm_84")
        self.assertTrue(complete)
        sent = [(seq, data, wire.decode_message(data)) for seq, data in run.transmitted(1)]
        zombie = [s for s in sent if any(text == 'disconnect "disconnected"' for _, text in s[2]["commands"])]
        self.assertEqual(len(zombie), 39)
        self.assertTrue(all(m["entities"] == [] and m["deltaNum"] == 0 for _, _, m in zombie))
        dropped = sent.index(zombie[0])
        first = next(i for i, (seq, _, _) in enumerate(sent) if seq == bob[1][0])
        self.assertEqual(bob[1:], [(seq, data + b"\x08") for seq, data, _ in sent[first:dropped]])
        # Then Carol's, from her own connection on.
        self.assertEqual(sent[dropped + 39][2]["kind"], "gamestate")
        self.assertEqual(run.demos(), ["00-Alice.dm_84", "01-Bob.dm_84", "01-Carol.dm_84"])

    def test_the_host_runs_the_same_without_the_recorder(self):
        alone = self.run_host(ZOMBIE, preload=False, name="alone")
        loaded = self.run_host(ZOMBIE, name="loaded")
        self.assertEqual(loaded.transmit_lines, alone.transmit_lines)
        self.assertEqual(loaded.game_lines, alone.game_lines)


RESTART = """
init
map harbor
baseline 3 eType=1
connect 0 Alice 0123456789ABCDEF0123456789ABCDEF 10.0.0.1
connect 1 Bob FEDCBA9876543210FEDCBA9876543210 10.0.0.2
begin 0
set gamestate 0
frame 2
echo == restart
map_restart
frame 2
cmd status
cmd record 1
echo == countdown and play again: start all passes over Bob
set gamestate 1
frame 1
set gamestate 0
frame 1
echo == Bob begins
begin 1
frame 2
echo == end
"""


class MapRestart(harness.HostTestCase):
    def test_only_clients_that_had_begun_are_back_in_the_game(self):
        run = self.run_host(RESTART, sets={"svr_demoname": "%p-%n", "svr_autorecord": 1})
        sections = run.sections()
        self.assertIn("  0     4 Alice 10.0.0.1", sections["restart"])
        self.assertIn("  1     3 Bob 10.0.0.2", sections["restart"])  # still primed
        self.assertEqual(sections["restart"][-1], "Client 1 is not active.")
        self.assertEqual(run.recorder_sections()["restart"], [])
        # Bob is connected in the game's eyes but not in it: no recording.
        self.assertEqual(run.recorder_sections()["countdown and play again: start all passes over Bob"], [])
        self.assertEqual(run.recorder_sections()["Bob begins"], ["Recording to 01-Bob.dm_84"])
        # The game: both connected again, only Alice begun again.
        calls = wire.read_game_log(run.home + "/game.log")
        restart = next(i for i, c in enumerate(calls) if c[0] == 0 and c[1][2] == 1)
        after = [(c[0], c[1][0]) for c in calls[restart + 1:] if c[0] in (2, 3)]
        self.assertEqual(after[:3], [(2, 0), (3, 0), (2, 1)])
        self.assertEqual(after[3:], [(3, 1)])  # Bob's own begin
        # Alice's recording went on through the restart, into the same file.
        self.assertEqual(run.demos(), ["00-Alice.dm_84", "01-Bob.dm_84"])
        alice, complete = run.blocks("00-Alice.dm_84")
        self.assertTrue(complete)
        self.assertEqual(alice[1:], [(seq, data + b"\x08") for seq, data in run.transmitted(0)
                                     if seq >= alice[1][0]])


if __name__ == "__main__":
    unittest.main()
