#!/usr/bin/python3
"""Checks the kit against Capstone (Debian's python3-capstone), 32-bit mode.

1. Decoder: at every offset of the first 32 bytes of every exported function
   of the C library, of libm and of every fixture, and for random
   instruction-shaped byte strings, the kit's length is Capstone's or
   "unknown", never another length. Where Capstone 4 rejects an encoding the
   kit decodes (it does not know 0F 1F with a register operand, for one),
   objdump decides.
2. Trampolines: for every function entry the kit prepares a detour of (the C
   library's, libm's and the fixtures'), the trampoline does what the stolen
   bytes did: same bytes, or branches to the same absolute targets, or the pc
   thunk's and call $+5's results as immediates, then a jump back to the end
   of the stolen bytes.
3. Every instruction of the libraries' exported functions, disassembled by
   Capstone from each function's start to its symbol's end, is decoded to
   the same length.
4. The entries are the exported functions, and for the IFUNCs (strlen,
   memset ...) also the implementation this CPU is given. No entry is refused
   for an instruction the kit cannot decode; the refusals are printed by reason.

Usage: check_capstone.py HOOKKIT_DECODE LIBC LIBM
"""
import collections
import os
import random
import subprocess
import sys
import tempfile

import capstone
from capstone import x86

FIXTURE_PREFIXES = ("fx_", "fxa_", "fxr_")
WINDOW = 32
MAX_INSN = 15
RANDOM_BUFFERS = 30000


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

    def functions(self, dynamic, prefixes=None, ifuncs=None):
        """Addresses of defined functions (FUNC and IFUNC): from the dynamic
        symbol table, or from the symbol table with the given name prefixes.
        The names of IFUNCs are added to `ifuncs` when given."""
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
            if f[3] == "IFUNC" and ifuncs is not None:
                ifuncs.add(name)
        return found


def run(tool, args, lines, env=None):
    res = subprocess.run([tool] + args, input="".join(l + "\n" for l in lines), check=True,
                         capture_output=True, text=True, env=env)
    return res.stdout.splitlines()


def objdump_lengths(buffers):
    """objdump's length of the first instruction of each buffer, 0 for "(bad)"."""
    slot = 32  # a buffer, then nops: an instruction starting in one slot ends in it
    with tempfile.NamedTemporaryFile(suffix=".bin") as f:
        for b in buffers:
            f.write(b + b"\x90" * (slot - len(b)))
        f.flush()
        out = subprocess.run(["objdump", "-D", "-b", "binary", "-m", "i386", "--insn-width=16", f.name],
                             check=True, capture_output=True, text=True).stdout
    found = {}
    for line in out.splitlines():
        f = line.split("\t")
        if len(f) < 3 or not f[0].strip().endswith(":"):
            continue
        addr = int(f[0].strip()[:-1], 16)
        if addr % slot == 0:
            found[addr // slot] = 0 if "(bad)" in f[2] else len(f[1].split())
    return [found.get(k, 0) for k in range(len(buffers))]


def random_buffers(count):
    """Byte strings shaped like instructions: prefixes, an opcode of each map,
    then random ModRM, SIB, displacement and immediate bytes."""
    rng = random.Random(12)
    prefixes = [0x66, 0xF2, 0xF3, 0xF0, 0x2E, 0x3E, 0x26, 0x36, 0x64, 0x65]
    out = []
    for _ in range(count):
        b = bytes(rng.choice(prefixes) for _ in range(rng.choice((0, 0, 0, 1, 1, 2))))
        kind = rng.randrange(7)
        if kind == 0:
            b += bytes([rng.randrange(256)])
        elif kind == 1:
            b += bytes([0x0F, rng.randrange(256)])
        elif kind == 2:
            b += bytes([0x0F, rng.choice((0x38, 0x3A)), rng.randrange(256)])
        elif kind == 3:
            b += bytes([0xC5, 0xC0 | rng.randrange(64), rng.randrange(256)])
        elif kind == 4:
            b += bytes([0xC4, 0xC0 | rng.randrange(64), rng.randrange(256), rng.randrange(256)])
        elif kind == 5:
            b += bytes([0xD8 + rng.randrange(8)])
        else:
            b += bytes([0xC4, 0xE0 | rng.randrange(1, 4), rng.randrange(256), rng.randrange(256)])
        b += bytes([rng.choice((rng.randrange(256), 0xC0 | rng.randrange(64)))])
        out.append((b + bytes(rng.randrange(256) for _ in range(MAX_INSN)))[:MAX_INSN])
    return out


def check_decoder(tool, md, images):
    inputs = []
    for label, image, funcs in images:
        for addr in sorted(funcs):
            for off in range(WINDOW):
                b = image.read(addr + off, MAX_INSN)
                if b:
                    inputs.append((label, funcs[addr], addr + off, b))
    inputs += [("random", "-", 0, b) for b in random_buffers(RANDOM_BUFFERS)]
    ours = run(tool, ["decode"], [b.hex() for _, _, _, b in inputs])
    assert len(ours) == len(inputs), "decoder output count"
    known = unknown = 0
    wrong = []
    rejected = []  # decoded by the kit, rejected by Capstone: objdump decides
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
        if insn is None:
            rejected.append((label, name, at, b, length))
        elif insn.size != length:
            wrong.append((label, name, at, b.hex(), length, (insn.size, insn.mnemonic, insn.op_str)))
    by_objdump = objdump_lengths([b for _, _, _, b, _ in rejected]) if rejected else []
    for (label, name, at, b, length), theirs in zip(rejected, by_objdump):
        if theirs != length:
            wrong.append((label, name, at, b.hex(), length, ("objdump", theirs)))
    print(f"decoder: {len(inputs)} offsets ({RANDOM_BUFFERS} of them random), {known} decoded, {unknown} unknown, "
          f"{len(rejected)} rejected by Capstone and left to objdump, {len(wrong)} differing")
    print("  most frequent instructions left unknown:",
          ", ".join(f"{m} {c}" for m, c in unknown_first.most_common(12)))
    for w in wrong[:40]:
        print("  DIFFERS:", w)
    return not wrong


def check_linear(tool, md, label, image):
    """Every instruction of the library's sized exported functions, as Capstone
    disassembles them from their start, is decoded by the kit to its length:
    the scan of a function never meets an instruction it does not know."""
    out = subprocess.run(["readelf", "--dyn-syms", "-W", image.path], check=True, capture_output=True,
                         text=True).stdout
    insns = []
    for line in out.splitlines():
        f = line.split()
        if len(f) < 8 or f[3] != "FUNC" or f[6] == "UND" or int(f[2], 0) == 0:
            continue
        addr = int(f[1], 16)
        for insn in md.disasm(image.read(addr, int(f[2], 0)), addr):
            insns.append((f[7], insn))
    ours = run(tool, ["decode"], [(bytes(i.bytes) + b"\x90" * MAX_INSN)[:MAX_INSN].hex() for _, i in insns])
    wrong = [(name, hex(i.address), bytes(i.bytes).hex(), i.mnemonic, int(length))
             for (name, i), length in zip(insns, ours) if int(length) != i.size]
    print(f"{label}: {len(insns)} instructions of its functions, {len(wrong)} not decoded to Capstone's length")
    for w in wrong[:20]:
        print("  NOT DECODED:", w)
    return not wrong


def branch_target(insn):
    op = insn.operands[0] if insn.operands else None
    if op is not None and op.type == x86.X86_OP_IMM:
        return op.imm & 0xFFFFFFFF
    return None


def is_rel_branch(insn):
    if insn.bytes[0] in (0xE8, 0xE9, 0xEB) or 0x70 <= insn.bytes[0] <= 0x7F:
        return True
    if insn.mnemonic == "xbegin":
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
    env = lib_env(lib) if lib != "self" else None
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
    if label != "fixtures":
        for name, r in sorted(results.items()):
            if r not in ("hooked", "null"):
                print(f"    {name}: {r}")
    for b in bad[:40]:
        print("  WRONG TRAMPOLINE:", b)
    return not bad, counts, results


def lib_env(lib):
    # The tool's own C library must be the file examined: a 32-bit program
    # may otherwise get another build of it from /lib/i386-linux-gnu.
    return dict(os.environ, LD_LIBRARY_PATH=os.path.dirname(os.path.realpath(lib)))


def library_entries(tool, path):
    """The exported functions of a library, and for each IFUNC the
    implementation this CPU is given (what a program calling it runs)."""
    image = Image(path)
    ifuncs = set()
    funcs = image.functions(dynamic=True, ifuncs=ifuncs)
    chosen = 0
    for line in run(tool, ["resolve", path], sorted(ifuncs), lib_env(path)):
        name, off = line.split()
        if off != "-" and int(off, 16) not in funcs:
            funcs[int(off, 16)] = name + "@chosen"
            chosen += 1
    return image, funcs, f"{len(ifuncs)} IFUNCs, {chosen} implementations chosen for this CPU"


# Reasons that tell of an instruction the kit cannot decode.
DECODER_REASONS = ("unknown-opcode", "scan-unknown-opcode")


def main():
    tool, libc_path, libm_path = sys.argv[1], sys.argv[2], sys.argv[3]
    md = capstone.Cs(capstone.CS_ARCH_X86, capstone.CS_MODE_32)
    md.detail = True
    libs = []
    for label, path in (("libc", libc_path), ("libm", libm_path)):
        image, funcs, note = library_entries(tool, path)
        print(f"{label}: {path}, {len(funcs)} entries ({note})")
        libs.append((label, path, image, funcs))
    fixtures = Image(tool)
    fixture_funcs = fixtures.functions(dynamic=False, prefixes=FIXTURE_PREFIXES)
    if not all(funcs for _, _, _, funcs in libs) or not fixture_funcs:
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

    record(check_decoder(tool, md, [(label, image, funcs) for label, _, image, funcs in libs] +
                         [("fixtures", fixtures, fixture_funcs)]),
           "decoder lengths agree with Capstone (objdump where Capstone rejects)")
    for label, path, image, funcs in libs:
        record(check_linear(tool, md, label, image), f"every instruction of {label}'s functions decoded")
        ok, counts, results = check_hooks(tool, md, label, image, path, funcs)
        record(ok, f"{label} trampolines reach the same targets")
        undecoded = sorted(n for n, r in results.items() if r in DECODER_REASONS)
        for n in undecoded[:20]:
            print(f"  {n}: {results[n]}")
        record(not undecoded, f"no {label} entry refused for an instruction the kit cannot decode")
        # Most entries are plain C prologues: a decoder that refuses most of
        # them has lost a common instruction.
        record(counts["hooked"] >= 0.9 * len(funcs), f"at least 90% of {label} entries hooked")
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
