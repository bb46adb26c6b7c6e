"""Players' reports (svr_reportcmd) through the real path: a client sends
the command, the stand-in host splits it as a server does and calls the game
module, the recorder starts recording the named player (from the buffer when
svr_prerecord is on) and marks the demo; the game module still gets the
command, word for word. The limits, several matches and hostile text."""
import json
import os
import re
import subprocess
import unittest

import harness

ALICE_GUID = "0123456789ABCDEF0123456789ABCDEF"
BOB_GUID = "FEDCBA9876543210FEDCBA9876543210"

PLAYERS = """
set sv_maxclients 20
init
map harbor
connect 0 Alice %s 10.0.0.1
connect 1 Bob %s 10.0.0.2
connect 2 "Bob the Builder" 22222222222222222222222222222222 10.0.0.3
connect 3 Carol - 10.0.0.4
begin 0
begin 1
begin 2
begin 3
set gamestate 0
frame 400
""" % (ALICE_GUID, BOB_GUID)

FRAMES_A_MINUTE = 60000 // 50


def words_of(line):
    """The words of a command-log line as bytes."""
    return [w.encode("latin-1") for w in json.loads(line)["words"]]


class ReportRun:
    def __init__(self, home, result):
        self.home = home
        self.result = result
        self.lines = result.stdout.splitlines()
        self.reports = [line for line in self.lines if line.startswith("Report by ")]
        with open(os.path.join(home, "commands.log")) as f:
            self.commands = [json.loads(line) for line in f]
        self.directory = os.path.join(home, "etmain", "demos")
        self.demos = harness.demo_names(self.directory) if os.path.isdir(self.directory) else []

    def meta(self, demo):
        with open(os.path.join(self.directory, demo + ".json"), "rb") as f:
            data = f.read()
        data.decode("ascii")
        return json.loads(data)

    def demo_of(self, player):
        found = [d for d in self.demos if d.endswith("-%s.dm_84" % player)]
        assert len(found) == 1, (player, self.demos)
        return found[0]


class ReportTest(harness.HostTestCase):
    def report_run(self, script, sets=None):
        home = os.path.join(self.tmp, "run-%d" % len(os.listdir(self.tmp)))
        os.mkdir(home)
        command = harness.host_command(home, dict({"svr_reportcmd": "report", "svr_demoname": "%m-%p-%n"},
                                                  **(sets or {})))
        command[1:1] = ["--command-log", os.path.join(home, "commands.log")]
        result = subprocess.run(command, input=script, env=harness.host_environment(harness.LIB),
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stdout[-2000:] + result.stderr)
        return ReportRun(home, result)

    def test_a_report_records_the_named_player_and_marks_the_demo(self):
        # (case, the report command, settings, player recorded, mark, buffered)
        cases = [
            ("by name, buffer on", "report Bob wall hack", {"svr_prerecord": 30}, "Bob",
             "report by Alice (%s): wall hack" % ALICE_GUID, True),
            ("by name, buffer off", "report Bob wall hack", {}, "Bob",
             "report by Alice (%s): wall hack" % ALICE_GUID, False),
            ("by slot", "report 1 aimbot", {}, "Bob", "report by Alice (%s): aimbot" % ALICE_GUID, False),
            ("a quoted name and reason", 'report "bob the builder" "spawn  killing"', {}, "Bob_the_Builder",
             "report by Alice (%s): spawn  killing" % ALICE_GUID, False),
            ("the only name containing it", "REPORT caro", {}, "Carol", "report by Alice (%s)" % ALICE_GUID, False),
        ]
        for case, command, sets, player, mark, buffered in cases:
            with self.subTest(case=case):
                run = self.report_run(PLAYERS + "clientcmd 0 %s\nframe 20\n" % command, sets)
                demo = run.demo_of(player)
                self.assertEqual(run.demos, [demo])
                meta = run.meta(demo)
                self.assertEqual([m["text"] for m in meta["marks"]], [mark])
                self.assertEqual(run.reports, ["Report by Alice: marked demo %s" % demo])
                self.assertEqual("prerecord_ms" in meta, buffered)
                if buffered:
                    self.assertTrue([line for line in run.lines if re.fullmatch(
                        r"Recording to %s \(from \d+ s earlier\)" % re.escape(demo), line)], run.lines)
                self.assertNotIn("reports_ignored", meta)
                # The game module got the command unchanged.
                self.assertEqual(len(run.commands), 1)
                self.assertEqual(run.commands[0]["slot"], 0)

    def test_the_game_module_gets_the_words_as_the_server_splits_them(self):
        run = self.report_run(PLAYERS + 'clientcmd 3 report "Bob the Builder" a"b c"d  // not sent on\n'
                              "clientcmd 3 say\x01one\ttwo /*x*/three\nframe 2\n")
        self.assertEqual([c["words"] for c in run.commands],
                         [["report", "Bob the Builder", "a", "b c", "d"], ["say", "one", "two", "three"]])
        meta = run.meta(run.demo_of("Bob_the_Builder"))
        self.assertEqual([m["text"] for m in meta["marks"]], ["report by Carol (): a b c d"])

    def test_nothing_is_recorded_without_one_player(self):
        cases = [
            ("several names contain it", "report bo cheat",
             'Report by Alice: several players match "bo"; nothing recorded.'),
            ("no name contains it", "report Zed", 'Report by Alice: no active player matches "Zed".'),
            ("no such slot", "report 9", 'Report by Alice: no active player matches "9".'),
            ("all is no player", "report all", 'Report by Alice: no active player matches "all".'),
        ]
        for case, command, line in cases:
            with self.subTest(case=case):
                run = self.report_run(PLAYERS + "clientcmd 0 %s\nframe 20\n" % command)
                self.assertEqual(run.demos, [])
                self.assertEqual(run.reports, [line])
                self.assertEqual(len(run.commands), 1)
        with self.subTest(case="not the report command"):
            run = self.report_run(PLAYERS + "clientcmd 0 say report Bob\nclientcmd 0 reports Bob\nframe 20\n")
            self.assertEqual((run.demos, run.reports, len(run.commands)), ([], [], 2))
        with self.subTest(case="the setting off"):
            run = self.report_run(PLAYERS + "clientcmd 0 report Bob\nframe 20\n", {"svr_reportcmd": ""})
            self.assertEqual((run.demos, run.reports), ([], []))
            self.assertEqual(run.commands[0]["words"], ["report", "Bob"])
        with self.subTest(case="the game not running"):
            run = self.report_run(PLAYERS + "set gamestate 3\nframe 2\nclientcmd 0 report Bob\nframe 20\n")
            self.assertEqual(run.demos, [])
            self.assertEqual(run.reports, ["Report by Alice: the game is not running; nothing recorded."])

    def test_the_limits(self):
        script = PLAYERS + "\n".join([
            "clientcmd 0 report Bob first",  # counted: starts Bob's demo
            "frame 20",
            "clientcmd 0 report Bob again",  # within 60 s: counted in Bob's metadata only
            "clientcmd 0 report Carol too",  # within 60 s, Carol not recorded: nothing
            "frame 20",
            "clientcmd 3 report Bob second reporter",  # another reporter: a second mark
            "frame %d" % FRAMES_A_MINUTE,
            "clientcmd 0 report Carol later",  # 60 s on: counted
            "frame 20",
            "cmd stoprecord 1",
            "frame %d" % FRAMES_A_MINUTE,
            "clientcmd 3 report Bob once more",  # Bob was recorded on a report: not again
            "frame 20",
            "echo == next map",
            "map depot",
            "frame 10",
            "clientcmd 3 report Bob new map",  # a new game: recorded again
            "frame 20",
        ]) + "\n"
        run = self.report_run(script)
        bob = "harbor-01-Bob.dm_84"
        self.assertEqual(run.demos, ["depot-01-Bob.dm_84", bob, "harbor-03-Carol.dm_84"])
        self.assertEqual([m["text"] for m in run.meta(bob)["marks"]],
                         ["report by Alice (%s): first" % ALICE_GUID, "report by Carol (): second reporter"])
        self.assertEqual(run.meta(bob)["reports_ignored"], 1)
        self.assertEqual([m["text"] for m in run.meta("harbor-03-Carol.dm_84")["marks"]],
                         ["report by Alice (%s): later" % ALICE_GUID])
        self.assertEqual([m["text"] for m in run.meta("depot-01-Bob.dm_84")["marks"]],
                         ["report by Carol (): new map"])
        self.assertEqual(run.reports, [
            "Report by Alice: marked demo " + bob,
            "Report by Carol: marked demo " + bob,
            "Report by Alice: marked demo harbor-03-Carol.dm_84",
            "Report by Carol: slot 1 was recorded on a report in this game already.",
            "Report by Carol: marked demo depot-01-Bob.dm_84",
        ])
        self.assertEqual(len(run.commands), 7)

    def test_hostile_text_is_handled_as_names_are(self):
        reason = '^1wall "hack"\x02\\ %s%n ' + "x" * 1000
        script = PLAYERS.replace("connect 3 Carol -", "connect 3 ^1Ca^7r\x01ol ^3GU\x02ID") + \
            "clientcmd 3 report ^2B^7ob %s\nframe 20\n" % reason
        run = self.report_run(script)
        meta = run.meta(run.demo_of("Bob"))
        [mark] = [m["text"] for m in meta["marks"]]
        self.assertTrue(mark.startswith('report by Carol (GUID): wall hack \\ %s%n xxx'), mark)
        self.assertEqual(len(mark), 127)
        self.assertTrue(re.fullmatch(r"[\x20-\x7e]*", mark), mark)
        self.assertEqual(run.reports, ["Report by Carol: marked demo " + run.demo_of("Bob")])
        # The words reached the game module as the host split them: the
        # client's text cut at 1023 bytes, as a server keeps a command.
        [command] = run.commands
        self.assertEqual(command["words"][:3], ["report", "^2B^7ob", "^1wall"])
        self.assertEqual(len(" ".join(command["words"])), 1023 - 2)  # less the quotes of "hack"


if __name__ == "__main__":
    unittest.main()
