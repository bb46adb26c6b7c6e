"""The archive's web page in a real browser: a generated archive indexed by
svrdemo (index --html), served by Debian's nginx with the example site of
examples/ on a loopback port, and from a bucket of a real object store (a
single-node Ceph cluster with the RADOS Gateway, tests/services/), driven
through chromedriver's WebDriver API in headless Chromium.

On both: search (player, guid, map, server, time, mark text, marked only),
sort and page, the detail view, the search as a URL (pasted into a new tab,
and the back button), a download equal to the file, and names, marks and
paths that try to be markup or script shown as text (window.alert hooked).
On nginx also: what the site serves and refuses, screenshots at 1024, 1280,
1440 and 1920 pixels with every row on one line, an empty archive, an index
replaced while the page is open. On Python's http.server: the message for a
server that ignores range requests, and for a missing index. From the store
also: the index read through a pre-signed URL.

Skips (status 77) with one line when nginx, Chromium or chromedriver is not
installed; the store's tests skip when Ceph is not (and fail with CI=true).
Leaves its archive, the servers' logs and the screenshots in
$SVRDEMO_TEST_OUT (default: a new folder below the current one)."""

import base64
import datetime
import gzip
import hashlib
import hmac
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request
import zoneinfo

SVRDEMO = os.environ.get("SVRDEMO", "svrdemo")
SOURCE = os.environ.get("SVR_SOURCE", os.path.join(os.path.dirname(__file__), "..", "..", ".."))
NGINX = shutil.which("nginx", path="/usr/sbin:/usr/bin:/sbin")
CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
CHROMEDRIVER = shutil.which("chromedriver") or (
    "/usr/lib/chromium/chromedriver" if os.path.exists("/usr/lib/chromium/chromedriver") else None)
sys.path.insert(0, os.path.join(SOURCE, "tests", "services"))
import objectstore  # noqa: E402

# The browser's time zone: the page shows local time, this one.
ZONE = "Europe/Berlin"
WIDTHS = (1024, 1280, 1440, 1920)

# Names a client can choose, each meant to run script or change the page.
HOSTILE = [
    '<img src=x onerror="window.__pwned=1">',
    '"><script>window.__pwned=2</script>',
    "</td></tr></table><h1 id=defaced>defaced</h1>",
    "javascript:alert(3)",
    "&lt;b&gt;&amp;",
    "{{constructor.constructor('alert(4)')()}}",
    "<svg onload=alert(5)>",
]
HOSTILE_MARK = '<img src=x onerror="alert(9)">'
# Set before the page's own script runs: a call of any of these is noted.
HOOK = """window.__alerts = [];
for (const f of ['alert', 'confirm', 'prompt']) window[f] = (m) => { window.__alerts.push(f + ':' + m); };"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, what, timeout=20):
    end = time.time() + timeout
    while time.time() < end:
        if proc.poll() is not None:
            raise RuntimeError(f"{what} exited with {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"{what} did not listen on port {port}")


def demo_bytes(blocks, salt, end=True):
    b = struct.pack("<ii", 0, 6) + b"GSTATE"
    for i in range(blocks):
        data = bytes((i * 7 + salt + k) & 0xFF for k in range(20 + salt % 50))
        b += struct.pack("<ii", 1000 + i, len(data)) + data
    if end:
        b += b"\xff" * 8
    return b


def meta_text(s):
    """A text as the recorder writes it: bytes as ISO 8859-1, escaped to ASCII."""
    out = '"'
    for c in s.encode("latin-1"):
        if c in (0x22, 0x5C):
            out += "\\" + chr(c)
        elif 0x20 <= c <= 0x7E:
            out += chr(c)
        else:
            out += "\\u%04x" % c
    return out + '"'


def clean(name):
    out, i = "", 0
    while i < len(name):
        if name[i] == "^" and i + 1 < len(name) and name[i + 1] != "^":
            i += 2
            continue
        if 0x20 <= ord(name[i]) <= 0x7E:
            out += name[i]
        i += 1
    return out


def utc(t):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(t))


def local(t):
    return datetime.datetime.fromtimestamp(t, zoneinfo.ZoneInfo(ZONE)).strftime("%Y-%m-%d %H:%M:%S")


def write_demo(root, rel, name, guid, mapname, start, seconds, blocks, marks=(), state="stopped", renames=(),
               metadata=True, server=None):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    data = demo_bytes(blocks, len(rel), end=state == "stopped")
    with open(path, "wb") as f:
        f.write(gzip.compress(data) if path.endswith(".gz") else data)
    t = start + seconds
    if not metadata:
        os.utime(path, (t, t))
        return path
    names = [(name, 1000)] + list(renames)
    end = "null" if state == "recording" else (
        '{"utc": "%s", "local": "%s", "server_time": %d}' % (utc(start + seconds), utc(start + seconds)[:19] + "+00:00",
                                                             1000 + seconds * 1000))
    doc = (
        '{"format_version": 1, "recorder": "svr 0.9.0", "state": %s, "end_reason": %s, "error": null, '
        '"file": %s, "compression": %s, "slot": 3, "name": %s, "clean_name": %s, "guid": %s, "map": %s, '
        '"game": "etmain", "start": {"utc": "%s", "local": "%s", "server_time": 1000}, "end": %s, '
        '"first_sequence": 1000, "last_sequence": %d, "message_blocks": %d, "stream_bytes": %d, "names": [%s], '
        '"names_dropped": 0, "marks": [%s], "marks_dropped": 0%s}\n') % (
        meta_text(state), "null" if state == "recording" else '"console"', meta_text(os.path.basename(rel)),
        '"gzip"' if path.endswith(".gz") else '"plain"', meta_text(name), meta_text(clean(name)), meta_text(guid),
        meta_text(mapname), utc(start), utc(start)[:19] + "+00:00", end, 999 + blocks, blocks, len(data),
        ", ".join('{"name": %s, "clean_name": %s, "server_time": %d, "sequence": 1000}' % (
            meta_text(n), meta_text(clean(n)), t) for n, t in names),
        ", ".join('{"text": %s, "server_time": %d, "sequence": 1001, "utc": "%s"}' % (
            meta_text(m), 1000 + (60 + 5 * k) * 1000, utc(start + 60 + 5 * k)) for k, m in enumerate(marks)),
        "" if server is None else ', "server": %s' % meta_text(server))
    with open(path[: -3] + ".json" if path.endswith(".gz") else path + ".json", "w") as f:
        f.write(doc)
    os.utime(path, (t, t))
    return path


BASE = 1797724800  # 2026-12-20T00:00:00Z
ALICE_GUID = "A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1"


def make_archive(root):
    """Three servers, 130 demos over four days, Alice in 13 of them; demos
    with hostile names and marks; a folder named in UTF-8 (two demos), one
    demo in the archive's top folder and one without metadata."""
    players = ["Bob", "Carol", "^1Dave", "Erin", "Frank", "Grace", "Heidi", "Ivan", "Judy"]
    maps = ["harbor", "depot"]
    files = {}
    for i in range(130):
        server = ["eu-1", "eu-2", "us-1"][i % 3]
        start = BASE - (i // 40) * 86400 + 600 * (i % 40)
        if i % 10 == 0:
            name, guid = ("^4Al^7ice", ALICE_GUID)
        else:
            name, guid = players[i % len(players)], "%032X" % (i * 7919)
        rel = "%s/%s/demo-%03d.dm_84" % (server, utc(start)[:10], i)
        marks = {20: ["reported: wallhack"], 38: ["reported by Bob: aimbot", "admin: watch this round"]}.get(i, ())
        renames = [("^2Bobby", 5000)] if i % 9 == 1 else ()
        state = "recording" if i == 39 else "stopped"
        if i % 4 == 1:
            rel += ".gz"
        files[rel] = write_demo(root, rel, name, guid, maps[i % 2], start, 60 + i * 13, 5 + i % 17,
                                marks=marks, state=state, renames=renames,
                                server="<b>game-us1</b>:27960" if i == 38 else None)
    for k, name in enumerate(HOSTILE):
        rel = "eu-1/hostile/h%d.dm_84" % k
        files[rel] = write_demo(root, rel, name, "<b>guid%d</b>" % k, "<i>map</i>", BASE + 7200 + k, 30, 3,
                                marks=[HOSTILE_MARK])
    # A file and a folder whose names look like markup or a URL scheme: their links must stay paths.
    for rel in ("javascript:x/odd name & co.dm_84", "eu-1/hostile/<img src=x onerror=alert(7)>.dm_84"):
        files[rel] = write_demo(root, rel, "Zed", "Z" * 32, "harbor", BASE + 7300, 30, 3)
    for k in range(2):
        rel = "eu-m\u00fcnchen/2026-12-20/m%d.dm_84" % k
        files[rel] = write_demo(root, rel, "Mia", "M%031d" % k, "depot", BASE + 3600 * (k + 1), 90, 4)
    files["top.dm_84"] = write_demo(root, "top.dm_84", "Topper", "T" * 32, "depot", BASE + 9000, 45, 4)
    files["us-1/loose/nometa.dm_84"] = write_demo(root, "us-1/loose/nometa.dm_84", "", "", "", BASE + 9100, 40, 6,
                                                   metadata=False)
    return files


def presigned(store, key, bucket, expires=900):
    """A pre-signed GET URL's path and query (AWS signature version 4 in the query)."""
    now = datetime.datetime.now(datetime.timezone.utc)
    stamp, day = now.strftime("%Y%m%dT%H%M%SZ"), now.strftime("%Y%m%d")
    path = "/" + urllib.parse.quote(bucket, safe="") + "/" + urllib.parse.quote(key, safe="/~")
    scope = "%s/%s/s3/aws4_request" % (day, objectstore.REGION)
    q = {"X-Amz-Algorithm": "AWS4-HMAC-SHA256", "X-Amz-Credential": store.access_key + "/" + scope,
         "X-Amz-Date": stamp, "X-Amz-Expires": str(expires), "X-Amz-SignedHeaders": "host"}
    cq = "&".join("%s=%s" % (urllib.parse.quote(k, safe="-_.~"), urllib.parse.quote(v, safe="-_.~"))
                  for k, v in sorted(q.items()))
    canonical = "\n".join(["GET", path, cq, "host:127.0.0.1:%d" % store.rgw_port, "", "host", "UNSIGNED-PAYLOAD"])
    to_sign = "\n".join(["AWS4-HMAC-SHA256", stamp, scope, hashlib.sha256(canonical.encode()).hexdigest()])
    k = hmac.new(("AWS4" + store.secret_key).encode(), day.encode(), hashlib.sha256).digest()
    for part in (objectstore.REGION, "s3", "aws4_request"):
        k = hmac.new(k, part.encode(), hashlib.sha256).digest()
    return path + "?" + cq + "&X-Amz-Signature=" + hmac.new(k, to_sign.encode(), hashlib.sha256).hexdigest()


class Browser:
    """Chromium driven through chromedriver's WebDriver HTTP API."""

    def __init__(self, out):
        self.port = free_port()
        self.log = open(os.path.join(out, "chromedriver.log"), "wb")
        self.proc = subprocess.Popen([CHROMEDRIVER, "--port=%d" % self.port], stdout=self.log,
                                     stderr=subprocess.STDOUT, env=dict(os.environ, TZ=ZONE))
        wait_port(self.port, self.proc, "chromedriver")
        self.downloads = os.path.join(out, "downloads")
        os.makedirs(self.downloads, exist_ok=True)
        args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--window-size=1280,900", "--hide-scrollbars",
                "--user-data-dir=" + tempfile.mkdtemp(prefix="profile-", dir=out)]
        if os.geteuid() == 0:
            args.append("--no-sandbox")
        caps = {"capabilities": {"alwaysMatch": {"browserName": "chrome", "goog:chromeOptions": {
            "binary": CHROMIUM, "args": args,
            "prefs": {"download.default_directory": self.downloads, "download.prompt_for_download": False}}}}}
        self.session = self.call("POST", "/session", caps)["sessionId"]
        self.cdp("Browser.setDownloadBehavior", behavior="allow", downloadPath=self.downloads)
        self.cdp("Page.addScriptToEvaluateOnNewDocument", source=HOOK)

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path), data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=60) as r:
                return json.loads(r.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            raise RuntimeError("WebDriver %s %s: %s" % (method, path, e.read().decode(errors="replace")))

    def cdp(self, cmd, **params):
        return self.call("POST", self.s("/goog/cdp/execute"), {"cmd": cmd, "params": params})

    def s(self, path):
        return "/session/%s%s" % (self.session, path)

    def go(self, url):
        self.call("POST", self.s("/url"), {"url": url})

    def back(self):
        self.call("POST", self.s("/back"), {})

    def width(self, w, h=900):
        self.call("POST", self.s("/window/rect"), {"width": w, "height": h})

    def js(self, script, *args):
        return self.call("POST", self.s("/execute/sync"), {"script": script, "args": list(args)})

    def find(self, css):
        v = self.call("POST", self.s("/element"), {"using": "css selector", "value": css})
        return next(iter(v.values()))

    def click(self, css):
        self.call("POST", self.s("/element/%s/click" % self.find(css)), {})

    def type(self, css, text):
        el = self.find(css)
        self.call("POST", self.s("/element/%s/clear" % el), {})
        if text:
            self.call("POST", self.s("/element/%s/value" % el), {"text": text})

    def alert(self):
        try:
            return self.call("GET", self.s("/alert/text"))
        except RuntimeError:
            return None

    def screenshot(self, path):
        with open(path, "wb") as f:
            f.write(base64.b64decode(self.call("GET", self.s("/screenshot"))))

    def wait(self, script, what, timeout=20):
        end = time.time() + timeout
        v = None
        while time.time() < end:
            v = self.js(script)
            if v:
                return v
            time.sleep(0.05)
        raise AssertionError("timed out waiting for %s (status: %r)" % (what, self.js(
            "return document.getElementById('status').textContent;")))

    def close(self):
        try:
            self.call("DELETE", self.s(""))
        except Exception:
            pass
        self.proc.terminate()
        self.proc.wait(10)
        self.log.close()


# The table's rows as the page shows them.
ROWS = """return Array.from(document.querySelectorAll('#demos tbody tr')).map(tr =>
  Array.from(tr.cells).map(td => td.textContent));"""
SEARCHES = "return Number(document.documentElement.dataset.searches || 0);"
STATUS = "return document.getElementById('status').textContent;"
COLUMNS = ["time", "duration", "player", "guid", "map", "server", "state", "size", "marks", "file"]


def col(rows, name):
    return [r[COLUMNS.index(name)] for r in rows]


class Site:
    """Starts the servers and the browser once; the tests of the page run on
    each site (nginx, the object store) through PageTests."""
    out = archive = files = browser = None

    @classmethod
    def setup_archive(cls):
        missing = [n for n, p in (("nginx", NGINX), ("chromium", CHROMIUM), ("chromedriver", CHROMEDRIVER)) if not p]
        if missing:
            print("SKIP: %s not installed (apt-get install nginx-light chromium chromium-driver)" % ", ".join(missing))
            sys.exit(77)
        if Site.out:
            return
        base = os.environ.get("SVRDEMO_TEST_OUT") or tempfile.mkdtemp(prefix="page-test-", dir=os.getcwd())
        shutil.rmtree(base, ignore_errors=True)
        os.makedirs(base)
        Site.out = base
        Site.archive = os.path.join(base, "archive")
        Site.files = make_archive(Site.archive)
        r = subprocess.run([SVRDEMO, "index", Site.archive, "--html"], capture_output=True, text=True)
        assert r.returncode == 0, r.stderr
        Site.browser = Browser(base)


class PageTests:
    """What the page does, wherever it is served from: `self.page_url` (the
    page) and `self.file_url(rel)` (a file of the archive)."""

    def load(self, query=""):
        b = self.browser
        b.go(self.page_url + query)
        b.wait("return document.documentElement.dataset.open === '1' && !document.documentElement.dataset.busy"
               " && Number(document.documentElement.dataset.searches) > 0;", "the first search")
        return b

    def settle(self, before):
        b = self.browser
        b.wait("const d = document.documentElement.dataset;"
               " return Number(d.searches) > %d && !d.busy && !d.pending;" % before, "the search")
        return b.js(ROWS)

    def search(self, css, text):
        b = self.browser
        n = b.js(SEARCHES)
        b.type(css, text)
        return self.settle(n)

    def query(self):
        return urllib.parse.parse_qs(urllib.parse.urlsplit(self.browser.js("return location.href;")).query,
                                     keep_blank_values=True)

    def test_search_sort_page(self):
        b = self.load()
        total = len(self.files)
        self.assertIn("of %d demos" % total, b.js(STATUS))
        self.assertEqual(b.js("return document.getElementById('p-where').textContent;"), "Page 1 of 3")
        first = b.js(ROWS)
        self.assertEqual(len(first), 50)
        times = col(first, "time")
        self.assertEqual(times, sorted(times, reverse=True))  # newest first, local time
        self.assertEqual(times[0], local(BASE + 600 * 39))

        # Paging: the next page holds the next 50, the last one the rest.
        n = b.js(SEARCHES)
        b.click("#p-next")
        second = self.settle(n)
        self.assertEqual(len(second), 50)
        self.assertLess(second[0][0], first[-1][0])
        n = b.js(SEARCHES)
        b.click("#p-last")
        self.assertEqual(len(self.settle(n)), total - 100)
        self.assertEqual(b.js("return document.getElementById('p-where').textContent;"), "Page 3 of 3")

        # A player, case and colour codes aside: Alice's 13 demos, found by a later name too.
        rows = self.search("#q-player", "ALICE")
        self.assertEqual(len(rows), 13)
        self.assertEqual(set(col(rows, "player")), {"Alice", "Alice+1"})
        self.assertEqual(len(self.search("#q-player", "bobby")), len([i for i in range(130) if i % 9 == 1]))
        rows = self.search("#q-player", "lic")  # any part of a name
        self.assertEqual(len(rows), 13)
        # Narrowed to a map and a time range (local time, as the table shows it).
        b.type("#q-player", "alice")
        rows = self.search("#q-map", "HARB")
        self.assertEqual(set(col(rows, "map")), {"harbor"})
        self.assertEqual(len(rows), 13)
        n = b.js(SEARCHES)
        b.type("#q-from", local(BASE - 86400)[:16])
        b.js("document.getElementById('q-from').dispatchEvent(new Event('change'));")
        rows = self.settle(n)
        self.assertTrue(rows and len(rows) < 13 and all(t >= local(BASE - 86400)[:16] for t in col(rows, "time")),
                        rows)
        self.assertEqual(self.query()["from"], [utc(BASE - 86400)])  # UTC in the URL

        # Sort by size, largest first, then smallest first.
        b.click("#search button[type=reset]")
        b.wait("return document.getElementById('q-player').value === '' && Number(document.documentElement.dataset"
               ".rows) === 50;", "the cleared search")
        self.search("#q-player", "alice")
        for want in ("descending", "ascending"):
            n = b.js(SEARCHES)
            b.click("th[data-key=size] button")
            self.settle(n)
            sizes = b.js("return Array.from(document.querySelectorAll('#demos tbody td.size')).map(td => "
                         "Number(td.title.replace(/[^0-9]/g, '')));")
            self.assertEqual(sizes, sorted(sizes, reverse=want == "descending"))
            self.assertEqual(b.js("return document.querySelector('th[data-key=size]').getAttribute('aria-sort');"),
                             want)

    def test_guid_server_and_marks(self):
        b = self.load()
        # A guid by its start or its end.
        self.assertEqual(set(col(self.search("#q-guid", "a1a1a1a1"), "guid")), {ALICE_GUID})
        self.assertEqual(len(self.search("#q-guid", ALICE_GUID[-6:])), 13)
        self.assertEqual(len(self.search("#q-guid", "")), 50)
        # The server filter: the top folder holds one demo, the UTF-8 folder two.
        for value, want in (("/", ["Topper"]), ("eu-m\u00fcnchen", ["Mia", "Mia"]), ("us-1", None)):
            n = b.js(SEARCHES)
            b.js("const s = document.getElementById('q-server'); s.value = arguments[0];"
                 "s.dispatchEvent(new Event('change'));", value)
            rows = self.settle(n)
            if want is None:
                self.assertEqual(set(col(rows, "server")), {"us-1"})
            else:
                self.assertEqual(col(rows, "player"), want)
                self.assertEqual(self.query()["server"], [value])
        n = b.js(SEARCHES)
        b.js("const s = document.getElementById('q-server'); s.value = ''; s.dispatchEvent(new Event('change'));")
        self.settle(n)
        # Marks: a compact form in the row, the text searched, marked only.
        rows = self.search("#q-mark", "AIMBOT")
        self.assertEqual(len(rows), 1)
        self.assertEqual(col(rows, "marks"), ["2reported by Bob: aimbot"])
        self.assertEqual(len(self.search("#q-mark", "watch this")), 1)
        self.assertEqual(self.query()["marked"], ["watch this"])
        self.search("#q-mark", "")
        n = b.js(SEARCHES)
        b.click("#q-marked")
        rows = self.settle(n)
        self.assertEqual(len(rows), 2 + len(HOSTILE))
        self.assertEqual(self.query()["marked"], [""])
        # No match says so.
        rows = self.search("#q-player", "nobody-is-called-this")
        self.assertEqual(rows, [])
        self.assertEqual(b.js(STATUS), "No demo matches this search.")

    def test_detail_view_and_url(self):
        b = self.load("?player=alice&map=harbor&sort=size&dir=asc")
        # The search from the URL is in the form and in the rows.
        self.assertEqual(b.js("return [document.getElementById('q-player').value,"
                              " document.getElementById('q-map').value];"), ["alice", "harbor"])
        rows = b.js(ROWS)
        self.assertEqual(len(rows), 13)
        self.assertEqual(b.js("return document.querySelector('th[data-key=size]').getAttribute('aria-sort');"),
                         "ascending")
        # The detail view of the demo with two marks.
        self.load("?marked=aimbot")
        b.click("#demos tbody tr")
        b.wait("return document.documentElement.dataset.detail === 'us-1/2026-12-20/demo-038.dm_84';", "the detail")
        self.assertEqual(self.query()["demo"], ["us-1/2026-12-20/demo-038.dm_84"])
        facts = b.js("return Array.from(document.querySelectorAll('#d-facts dt')).map(e => e.textContent + '=' +"
                     " e.nextElementSibling.textContent);")
        self.assertIn("Server=us-1", facts)
        self.assertIn("Recorded by=<b>game-us1</b>:27960", facts)  # the metadata's server, as text
        self.assertIn("Map=harbor", facts)
        self.assertIn("Duration=0:09:14 (the server's clock)", facts)
        self.assertIn("Recorded=%s to %s" % (local(BASE + 600 * 38), local(BASE + 600 * 38 + 60 + 38 * 13)), facts)
        marks = b.js("return Array.from(document.querySelectorAll('#d-marks tr')).map(tr =>"
                     " Array.from(tr.cells).slice(0, 3).map(td => td.textContent));")
        self.assertEqual(marks, [[local(BASE + 600 * 38 + 60), "+0:01:00", "reported by Bob: aimbot"],
                                 [local(BASE + 600 * 38 + 65), "+0:01:05", "admin: watch this round"]])
        title = b.js("return document.querySelector('#d-marks time').title;")
        self.assertEqual(title, utc(BASE + 600 * 38 + 60).replace("T", " ").replace("Z", " UTC"))
        # The back button closes it, and goes back through the searches.
        b.back()
        b.wait("return document.getElementById('detail').hidden;", "the detail view to close")
        self.assertNotIn("demo", self.query())
        b.back()
        b.wait("return document.getElementById('q-mark').value === '' && "
               "document.querySelectorAll('#demos tbody tr').length === 13;", "the search before")
        self.assertEqual(b.js("return document.getElementById('q-player').value;"), "alice")
        # The URL of a detail view, pasted: a player with names over time.
        b.go(self.page_url + "?demo=" + urllib.parse.quote("eu-2/2026-12-19/demo-064.dm_84"))
        b.wait("return document.documentElement.dataset.detail === 'eu-2/2026-12-19/demo-064.dm_84';",
               "the pasted detail view")
        names = b.js("return Array.from(document.querySelectorAll('#d-names tr')).map(tr =>"
                     " Array.from(tr.cells).map(td => td.textContent));")
        self.assertEqual([n[1:] for n in names], [["+0:00:00", "Carol"], ["+0:00:04", "Bobby"]])
        # A demo without metadata says so; an unknown one too.
        b.go(self.page_url + "?demo=us-1/loose/nometa.dm_84")
        b.wait("return document.documentElement.dataset.detail === 'us-1/loose/nometa.dm_84';", "no metadata")
        self.assertIn("Metadata=none: the times are the file's", b.js(
            "return Array.from(document.querySelectorAll('#d-facts dt')).map(e => e.textContent + '=' +"
            " e.nextElementSibling.textContent);"))
        b.go(self.page_url + "?demo=no/such.dm_84")
        b.wait("return document.documentElement.dataset.detail === 'missing';", "an unknown demo")

    def test_download_equals_the_file(self):
        b = self.load("?server=eu-m%C3%BCnchen")
        for f in os.listdir(b.downloads):
            os.unlink(os.path.join(b.downloads, f))
        link = b.js("const a = document.querySelector('#demos tbody a'); return [a.title, a.textContent, a.href];")
        self.assertEqual(link[0].split("/")[0], "eu-m\u00fcnchen")
        b.click("#demos tbody a")
        target = os.path.join(b.downloads, link[1])
        end = time.time() + 20
        while time.time() < end and not (os.path.exists(target) and not any(
                f.endswith(".crdownload") for f in os.listdir(b.downloads))):
            time.sleep(0.1)
        with open(self.files[link[0]], "rb") as f, open(target, "rb") as g:
            self.assertEqual(g.read(), f.read())
        # The link clicked did not open the detail view.
        self.assertTrue(b.js("return document.getElementById('detail').hidden;"))

    def wait_download(self, name):
        b = self.browser
        target = os.path.join(b.downloads, name)
        end = time.time() + 20
        while time.time() < end and not (os.path.exists(target) and not any(
                f.endswith(".crdownload") for f in os.listdir(b.downloads))):
            time.sleep(0.1)
        return target

    def test_a_marks_clip_is_svrdemo_clip_and_verifies(self):
        rel = "us-1/2026-12-20/demo-038.dm_84"
        b = self.load("?demo=" + urllib.parse.quote(rel))
        b.wait("return document.documentElement.dataset.detail === '%s';" % rel, "the detail")
        for f in os.listdir(b.downloads):
            os.unlink(os.path.join(b.downloads, f))
        cells = b.js("return Array.from(document.querySelectorAll('#d-marks tr td:last-child')).map(td => {"
                     " const a = td.querySelector('a');"
                     " return a ? [a.textContent, a.getAttribute('download'), a.href, a.title] : [td.textContent]; });")
        self.assertEqual([c[:3] for c in cells],
                         [["clip 2:06", "demo-038-mark1.dm_84", self.file_url(rel + ".clip1")],
                          ["clip 2:06", "demo-038-mark2.dm_84", self.file_url(rel + ".clip2")]])
        self.assertIn("before the mark", cells[0][3])
        b.click("#d-marks tr td:last-child a")
        got = self.wait_download("demo-038-mark1.dm_84")
        want = os.path.join(self.out, "want-%s.dm_84" % type(self).__name__)
        if os.path.exists(want):
            os.unlink(want)
        r = subprocess.run([SVRDEMO, "clip", "--mark", "1", "-o", want, self.files[rel]], capture_output=True,
                           text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(got, "rb") as f, open(want, "rb") as g:
            self.assertEqual(f.read(), g.read())
        r = subprocess.run([SVRDEMO, "verify", got], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        # A mark past the end of its (hostile) demo: no link, and why, as text.
        b.go(self.page_url + "?demo=" + urllib.parse.quote("eu-1/hostile/h0.dm_84"))
        b.wait("return document.documentElement.dataset.detail === 'eu-1/hostile/h0.dm_84';", "the hostile detail")
        self.assertEqual(b.js("const td = document.querySelector('#d-marks tr td:last-child');"
                              " return [td.textContent, td.firstChild.title, td.querySelectorAll('a').length];"),
                         ["no clip", "No clip: mark 1 lies outside the demo (+0:00 to +0:30)", 0])

    def test_hostile_names_stay_text(self):
        b = self.load()
        rows = self.search("#q-guid", "</b>")  # the end of each hostile guid
        self.assertEqual(sorted(col(rows, "player")), sorted(clean(n) for n in HOSTILE))
        self.assertEqual(set(col(rows, "map")), {"<i>map</i>"})
        self.assertEqual(set(col(rows, "marks")), {"1" + HOSTILE_MARK})
        b.click("#demos tbody tr")
        b.wait("return document.documentElement.dataset.detail && !document.getElementById('detail').hidden;",
               "the detail view")
        self.assertEqual(b.js("return document.querySelector('#d-marks td:nth-child(3)').textContent;"),
                         HOSTILE_MARK)
        self.search("#q-guid", "")
        rows = self.search("#q-player", "zed")
        self.assertEqual(len(rows), 2)
        hrefs = sorted(b.js("return Array.from(document.querySelectorAll('#demos tbody a')).map(a => a.href);"))
        self.assertEqual(hrefs, sorted([self.file_url("eu-1/hostile/<img src=x onerror=alert(7)>.dm_84"),
                                        self.file_url("javascript:x/odd name & co.dm_84")]))
        self.assertEqual(b.js("return [window.__pwned === undefined, window.__alerts,"
                              " document.getElementById('defaced'),"
                              " document.querySelectorAll('#demos img, #demos script, #demos svg, #demos b, #demos i,"
                              " #detail img, #detail script').length, document.querySelectorAll('h1').length];"),
                         [True, [], None, 0, 1])
        self.assertIsNone(b.alert())


class NginxSite(PageTests, Site, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.setup_archive()
        cls.empty = os.path.join(cls.out, "empty")
        os.makedirs(cls.empty)
        r = subprocess.run([SVRDEMO, "index", cls.empty, "--html"], capture_output=True, text=True)
        assert r.returncode == 0, r.stderr
        cls.port, cls.auth_port, cls.empty_port = free_port(), free_port(), free_port()
        cls.nginx = cls.start_nginx()
        cls.page_url = "http://127.0.0.1:%d/" % cls.port

    @classmethod
    def file_url(cls, rel):
        return cls.page_url + urllib.parse.quote(rel, safe="/")

    @classmethod
    def start_nginx(cls):
        """The example site, with its root and port set, a copy with basic
        authentication turned on, and one of an empty archive, in an nginx of
        the test's own. Its workers run as the test's user (as root, `user
        root`), so that it serves a checkout in a folder only that user may
        enter."""
        prefix = os.path.join(cls.out, "nginx")
        os.makedirs(os.path.join(prefix, "logs"), exist_ok=True)
        with open(os.path.join(SOURCE, "examples", "nginx-demo-archive.conf")) as f:
            site = f.read()
        assert "root /srv/demo-archive;" in site and "listen 80;" in site
        site = site.replace("listen [::]:80;", "")
        with open(os.path.join(prefix, "htpasswd"), "w") as f:
            f.write("admin:{PLAIN}s3cret\n")
        sites = []
        for name, port, root, auth in (("site", cls.port, cls.archive, False), ("auth", cls.auth_port, cls.archive, True),
                                       ("empty", cls.empty_port, cls.empty, False)):
            text = site.replace("listen 80;", "listen 127.0.0.1:%d;" % port).replace(
                "root /srv/demo-archive;", "root %s;" % root)
            if auth:
                text = text.replace("#auth_basic ", "auth_basic ").replace(
                    "#auth_basic_user_file /etc/nginx/demo-archive.htpasswd;",
                    "auth_basic_user_file %s;" % os.path.join(prefix, "htpasswd"))
            path = os.path.join(prefix, name + ".conf")
            with open(path, "w") as f:
                f.write(text)
            sites.append("    include %s;" % path)
        temp = lambda n: os.path.join(prefix, n)  # noqa: E731
        conf = """
{user}
pid {pid};
error_log {logs}/error.log info;
daemon off;
events {{ worker_connections 64; }}
http {{
    include /etc/nginx/mime.types;
    log_format ranges '$request_method $uri $status $body_bytes_sent "$http_range"';
    access_log {logs}/access.log ranges;
    client_body_temp_path {t1};
    proxy_temp_path {t2};
    fastcgi_temp_path {t3};
    uwsgi_temp_path {t4};
    scgi_temp_path {t5};
{sites}
}}
""".format(user="user root;" if os.geteuid() == 0 else "", pid=temp("nginx.pid"), logs=temp("logs"),
           t1=temp("body"), t2=temp("proxy"), t3=temp("fastcgi"), t4=temp("uwsgi"), t5=temp("scgi"),
           sites="\n".join(sites))
        with open(os.path.join(prefix, "nginx.conf"), "w") as f:
            f.write(conf)
        proc = subprocess.Popen([NGINX, "-p", prefix, "-c", os.path.join(prefix, "nginx.conf"), "-e",
                                 os.path.join(prefix, "logs", "error.log")], stderr=subprocess.PIPE)
        try:
            for port in (cls.port, cls.auth_port, cls.empty_port):
                wait_port(port, proc, "nginx")
        except RuntimeError:
            raise RuntimeError(proc.stderr.read().decode(errors="replace"))
        return proc

    @classmethod
    def tearDownClass(cls):
        cls.nginx.terminate()
        cls.nginx.wait(10)

    def get(self, path, port=None, auth=None, headers=None):
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (port or self.port, path), headers=headers or {})
        if auth:
            req.add_header("Authorization", "Basic " + base64.b64encode(auth.encode()).decode())
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                return r.status, dict(r.headers), r.read()
        except urllib.error.HTTPError as e:
            return e.code, dict(e.headers), e.read()

    def test_site_serves_the_page_and_demos_only(self):
        status, headers, body = self.get("/")
        self.assertEqual(status, 200)
        csp = {d.split()[0]: d.split()[1:] for d in headers.get("Content-Security-Policy", "").split(";") if d.strip()}
        self.assertEqual(csp["script-src"], ["'self'", "'wasm-unsafe-eval'"])
        self.assertEqual(csp["default-src"], ["'none'"])
        self.assertNotIn("'unsafe-inline'", sum(csp.values(), []))
        self.assertIn(b"script-src 'self' 'wasm-unsafe-eval';", body)  # and in the page itself
        self.assertNotIn(b"<script>", body)  # no inline script
        rel = "us-1/2026-12-20/demo-002.dm_84"
        status, headers, body = self.get("/" + rel)
        self.assertEqual((status, headers.get("Content-Disposition")), (200, "attachment"))
        with open(self.files[rel], "rb") as f:
            self.assertEqual(body, f.read())
        # The page's database in pieces, with its size and ETag, never from a cache unasked.
        status, headers, body = self.get("/svrdemo-data/archive.sqlite", headers={"Range": "bytes=0-15"})
        self.assertEqual((status, body), (206, b"SQLite format 3\0"))
        size = os.path.getsize(os.path.join(self.archive, "svrdemo-data", "archive.sqlite"))
        self.assertEqual(headers["Content-Range"], "bytes 0-15/%d" % size)
        self.assertTrue(headers.get("ETag"))
        self.assertEqual(headers.get("Cache-Control"), "no-cache")
        self.assertEqual(self.get("/svrdemo-lib/sqlite3.wasm")[1].get("Content-Type"), "application/wasm")
        # No listing, not the archive's own index, no metadata files, no writes.
        for path in ("/eu-1/", "/eu-1/2026-12-20/", "/.svrdemo.sqlite", "/%s.json" % rel, "/svrdemo-data/",
                     "/svrdemo-lib/"):
            self.assertIn(self.get(path)[0], (403, 404), path)
        req = urllib.request.Request(self.file_url("eu-1/new.dm_84"), data=b"x", method="PUT")
        with self.assertRaises(urllib.error.HTTPError) as e:
            urllib.request.urlopen(req, timeout=10)
        self.assertIn(e.exception.code, (403, 405))
        # The copy with basic authentication turned on.
        self.assertEqual(self.get("/", self.auth_port)[0], 401)
        self.assertEqual(self.get("/svrdemo-data/archive.sqlite", self.auth_port)[0], 401)
        self.assertEqual(self.get("/" + rel, self.auth_port, "admin:wrong")[0], 401)
        self.assertEqual(self.get("/" + rel, self.auth_port, "admin:s3cret")[0], 200)

    def test_readable_at_each_width(self):
        """Every row on one line, nothing wider than the window, the times
        and the file names of the usual length whole; a screenshot at each width."""
        b = self.browser
        try:
            for w in WIDTHS:
                b.width(w)
                self.load()
                got = b.js("""const rows = Array.from(document.querySelectorAll('#demos tbody tr'));
                  const line = rows[0].getBoundingClientRect().height;
                  return {inner: window.innerWidth, wide: document.documentElement.scrollWidth,
                    line: line, tallest: Math.max(...rows.map(r => r.getBoundingClientRect().height)),
                    cut: rows.map(r => r.querySelector('td.file')).filter(td => td.scrollWidth > td.clientWidth)
                      .map(td => td.textContent).filter(n => n.startsWith('demo-')),
                    timeCut: rows.filter(r => r.cells[0].scrollWidth > r.cells[0].clientWidth).length};""")
                b.screenshot(os.path.join(self.out, "page-%d.png" % w))
                self.assertLessEqual(got["wide"], got["inner"], w)
                self.assertLess(got["line"], 40, w)
                self.assertEqual(got["tallest"], got["line"], w)
                self.assertEqual(got["cut"], [], w)
                self.assertEqual(got["timeCut"], 0, w)
            b.width(1280)
            self.load("?marked=&demo=" + urllib.parse.quote("us-1/2026-12-20/demo-038.dm_84"))
            b.wait("return document.documentElement.dataset.detail === 'us-1/2026-12-20/demo-038.dm_84';", "detail")
            b.screenshot(os.path.join(self.out, "page-detail-1280.png"))
            # The detail view with the clips of the marks, at 1920 too.
            b.width(1920)
            b.js("window.scrollTo(0, 0);")
            b.screenshot(os.path.join(self.out, "page-detail-1920.png"))
            self.assertEqual(b.js("const d = document.getElementById('detail');"
                                  " return d.scrollWidth <= d.clientWidth;"), True)
        finally:
            b.width(1280)

    def test_empty_archive_then_replaced_index(self):
        b = self.browser
        b.go("http://127.0.0.1:%d/" % self.empty_port)
        b.wait("return Number(document.documentElement.dataset.searches) > 0;", "the empty archive")
        self.assertEqual(b.js(STATUS), "The archive has no demos yet.")
        self.assertEqual(b.js(ROWS), [])
        # A demo arrives and the index is made again while the page is open:
        # the next search notices the new file and reads it.
        write_demo(self.empty, "eu-1/2026-12-20/late.dm_84", "Latecomer", "L" * 32, "harbor", BASE, 60, 4)
        r = subprocess.run([SVRDEMO, "index", self.empty, "--html"], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        n = b.js(SEARCHES)
        b.click("#search button[type=submit]")
        rows = self.settle(n)
        self.assertEqual(col(rows, "player"), ["Latecomer"])
        self.assertIn("replaced by a newer one", b.js(STATUS))
        self.assertIn("1 demo,", b.js("return document.getElementById('summary').textContent;"))

    def test_searches_read_parts_of_the_index(self):
        """A search reads pages of the index, not the file: what nginx sent
        for the database, from its log."""
        log = os.path.join(self.out, "nginx", "logs", "access.log")
        with open(log) as f:
            before = len(f.readlines())
        b = self.load("?player=alice")
        self.assertEqual(len(b.js(ROWS)), 13)
        with open(log) as f:
            lines = [ln.split() for ln in f.readlines()[before:] if "/svrdemo-data/archive.sqlite" in ln]
        self.assertTrue(lines)
        self.assertEqual({ln[2] for ln in lines}, {"206"})
        size = os.path.getsize(os.path.join(self.archive, "svrdemo-data", "archive.sqlite"))
        self.assertLess(sum(int(ln[3]) for ln in lines), size)
        self.assertFalse([ln for ln in lines if ln[0] != "GET"])  # no HEAD


class StoreSite(PageTests, Site, unittest.TestCase):
    """The page and the demos copied into a bucket with public read, the page
    opened from the bucket itself."""

    @classmethod
    def setUpClass(cls):
        cls.setup_archive()
        if objectstore.missing():
            if os.environ.get("CI") == "true":
                raise AssertionError("the object store (%s) is not installed, and CI=true" % objectstore.PACKAGES)
            raise unittest.SkipTest("the object store is not installed (apt-get install %s)" % objectstore.PACKAGES)
        cls.store = objectstore.ObjectStore(bucket="pages")
        cls.store.start()
        try:
            types = {".html": "text/html; charset=utf-8", ".css": "text/css", ".js": "application/javascript",
                     ".wasm": "application/wasm", ".md": "text/plain; charset=utf-8"}
            for dirpath, dirs, names in os.walk(cls.archive):
                for n in names:
                    path = os.path.join(dirpath, n)
                    rel = os.path.relpath(path, cls.archive)
                    if n.startswith(".svrdemo.sqlite") or n.endswith(".json"):
                        continue  # what the page does not read stays out of the bucket
                    with open(path, "rb") as f:
                        cls.store.put(rel, f.read(), content_type=types.get(os.path.splitext(n)[1],
                                                                           "application/octet-stream"))
            cls.store.make_public()
            # The index alone in a bucket nobody may read unsigned.
            cls.store.create_bucket("private")
            with open(os.path.join(cls.archive, "svrdemo-data", "archive.sqlite"), "rb") as f:
                cls.store.put("svrdemo-data/archive.sqlite", f.read(), bucket="private")
        except Exception:
            cls.store.stop()
            raise
        cls.page_url = cls.store.public_url("index.html")

    @classmethod
    def tearDownClass(cls):
        cls.store.stop()

    @classmethod
    def file_url(cls, rel):
        return cls.store.public_url(rel)

    def test_index_through_a_presigned_url(self):
        path = presigned(self.store, "svrdemo-data/archive.sqlite", "private")
        self.assertEqual(self.store.request("GET", "svrdemo-data/archive.sqlite", bucket="private",
                                            signed=False).status, 403)
        b = self.load("?player=alice&db=" + urllib.parse.quote(path, safe=""))
        self.assertEqual(len(b.js(ROWS)), 13)
        self.assertIn("db", self.query())  # kept in the URL of each search
        # Another site's index is not read.
        b.go(self.page_url + "?db=" + urllib.parse.quote("http://localhost:1/x.sqlite", safe=""))
        b.wait("return document.documentElement.dataset.error === 'db';", "the refusal")


class NoRangeServer(Site, unittest.TestCase):
    """Python's http.server, which answers a range request with the whole file."""

    @classmethod
    def setUpClass(cls):
        cls.setup_archive()
        cls.noindex = os.path.join(cls.out, "noindex")
        shutil.copytree(cls.archive, cls.noindex, ignore=shutil.ignore_patterns("svrdemo-data", "*.json", "*.dm_84*"))
        cls.servers = []
        cls.ports = {}
        for name, root in (("archive", cls.archive), ("noindex", cls.noindex)):
            port = free_port()
            log = open(os.path.join(cls.out, "http-server-%s.log" % name), "wb")
            proc = subprocess.Popen([sys.executable, "-m", "http.server", "--bind", "127.0.0.1", "-d", root, str(port)],
                                    stdout=log, stderr=subprocess.STDOUT)
            cls.servers.append((proc, log))
            wait_port(port, proc, "http.server")
            cls.ports[name] = port

    @classmethod
    def tearDownClass(cls):
        for proc, log in cls.servers:
            proc.terminate()
            proc.wait(10)
            log.close()

    def test_says_the_server_ignores_ranges(self):
        b = self.browser
        b.go("http://127.0.0.1:%d/" % self.ports["archive"])
        b.wait("return document.documentElement.dataset.error;", "the message")
        self.assertEqual(b.js("return document.documentElement.dataset.error;"), "norange")
        self.assertIn("does not answer range requests", b.js(STATUS))
        self.assertEqual(b.js(ROWS), [])

    def test_says_the_index_is_missing(self):
        b = self.browser
        b.go("http://127.0.0.1:%d/" % self.ports["noindex"])
        b.wait("return document.documentElement.dataset.error;", "the message")
        self.assertEqual(b.js("return document.documentElement.dataset.error;"), "missing")
        self.assertIn("There is no index of the archive here", b.js(STATUS))


def tearDownModule():
    if Site.browser:
        Site.browser.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
