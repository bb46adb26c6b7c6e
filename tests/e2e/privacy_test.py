"""The privacy verbs on the test archive the real recorder made: prune
--strip-ip-older-than drops the addresses of older demos from their
metadata and from the index; forget removes every demo of a player (by
guid) with its metadata, or pseudonymises a player (by name) in place, and
find then finds nothing of him, from the files or the index."""
import json
import os
import sqlite3
import subprocess
import tempfile
import time
import unittest

import harness
import review_archive

DAY = 86400


def svrdemo(*args):
    return subprocess.run([harness.SVRDEMO] + list(args), capture_output=True, text=True)


class PrivacyTest(harness.HostTestCase):
    def setUp(self):
        super().setUp()
        home = tempfile.mkdtemp(dir=self.tmp, prefix="archive-")
        self.dir, _, self.expected = review_archive.make_archive(home)
        self.key = os.path.join(self.tmp, "pseudonym.key")
        with open(self.key, "w") as f:
            f.write("0123456789abcdef0123456789abcdef\n")
        r = svrdemo("index", self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)

    def meta(self, demo):
        with open(os.path.join(self.dir, review_archive_meta(demo))) as f:
            return json.load(f)

    def meta_bytes(self, demo):
        with open(os.path.join(self.dir, review_archive_meta(demo)), "rb") as f:
            return f.read()

    def index_text(self):
        """Every value the index holds, as one text."""
        db = sqlite3.connect(os.path.join(self.dir, ".svrdemo.sqlite"))
        try:
            values = []
            for (table,) in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'"):
                for row in db.execute("SELECT * FROM %s" % table):
                    values += [str(v) for v in row]
            return "\n".join(values)
        finally:
            db.close()

    def found(self, *args, index=True):
        r = svrdemo("find", "-0", *args, self.dir if index else self.dir + "/")
        self.assertEqual(r.returncode, 0, r.stderr)
        return sorted(os.path.basename(p) for p in r.stdout.split("\0") if p)

    def age(self, demo, days):
        for name in (demo, review_archive_meta(demo)):
            path = os.path.join(self.dir, name)
            then = time.time() - days * DAY
            os.utime(path, (then, then))

    def test_addresses_of_older_demos_are_stripped(self):
        old = ["harbor-00-Alice.dm_84", "harbor-01-Bob.dm_84"]
        for demo in old:
            self.age(demo, 40)
        self.assertIn("203.0.113.10", self.index_text())
        before = {d: self.meta_bytes(d) for d in self.expected}
        r = svrdemo("prune", "--strip-ip-older-than", "30d", self.dir)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("stripped the address from 2 metadata files", r.stdout)
        for demo in self.expected:
            meta = self.meta(demo)
            after = self.meta_bytes(demo)
            if demo in old:
                self.assertNotIn("ip", meta)
                # Only the field went.
                ip = ',\n  "ip": "%s"' % self.expected[demo].ip
                self.assertEqual(after, before[demo].replace(ip.encode(), b""))
            else:
                self.assertEqual(after, before[demo])
        text = self.index_text()
        self.assertNotIn("203.0.113.10", text)
        self.assertNotIn("203.0.113.11", text)
        self.assertIn("203.0.113.12", text)  # Carol's demo is not that old
        r = svrdemo("verify", self.dir)
        self.assertNotIn("metadata disagrees", r.stdout)

    def test_forget_a_guid_removes_every_demo_of_the_player(self):
        bob = review_archive.GUIDS["Bob"]
        self.assertEqual(self.found("--guid", bob), ["crash-01-Bob.dm_84", "harbor-01-Bob.dm_84"])
        dry = svrdemo("forget", "--guid", bob.lower(), "--dry-run", self.dir)
        self.assertEqual(dry.returncode, 0, dry.stderr)
        self.assertIn("would remove 2 demos of that player", dry.stdout)
        self.assertEqual(self.found("--guid", bob), ["crash-01-Bob.dm_84", "harbor-01-Bob.dm_84"])

        r = svrdemo("forget", "--guid", bob, self.dir)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        for demo in ("harbor-01-Bob.dm_84", "crash-01-Bob.dm_84"):
            self.assertIn("removed %s/%s (" % (self.dir, demo), r.stdout)
            self.assertIn("removed %s/%s.json\n" % (self.dir, demo), r.stdout)
            self.assertFalse(os.path.exists(os.path.join(self.dir, demo)))
            self.assertFalse(os.path.exists(os.path.join(self.dir, demo + ".json")))
        self.assertIn("still hold the game's own view", r.stdout)
        self.assertIn("updated the index of", r.stdout)
        self.assertEqual(self.found("--guid", bob), [])
        self.assertEqual(self.found("--guid", bob, index=False), [])
        self.assertNotIn(bob, self.index_text())
        # Everybody else's demos are there.
        left = harness.demo_names(self.dir)
        self.assertEqual(left, sorted(d for d in self.expected if "Bob" not in d))

    def test_forget_a_name_with_pseudonyms(self):
        alice = ["depot-00-Alice.dm_84.gz", "harbor-00-Alice.dm_84"]
        self.assertEqual(self.found("--name", "alice"), alice)
        r = svrdemo("forget", "--name", "^2ALICE", "--pseudonymise", "--key", self.key, self.dir)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("pseudonymised 2 demos of that player", r.stdout)
        metas = [self.meta(d) for d in alice]
        for meta in metas:
            self.assertRegex(meta["name"], r"^anon-[0-9a-f]{16}$")
            self.assertEqual(meta["clean_name"], meta["name"])
            self.assertRegex(meta["guid"], r"^[0-9a-f]{32}$")
            self.assertNotIn("Alice", json.dumps(meta["names"]))
        # Stable: one player, one pseudonym, in every demo.
        self.assertEqual(metas[0]["name"], metas[1]["name"])
        self.assertEqual(metas[0]["guid"], metas[1]["guid"])
        self.assertRegex(self.meta("harbor-00-Alice.dm_84")["ip"], r"^anon-[0-9a-f]{12}$")
        self.assertEqual(harness.demo_names(self.dir), sorted(self.expected))
        self.assertEqual(self.found("--name", "alice"), [])
        self.assertEqual(self.found("--guid", review_archive.GUIDS["Alice"]), [])
        self.assertEqual(self.found("--name", metas[0]["name"]), alice)
        self.assertNotIn(review_archive.GUIDS["Alice"], self.index_text())
        self.assertIn("file names", r.stdout)
        r = svrdemo("verify", self.dir)
        self.assertNotIn("metadata disagrees", r.stdout)
        # "al" is a part of a name, not the player: nothing happens.
        r = svrdemo("forget", "--name", "al", self.dir)
        self.assertIn("removed 0 demos of that player", r.stdout)
        self.assertEqual(harness.demo_names(self.dir), sorted(self.expected))

    def test_bad_arguments_change_nothing(self):
        for args in (["--guid", "x", "--name", "y"], [], ["--guid", "x"], ["--name", "^1"]):
            r = svrdemo("forget", *args, *([self.dir] if args != ["--guid", "x"] else []))
            self.assertEqual(r.returncode, 2, (args, r.stdout, r.stderr))
            self.assertTrue(r.stderr.startswith("svrdemo: "), r.stderr)
        r = svrdemo("forget", "--name", "alice", "--pseudonymise", "--key", os.path.join(self.tmp, "none"),
                    "--dry-run", self.dir)
        self.assertIn("would pseudonymise 2 demos", r.stdout)
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "none")))
        self.assertEqual(self.found("--name", "alice"), ["depot-00-Alice.dm_84.gz", "harbor-00-Alice.dm_84"])


def review_archive_meta(demo):
    return (demo[:-3] if demo.endswith(".gz") else demo) + ".json"


if __name__ == "__main__":
    unittest.main()
