"""svrdemo watch on a real match: the stand-in host with the recorder
records, marks, stops, and is killed with kill -9 while it records; watch
tells of each demo started, marked, finished and cut short exactly once, in
order, within 2 s of the console line that caused it, and never "finished"
for the demo of the killed server. --exec runs one command at a time with
the event in its environment and on its input, and stops one that runs too
long; the example webhook script posts to a chat webhook on loopback."""
import http.server
import json
import os
import queue
import shutil
import signal
import subprocess
import threading
import time
import unittest

import harness

WITHIN = 2.0
WEBHOOK = os.path.join(harness.SOURCE, "examples", "svrdemo-watch-webhook.sh")


class Watcher:
    """svrdemo watch running, its lines read with the moment each came."""

    def __init__(self, dirs, *options, env=None):
        self.process = subprocess.Popen([harness.SVRDEMO, "watch", "--json", *options, *dirs],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                        env=dict(os.environ, **(env or {})))
        self.events = queue.Queue()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()
        time.sleep(0.3)  # its watches are in place

    def _read(self):
        for line in self.process.stdout:
            self.events.put((time.monotonic(), json.loads(line)))

    def next(self, timeout=5.0):
        return self.events.get(timeout=timeout)

    def rest(self, wait):
        time.sleep(wait)
        got = []
        while not self.events.empty():
            got.append(self.events.get())
        return got

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=10)
        self.thread.join(timeout=5)
        stderr = self.process.stderr.read()
        self.process.stdout.close()
        self.process.stderr.close()
        return stderr


class WatchTest(harness.HostTestCase):
    def test_a_match_and_a_kill(self):
        home = os.path.join(self.tmp, "home")
        demos = os.path.join(home, "etmain", "demos")
        os.makedirs(demos, mode=0o700)
        watcher = Watcher([demos])
        try:
            host = harness.start_host(home, sets={"svr_demoname": "%m-%p-%n", "svr_reportcmd": "report"})
            guard = threading.Timer(60, host.kill)
            guard.start()

            def step(lines, line):
                """Gives the host its lines and returns when `line` is on its console."""
                host.stdin.write("\n".join(lines) + "\necho == step\n")
                host.stdin.flush()
                seen = None
                for out in host.stdout:
                    out = out.rstrip("\n")
                    if out == line:
                        seen = time.monotonic()
                    if out == "== step":
                        break
                self.assertIsNotNone(seen, line)
                return seen

            def expect(kind, path, after, mark=None):
                at, event = watcher.next()
                self.assertEqual((event["event"], event["path"]), (kind, path), event)
                if mark is not None:
                    self.assertEqual(event["mark"], mark)
                self.assertLess(at - after, WITHIN, event)
                return event

            alice = os.path.join(demos, "harbor-00-Alice.dm_84")
            bob = os.path.join(demos, "harbor-01-Bob.dm_84")
            step(["init", "map harbor", "connect 0 Alice AAAA 10.0.0.1", "connect 1 Bob BBBB 10.0.0.2", "begin 0",
                  "begin 1", "set gamestate 0", "frame 20"], "== step")
            t = step(["cmd record 0", "frame 2"], "Recording to harbor-00-Alice.dm_84")
            expect("started", alice, t)
            t = step(["cmd mark 0 round one", "frame 2"], "Marked demo harbor-00-Alice.dm_84")
            expect("marked", alice, t, "round one")
            t = step(["clientcmd 0 report Bob aimbot", "frame 2"], "Report by Alice: marked demo harbor-01-Bob.dm_84")
            expect("started", bob, t)
            event = expect("marked", bob, t, "report by Alice (AAAA): aimbot")
            self.assertEqual(event["player"], "Bob")
            t = step(["cmd stoprecord 0", "frame 2"], "Stopped demo harbor-00-Alice.dm_84")
            expect("finished", alice, t)
            # Bob's recording goes on; the server is killed.
            step(["frame 20"], "== step")
            t = time.monotonic()
            host.send_signal(signal.SIGKILL)
            host.wait()
            guard.cancel()
            host.stdout.close()
            host.stdin.close()
            event = expect("cut short", bob, t)
            self.assertEqual(event["player"], "Bob")
            self.assertEqual(watcher.rest(4.0), [])  # nothing more: no "finished" after the cut
            # Its repair is the next event.
            result = subprocess.run([harness.SVRDEMO, "repair", "--in-place", "--min-age", "0s", bob],
                                    capture_output=True, text=True)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            expect("repaired", bob, time.monotonic())
            self.assertEqual(watcher.rest(1.0), [])
        finally:
            stderr = watcher.stop()
        self.assertEqual(stderr, "")

    def test_exec_one_at_a_time_with_a_time_limit(self):
        demos = os.path.join(self.tmp, "demos")
        os.makedirs(demos)
        log = os.path.join(self.tmp, "exec.log")
        # The event's input ends in a newline: one line an event.
        command = ('printf "%%s|%%s|" "$SVRDEMO_EVENT" "$SVRDEMO_MARK" >> %s; cat >> %s; '
                   'case "$SVRDEMO_MARK" in slow*) sleep 30;; esac' % (log, log))
        watcher = Watcher([demos], "--exec", command, "--exec-timeout", "1")
        try:
            demo = os.path.join(demos, "x.dm_84")
            with open(demo, "wb") as f:
                f.write(b"")
            for marks in (["slow one"], ["slow one", "quick \"two\""]):
                self.write_metadata(demo, marks)
            started = time.monotonic()
            kinds = [watcher.next()[1]["event"] for _ in range(3)]
            self.assertEqual(kinds, ["started", "marked", "marked"])
            time.sleep(2.5)
        finally:
            stderr = watcher.stop()
        self.assertIn("--exec: stopped after 1 s: marked " + demo, stderr)
        with open(log) as f:
            lines = f.read().splitlines()
        self.assertEqual([line.split("|")[:2] for line in lines],
                         [["started", ""], ["marked", "slow one"], ["marked", 'quick "two"']])
        self.assertEqual(json.loads(lines[2].split("|", 2)[2])["mark"], 'quick "two"')
        self.assertGreater(time.monotonic() - started, 1.0)

    def write_metadata(self, demo, marks):
        meta = json.loads(METADATA)
        meta["file"] = os.path.basename(demo)
        meta["marks"] = [{"text": m, "server_time": 1000, "sequence": 5, "utc": "2026-12-21T06:30:13Z"} for m in marks]
        temporary = os.path.join(os.path.dirname(demo), "." + os.path.basename(demo) + ".json.tmp")
        with open(temporary, "w") as f:
            json.dump(meta, f)
        os.rename(temporary, demo + ".json")

    @unittest.skipUnless(shutil.which("curl") and shutil.which("jq"), "the webhook script needs curl and jq")
    def test_the_example_webhook_posts_the_event(self):
        posted = queue.Queue()

        class Hook(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                posted.put((self.path, self.headers["Content-Type"], body))
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args):
                pass

        server = http.server.HTTPServer(("127.0.0.1", 0), Hook)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        demos = os.path.join(self.tmp, "demos")
        os.makedirs(demos)
        url = "http://127.0.0.1:%d/hooks/secret" % server.server_port
        watcher = Watcher([demos], "--exec", WEBHOOK, env={"WEBHOOK_URL": url})
        try:
            demo = os.path.join(demos, "harbor-01-Bob.dm_84")
            open(demo, "wb").close()
            self.write_metadata(demo, ['report by ^1Al"ice (AAAA): $(reboot) `x` \\ wall'])
            path, kind, body = posted.get(timeout=5)
        finally:
            watcher.stop()
            server.shutdown()
            server.server_close()
        self.assertEqual((path, kind), ("/hooks/secret", "application/json"))
        self.assertEqual(json.loads(body)["text"],
                         'demo marked: harbor-01-Bob.dm_84 (Bob on harbor): report by ^1Al"ice (AAAA): $(reboot) '
                         '`x` \\ wall')
        self.assertTrue(posted.empty())  # "started" is not posted by default


METADATA = json.dumps({
    "format_version": 1, "recorder": "svr 0.9.0", "state": "recording", "end_reason": None, "error": None,
    "file": "x.dm_84", "compression": "plain", "slot": 1, "name": "Bob", "clean_name": "Bob", "guid": "BBBB",
    "map": "harbor", "game": "etmain",
    "start": {"utc": "2026-12-21T06:30:12Z", "local": "2026-12-21T06:30:12+00:00", "server_time": 1000},
    "end": None, "first_sequence": None, "last_sequence": None, "message_blocks": 0, "stream_bytes": 0,
    "names": [{"name": "Bob", "clean_name": "Bob", "server_time": 1000, "sequence": 1}], "names_dropped": 0,
    "marks": [], "marks_dropped": 0})

if __name__ == "__main__":
    unittest.main()
