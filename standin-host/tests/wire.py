"""Reading the stand-in host's logs and its message encoding (README.md).

decode_message() turns the bytes of one server message (a line of the
transmit log, or a demo block without its final svc_EOF) into a dict and
raises ValueError when the bytes do not follow the encoding exactly.
"""
import struct

SVC_GAMESTATE, SVC_CONFIGSTRING, SVC_BASELINE, SVC_SERVERCOMMAND, SVC_SNAPSHOT, SVC_EOF = 2, 3, 4, 5, 7, 8
NO_MORE_ENTITIES = 0xFFFF
ENTITY_WORDS = 72


class Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ValueError("message ends inside a value at byte %d" % self.pos)
        chunk = self.data[self.pos:self.pos + n]
        self.pos += n
        return chunk

    def byte(self):
        return self.take(1)[0]

    def short(self):
        return struct.unpack("<H", self.take(2))[0]

    def long(self):
        return struct.unpack("<i", self.take(4))[0]

    def string(self):
        end = self.data.find(b"\0", self.pos)
        if end < 0:
            raise ValueError("unterminated string at byte %d" % self.pos)
        text = self.data[self.pos:end].decode("latin-1")
        self.pos = end + 1
        return text

    def done(self):
        return self.pos == len(self.data)


def read_entity(r):
    """One delta entity: (number, {word index: value}) or (number, None) when removed."""
    number = r.short()
    if number & 0x8000:
        return number & 0x7FFF, None
    mask = r.take(9)
    fields = {}
    for i in range(1, ENTITY_WORDS):
        if mask[i // 8] & (1 << (i % 8)):
            fields[i] = r.long()
    return number, fields


def decode_message(data, with_eof=False):
    r = Reader(data)
    msg = {"lastClientCommand": r.long(), "commands": []}
    op = r.byte()
    if op == SVC_GAMESTATE:
        msg["kind"] = "gamestate"
        msg["reliableSequence"] = r.long()
        msg["configstrings"], msg["baselines"] = {}, {}
        while True:
            op = r.byte()
            if op == SVC_CONFIGSTRING:
                index = r.short()
                msg["configstrings"][index] = r.string()
            elif op == SVC_BASELINE:
                number, fields = read_entity(r)
                msg["baselines"][number] = fields
            elif op == SVC_EOF:
                break
            else:
                raise ValueError("unexpected op %d in a game state" % op)
        msg["clientNum"], msg["checksumFeed"] = r.long(), r.long()
    else:
        while op == SVC_SERVERCOMMAND:
            sequence = r.long()
            msg["commands"].append((sequence, r.string()))
            op = r.byte()
        if op != SVC_SNAPSHOT:
            raise ValueError("unexpected op %d in a snapshot" % op)
        msg["kind"] = "snapshot"
        msg["serverTime"], msg["deltaNum"] = r.long(), r.byte()
        msg["entities"] = []
        while True:
            if r.data[r.pos:r.pos + 2] == b"\xff\xff":
                r.take(2)
                break
            msg["entities"].append(read_entity(r))
    if with_eof and r.byte() != SVC_EOF:
        raise ValueError("no svc_EOF at the end")
    if not r.done():
        raise ValueError("%d bytes left over" % (len(data) - r.pos))
    return msg


def read_transmit_log(path):
    """[(slot, sequence, bytes)], checking each line's length field."""
    messages = []
    with open(path) as f:
        for number, line in enumerate(f, 1):
            parts = line.split()
            slot, sequence, length = int(parts[0]), int(parts[1]), int(parts[2])
            data = bytes.fromhex(parts[3] if len(parts) > 3 else "")
            if len(data) != length:
                raise ValueError("%s:%d: length %d but %d bytes" % (path, number, length, len(data)))
            messages.append((slot, sequence, data))
    return messages


def read_game_log(path):
    """[(callnum, [12 args], result)]"""
    calls = []
    with open(path) as f:
        for line in f:
            words, result = line.split(" -> ")
            numbers = [int(w) for w in words.split()]
            calls.append((numbers[0], numbers[1:], int(result)))
    return calls
