"""Times svrdemo index, find --name and the archive's web page over a
generated archive (default 100,000 small demos with metadata files, ten
servers, a hundred days):

    python3 tools/svrdemo/bench/index_bench.py build/svrdemo [--demos N] [--dir DIR] [--rounds N] [--keep]

Prints the first index, an incremental run after 100 new demos and a run
that finds nothing new (min and median of the rounds), find --name with the
index and without it, index --html and the size of the page's database (the
page in a browser: page_bench.py). Wall-clock times on a shared machine: run
it a few times."""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
import page_browser_test as page  # noqa: E402  (the archive writer and the browser driver)
import fleet_archive  # noqa: E402

def timed(cmd):
    t0 = time.perf_counter()
    r = subprocess.run(cmd, capture_output=True, text=True)
    dt = time.perf_counter() - t0
    if r.returncode != 0:
        sys.exit("%s failed (%d): %s" % (" ".join(cmd), r.returncode, r.stderr))
    return dt, r.stdout


def figures(name, times, goal=None):
    line = "%-44s min %7.3f s  median %7.3f s" % (name, min(times), statistics.median(times))
    if goal is not None:
        line += "  (goal < %g s: %s)" % (goal, "met" if max(times) < goal else "NOT met")
    print(line, flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("svrdemo")
    ap.add_argument("--demos", type=int, default=100000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--dir")
    ap.add_argument("--keep", action="store_true")
    a = ap.parse_args()
    svrdemo = os.path.abspath(a.svrdemo)
    work = a.dir or tempfile.mkdtemp(prefix="svrdemo-index-bench-")
    root = os.path.join(work, "archive")
    shutil.rmtree(root, ignore_errors=True)
    try:
        t0 = time.perf_counter()
        fleet_archive.generate(root, a.demos, page.demo_bytes(5, 7))
        print("generated %d demos with metadata in %.1f s (%s)" % (a.demos, time.perf_counter() - t0, root))
        subprocess.run(["sync"])
        dt, out = timed([svrdemo, "index", root])
        figures("first index of %d demos" % a.demos, [dt], 60)
        incremental, nothing = [], []
        for r in range(a.rounds):
            fleet_archive.generate(root, 100, page.demo_bytes(5, 7), first=a.demos + 100 * r, day_offset=-1 - r)
            dt, out = timed([svrdemo, "index", root])
            assert "(100 new, 0 changed, 0 removed" in out, out
            incremental.append(dt)
            dt, out = timed([svrdemo, "index", root])
            nothing.append(dt)
        figures("incremental index after 100 new demos", incremental, 2)
        figures("index run that finds nothing new", nothing)

        # find --name, with the index current (a run more than two seconds
        # after the last change) and without it.
        has_find = subprocess.run([svrdemo, "find", "--help"], capture_output=True).returncode == 0
        if has_find:
            time.sleep(2.2)
            timed([svrdemo, "index", root])
            # One player of a thousand (some 100 demos), then a name in every tenth demo.
            rare = []
            for r in range(a.rounds):
                dt, few = timed([svrdemo, "find", root, "--name", "judy8"])
                rare.append(dt)
            figures("find --name judy8 with the index (%s)" % few.strip().splitlines()[-1].split(",")[0], rare, 0.2)
            with_index, without = [], []
            for r in range(a.rounds):
                dt, found = timed([svrdemo, "find", root, "--name", "alice"])
                with_index.append(dt)
            os.rename(os.path.join(root, ".svrdemo.sqlite"), os.path.join(work, "moved.sqlite"))
            for r in range(min(a.rounds, 2)):
                dt, found2 = timed([svrdemo, "find", root, "--name", "alice"])
                without.append(dt)
            os.rename(os.path.join(work, "moved.sqlite"), os.path.join(root, ".svrdemo.sqlite"))
            figures("find --name alice with the index (%s)" % found.strip().splitlines()[-1].split(",")[0],
                    with_index)
            figures("find --name alice scanning (no index)", without)
            print("  same answers both ways: %s" % (found == found2))
        else:
            print("find --name: this svrdemo has no find yet")

        pages = []
        for r in range(min(a.rounds, 3)):
            dt, out = timed([svrdemo, "index", root, "--html"])
            pages.append(dt)
        figures("index --html (page of every demo)", pages)
        db = os.path.getsize(os.path.join(root, "svrdemo-data", "archive.sqlite"))
        print("page: database %.1f MB (the page reads it in place: tools/svrdemo/bench/page_bench.py)" % (db / 1e6))
    finally:
        if not a.keep and not a.dir:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
