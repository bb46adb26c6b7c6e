"""The buffer of the last seconds (svr_prerecord): a `record` from the
console gives a demo that begins at the oldest keyframe, checked against
what the host sent; the host's own traffic differs only by the forced full
snapshots of the keyframes; a map change ends the buffer; 0 changes
nothing."""
import json
import os
import unittest

import harness
from harness import wire

FRAME_MS = 50
N = 30
K = 10  # seconds between keyframes: N / 3, at least 5

MATCH = """
set sv_maxclients 20
init
map harbor
configstring 0 "\\sv_hostname\\Test"
configstring 5 "harbor"
baseline 1 eType=1 modelindex=20
baseline 4 eType=2
connect 0 Alice 0123456789ABCDEF0123456789ABCDEF 10.0.0.1
connect 1 Bob FEDCBA9876543210FEDCBA9876543210 10.0.0.2
begin 0
begin 1
set gamestate 0
frame 100
configstring 5 "harbor-changed"
say early
frame 200
clientcmd 1 hello
frame 500
cmd record 1
frame 20
ack 1 lag 3
frame 20
cmd stoprecord 1
frame 2
quit
"""
FRAMES_BEFORE_RECORD = 800  # 40 s of play

MAP_CHANGE = """
set sv_maxclients 20
init
map harbor
connect 1 Bob FEDCBA9876543210FEDCBA9876543210 10.0.0.2
begin 1
baseline 1 eType=1
set gamestate 0
frame 400
echo == map
map depot
configstring 5 "depot"
baseline 3 eType=2
set gamestate 0
frame 300
cmd record 1
frame 10
cmd stoprecord 1
quit
"""


def os_path_sample():
    return os.path.join(harness.SOURCE, "standin-host", "scripts", "sample-match.txt")


def metadata_path(run, demo):
    """The metadata file beside a demo: X.dm_84.json, plain or gzip."""
    return os.path.join(run.demo_dir(), demo.split(".dm_84")[0] + ".dm_84.json")


def decoded(data):
    return wire.decode_message(data, with_eof=True)


class Prerecord(harness.HostTestCase):
    def check_match_demo(self, run, name):
        blocks, complete = run.blocks(name)
        self.assertTrue(complete, "no end marker")
        sent = run.transmitted(1)
        sequences = [sequence for sequence, _ in sent]

        # The first message block is a full snapshot sent N to N + K seconds
        # (one message a frame) before the command.
        first = sequences.index(blocks[1][0])
        frames_back = FRAMES_BEFORE_RECORD + 1 - first  # message 0 is the game state
        self.assertGreaterEqual(frames_back * FRAME_MS, N * 1000)
        self.assertLessEqual(frames_back * FRAME_MS, (N + K) * 1000)
        self.assertEqual(decoded(blocks[1][1])["deltaNum"], 0)

        # From there on exactly what the host sent, with no gap and no repeat.
        stop = first + (FRAMES_BEFORE_RECORD + 1 - first) + 40
        self.assertEqual(blocks[1:], [(seq, data + bytes([harness.SVC_EOF])) for seq, data in sent[first:stop]])

        # The game state as it was at that keyframe, which came before the
        # change of configuration string 5: the change arrives later as the
        # host's own command.
        state = decoded(blocks[0][1])
        self.assertEqual(state["kind"], "gamestate")
        self.assertEqual(state["configstrings"], {0: "\\sv_hostname\\Test", 5: "harbor"})
        self.assertEqual(sorted(state["baselines"]), [1, 4])
        self.assertEqual(state["clientNum"], 1)
        self.assertEqual(blocks[0][0], state["reliableSequence"] - 1)
        self.assertEqual(state["checksumFeed"], wire.decode_message(sent[0][1])["checksumFeed"])
        later = [decoded(data) for _, data in blocks[1:]]
        commands = [text for message in later for _, text in message["commands"]]
        self.assertIn('cs 5 "harbor-changed"', commands)

        # The metadata file gives the real start: the keyframe's frame (frame
        # f at server time 50 f), and how far before the command it lies.
        with open(metadata_path(run, name)) as f:
            meta = json.load(f)
        self.assertEqual(meta["prerecord_ms"], (frames_back - 1) * FRAME_MS)
        command_time = FRAMES_BEFORE_RECORD * FRAME_MS
        self.assertEqual(meta["start"]["server_time"], command_time - meta["prerecord_ms"])
        self.assertEqual(meta["first_sequence"], blocks[1][0])
        self.assertEqual(meta["message_blocks"], len(blocks) - 1)
        return frames_back

    def test_record_begins_at_the_oldest_keyframe_plain_and_gzip(self):
        plain = self.run_host(MATCH, sets={"svr_prerecord": N}, name="plain")
        packed = self.run_host(MATCH, sets={"svr_prerecord": N, "svr_compress": 1}, name="gzip")
        for run in (plain, packed):
            demos = run.demos()
            self.assertEqual(len(demos), 1)
            frames_back = self.check_match_demo(run, demos[0])
            seconds = (frames_back * FRAME_MS + 500) // 1000
            self.assertIn("Recording to %s (from %d s earlier)" % (demos[0], seconds), run.lines)
            self.assertIn("Stopped demo %s" % demos[0], run.lines)
        self.assertEqual(packed.demo_bytes(packed.demos()[0]), plain.demo_bytes(plain.demos()[0]))

    def test_every_form_of_record_begins_earlier(self):
        for target, slots in (("Bob", [1]), ("all", [0, 1])):
            with self.subTest(target=target):
                run = self.run_host(MATCH.replace("cmd record 1", "cmd record " + target).replace(
                    "cmd stoprecord 1", "cmd stoprecord " + target), sets={"svr_prerecord": N}, name=target)
                demos = run.demos()
                self.assertEqual(len(demos), len(slots))
                for slot in slots:
                    name = [d for d in demos if d.endswith(("-Alice.dm_84", "-Bob.dm_84")[slot])][0]
                    self.assertIn("Recording to %s (from 40 s earlier)" % name, run.lines)
                    blocks, complete = run.blocks(name)
                    self.assertTrue(complete)
                    sequences = [sequence for sequence, _ in run.transmitted(slot)]
                    self.assertEqual([seq for seq, _ in blocks[1:]], sequences[1:FRAMES_BEFORE_RECORD + 41])

    def test_automatic_starts_keep_their_moment(self):
        with open(os_path_sample()) as f:
            script = f.read()
        plain = self.run_host(script, sets={"svr_autorecord": 1}, name="auto")
        buffered = self.run_host(script, sets={"svr_autorecord": 1, "svr_prerecord": N}, name="auto-buffered")
        # The names begin with the time the game started, which may differ
        # by a second between the runs.
        def by_player(run):
            return {name[len("YYYY-MM-DD-HHMMSS"):]: name for name in run.demos()}

        self.assertTrue(plain.demos())
        self.assertEqual(sorted(by_player(buffered)), sorted(by_player(plain)))
        for key, name in by_player(plain).items():
            with self.subTest(demo=key):
                # The same game-state block and the same first message: the
                # start's own moment, not the buffer's.
                self.assertEqual(buffered.blocks(by_player(buffered)[key])[0][:2], plain.blocks(name)[0][:2])
        self.assertFalse([line for line in buffered.lines if "earlier" in line])

    def test_host_sends_the_same_but_for_the_keyframes_full_snapshots(self):
        buffered = self.run_host(MATCH, sets={"svr_prerecord": N}, name="with")
        alone = self.run_host(MATCH, preload=False, name="without")
        self.assertEqual(buffered.game_lines, alone.game_lines)
        self.assertEqual(len(buffered.transmit_lines), len(alone.transmit_lines))
        differing = [(a.split(), b.split()) for a, b in zip(buffered.transmit_lines, alone.transmit_lines) if a != b]
        self.assertTrue(differing)
        by_slot = {0: [], 1: []}
        for with_buffer, without in differing:
            self.assertEqual(with_buffer[:2], without[:2])
            self.assertEqual(wire.decode_message(bytes.fromhex(with_buffer[3]))["deltaNum"], 0)
            self.assertNotEqual(wire.decode_message(bytes.fromhex(without[3]))["deltaNum"], 0)
            by_slot[int(with_buffer[0])].append(int(with_buffer[1]))
        # A keyframe every K seconds for each client from the first frame on
        # (whose snapshot is full anyway, the first after the game state):
        # frame f's snapshot is message 1 + f. The start of the recording
        # forces none.
        keyframes = [1 + f for f in range(1 + K * 1000 // FRAME_MS, FRAMES_BEFORE_RECORD + 42, K * 1000 // FRAME_MS)]
        self.assertEqual(by_slot, {0: keyframes, 1: keyframes})

    def test_a_map_change_in_the_window_starts_the_demo_after_it(self):
        run = self.run_host(MAP_CHANGE, sets={"svr_prerecord": N})
        demos = run.demos()
        self.assertEqual(len(demos), 1)
        blocks, complete = run.blocks(demos[0])
        self.assertTrue(complete)
        sent = run.transmitted(1)
        # The game state the host sent at the map change, and the first
        # message after it.
        depot = [i for i, (_, data) in enumerate(sent) if wire.decode_message(data)["kind"] == "gamestate"][-1]
        sequences = [sequence for sequence, _ in sent]
        first = sequences.index(blocks[1][0])
        self.assertGreater(first, depot)
        self.assertEqual(blocks[1:], [(seq, data + bytes([harness.SVC_EOF])) for seq, data in sent[first:]])
        state = decoded(blocks[0][1])
        self.assertEqual(state["configstrings"], {5: "depot"})
        self.assertEqual(state["checksumFeed"], wire.decode_message(sent[depot][1])["checksumFeed"])
        # 300 frames after the map change: the demo goes back no further.
        self.assertRegex("\n".join(run.lines), r"Recording to .* \(from 15 s earlier\)")

    def test_zero_changes_nothing(self):
        # Set to 0 from the start, or turned off during the match: the start
        # is today's, the demo and the traffic as without the setting.
        off_during = MATCH.replace("clientcmd 1 hello", "clientcmd 1 hello\nset svr_prerecord 0")
        plain = self.run_host(MATCH, name="unset")
        for sets, script in (({"svr_prerecord": 0}, MATCH), ({"svr_prerecord": N}, off_during)):
            with self.subTest(sets=sets):
                run = self.run_host(script, sets=sets, name="zero")
                self.assertEqual(run.demo_bytes(run.demos()[0]), plain.demo_bytes(plain.demos()[0]))
                self.assertIn("Recording to %s" % run.demos()[0], run.lines)
                self.assertFalse([line for line in run.lines if "earlier" in line])
                with open(metadata_path(run, run.demos()[0])) as f:
                    self.assertNotIn("prerecord_ms", json.load(f))
                if sets["svr_prerecord"] == 0:
                    self.assertEqual(run.transmit_lines, plain.transmit_lines)

    def test_the_setting_is_capped_at_120_seconds(self):
        script = MATCH.replace("frame 500\n", "frame 400\nset svr_prerecord 400\nframe 100\n")
        run = self.run_host(script, sets={"svr_prerecord": N})
        capped = "svr_prerecord is at most 120 seconds: keeping 120."
        self.assertEqual(len([line for line in run.lines if line == capped]), 1)
        # The change empties the buffers: the new one has its first keyframe
        # since, so the demo begins no earlier than that.
        self.assertRegex("\n".join(run.lines), r"Recording to \S+ \(from 5 s earlier\)")

    def test_memory_refused_says_so_and_records_as_without_it(self):
        # 120 s need some 250 MB of address space; a server limited to 200 MB
        # cannot have them.
        wrapper = os.path.join(self.tmp, "limited-host")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\nulimit -v 200000\nexec %s \"$@\"\n" % harness.HOST)
        os.chmod(wrapper, 0o755)
        plain = self.run_host(MATCH, name="unset")
        run = self.run_host(MATCH, sets={"svr_prerecord": 120}, host=wrapper, name="limited")
        self.assertIn("Not keeping the last 120 s of the players: 252 MB of memory refused: Cannot allocate memory",
                      run.lines)
        self.assertEqual(run.demo_bytes(run.demos()[0]), plain.demo_bytes(plain.demos()[0]))
        self.assertEqual(run.transmit_lines, plain.transmit_lines)
        self.assertIn("Recording to %s" % run.demos()[0], run.lines)


if __name__ == "__main__":
    unittest.main()
