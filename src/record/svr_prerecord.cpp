// The buffer of the last seconds of every player (svr_prerecord N > 0), so
// that a recording started from the console can begin N to N + K seconds
// before the command.
//
// Each active client's buffer is a stream of the messages sent to it, as
// demo blocks, in a ring (each block in one piece), and a few keyframes into
// it. A keyframe is a game-state message and the place in the stream of the
// full snapshot that follows it: a demo can start there. Every K =
// KeyframeInterval() of server time a client's turn comes: its next snapshot
// is forced to be full (as a start does: the delta acknowledgement is
// dropped), and when that snapshot is sent, its game state is built with the
// host's writers, exactly as a start builds it, and the snapshot and
// everything after it go into the stream. A keyframe is dropped once the
// next one is N seconds old, so the oldest one lies N to N + K seconds back.
// A game state sent to the client, a connect, a disconnect, an entry into
// the game and the end of the map clear the buffer: it never spans two game
// states.
//
// Memory: one anonymous mapping, made when svr_prerecord is set (made anew
// when it changes, released at 0), of 64 rings of (N + K) seconds at
// PRERECORD_BYTES_PER_SECOND and 64 x MAX_KEYFRAMES game-state messages of
// DEMO_BUFFER_SIZE bytes. Pages are taken as messages arrive and kept while
// the client stays buffered (each lap of the ring writes them again); they
// are given back when its buffer is cleared.
//
// A demo that begins from the buffer catches up: its buffered part is
// written PRERECORD_CATCHUP_BYTES_PER_FRAME a frame, all such demos
// together, while its live messages go on into the buffer behind it; what
// it still needs is not dropped meanwhile.
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "record.h"

// A block in the ring: as in a demo file, the sequence and the length, then
// the data. A length of PADDING marks the rest of the lap as unused.
struct blockHeader_t {
    int sequence;
    int length;
};
constexpr int PADDING = -1;

static struct {
    int seconds;        // N in force (0: off)
    int requested;      // the value last read from svr_prerecord
    size_t ringSize;    // bytes of each slot's ring
    unsigned char *map; // the mapping; null while off
    size_t mapSize;
    int frameTime; // server time of the last frame
    int turnSlot;  // where the search for a keyframe due begins
    size_t budget; // bytes of buffered demo parts still to be written in this frame
    int catchTurn; // the slot whose buffered part is written first
} pre;

// The ring's positions hold (asserted in the test builds): the stream from
// tail to head is kept, at most one lap of the ring; the keyframes lie in it
// in order, the oldest at the tail; a demo catching up reads within it.
static void CheckRing([[maybe_unused]] const record_t *record) {
#ifndef NDEBUG
    const prerecordBuffer_t *buffer = &record->buffer;
    assert(buffer->tail <= buffer->head && buffer->head - buffer->tail <= pre.ringSize);
    assert(buffer->first >= 0 && buffer->first < MAX_KEYFRAMES);
    assert(buffer->count >= 0 && buffer->count <= MAX_KEYFRAMES);
    uint64_t previous = buffer->tail;
    for (int i = 0; i < buffer->count; i++) {
        const uint64_t position = buffer->keyframes[(buffer->first + i) % MAX_KEYFRAMES].position;
        assert(position >= previous && position <= buffer->head);
        assert(i > 0 || position == buffer->tail);
        previous = position;
    }
    if (record->catchingUp && record->recording)
        assert(buffer->count > 0 && buffer->catchUp >= buffer->tail && buffer->catchUp <= buffer->head);
#endif
}

// Server time from `then` to `now`, wrapping as the host's 32-bit time does.
static int Since(int now, int then) {
    return WrappedDiff(now, then);
}

static int KeyframeInterval(void) {
    const int third = pre.seconds * 1000 / 3;
    return third > PRERECORD_MIN_INTERVAL_MS ? third : PRERECORD_MIN_INTERVAL_MS;
}

static unsigned char *Ring(int slot) {
    return pre.map + static_cast<size_t>(slot) * pre.ringSize;
}

static unsigned char *KeyframeData(int slot, int index) {
    return pre.map + MAX_RECORDS * pre.ringSize +
           (static_cast<size_t>(slot) * MAX_KEYFRAMES + static_cast<size_t>(index)) * DEMO_BUFFER_SIZE;
}

static size_t PageSize(void) {
    static size_t size;
    if (size == 0)
        size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

// Gives the whole pages of [from, to) of the mapping back to the system.
static void ReleasePages(unsigned char *from, unsigned char *to) {
    const size_t page = PageSize();
    const uintptr_t start = (reinterpret_cast<uintptr_t>(from) + page - 1) & ~(page - 1);
    const uintptr_t end = reinterpret_cast<uintptr_t>(to) & ~(page - 1);
    if (start < end)
        madvise(reinterpret_cast<void *>(start), end - start, MADV_DONTNEED);
}

// The pages of a dropped keyframe and of the stream before the new tail
// stay resident: the ring's next lap and the next keyframes write there
// again soon, and a page given back would be faulted in (and cleared) anew
// for every message copied into it.
static void DropOldestKeyframe(int slot) {
    prerecordBuffer_t *buffer = &records[slot].buffer;
    buffer->first = (buffer->first + 1) % MAX_KEYFRAMES;
    buffer->count--;
    buffer->tail = buffer->count > 0 ? buffer->keyframes[buffer->first].position : buffer->head;
    CheckRing(&records[slot]);
}

// A demo catching up still needs the oldest keyframe or the stream up to
// the next one.
static bool OldestPinned(int slot) {
    const record_t *record = &records[slot];
    const prerecordBuffer_t *buffer = &records[slot].buffer;
    if (!record->catchingUp || !record->recording)
        return false;
    if (buffer->gameStateDue || buffer->count < 2)
        return true;
    return buffer->keyframes[(buffer->first + 1) % MAX_KEYFRAMES].position > buffer->catchUp;
}

// Writes up to about `budget` bytes of a catching-up demo's buffered part
// (whole blocks, the game-state block first); once it has all been written
// the demo captures live again. The bytes written.
static size_t CatchUp(int slot, size_t budget) {
    record_t *record = &records[slot];
    prerecordBuffer_t *buffer = &records[slot].buffer;
    size_t done = 0;
    if (buffer->gameStateDue && record->recording) {
        const keyframe_t *keyframe = &buffer->keyframes[buffer->first];
        SVR_WriteBlock(record, keyframe->sequence, KeyframeData(slot, buffer->first), keyframe->length);
        buffer->gameStateDue = false;
        // The demo's start, its first keyframe: the full snapshot that
        // follows the game state.
        SVR_KeyframesBeginAt(record, keyframe->time, keyframe->firstSequence, record->written);
        done += sizeof(blockHeader_t) + static_cast<size_t>(keyframe->length);
    }
    while (buffer->catchUp < buffer->head && record->recording && done < budget) {
        // A later keyframe of the buffer starts here: it is one of the demo's.
        for (int i = 1; i < buffer->count; i++) {
            const int index = (buffer->first + i) % MAX_KEYFRAMES;
            const keyframe_t *later = &buffer->keyframes[index];
            if (later->position == buffer->catchUp) {
                const size_t taken = SVR_KeyframeBuffered(record, later->time, later->firstSequence, record->written,
                                                          later->sequence, KeyframeData(slot, index), later->length);
                done += record->compressed ? 2 * taken : taken;
            }
        }
        const size_t at = static_cast<size_t>(buffer->catchUp % pre.ringSize);
        blockHeader_t header = {0, PADDING};
        if (pre.ringSize - at >= sizeof(header))
            memcpy(&header, Ring(slot) + at, sizeof(header));
        if (header.length == PADDING) {
            buffer->catchUp += pre.ringSize - at; // the rest of the lap
            continue;
        }
        SVR_WriteBlock(record, header.sequence, Ring(slot) + at + sizeof(header), header.length);
        const size_t size = sizeof(header) + static_cast<size_t>(header.length);
        buffer->catchUp += size;
        // A gzip demo's frames also compress the live messages of the demos
        // caught up: its buffered part takes a smaller share of the frame.
        done += record->compressed ? 2 * size : size;
    }
    if (!record->recording || buffer->catchUp >= buffer->head) {
        // Caught up: the messages from now on go to the file as they are sent.
        record->catchingUp = qfalse;
        SVR_EndStored(record);
    }
    CheckRing(record);
    return done;
}

// Writes all that a catching-up demo still has to write, now.
static void FinishCatchUp(int slot) {
    if (records[slot].catchingUp)
        CatchUp(slot, SIZE_MAX);
}

// Empties one slot's buffer and stops buffering it (a demo catching up from
// it gets all of it first).
static void ClearSlot(int slot) {
    FinishCatchUp(slot);
    record_t *record = &records[slot];
    record->buffering = qfalse;
    record->keyframeWaiting = qfalse;
    prerecordBuffer_t *buffer = &records[slot].buffer;
    if (pre.map != nullptr && buffer->head != 0) { // anything written since the last clear
        ReleasePages(Ring(slot), Ring(slot) + pre.ringSize);
        ReleasePages(KeyframeData(slot, 0), KeyframeData(slot, MAX_KEYFRAMES));
    }
    memset(buffer, 0, sizeof(*buffer));
    records[slot].names.first = 0;
    records[slot].names.count = 0;
}

void SVR_PrerecordClear(record_t *record) {
    ClearSlot(GetClientNumber(record));
}

void SVR_PrerecordClearAll(void) {
    for (int slot = 0; slot < MAX_RECORDS; slot++)
        ClearSlot(slot);
}

// Starts buffering a slot whose client is in the game: its first keyframe is
// due at once.
static void StartSlot(int slot) {
    ClearSlot(slot);
    records[slot].buffering = qtrue;
    records[slot].buffer.due = pre.frameTime;
    client_t *client = ClientOfSlot(slot);
    if (client != nullptr)
        memcpy(records[slot].names.current, client->name, sizeof(records[slot].names.current));
}

// Notes a change of the buffered player's name at this frame.
static void NoticeName(int slot, client_t *client) {
    bufferNames_t *names = &records[slot].names;
    if (strncmp(client->name, names->current, sizeof(names->current)) == 0)
        return;
    memcpy(names->current, client->name, sizeof(names->current));
    names->current[sizeof(names->current) - 1] = '\0';
    if (records[slot].buffer.count == 0)
        return;                         // nothing buffered yet: the next keyframe holds the name
    if (names->count == BUFFER_NAMES) { // the oldest goes
        names->first = (names->first + 1) % BUFFER_NAMES;
        names->count--;
    }
    bufferName_t *entry = &names->names[(names->first + names->count++) % BUFFER_NAMES];
    entry->position = records[slot].buffer.head;
    entry->serverTime = pre.frameTime;
    entry->sequence = client->netchan.outgoingSequence;
    memcpy(entry->name, names->current, sizeof(entry->name));
}

void SVR_PrerecordBegin(record_t *record) {
    const int slot = GetClientNumber(record);
    ClearSlot(slot);
    client_t *client = GetClient(record);
    if (pre.seconds > 0 && client != nullptr && client->state == CS_ACTIVE && record->connected)
        StartSlot(slot);
}

// Makes the mapping for N seconds, or releases it for 0. False, with one
// line printed, when the system refused the memory.
static qboolean Resize(int seconds) {
    SVR_PrerecordClearAll();
    if (pre.map != nullptr)
        munmap(pre.map, pre.mapSize);
    pre.map = nullptr;
    pre.mapSize = 0;
    pre.seconds = 0;
    if (seconds == 0)
        return qtrue;

    pre.seconds = seconds;
    const size_t page = PageSize();
    const size_t ring = static_cast<size_t>(seconds * 1000 + KeyframeInterval()) / 1000 * PRERECORD_BYTES_PER_SECOND;
    pre.ringSize = (ring + page - 1) & ~(page - 1);
    const size_t size =
        MAX_RECORDS * pre.ringSize + MAX_RECORDS * MAX_KEYFRAMES * static_cast<size_t>(DEMO_BUFFER_SIZE);
    void *map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (map == MAP_FAILED) {
        pre.seconds = 0;
        Com_Printf("Not keeping the last %d s of the players: %u MB of memory refused: %s\n", seconds,
                   static_cast<unsigned>(size >> 20), strerror(errno));
        return qfalse;
    }
    pre.map = static_cast<unsigned char *>(map);
    pre.mapSize = size;
    return qtrue;
}

// The setting, as a number of seconds from 0 to PRERECORD_MAX_SECONDS.
static int RequestedSeconds(void) {
    const int value = svr_prerecord->integer;
    if (value <= 0)
        return 0;
    return value < PRERECORD_MAX_SECONDS ? value : PRERECORD_MAX_SECONDS;
}

static void CatchUpTurn(void);

void SVR_PrerecordFrame(int serverTime) {
    pre.frameTime = serverTime;
    CatchUpTurn();
    const int requested = RequestedSeconds();
    if (requested != pre.requested) {
        if (svr_prerecord->integer > PRERECORD_MAX_SECONDS)
            Com_Printf("svr_prerecord is at most %d seconds: keeping %d.\n", PRERECORD_MAX_SECONDS,
                       PRERECORD_MAX_SECONDS);
        pre.requested = requested;
        if (Resize(requested) && requested > 0 && svs->clients != nullptr) {
            for (int slot = 0; slot < sv_maxclients->integer && slot < MAX_RECORDS; slot++) {
                if (svs->clients[slot].state == CS_ACTIVE && records[slot].connected)
                    StartSlot(slot);
            }
        }
    }
    // Keyframes no longer needed: the next one is N seconds old already.
    const int window = pre.seconds * 1000;
    for (int slot = 0; pre.seconds > 0 && slot < MAX_RECORDS; slot++) {
        prerecordBuffer_t *buffer = &records[slot].buffer;
        // (Not while a demo catching up needs the oldest: a few frames later.)
        while (buffer->count >= 2 && !OldestPinned(slot) &&
               Since(serverTime, buffer->keyframes[(buffer->first + 1) % MAX_KEYFRAMES].time) >= window)
            DropOldestKeyframe(slot);
    }

    // The names of the buffered players.
    if (svs->clients != nullptr) {
        for (int slot = 0; slot < MAX_RECORDS; slot++) {
            if (records[slot].buffering)
                NoticeName(slot, &svs->clients[slot]);
        }
    }

    // The clients whose keyframe is due, for the buffer or for the
    // recording (svr_keyframes), a few a frame, in turn. One full snapshot
    // serves both: a recording whose own keyframe is due within half its
    // interval takes the buffer's.
    int started = 0;
    int forDemos = 0; // turns that also write a recording's side file
    const int from = pre.turnSlot;
    for (int n = 0; n < MAX_RECORDS && started < PRERECORD_KEYFRAMES_PER_FRAME; n++) {
        const int slot = (from + n) % MAX_RECORDS;
        record_t *record = &records[slot];
        if (record->keyframeWaiting)
            continue;
        const bool forBuffer = record->buffering && Since(serverTime, records[slot].buffer.due) >= 0;
        const int interval = SVR_KeyframeIntervalMs(record);
        const int due = forBuffer ? WrappedAdd(serverTime, interval / 2) : serverTime;
        const bool forDemo = interval > 0 && forDemos < KEYFRAMES_PER_FRAME && SVR_KeyframeDue(record, due);
        if (!forBuffer && !forDemo)
            continue;
        record->keyframeWaiting = qtrue;
        if (forBuffer) {
            records[slot].buffer.wanted = true;
            records[slot].buffer.due = WrappedAdd(serverTime, static_cast<int>(KeyframeInterval()));
        }
        if (forDemo) {
            SVR_KeyframeWant(record, serverTime);
            forDemos++;
        }
        pre.turnSlot = (slot + 1) % MAX_RECORDS;
        started++;
    }
}

// A full snapshot after a keyframe's turn: the game state is built now, so
// that it holds what the host holds as the snapshot goes out.
static keyframe_t *MakeKeyframe(int slot, client_t *client, int sequence) {
    prerecordBuffer_t *buffer = &records[slot].buffer;
    if (buffer->count == MAX_KEYFRAMES) {
        if (OldestPinned(slot))
            FinishCatchUp(slot);
        DropOldestKeyframe(slot);
    }
    const int index = (buffer->first + buffer->count) % MAX_KEYFRAMES;
    msg_t msg;
    MSG_Init(&msg, KeyframeData(slot, index), DEMO_BUFFER_SIZE);
    keyframe_t *keyframe = &buffer->keyframes[index];
    keyframe->sequence = SVR_BuildGameState(&msg, client, slot);
    keyframe->length = msg.cursize;
    keyframe->position = buffer->head;
    keyframe->time = pre.frameTime;
    keyframe->firstSequence = sequence;
    memcpy(keyframe->name, client->name, sizeof(keyframe->name));
    keyframe->name[sizeof(keyframe->name) - 1] = '\0';
    if (buffer->count == 0)
        buffer->tail = buffer->head;
    buffer->count++;
    CheckRing(&records[slot]);
    return keyframe;
}

// The game state of a recording's keyframe for a client that is not buffered.
static unsigned char demoKeyframeState[DEMO_BUFFER_SIZE];

void SVR_KeyframeSnapshot(record_t *record, client_t *client, uint64_t position) {
    record->keyframeWaiting = qfalse;
    const int slot = GetClientNumber(record);
    prerecordBuffer_t *buffer = &records[slot].buffer;
    const bool forBuffer = record->buffering && buffer->wanted;
    buffer->wanted = false;
    const bool forDemo = SVR_KeyframeWanted(record);
    if (forBuffer) {
        const keyframe_t *keyframe = MakeKeyframe(slot, client, client->netchan.outgoingSequence);
        if (forDemo)
            SVR_KeyframeTaken(record, client->netchan.outgoingSequence, position, keyframe->sequence,
                              KeyframeData(slot, static_cast<int>(keyframe - buffer->keyframes)), keyframe->length);
    } else if (forDemo) {
        msg_t msg;
        MSG_Init(&msg, demoKeyframeState, sizeof(demoKeyframeState));
        const int sequence = SVR_BuildGameState(&msg, client, slot);
        SVR_KeyframeTaken(record, client->netchan.outgoingSequence, position, sequence, msg.data, msg.cursize);
    }
}

void SVR_PrerecordMessage(record_t *record, int sequence, const void *data, int length) {
    const int slot = GetClientNumber(record);
    prerecordBuffer_t *buffer = &records[slot].buffer;
    if (buffer->count == 0)
        return; // nothing a demo could start from yet

    // A block lies in one piece of the ring: one that would run past its end
    // begins at its start, and the rest of the lap is padding.
    const blockHeader_t header = {sequence, length};
    const size_t size = sizeof(header) + static_cast<size_t>(length);
    const size_t at = static_cast<size_t>(buffer->head % pre.ringSize);
    const size_t skip = pre.ringSize - at < size ? pre.ringSize - at : 0;
    // Room for it: the oldest keyframes go first; a ring that one keyframe's
    // messages fill is emptied, and the next keyframe is due.
    while (buffer->head + skip + size - buffer->tail > pre.ringSize) {
        if (buffer->count < 2) {
            ClearSlot(slot);
            StartSlot(slot);
            return;
        }
        if (OldestPinned(slot))
            FinishCatchUp(slot); // the ring is full before the demo caught up: the rest now
        DropOldestKeyframe(slot);
    }
    if (skip >= sizeof(header)) {
        const blockHeader_t padding = {0, PADDING};
        memcpy(Ring(slot) + at, &padding, sizeof(padding));
    }
    buffer->head += skip;
    unsigned char *block = Ring(slot) + buffer->head % pre.ringSize;
    memcpy(block, &header, sizeof(header));
    memcpy(block + sizeof(header), data, static_cast<size_t>(length));
    buffer->head += size;
    CheckRing(record);
}

int SVR_PrerecordEarlierMs(record_t *record) {
    if (!record->buffering)
        return 0;
    const prerecordBuffer_t *buffer = &record->buffer;
    if (buffer->count == 0)
        return 0;
    const int earlier = Since(pre.frameTime, buffer->keyframes[buffer->first].time);
    return earlier > 0 ? earlier : 1; // a keyframe of this very frame still starts earlier than the command
}

int SVR_PrerecordNames(record_t *record, prerecordName_t *out, int max) {
    const int slot = GetClientNumber(record);
    const prerecordBuffer_t *buffer = &records[slot].buffer;
    if (!record->buffering || buffer->count == 0 || max <= 0)
        return 0;
    const keyframe_t *keyframe = &buffer->keyframes[buffer->first];
    int n = 0;
    memcpy(out[n].name, keyframe->name, sizeof(out[n].name));
    out[n].serverTime = keyframe->time;
    out[n].sequence = keyframe->firstSequence;
    n++;
    const bufferNames_t *names = &records[slot].names;
    for (int i = 0; i < names->count && n < max; i++) {
        const bufferName_t *entry = &names->names[(names->first + i) % BUFFER_NAMES];
        // Changes before the keyframe's snapshot are in its name already.
        if (entry->position <= keyframe->position || strcmp(entry->name, out[n - 1].name) == 0)
            continue;
        memcpy(out[n].name, entry->name, sizeof(out[n].name));
        out[n].serverTime = entry->serverTime;
        out[n].sequence = entry->sequence;
        n++;
    }
    return n;
}

void SVR_WritePrerecorded(record_t *record) {
    const int slot = GetClientNumber(record);
    prerecordBuffer_t *buffer = &records[slot].buffer;
    // The game-state block and the buffered blocks, each through the writer
    // as a live one, go into a gzip file stored, as a start's game-state
    // block does. As much as this frame's budget allows now, the rest in the
    // frames after; the live messages wait in the buffer behind them, so the
    // demo holds every message once, in order.
    SVR_BeginStored(record);
    SVR_KeyframesStart(record, KeyframeData(slot, buffer->first), buffer->keyframes[buffer->first].length);
    buffer->gameStateDue = true;
    buffer->catchUp = buffer->keyframes[buffer->first].position;
    record->catchingUp = qtrue;
    record->waiting = qfalse;
    const size_t done = CatchUp(slot, pre.budget);
    pre.budget -= done < pre.budget ? done : pre.budget;
}

void SVR_PrerecordFinish(record_t *record) {
    FinishCatchUp(GetClientNumber(record));
}

// This frame's share of the buffered parts still to be written, the slots
// in turn: a `record all` writes its players' buffered seconds over the
// frames that follow instead of all in its own.
static void CatchUpTurn(void) {
    pre.budget = PRERECORD_CATCHUP_BYTES_PER_FRAME;
    for (int n = 0; n < MAX_RECORDS && pre.budget > 0; n++) {
        const int slot = (pre.catchTurn + n) % MAX_RECORDS;
        if (!records[slot].catchingUp)
            continue;
        const size_t done = CatchUp(slot, pre.budget);
        pre.budget -= done < pre.budget ? done : pre.budget;
        pre.catchTurn = slot;
    }
}
