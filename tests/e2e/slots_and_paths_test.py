"""A full 64-slot server recorded at once, a slot beyond the recorder's 64,
and demo directories that cannot be used."""
import os
import unittest

import harness


def server_with_clients(count, maxclients):
    lines = ["set sv_maxclients %d" % maxclients, "init", "map harbor", "baseline 1 eType=1"]
    lines += ["connect %d P%d" % (slot, slot) for slot in range(count)]
    lines += ["begin %d" % slot for slot in range(count)]
    return "\n".join(lines) + "\n"


class Slots(harness.HostTestCase):
    def test_every_slot_of_a_64_client_server_at_once_and_none_beyond(self):
        script = server_with_clients(65, 70) + """
set gamestate 0
frame 3
echo == record slot 64
cmd record 64
echo == frames
frame 5
echo == end
"""
        run = self.run_host(script, sets={"svr_autorecord": 1, "svr_demoname": "%p"})
        expected = ["%02d.dm_84" % slot for slot in range(64)]
        self.assertEqual(run.demos(), expected)
        started = [line for line in run.lines if line.startswith("Recording to ")]
        self.assertEqual(started, ["Recording to " + name for name in expected])
        stopped = [line for line in run.lines if line.startswith("Stopped demo ")]
        self.assertEqual(stopped, ["Stopped demo " + name for name in expected])  # ascending slots
        self.assertEqual(run.sections()["record slot 64"], ["Client 64 is not active."])
        # Slot 64 went on getting its messages, and no demo holds them.
        self.assertEqual(len(run.transmitted(64)), 1 + 3 + 5)
        for slot in (0, 31, 63):
            blocks, complete = run.blocks("%02d.dm_84" % slot)
            self.assertTrue(complete)
            sent = run.transmitted(slot)
            self.assertEqual(blocks[1:], [(seq, data + bytes([harness.SVC_EOF])) for seq, data in sent[1:]])


class DemoDirectory(harness.HostTestCase):
    def test_a_home_path_too_long_for_the_demo_directory_refuses_every_start(self):
        home = "/tmp/" + "h" * 300
        script = """
init
map harbor
connect 0 Alpha
connect 1 Bravo
echo == begin
begin 0
begin 1
echo == play
set gamestate 0
frame
echo == console
cmd record 0
echo == end
"""
        run = self.run_host(script, sets={"fs_homepath": home, "svr_autorecord": 1})
        refusal = "Not recording: the demo directory does not fit into 255 characters."
        self.assertIn("SVR_SCatF: Buffer overflow.", run.lines)
        self.assertEqual(run.sections(), {
            "begin": [],  # warm-up has not started: no start tried
            "play": [refusal, refusal],  # start all tries both slots
            "console": [refusal],
            "end": ["Server shutdown"],
        })
        self.assertFalse(os.path.exists(home[:250]))

    def test_a_missing_home_names_the_full_demo_path(self):
        home = os.path.join(self.tmp, "missing")
        script = "init\nmap harbor\nconnect 0 Alpha\nbegin 0\nset gamestate 0\ncmd record 0\n"
        run = self.run_host(script, sets={"fs_homepath": home, "svr_demoname": "%p"})
        self.assertIn("Failed to create %s/etmain/demos/00.dm_84: No such file or directory" % home, run.lines)
        self.assertFalse(os.path.exists(home))


if __name__ == "__main__":
    unittest.main()
