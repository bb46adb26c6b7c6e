"""The archive page over a generated archive of 1,000,000 demos, in headless
Chromium, served by Debian's nginx with the example site:

    python3 tools/svrdemo/bench/page_bench.py build/bench/svrdemo-page-gen [--demos N] [--rounds N] [--dir DIR]

The page and its database are written by svrdemo-page-gen (the code of
`svrdemo index --html`, with generated rows instead of an index). Each
round opens the page anew (a new worker, nothing kept) for each kind of
search, by its URL, and takes from nginx's log the bytes and requests of
the database that the search read after the page had opened, and from the
page the time from the search's start to its rows shown. Prints min and
median of the rounds, beside a bare baseline in the same run (the same
page over an archive of one demo), and the goals: the first screen within
1 s, a search by name, guid, map or server within 0.5 s reading under
300 KB, the page's own files under 2 MB. Exits 1 when a search fails or a
goal is missed."""

import argparse
import gzip
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
import page_browser_test as page  # noqa: E402  (the browser driver)

SOURCE = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
OPEN = ("const d = document.documentElement.dataset; return d.error || (d.open === '1' && !d.busy && !d.pending"
        " && Number(d.searches) > 0);")


def nginx(prefix, root, port):
    os.makedirs(os.path.join(prefix, "logs"), exist_ok=True)
    with open(os.path.join(SOURCE, "examples", "nginx-demo-archive.conf")) as f:
        site = f.read().replace("listen [::]:80;", "").replace("listen 80;", "listen 127.0.0.1:%d;" % port)
    site = site.replace("root /srv/demo-archive;", "root %s;" % root)
    with open(os.path.join(prefix, "site.conf"), "w") as f:
        f.write(site)
    t = lambda n: os.path.join(prefix, n)  # noqa: E731
    with open(t("nginx.conf"), "w") as f:
        f.write("""%s
pid %s;
error_log %s/error.log;
daemon off;
worker_processes 2;
events { worker_connections 256; }
http {
    include /etc/nginx/mime.types;
    log_format bench '$request_method $uri $status $body_bytes_sent $request_time';
    access_log %s/access.log bench;
    client_body_temp_path %s; proxy_temp_path %s; fastcgi_temp_path %s; uwsgi_temp_path %s; scgi_temp_path %s;
    include %s;
}
""" % ("user root;" if os.geteuid() == 0 else "", t("nginx.pid"), t("logs"), t("logs"), t("b"), t("p"), t("f"),
       t("u"), t("s"), t("site.conf")))
    proc = subprocess.Popen([page.NGINX, "-p", prefix, "-c", t("nginx.conf"), "-e", t("logs/error.log")])
    page.wait_port(port, proc, "nginx")
    return proc, t("logs/access.log")


def log_lines(path, since):
    with open(path) as f:
        lines = f.readlines()
    return len(lines), [ln.split() for ln in lines[since:]]


def figures(name, values, unit="s", goal=None):
    mn, md = min(values), statistics.median(values)
    fmt = (lambda v: "%.3f s" % v) if unit == "s" else (lambda v: "%.0f KB" % (v / 1000)) if unit == "B" else \
        (lambda v: "%d" % v)
    met = "" if goal is None else ("  goal < %s: %s" % (fmt(goal), "met" if md < goal else "MISSED"))
    print("  %-34s min %10s  median %10s%s" % (name, fmt(mn), fmt(md), met))
    return goal is None or md < goal


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("gen")
    ap.add_argument("--demos", type=int, default=1000000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--dir")
    a = ap.parse_args()
    if not (page.NGINX and page.CHROMIUM and page.CHROMEDRIVER):
        print("page bench: nginx, chromium or chromedriver is not installed")
        return 1
    work = a.dir or tempfile.mkdtemp(prefix="page-bench-")
    os.makedirs(work, exist_ok=True)
    ok = True
    procs = []
    try:
        searches = {}
        for name, n in (("big", a.demos), ("bare", 1)):
            out = os.path.join(work, name)
            done = os.path.join(work, "%s-%d.searches" % (name, n))
            if not os.path.exists(done):  # with --dir, a page made before is used again
                t0 = time.perf_counter()
                r = subprocess.run([a.gen, out, str(n)], capture_output=True, text=True)
                if r.returncode != 0:
                    print("FAIL: svrdemo-page-gen: " + r.stderr.strip())
                    return 1
                print("wrote the page of %d demos in %.1f s" % (n, time.perf_counter() - t0))
                with open(done, "w") as f:
                    f.write(r.stdout)
            if name == "big":
                print("the page's database: %.1f MB" % (
                    os.path.getsize(os.path.join(out, "svrdemo-data", "archive.sqlite")) / 1e6))
                with open(done) as f:
                    searches = dict(ln.strip().split("=", 1) for ln in f if "=" in ln)
        files = ["index.html", "svrdemo.css", "svrdemo.js", "svrdemo-worker.js", "svrdemo-lib/sqlite3.js",
                 "svrdemo-lib/sqlite3.wasm"]
        own = sum(os.path.getsize(os.path.join(work, "big", f)) for f in files)

        port, bare_port = page.free_port(), page.free_port()
        big, log = nginx(os.path.join(work, "nginx"), os.path.join(work, "big"), port)
        procs.append(big)
        bare, bare_log = nginx(os.path.join(work, "nginx-bare"), os.path.join(work, "bare"), bare_port)
        procs.append(bare)
        b = page.Browser(work)
        q = lambda **kw: "?" + urllib.parse.urlencode(kw)  # noqa: E731
        kinds = [
            ("first screen", ""),
            ("player (name)", q(player=searches["player"])),
            ("part of a name", q(player=searches["player"][1:-1])),
            ("guid", q(guid=searches["guid"])),
            ("end of a guid", q(guid=searches["guid_end"])),
            ("map", q(map=searches["map"])),
            ("server", q(server=searches["server"])),
            ("a day", q(**{"from": searches["from"], "until": searches["until"]})),
            ("mark text", q(marked=searches["marked"])),
            ("marked only", "?marked"),
            ("player and map", q(player=searches["player"], map=searches["map"])),
            ("sorted by size", q(sort="size")),
            ("last page", q(page="20000")),
        ]
        goals = {"first screen": 1.0, "player (name)": 0.5, "guid": 0.5, "map": 0.5, "server": 0.5}
        results = {k: {"t": [], "bytes": [], "req": [], "open": []} for k, _ in kinds}
        baseline = []
        try:
            for r in range(a.rounds):
                for kind, query in kinds:
                    b.go("about:blank")
                    since, _ = log_lines(log, 0)
                    b.go("http://127.0.0.1:%d/%s" % (port, query))
                    v = b.wait(OPEN, kind, timeout=60)
                    if v is not True:
                        print("FAIL: %s: %s" % (kind, b.js(page.STATUS)))
                        return 1
                    d = b.js("const d = document.documentElement.dataset; return [Number(d.firstMs), "
                             "Number(d.openMs), Number(d.lastMs), Number(d.rows)];")
                    time.sleep(0.05)  # nginx writes its log line after the reply
                    _, lines = log_lines(log, since)
                    db = [ln for ln in lines if ln[1] == "/svrdemo-data/archive.sqlite"]
                    if any(ln[2] != "206" for ln in db) or any(ln[0] != "GET" for ln in db):
                        print("FAIL: %s: a request of the database other than a ranged GET: %s" % (kind, db))
                        return 1
                    # The search's own reads: what was read after the page had opened.
                    opened = int(b.js("return Number(document.documentElement.dataset.openRequests);"))
                    search = db[opened:]
                    res = results[kind]
                    if kind == "first screen":
                        res["t"].append(d[0] / 1000)
                        res["bytes"].append(sum(int(ln[3]) for ln in db))
                        res["req"].append(len(db))
                    else:
                        res["t"].append(d[2] / 1000)
                        res["bytes"].append(sum(int(ln[3]) for ln in search))
                        res["req"].append(len(search))
                    res["open"].append(d[1] / 1000)
                b.go("about:blank")
                b.go("http://127.0.0.1:%d/" % bare_port)
                if b.wait(OPEN, "the bare page", timeout=60) is not True:
                    print("FAIL: the bare page: %s" % b.js(page.STATUS))
                    return 1
                baseline.append(b.js("return Number(document.documentElement.dataset.firstMs);") / 1000)
            # The page's own files as nginx sends them (gzip at its level 1).
            sent = 0
            for f in files:
                with open(os.path.join(work, "big", f), "rb") as fh:
                    sent += len(gzip.compress(fh.read(), 1))

            # A server without ranges over the same million: the message, not a download.
            srv_port = page.free_port()
            srv = subprocess.Popen([sys.executable, "-m", "http.server", "--bind", "127.0.0.1", "-d",
                                    os.path.join(work, "big"), str(srv_port)],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            procs.append(srv)
            page.wait_port(srv_port, srv, "http.server")
            norange = []
            for r in range(a.rounds):
                b.go("about:blank")
                b.go("http://127.0.0.1:%d/" % srv_port)
                b.wait("return document.documentElement.dataset.error;", "the message", timeout=60)
                norange.append(b.js("return Number(document.documentElement.dataset.errorMs);") / 1000)
        finally:
            b.close()

        print("\nthe page over %d demos, %d rounds (Chromium %s, nginx, loopback):" % (a.demos, a.rounds, "headless"))
        print("  %-34s min %10s  median %10s" % ("bare baseline: page of 1 demo", "%.3f s" % min(baseline),
                                                  "%.3f s" % statistics.median(baseline)))
        for kind, _ in kinds:
            res = results[kind]
            ok &= figures(kind + ": time", res["t"], "s", goals.get(kind))
            ok &= figures(kind + ": read", res["bytes"], "B", 300000 if kind in goals and kind != "first screen"
                          else None)
            figures(kind + ": requests", res["req"], "n")
        print("  %-34s %.2f (first screen, medians)" % ("ratio to the bare baseline", statistics.median(
            results["first screen"]["t"]) / statistics.median(baseline)))
        ok &= figures("no ranges (http.server): message", norange, "s", 1.0)
        good = own < 2e6
        ok &= good
        print("  page's own files: %.2f MB on disk, %.2f MB sent by nginx (gzip)  goal < 2 MB: %s" % (
            own / 1e6, sent / 1e6, "met" if good else "MISSED"))
    finally:
        for p in procs:
            p.terminate()
            p.wait(10)
        if not a.dir:
            shutil.rmtree(work, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
