"""The archive job into object storage, for real: demos recorded by the
stand-in host with the library, the job (examples/svrdemo-archive.sh with
BUCKET) sending them with rclone to a bucket of a single-node Ceph cluster
with the RADOS Gateway on loopback (tests/services/objectstore.py), from two
game servers into one bucket, keyed SERVER/DAY/FILE. Every file arrives
byte-identical, nothing in the bucket is ever replaced, and the prune
removes only what the store's checksum confirmed."""
import gzip
import hashlib
import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

import game_server
import harness

sys.path.insert(0, os.path.join(harness.SOURCE, "tests", "services"))
import objectstore  # noqa: E402

SCRIPT = os.path.join(harness.SOURCE, "examples", "svrdemo-archive.sh")
INDEX_SCRIPT = os.path.join(harness.SOURCE, "examples", "svrdemo-index-bucket.sh")


def files(directory):
    """The files of a demo directory, but the job's note of what it sent."""
    return sorted(n for n in os.listdir(directory) if n != ".svrdemo-archive-sent")


def utc_day(path):
    return time.strftime("%Y-%m-%d", time.gmtime(os.stat(path).st_mtime))


class ArchiveBucket(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.store = objectstore.started("unused")

    @classmethod
    def tearDownClass(cls):
        cls.store.stop()

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="svr-bucket-")
        self.config = self.store.rclone_config(os.path.join(self.tmp, "rclone.conf"), remote="fleet")
        self.homes = {name: os.path.join(self.tmp, name) for name in ("server1", "server2")}
        # A bucket of each test's own.
        self.bucket = "fleet-" + self.id().rsplit(".", 1)[-1].replace("_", "-")[5:40]
        self.store.create_bucket(self.bucket)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def job(self, server, config=None, **settings):
        env = self.store.rclone_env()
        env.update(DEMOS=game_server.demo_dir(self.homes[server]), SERVER=server, BUCKET="fleet:" + self.bucket,
                   RCLONE_CONFIG=config or self.config, AGE="30d", KEEP="50G", SVRDEMO=harness.SVRDEMO,
                   TMPDIR=self.tmp)
        # As on this machine: the job runs rclone without it.
        env["AWS_CA_BUNDLE"] = os.environ.get("AWS_CA_BUNDLE", "/etc/ssl/certs/ca-certificates.crt")
        env.update(settings)
        return subprocess.run(["sh", SCRIPT], env=env, capture_output=True, text=True, timeout=180)

    def index_job(self, mirror, config=None, **settings):
        env = self.store.rclone_env()
        env.update(BUCKET="fleet:" + self.bucket, MIRROR=mirror, RCLONE_CONFIG=config or self.config,
                   SVRDEMO=harness.SVRDEMO, TMPDIR=self.tmp)
        env["AWS_CA_BUNDLE"] = os.environ.get("AWS_CA_BUNDLE", "/etc/ssl/certs/ca-certificates.crt")
        env.update(settings)
        return subprocess.run(["sh", INDEX_SCRIPT], env=env, capture_output=True, text=True, timeout=180)

    def index_requests(self, mirror, **settings):
        """A run of the bucket's index with rclone's requests to the store
        logged: the run, and [(method, path, prefix listed or None)]."""
        log = os.path.join(self.tmp, "rclone.log")
        if os.path.exists(log):
            os.remove(log)
        result = self.index_job(mirror, RCLONE_OPTS="--s3-no-check-bucket --dump headers --log-file " + log,
                                **settings)
        requests = []
        with open(log, errors="replace") as f:
            for line in f:
                m = re.search(r"\b(GET|PUT|HEAD|POST|DELETE) (/\S*) HTTP/1\.1", line)
                if m:
                    query = urllib.parse.parse_qs(urllib.parse.urlsplit(m.group(2)).query)
                    listing = m.group(1) == "GET" and ("list-type" in query or "delimiter" in query)
                    requests.append((m.group(1), m.group(2), query.get("prefix", [""])[0] if listing else None))
        return result, requests

    def objects(self, prefix=""):
        return self.store.list(prefix, bucket=self.bucket)

    def get(self, key):
        return self.store.get(key, bucket=self.bucket)

    def assert_held(self, server, directory, names):
        """Each of `names` in `directory` is in the bucket under
        SERVER/DAY/NAME (DAY of its demo) with the same bytes."""
        held = self.objects(server + "/")
        for name in names:
            demo = name[:-len(".json")] if name.endswith(".json") else name
            demo = demo if os.path.exists(os.path.join(directory, demo)) else demo + ".gz"
            key = "%s/%s/%s" % (server, utc_day(os.path.join(directory, demo)), name)
            with open(os.path.join(directory, name), "rb") as f:
                data = f.read()
            self.assertIn(key, held, sorted(held))
            self.assertEqual(held[key], (len(data), hashlib.md5(data).hexdigest()), key)
            self.assertEqual(self.get(key), data, key)

    def test_two_servers_into_one_bucket(self):
        host, lib = harness.HOST, harness.LIB
        one, two = (game_server.demo_dir(self.homes[s]) for s in ("server1", "server2"))
        game_server.record_match(host, lib, self.homes["server1"], "done-%n")
        game_server.record_killed(host, lib, self.homes["server1"], "killed-%n")
        game_server.record_match(host, lib, self.homes["server2"], "other-%n", map_name="depot")
        game_server.age(one, "done-", 2)
        cut_short = game_server.age(one, "killed-", 40)
        game_server.age(two, "other-", 1)
        before = files(one)
        day = utc_day(os.path.join(one, "done-Alice.dm_84"))

        # Keys the store refuses: nothing copied, nothing pruned, the job fails.
        wrong = os.path.join(self.tmp, "wrong.conf")
        with open(self.config) as f, open(wrong, "w") as w:
            w.write(f.read().replace(self.store.secret_key, "0" * 40))
        result = self.job("server1", config=wrong)
        self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
        self.assertIn("svrdemo-archive: copy to fleet:%s/server1/ failed; pruning only what the store confirmed "
                      "before" % self.bucket, result.stderr)
        self.assertIn("removed 0 demos", result.stdout)
        self.assertEqual(self.objects(), {})
        self.assertEqual(len(files(one)), len(before))

        # A name the bucket already holds with other bytes (a demo of that
        # name sent before and pruned here since): kept as it is.
        taken = "server1/%s/done-Alice.dm_84.gz" % day
        self.store.put(taken, b"an older demo of the same name", bucket=self.bucket)
        # The store refuses one demo of the cut-short ones (a policy on its
        # key): it stays here though it is old enough to be pruned.
        refused = "killed-Bob"
        self.store.request("PUT", body=json.dumps({"Version": "2012-10-17", "Statement": [{
            "Effect": "Deny", "Principal": {"AWS": ["*"]}, "Action": ["s3:PutObject"],
            "Resource": ["arn:aws:s3:::%s/server1/*/%s*" % (self.bucket, refused)]}]}).encode(), query={"policy": ""}, bucket=self.bucket)

        result = self.job("server1", AGE="100d")
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn("svrdemo-archive: 1 demo(s) not confirmed in fleet:%s/server1/; kept here" % self.bucket,
                      result.stderr)
        self.assertIn("svrdemo-archive: %s is in the bucket with other bytes; copied as %s"
                      % (taken, taken.replace("done-Alice.dm_84.gz", "done-Alice~1.dm_84.gz")), result.stdout)
        self.assertEqual(self.get(taken), b"an older demo of the same name")
        here = files(one)
        self.assertEqual([game_server.plain_name(n) for n in here], [game_server.plain_name(n) for n in before])
        sent = [n for n in here if not n.startswith((refused, "done-Alice."))]
        self.assert_held("server1", one, sent)
        for name, new in (("done-Alice.dm_84.gz", "done-Alice~1.dm_84.gz"),
                          ("done-Alice.dm_84.json", "done-Alice~1.dm_84.json")):
            with open(os.path.join(one, name), "rb") as f:
                self.assertEqual(self.get("server1/%s/%s" % (day, new)), f.read(), new)
        self.assertFalse([k for k in self.objects() if refused in k])
        self.assertEqual(sorted(game_server.copied(result.stdout)),
                         sorted("server1/%s/%s" % (k.split("/")[1], k.split("/")[2])
                                for k in self.objects("server1/") if k != taken and "~1" not in k))
        held = self.objects()

        # Pruned at 30 days: the cut-short demos the bucket holds, not the
        # one it refused, which fails the job; nothing in the bucket changed.
        result = self.job("server1")
        self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
        self.assertIn("svrdemo-archive: 1 demo(s) not confirmed", result.stderr)
        self.assertEqual(game_server.copied(result.stdout), [])
        left = files(one)
        for name in cut_short:
            kept = name.startswith(refused)
            self.assertEqual(any(game_server.plain_name(n) == game_server.plain_name(name) for n in left), kept, name)
        self.assertTrue(game_server.plain_name(refused + ".dm_84") in [game_server.plain_name(n) for n in left])
        self.assertEqual(self.objects(), held)

        # The store accepts it again: copied, confirmed, then pruned.
        self.store.request("DELETE", query={"policy": ""}, bucket=self.bucket)
        kept = {}
        for name in files(one):
            if name.startswith(refused):
                with open(os.path.join(one, name), "rb") as f:
                    kept[name] = f.read()
        result = self.job("server1")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        copied = game_server.copied(result.stdout)
        self.assertEqual([n.split("/")[-1] for n in copied], sorted(["killed-Bob.dm_84.gz", "killed-Bob.dm_84.json"]))
        for key in copied:
            self.assertEqual(self.get(key), kept[key.split("/")[-1]], key)
        self.assertFalse([n for n in files(one) if n.startswith("killed-")])
        # Every demo in the bucket is complete, the cut-short ones repaired.
        for key in self.objects("server1/"):
            if key.endswith(".json") and key != taken:
                state = json.loads(self.get(key))["state"]
                self.assertEqual(state, "repaired" if "/killed-" in key else "stopped", key)

        # The second server into the same bucket, under its own prefix.
        result = self.job("server2")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assert_held("server2", two, files(two))
        self.assertEqual(sorted({k.split("/")[0] for k in self.objects()}), ["server1", "server2"])
        self.assertEqual(len([k for k in self.objects("server2/") if not k.endswith(".json")]), 2)
        # A second run sends nothing and changes nothing; with nothing new it
        # asks the store nothing (keys it would refuse do not matter).
        held = self.objects()
        result = self.job("server2", config=wrong)
        self.assertEqual((result.returncode, game_server.copied(result.stdout)), (0, []), result.stderr)
        self.assertEqual(self.objects(), held)

        # A day later every file is checked again: one the bucket lost (and
        # now refuses) is kept here though old enough, the other is pruned.
        note = os.path.join(two, ".svrdemo-archive-sent")
        with open(note) as f:
            lines = f.read().splitlines()
        self.assertEqual(len(lines), 4)
        with open(note, "w") as f:
            f.write("".join("0 " + line.split(" ", 1)[1] + "\n" for line in lines))
        lost = [k for k in held if k.startswith("server2/") and k.endswith("/other-Alice.dm_84.gz")]
        self.assertEqual(len(lost), 1)
        self.store.delete(lost[0], bucket=self.bucket)
        self.store.request("PUT", body=json.dumps({"Version": "2012-10-17", "Statement": [{
            "Effect": "Deny", "Principal": {"AWS": ["*"]}, "Action": ["s3:PutObject"],
            "Resource": ["arn:aws:s3:::%s/server2/*/other-Alice*" % self.bucket]}]}).encode(), query={"policy": ""},
            bucket=self.bucket)
        result = self.job("server2", AGE="1h")
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertEqual(files(two), ["other-Alice.dm_84.gz", "other-Alice.dm_84.json"])
        self.store.request("DELETE", query={"policy": ""}, bucket=self.bucket)
        result = self.job("server2", AGE="1h")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(game_server.copied(result.stdout), [lost[0]])
        self.assertEqual(files(two), [])
        self.assertEqual(sorted(self.objects()), sorted(held))

        # The bucket's index and page, from the metadata files copied down:
        # no demo is downloaded but one the bucket holds without metadata.
        bob = [k for k in held if k.startswith("server2/") and k.endswith("/other-Bob.dm_84.gz")][0]
        self.store.put("server2/2026-01-01/legacy.dm_84.gz", self.get(bob), bucket=self.bucket)
        mirror = os.path.join(self.tmp, "mirror")
        result = self.index_job(mirror)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("1 listed demo to be read first", result.stdout)
        self.assertNotIn("ERROR", result.stderr)
        demos = sorted(k for k in self.objects() if k.endswith((".dm_84", ".dm_84.gz")))
        here = sorted(os.path.relpath(os.path.join(d, n), mirror) for d, _, names in os.walk(mirror) for n in names)
        self.assertEqual([n for n in here if n.endswith((".dm_84", ".dm_84.gz"))], ["server2/2026-01-01/legacy.dm_84.gz"])
        self.assertEqual([n for n in here if n.endswith(".json") and "/" in n and not n.startswith("svrdemo-data/")],
                         sorted(k for k in self.objects() if k.endswith(".dm_84.json")))
        index = os.path.join(self.tmp, "index.sqlite")
        with open(index, "wb") as f:
            f.write(self.get(".svrdemo.sqlite"))
        with sqlite3.connect(index) as db:
            rows = sorted(db.execute("SELECT path, server, state, meta_state, size FROM demos"))
        self.assertEqual([r[0] for r in rows], demos)
        sizes = {k: v[0] for k, v in self.objects().items()}
        for path, server, state, meta_state, size in rows:
            self.assertEqual((server, state, size), (path.split("/")[0], "complete", sizes[path]), path)
            expected = None if "legacy" in path else "repaired" if "/killed-" in path else "stopped"
            self.assertEqual(meta_state or None, expected, path)
        page = self.get("index.html")
        self.assertIn(b"<html", page.lower())
        data = b"".join(self.get(k) for k in self.objects("svrdemo-data/"))
        for path in demos:
            self.assertIn(json.dumps(path.split("/")[-1])[1:-1].encode(), data, path)
        # A second run downloads nothing and finds nothing new.
        result = self.index_job(mirror)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("(0 new, 0 changed, 0 removed, %d unchanged)" % len(demos), result.stdout)

    def rows(self, db_path):
        """Every row of an index (its files' inode and status-change times
        left out: they are the mirror's), with the names and marks."""
        with sqlite3.connect(db_path) as db:
            columns = [c[1] for c in db.execute("PRAGMA table_info(demos)")
                       if c[1] != "id" and "ctime" not in c[1] and not c[1].endswith("ino")]
            demos = sorted(db.execute("SELECT %s FROM demos" % ", ".join(columns)))
            names = sorted(db.execute("SELECT d.path, n.pos, n.name FROM names n JOIN demos d ON d.id = n.demo"))
            marks = sorted(db.execute("SELECT d.path, m.pos, m.text FROM marks m JOIN demos d ON d.id = m.demo"))
        return demos, names, marks

    def test_index_looks_at_what_changed(self):
        # Demos of two servers in three day folders: today's, and 3 and 40
        # days ago (never within a run's days with LATE=0s, even across
        # midnight).
        home = self.homes["server1"]
        game_server.record_match(harness.HOST, harness.LIB, home, "m-%n")
        here = game_server.demo_dir(home)
        pairs = []
        for name in sorted(harness.demo_names(here)):
            with open(os.path.join(here, name), "rb") as demo, open(os.path.join(here, name + ".json"), "rb") as meta:
                pairs.append((name, demo.read(), meta.read()))
        self.assertEqual(len(pairs), 2)
        today, old, older = (time.strftime("%Y-%m-%d", time.gmtime(time.time() - ago * 86400)) for ago in (0, 3, 40))

        def put(key, number, meta=None):
            name, demo, metadata = pairs[number]
            self.store.put(key, demo, bucket=self.bucket)
            self.store.put(key + ".json", meta or metadata, bucket=self.bucket)

        for server in ("server1", "server2"):
            for d in (today, old, older):
                for number in (0, 1):
                    put("%s/%s/d%d.dm_84" % (server, d, number), number)
        mirror = os.path.join(self.tmp, "mirror")
        result = self.index_job(mirror, LATE="0s")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("looked at the whole bucket", result.stdout)
        self.assertIn("(12 new, 0 changed, 0 removed, 0 unchanged)", result.stdout)

        # Nothing new: only today's and tomorrow's folders are listed, and
        # nothing is put.
        result, requests = self.index_requests(mirror, LATE="0s")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("looked at the days %s to " % today, result.stdout)
        self.assertIn("(0 new, 0 changed, 0 removed, 12 unchanged)", result.stdout)
        listed = [prefix for _, _, prefix in requests if prefix is not None]
        self.assertTrue(listed, requests)
        for prefix in listed:
            self.assertNotIn(old, prefix, requests)
            self.assertNotIn(older, prefix, requests)
        self.assertEqual(sorted(set(listed)), ["", "server1/", "server1/%s/" % today, "server2/", "server2/%s/" % today],
                         requests)
        self.assertEqual([r for r in requests if r[0] != "GET" or r[2] is None], [])  # no HEAD a demo, no PUT
        unchanged_index = self.get(".svrdemo.sqlite")

        # Changes today (one added, one removed, one metadata file changed)
        # and in older folders (one added late, one removed).
        put("server1/%s/late.dm_84" % today, 0)
        self.store.delete("server2/%s/d1.dm_84" % today, bucket=self.bucket)
        self.store.delete("server2/%s/d1.dm_84.json" % today, bucket=self.bucket)
        put("server2/%s/d0.dm_84" % today, 0, pairs[0][2].replace(b'"map": "harbor"', b'"map": "depot"'))
        put("server1/%s/late.dm_84" % old, 1)
        self.store.delete("server2/%s/d0.dm_84" % older, bucket=self.bucket)
        self.store.delete("server2/%s/d0.dm_84.json" % older, bucket=self.bucket)
        result, changed_requests = self.index_requests(mirror, LATE="0s")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("(1 new, 1 changed, 1 removed, 10 unchanged)", result.stdout)
        for name, made in (("nothing new", requests), ("three changes", changed_requests)):
            print("bucket index run, %s: %s" % (name, ", ".join(
                "%d %s" % (sum(1 for r in made if r[0] == method and (r[2] is not None) == listing), what)
                for method, listing, what in (("GET", True, "LIST"), ("GET", False, "GET"), ("HEAD", False, "HEAD"),
                                              ("PUT", False, "PUT")))))
        # What a full run from nothing gives, but for the two changes in the
        # older folders, which wait for the next full pass.
        fresh = os.path.join(self.tmp, "fresh")
        result = self.index_job(fresh)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        want = self.rows(os.path.join(fresh, ".svrdemo.sqlite"))
        got = self.rows(os.path.join(mirror, ".svrdemo.sqlite"))
        late, gone = "server1/%s/late.dm_84" % old, "server2/%s/d0.dm_84" % older
        self.assertEqual([r for r in got[0] if r[0] != gone], [r for r in want[0] if r[0] != late])
        self.assertEqual([r for r in got[0] if r[0] == gone][0][0], gone)
        self.assertEqual([r for r in got[1] if r[0] != gone], [r for r in want[1] if r[0] != late])
        self.assertIn("depot", [r for r in got[0] if r[0] == "server2/%s/d0.dm_84" % today][0])
        # The bucket has the changed index.
        self.assertNotEqual(self.get(".svrdemo.sqlite"), unchanged_index)

        # The full pass, once FULL_EVERY has gone by: exactly the fresh run's.
        result = self.index_job(mirror, LATE="0s", FULL_EVERY="0s")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("looked at the whole bucket", result.stdout)
        self.assertIn("(1 new, 0 changed, 1 removed, 11 unchanged)", result.stdout)
        self.assertEqual(self.rows(os.path.join(mirror, ".svrdemo.sqlite")), want)
        bucket_index = os.path.join(self.tmp, "bucket.sqlite")
        with open(bucket_index, "wb") as f:
            f.write(self.get(".svrdemo.sqlite"))
        self.assertEqual(self.rows(bucket_index)[0], want[0])
        # The bucket's copy of the page lost: put again by the next full pass.
        self.store.delete("index.html", bucket=self.bucket)
        result = self.index_job(mirror, LATE="0s")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertNotIn("index.html", self.objects())
        result = self.index_job(mirror, LATE="0s", FULL_EVERY="0s")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("index.html", self.objects())

        # A note of the last run that is unreadable, or from a clock that
        # was set back since: a full pass, not a guess.
        future = int(time.time()) + 3 * 86400
        for note in ("", "garbage\n", "%d\n" % future, "%d %d\n" % (future, future),
                     "%d %d\n" % (time.time() - 60, future)):
            with open(os.path.join(mirror, ".svrdemo-bucket-state"), "w") as f:
                f.write(note)
            result = self.index_job(mirror, LATE="0s")
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertIn("looked at the whole bucket", result.stdout, note)
            self.assertEqual(self.rows(os.path.join(mirror, ".svrdemo.sqlite")), want, note)

        # Bad settings: one line, nothing run.
        result = self.index_job(mirror, LATE="soon")
        self.assertEqual(result.returncode, 2)
        self.assertEqual(result.stderr, "svrdemo-index-bucket: FULL_EVERY='1d' or LATE='soon' is not a time "
                                        "(N followed by s, m, h or d)\n")

    def test_keyframes_and_clips_go_with_their_demo(self):
        """A demo's keyframe file and the clips of its marks go with it, under
        NAME~N with it when the bucket holds one of their names with other
        bytes, and are pruned with it once confirmed; a file only named like
        a clip stays."""
        home = self.homes["server1"]
        here = game_server.demo_dir(home)
        game_server.record_match(harness.HOST, harness.LIB, home, "side-%n")
        sides = {"side-Alice.dm_84.keys": b"the keyframes of Alice", "side-Alice.dm_84.gz.clip1": b"a clip",
                 "side-Alice.dm_84.gz.clip1x": b"not a clip", "side-Bob.dm_84.keys": b"the keyframes of Bob"}
        for name, data in sides.items():
            with open(os.path.join(here, name), "wb") as f:
                f.write(data)
        game_server.age(here, "side-", 40)
        day = utc_day(os.path.join(here, "side-Alice.dm_84"))
        taken = "server1/%s/side-Alice.dm_84.keys" % day
        self.store.put(taken, b"another server's keyframes", bucket=self.bucket)
        result = self.job("server1")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("svrdemo-archive: server1/%s/side-Alice.dm_84.gz is in the bucket with other bytes; copied as "
                      "server1/%s/side-Alice~1.dm_84.gz" % (day, day), result.stdout)
        held = self.objects("server1/%s/" % day)
        # (The names the bucket did not hold took the first copy, as for a
        # demo and its metadata file.)
        self.assertEqual(sorted(k.split("/")[-1] for k in held),
                         sorted(["side-Alice.dm_84.gz", "side-Alice.dm_84.json", "side-Alice.dm_84.gz.clip1",
                                 "side-Alice.dm_84.keys", "side-Alice~1.dm_84.gz", "side-Alice~1.dm_84.json",
                                 "side-Alice~1.dm_84.keys", "side-Alice~1.dm_84.gz.clip1", "side-Bob.dm_84.gz",
                                 "side-Bob.dm_84.json", "side-Bob.dm_84.keys"]))
        self.assertEqual(self.get(taken), b"another server's keyframes")
        # The keyframe files gzip-compressed with their demos, the clip as it was.
        self.assertEqual(gzip.decompress(self.get("server1/%s/side-Alice~1.dm_84.keys" % day)),
                         sides["side-Alice.dm_84.keys"])
        self.assertEqual(gzip.decompress(self.get("server1/%s/side-Bob.dm_84.keys" % day)),
                         sides["side-Bob.dm_84.keys"])
        self.assertEqual(self.get("server1/%s/side-Alice~1.dm_84.gz.clip1" % day), b"a clip")
        self.assertEqual(files(here), ["side-Alice.dm_84.gz.clip1x"])

    def test_from_the_end_of_a_demo_to_the_bucket(self):
        home = self.homes["server1"]
        game_server.record_match(harness.HOST, harness.LIB, home, "now-%n")
        ended = time.monotonic()
        result = self.job("server1", MIN_AGE="0s")
        arrived = time.monotonic()
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        demos = harness.demo_names(game_server.demo_dir(home))
        self.assertEqual(len(demos), 2)
        self.assert_held("server1", game_server.demo_dir(home), files(game_server.demo_dir(home)))
        print("from the end of the demos to the bucket: %.2f s (one run of the job)" % (arrived - ended))


if __name__ == "__main__":
    sys.exit(unittest.main())
