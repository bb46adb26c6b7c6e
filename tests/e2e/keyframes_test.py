"""Keyframes of a recording (svr_keyframes): every K seconds a full snapshot
in the demo and, in the side file X.dm_84.keys, what a demo starting there
needs. A demo cut at a keyframe (its game state, then the demo's bytes from
the keyframe's block on) is the demo a `record` at that moment writes, in a
second run of the same match; plain and gzip; a demo cut short by a kill
keeps the keyframes written before it."""
import json
import os
import signal
import struct
import unittest
import zlib

import harness
from harness import wire

K = 5  # seconds
FRAMES_PER_KEYFRAME = K * 1000 // 50

SETUP = """
set sv_maxclients 4
init
map harbor
configstring 5 "harbor"
baseline 1 eType=1 modelindex=20
baseline 2 eType=2
baseline 3 eType=1
connect 0 Alice 0123456789ABCDEF0123456789ABCDEF 10.0.0.1
begin 0
ack 0 lag 3
set gamestate 0
frame 20
"""
# The recording, from frame 21: keyframes 100 frames apart; the game state
# changes between the second and the third.
MATCH = SETUP + """cmd record 0
frame 250
configstring 7 "changed"
frame 200
cmd stoprecord 0
quit
"""
RECORD_FRAME = 21  # the frame of the demo's first block


def match_recording_from(frames):
    """MATCH with its `record` given `frames` frames later."""
    events = sorted([(0 + frames, "cmd record 0\n"), (250, 'configstring 7 "changed"\n')])
    script, at = SETUP, 0
    for when, text in events:
        if when > at:
            script += "frame %d\n" % (when - at)
            at = when
        script += text
    return script + "frame %d\ncmd stoprecord 0\nquit\n" % (450 - at)

STATE_SAME, STATE_IN_DEMO = 0, -1
ENTRY = struct.Struct("<4sIIiiQiiI")


def read_side_file(path):
    """The entries of a side file (plain, or gzip members), as dicts; a torn
    last entry is left out."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:2] == b"\x1f\x8b":
        out, rest = b"", data
        while rest:
            d = zlib.decompressobj(31)
            try:
                out += d.decompress(rest)
            except zlib.error:
                break
            if not d.eof:
                break
            rest = d.unused_data
        data = out
    entries, offset = [], 0
    while offset + ENTRY.size + 4 <= len(data):
        magic, version, size, time, sequence, position, state_sequence, state_length, state_crc = \
            ENTRY.unpack_from(data, offset)
        if magic != b"SVRK" or version != 1 or offset + size > len(data):
            break
        (crc,) = struct.unpack_from("<I", data, offset + size - 4)
        if zlib.crc32(data[offset:offset + size - 4]) != crc:
            break
        state = data[offset + ENTRY.size:offset + size - 4]
        entries.append({"time": time, "sequence": sequence, "position": position, "state_sequence": state_sequence,
                        "state_length": state_length, "state_crc": state_crc, "state": state})
        offset += size
    return entries


def side_file(run, demo):
    return os.path.join(run.demo_dir(), demo.split(".dm_84")[0] + ".dm_84.keys")


def clip(demo_bytes, entries, index):
    """The demo cut at keyframe `index`: its game-state block (resolved
    through the entries before it), then the demo's bytes from its block."""
    state = None
    for entry in entries[:index + 1]:
        if entry["state_length"] == STATE_IN_DEMO:
            sequence, length = struct.unpack_from("<ii", demo_bytes, 0)
            state = (sequence, demo_bytes[8:8 + length])
        elif entry["state_length"] > 0:
            state = (entry["state_sequence"], entry["state"])
    sequence, data = state
    return struct.pack("<ii", sequence, len(data)) + data + demo_bytes[entries[index]["position"]:]


class Keyframes(harness.HostTestCase):
    def demo(self, run):
        demos = run.demos()
        self.assertEqual(len(demos), 1)
        return demos[0]

    def test_keyframes_and_the_side_file_plain_and_gzip(self):
        runs = {}
        for kind, sets in (("plain", {}), ("gzip", {"svr_compress": 1})):
            run = self.run_host(MATCH, sets=dict(sets, svr_keyframes=K), name=kind)
            demo = self.demo(run)
            data = run.demo_bytes(demo)
            entries = read_side_file(side_file(run, demo))
            runs[kind] = (data, entries)
            with self.subTest(kind=kind):
                blocks, complete = harness.parse_blocks(data)
                self.assertTrue(complete)
                by_position, offset = {}, 0
                for sequence, block in blocks:
                    by_position[offset] = (sequence, block)
                    offset += 8 + len(block)
                # The demo's start, then one keyframe every K seconds.
                self.assertEqual(entries[0]["state_length"], STATE_IN_DEMO)
                self.assertEqual(entries[0]["position"], 8 + len(blocks[0][1]))
                self.assertEqual(len(entries), 1 + 450 // FRAMES_PER_KEYFRAME)
                times = [entry["time"] for entry in entries]
                self.assertEqual([b - a for a, b in zip(times, times[1:])], [K * 1000] * (len(times) - 1))
                for entry in entries:
                    sequence, block = by_position[entry["position"]]
                    message = wire.decode_message(block, with_eof=True)
                    self.assertEqual((sequence, message["deltaNum"], message["serverTime"]),
                                     (entry["sequence"], 0, entry["time"]))
                # A game state stored only when it differs: the third, after
                # the change of configuration string 7.
                self.assertEqual([entry["state_length"] > 0 for entry in entries],
                                 [False, False, False, True, False])
                stored = entries[3]
                state = wire.decode_message(stored["state"], with_eof=True)
                self.assertEqual(state["configstrings"], {5: "harbor", 7: "changed"})
                self.assertEqual(stored["state_sequence"], state["reliableSequence"] - 1)
                self.assertEqual(stored["state_crc"], zlib.crc32(stored["state"]))
                # The late acknowledgements never make a snapshot after a
                # keyframe a delta against a message before it.
                starts = [entry["sequence"] for entry in entries]
                for sequence, block in blocks[1:]:
                    message = wire.decode_message(block, with_eof=True)
                    floor = max(s for s in starts if s <= sequence)
                    if message["deltaNum"]:
                        self.assertGreaterEqual(sequence - message["deltaNum"], floor)
                # The metadata file lists them.
                with open(os.path.join(run.demo_dir(), demo.split(".dm_84")[0] + ".dm_84.json")) as f:
                    meta = json.load(f)
                self.assertEqual(meta["keyframes"], [{"server_time": e["time"], "sequence": e["sequence"]}
                                                     for e in entries])
                self.assertEqual(meta["keyframes_dropped"], 0)
        self.assertEqual(runs["plain"], runs["gzip"])

    def test_a_demo_from_the_buffer_starts_its_keyframes_at_its_first_block(self):
        # Two players' buffered 40 s and more, written over the frames after
        # the command; the recordings' own keyframes follow.
        script = SETUP.replace("begin 0\n", "begin 0\nconnect 1 Bob 00000000000000000000000000000001 10.0.0.2\n"
                               "begin 1\n") + "frame 800\ncmd record all\nframe 300\ncmd stoprecord all\nquit\n"
        for kind, sets in (("plain", {}), ("gzip", {"svr_compress": 1})):
            run = self.run_host(script, sets=dict(sets, svr_keyframes=K, svr_prerecord=30), name="buffer-" + kind)
            demos = run.demos()
            self.assertEqual(len(demos), 2)
            for demo in demos:
                with self.subTest(kind=kind, demo=demo):
                    blocks, complete = harness.parse_blocks(run.demo_bytes(demo))
                    self.assertTrue(complete)
                    entries = read_side_file(side_file(run, demo))
                    with open(os.path.join(run.demo_dir(), demo.split(".dm_84")[0] + ".dm_84.json")) as f:
                        meta = json.load(f)
                    self.assertGreater(meta["prerecord_ms"], 30000)
                    # The start: the first message block, at the real start's
                    # time, then every K seconds of it.
                    self.assertEqual(entries[0]["state_length"], STATE_IN_DEMO)
                    self.assertEqual((entries[0]["position"], entries[0]["sequence"], entries[0]["time"]),
                                     (8 + len(blocks[0][1]), blocks[1][0], meta["start"]["server_time"]))
                    by_position, offset = {}, 0
                    for sequence, block in blocks:
                        by_position[offset] = (sequence, block)
                        offset += 8 + len(block)
                    for entry in entries:
                        sequence, block = by_position[entry["position"]]
                        message = wire.decode_message(block, with_eof=True)
                        self.assertEqual((sequence, message["deltaNum"], message["serverTime"]),
                                         (entry["sequence"], 0, entry["time"]))
                    # The buffer's keyframes in the buffered part (every 10 s
                    # with svr_prerecord 30) are the demo's too.
                    command = meta["start"]["server_time"] + meta["prerecord_ms"]
                    buffered = [e["time"] for e in entries if e["time"] < command]
                    self.assertGreaterEqual(len(buffered), 3)
                    self.assertEqual([b - a for a, b in zip(buffered, buffered[1:])], [10000] * (len(buffered) - 1))
                    self.assertGreater(len(entries), len(buffered))
                    self.assertEqual(meta["keyframes"], [{"server_time": e["time"], "sequence": e["sequence"]}
                                                         for e in entries])

    def test_a_demo_cut_at_a_keyframe_is_the_demo_a_record_there_writes(self):
        run = self.run_host(MATCH, sets={"svr_keyframes": K}, name="whole")
        demo = self.demo(run)
        data = run.demo_bytes(demo)
        entries = read_side_file(side_file(run, demo))
        first_time = entries[0]["time"]
        for index in (1, 3):
            with self.subTest(keyframe=index):
                # The same match with the `record` given just before the
                # keyframe's frame, stopped where the first run stopped.
                frame = RECORD_FRAME + (entries[index]["time"] - first_time) // 50
                second = self.run_host(match_recording_from(frame - RECORD_FRAME), sets={"svr_keyframes": K},
                                       name="at-%d" % index)
                self.assertEqual(clip(data, entries, index), second.demo_bytes(self.demo(second)))

    def test_a_killed_server_leaves_the_keyframes_written_before(self):
        home = os.path.join(self.tmp, "killed")
        os.mkdir(home)
        sets = {"fs_homepath": home, "svr_keyframes": K, "svr_compress": 1}
        with harness.running_host(home=home, sets=sets) as process:
            harness.run_to_mark(process, SETUP + "cmd record 0\nframe 330\necho == killed\n", "== killed")
            process.send_signal(signal.SIGKILL)
        directory = os.path.join(home, "etmain", "demos")
        demo = harness.demo_names(directory)[0]
        entries = read_side_file(os.path.join(directory, demo.split(".dm_84")[0] + ".dm_84.keys"))
        self.assertEqual(len(entries), 1 + 330 // FRAMES_PER_KEYFRAME)
        # The demo holds what reached the kernel: a cut-short gzip stream.
        with open(os.path.join(directory, demo), "rb") as f:
            raw = f.read()
        data = zlib.decompressobj(31).decompress(raw)
        usable = [e for e in entries if e["position"] + 8 <= len(data)]
        self.assertTrue(usable)
        for entry in usable:
            sequence, = struct.unpack_from("<i", data, entry["position"])
            self.assertEqual(sequence, entry["sequence"])

    def test_zero_writes_no_side_file_and_forces_nothing(self):
        run = self.run_host(MATCH, sets={"svr_keyframes": 0}, name="off")
        alone = self.run_host(MATCH, preload=False, name="without")
        demo = self.demo(run)
        self.assertFalse(os.path.exists(side_file(run, demo)))
        with open(os.path.join(run.demo_dir(), demo.split(".dm_84")[0] + ".dm_84.json")) as f:
            self.assertNotIn("keyframes", json.load(f))
        # The traffic differs only by the start's full snapshots.
        differing = [a for a, b in zip(run.transmit_lines, alone.transmit_lines) if a != b]
        self.assertEqual(len(differing), 4)


if __name__ == "__main__":
    unittest.main()
