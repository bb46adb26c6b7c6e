"""The archive's web page in a real browser: a generated archive indexed by
svrdemo, served by Debian's nginx with the example site of examples/ on a
loopback port, driven through chromedriver's WebDriver API in headless
Chromium: load, search a player, sort, page, download one demo (the bytes
equal the file), and names that try to be markup stay text.

Skips (status 77) with one line when nginx, Chromium or chromedriver is not
installed. Leaves its archive, the nginx logs and a screenshot in
$SVRDEMO_TEST_OUT (default: a new folder below the current one)."""

import base64
import gzip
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
import urllib.request

SVRDEMO = os.environ.get("SVRDEMO", "svrdemo")
SOURCE = os.environ.get("SVR_SOURCE", os.path.join(os.path.dirname(__file__), "..", "..", ".."))
NGINX = shutil.which("nginx", path="/usr/sbin:/usr/bin:/sbin")
CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
CHROMEDRIVER = shutil.which("chromedriver") or (
    "/usr/lib/chromium/chromedriver" if os.path.exists("/usr/lib/chromium/chromedriver") else None)

# Names a client can choose, each meant to run script or change the page.
HOSTILE = [
    '<img src=x onerror="window.__pwned=1">',
    '"><script>window.__pwned=2</script>',
    "</td></tr></table><h1 id=defaced>defaced</h1>",
    "javascript:window.__pwned=3",
    "&lt;b&gt;&amp;",
    "{{constructor.constructor('window.__pwned=4')()}}",
]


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


def write_demo(root, rel, name, guid, mapname, start, seconds, blocks, marks=(), state="stopped", renames=()):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    data = demo_bytes(blocks, len(rel), end=state == "stopped")
    with open(path, "wb") as f:
        f.write(gzip.compress(data) if path.endswith(".gz") else data)
    names = [(name, 1000)] + list(renames)
    end = "null" if state == "recording" else (
        '{"utc": "%s", "local": "%s", "server_time": %d}' % (utc(start + seconds), utc(start + seconds)[:19] + "+00:00",
                                                             1000 + seconds * 1000))
    doc = (
        '{"format_version": 1, "recorder": "svr 0.9.0", "state": %s, "end_reason": %s, "error": null, '
        '"file": %s, "compression": %s, "slot": 3, "name": %s, "clean_name": %s, "guid": %s, "map": %s, '
        '"game": "etmain", "start": {"utc": "%s", "local": "%s", "server_time": 1000}, "end": %s, '
        '"first_sequence": 1000, "last_sequence": %d, "message_blocks": %d, "stream_bytes": %d, "names": [%s], '
        '"names_dropped": 0, "marks": [%s], "marks_dropped": 0}\n') % (
        meta_text(state), "null" if state == "recording" else '"console"', meta_text(os.path.basename(rel)),
        '"gzip"' if path.endswith(".gz") else '"plain"', meta_text(name), meta_text(clean(name)), meta_text(guid), meta_text(mapname), utc(start),
        utc(start)[:19] + "+00:00", end, 999 + blocks, blocks, len(data),
        ", ".join('{"name": %s, "clean_name": %s, "server_time": %d, "sequence": 1000}' % (
            meta_text(n), meta_text(clean(n)), t) for n, t in names),
        ", ".join('{"text": %s, "server_time": 2000, "sequence": 1001, "utc": "%s"}' % (meta_text(m), utc(start + 60))
                  for m in marks))
    with open(path[: -3] + ".json" if path.endswith(".gz") else path + ".json", "w") as f:
        f.write(doc)
    t = start + seconds
    os.utime(path, (t, t))
    return path


def make_archive(root):
    """Three servers, 130 demos over four days, Alice in 13 of them."""
    base = 1797724800  # 2026-12-20T00:00:00Z
    players = ["Bob", "Carol", "^1Dave", "Erin", "Frank", "Grace", "Heidi", "Ivan", "Judy"]
    maps = ["harbor", "depot"]
    files = {}
    for i in range(130):
        server = ["eu-1", "eu-2", "us-1"][i % 3]
        start = base - (i // 40) * 86400 + 600 * (i % 40)
        if i % 10 == 0:
            name, guid = ("^4Al^7ice", "A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1")
        else:
            name, guid = players[i % len(players)], "%032X" % (i * 7919)
        rel = "%s/%s/demo-%03d.dm_84" % (server, utc(start)[:10], i)
        marks = {20: ["reported: wallhack"], 38: ["reported by Bob: aimbot", "admin: watch this round"]}.get(i, ())
        renames = [("^2Bobby", 5000)] if i % 9 == 1 else ()
        state = "recording" if i == 39 else "stopped"
        if i % 4 == 1:
            rel += ".gz"
        files[rel] = write_demo(root, rel, name, guid, maps[i % 2], start, 60 + i * 13, 5 + i % 17,
                                marks=marks, state=state, renames=renames)
    for k, name in enumerate(HOSTILE):
        rel = "eu-1/hostile/h%d.dm_84" % k
        files[rel] = write_demo(root, rel, name, "<b>guid%d</b>" % k, "<i>map</i>", base + 7200 + k, 30, 3,
                                marks=['<img src=x onerror="window.__pwned=9">'])
    # A folder whose name looks like a URL scheme: its links must stay paths.
    files["javascript:x/odd name & co.dm_84"] = write_demo(
        root, "javascript:x/odd name & co.dm_84", "Zed", "Z" * 32, "harbor", base + 7300, 30, 3)
    return files


class Browser:
    """Chromium driven through chromedriver's WebDriver HTTP API."""

    def __init__(self, out):
        self.port = free_port()
        self.log = open(os.path.join(out, "chromedriver.log"), "wb")
        self.proc = subprocess.Popen([CHROMEDRIVER, "--port=%d" % self.port], stdout=self.log,
                                     stderr=subprocess.STDOUT)
        wait_port(self.port, self.proc, "chromedriver")
        self.downloads = os.path.join(out, "downloads")
        os.makedirs(self.downloads, exist_ok=True)
        args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--window-size=1500,1000",
                "--user-data-dir=" + tempfile.mkdtemp(prefix="profile-", dir=out)]
        if os.geteuid() == 0:
            args.append("--no-sandbox")
        caps = {"capabilities": {"alwaysMatch": {"browserName": "chrome", "goog:chromeOptions": {
            "binary": CHROMIUM, "args": args,
            "prefs": {"download.default_directory": self.downloads, "download.prompt_for_download": False}}}}}
        self.session = self.call("POST", "/session", caps)["sessionId"]
        self.call("POST", "/session/%s/goog/cdp/execute" % self.session,
                  {"cmd": "Browser.setDownloadBehavior",
                   "params": {"behavior": "allow", "downloadPath": self.downloads}})

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path), data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=60) as r:
                return json.loads(r.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            raise RuntimeError("WebDriver %s %s: %s" % (method, path, e.read().decode(errors="replace")))

    def s(self, path):
        return "/session/%s%s" % (self.session, path)

    def go(self, url):
        self.call("POST", self.s("/url"), {"url": url})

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
        while time.time() < end:
            v = self.js(script)
            if v:
                return v
            time.sleep(0.05)
        raise AssertionError("timed out waiting for " + what)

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
RENDERED = "return Number(document.documentElement.dataset.rendered || 0);"


class PageInBrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = [n for n, p in (("nginx", NGINX), ("chromium", CHROMIUM), ("chromedriver", CHROMEDRIVER)) if not p]
        if missing:
            print("SKIP: %s not installed (apt-get install nginx-light chromium chromium-driver)" % ", ".join(missing))
            sys.exit(77)
        base = os.environ.get("SVRDEMO_TEST_OUT") or tempfile.mkdtemp(prefix="page-test-", dir=os.getcwd())
        shutil.rmtree(base, ignore_errors=True)
        os.makedirs(base)
        cls.out = base
        cls.archive = os.path.join(base, "archive")
        cls.files = make_archive(cls.archive)
        r = subprocess.run([SVRDEMO, "index", cls.archive, "--html"], capture_output=True, text=True)
        assert r.returncode == 0, r.stderr
        cls.nginx_port = free_port()
        cls.auth_port = free_port()
        cls.nginx = cls.start_nginx()
        cls.browser = Browser(base)

    @classmethod
    def start_nginx(cls):
        """The example site, with its root and port set, and a second copy with
        basic authentication turned on, in an nginx of the test's own."""
        prefix = os.path.join(cls.out, "nginx")
        os.makedirs(os.path.join(prefix, "logs"), exist_ok=True)
        with open(os.path.join(SOURCE, "examples", "nginx-demo-archive.conf")) as f:
            site = f.read()
        assert "root /srv/demo-archive;" in site and "listen 80;" in site
        site = site.replace("root /srv/demo-archive;", "root %s;" % cls.archive).replace("listen [::]:80;", "")
        with open(os.path.join(prefix, "htpasswd"), "w") as f:
            f.write("admin:{PLAIN}s3cret\n")
        plain = site.replace("listen 80;", "listen 127.0.0.1:%d;" % cls.nginx_port)
        auth = site.replace("listen 80;", "listen 127.0.0.1:%d;" % cls.auth_port)
        auth = auth.replace("#auth_basic ", "auth_basic ").replace(
            "#auth_basic_user_file /etc/nginx/demo-archive.htpasswd;",
            "auth_basic_user_file %s;" % os.path.join(prefix, "htpasswd"))
        for name, text in (("site.conf", plain), ("site-auth.conf", auth)):
            with open(os.path.join(prefix, name), "w") as f:
                f.write(text)
        temp = lambda n: os.path.join(prefix, n)  # noqa: E731
        conf = """
pid {pid};
error_log {logs}/error.log info;
daemon off;
events {{ worker_connections 64; }}
http {{
    include /etc/nginx/mime.types;
    access_log {logs}/access.log;
    client_body_temp_path {t1};
    proxy_temp_path {t2};
    fastcgi_temp_path {t3};
    uwsgi_temp_path {t4};
    scgi_temp_path {t5};
    include {prefix}/site.conf;
    include {prefix}/site-auth.conf;
}}
""".format(pid=temp("nginx.pid"), logs=temp("logs"), t1=temp("body"), t2=temp("proxy"), t3=temp("fastcgi"),
           t4=temp("uwsgi"), t5=temp("scgi"), prefix=prefix)
        with open(os.path.join(prefix, "nginx.conf"), "w") as f:
            f.write(conf)
        proc = subprocess.Popen([NGINX, "-p", prefix, "-c", os.path.join(prefix, "nginx.conf"), "-e",
                                 os.path.join(prefix, "logs", "error.log")], stderr=subprocess.PIPE)
        try:
            wait_port(cls.nginx_port, proc, "nginx")
            wait_port(cls.auth_port, proc, "nginx")
        except RuntimeError:
            raise RuntimeError(proc.stderr.read().decode(errors="replace"))
        return proc

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        cls.nginx.terminate()
        cls.nginx.wait(10)

    def url(self, path="/", port=None):
        return "http://127.0.0.1:%d%s" % (port or self.nginx_port, path)

    def get(self, path, port=None, auth=None):
        req = urllib.request.Request(self.url(path, port))
        if auth:
            req.add_header("Authorization", "Basic " + base64.b64encode(auth.encode()).decode())
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                return r.status, dict(r.headers), r.read()
        except urllib.error.HTTPError as e:
            return e.code, dict(e.headers), e.read()

    def load(self):
        b = self.browser
        b.go(self.url())
        b.wait("return document.documentElement.dataset.ready === '1';", "the page to read every part")
        return b

    def test_site_serves_the_archive_read_only(self):
        status, headers, body = self.get("/")
        self.assertEqual(status, 200)
        self.assertIn("script-src 'self'", headers.get("Content-Security-Policy", ""))
        self.assertNotIn("unsafe-inline", headers["Content-Security-Policy"])
        self.assertIn(b'http-equiv="Content-Security-Policy"', body)
        rel = "us-1/2026-12-20/demo-002.dm_84"
        status, headers, body = self.get("/" + rel)
        self.assertEqual((status, headers.get("Content-Disposition")), (200, "attachment"))
        with open(self.files[rel], "rb") as f:
            self.assertEqual(body, f.read())
        # No listing, no index database, no metadata files, no writes.
        for path in ("/eu-1/", "/eu-1/2026-12-20/", "/.svrdemo.sqlite", "/%s.json" % rel, "/svrdemo-data/"):
            self.assertIn(self.get(path)[0], (403, 404), path)
        req = urllib.request.Request(self.url("/eu-1/new.dm_84"), data=b"x", method="PUT")
        with self.assertRaises(urllib.error.HTTPError) as e:
            urllib.request.urlopen(req, timeout=10)
        self.assertIn(e.exception.code, (403, 405))
        # The copy with basic authentication turned on.
        self.assertEqual(self.get("/", self.auth_port)[0], 401)
        self.assertEqual(self.get("/" + rel, self.auth_port, "admin:wrong")[0], 401)
        self.assertEqual(self.get("/" + rel, self.auth_port, "admin:s3cret")[0], 200)

    def test_hostile_names_stay_text(self):
        b = self.load()
        b.type("#q-guid", "</b>")
        b.wait("return document.querySelectorAll('#demos tbody tr').length === %d;" % len(HOSTILE), "the hostile rows")
        rows = b.js(ROWS)
        shown = sorted(r[2] for r in rows)
        self.assertEqual(shown, sorted(clean(n) for n in HOSTILE))
        self.assertTrue(all(r[4] == "<i>map</i>" for r in rows), rows)
        self.assertTrue(all("onerror" in r[8] for r in rows), rows)
        self.assertEqual(b.js("return [window.__pwned === undefined, document.getElementById('defaced'),"
                              " document.querySelectorAll('#demos img, #demos script, #demos b, #demos i').length,"
                              " document.querySelectorAll('table').length];"), [True, None, 0, 1])
        self.assertIsNone(b.alert())
        # The link of the folder that looks like a scheme stays a path below the archive.
        b.type("#q-guid", "")
        b.type("#q-name", "zed")
        b.wait("return document.querySelectorAll('#demos tbody tr').length === 1;", "Zed's row")
        href = b.js("return document.querySelector('#demos tbody a').href;")
        self.assertEqual(href, self.url("/javascript%3Ax/odd%20name%20%26%20co.dm_84"))
        self.assertEqual(self.get("/javascript%3Ax/odd%20name%20%26%20co.dm_84")[0], 200)
        b.type("#q-name", "")

    def test_search_sort_page_and_download(self):
        b = self.load()
        total = len(self.files)
        self.assertIn("of %d demos" % total, b.js("return document.getElementById('status').textContent;"))
        self.assertEqual(b.js("return document.getElementById('p-where').textContent;"), "Page 1 of 3")
        first = b.js(ROWS)
        self.assertEqual(len(first), 50)
        times = [r[0] for r in first]
        self.assertEqual(times, sorted(times, reverse=True))  # newest first

        # Paging: the next page holds the next 50, the last one the rest.
        b.click("#p-next")
        b.wait("return document.getElementById('p-where').textContent === 'Page 2 of 3';", "page 2")
        second = b.js(ROWS)
        self.assertEqual(len(second), 50)
        self.assertLess(second[0][0], first[-1][0])
        b.click("#p-last")
        b.wait("return document.getElementById('p-where').textContent === 'Page 3 of 3';", "page 3")
        self.assertEqual(len(b.js(ROWS)), total - 100)

        # Search by a player, case and colour codes aside: Alice's 13 demos.
        b.type("#q-name", "ALICE")
        b.wait("return document.getElementById('p-where').textContent === 'Page 1 of 1';", "the search")
        rows = b.js(ROWS)
        self.assertEqual(len(rows), 13)
        self.assertTrue(all(r[2] in ("Alice", "AliceBobby") and r[3] == "A1" * 16 for r in rows), rows)
        # A later name finds the demo too (every tenth is Alice's, every ninth renames to Bobby).
        names = b.js("return Array.from(document.querySelectorAll('#demos tbody tr:nth-child(3) td.names span'))"
                     ".map(s => s.textContent);")
        self.assertEqual(names, ["Alice", "Bobby"])
        # ... narrowed to a time range and a map.
        b.type("#q-map", "harbor")
        b.js("const e = document.getElementById('q-from'); e.value = '2026-12-19T00:00';"
             "e.dispatchEvent(new Event('change'));")
        b.wait("return document.querySelectorAll('#demos tbody tr').length !== 13;", "the range")
        rows = b.js(ROWS)
        self.assertEqual({r[4] for r in rows}, {"harbor"})
        self.assertTrue(rows and all(r[0] >= "2026-12-19" for r in rows), rows)

        # Sort by size, largest first, then smallest first.
        b.type("#q-map", "")
        b.js("const e = document.getElementById('q-from'); e.value = ''; e.dispatchEvent(new Event('change'));")
        b.wait("return document.querySelectorAll('#demos tbody tr').length === 13;", "Alice again")
        n = b.js(RENDERED)
        b.click("th[data-key=size] button")
        b.wait("return Number(document.documentElement.dataset.rendered) > %d;" % n, "the sort")
        sizes = b.js("return Array.from(document.querySelectorAll('#demos tbody td.size')).map(td => "
                     "Number(td.title.replace(/[^0-9]/g, '')));")
        self.assertEqual(sizes, sorted(sizes, reverse=True))
        self.assertEqual(b.js("return document.querySelector('th[data-key=size]').getAttribute('aria-sort');"),
                         "descending")
        n = b.js(RENDERED)
        b.click("th[data-key=size] button")
        b.wait("return Number(document.documentElement.dataset.rendered) > %d;" % n, "the sort")
        sizes = b.js("return Array.from(document.querySelectorAll('#demos tbody td.size')).map(td => "
                     "Number(td.title.replace(/[^0-9]/g, '')));")
        self.assertEqual(sizes, sorted(sizes))

        b.screenshot(os.path.join(self.out, "archive-page.png"))

        # Download the first demo through its link: the same bytes as the file.
        link = b.js("const a = document.querySelector('#demos tbody a'); return [a.title, a.textContent];")
        b.click("#demos tbody a")
        target = os.path.join(b.downloads, link[1])
        end = time.time() + 20
        while time.time() < end and not (os.path.exists(target) and not any(
                f.endswith(".crdownload") for f in os.listdir(b.downloads))):
            time.sleep(0.1)
        with open(self.files[link[0]], "rb") as f, open(target, "rb") as g:
            self.assertEqual(g.read(), f.read())

    def test_screenshot_of_the_first_page(self):
        b = self.load()
        b.screenshot(os.path.join(self.out, "archive-first-page.png"))
        self.assertTrue(os.path.getsize(os.path.join(self.out, "archive-first-page.png")) > 10000)


if __name__ == "__main__":
    unittest.main(verbosity=2)
