"""The metadata files the real recorder writes beside its demos, read with
Python's JSON parser: each agrees with its demo as svrdemo reads it and with
what happened in the matches (renames, marks, how each recording ended), also
after a kill -9; on a file system that fills up, every file left is whole and
says nothing its demo contradicts."""
import json
import os
import re
import socket
import subprocess
import tempfile
import unittest

import harness
import review_archive

SAMPLE_UTC = "2026-12-21T06:30:12Z"


def read_metadata(path):
    """The parsed file; it must be ASCII and end in a newline."""
    with open(path, "rb") as f:
        data = f.read()
    data.decode("ascii")
    assert data.endswith(b"\n"), path
    return json.loads(data)


def raw(text):
    """The bytes a metadata text stands for (each code point one byte)."""
    return text.encode("latin-1")


def svrdemo_info(path):
    """svrdemo's figures of one demo (info --json)."""
    result = subprocess.run([harness.SVRDEMO, "info", "--json", path], capture_output=True, text=True)
    document = json.loads(result.stdout)
    if isinstance(document, dict):
        document = document.get("files", document.get("demos"))
    assert len(document) == 1, document
    return document[0]


def metadata_name(demo):
    return (demo[:-3] if demo.endswith(".gz") else demo) + ".json"


class ReviewArchive(harness.HostTestCase):
    def test_every_metadata_file_agrees_with_its_demo_and_with_the_match(self):
        home = tempfile.mkdtemp(dir=self.tmp, prefix="archive-")
        directory, consoles, expected = review_archive.make_archive(home)
        names = sorted(os.listdir(directory))
        demos = harness.demo_names(directory)
        self.assertEqual(demos, sorted(expected))
        # The pairs, and nothing else: no temporary file left, not even by the kill.
        self.assertEqual(names, sorted(demos + [metadata_name(d) for d in demos]))
        self.assertIn("Marked demo harbor-01-Bob.dm_84", consoles["harbor"])
        self.assertFalse([line for line in sum(consoles.values(), []) if "metadata" in line])

        for demo in demos:
            with self.subTest(demo=demo):
                want = expected[demo]
                meta = read_metadata(os.path.join(directory, metadata_name(demo)))
                info = svrdemo_info(os.path.join(directory, demo))
                self.assertEqual(meta["format_version"], 1)
                self.assertTrue(meta["recorder"].startswith("svr "))
                self.assertEqual(meta["file"], demo)
                self.assertEqual(meta["compression"], want.compression)
                self.assertEqual(info["compression"], want.compression)
                self.assertEqual(meta["slot"], want.slot)
                self.assertEqual(meta["name"], want.names[0])
                self.assertEqual(meta["guid"], want.guid)
                self.assertEqual(meta["map"], want.map)
                self.assertEqual(meta["game"], "etmain")
                self.assertEqual(meta.get("ip"), want.ip)
                self.assertEqual(meta["state"], want.state)
                self.assertEqual(meta["end_reason"], want.end_reason)
                self.assertIsNone(meta["error"])
                self.assertEqual([raw(n["name"]) for n in meta["names"]], [raw(n) for n in want.names])
                self.assertEqual(meta["names_dropped"], 0)
                self.assertEqual([m["text"] for m in meta["marks"]], want.marks)
                self.assertEqual(meta["marks_dropped"], 0)
                for entry in meta["names"]:
                    self.assertNotIn("^", entry["clean_name"])

                start = meta["start"]
                self.assertEqual(len(start["utc"]), len(SAMPLE_UTC))
                self.assertTrue(start["local"].startswith(start["utc"][:-1]))  # TZ=UTC
                times = [start["server_time"]] + [n["server_time"] for n in meta["names"][1:]] + \
                    [m["server_time"] for m in meta["marks"]]
                sequences = [n["sequence"] for n in meta["names"]] + [m["sequence"] for m in meta["marks"]]
                if want.state == "stopped":
                    # Ended: the figures are the demo's.
                    self.assertEqual(info["state"], "complete")
                    for field in ("message_blocks", "first_sequence", "last_sequence", "stream_bytes"):
                        self.assertEqual(meta[field], info[field], field)
                    self.assertGreaterEqual(meta["end"]["server_time"], max(times))
                    self.assertGreaterEqual(meta["end"]["utc"], start["utc"])
                    self.assertLessEqual(max(sequences), meta["last_sequence"] + 1)
                else:
                    # Killed: the file of the last write, which lags the demo;
                    # the renames and the mark before the kill are in it.
                    self.assertIsNone(meta["end"])
                    self.assertNotEqual(info["state"], "complete")
                    self.assertLessEqual(meta["message_blocks"], info["message_blocks"])
                    self.assertLessEqual(meta["stream_bytes"], info["stream_bytes"])
                self.assertEqual(times, sorted(times))


class RepairAfterKill(harness.HostTestCase):
    """svrdemo repair --in-place on the demos of a server killed with kill -9:
    the metadata files that said "recording" say "repaired" with the figures
    of the repaired demos, and every reader takes each pair as agreeing."""

    def test_repaired_demos_have_metadata_that_agrees(self):
        home = tempfile.mkdtemp(dir=self.tmp, prefix="killed-")
        review_archive.run_killed(home, review_archive.CRASH)
        directory = os.path.join(home, "etmain", "demos")
        demos = harness.demo_names(directory)
        self.assertTrue(demos)
        before = {d: read_metadata(os.path.join(directory, metadata_name(d))) for d in demos}
        for demo in demos:
            self.assertEqual(before[demo]["state"], "recording")
            self.assertNotEqual(svrdemo_info(os.path.join(directory, demo))["state"], "complete")

        result = subprocess.run([harness.SVRDEMO, "repair", "--in-place", "--min-age", "0s", directory],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("repaired %d demos;" % len(demos), result.stdout)
        self.assertEqual(sorted(os.listdir(directory)), sorted(demos + [metadata_name(d) for d in demos]))
        for demo in demos:
            with self.subTest(demo=demo):
                meta = read_metadata(os.path.join(directory, metadata_name(demo)))
                info = svrdemo_info(os.path.join(directory, demo))
                self.assertEqual(info["state"], "complete")
                self.assertEqual(info["metadata_mismatch"], [])
                self.assertEqual(meta["state"], "repaired")
                self.assertEqual(meta["repaired"]["by"], "svrdemo 0.9.0")
                for field in ("message_blocks", "first_sequence", "last_sequence", "stream_bytes"):
                    self.assertEqual(meta[field], info[field], field)
                    self.assertLessEqual(before[demo][field], meta[field], field)
                # Everything else as the recorder wrote it: no end, no reason.
                changed = {"state", "repaired", "message_blocks", "first_sequence", "last_sequence", "stream_bytes"}
                self.assertEqual({k: v for k, v in meta.items() if k not in changed},
                                 {k: v for k, v in before[demo].items() if k not in changed})
                self.assertIsNone(meta["end_reason"])
                self.assertIsNone(meta["end"])
        verify = subprocess.run([harness.SVRDEMO, "verify", directory], capture_output=True, text=True)
        self.assertEqual((verify.returncode, verify.stdout), (0, ""))


class FullDisk(harness.HostTestCase):
    """The demo directory on a small tmpfs that fills up during the match."""

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("mounting a tmpfs needs root")
        self.mounted = None

    def tearDown(self):
        if self.mounted:
            subprocess.run(["umount", self.mounted], capture_output=True)
        super().tearDown()

    def test_metadata_files_left_are_whole_and_true(self):
        home = tempfile.mkdtemp(dir=self.tmp, prefix="full-")
        directory = os.path.join(home, "etmain", "demos")
        os.makedirs(directory, mode=0o700)
        mount = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=96k,mode=0700", "tmpfs", directory],
                               capture_output=True, text=True)
        if mount.returncode != 0:
            self.skipTest("cannot mount a tmpfs here: " + mount.stderr.strip())
        self.mounted = directory
        script = ["set sv_maxclients 8", "set svr_autorecord 1", "set svr_demoname %p-%n", "init", "map harbor"]
        script += ["configstring %d \"%s\"" % (20 + i, ("item%d " % i) * 12) for i in range(40)]
        script += ["baseline %d eType=1 origin=%d,0,0" % (n, n * 10) for n in range(1, 60)]
        script += review_archive._players([(0, "Alice"), (1, "Bob"), (2, "Carol")])
        script += ["set gamestate 0"]
        for round_ in range(12):
            script += ["frame 20", "cmd mark all round %d" % round_, "rename 1 Bob%d" % round_]
        script += ["frame 20", "quit"]
        lines = review_archive.run_session(home, script)

        failed_metadata = [line for line in lines if line.startswith("Failed to write the metadata file ")]
        self.assertTrue(failed_metadata, "the file system never refused a metadata file")
        for line in failed_metadata:
            self.assertRegex(line, r"^Failed to write the metadata file \d\d-\w+\.dm_84\.json: "
                                   r"No space left on device$")
        names = os.listdir(directory)
        self.assertFalse([n for n in names if n.endswith(".tmp")], names)
        for name in names:
            if not name.endswith(".json"):
                continue
            with self.subTest(metadata=name):
                meta = read_metadata(os.path.join(directory, name))
                demo = os.path.join(directory, meta["file"])
                self.assertTrue(os.path.exists(demo), "a metadata file without its demo")
                info = svrdemo_info(demo)
                if meta["state"] == "stopped":
                    self.assertEqual(info["state"], "complete")
                    self.assertEqual(meta["message_blocks"], info["message_blocks"])
                elif meta["state"] == "failed":
                    self.assertEqual(meta["end_reason"], "write_failure")
                    self.assertEqual(meta["error"], "No space left on device")
                    self.assertNotEqual(info["state"], "complete")
                else:
                    # The last write that found room, from before the failure.
                    self.assertLessEqual(meta["message_blocks"], info["message_blocks"])
        # svrdemo agrees: no metadata file disagrees with its demo, and find
        # still finds the player.
        verify = subprocess.run([harness.SVRDEMO, "verify", directory], capture_output=True, text=True)
        self.assertNotIn("metadata", verify.stdout)
        found = subprocess.run([harness.SVRDEMO, "find", "-0", "--name", "bob", directory], capture_output=True,
                               text=True)
        self.assertEqual(found.returncode, 0, found.stderr)
        self.assertEqual([os.path.basename(p) for p in found.stdout.split("\0")[:-1]], ["01-Bob.dm_84"])


class ServerIdentity(harness.HostTestCase):
    """Two servers on one host differ by their port; svr_server names one."""

    SCRIPT = ("set sv_maxclients 2\ninit\nmap harbor\nset gamestate 0\n"
              "connect 0 Alice 0123456789ABCDEF0123456789ABCDEF 10.0.0.10\nbegin 0\nframe 10\nshutdown\nquit\n")

    def server_of(self, sets):
        run = self.run_host(self.SCRIPT, sets=dict({"svr_autorecord": 1, "svr_demoname": "d"}, **sets))
        return read_metadata(os.path.join(run.demo_dir(), "d.dm_84.json"))["server"]

    def test_host_name_and_port_unless_set(self):
        host = re.sub(r"[^A-Za-z0-9._-]", "_", socket.gethostname())[:57]
        self.assertEqual(self.server_of({}), host + "-27960")
        self.assertEqual(self.server_of({"net_port": 27961}), host + "-27961")
        self.assertEqual(self.server_of({"net_port": 27961, "svr_server": "eu-1"}), "eu-1")


if __name__ == "__main__":
    unittest.main()
