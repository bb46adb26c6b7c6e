"""The recorder patches only the server build it is made for. Preloaded into
a program that is not the host, even one whose code lies at the host's
addresses, it changes nothing, and says why only when SVR_DEBUG is set; a
library pinned to one build of the host refuses another."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import harness

PROGRAMS = [p for p in os.environ.get("SVR_CODE_AT_HOST_ADDRESSES", ":".join(
    os.path.join(harness.TESTS, "code-at-host-addresses-O%d" % level) for level in range(3))).split(":") if p]
PIN_TOOL = os.path.join(harness.SOURCE, "src", "hook", "pin_host.py")
HOST_TABLE = os.path.join(harness.SOURCE, "src", "host", "host_table.h")
DETOURED = harness.detoured_functions()
REFUSED = re.compile(r"svr: not installed: .+\n\Z")
# The one line of a successful installation with SVR_DEBUG set; %s: pinned or not.
INSTALLED = (r"\Asvr: installed: the detours of SV_Init, SV_Netchan_Transmit, SV_ExecuteClientMessage and "
             r"VM_Call are in place; svr \d+\.\d+\.\d+, %s\n\Z")

# A short match: a recording is made only when the detours are in place.
MATCH = """init
map harbor
baseline 3 eType=1 origin=1,2,3
connect 0 Alice GUID0000000000000000000000000000
begin 0
set gamestate 0
frame 5
cmd record 0
frame 5
"""


def run_program(path, lib=None, debug=None):
    env = harness.host_environment(lib, {"SVR_DEBUG": debug} if debug is not None else None)
    return subprocess.run([path, "7", "11"], env=env, capture_output=True, text=True, timeout=60)


def functions(path):
    """(start, end, name) of every sized function symbol of a program."""
    out = subprocess.run(["nm", "-S", path], check=True, capture_output=True, text=True).stdout
    result = []
    for line in out.splitlines():
        words = line.split()
        if len(words) == 4 and words[2] in "tT":
            start, size = int(words[0], 16), int(words[1], 16)
            result.append((start, start + size, words[3]))
    return result


class CodeAtTheHostsAddresses(unittest.TestCase):
    def test_the_programs_really_cover_the_detour_addresses(self):
        self.assertEqual(len(PROGRAMS), 3)
        for path in PROGRAMS:
            spans = functions(path)
            for name, address in DETOURED.items():
                with self.subTest(program=os.path.basename(path), function=name):
                    self.assertTrue(any(s <= address < e and n.startswith("f_") for s, e, n in spans))

    def test_runs_exactly_as_without_the_library(self):
        for path in PROGRAMS:
            with self.subTest(program=os.path.basename(path)):
                alone = run_program(path)
                self.assertEqual(alone.stderr, "")
                self.assertIn("result", alone.stdout)
                for debug in (None, "0", ""):
                    loaded = run_program(path, harness.LIB, debug)
                    self.assertEqual((loaded.returncode, loaded.stdout, loaded.stderr),
                                     (alone.returncode, alone.stdout, alone.stderr))
                pinned = run_program(path, harness.PINNED_LIB)
                self.assertEqual((pinned.returncode, pinned.stdout, pinned.stderr),
                                 (alone.returncode, alone.stdout, alone.stderr))

    def test_svr_debug_says_which_check_failed_in_one_line(self):
        for path in PROGRAMS:
            with self.subTest(program=os.path.basename(path)):
                alone = run_program(path)
                loaded = run_program(path, harness.LIB, "1")
                self.assertEqual((loaded.returncode, loaded.stdout), (alone.returncode, alone.stdout))
                self.assertEqual(loaded.stderr, "svr: not installed: svs (0x8874ba0, 46684 bytes) is not in the "
                                                "program's writable segments\n")

    def test_a_pie_is_refused_as_such(self):
        loaded = run_program(harness.NOT_THE_HOST, harness.LIB, "1")
        self.assertEqual(loaded.returncode, 0)
        self.assertRegex(loaded.stderr, REFUSED)
        self.assertIn("not an executable at fixed addresses (ELF type 3", loaded.stderr)


class Pinning(harness.HostTestCase):
    def test_the_unpinned_library_detours_the_stand_in_host(self):
        run = self.run_host(MATCH, env_extra={"SVR_DEBUG": "1"})
        self.assertRegex(run.stderr, INSTALLED % "not pinned to a server build")
        self.assertIn("Recording to", run.stdout)
        self.assertEqual(len(run.demos()), 1)

    def test_the_pinned_library_works_in_the_build_it_was_pinned_to(self):
        # Demo names without the time, so that two runs in different seconds print the same.
        sets = {"svr_demoname": "%m-%g-%n"}
        unpinned = self.run_host(MATCH, sets=sets, name="unpinned")
        pinned = self.run_host(MATCH, sets=sets, lib=harness.PINNED_LIB, env_extra={"SVR_DEBUG": "1"}, name="pinned")
        self.assertRegex(pinned.stderr, INSTALLED % "pinned to its server build")
        self.assertEqual(pinned.stdout, unpinned.stdout)
        self.assertEqual(pinned.transmit_lines, unpinned.transmit_lines)
        self.assertEqual(len(pinned.demos()), 1)
        self.assertEqual(pinned.demo_bytes(pinned.demos()[0]), unpinned.demo_bytes(unpinned.demos()[0]))

    def test_the_other_build_has_every_function_16_bytes_on(self):
        moved = {name: start for start, _, name in functions(harness.MOVED_HOST)}
        host = {name: start for start, _, name in functions(harness.HOST)}
        for name, address in DETOURED.items():
            self.assertEqual(host[name], address)
            self.assertEqual(moved[name], address + 16)

    def test_the_pinned_library_refuses_another_build(self):
        alone = self.run_host(MATCH, preload=False, host=harness.MOVED_HOST, name="alone")
        self.assertIn('Unknown command "record"', alone.lines)
        for debug in (None, "1"):
            with self.subTest(debug=debug):
                env = {"SVR_DEBUG": debug} if debug else {}
                loaded = self.run_host(MATCH, host=harness.MOVED_HOST, lib=harness.PINNED_LIB, env_extra=env,
                                       name="pinned")
                self.assertEqual(loaded.stdout, alone.stdout)
                self.assertEqual(loaded.transmit_lines, alone.transmit_lines)
                self.assertEqual(loaded.game_lines, alone.game_lines)
                self.assertEqual(loaded.demos(), [])
                if debug:
                    self.assertEqual(loaded.stderr, "svr: not installed: the code of SV_Init (0x8055f90) is not "
                                                    "that of the server build this library was made for\n")
                else:
                    self.assertEqual(loaded.stderr, "")


class PinTool(unittest.TestCase):
    def pin(self, server, out, table=HOST_TABLE):
        return subprocess.run(["python3", PIN_TOOL, table, out, server], capture_output=True, text=True)

    def test_pins_sixteen_functions_of_the_stand_in_host(self):
        out = os.path.join(os.environ.get("TMPDIR", "/tmp"), "svr-pin-test-%d.h" % os.getpid())
        try:
            result = self.pin(harness.HOST, out)
            self.assertEqual(result.returncode, 0, result.stderr)
            text = open(out).read()
            self.assertIn("constexpr int HOST_PIN_COUNT = 16;", text)
            with open(harness.HOST, "rb") as f:
                image = f.read()
            # The bytes of SV_Init as the file has them: its text segment maps
            # file offset 0 at 0x8048000.
            entry = re.search(r'\{"SV_Init", 0x8055f90, (\d+), \{([^}]*)\}\}', text)
            self.assertIsNotNone(entry)
            pinned = bytes(int(b, 16) for b in entry.group(2).split(", "))
            self.assertEqual(int(entry.group(1)), 32)
            self.assertIn(pinned, image)
        finally:
            if os.path.exists(out):
                os.remove(out)

    def test_refuses_to_pin_what_is_not_the_server(self):
        cases = [(harness.NOT_THE_HOST, "not an executable at fixed addresses"),
                 (PROGRAMS[0], "svs (0x8874ba0, 46684 bytes) is not in its writable segments"),
                 (HOST_TABLE, "not an ELF file"),
                 ("/nonexistent/server", "No such file or directory")]
        for server, why in cases:
            with self.subTest(server=server):
                result = self.pin(server, "/nonexistent/out.h")
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
                self.assertIn(why, result.stderr)

    def test_pins_what_the_table_lists_in_its_order(self):
        # The tool takes its functions from the table, not from a count of its own.
        with open(HOST_TABLE) as f:
            table = f.read()
        work = tempfile.mkdtemp(dir=os.environ.get("TMPDIR", "/tmp"))
        try:
            shorter = os.path.join(work, "host_table.h")
            with open(shorter, "w") as f:
                f.write(re.sub(r"^ *HOST_BOUND\(Cmd_Argc, .*\n", "", table, flags=re.M))
            out = os.path.join(work, "svr_pin.h")
            result = self.pin(harness.HOST, out, shorter)
            self.assertEqual(result.returncode, 0, result.stderr)
            text = open(out).read()
            self.assertIn("constexpr int HOST_PIN_COUNT = 15;", text)
            names = re.findall(r'\{"(\w+)", 0x', text)
            self.assertEqual(names, [n for n in re.findall(r"HOST_(?:DETOURED|BOUND)\((\w+), 0x", table) if n != "Cmd_Argc"])
        finally:
            shutil.rmtree(work)

    def test_a_table_it_cannot_read_is_an_error_of_one_line(self):
        with open(HOST_TABLE) as f:
            table = f.read()
        cases = [
            ("an entry without its address", table.replace("HOST_BOUND(Cvar_Get, 0x8071e40)", "HOST_BOUND(Cvar_Get)"),
             "line %d is not an entry of HOST_FUNCTIONS: HOST_BOUND(Cvar_Get)"
             % (table[:table.index("HOST_BOUND(Cvar_Get")].count("\n") + 1)),
            ("a record without its size", table.replace(", 0x880a420, 435972)", ", 0x880a420)"),
             "is not an entry of HOST_RECORDS: HOST_RECORD(sv, server_t, 0x880a420)"),
            ("no list of records", table.replace("#define HOST_RECORDS(", "#define HOST_SOMETHING("),
             "it has no list HOST_RECORDS"),
        ]
        work = tempfile.mkdtemp(dir=os.environ.get("TMPDIR", "/tmp"))
        try:
            for what, text, why in cases:
                with self.subTest(what):
                    bad = os.path.join(work, "host_table.h")
                    with open(bad, "w") as f:
                        f.write(text)
                    out = os.path.join(work, "svr_pin.h")
                    result = self.pin(harness.HOST, out, bad)
                    self.assertEqual(result.returncode, 2)
                    self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
                    self.assertIn(why, result.stderr)
                    self.assertFalse(os.path.exists(out))
            result = self.pin(harness.HOST, os.path.join(work, "svr_pin.h"), os.path.join(work, "missing.h"))
            self.assertEqual((result.returncode, result.stderr.count("\n")), (2, 1), result.stderr)
        finally:
            shutil.rmtree(work)


if __name__ == "__main__":
    unittest.main()
