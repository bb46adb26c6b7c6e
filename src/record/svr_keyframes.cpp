// Keyframes of a recording (svr_keyframes K, seconds): every K seconds the
// next snapshot to the recorded client is forced to be full, and what a
// demo starting at that snapshot needs besides the demo's own bytes (the
// game state as a start would write it) goes into a side file beside the
// demo, "<demo name without .gz>.keys". A tool cuts a clip from a keyframe:
// its game state, then the demo's blocks from the keyframe's full snapshot
// on, byte for byte.
//
// The side file is a sequence of entries (format in docs/demo-keyframes.md):
// each keyframe's server time, the sequence and stream position of its full
// snapshot's block, and its game-state block, whose bytes are stored only
// when they differ from those of the keyframe before (the first keyframe,
// the demo's own start, refers to the demo's game-state block). A gzip demo
// has a gzip side file: each entry one gzip member. The keyframe's frame
// builds its game state; its entry is written in the next frame (a gzip
// member compressed over the next few), so that no frame does both. Each
// entry is written with one write(), so a crash leaves whole entries and at most one torn
// one at the end, which readers ignore; the file is created under a
// temporary name and renamed once it holds its first entries, so its name
// never holds a file without them. The file is made at the first keyframe
// after the start: a recording shorter than K has none (its start is its
// only keyframe).
//
// No heap: the entry is composed in a static buffer, and the one deflate
// stream that packs gzip entries takes its memory from a static arena.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "record.h"

// The entry's fixed part (little-endian, as the demo's blocks).
constexpr uint32_t ENTRY_MAGIC = 0x4b525653; // "SVRK"
constexpr uint32_t ENTRY_VERSION = 1;
constexpr int STATE_SAME = 0;     // the game state of the keyframe before
constexpr int STATE_IN_DEMO = -1; // the demo's own game-state block
constexpr size_t ENTRY_HEAD = 40; // magic .. state checksum
constexpr size_t ENTRY_TAIL = 4;  // checksum of the entry
constexpr size_t ENTRY_SIZE = ENTRY_HEAD + DEMO_BUFFER_SIZE + ENTRY_TAIL;
constexpr int KEYFRAME_WRITES_MAX = 2; // entries: the first keyframe's and this one's

static unsigned char states[MAX_RECORDS][DEMO_BUFFER_SIZE]; // each slot's last game state
static int keysClock;                                       // server time of the last frame

static unsigned char entry[KEYFRAME_WRITES_MAX * ENTRY_SIZE];
// A gzip member of one entry: deflate's bound for the largest entry and the
// gzip header and trailer.
static unsigned char packed[KEYFRAME_WRITES_MAX * (ENTRY_SIZE + ENTRY_SIZE / 1000 + 64)];

// --- the deflate stream's memory ---------------------------------------------

// Deflate at the fastest level with a 32 KiB window and 128 KiB of hash
// chains needs some 270 KB; it is taken once and kept.
static unsigned char arena[320 * 1024] __attribute__((aligned(16)));
static size_t arenaUsed;
static z_stream deflater;
static qboolean deflaterReady;

static voidpf ArenaAlloc(voidpf, uInt items, uInt size) {
    const size_t bytes = (static_cast<size_t>(items) * size + 15) & ~static_cast<size_t>(15);
    if (bytes > sizeof(arena) - arenaUsed)
        return Z_NULL;
    void *block = arena + arenaUsed;
    arenaUsed += bytes;
    return block;
}

static void ArenaFree(voidpf, voidpf) {}

static qboolean DeflaterReady(void) {
    if (deflaterReady)
        return qtrue;
    arenaUsed = 0;
    memset(&deflater, 0, sizeof(deflater));
    deflater.zalloc = ArenaAlloc;
    deflater.zfree = ArenaFree;
    // windowBits 15 + 16: a gzip wrapper.
    if (deflateInit2(&deflater, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return qfalse;
    deflaterReady = qtrue;
    return qtrue;
}

// A gzip member of the pending entries is made PACK_SLICE bytes a frame, so
// that no frame compresses a whole game state.
constexpr size_t PACK_SLICE = 8 * 1024;

static qboolean PackBegin(void) {
    if (!DeflaterReady() || deflateReset(&deflater) != Z_OK)
        return qfalse;
    deflater.next_in = entry;
    deflater.avail_in = 0;
    deflater.next_out = packed;
    deflater.avail_out = sizeof(packed);
    return qtrue;
}

// Compresses up to `slice` more of the `size` bytes of `entry`; 1 once the
// member is complete, 0 while more is to come, -1 on failure.
static int PackSome(size_t size, size_t slice) {
    const size_t given = static_cast<size_t>(deflater.next_in - entry) + deflater.avail_in;
    const size_t more = size - given < slice ? size - given : slice;
    deflater.avail_in += static_cast<uInt>(more);
    const bool last = given + more == size;
    const int result = deflate(&deflater, last ? Z_FINISH : Z_NO_FLUSH);
    if (last)
        return result == Z_STREAM_END ? 1 : -1;
    return result == Z_OK || result == Z_BUF_ERROR ? 0 : -1;
}

// --- entries -------------------------------------------------------------------

static void PutWord(unsigned char *at, uint32_t value) {
    for (int i = 0; i < 4; i++)
        at[i] = static_cast<unsigned char>(value >> (8 * i));
}

// One entry at `at`: the keyframe, and `length` bytes of game state (or
// STATE_SAME / STATE_IN_DEMO with none); its size.
static size_t ComposeEntry(unsigned char *at, const keyframeInfo_t *keyframe, int stateSequence, int length,
                           const unsigned char *state, uint32_t stateChecksum) {
    const size_t bytes = length > 0 ? static_cast<size_t>(length) : 0;
    const size_t size = ENTRY_HEAD + bytes + ENTRY_TAIL;
    PutWord(at + 0, ENTRY_MAGIC);
    PutWord(at + 4, ENTRY_VERSION);
    PutWord(at + 8, static_cast<uint32_t>(size));
    PutWord(at + 12, static_cast<uint32_t>(keyframe->time));
    PutWord(at + 16, static_cast<uint32_t>(keyframe->sequence));
    PutWord(at + 20, static_cast<uint32_t>(keyframe->position));
    PutWord(at + 24, static_cast<uint32_t>(keyframe->position >> 32));
    PutWord(at + 28, static_cast<uint32_t>(stateSequence));
    PutWord(at + 32, static_cast<uint32_t>(length));
    PutWord(at + 36, stateChecksum);
    if (bytes > 0)
        memcpy(at + ENTRY_HEAD, state, bytes);
    // The entry's checksum from the head's and the state's, which is known:
    // the state is not read a second time.
    uLong checksum = crc32(0, at, static_cast<uInt>(ENTRY_HEAD));
    if (bytes > 0)
        checksum = crc32_combine(checksum, stateChecksum, static_cast<z_off_t>(bytes));
    PutWord(at + ENTRY_HEAD + bytes, static_cast<uint32_t>(checksum));
    return size;
}

static uint32_t Checksum(const unsigned char *data, int length) {
    return static_cast<uint32_t>(crc32(0, data, static_cast<uInt>(length)));
}

// The side file's name beside the demo: ".gz" dropped, ".keys" added.
static qboolean SideFileName(const record_t *record, char *name, size_t size) {
    size_t length = strlen(record->filename);
    if (length >= 3 && strcmp(record->filename + length - 3, ".gz") == 0)
        length -= 3;
    const int written = snprintf(name, size, "%.*s.keys", static_cast<int>(length), record->filename);
    return static_cast<qboolean>(written > 0 && static_cast<size_t>(written) < size);
}

// Writes all of `data`; 0 or the errno.
static int WriteAll(int fd, const unsigned char *data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t written = write(fd, data + done, size - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return written < 0 ? errno : EIO;
        done += static_cast<size_t>(written);
    }
    return 0;
}

// The side file made: `data` written under ".NAME.tmp" and renamed to NAME;
// the descriptor stays open for the entries that follow. 0 or the errno.
static int CreateSideFile(keys_t *k, const record_t *record, const char *name, const unsigned char *data, size_t size) {
    char path[2 * MAX_PATH_TEXT + 16];
    char temporary[2 * MAX_PATH_TEXT + 24];
    const char *slash = strrchr(name, '/');
    const int folder = slash ? static_cast<int>(slash + 1 - name) : 0;
    const int pathLength = snprintf(path, sizeof(path), "%s%s", svr.demoPath, name);
    const int temporaryLength =
        snprintf(temporary, sizeof(temporary), "%s%.*s.%s.tmp", svr.demoPath, folder, name, name + folder);
    if (pathLength <= 0 || static_cast<size_t>(pathLength) >= sizeof(path) || temporaryLength <= 0 ||
        static_cast<size_t>(temporaryLength) >= sizeof(temporary))
        return ENAMETOOLONG;
    (void)record;
    const int fd = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0)
        return errno;
    int error = WriteAll(fd, data, size);
    if (error == 0 && rename(temporary, path) != 0)
        error = errno;
    if (error != 0) {
        unlink(temporary);
        close(fd);
        return error;
    }
    k->fd = fd;
    return 0;
}

// A write past the process's file size limit would end the server.
static qboolean WithinSizeLimit(uint64_t size) {
    struct rlimit limit;
    return static_cast<qboolean>(getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
                                 size <= static_cast<uint64_t>(limit.rlim_cur));
}

static void Failed(keys_t *k, const record_t *record, int error) {
    Com_Printf("Failed to write the keyframes of %s: %s, recording on without them.\n", record->filename,
               strerror(error));
    k->failed = qtrue;
    k->wanted = qfalse;
}

// Appends `size` bytes of `data` (one or two entries, or for a gzip demo
// their gzip member) to the side file, making it first.
static void WriteEntries(keys_t *k, record_t *record, const unsigned char *data, size_t size) {
    if (!WithinSizeLimit(k->size + size)) {
        Failed(k, record, EFBIG);
        return;
    }
    int error;
    if (k->fd < 0) {
        char name[MAX_PATH_TEXT + 8];
        error = SideFileName(record, name, sizeof(name)) ? CreateSideFile(k, record, name, data, size) : ENAMETOOLONG;
    } else {
        error = WriteAll(k->fd, data, size);
        // A torn entry is taken back, so that the file holds whole entries.
        if (error != 0 && ftruncate(k->fd, static_cast<off_t>(k->size)) != 0) {
        }
    }
    if (error != 0) {
        Failed(k, record, error);
        return;
    }
    k->size += size;
}

// A keyframe counted, and listed in the metadata file.
static void List(keys_t *k, record_t *record, const keyframeInfo_t *keyframe) {
    k->count++;
    SVR_MetadataKeyframe(record, keyframe->time, keyframe->sequence);
}

// The entries of the last keyframe taken, written in the frames after its
// own (which builds its game state): one at a time, since keyframes are
// taken one a frame at most and K apart for each recording.
static struct {
    int slot; // -1: none
    size_t size;
    keyframeInfo_t keyframe;
    qboolean packing; // gzip: the member is being made
} pending = {-1, 0, {0, 0, 0}, qfalse};

// Advances the pending entries: a plain demo's are written, a gzip demo's
// compressed PACK_SLICE bytes further (all of it when `now`) and written
// once whole.
static void WritePending(bool now) {
    if (pending.slot < 0)
        return;
    record_t *record = &records[pending.slot];
    keys_t *k = &record->keys;
    const unsigned char *data = entry;
    size_t size = pending.size;
    if (record->compressed) {
        int packed_ = 0;
        if (!pending.packing) {
            packed_ = PackBegin() ? 0 : -1;
            pending.packing = qtrue;
        }
        while (packed_ == 0) {
            packed_ = PackSome(pending.size, now ? pending.size : PACK_SLICE);
            if (!now)
                break;
        }
        if (packed_ == 0)
            return; // more in the next frame
        pending.packing = qfalse;
        if (packed_ < 0) {
            pending.slot = -1;
            Failed(k, record, ENOMEM);
            return;
        }
        data = packed;
        size = sizeof(packed) - deflater.avail_out;
    }
    pending.slot = -1;
    WriteEntries(k, record, data, size);
    if (!k->failed)
        List(k, record, &pending.keyframe);
}

// --- the recording's life ------------------------------------------------------

static keys_t *KeysOf(record_t *record) {
    return &record->keys;
}
static const keys_t *KeysOf(const record_t *record) {
    return &record->keys;
}

void SVR_KeyframesFrame(int serverTime) {
    keysClock = serverTime;
    WritePending(false);
}

void SVR_KeyframesStart(record_t *record, const void *state, int length) {
    keys_t *k = KeysOf(record);
    SVR_KeyframesClose(record);
    memset(k, 0, sizeof(*k));
    k->fd = -1;
    const int seconds = svr_keyframes ? svr_keyframes->integer : 0;
    if (seconds <= 0 || length <= 0 || length > DEMO_BUFFER_SIZE)
        return;
    k->active = qtrue;
    k->interval = (seconds < KEYFRAMES_MAX_SECONDS ? seconds : KEYFRAMES_MAX_SECONDS) * 1000;
    memcpy(states[GetClientNumber(record)], state, static_cast<size_t>(length));
    k->stateLength = length;
    k->stateChecksum = Checksum(states[GetClientNumber(record)], length);
}

void SVR_KeyframesBegin(record_t *record, int sequence, uint64_t position) {
    SVR_KeyframesBeginAt(record, keysClock, sequence, position);
}

void SVR_KeyframesBeginAt(record_t *record, int time, int sequence, uint64_t position) {
    keys_t *k = KeysOf(record);
    if (!k->active || k->count > 0)
        return;
    k->first = {time, sequence, position};
    List(k, record, &k->first);
    k->due = WrappedAdd(time, k->interval);
}

qboolean SVR_KeyframeDue(const record_t *record, int serverTime) {
    const keys_t *k = KeysOf(record);
    // A demo still catching up writes its live messages later, from the
    // buffer: a keyframe's position in it is not known as it is sent.
    if (!k->active || k->failed || k->count == 0 || !record->recording || record->waiting || record->catchingUp)
        return qfalse;
    return static_cast<qboolean>(WrappedDiff(serverTime, k->due) >= 0);
}

void SVR_KeyframeWant(record_t *record, int serverTime) {
    keys_t *k = KeysOf(record);
    k->wanted = qtrue;
    k->due = WrappedAdd(serverTime, k->interval);
}

int SVR_KeyframeIntervalMs(const record_t *record) {
    const keys_t *k = KeysOf(record);
    return k->active ? k->interval : 0;
}

qboolean SVR_KeyframeWanted(const record_t *record) {
    return KeysOf(record)->wanted;
}

// A keyframe's entries composed for the frames after: its game state
// stored when it differs from the one before; the file's first entry, the
// demo's start, before it when the file is still to be made.
static void TakeKeyframe(record_t *record, const keyframeInfo_t &keyframe, int stateSequence, const void *state,
                         int length) {
    keys_t *k = KeysOf(record);
    const int slot = GetClientNumber(record);
    WritePending(true); // another recording's, taken K / 64 ago at least
    if (k->failed)
        return;
    const unsigned char *bytes = static_cast<const unsigned char *>(state);
    const qboolean same = static_cast<qboolean>(length == k->stateLength && memcmp(states[slot], bytes, length) == 0);
    if (!same) {
        memcpy(states[slot], bytes, static_cast<size_t>(length));
        k->stateLength = length;
        k->stateChecksum = Checksum(states[slot], k->stateLength);
    }
    size_t size = 0;
    // The file begins with the demo's own start, which refers to the demo's
    // game-state block.
    if (k->fd < 0 && k->size == 0)
        size += ComposeEntry(entry, &k->first, 0, STATE_IN_DEMO, nullptr, 0);
    size += ComposeEntry(entry + size, &keyframe, stateSequence, same ? STATE_SAME : length, bytes, k->stateChecksum);
    pending.slot = slot;
    pending.size = size;
    pending.keyframe = keyframe;
    pending.packing = qfalse;
}

void SVR_KeyframeTaken(record_t *record, int sequence, uint64_t position, int stateSequence, const void *state,
                       int length) {
    keys_t *k = KeysOf(record);
    if (!k->wanted)
        return;
    k->wanted = qfalse;
    if (!k->active || k->failed || !record->recording || record->catchingUp || length <= 0 || length > DEMO_BUFFER_SIZE)
        return;
    TakeKeyframe(record, {keysClock, sequence, position}, stateSequence, state, length);
}

size_t SVR_KeyframeBuffered(record_t *record, int time, int sequence, uint64_t position, int stateSequence,
                            const void *state, int length) {
    keys_t *k = KeysOf(record);
    if (!k->active || k->failed || k->count == 0 || !record->recording || length <= 0 || length > DEMO_BUFFER_SIZE)
        return 0;
    TakeKeyframe(record, {time, sequence, position}, stateSequence, state, length);
    // The recording's own keyframes follow K after its last.
    k->due = WrappedAdd(time, k->interval);
    return ENTRY_HEAD + ENTRY_TAIL + static_cast<size_t>(length);
}

void SVR_KeyframesClose(record_t *record) {
    keys_t *k = KeysOf(record);
    // A turn begun for the recording alone ends with it: the delta
    // acknowledgement is no longer dropped for it.
    if (k->wanted && !record->buffering)
        record->keyframeWaiting = qfalse;
    k->wanted = qfalse;
    if (pending.slot == record - records)
        WritePending(true); // the last keyframe goes in before the file closes
    if (k->active && k->fd >= 0)
        close(k->fd);
    k->fd = -1;
    k->active = qfalse;
}
