// The message encoding of the stand-in host.
//
// Every value is byte-aligned and little-endian, so `bit` is always
// cursize * 8:
//   byte   1 byte;  short 2 bytes;  long 4 bytes;
//   big string: the bytes of the text (at most 8191) and a NUL;
//   delta entity: see MSG_WriteDeltaEntity.
// A write that does not fit into maxsize writes nothing and sets overflowed.
#include <cstring>

#include "standin.h"

namespace {

constexpr int BIG_STRING_CHARS = 8192;

// Appends count bytes, or sets overflowed when they do not fit.
__attribute__((noinline)) void WriteBytes(msg_t *msg, const void *bytes, int count) {
    if (count < 0 || msg->cursize < 0 || count > msg->maxsize - msg->cursize) {
        msg->overflowed = qtrue;
        return;
    }
    std::memcpy(msg->data + msg->cursize, bytes, count);
    msg->cursize += count;
    msg->bit = msg->cursize * 8;
}

// Writes the low `count` bytes of value, least significant first.
__attribute__((noinline)) void WriteInt(msg_t *msg, int value, int count) {
    unsigned char bytes[4];
    unsigned int v = static_cast<unsigned int>(value);
    for (int i = 0; i < count; i++)
        bytes[i] = static_cast<unsigned char>(v >> (8 * i));
    WriteBytes(msg, bytes, count);
}

int ReadInt(msg_t *msg, int count) {
    if (msg->readcount < 0 || count > msg->cursize - msg->readcount) {
        msg->readcount = msg->cursize + 1; // stays past the end
        return -1;
    }
    unsigned int v = 0;
    for (int i = 0; i < count; i++)
        v |= static_cast<unsigned int>(msg->data[msg->readcount + i]) << (8 * i);
    msg->readcount += count;
    return static_cast<int>(v);
}

} // namespace

extern "C" {

HOST_FUNCTION(MSG_Init) void MSG_Init(msg_t *buf, unsigned char *data, int length) {
    std::memset(buf, 0, sizeof(*buf));
    buf->data = data;
    buf->maxsize = length;
}

HOST_FUNCTION(MSG_WriteByte) void MSG_WriteByte(msg_t *msg, int c) {
    WriteInt(msg, c, 1);
}

HOST_FUNCTION(MSG_WriteShort) void MSG_WriteShort(msg_t *msg, int c) {
    WriteInt(msg, c, 2);
}

HOST_FUNCTION(MSG_WriteLong) void MSG_WriteLong(msg_t *msg, int c) {
    WriteInt(msg, c, 4);
}

HOST_FUNCTION(MSG_WriteBigString) void MSG_WriteBigString(msg_t *msg, const char *s) {
    if (s == nullptr)
        s = "";
    size_t length = std::strlen(s);
    if (length > BIG_STRING_CHARS - 1)
        length = BIG_STRING_CHARS - 1;
    // Text and terminator go in together or not at all.
    if (static_cast<long>(length) + 1 > msg->maxsize - msg->cursize) {
        msg->overflowed = qtrue;
        return;
    }
    WriteBytes(msg, s, static_cast<int>(length));
    WriteInt(msg, 0, 1);
}

// An entity state against a base state:
//   short  the entity number (to->number), or from->number | 0x8000 when to
//          is null (the entity is removed);
//   9 bytes the change mask: bit i (byte i/8, bit i%8) set when word i of
//          the 72 words differs from the base (word 0, the number, never);
//   long   each changed word, in ascending order.
// Nothing at all is written when nothing changed and force is qfalse.
HOST_FUNCTION(MSG_WriteDeltaEntity)
void MSG_WriteDeltaEntity(msg_t *msg, entityState_t *from, entityState_t *to, qboolean force) {
    if (to == nullptr) {
        if (from != nullptr)
            WriteInt(msg, from->number | 0x8000, 2);
        return;
    }
    static const entityState_t zero = {};
    if (from == nullptr)
        from = const_cast<entityState_t *>(&zero);
    int fromWords[ENTITY_WORDS], toWords[ENTITY_WORDS];
    std::memcpy(fromWords, from, sizeof(fromWords));
    std::memcpy(toWords, to, sizeof(toWords));
    unsigned char mask[(ENTITY_WORDS + 7) / 8] = {};
    int changed = 0;
    for (int i = 1; i < ENTITY_WORDS; i++) {
        if (fromWords[i] != toWords[i]) {
            mask[i / 8] |= static_cast<unsigned char>(1u << (i % 8));
            changed++;
        }
    }
    if (changed == 0 && !force)
        return;
    // The whole entity goes in or nothing does.
    if (2 + static_cast<int>(sizeof(mask)) + 4 * changed > msg->maxsize - msg->cursize) {
        msg->overflowed = qtrue;
        return;
    }
    WriteInt(msg, to->number, 2);
    WriteBytes(msg, mask, sizeof(mask));
    for (int i = 1; i < ENTITY_WORDS; i++)
        if (mask[i / 8] & (1u << (i % 8)))
            WriteInt(msg, toWords[i], 4);
}

} // extern "C"

void MSG_BeginReading(msg_t *msg) {
    msg->readcount = 0;
}

int MSG_ReadByte(msg_t *msg) {
    int v = ReadInt(msg, 1);
    return v < 0 ? -1 : v & 0xff;
}

int MSG_ReadShort(msg_t *msg) {
    return ReadInt(msg, 2);
}

int MSG_ReadLong(msg_t *msg) {
    return ReadInt(msg, 4);
}

std::string MSG_ReadBigString(msg_t *msg) {
    std::string s;
    while (msg->readcount >= 0 && msg->readcount < msg->cursize) {
        char c = static_cast<char>(msg->data[msg->readcount++]);
        if (c == '\0')
            return s;
        s += c;
    }
    msg->readcount = msg->cursize + 1;
    return s;
}
