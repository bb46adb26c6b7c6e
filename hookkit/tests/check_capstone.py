#!/usr/bin/python3
"""Checks the kit against Capstone (Debian's python3-capstone), 32-bit mode.

1. Decoder: at every offset of the first 32 bytes of every exported function
   of the C library and of every fixture, the kit's length is Capstone's or
   "unknown", never another length.
2. Trampolines: for every function entry the kit prepares a detour of (the C
   library's and the fixtures'), the trampoline does what the stolen bytes did:
   same bytes, or branches to the same absolute targets, or the pc thunk's and
   call $+5's results as immediates, then a jump back to the end of the stolen
   bytes.

Usage: check_capstone.py HOOKKIT_DECODE LIBC
"""
import collections
import os
import subprocess
import sys

import capstone
from capstone import x86

FIXTURE_PREFIXES = ("fx_", "fxa_", "fxr_")
WINDOW = 32
MAX_INSN = 15


class Image:
    """An ELF file's bytes by virtual address, from readelf's program headers."""

    def __init__(self, path):
        self.path = path
        with open(path, "rb") as f:
            self.data = f.read()
        self.loads = []
        out = subprocess.run(["readelf", "-lW", path], check=True, capture_output=True, text=True).stdout
        for line in out.splitlines():
            f = line.split()
            if f and f[0] == "LOAD":
                self.loads.append((int(f[1], 16), int(f[2], 16), int(f[4], 16)))

    def read(self, vaddr, n):
        for off, va, size in self.loads:
            if va <= vaddr < va + size:
                n = min(n, va + size - vaddr)
                return self.data[off + vaddr - va: off + vaddr - va + n]
        return b""

    def functions(self, dynamic, prefixes=None):
        """Addresses of defined functions (FUNC and IFUNC): from the dynamic
        symbol table, or from the symbol table with the given name prefixes."""
        out = subprocess.run(["readelf", "--dyn-syms" if dynamic else "--syms", "-W", self.path],
                             check=True, capture_output=True, text=True).stdout
        found = {}
        for line in out.splitlines():
            f = line.split()
            if len(f) < 8 or f[3] not in ("FUNC", "IFUNC") or f[6] == "UND":
                continue
            name = f[7].split("@")[0]
            if prefixes and not name.startswith(prefixes):
                continue
            found.setdefault(int(f[1], 16), name)
        return found


def run(tool, args, lines, env=None):
    res = subprocess.run([tool] + args, input="".join(l + "\n" for l in lines), check=True,
                         capture_output=True, text=True, env=env)
    return res.stdout.splitlines()


def check_decoder(tool, md, images):
    inputs = []
    for label, image, funcs in images:
        for addr in sorted(funcs):
            for off in range(WINDOW):
                b = image.read(addr + off, MAX_INSN)
                if b:
                    inputs.append((label, funcs[addr], addr + off, b))
    ours = run(tool, ["decode"], [b.hex() for _, _, _, b in inputs])
    assert len(ours) == len(inputs), "decoder output count"
    known = unknown = 0
    wrong = []
    unknown_first = collections.Counter()
    for (label, name, at, b), line in zip(inputs, ours):
        length = int(line)
        insn = next(md.disasm(b, at, 1), None)
        if length == 0:
            unknown += 1
            if insn is not None:
                unknown_first[insn.mnemonic] += 1
            continue
        known += 1
        if insn is None or insn.size != length:
            wrong.append((label, name, at, b.hex(), length, insn and (insn.size, insn.mnemonic, insn.op_str)))
    print(f"decoder: {len(inputs)} offsets, {known} decoded, {unknown} unknown, {len(wrong)} differing from Capstone")
    print("  most frequent instructions left unknown:",
          ", ".join(f"{m} {c}" for m, c in unknown_first.most_common(12)))
    for w in wrong[:40]:
        print("  DIFFERS:", w)
    return not wrong


def branch_target(insn):
    op = insn.operands[0] if insn.operands else None
    if op is not None and op.type == x86.X86_OP_IMM:
        return op.imm & 0xFFFFFFFF
    return None


def is_rel_branch(insn):
    if insn.bytes[0] in (0xE8, 0xE9, 0xEB) or 0x70 <= insn.bytes[0] <= 0x7F:
        return True
    return len(insn.bytes) >= 2 and insn.bytes[0] == 0x0F and 0x80 <= insn.bytes[1] <= 0x8F


REGS32 = ["eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"]


def thunk_register(image, base, target):
    t = image.read((target - base) & 0xFFFFFFFF, 4)
    if len(t) == 4 and t[0] == 0x8B and (t[1] & 0xC7) == 0x04 and t[2] == 0x24 and t[3] == 0xC3:
        reg = (t[1] >> 3) & 7
        return None if reg == 4 else REGS32[reg]
    return None


def check_trampoline(md, image, base, src, orig, tramp_addr, tramp):
    """Returns None when the trampoline does what `orig` did, else a reason."""
    o_insns = list(md.disasm(orig, src))
    if sum(i.size for i in o_insns) != len(orig):
        return "Capstone cannot decode the stolen bytes"
    t_insns = list(md.disasm(tramp, tramp_addr))
    if sum(i.size for i in t_insns) != len(tramp):
        return "Capstone cannot decode the trampoline"
    if len(t_insns) != len(o_insns) + 1:
        return f"{len(t_insns)} instructions for {len(o_insns)} stolen"
    for o, t in zip(o_insns, t_insns):
        nxt = (o.address + o.size) & 0xFFFFFFFF
        if not is_rel_branch(o):
            if bytes(o.bytes) != bytes(t.bytes):
                return f"{o.mnemonic} {o.op_str} copied as {t.mnemonic} {t.op_str}"
            continue
        target = branch_target(o)
        if o.mnemonic == "call" and target == nxt:
            if t.mnemonic != "push" or branch_target(t) != nxt:
                return f"call $+5 became {t.mnemonic} {t.op_str}"
            continue
        reg = thunk_register(image, base, target) if o.mnemonic == "call" else None
        if reg is not None:
            if t.mnemonic != "mov" or t.op_str != f"{reg}, {hex(nxt)}":
                return f"pc thunk call ({reg}) became {t.mnemonic} {t.op_str}"
            continue
        if t.mnemonic != o.mnemonic or branch_target(t) != target:
            return f"{o.mnemonic} {hex(target)} became {t.mnemonic} {t.op_str}"
    last = t_insns[-1]
    if last.mnemonic != "jmp" or branch_target(last) != (src + len(orig)) & 0xFFFFFFFF:
        return f"ends in {last.mnemonic} {last.op_str}, not a jump back"
    return None


def check_hooks(tool, md, label, image, lib, funcs):
    offsets = sorted(funcs)
    env = None
    if lib != "self":
        # The tool's own C library must be the file examined: a 32-bit program
        # may otherwise get another build of it from /lib/i386-linux-gnu.
        env = dict(os.environ, LD_LIBRARY_PATH=os.path.dirname(os.path.realpath(lib)))
    out = run(tool, ["hook", lib], [f"{a:x}" for a in offsets], env)
    _, base, loaded = out[0].split(maxsplit=2)
    base = int(base, 16)
    if lib != "self" and os.path.realpath(loaded) != os.path.realpath(lib):
        print(f"{label}: the tool loaded {loaded}, not {lib}")
        return False, collections.Counter(), {}
    counts = collections.Counter()
    reasons = collections.Counter()
    bad = []
    results = {}
    for line in out[1:]:
        f = line.split()
        off = int(f[0], 16)
        counts[f[1]] += 1
        results[funcs[off]] = f[1] if f[1] != "refused" else f[2]
        if f[1] == "refused":
            reasons[f[2]] += 1
        elif f[1] == "hooked":
            src = base + off
            orig = bytes.fromhex(f[5])
            why = check_trampoline(md, image, base, src, orig, int(f[3], 16), bytes.fromhex(f[4]))
            if why:
                bad.append((funcs[off], hex(off), f[5], f[4], why))
    total = len(offsets)
    print(f"{label}: {total} function entries: {counts['hooked']} hooked, {counts['refused']} refused, "
          f"{counts['null']} not in executable memory")
    for r, c in reasons.most_common():
        print(f"  refused, {r}: {c}")
    for b in bad[:40]:
        print("  WRONG TRAMPOLINE:", b)
    return not bad, counts, results


def main():
    tool, libc_path = sys.argv[1], sys.argv[2]
    md = capstone.Cs(capstone.CS_ARCH_X86, capstone.CS_MODE_32)
    md.detail = True
    libc = Image(libc_path)
    libc_funcs = libc.functions(dynamic=True)
    fixtures = Image(tool)
    fixture_funcs = fixtures.functions(dynamic=False, prefixes=FIXTURE_PREFIXES)
    if not libc_funcs or not fixture_funcs:
        print("no functions found")
        return 1

    passed = failed = 0

    def record(ok, what):
        nonlocal passed, failed
        print(("ok: " if ok else "FAILED: ") + what)
        if ok:
            passed += 1
        else:
            failed += 1

    record(check_decoder(tool, md, [("libc", libc, libc_funcs), ("fixtures", fixtures, fixture_funcs)]),
           "decoder lengths agree with Capstone")
    ok, counts, _ = check_hooks(tool, md, "libc", libc, libc_path, libc_funcs)
    record(ok, "libc trampolines reach the same targets")
    # Most of the C library's entries are plain C prologues: a decoder that
    # refuses most of them has lost a common instruction.
    record(counts["hooked"] >= 0.9 * len(libc_funcs), "at least 90% of libc entries hooked")
    ok, _, results = check_hooks(tool, md, "fixtures", fixtures, "self", fixture_funcs)
    record(ok, "fixture trampolines reach the same targets")
    expected = {n: "hooked" for n in fixture_funcs.values() if not n.startswith("fxr_")}
    expected.update({"fxr_unknown": "unknown-opcode", "fxr_loop": "loop-or-jecxz",
                     "fxr_within": "branch-within-stolen", "fxr_ends_early": "ends-before-5-bytes",
                     "fxr_into": "branch-into-stolen", "fxr_scan_unknown": "scan-unknown-opcode"})
    wrong = {n: (results.get(n), want) for n, want in expected.items() if results.get(n) != want}
    for n, (got, want) in sorted(wrong.items()):
        print(f"  {n}: {got}, expected {want}")
    record(not wrong, "each fixture hooked or refused as expected")
    print(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
