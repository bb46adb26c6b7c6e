"""The generated archive of the benchmarks: ten servers, a day folder per
100 demos of a server, each demo with its metadata file (the recorder's
format), players' names with colour codes among them."""

import gzip
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
import page_browser_test as page  # noqa: E402  (the texts as the recorder writes them)

BASE = 1797724800  # 2026-12-20T00:00:00Z
PLAYERS = ["Bob", "Carol", "^1Dave", "Erin", "Frank", "Grace", "Heidi", "Ivan", "Judy", "^4Al^7ice"]


def metadata(rel, name, guid, mapname, start, stream_bytes, compression="plain"):
    """The metadata file of a ten-minute demo that ended at the console."""
    t, utc = page.meta_text, page.utc
    return (
        '{"format_version": 1, "recorder": "svr 0.9.0", "state": "stopped", "end_reason": "console", "error": null, '
        '"file": %s, "compression": "%s", "slot": 3, "name": %s, "clean_name": %s, "guid": %s, "map": %s, '
        '"game": "etmain", "start": {"utc": "%s", "local": "%s", "server_time": 1000}, '
        '"end": {"utc": "%s", "local": "%s", "server_time": 601000}, "first_sequence": 1000, "last_sequence": 1004, '
        '"message_blocks": 5, "stream_bytes": %d, "names": [{"name": %s, "clean_name": %s, "server_time": 1000, '
        '"sequence": 1000}], "names_dropped": 0, "marks": [], "marks_dropped": 0}\n') % (
        t(os.path.basename(rel)), compression, t(name), t(page.clean(name)), t(guid), t(mapname), utc(start),
        utc(start)[:19] + "+00:00", utc(start + 600), utc(start + 600)[:19] + "+00:00", stream_bytes, t(name),
        t(page.clean(name)))


def generate(root, count, plain, first=0, gz=False, day_offset=0):
    """Demos `first` to `first + count - 1` below root, each the bytes `plain`
    (gzip-compressed with `gz`), `day_offset` days later than the first ones."""
    body = gzip.compress(plain, mtime=0) if gz else plain
    for i in range(first, first + count):
        server = "server%02d" % (i % 10)
        day = (i // 10) // 100 + day_offset
        start = BASE - day * 86400 + 600 * ((i // 10) % 100)
        rel = "%s/%s/demo-%06d.dm_84%s" % (server, page.utc(start)[:10], i, ".gz" if gz else "")
        path = os.path.join(root, rel)
        d = os.path.dirname(path)
        if not os.path.isdir(d):
            os.makedirs(d)
        with open(path, "wb") as f:
            f.write(body)
        name = PLAYERS[i % len(PLAYERS)] + ("" if i % 10 == 9 else str(i % 997))
        guid = "%032X" % (i * 2654435761 % (1 << 128))
        with open(path[:-3] + ".json" if gz else path + ".json", "w") as f:
            f.write(metadata(rel, name, guid, ["harbor", "depot"][i % 2], start, len(plain),
                             "gzip" if gz else "plain"))
