"""Runs the stand-in host on a script, with or without the recorder
preloaded, and reads back what it left: console output, transmit log, game
log and demo files."""
import contextlib
import gzip
import importlib
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import unittest

# CTest gives every program's path; by hand, they are looked for in the build
# tree (test programs in its tests/ folder).
BUILD = os.environ.get("SVR_BUILD", "build")
TESTS = os.path.join(BUILD, "tests")
SOURCE = os.environ.get("SVR_SOURCE", ".")
# The library the tests load into the stand-in host: never pinned to another
# build (with `make HOST=...`, libsvr-unpinned.so).
LIB = os.path.abspath(os.environ.get("SVR_LIB", os.path.join(BUILD, "libsvr.so")))
SHIPPED_LIB = os.path.abspath(os.environ.get("SVR_SHIPPED_LIB", os.path.join(BUILD, "libsvr.so")))
HOST = os.path.abspath(os.environ.get("SVR_STANDIN_HOST", os.path.join(BUILD, "standin-host")))
SVRDEMO = os.path.abspath(os.environ.get("SVR_SVRDEMO", os.path.join(BUILD, "svrdemo")))
# The library pinned to the stand-in host's build, and that host with its
# functions moved by 16 bytes (another build).
PINNED_LIB = os.environ.get("SVR_PINNED_LIB", os.path.join(TESTS, "libsvr-pinned-standin.so"))
MOVED_HOST = os.environ.get("SVR_MOVED_HOST", os.path.join(TESTS, "standin-host-moved"))
# A 32-bit program that is not the host.
NOT_THE_HOST = os.environ.get("SVR_NOT_THE_HOST", os.path.join(TESTS, "not-the-host"))

# The stand-in host's decoder of its own message encoding.
sys.path.insert(0, os.path.join(SOURCE, "standin-host", "tests"))
wire = importlib.import_module("wire")  # for the tests that import it from here

END_MARKER = b"\xff" * 8


def detoured_functions():
    """The detoured host functions and their addresses, from the library's
    one table (src/host/host_table.h), in its order."""
    with open(os.path.join(SOURCE, "src", "host", "host_table.h")) as f:
        table = f.read()
    return {name: int(address, 16)
            for name, address in re.findall(r"^ *HOST_DETOURED\((\w+), (0x[0-9a-fA-F]+), \w+\)", table, re.M)}


RECORDER_LINE_PREFIXES = ("Recording to ", "Stopped demo ", "Failed to ", "Could not ", "Not recording",
                          "SVR_SCatF: ")
SVC_EOF = 8


class Run:
    """What one run of the host left behind."""

    def __init__(self, home, result):
        self.home = home
        self.returncode = result.returncode
        self.stdout = result.stdout
        self.stderr = result.stderr
        self.lines = result.stdout.splitlines()
        with open(os.path.join(home, "transmit.log")) as f:
            self.transmit_lines = f.read().splitlines()
        with open(os.path.join(home, "game.log")) as f:
            self.game_lines = f.read().splitlines()

    def transmitted(self, slot):
        """(sequence, bytes) of every message sent to a slot, in order."""
        messages = []
        for line in self.transmit_lines:
            words = line.split()
            if int(words[0]) != slot:
                continue
            data = bytes.fromhex(words[3]) if len(words) > 3 else b""
            assert len(data) == int(words[2]), line
            messages.append((int(words[1]), data))
        return messages

    def sections(self):
        """Console lines grouped under the `echo == NAME` markers of a script."""
        result = {}
        current = None
        for line in self.lines:
            if line.startswith("== "):
                current = line[3:]
                result[current] = []
            elif current is not None:
                result[current].append(line)
        return result

    def recorder_sections(self):
        """The same, keeping only the recorder's lines about recordings."""
        return {name: [line for line in lines if line.startswith(RECORDER_LINE_PREFIXES)]
                for name, lines in self.sections().items()}

    def demo_dir(self, game="etmain"):
        return os.path.join(self.home, game, "demos")

    def demos(self, game="etmain"):
        """Names of the demo files, sorted (not their metadata files)."""
        directory = self.demo_dir(game)
        if not os.path.isdir(directory):
            return []
        return demo_names(directory)

    def demo_bytes(self, name, game="etmain"):
        path = os.path.join(self.demo_dir(game), name)
        if name.endswith(".gz"):
            with gzip.open(path, "rb") as f:
                return f.read()
        with open(path, "rb") as f:
            return f.read()

    def blocks(self, name, game="etmain"):
        return parse_blocks(self.demo_bytes(name, game))


def demo_names(directory):
    """The demo files of a directory, sorted: X.dm_84 and X.dm_84.gz, not the
    metadata files X.dm_84.json beside them."""
    return sorted(name for name in os.listdir(directory) if name.endswith((".dm_84", ".dm_84.gz")))


def parse_blocks(data):
    """Splits a demo byte stream into (sequence, bytes) blocks; returns the
    blocks and whether the end marker closed the stream."""
    blocks = []
    offset = 0
    while offset + 8 <= len(data):
        sequence, length = struct.unpack_from("<ii", data, offset)
        if sequence == -1 and length == -1:
            assert offset + 8 == len(data), "data after the end marker"
            return blocks, True
        assert 0 <= length <= len(data) - offset - 8, "block cut short at %d" % offset
        blocks.append((sequence, data[offset + 8:offset + 8 + length]))
        offset += 8 + length
    assert offset == len(data), "stream cut short at %d" % offset
    return blocks, False


def host_environment(lib=None, extra=None):
    """The environment of a run of the stand-in host (or of another program):
    the caller's, with no library preloaded and no SVR_DEBUG but as asked,
    and TZ=UTC; `lib` preloaded when given."""
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "SVR_DEBUG")}
    env["TZ"] = "UTC"
    if lib:
        env["LD_PRELOAD"] = lib
    env.update(extra or {})
    return env


def host_command(home=None, sets=None, transmit_log=None, game_log=None, script="-", host=HOST):
    """The command line of the stand-in host: its logs, fs_homepath `home`,
    `+set` of each of `sets`, then the script (standard input by default)."""
    args = [host]
    if transmit_log:
        args += ["--transmit-log", transmit_log]
    if game_log:
        args += ["--game-log", game_log]
    if home is not None:
        args += ["+set", "fs_homepath", home]
    for key, value in (sets or {}).items():
        args += ["+set", key, str(value)]
    args.append(script)
    return args


def run_host(home, script, lib=LIB, sets=None, transmit_log=None, game_log=None, host=HOST, env_extra=None,
             timeout=120, **kwargs):
    """Runs the host on `script` (text) to its end, `lib` preloaded (none: not)."""
    return subprocess.run(host_command(home, sets, transmit_log, game_log, host=host), input=script,
                          env=host_environment(lib, env_extra), capture_output=True, text=True, timeout=timeout,
                          **kwargs)


def start_host(home=None, lib=LIB, sets=None, host=HOST, stderr=subprocess.DEVNULL, transmit_log=None,
               game_log=None):
    """Starts the host on its standard input, `lib` preloaded (none: not);
    the caller writes the script and reads the console."""
    return subprocess.Popen(host_command(home, sets, transmit_log, game_log, host=host), stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=stderr, env=host_environment(lib), text=True)


@contextlib.contextmanager
def running_host(home=None, lib=LIB, sets=None, host=HOST, timeout=60):
    """The host started as start_host does, for a `with` block; killed after
    `timeout` seconds at the latest, and waited for, its pipes closed, when
    the block is left."""
    process = start_host(home, lib, sets, host)
    guard = threading.Timer(timeout, process.kill)
    guard.start()
    try:
        yield process
    finally:
        process.wait()
        guard.cancel()
        process.stdout.close()
        try:
            process.stdin.close()
        except BrokenPipeError:
            pass


def run_to_mark(process, text, mark):
    """Gives the running host `text` and reads its console up to the line `mark`."""
    process.stdin.write(text)
    process.stdin.flush()
    for line in process.stdout:
        if line.rstrip("\n") == mark:
            break


class HostTestCase(unittest.TestCase):
    """A test case with a fresh home directory for every run."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="svr-e2e-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run_host(self, script, preload=True, sets=None, name=None, check=True, host=HOST, lib=LIB, env_extra=None):
        """Runs `host` on `script`; `preload` loads `lib` into it."""
        home = tempfile.mkdtemp(dir=self.tmp, prefix=(name or "run") + "-")
        result = run_host(home, script, lib if preload else None, sets, os.path.join(home, "transmit.log"),
                          os.path.join(home, "game.log"), host=host, env_extra=env_extra)
        run = Run(home, result)
        if check:
            self.assertEqual(result.returncode, 0, result.stdout[-2000:] + result.stderr)
        return run
