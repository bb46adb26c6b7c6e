#!/usr/bin/env python3
"""svrdemo clip on a 30-minute gzip demo that the recorder wrote: the
library preloaded into the stand-in host, one player recorded for 36000
frames (some 770 bytes a message, as in play) with keyframes at the default
interval and a mark a minute before the end; then a clip of the minute
around the mark (30 s either side), against the bare baseline of `gzip -dc`
of the whole demo. Min and median of several rounds; the goal: under 0.5 s.

    tools/svrdemo/bench/clip_bench.py BUILD [--rounds N]

Exit status 1 when a run fails or the host's console has a failure line."""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

FRAMES = 36000  # 30 minutes at 20 frames a second
GOAL_S = 0.5


def script():
    lines = ["set sv_maxclients 4", "init", "map harbor", 'configstring 0 "\\sv_hostname\\bench"']
    # 80 entities, half of them moving: a delta of some 770 bytes a frame.
    for n in range(1, 81):
        lines.append("baseline %d eType=%d modelindex=%d origin=%d,%d,0" % (n, 1 + n % 5, n, n * 16, n * 8))
    lines += ["connect 0 Alice 0123456789ABCDEF0123456789ABCDEF 10.0.0.1", "begin 0", "set gamestate 0",
              "cmd record 0", "frame %d" % (FRAMES - 1200), "cmd mark 0 report", "frame 1200",
              "cmd stoprecord 0", "quit"]
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    tmp = tempfile.mkdtemp(prefix="clip-bench-")
    try:
        env = dict(os.environ, LD_PRELOAD=os.path.join(build, "libsvr.so"))
        result = subprocess.run([os.path.join(build, "standin-host"), "+set", "fs_homepath", tmp, "+set",
                                 "svr_compress", "1", "-"], input=script(), capture_output=True, text=True, env=env)
        failures = [line for line in result.stdout.splitlines() if line.startswith(("Failed", "Could not"))]
        if result.returncode != 0 or failures:
            print("clip-bench: the recording failed: %s%s" % ("\n".join(failures), result.stderr), file=sys.stderr)
            return 1
        demos = os.path.join(tmp, "etmain", "demos")
        demo = os.path.join(demos, [n for n in os.listdir(demos) if n.endswith(".dm_84.gz")][0])
        svrdemo = os.path.join(build, "svrdemo")
        clips, bare = [], []
        for r in range(args.rounds):
            out = os.path.join(tmp, "clip-%d.dm_84" % r)
            t0 = time.perf_counter()
            done = subprocess.run([svrdemo, "clip", "--mark", "1", "-o", out, demo], capture_output=True, text=True)
            clips.append(time.perf_counter() - t0)
            if done.returncode != 0:
                print("clip-bench: " + done.stderr, file=sys.stderr)
                return 1
            t0 = time.perf_counter()
            subprocess.run(["gzip", "-dc", demo], stdout=subprocess.DEVNULL, check=True)
            bare.append(time.perf_counter() - t0)
        verify = subprocess.run([svrdemo, "verify", out], capture_output=True, text=True)
        if verify.returncode != 0:
            print("clip-bench: the clip does not verify: " + verify.stdout, file=sys.stderr)
            return 1
        median = statistics.median(clips)
        print("svrdemo clip, 60 s out of a 30-minute gzip demo (%.1f MB, %.1f MB plain): %.3f / %.3f s (min / median);"
              " goal < %.1f s: %s" % (os.path.getsize(demo) / 1e6, len(subprocess.run(
                  ["gzip", "-dc", demo], capture_output=True).stdout) / 1e6, min(clips), median, GOAL_S,
                  "yes" if median < GOAL_S else "min only" if min(clips) < GOAL_S else "NO"))
        print("  baseline gzip -dc of the whole demo: %.3f / %.3f s; the clip: %s" % (
            min(bare), statistics.median(bare), done.stdout.splitlines()[0].split(": ", 1)[1]))
        return 0
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
