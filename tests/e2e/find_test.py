"""svrdemo find on an archive the real recorder made in the stand-in host
(renames, marks, a disconnect, an intermission, a game shutdown, gzip, a
kill -9): it answers the review questions of the README, and info, ls and
find describe each demo with the same JSON object."""
import json
import os
import subprocess
import tempfile
import unittest

import harness
import review_archive


def svrdemo(*args):
    result = subprocess.run([harness.SVRDEMO] + list(args), capture_output=True, env=dict(os.environ, TZ="UTC"))
    return result.returncode, result.stdout, result.stderr.decode("utf-8", "replace")


class FindOnARecordedArchive(harness.HostTestCase):
    @classmethod
    def setUpClass(cls):
        cls.base = tempfile.mkdtemp(prefix="svr-e2e-find-")
        cls.directory, cls.consoles, cls.expected = review_archive.make_archive(cls.base)

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["rm", "-rf", cls.base], check=False)

    def find(self, *filters):
        """The demo names find gives for the filters, in its order."""
        rc, out, err = svrdemo("find", "-0", *filters, self.directory)
        self.assertEqual(rc, 0, err)
        self.assertEqual(err, "")
        return [os.path.relpath(p.decode(), self.directory) for p in out.split(b"\0")[:-1]]

    def test_the_review_questions(self):
        e = self.expected
        harbor = sorted(d for d in e if e[d].map == "harbor")
        cases = [
            # The report: "Bob was aiming too well on harbor"; the game marked
            # his running demo. The next morning, whatever his name was then:
            (["--marked", "aim"], ["harbor-01-Bob.dm_84"]),
            (["--marked=reported", "--map", "harbor"], ["harbor-01-Bob.dm_84"]),
            (["--name", "bob", "--marked"], ["crash-01-Bob.dm_84", "harbor-01-Bob.dm_84"]),
            # Every name he used, colour codes removed, any case.
            (["--name", "BOBBY"], ["harbor-01-Bob.dm_84"]),
            (["--name", "^2b0b"], ["harbor-01-Bob.dm_84"]),
            (["--name", "^1Bobby"], ["harbor-01-Bob.dm_84"]),
            # His guid, whole or its last 8 characters, whatever his name.
            (["--guid", "b" * 32], ["crash-01-Bob.dm_84", "harbor-01-Bob.dm_84"]),
            (["--guid", "BBBBBBBB", "--map", "harbor"], ["crash-01-Bob.dm_84", "harbor-01-Bob.dm_84"]),
            # A name used only later in a recording.
            (["--name", "[afk]"], ["depot-00-Alice.dm_84.gz"]),
            (["--name", "fr4nk"], ["crash-00-Frank.dm_84"]),
            (["--name", "alice", "--map", "depot"], ["depot-00-Alice.dm_84.gz"]),
            (["--map", "HARBOR"], harbor),
            (["--slot", "3"], ["harbor-03-Dave.dm_84"]),
            (["--marked", "camping"], ["depot-01-Erin.dm_84.gz"]),
            (["--marked", "nobody wrote this"], []),
            (["--name", "mallory"], []),
            (["--since", "1h"], sorted(e)),
            (["--until", "1d"], []),
        ]
        for filters, want in cases:
            with self.subTest(filters=filters):
                self.assertEqual(sorted(self.find(*filters)), sorted(want))

        # "Who was on harbor when Bob was reported?": the moment of the mark.
        meta = self.metadata("harbor-01-Bob.dm_84")
        moment = [m for m in meta["marks"] if m["text"] == "reported for aim"][0]["utc"]
        found = self.find("--at", moment, "--map", "harbor")
        # Every harbor demo of that match covers it (the times are to the
        # second, so a later match in the same second may show too).
        self.assertTrue(set(found) >= {d for d in harbor if not d.startswith("crash")}, found)
        self.assertEqual(self.find("--at", moment, "--name", "bob", "--marked", "aim"), ["harbor-01-Bob.dm_84"])

    def metadata(self, demo):
        name = (demo[:-3] if demo.endswith(".gz") else demo) + ".json"
        with open(os.path.join(self.directory, name), encoding="ascii") as f:
            return json.load(f)

    def test_rows_json_and_the_one_object(self):
        rc, out, err = svrdemo("find", self.directory)
        self.assertEqual(rc, 0, err)
        text = out.decode("ascii")
        lines = text.splitlines()
        self.assertTrue(lines[0].startswith("START "), text)
        self.assertEqual(lines[-1].split(",")[0], "%d of %d demos" % (len(self.expected), len(self.expected)))
        rows = {line.split()[-1]: line for line in lines[1:-1]}
        bob = rows[os.path.join(self.directory, "harbor-01-Bob.dm_84")]
        # Player (and how many more names), last 8 of the guid, map, state, marks.
        self.assertEqual(bob.split()[3:7], ["Bob+2", "BBBBBBBB", "harbor", "stopped"], bob)
        self.assertEqual(bob.split()[-3:-1], ["2", "meta"], bob)
        # Its metadata says "recording", but the server that wrote it is gone
        # (no lock held): the demo is cut short.
        self.assertIn(" cut_short ", rows[os.path.join(self.directory, "crash-00-Frank.dm_84")])

        rc, out, err = svrdemo("find", "--json", self.directory)
        self.assertEqual(rc, 0, err)
        found = json.loads(out)
        self.assertEqual(found["totals"]["files"], len(self.expected))
        self.assertEqual(found["totals"]["searched"], len(self.expected))
        by_name = {o["relative"]: o for o in found["files"]}
        self.assertEqual(sorted(by_name), sorted(self.expected))
        starts = [o["metadata"]["start"]["utc"] for o in found["files"]]
        self.assertEqual(starts, sorted(starts, reverse=True))  # newest first
        for demo, o in by_name.items():
            with self.subTest(demo=demo):
                on_disk = self.metadata(demo)
                # The record as the file holds it, every field of it.
                self.assertEqual({k: o["metadata"][k] for k in on_disk}, on_disk)
                self.assertIsNone(o["metadata_error"])
                # find reads the metadata, not the demo; but where the metadata says
                # "recording", the demo and its lock tell what it is.
                if on_disk["state"] == "recording":
                    self.assertEqual(o["state"], "cut_short")
                else:
                    self.assertIsNone(o["state"])

        rc, out, _ = svrdemo("info", "--json", self.directory)
        info = {os.path.relpath(o["file"], self.directory): o for o in json.loads(out)}
        rc, out, _ = svrdemo("ls", "--json", self.directory)
        listed = {o["relative"]: o for o in json.loads(out)["files"]}
        for demo in self.expected:
            with self.subTest(demo=demo):
                self.assertEqual(set(info[demo]), set(by_name[demo]))
                self.assertEqual(set(listed[demo]), set(by_name[demo]))
                self.assertEqual(info[demo]["metadata"], by_name[demo]["metadata"])
                self.assertEqual(listed[demo]["metadata"], by_name[demo]["metadata"])
                # Every file the recorder wrote agrees with its demo, also the
                # ones a kill left "recording" behind it.
                self.assertEqual(info[demo]["metadata_mismatch"], [])
                self.assertEqual(listed[demo]["metadata_mismatch"], [])

    def test_info_verify_and_ls_show_the_metadata(self):
        rc, out, err = svrdemo("verify", self.directory)
        text = out.decode("ascii")
        self.assertEqual(rc, 1)  # the demos the kill cut short
        self.assertNotIn("metadata", text)
        bob = os.path.join(self.directory, "harbor-01-Bob.dm_84")
        rc, out, err = svrdemo("info", bob)
        text = out.decode("ascii")
        self.assertEqual(rc, 0, err)
        self.assertIn(bob + ': metadata: "stopped" ("intermission"), slot 1, player "Bob", guid "%s", address '
                      '"203.0.113.11", map "harbor", game "etmain", server "%s"\n'
                      % ("B" * 32, self.metadata("harbor-01-Bob.dm_84")["server"]), text)
        self.assertIn(bob + ': metadata: renamed "^1Bobby" at ', text)
        self.assertIn('): "reported for aim"\n', text)
        rc, out, err = svrdemo("ls", self.directory)
        row = [line for line in out.decode("ascii").splitlines() if line.endswith("/crash-00-Frank.dm_84")][0]
        frank = self.metadata("crash-00-Frank.dm_84")
        self.assertEqual(row.split()[-5:-1], ["Frank", "FFFFFFFF", "harbor", frank["server"]], row)


if __name__ == "__main__":
    unittest.main()
