"""A real S3-compatible object store for tests: a single-node Ceph cluster
with the RADOS Gateway, from Debian's packages (ceph-mon, ceph-osd,
radosgw), on free loopback ports, in a temporary folder of its own.

One monitor, one OSD that keeps its objects in memory (memstore), pools of
size 1, no manager and no cephx. A user is made with radosgw-admin and one
bucket with it; a start takes about 2.5 s.

Use:

    import objectstore          # sys.path: <source>/tests/services

    objectstore.require()       # skip (exit 77) or, with CI=true, fail
    store = objectstore.started("demos")   # require(), start, its time said
    with objectstore.ObjectStore(bucket="demos") as store:
        store.endpoint           # "http://127.0.0.1:PORT"
        store.access_key, store.secret_key, store.bucket
        store.put("a/b.txt", b"data", content_type="text/plain")
        store.get("a/b.txt", byte_range=(0, 1))   # b"da"
        store.list("a/")         # {"a/b.txt": (4, "md5 hex")}
        store.set_cors(["http://127.0.0.1:8080"])  # GET/HEAD, Range allowed
        store.make_public()      # anyone may GET objects and list the bucket
        store.public_url("a/b.txt")
        store.rclone_config(path, remote="store")  # an rclone remote for it
        store.rclone_env()       # the environment rclone is run with

    python3 tests/services/objectstore.py   # starts one, prints its
                                            # settings, waits for Ctrl-C

Signed requests are made by `request()` (AWS signature version 4), so a
test needs no S3 library. The store stops when the `with` block is left:
radosgw first, then the OSD, then the monitor, each by its own process id;
its folder is removed. `ObjectStore(keep=True)` keeps the folder (the
daemons' logs are in it) for a look after a failure.
"""
import datetime
import hashlib
import hmac
import http.client
import json
import os
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import uuid

PROGRAMS = ("ceph-mon", "ceph-osd", "radosgw", "radosgw-admin", "monmaptool", "ceph")
PACKAGES = "ceph-mon ceph-osd radosgw"
REGION = "us-east-1"  # radosgw's default zonegroup answers to any region name in a signature


def missing():
    """The programs of the store that are not installed."""
    return [p for p in PROGRAMS if not shutil.which(p)]


def require(extra=()):
    """Returns when the store's programs (and each of `extra`) are installed.
    Otherwise prints one line and exits with 77, the status CTest counts as
    skipped; with CI=true, where scripts/install-deps.sh installs them,
    exits with 1: a CI run without the store has not tested it."""
    absent = missing() + [p for p in extra if not shutil.which(p)]
    if not absent:
        return
    if os.environ.get("CI") == "true":
        print("FAIL: %s not installed, and CI=true (scripts/install-deps.sh installs %s)"
              % (", ".join(absent), PACKAGES))
        sys.exit(1)
    print("SKIP: %s not installed (apt-get install %s rclone)" % (", ".join(absent), PACKAGES))
    sys.exit(77)


def started(bucket, extra=("rclone",)):
    """For a test class's setUpClass: require() the store's programs and
    `extra`, start a store with `bucket`, and say how long it took."""
    require(extra)
    store = ObjectStore(bucket=bucket).start()
    print("object store started in %.2f s" % store.started_in)
    return store


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _sha256(data):
    return hashlib.sha256(data).hexdigest()


def _hmac(key, text):
    return hmac.new(key, text.encode(), hashlib.sha256).digest()


class StoreError(AssertionError):
    pass


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # lower-case names
        self.body = body


class ObjectStore:
    """The store, started by `with` (or start()) and stopped when left."""

    def __init__(self, bucket="svrdemo-test", keep=False, memory=1 << 30, start_timeout=60):
        if len(bucket) < 3:
            raise ValueError("a bucket name has 3 characters or more")
        self.bucket = bucket
        self.keep = keep
        self.memory = memory
        self.start_timeout = start_timeout
        self.folder = None
        self.processes = []  # (name, Popen, its console file), in the order started
        self.access_key = "AK" + secrets.token_hex(9).upper()
        self.secret_key = secrets.token_hex(20)
        self.endpoint = None
        self.started_in = None  # seconds from start() to the bucket made

    # -- start and stop --------------------------------------------------

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def start(self):
        begun = time.monotonic()
        self.folder = tempfile.mkdtemp(prefix="svr-objectstore-")
        try:
            for attempt in range(5):
                self.mon_port, self.rgw_port = free_port(), free_port()
                if self.mon_port == self.rgw_port:
                    continue
                self.endpoint = "http://127.0.0.1:%d" % self.rgw_port
                self._configure()
                if self._start_mon():
                    break
                self._stop_processes()
            else:
                raise StoreError("ceph-mon did not start: " + self.log("mon.a"))
            self._start_osd()
            self._start_rgw()
            self._admin("user", "create", "--uid", "svrdemo-test", "--display-name", "svrdemo test",
                        "--access-key", self.access_key, "--secret-key", self.secret_key)
            self.create_bucket(self.bucket)
        except BaseException:
            self.stop()
            raise
        self.started_in = time.monotonic() - begun
        return self

    def stop(self):
        """radosgw, then the OSD, then the monitor, each by its own pid."""
        self._stop_processes()
        if self.folder and not self.keep:
            shutil.rmtree(self.folder, ignore_errors=True)
            self.folder = None

    def _stop_processes(self):
        for name, process, _ in reversed(self.processes):
            if process.poll() is None:
                os.kill(process.pid, signal.SIGTERM)
                try:
                    process.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    os.kill(process.pid, signal.SIGKILL)
                    process.wait()
        for _, _, out in self.processes:
            out.close()
        self.processes = []

    def _path(self, *parts):
        return os.path.join(self.folder, *parts)

    def _configure(self):
        for sub in ("mon", "osd", "rgw", "run"):
            os.makedirs(self._path(sub), exist_ok=True)
        fsid = str(uuid.uuid4())
        self.fsid = fsid
        settings = {
            "fsid": fsid,
            "mon host": "v2:127.0.0.1:%d" % self.mon_port,
            "mon initial members": "a",
            "public addr": "127.0.0.1",
            "cluster addr": "127.0.0.1",
            "ms bind msgr1": "false",
            # No cephx: the gateway then needs crc on every connection (with
            # the secure default it retries its authentication for ever).
            "auth cluster required": "none",
            "auth service required": "none",
            "auth client required": "none",
            "auth allow insecure global id reclaim": "true",
            "ms cluster mode": "crc",
            "ms service mode": "crc",
            "ms client mode": "crc",
            "ms mon cluster mode": "crc",
            "ms mon service mode": "crc",
            "ms mon client mode": "crc",
            # Without it every map change waits a second: a start of 13 s.
            "paxos propose interval": "0.05",
            "mon data avail warn": "1",
            "mon data avail crit": "0",
            "mon allow pool size one": "true",
            "mon allow pool delete": "true",
            "mon warn on pool no redundancy": "false",
            "osd pool default size": "1",
            "osd pool default min size": "1",
            "osd pool default pg num": "8",
            "osd pool default pgp num": "8",
            "osd pool default pg autoscale mode": "off",
            "osd crush chooseleaf type": "0",
            "osd objectstore": "memstore",
            "memstore device bytes": str(self.memory),
            "osd data": self._path("osd"),
            "mon data": self._path("mon"),
            "rgw data": self._path("rgw"),
            "run dir": self._path("run"),
            "crash dir": self._path("run"),
            "log file": self._path("$name.log"),
            "mon cluster log file": self._path("cluster.log"),
            "admin socket": "",
            "keyring": "/dev/null",
            # tcp_nodelay: else a small answer (a ranged GET) waits 40 ms for an ACK.
            "rgw frontends": "beast endpoint=127.0.0.1:%d tcp_nodelay=1" % self.rgw_port,
            "rgw dns name": "",
            "rgw enable usage log": "false",
        }
        self.conf = self._path("ceph.conf")
        with open(self.conf, "w") as f:
            f.write("[global]\n" + "".join("%s = %s\n" % kv for kv in settings.items()))

    def _env(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith("CEPH_")}
        return env

    def _run(self, *args, timeout=30):
        result = subprocess.run(list(args), capture_output=True, text=True, timeout=timeout, env=self._env(),
                                stdin=subprocess.DEVNULL)
        if result.returncode != 0:
            raise StoreError("%s failed (%d): %s%s" % (" ".join(args), result.returncode, result.stdout,
                                                       result.stderr))
        return result.stdout

    def _daemon(self, name, *args):
        out = open(self._path(name + ".out"), "w")
        process = subprocess.Popen(list(args) + ["-f", "-c", self.conf], stdout=out, stderr=subprocess.STDOUT,
                                   stdin=subprocess.DEVNULL, env=self._env())
        self.processes.append((name, process, out))
        return process

    def log(self, name):
        """A daemon's log and console (mon.a, osd.0, client.rgw)."""
        text = ""
        for path in (self._path(name + ".log"), self._path(name + ".out")):
            try:
                with open(path, errors="replace") as f:
                    text += f.read()[-4000:]
            except (OSError, TypeError):
                pass
        return text

    def _start_mon(self):
        monmap = self._path("monmap")
        self._run("monmaptool", "--create", "--addv", "a", "[v2:127.0.0.1:%d]" % self.mon_port, "--fsid",
                  self.fsid, monmap)
        self._run("ceph-mon", "-c", self.conf, "--mkfs", "-i", "a", "--monmap", monmap)
        process = self._daemon("mon.a", "ceph-mon", "-i", "a")
        deadline = time.monotonic() + self.start_timeout
        while time.monotonic() < deadline:
            if process.poll() is not None:
                return False  # the port was taken meanwhile, or another fault: the log says
            try:
                socket.create_connection(("127.0.0.1", self.mon_port), timeout=1).close()
                return True
            except OSError:
                time.sleep(0.02)
        raise StoreError("ceph-mon did not listen: " + self.log("mon.a"))

    def _start_osd(self):
        osd_uuid = str(uuid.uuid4())
        # The OSD's store is made while the monitor enters it in its map
        # (the first OSD of a new cluster is number 0).
        mkfs = subprocess.Popen(["ceph-osd", "-c", self.conf, "-i", "0", "--mkfs", "--osd-uuid", osd_uuid],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                env=self._env(), text=True)
        try:
            osd_id = self._run("ceph", "-c", self.conf, "--connect-timeout", "20", "osd", "new", osd_uuid).strip()
        finally:
            out, _ = mkfs.communicate(timeout=30)
        if mkfs.returncode != 0:
            raise StoreError("ceph-osd --mkfs failed (%d): %s" % (mkfs.returncode, out))
        if osd_id != "0":
            raise StoreError("osd new gave %r" % osd_id)
        self._daemon("osd.0", "ceph-osd", "-i", "0")

    def _start_rgw(self):
        # The gateway makes its pools and waits for the OSD itself; it
        # answers once both are there.
        process = self._daemon("client.rgw", "radosgw", "-n", "client.rgw")
        deadline = time.monotonic() + self.start_timeout
        while time.monotonic() < deadline:
            for name, p, _ in self.processes:
                if p.poll() is not None:
                    raise StoreError("%s exited with %d: %s" % (name, p.returncode, self.log(name)))
            try:
                connection = http.client.HTTPConnection("127.0.0.1", self.rgw_port, timeout=2)
                connection.request("GET", "/")
                connection.getresponse().read()
                connection.close()
                return process
            except OSError:
                time.sleep(0.02)
        raise StoreError("radosgw did not answer: " + self.log("client.rgw") + self.log("osd.0"))

    def _admin(self, *args):
        """radosgw-admin on this cluster; its JSON answer."""
        out = self._run("radosgw-admin", "-c", self.conf, "-n", "client.rgw", *args)
        return json.loads(out) if out.strip() else None

    # -- S3 requests -----------------------------------------------------

    def request(self, method, key="", body=b"", query=None, headers=None, bucket=None, signed=True):
        """One request to the gateway: `key` in `bucket` (this store's by
        default; "" for the bucket itself), signed with the user's keys
        unless `signed` is false. Returns a Response; never raises for an
        HTTP status."""
        bucket = self.bucket if bucket is None else bucket
        path = "/" + urllib.parse.quote(bucket, safe="")
        if key:
            path += "/" + urllib.parse.quote(key, safe="/~")
        query = dict(query or {})
        canonical_query = "&".join(
            "%s=%s" % (urllib.parse.quote(k, safe="-_.~"), urllib.parse.quote(v, safe="-_.~"))
            for k, v in sorted(query.items()))
        headers = {k.lower(): v for k, v in (headers or {}).items()}
        headers["host"] = "127.0.0.1:%d" % self.rgw_port
        if signed:
            now = datetime.datetime.now(datetime.timezone.utc)
            stamp = now.strftime("%Y%m%dT%H%M%SZ")
            day = stamp[:8]
            headers["x-amz-date"] = stamp
            headers["x-amz-content-sha256"] = _sha256(body)
            names = sorted(headers)
            canonical = "\n".join([method, path, canonical_query] +
                                  ["%s:%s" % (n, " ".join(str(headers[n]).split())) for n in names] +
                                  ["", ";".join(names), headers["x-amz-content-sha256"]])
            scope = "%s/%s/s3/aws4_request" % (day, REGION)
            to_sign = "\n".join(["AWS4-HMAC-SHA256", stamp, scope, _sha256(canonical.encode())])
            key_bytes = _hmac(("AWS4" + self.secret_key).encode(), day)
            for part in (REGION, "s3", "aws4_request"):
                key_bytes = _hmac(key_bytes, part)
            signature = hmac.new(key_bytes, to_sign.encode(), hashlib.sha256).hexdigest()
            headers["authorization"] = "AWS4-HMAC-SHA256 Credential=%s/%s, SignedHeaders=%s, Signature=%s" % (
                self.access_key, scope, ";".join(names), signature)
        connection = http.client.HTTPConnection("127.0.0.1", self.rgw_port, timeout=30)
        try:
            connection.request(method, path + ("?" + canonical_query if canonical_query else ""), body=body,
                               headers=headers)
            response = connection.getresponse()
            return Response(response.status, {k.lower(): v for k, v in response.getheaders()}, response.read())
        finally:
            connection.close()

    def _ok(self, response, what):
        if not 200 <= response.status < 300:
            raise StoreError("%s: HTTP %d %s" % (what, response.status, response.body[:500]))
        return response

    def create_bucket(self, name):
        self._ok(self.request("PUT", bucket=name), "create bucket " + name)

    def put(self, key, data, content_type=None, bucket=None):
        headers = {"content-type": content_type} if content_type else {}
        return self._ok(self.request("PUT", key, data, headers=headers, bucket=bucket), "put " + key)

    def get(self, key, byte_range=None, bucket=None):
        """An object's bytes (bytes first..last of it with `byte_range`)."""
        headers = {"range": "bytes=%d-%d" % byte_range} if byte_range else {}
        return self._ok(self.request("GET", key, headers=headers, bucket=bucket), "get " + key).body

    def delete(self, key, bucket=None):
        return self._ok(self.request("DELETE", key, bucket=bucket), "delete " + key)

    def list(self, prefix="", bucket=None):
        """{key: (size, ETag without quotes)} of every object under `prefix`."""
        import xml.etree.ElementTree as ET
        objects = {}
        marker = ""
        while True:
            query = {"prefix": prefix, "max-keys": "1000"}
            if marker:
                query["marker"] = marker
            body = self._ok(self.request("GET", query=query, bucket=bucket), "list").body
            root = ET.fromstring(body)
            ns = root.tag[:root.tag.index("}") + 1] if root.tag.startswith("{") else ""
            for item in root.findall(ns + "Contents"):
                key = item.find(ns + "Key").text
                objects[key] = (int(item.find(ns + "Size").text), item.find(ns + "ETag").text.strip('"'))
                marker = key
            if root.findtext(ns + "IsTruncated") != "true":
                return objects

    def set_cors(self, origins=("*",), methods=("GET", "HEAD"), headers=("Range", "If-None-Match"),
                 expose=("Content-Range", "Content-Length", "ETag", "Accept-Ranges"), max_age=600, bucket=None):
        """Lets pages from `origins` read the bucket (ranged GETs included)."""
        from xml.sax.saxutils import escape
        rule = "".join("<AllowedOrigin>%s</AllowedOrigin>" % escape(o) for o in origins)
        rule += "".join("<AllowedMethod>%s</AllowedMethod>" % escape(m) for m in methods)
        rule += "".join("<AllowedHeader>%s</AllowedHeader>" % escape(h) for h in headers)
        rule += "".join("<ExposeHeader>%s</ExposeHeader>" % escape(h) for h in expose)
        rule += "<MaxAgeSeconds>%d</MaxAgeSeconds>" % max_age
        body = ("<CORSConfiguration><CORSRule>%s</CORSRule></CORSConfiguration>" % rule).encode()
        self._ok(self.request("PUT", body=body, query={"cors": ""}, bucket=bucket,
                              headers={"content-md5": _md5_base64(body)}), "set CORS")

    def make_public(self, bucket=None):
        """Anyone may GET the bucket's objects and list it (a web page
        served from the bucket)."""
        name = self.bucket if bucket is None else bucket
        policy = {"Version": "2012-10-17", "Statement": [
            {"Effect": "Allow", "Principal": {"AWS": ["*"]}, "Action": ["s3:GetObject"],
             "Resource": ["arn:aws:s3:::%s/*" % name]},
            {"Effect": "Allow", "Principal": {"AWS": ["*"]}, "Action": ["s3:ListBucket"],
             "Resource": ["arn:aws:s3:::%s" % name]}]}
        self._ok(self.request("PUT", body=json.dumps(policy).encode(), query={"policy": ""}, bucket=bucket),
                 "set policy")

    def public_url(self, key="", bucket=None):
        """The URL of an object (of the bucket with no key), for anyone."""
        name = self.bucket if bucket is None else bucket
        url = "%s/%s" % (self.endpoint, urllib.parse.quote(name, safe=""))
        return url + "/" + urllib.parse.quote(key, safe="/~") if key else url + "/"

    # -- rclone ----------------------------------------------------------

    def rclone_config(self, path, remote="store"):
        """Writes an rclone configuration with one remote for this store."""
        with open(path, "w") as f:
            f.write("[%s]\ntype = s3\nprovider = Ceph\nendpoint = %s\naccess_key_id = %s\n"
                    "secret_access_key = %s\n" % (remote, self.endpoint, self.access_key, self.secret_key))
        os.chmod(path, 0o600)
        return path

    @staticmethod
    def rclone_env(base=None):
        """The environment to run rclone in: `base` (os.environ) less
        AWS_CA_BUNDLE, with which rclone 1.60 fails every S3 remote even over
        plain HTTP, and less the caller's RCLONE_ and AWS_ settings."""
        base = os.environ if base is None else base
        return {k: v for k, v in base.items() if not k.startswith(("AWS_", "RCLONE_"))}


def _md5_base64(data):
    import base64
    return base64.b64encode(hashlib.md5(data).digest()).decode()


def main():
    require()
    with ObjectStore(bucket=sys.argv[1] if len(sys.argv) > 1 else "svrdemo-test") as store:
        print("endpoint %s\naccess key %s\nsecret key %s\nbucket %s\nfolder %s\nstarted in %.2f s" % (
            store.endpoint, store.access_key, store.secret_key, store.bucket, store.folder, store.started_in))
        sys.stdout.flush()
        try:
            signal.pause()
        except KeyboardInterrupt:
            pass


if __name__ == "__main__":
    main()
