"""The test object store itself: it starts, keeps and serves objects as an
S3 store does (ranges, listing, CORS for a page on another origin, public
read without write), rclone works against it, and it stops with every
daemon gone and its folder removed."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import objectstore  # noqa: E402


class ObjectStoreTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.store = objectstore.started("smoke")

    @classmethod
    def tearDownClass(cls):
        daemons = [(name, process) for name, process, _ in cls.store.processes]
        folder = cls.store.folder
        assert [name for name, _ in daemons] == ["mon.a", "osd.0", "client.rgw"], daemons
        cls.store.stop()
        # Each daemon was stopped and waited for, by itself.
        for name, process in daemons:
            assert process.returncode is not None, name
        assert not os.path.exists(folder), folder

    def test_objects_ranges_and_listing(self):
        # Keys as hostile as demo names get: spaces, quotes, unicode, a plus.
        objects = {"srv1/2026-12-29/a b+c'(1).dm_84.gz": bytes(range(256)) * 40,
                   "srv1/2026-12-29/\u00e4\u00f6.dm_84.gz.json": b'{"x": 1}',
                   "srv2/2026-12-30/x.dm_84.gz": b""}
        for key, data in objects.items():
            self.store.put(key, data)
        for key, data in objects.items():
            self.assertEqual(self.store.get(key), data, key)
        key = next(iter(objects))
        self.assertEqual(self.store.get(key, byte_range=(1000, 1009)), objects[key][1000:1010])
        listed = self.store.list("srv1/")
        self.assertEqual(sorted(listed), sorted(k for k in objects if k.startswith("srv1/")))
        import hashlib
        for k, (size, etag) in listed.items():
            self.assertEqual((size, etag), (len(objects[k]), hashlib.md5(objects[k]).hexdigest()), k)
        self.assertEqual(self.store.request("GET", "srv1/none").status, 404)

    def test_public_read_and_cors(self):
        self.store.create_bucket("pages")
        self.store.put("index.html", b"<p>hi</p>", content_type="text/html", bucket="pages")
        url = self.store.public_url("index.html", bucket="pages")
        with self.assertRaises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(url, timeout=10)
        self.assertEqual(refused.exception.code, 403)

        self.store.make_public(bucket="pages")
        self.store.set_cors(["http://127.0.0.1:8080"], bucket="pages")
        request = urllib.request.Request(url, headers={"Range": "bytes=3-4", "Origin": "http://127.0.0.1:8080"})
        with urllib.request.urlopen(request, timeout=10) as response:
            self.assertEqual(response.status, 206)
            self.assertEqual(response.read(), b"hi")
            self.assertEqual(response.headers["Access-Control-Allow-Origin"], "http://127.0.0.1:8080")
            self.assertIn("Content-Range", response.headers["Access-Control-Expose-Headers"])
        # The browser's preflight of a ranged GET from the page's origin.
        preflight = self.store.request("OPTIONS", "index.html", bucket="pages", signed=False, headers={
            "Origin": "http://127.0.0.1:8080", "Access-Control-Request-Method": "GET",
            "Access-Control-Request-Headers": "range"})
        self.assertEqual(preflight.status, 200, preflight.body)
        self.assertEqual(preflight.headers.get("access-control-allow-origin"), "http://127.0.0.1:8080")
        other = self.store.request("OPTIONS", "index.html", bucket="pages", signed=False, headers={
            "Origin": "http://elsewhere.test", "Access-Control-Request-Method": "GET"})
        self.assertNotIn("access-control-allow-origin", other.headers)
        # Anyone may read and list; no one without the keys may write.
        self.assertEqual(self.store.request("GET", bucket="pages", signed=False).status, 200)
        self.assertEqual(self.store.request("PUT", "index.html", b"x", bucket="pages", signed=False).status, 403)
        self.assertEqual(self.store.get("index.html", bucket="pages"), b"<p>hi</p>")

    def test_rclone_never_overwrites(self):
        tmp = tempfile.mkdtemp(prefix="svr-objectstore-rclone-")
        self.addCleanup(shutil.rmtree, tmp)
        config = self.store.rclone_config(os.path.join(tmp, "rclone.conf"))
        source = os.path.join(tmp, "src")
        os.makedirs(source)
        with open(os.path.join(source, "one.txt"), "wb") as f:
            f.write(b"first")

        def rclone(*args):
            return subprocess.run(["rclone", "--config", config, "--immutable", *args], capture_output=True,
                                  text=True, timeout=60, env=self.store.rclone_env())

        target = "store:%s/rc" % self.store.bucket
        result = rclone("copy", source, target)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(os.path.join(source, "one.txt"), "wb") as f:
            f.write(b"second, other bytes")
        result = rclone("copy", source, target)
        self.assertNotEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.store.get("rc/one.txt"), b"first")
        # With the machine's AWS_CA_BUNDLE rclone fails; rclone_env drops it.
        self.assertNotIn("AWS_CA_BUNDLE", self.store.rclone_env({"AWS_CA_BUNDLE": "/x", "PATH": "/bin"}))


if __name__ == "__main__":
    unittest.main()
