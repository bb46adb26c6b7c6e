"""Memory and speed of svrdemo over a large generated archive (default
100,000 small demos with metadata files, ten servers, a folder per day):

    python3 tools/svrdemo/bench/scale_bench.py build/svrdemo [--demos N] [--rounds N] [--dir DIR] [--peak PATH]

Prints, with min and median of the rounds and against a bare run of the same
program (`svrdemo --help`) in the same run:
- the largest resident size of ls, find (scanning, and from the index) and
  index, against the goal of 16 MiB plus 1 KiB a demo;
- the first index of the same number of gzip demos with agreeing metadata
  (goal under 60 s), beside ls of them, which decompresses every one;
- find --name with the index after 100 demos were added to the indexed
  archive (goal under 0.3 s), beside find without the index; and whether
  the answers are the same;
- the index of a bucket (its metadata files copied down, the demos only
  listed) with nothing new: from the listing of the whole bucket, and from
  the listing of the newest day folders only (--listed-only), as the bucket
  index's runs between its full passes make it.
Exits 1 when a run fails or a goal is not met."""

import argparse
import json
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

import fleet_archive

failed = []
PEAK = None


def demo_bytes():
    b = struct.pack("<ii", 41, 200) + bytes(range(200))
    for i in range(5):
        b += struct.pack("<ii", 1000 + i, 300) + bytes((i * 7 + k) % 251 for k in range(300))
    return b + b"\xff" * 8


def run(cmd):
    """Wall time and standard output of one run."""
    t0 = time.perf_counter()
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = p.communicate()
    dt = time.perf_counter() - t0
    if p.returncode != 0:
        failed.append(" ".join(cmd))
        print("FAILED (%d): %s: %s" % (p.returncode, " ".join(cmd), err.decode(errors="replace")[-500:]), flush=True)
    return dt, out


def rss_kib(cmd):
    """The largest resident size of a run, in KiB, measured by svrdemo-peak."""
    r = subprocess.run([PEAK] + cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    kib, status = r.stderr.split()[-2:]
    if status != "0":
        failed.append(" ".join(cmd))
        print("FAILED (%s): %s" % (status, " ".join(cmd)), flush=True)
    return int(kib)


def figures(name, times, goal=None, unit="s"):
    line = "%-52s min %9.3f %s  median %9.3f %s" % (name, min(times), unit, statistics.median(times), unit)
    if goal is not None:
        ok = max(times) < goal
        line += "  (goal < %g %s: %s)" % (goal, unit, "met" if ok else "NOT met")
        if not ok:
            failed.append(name)
    print(line, flush=True)


def listing(path, demos):
    """rclone lsjson -R's form of the listing of `demos` [(path, size)]."""
    with open(path, "w") as f:
        f.write("[\n" + ",\n".join(json.dumps({"Path": rel, "Name": os.path.basename(rel), "Size": size,
                                                "ModTime": "2026-12-20T10:00:00Z", "IsDir": False})
                                    for rel, size in demos) + "\n]\n")


def bucket_index(svrdemo, work, n, rounds):
    mirror = os.path.join(work, "mirror")
    fleet_archive.generate(mirror, n, demo_bytes())
    demos = []
    for folder, _, names in os.walk(mirror):
        for name in names:
            if name.endswith(".dm_84"):
                path = os.path.join(folder, name)
                demos.append((os.path.relpath(path, mirror), os.path.getsize(path)))
                os.remove(path)  # in the bucket only
    demos.sort()
    newest = max(rel.split("/")[1] for rel, _ in demos)
    whole, part = os.path.join(work, "whole.json"), os.path.join(work, "part.json")
    listing(whole, demos)
    listing(part, [d for d in demos if d[0].split("/")[1] == newest])
    base = [svrdemo, "index", mirror, "--listing"]
    run(base + [whole])
    medians = []
    for name, cmd in (("whole bucket", base + [whole]),
                      ("newest day only", base + [part, "--listed-only", "*/%s/*" % newest])):
        times = [run(cmd)[0] for _ in range(rounds)]
        sizes = [rss_kib(cmd) / 1024 for _ in range(rounds)]
        figures("bucket index, nothing new, %s" % name, times)
        figures("  resident", sizes, unit="MiB")
        medians.append((statistics.median(times), statistics.median(sizes)))
    print("  the newest day's run: %.2f of the whole run's time, %.2f of its memory" % (
        medians[1][0] / medians[0][0], medians[1][1] / medians[0][1]), flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("svrdemo")
    ap.add_argument("--demos", type=int, default=100000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--dir")
    ap.add_argument("--peak", help="svrdemo-peak (default: build/bench/svrdemo-peak beside the build's svrdemo)")
    a = ap.parse_args()
    global PEAK
    PEAK = a.peak or os.path.join(os.path.dirname(os.path.abspath(a.svrdemo)).replace("/native", ""), "bench",
                                  "svrdemo-peak")
    svrdemo = os.path.abspath(a.svrdemo)
    work = a.dir or tempfile.mkdtemp(prefix="svrdemo-scale-bench-")
    root, groot = os.path.join(work, "archive"), os.path.join(work, "gzip-archive")
    try:
        for r in (root, groot):
            shutil.rmtree(r, ignore_errors=True)
        t0 = time.perf_counter()
        fleet_archive.generate(root, a.demos, demo_bytes())
        fleet_archive.generate(groot, a.demos, demo_bytes(), gz=True)
        print("generated %d plain and %d gzip demos with metadata in %.1f s" % (a.demos, a.demos,
                                                                              time.perf_counter() - t0))
        subprocess.run(["sync"])
        n = a.demos
        goal_mib = 16 + n / 1024
        bare = [rss_kib([svrdemo, "--help"]) / 1024 for _ in range(a.rounds)]
        figures("bare run (svrdemo --help): resident", bare, unit="MiB")

        # The first index of the gzip archive, from its metadata.
        dt, out = run([svrdemo, "index", groot])
        figures("first index of %d gzip demos with metadata" % n, [dt], 60)
        dt, _ = run([svrdemo, "ls", groot])
        figures("  beside: ls of them (decompresses every demo)", [dt])

        run([svrdemo, "index", root])
        for verb, cmd in (("ls", ["ls", root]), ("ls --json", ["ls", "--json", root]),
                          ("find (scanning, every demo matches)", ["find", "--db", "/nonexistent", root]),
                          ("index (nothing new)", ["index", root]),
                          ("find (from the index, every demo matches)", ["find", root]),
                          ("find --json (from the index)", ["find", "--json", root])):
            sizes = [rss_kib([svrdemo] + cmd) / 1024 for _ in range(a.rounds)]
            figures("%s: resident" % verb, sizes, goal_mib, "MiB")
            print("  %.1f times the bare run; %.0f bytes a demo above it" % (
                statistics.median(sizes) / statistics.median(bare),
                (statistics.median(sizes) - statistics.median(bare)) * 1048576 / n), flush=True)

        # find after 100 new demos: the index plus what changed.
        time.sleep(2.2)
        run([svrdemo, "index", root])
        with_index, without, same = [], [], True
        for r in range(a.rounds):
            fleet_archive.generate(root, 100, demo_bytes(), first=n + 100 * r, day_offset=-1 - r)
            dt, found = run([svrdemo, "find", root, "--name", "alice"])
            with_index.append(dt)
            dt, found2 = run([svrdemo, "find", "--db", "/nonexistent", root, "--name", "alice"])
            without.append(dt)
            same = same and found == found2
        figures("find --name alice, index + 100 new demos", with_index, 0.3)
        figures("  beside: find --name alice reading every file", without)
        print("  same answers both ways: %s" % same, flush=True)
        if not same:
            failed.append("find answers differ")
        bucket_index(svrdemo, work, n, a.rounds)
    finally:
        if not a.dir:
            shutil.rmtree(work, ignore_errors=True)
    if failed:
        print("FAILED: %s" % "; ".join(failed))
        sys.exit(1)


if __name__ == "__main__":
    main()
