"""The shared object as a loader sees it: 32-bit, no dependencies beyond the C
library and zlib, nothing exported, no text relocations, and no heap
allocation of its own."""
import re
import subprocess
import unittest

from harness import LIB, PINNED_LIB, SHIPPED_LIB


def run(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


class LibraryImage(unittest.TestCase):
    def test_is_a_32bit_x86_shared_object(self):
        header = run("readelf", "-h", LIB)
        self.assertRegex(header, r"Class:\s+ELF32")
        self.assertRegex(header, r"Machine:\s+Intel 80386")
        self.assertRegex(header, r"Type:\s+DYN")

    def test_needs_only_the_c_library_and_zlib(self):
        needed = re.findall(r"\(NEEDED\).*\[(.*)\]", run("readelf", "-d", LIB))
        self.assertEqual(sorted(needed), ["libc.so.6", "libz.so.1"])

    def test_exports_nothing(self):
        defined = run("nm", "-D", "--defined-only", LIB).split("\n")
        self.assertEqual([line for line in defined if line.strip()], [])

    def test_has_no_text_relocations(self):
        self.assertNotIn("TEXTREL", run("readelf", "-d", LIB))

    def test_allocates_nothing_on_the_heap_itself(self):
        versioned = set(re.findall(r"\bU (\S+)", run("nm", "-D", "--undefined-only", LIB)))
        imported = {name.split("@")[0] for name in versioned}
        heap = {"malloc", "calloc", "realloc", "free", "strdup", "strndup", "_Znwj", "_Znaj", "_ZdlPv", "_ZdaPv",
                "posix_memalign", "aligned_alloc", "memalign"}
        self.assertEqual(imported & heap, set())
        # And it uses nothing of the C++ runtime (the C library's own
        # __cxa_atexit, behind atexit, is the C library's).
        cxx = {name for name in versioned if name.startswith(("_Z", "__cxa", "__gxx"))}
        self.assertEqual({name for name in cxx if "@GLIBC_" not in name}, set())

    def test_every_unit_is_compiled_with_the_library_options(self):
        # The compiler notes its options in each unit's debug information.
        info = run("readelf", "--debug-dump=info", LIB)
        producers = [p for p in re.findall(r"DW_AT_producer\s*:.*?(GNU .*)", info) if p.startswith("GNU C++")]
        if not producers:
            self.skipTest("built without debug information")
        for producer in producers:
            options = producer.split()
            for option in ("-fvisibility=hidden", "-fvisibility-inlines-hidden", "-fno-exceptions", "-fno-rtti",
                           "-fno-asynchronous-unwind-tables", "-fPIC"):
                self.assertIn(option, options, producer)

    def test_prints_through_the_fortified_c_library(self):
        # Under _FORTIFY_SOURCE=2 these are always replaced by their __*_chk forms.
        imported = {name.split("@")[0] for name in re.findall(r"\bU (\S+)", run("nm", "-D", "--undefined-only", LIB))}
        self.assertEqual(imported & {"printf", "fprintf", "vprintf", "vfprintf", "sprintf", "vsprintf"}, set())


class PinnedLibraryImage(LibraryImage):
    """The library pinned to one server build is the same kind of object."""
    library = PINNED_LIB

    def setUp(self):
        global LIB
        self.saved, LIB = LIB, self.library

    def tearDown(self):
        global LIB
        LIB = self.saved


class ShippedLibraryImage(PinnedLibraryImage):
    """build/libsvr.so, pinned with `make HOST=...` or not."""
    library = SHIPPED_LIB


if __name__ == "__main__":
    unittest.main()
