#!/usr/bin/env python3
"""Checks of the stand-in host program, run without the recorder.

usage: standin_checks.py CHECK HOST_BINARY SCRIPTS_DIR
CHECK is one of: addresses, determinism, snapshots, slots, maps, errors, sample.
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wire  # noqa: E402

# The production addresses, written out independently of addresses.ld.
ADDRESSES = {
    "SV_Init": 0x8055F90, "SV_Netchan_Transmit": 0x8059F70, "SV_ExecuteClientMessage": 0x8051B80,
    "VM_Call": 0x8087680, "Cmd_AddCommand": 0x8069C30, "Com_Printf": 0x806C450, "Cvar_Get": 0x8071E40,
    "Cmd_Argc": 0x8069780, "Cmd_Argv": 0x8069790, "Info_ValueForKey": 0x808F6A0, "MSG_Init": 0x807F7D0,
    "MSG_WriteLong": 0x807CFE0, "MSG_WriteByte": 0x807CF80, "MSG_WriteShort": 0x807CFB0,
    "MSG_WriteBigString": 0x807E8A0, "MSG_WriteDeltaEntity": 0x807D860, "svs": 0x8874BA0, "sv": 0x880A420,
}
RECORD_SIZES = {"sv": 435972, "svs": 46684}

HOST, SCRIPTS = None, None
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what)


def run(script_text=None, script=None, args=(), workdir=None):
    """Runs the host; returns (returncode, stdout, stderr, transmit messages, game calls)."""
    workdir = workdir or tempfile.mkdtemp(prefix="standin-")
    tx, game = os.path.join(workdir, "tx.log"), os.path.join(workdir, "game.log")
    command = [HOST, "--transmit-log", tx, "--game-log", game, *args]
    if script is not None:
        command.append(script)
    p = subprocess.run(command, input=script_text, capture_output=True, text=True, cwd=workdir, timeout=60)
    return (p.returncode, p.stdout, p.stderr, wire.read_transmit_log(tx), wire.read_game_log(game))


def script_path(name):
    return os.path.join(SCRIPTS, name)


def snapshots_by_slot(messages):
    result = {}
    for slot, sequence, data in messages:
        msg = wire.decode_message(data)
        msg["sequence"] = sequence
        result.setdefault(slot, []).append(msg)
    return result


def check_addresses():
    out = subprocess.run(["nm", "-S", HOST], capture_output=True, text=True, check=True).stdout
    found = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 4 and parts[3] in ADDRESSES:
            found[parts[3]] = (int(parts[0], 16), int(parts[1], 16), parts[2])
    for name, address in sorted(ADDRESSES.items()):
        check(name in found, "%s is in the symbol table" % name)
        if name not in found:
            continue
        at, size, kind = found[name]
        check(at == address, "%s at %#x (found %#x)" % (name, address, at))
        if name in RECORD_SIZES:
            check(size == RECORD_SIZES[name] and kind in "bB", "%s is a %d-byte zeroed record" % (name, RECORD_SIZES[name]))
        else:
            check(kind in "tT" and size >= 5, "%s is a function of at least 5 bytes" % name)
    check(subprocess.run(["file", "-L", HOST], capture_output=True, text=True).stdout.find("32-bit LSB executable") >= 0,
          "the host is a 32-bit non-PIE executable")


def check_determinism():
    names = sorted(n for n in os.listdir(SCRIPTS) if n.endswith(".txt"))
    check(len(names) >= 3, "sample scripts exist")
    for name in names:
        first = run(script=script_path(name))
        second = run(script=script_path(name))
        check(first[0] == 0, "%s runs without error: %s" % (name, first[2].strip()))
        check(first == second, "%s gives the same output and logs twice" % name)
    # stdin and "-" read the same script.
    with open(script_path("acks.txt")) as f:
        text = f.read()
    from_file = run(script=script_path("acks.txt"))
    check(run(script_text=text) == from_file, "the script may come from standard input")
    check(run(script_text=text, script="-") == from_file, "'-' reads standard input")


def check_snapshots():
    rc, out, err, messages, calls = run(script=script_path("acks.txt"))
    check(rc == 0, "acks.txt runs: " + err)
    by_slot = snapshots_by_slot(messages)  # decoding checks every message's encoding
    for slot, msgs in by_slot.items():
        check([m["sequence"] for m in msgs] == list(range(1, len(msgs) + 1)),
              "slot %d: messages numbered 1, 2, 3, ..." % slot)
        check(msgs[0]["kind"] == "gamestate" and msgs[0]["clientNum"] == slot, "slot %d: game state first" % slot)
        snaps = [m for m in msgs if m["kind"] == "snapshot"]
        check(snaps[0]["deltaNum"] == 0, "slot %d: the first snapshot is full" % slot)
        for m in snaps:
            check(m["deltaNum"] <= 28, "slot %d: delta distance %d within the window" % (slot, m["deltaNum"]))
            base = [e for e in m["entities"]]
            if m["deltaNum"] == 0:
                check(sorted(n for n, _ in base) == [1, 2, 3], "full snapshot carries every entity")
            else:
                check(all(n % 2 == 1 for n, _ in base), "a delta snapshot carries only changed entities")
    deltas = lambda slot: [m["deltaNum"] for m in by_slot[slot] if m["kind"] == "snapshot"]
    normal, lagging, lossy = deltas(0), deltas(1), deltas(2)
    check(all(d == 1 for d in normal[1:]), "normal acks give delta 1 after the first snapshot: %s" % normal)
    # 40 frames of normal acks, then 3 frames of each of the kinds below.
    check(lagging[40:43] == [28, 28, 28], "a base 28 messages back is still used: %s" % lagging[40:43])
    check(lagging[43:46] == [0, 0, 0], "a base 29 messages back gives full snapshots: %s" % lagging[43:46])
    check(lagging[46] == 1, "normal acks give deltas again")
    check(lossy[40:43] == [0, 0, 0] and lossy[43] == 1, "lost acks give full snapshots: %s" % lossy[38:45])
    # Reliable commands: carried until acknowledged, numbered from 1.
    commands = [c for m in by_slot[0] for c in m.get("commands", [])]
    check((1, 'chat "console: reliable text"') in commands and (2, 'cs 9 "changed during play"') in commands,
          "say and configstring queue reliable commands: %s" % commands[:4])
    last = by_slot[0][-1]
    check(last["lastClientCommand"] == 2, "client commands are acknowledged by lastClientCommand")
    check(sum(1 for c in calls if c[0] == 6) == 2, "two client commands reach the game")


def check_slots():
    rc, out, err, messages, calls = run(script=script_path("slot70.txt"))
    check(rc == 0, "slot70.txt runs: " + err)
    slots = {slot for slot, _, _ in messages}
    check(slots == {63, 64, 69}, "slots 63, 64 and 69 get messages: %s" % sorted(slots))
    check(" 69     4 LastSlot 1.2.3.4" in out, "slot 69 is active with its address")
    check((5, [64] + [0] * 11, 0) in calls, "slot 64 disconnects through the game module")


def check_maps():
    rc, out, err, messages, calls = run(script=script_path("maps.txt"))
    check(rc == 0, "maps.txt runs: " + err)
    inits = [c for c in calls if c[0] == 0]
    check([c[1][2] for c in inits] == [0, 0, 1, 0], "GAME_INIT restart flags: %s" % [c[1][2] for c in inits])
    shutdowns = [c[1][0] for c in calls if c[0] == 1]
    check(shutdowns == [0, 1, 0, 0], "GAME_SHUTDOWN restart flags: %s" % shutdowns)
    reconnects = [c[1][:3] for c in calls if c[0] == 2 and c[1][1] == 0]
    check(reconnects[:2] == [[0, 0, 0], [1, 0, 0]], "clients carried over a map reconnect with firstTime 0")
    # The game state sent after the map change holds what the script set before the first frame.
    states = [wire.decode_message(d) for s, _, d in messages if s == 0]
    states = [m for m in states if m["kind"] == "gamestate"]
    check(len(states) == 3 and states[1]["configstrings"] == {3: "set before the players are back"}
          and list(states[1]["baselines"]) == [4], "the next map's game state carries its configstrings and baselines")
    check(states[1]["checksumFeed"] != states[0]["checksumFeed"], "each map has its own checksum feed")
    check("Client 1 dropped" in out and "Client 5 dropped" in out, "shrinking the client array drops the slots beyond it")
    results = {c[0]: c[2] for c in calls if c[0] in (4, 15, -1)}
    check(results == {4: 4650, 15: 15000, -1: -901}, "other calls reach the game with their arguments: %s" % results)
    check([c[1] for c in calls if c[0] == 4] == [list(range(1, 13))], "vmcall passes 12 argument words")


ERROR_CASES = [
    # (script lines, line number of the error, words the message has)
    ("init\nbogus 1\n", 2, "unknown command \"bogus\""),
    ("init\nmap\n", 2, "usage: map NAME"),
    ("map harbor\n", 1, "init first"),
    ("init\nmap m\nconnect x Name\n", 3, "bad slot"),
    ("init\nmap m\nconnect 20 Name\n", 3, "out of range (0 to 19)"),
    ("init\nmap m\nconnect 0 A - 1.2.3\n", 3, "bad IPv4 address"),
    ("init\nmap m\nconnect 0 A - 1.2.3.256\n", 3, "bad IPv4 address"),
    ("init\nmap m\nconnect 0 A\nconnect 0 B\n", 4, "slot 0 is in use"),
    ("init\nmap m\nconnect 0 A\\B\n", 3, "info string cannot hold"),
    ("init\nmap m\nbegin 0\n", 3, "not waiting to begin"),
    ("init\nmap m\ndisconnect 3\n", 3, "not connected"),
    ("init\nmap m\nframe 0\n", 3, "bad frame count"),
    ("init\nmap m\nframe many\n", 3, "bad frame count"),
    ("init\nmap m\nconnect 0 A\nack 0 lag -1\n", 4, "bad acknowledgement"),
    ("init\nmap m\nconnect 0 A\nack 0 sometimes\n", 4, "bad acknowledgement"),
    ("init\nmap m\nconfigstring 1024 x\n", 3, "out of range"),
    ("init\nmap m\nbaseline 1 colour=3\n", 3, "unknown baseline field"),
    ("init\nmap m\nbaseline 1 origin=1,2\n", 3, "want X,Y,Z"),
    ("init\nmap m\nbaseline 1 eType=x\n", 3, "want an integer"),
    ("init\nmap m\nvmcall 4 1 2 3 4 5 6 7 8 9 10 11 12 13\n", 3, "wrong number of arguments"),
    ("init\ninit\n", 2, "already initialised"),
    ("# comment\n\n   \nframe\n", 4, "no map is running"),
    ("set x\n", 1, "usage: set NAME VALUE"),
]


def check_errors():
    for text, line, words in ERROR_CASES:
        rc, out, err, _, calls = run(script_text="echo before\n" + text)
        line += 1  # the echo line
        check(rc != 0, "%r fails" % text)
        check(err.count("\n") == 1 and ("stdin:%d:" % line) in err and words in err,
              "%r names line %d and says %r: %r" % (text, line, words, err))
        check(out.startswith("before\n"), "output before the error is kept")
    # A failing script still shuts the running game down, as quit does.
    rc, out, err, _, calls = run(script_text="init\nmap m\nconnect 0 A\nbogus\n")
    check(rc != 0 and calls[-1][0] == 1 and calls[-1][1][0] == 0, "an error shuts the game down (GAME_SHUTDOWN 0)")
    # Command line errors.
    for args in (["--bogus"], ["--game-log"], ["+set", "x"], ["a.txt", "b.txt"], ["/nonexistent/script"]):
        p = subprocess.run([HOST, *args], capture_output=True, text=True, input="")
        check(p.returncode != 0 and p.stderr.startswith("standin-host: "), "%s is refused: %r" % (args, p.stderr))
    # Console commands that do not exist are reported on the console, not as script errors.
    rc, out, err, _, _ = run(script_text="init\nset gamestate 0\ncmd record 3\ncmd stoprecord\n")
    check(rc == 0 and out == 'Unknown command "record"\nUnknown command "stoprecord"\n',
          "without the recorder its commands are unknown: %r" % out)


def check_sample():
    workdir = tempfile.mkdtemp(prefix="standin-")
    rc, out, err, messages, calls = run(script=script_path("sample-match.txt"), workdir=workdir,
                                         args=["+set", "fs_homepath", workdir, "+set", "svr_autorecord", "1"])
    check(rc == 0, "sample-match.txt runs: " + err)
    by_slot = snapshots_by_slot(messages)
    kinds = [m["deltaNum"] for msgs in by_slot.values() for m in msgs if m["kind"] == "snapshot"]
    check(0 in kinds and any(k > 0 for k in kinds), "the sample has full and delta snapshots")
    check(sorted(by_slot) == [0, 1, 2, 3], "four players take part")
    frames = [c[1][0] for c in calls if c[0] == 8]
    check(frames == [50 * (i + 1) for i in range(len(frames))], "frames advance the server time by 50 ms")
    first_state = next(m for m in by_slot[0] if m["kind"] == "gamestate")
    check(2 not in first_state["configstrings"] and 7 not in first_state["configstrings"]
          and 300 in first_state["configstrings"], "empty configstrings are left out of the game state")
    check(sorted(first_state["baselines"]) == [1, 2, 3, 8, 63], "absent baselines are left out")
    check([c[1][0] for c in calls if c[0] == 1] == [0, 0], "the map change and the shutdown end games")


CHECKS = {"addresses": check_addresses, "determinism": check_determinism, "snapshots": check_snapshots,
          "slots": check_slots, "maps": check_maps, "errors": check_errors, "sample": check_sample}

if __name__ == "__main__":
    if len(sys.argv) != 4 or sys.argv[1] not in CHECKS:
        sys.exit(__doc__)
    HOST, SCRIPTS = os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
    CHECKS[sys.argv[1]]()
    if failures:
        sys.exit("%d check(s) failed" % len(failures))
    print("ok")
