"""The life of a game with automatic recording on, step by step: which
recordings start and stop at each event, and into which files."""
import unittest

import harness

# svr_autorecord 1, sv_maxclients 20, fs_game empty; a client plays in slot 0
# from the start and a second one joins in slot 3 during play.
TIMELINE = """
set sv_maxclients 20
init
echo == 1 game start
map harbor
configstring 0 "\\sv_hostname\\Timeline"
baseline 1 eType=1
echo == 2 connect 0
connect 0 Alpha 0123456789ABCDEF0123456789ABCDEF 10.0.0.1
echo == 3 warm-up
set gamestate 2
frame
echo == 4 begin 0 in warm-up
begin 0
echo == 5 countdown
set gamestate 1
frame
echo == 6 messages
frame 5
echo == 7 map restart
set gamestate 2
map_restart
echo == 8 warm-up then countdown
frame
set gamestate 1
frame
echo == 9 play
set gamestate 0
frame
echo == 10 slot 3 joins
connect 3 Delta 00000000000000000000000000000003 10.0.0.3
begin 3
frame 3
echo == 11 slot 3 leaves
disconnect 3
echo == 12 intermission
set gamestate 3
frame
echo == 13 exactly 5000 ms later
frame 100
echo == 14 the frame after
frame
echo == 15 next map
map depot
echo == 16 game start
configstring 0 "\\sv_hostname\\Timeline"
echo == 17 slot 0 back
frame
set gamestate 0
frame 2
echo == 18 server stops
shutdown
echo == end
"""


class Timeline(harness.HostTestCase):
    def test_recordings_start_and_stop_when_the_game_says(self):
        run = self.run_host(TIMELINE, sets={"svr_autorecord": 1, "svr_demoname": "%m-%p-%n"})
        steps = run.recorder_sections()
        first, joined, second = "harbor-00-Alpha.dm_84", "harbor-03-Delta.dm_84", "depot-00-Alpha.dm_84"
        expected = {
            "1 game start": [],
            "2 connect 0": [],
            "3 warm-up": [],
            "4 begin 0 in warm-up": [],
            "5 countdown": ["Recording to " + first],
            "6 messages": [],
            "7 map restart": [],
            "8 warm-up then countdown": [],
            "9 play": [],
            "10 slot 3 joins": ["Recording to " + joined],
            "11 slot 3 leaves": ["Stopped demo " + joined],
            "12 intermission": [],
            "13 exactly 5000 ms later": [],
            "14 the frame after": ["Stopped demo " + first],
            "15 next map": [],
            "16 game start": [],
            "17 slot 0 back": ["Recording to " + second],
            "18 server stops": ["Stopped demo " + second],
            "end": [],
        }
        self.assertEqual(steps, expected)
        self.assertEqual(run.demos(), sorted([first, joined, second]))

        # The restart kept slot 0 recording into one file, with no message
        # to it missing from the first full snapshot to the stop.
        blocks, complete = run.blocks(first)
        self.assertTrue(complete)
        sent = dict(run.transmitted(0))
        sequences = [seq for seq, _ in blocks[1:]]
        self.assertEqual(sequences, list(range(sequences[0], sequences[-1] + 1)))
        for seq, data in blocks[1:]:
            self.assertEqual(data, sent[seq] + bytes([harness.SVC_EOF]))
        for name in (joined, second):
            self.assertTrue(run.blocks(name)[1], name)

    def test_a_console_recording_is_stopped_by_the_same_events(self):
        script = """
set sv_maxclients 8
init
map harbor
connect 0 Alpha
connect 1 Bravo
connect 2 Charlie
begin 0
begin 1
begin 2
set gamestate 0
frame
cmd record 0
cmd record 1
cmd record 2
frame 2
echo == disconnect
disconnect 1
echo == intermission
set gamestate 3
frame 102
echo == record again and stop
set gamestate 0
frame
cmd record 0
cmd record 2
frame
echo == shutdown
shutdown
echo == end
"""
        run = self.run_host(script, sets={"svr_demoname": "%p", "svr_noprint": 0})
        self.assertEqual(run.recorder_sections(), {
            "disconnect": ["Stopped demo 01.dm_84"],
            "intermission": ["Stopped demo 00.dm_84", "Stopped demo 02.dm_84"],
            "record again and stop": ["Recording to 00(001).dm_84", "Recording to 02(001).dm_84"],
            # Stopped in ascending slot order.
            "shutdown": ["Stopped demo 00(001).dm_84", "Stopped demo 02(001).dm_84"],
            "end": [],
        })


class Intermission(harness.HostTestCase):
    def test_leaving_intermission_cancels_the_stop_and_reentering_restarts_the_clock(self):
        script = """
set sv_maxclients 4
init
map harbor
connect 0 Alpha
begin 0
set gamestate 0
frame
echo == first intermission, 4950 ms
set gamestate 3
frame 100
echo == back to play
set gamestate 0
frame
echo == second intermission, 5000 ms
set gamestate 3
frame 101
echo == one frame more
frame
echo == end
"""
        run = self.run_host(script, sets={"svr_autorecord": 1, "svr_demoname": "%p"})
        self.assertEqual(run.recorder_sections(), {
            "first intermission, 4950 ms": [],
            "back to play": [],
            "second intermission, 5000 ms": [],
            "one frame more": ["Stopped demo 00.dm_84"],
            "end": [],
        })


if __name__ == "__main__":
    unittest.main()
