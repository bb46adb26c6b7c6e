#!/usr/bin/env python3
"""Writes svr_pin.h, the identity of the server build the library is made for.

    pin_host.py HOST_TABLE OUTPUT [SERVER]

HOST_TABLE is src/host/host_table.h, the table of the host's functions and
records (one HOST_DETOURED, HOST_BOUND or HOST_RECORD entry a line). Without
SERVER the header pins nothing. With it, SERVER must be a 32-bit x86
executable linked at fixed addresses with each host function in its code and
each record in its writable data (the checks the library makes at load
time); the header then holds the first 32 bytes of each host function, in the
table's order, as the file has them (fewer where its segment ends sooner),
and the library refuses any program whose code differs there. Exits 1 with
one line on standard error when SERVER is not such a program, 2 when the table
cannot be read."""
import hashlib
import os
import re
import struct
import sys

PT_LOAD, PT_DYNAMIC = 1, 2
PF_X, PF_W = 1, 2
DT_NULL, DT_TEXTREL, DT_FLAGS = 0, 22, 30
DF_TEXTREL = 4
PIN_BYTES = 32
class NotTheServer(Exception):
    pass


# The two lists of the table, and the entries each holds.
LISTS = {
    "HOST_FUNCTIONS": {
        "HOST_DETOURED": re.compile(r"HOST_DETOURED\((\w+), (0x[0-9a-f]+), \w+\)"),
        "HOST_BOUND": re.compile(r"HOST_BOUND\((\w+), (0x[0-9a-f]+)\)"),
    },
    "HOST_RECORDS": {
        "HOST_RECORD": re.compile(r"HOST_RECORD\((\w+), \w+, (0x[0-9a-f]+), (\d+)\)"),
    },
}


class BadTable(Exception):
    pass


def host_table(path):
    """The functions [(name, address)] and records {name: (address, size)} of
    the table, in its order. Every line of the two lists must be one entry."""
    code, records, found = [], {}, set()
    current = None
    for number, line in enumerate(open(path).read().split("\n"), 1):
        if current is None:
            current = next((name for name in LISTS if line.startswith("#define %s(" % name)), None)
            found.add(current)
            if not line.endswith("\\"):
                current = None  # an empty list
            continue
        text = line.rstrip("\\").strip()
        match = next((m for m in (entry.fullmatch(text) for entry in LISTS[current].values()) if m), None)
        if match is None:
            raise BadTable("line %d is not an entry of %s: %s" % (number, current, text))
        if current == "HOST_RECORDS":
            records[match.group(1)] = (int(match.group(2), 16), int(match.group(3)))
        else:
            code.append((match.group(1), int(match.group(2), 16)))
        if not line.endswith("\\"):
            current = None
    for name in LISTS:
        if name not in found:
            raise BadTable("it has no list %s" % name)
    return code, records


def load_segments(path):
    data = open(path, "rb").read()
    if len(data) < 52 or data[:4] != b"\x7fELF":
        raise NotTheServer("not an ELF file")
    if data[4] != 1 or data[5] != 1:
        raise NotTheServer("not a 32-bit little-endian ELF file")
    e_type, e_machine = struct.unpack_from("<HH", data, 16)
    if e_machine != 3:
        raise NotTheServer("not an x86 program (machine %d)" % e_machine)
    if e_type != 2:
        raise NotTheServer("not an executable at fixed addresses (ELF type %d; a PIE or a library?)" % e_type)
    e_phoff, = struct.unpack_from("<I", data, 28)
    e_phentsize, e_phnum = struct.unpack_from("<HH", data, 42)
    segments = []
    for i in range(e_phnum):
        p_type, p_offset, p_vaddr, _, p_filesz, p_memsz, p_flags, _ = struct.unpack_from(
            "<8I", data, e_phoff + i * e_phentsize)
        segments.append((p_type, p_offset, p_vaddr, p_filesz, p_memsz, p_flags))
    for p_type, p_offset, _, p_filesz, _, _ in segments:
        if p_type != PT_DYNAMIC:
            continue
        for off in range(p_offset, p_offset + p_filesz - 7, 8):
            tag, value = struct.unpack_from("<iI", data, off)
            if tag == DT_NULL:
                break
            if tag == DT_TEXTREL or (tag == DT_FLAGS and value & DF_TEXTREL):
                raise NotTheServer("its code is relocated at load time (TEXTREL): memory would not match the file")
    return data, [s for s in segments if s[0] == PT_LOAD]


def pins(path, code, records):
    data, loads = load_segments(path)
    result = []
    for name, address in code:
        for _, p_offset, p_vaddr, p_filesz, _, p_flags in loads:
            if p_flags & PF_X and p_vaddr <= address < p_vaddr + p_filesz:
                length = min(PIN_BYTES, p_vaddr + p_filesz - address)
                start = p_offset + address - p_vaddr
                result.append((name, address, data[start:start + length]))
                break
        else:
            raise NotTheServer("%s (%#x) is not in its executable segments" % (name, address))
    for name, (address, size) in records.items():
        if not any(p_flags & PF_W and p_vaddr <= address and address + size <= p_vaddr + p_memsz
                   for _, _, p_vaddr, _, p_memsz, p_flags in loads):
            raise NotTheServer("%s (%#x, %d bytes) is not in its writable segments" % (name, address, size))
    return result, hashlib.sha256(data).hexdigest()


def header(server, entries, digest):
    lines = ["// Generated by src/hook/pin_host.py; do not edit.", "#pragma once", "", '#include "host_check.h"', ""]
    if server is None:
        lines += ["// Not pinned: any program that passes the load-time checks is taken for the server.",
                  "constexpr int HOST_PIN_COUNT = 0;",
                  "static const hostPin_t *const HOST_PINS = nullptr;"]
    else:
        lines += ["// Pinned to %s" % os.path.abspath(server).replace("*/", "* /"),
                  "// (sha256 %s): the first bytes of each host function in that build." % digest,
                  "constexpr int HOST_PIN_COUNT = %d;" % len(entries),
                  "static const hostPin_t HOST_PINS[HOST_PIN_COUNT] = {"]
        for name, address, code in entries:
            lines.append('    {"%s", %#x, %d, {%s}},' % (name, address, len(code),
                                                       ", ".join("0x%02x" % b for b in code)))
        lines.append("};")
    return "\n".join(lines) + "\n"


def main(argv):
    if len(argv) not in (3, 4):
        raise SystemExit(__doc__)
    table, output = argv[1], argv[2]
    server = argv[3] if len(argv) == 4 and argv[3] else None
    try:
        code, records = host_table(table)
    except (OSError, BadTable) as e:
        print("pin_host.py: cannot read the host table %s: %s" % (table, e.strerror if isinstance(e, OSError) else e),
              file=sys.stderr)
        return 2
    entries, digest = [], None
    if server is not None:
        try:
            entries, digest = pins(server, code, records)
        except (OSError, NotTheServer) as e:
            print("pin_host.py: cannot pin the library to %s: %s" % (server, e.strerror if isinstance(e, OSError)
                                                                     else e), file=sys.stderr)
            return 1
    with open(output, "w") as f:
        f.write(header(server, entries, digest))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
