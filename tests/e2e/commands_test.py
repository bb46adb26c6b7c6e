"""The console commands "record" and "stoprecord" as an operator uses them:
every refusal line, and the slot, name and `all` arguments as they are read."""
import unittest

import harness

SCRIPT = """
set sv_maxclients 20
init
map harbor
connect 0 Alpha
connect 1 Bravo
connect 2 Charlie
connect 3 Delta
connect 5 Echo
begin 0
begin 1
begin 2
begin 3
echo == before any game state
cmd record 0
echo == record without a slot before any game state
cmd record
set gamestate 0
frame
echo == no slot
cmd record
cmd stoprecord
echo == bad slots
cmd record -1
cmd record 20
cmd record 64
cmd record 5
cmd record 7
echo == abc is a name, never slot 0
cmd record abc
cmd stoprecord abc
cmd record alpha
echo == twice
cmd record 0
cmd record ALPHA
echo == 3x is a name, a second argument is ignored
cmd record 3x
cmd record 3
cmd record 1 2
echo == several names contain it
cmd record ha
cmd stoprecord ha
echo == stop a slot that is not recording
cmd stoprecord 2
echo == intermission
set gamestate 3
frame
cmd record
cmd record 2
echo == stop in intermission
cmd stoprecord 1
cmd stoprecord 1
cmd stoprecord delta
echo == all
set gamestate 0
frame
cmd record all
cmd record all
cmd stoprecord all
cmd stoprecord all
echo == end
"""


class ConsoleCommands(harness.HostTestCase):
    def test_every_answer_of_the_two_commands(self):
        run = self.run_host(SCRIPT, sets={"svr_demoname": "%p-%n"})
        self.assertEqual(run.sections(), {
            "before any game state": ["Game is not running."],
            "record without a slot before any game state": ["Game is not running."],
            "no slot": ["Usage: record <slot|name|all>", "Usage: stoprecord <slot|name|all>"],
            "bad slots": [
                "Client -1 is not active.",
                "Client 20 is not active.",   # sv_maxclients is 20
                "Client 64 is not active.",
                "Client 5 is not active.",    # connected, not yet in the game
                "Client 7 is not active.",    # nobody there
            ],
            "abc is a name, never slot 0": ['No active player matches "abc".', 'No active player matches "abc".',
                                            "Recording to 00-Alpha.dm_84"],
            "twice": ["Already recording.", "Already recording."],
            "3x is a name, a second argument is ignored": ['No active player matches "3x".',
                                                           "Recording to 03-Delta.dm_84",
                                                           "Recording to 01-Bravo.dm_84"],
            "several names contain it": ['Several players match "ha": 0 Alpha, 2 Charlie; give the slot.'] * 2,
            "stop a slot that is not recording": ["Not recording a demo."],
            "intermission": ["Game is not running.", "Game is not running."],
            "stop in intermission": ["Stopped demo 01-Bravo.dm_84", "Not recording a demo.",
                                     "Stopped demo 03-Delta.dm_84"],
            # Alpha records on; slot 5 (Echo) never entered the game.
            "all": ["Recording to 01-Bravo(001).dm_84", "Recording to 02-Charlie.dm_84",
                    "Recording to 03-Delta(001).dm_84", "No active player left to record.",
                    "Stopped demo 00-Alpha.dm_84", "Stopped demo 01-Bravo(001).dm_84",
                    "Stopped demo 02-Charlie.dm_84", "Stopped demo 03-Delta(001).dm_84",
                    "Not recording a demo."],
            "end": ["Server shutdown"],
        })
        self.assertEqual(run.demos(), ["00-Alpha.dm_84", "01-Bravo(001).dm_84", "01-Bravo.dm_84",
                                       "02-Charlie.dm_84", "03-Delta(001).dm_84", "03-Delta.dm_84"])
        for name in run.demos():
            self.assertTrue(run.blocks(name)[1], name)

    def test_before_the_first_map_no_client_is_active(self):
        # The host has no client array until its first map start, and takes
        # a new player limit only at a map start.
        script = """
set sv_maxclients 70
init
echo == before the first map
cmd stoprecord 50
cmd stoprecord 3
cmd record 3
set gamestate 0
cmd record 50
cmd record 0
cmd status
map harbor
connect 50 Alice
begin 50
frame
echo == first map
cmd record 50
set sv_maxclients 10
cmd stoprecord 50
cmd record 50
map depot
echo == next map: 10 slots
cmd record 50
cmd stoprecord 50
echo == end
"""
        run = self.run_host(script, sets={"svr_demoname": "%p-%n"})
        sections = run.sections()
        self.assertEqual(sections["before the first map"], [
            "Client 50 is not active.", "Client 3 is not active.", "Game is not running.",
            "Client 50 is not active.", "Client 0 is not active.", "map: nomap", "num state name address",
            "Server: harbor"])
        self.assertEqual(run.recorder_sections()["first map"], ["Recording to 50-Alice.dm_84",
                                                                 "Stopped demo 50-Alice.dm_84",
                                                                 "Recording to 50-Alice(001).dm_84",
                                                                 "Stopped demo 50-Alice(001).dm_84"])
        self.assertIn("sv_maxclients will be changed upon restarting.", sections["first map"])
        self.assertEqual(sections["next map: 10 slots"], ["Client 50 is not active.", "Client 50 is not active."])
        self.assertEqual(run.demos(), ["50-Alice(001).dm_84", "50-Alice.dm_84"])

    def test_without_the_recorder_the_commands_are_unknown(self):
        run = self.run_host("init\nmap harbor\nset gamestate 0\ncmd record 0\ncmd stoprecord 0\n", preload=False)
        self.assertIn('Unknown command "record"', run.lines)
        self.assertIn('Unknown command "stoprecord"', run.lines)


if __name__ == "__main__":
    unittest.main()
