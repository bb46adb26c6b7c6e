"""With the recorder preloaded, the first bytes of the four detoured host
functions jump into the library; without it they are the host's own code."""
import os
import struct
import subprocess
import unittest

import harness

DETOURED = harness.detoured_functions()


def snapshot_of_running_host(preload):
    """Starts the host on stdin, waits until it has printed a marker, then
    reads the first bytes of each detoured function and the mappings."""
    host = harness.start_host(lib=harness.LIB if preload else None, stderr=subprocess.PIPE)
    try:
        host.stdin.write("echo ready\n")
        host.stdin.flush()
        while True:
            line = host.stdout.readline()
            if not line:
                raise AssertionError("host ended early: " + host.stderr.read())
            if line.strip() == "ready":
                break
        with open("/proc/%d/mem" % host.pid, "rb") as mem:
            code = {}
            for name, address in DETOURED.items():
                mem.seek(address)
                code[name] = mem.read(8)
        with open("/proc/%d/maps" % host.pid) as f:
            maps = f.read().splitlines()
        host.stdin.write("quit\n")
        host.stdin.close()
        host.wait(timeout=30)
        return code, maps, host.returncode
    finally:
        if host.poll() is None:
            host.kill()
            host.wait()


def library_ranges(maps):
    ranges = []
    for line in maps:
        fields = line.split()
        if len(fields) >= 6 and fields[5] == os.path.realpath(harness.LIB):
            start, end = (int(x, 16) for x in fields[0].split("-"))
            ranges.append((start, end, fields[1]))
    return ranges


def writable_and_executable(maps):
    return [line for line in maps if "w" in line.split()[1] and "x" in line.split()[1]]


class Detours(unittest.TestCase):
    def test_all_four_jump_into_the_library(self):
        original, plain_maps, rc = snapshot_of_running_host(preload=False)
        self.assertEqual(rc, 0)
        patched, maps, rc = snapshot_of_running_host(preload=True)
        self.assertEqual(rc, 0)
        ranges = library_ranges(maps)
        self.assertTrue(ranges, harness.LIB + " is not mapped")
        for name, address in DETOURED.items():
            with self.subTest(function=name):
                self.assertNotEqual(original[name][0], 0xE9, "the host's own code starts with a jump")
                self.assertEqual(patched[name][0], 0xE9)
                target = (address + 5 + struct.unpack("<i", patched[name][1:5])[0]) & 0xFFFFFFFF
                self.assertTrue(any(start <= target < end and "x" in perms for start, end, perms in ranges),
                                "%s jumps to %#x, outside the library" % (name, target))

    def test_no_mapping_is_left_writable_and_executable(self):
        _, maps, _ = snapshot_of_running_host(preload=True)
        self.assertEqual(writable_and_executable(maps), [])


if __name__ == "__main__":
    unittest.main()
