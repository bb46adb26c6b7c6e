// The demo file writer: raw bytes into a record's open file, its close, one
// block (sequence, length, data), the end marker, and the periodic hand-over
// of buffered data to the kernel.
//
// One way for both forms of a file: what differs between a plain and a gzip
// file is the form's (demoForm_t); every byte goes through SVR_Write, and
// every failure through Fail, after which the recording is closed and each
// entry of the writer returns at once (the failure is sticky).
//
// A write never crosses the process's file size limit (a write past it would
// raise SIGXFSZ and end the server): the writer counts what each file has
// taken and treats the limit as storage that is full.
#include <cassert>
#include <cerrno>
#include <atomic>
#include <csignal>
#include <cstring>
#include <stdio_ext.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "record.h"

// The record whose file the writer is using at this moment, for the finish
// at process exit: a process that exits from a signal handler may have
// interrupted the writer in the middle of a block, or inside the C library
// or zlib, and that file must then be left as it is.
static record_t *volatile recordInUse;

// Marks the record's file as in use for the lifetime of the object.
class FileInUse {
  public:
    explicit FileInUse(record_t *record) : previous_(recordInUse) {
        recordInUse = record;
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }
    ~FileInUse() {
        std::atomic_signal_fence(std::memory_order_seq_cst);
        recordInUse = previous_;
    }
    FileInUse(const FileInUse &) = delete;
    FileInUse &operator=(const FileInUse &) = delete;

  private:
    record_t *previous_;
};

qboolean SVR_WriterIsUsing(const record_t *record) {
    return static_cast<qboolean>(recordInUse == record);
}

// The hand-over turn (SVR_FlushTurn): the recordings' bytes not compressed,
// after the last turn.
static int64_t flushHeld;

// What `size` more bytes of input can add to a gzip file, at most, once
// compressed, flushed and closed: deflate's stored blocks cost 5 bytes per
// 16 KiB at worst (one byte in GZIP_BOUND_PER covers that); header, flush
// markers and trailer stay within GZIP_BOUND_SLACK.
constexpr uint64_t GZIP_BOUND_PER = 1024;
constexpr uint64_t GZIP_BOUND_SLACK = 64;
[[maybe_unused]] static uint64_t GzipBound(uint64_t size) {
    return size + size / GZIP_BOUND_PER + GZIP_BOUND_SLACK;
}

// Input whose bound fits into `room` bytes: GzipBound inverted (rounded
// down, so a little less than the most).
static uint64_t GzipInputFor(uint64_t room) {
    if (room <= GZIP_BOUND_SLACK)
        return 0;
    const uint64_t input = (room - GZIP_BOUND_SLACK) * GZIP_BOUND_PER / (GZIP_BOUND_PER + 1);
    assert(GzipBound(input) <= room);
    return input;
}

// zlib compresses a gzip file's input when its 32 KiB buffer is full; with
// recordings started in the same frame that would be all of them at once.
// The writer has the input compressed earlier, at a size of its own for each
// slot, 20 to 28 KiB, so that the recordings take turns in that too. In play
// the hand-over of each FLUSH_CYCLE_MS comes first (game traffic gives a
// recording some 15 KiB a second); this is for heavy traffic. (The
// game-state block of a start is stored, not compressed: see
// SVR_WriteGameStateBlock.)
static uint32_t CompressAt(record_t *record) {
    return 20 * 1024 + 128 * static_cast<uint32_t>(GetClientNumber(record));
}

// The reason of a gzip failure given zlib's result.
static const char *GzipReason(int result, int savedErrno) {
    if (result == Z_ERRNO)
        return strerror(savedErrno ? savedErrno : EIO);
    return zError(result);
}

static const char *FlushFile(record_t *record);

// Each slot's plain file buffer. Without a buffer of its own the C library
// ignores the size asked of setvbuf and buffers a block (4 KiB).
static char plainBuffers[MAX_RECORDS][DEMO_BUFFER_SIZE];

// --- A plain file: the C library's stream ----------------------------------

static qboolean PlainOpen(record_t *record, int fd) {
    FILE *file = fdopen(fd, "wb");
    if (file == nullptr)
        return qfalse;
    setvbuf(file, plainBuffers[GetClientNumber(record)], _IOFBF, DEMO_BUFFER_SIZE);
    record->handle = file;
    return qtrue;
}

// Takes as much as the file's size limit leaves room for.
static size_t PlainWrite(record_t *record, const void *buffer, size_t size) {
    size_t room = size;
    if (record->limited) {
        const uint64_t left = record->sizeLimit - record->written;
        room = size > left ? static_cast<size_t>(left) : size;
    }
    const size_t written = room ? fwrite(buffer, 1, room, record->handle) : 0;
    record->unflushed += written;
    return written;
}

static const char *PlainFlush(record_t *record) {
    return fflush(record->handle) == 0 ? nullptr : strerror(errno);
}

static const char *PlainClose(record_t *record) {
    return fclose(record->handle) == 0 ? nullptr : strerror(errno);
}

static const char *PlainShortReason(record_t *record, int savedErrno) {
    if (record->limited && record->written >= record->sizeLimit)
        return strerror(EFBIG);
    return strerror(savedErrno ? savedErrno : EIO);
}

// A plain file is always stored as it is.
static const char *PlainStore(record_t *, bool) {
    return nullptr;
}

static void PlainDrop(record_t *record) {
    if (record->handle != nullptr)
        __fpurge(record->handle);
}

// --- A gzip file: zlib's gz stream -----------------------------------------

static qboolean GzipOpen(record_t *record, int fd) {
    gzFile file = gzdopen(fd, "wb");
    if (file == nullptr)
        return qfalse;
    gzbuffer(file, DEMO_BUFFER_SIZE);
    record->gzHandle = file;
    return qtrue;
}

// How many more bytes of input a gzip file may take before its size limit,
// going by the bound of what they can become.
static uint64_t GzipRoom(const record_t *record) {
    if (record->committed >= record->sizeLimit)
        return 0;
    const uint64_t input = GzipInputFor(record->sizeLimit - record->committed);
    return input > record->unflushed ? input - record->unflushed : 0;
}

// Hands `size` bytes to zlib; under a size limit in pieces that are known to
// fit: where the bound leaves no room, a flush makes the file's size exact
// again. Returns the bytes taken.
static size_t GzipWrite(record_t *record, const void *buffer, size_t size) {
    const char *bytes = static_cast<const char *>(buffer);
    size_t taken = 0;
    while (taken < size) {
        uint64_t room = record->limited ? GzipRoom(record) : size;
        if (room == 0 && record->unflushed != 0 && FlushFile(record) == nullptr)
            room = GzipRoom(record);
        if (room == 0)
            break;
        const size_t piece = size - taken < room ? size - taken : static_cast<size_t>(room);
        const int result = gzwrite(record->gzHandle, bytes + taken, static_cast<unsigned>(piece));
        if (result <= 0)
            break;
        taken += static_cast<size_t>(result);
        record->unflushed += static_cast<size_t>(result);
        record->pending += static_cast<uint32_t>(result);
    }
    if (record->pending >= CompressAt(record)) {
        record->pending = 0;
        // Compresses what zlib holds, without ending the deflate block. A
        // failure to store its output counts as a failure of this write.
        if (gzflush(record->gzHandle, Z_NO_FLUSH) != Z_OK)
            return 0;
    }
    return taken;
}

// A sync flush: the stream stays one valid gzip stream.
static const char *GzipFlush(record_t *record) {
    errno = 0;
    const int result = gzflush(record->gzHandle, Z_SYNC_FLUSH);
    if (result != Z_OK)
        return GzipReason(result, errno);
    if (record->limited) {
        const z_off_t offset = gzoffset(record->gzHandle);
        if (offset < 0)
            return strerror(errno ? errno : EIO);
        record->committed = static_cast<uint64_t>(offset);
    }
    return nullptr;
}

static const char *GzipClose(record_t *record) {
    errno = 0;
    const int result = gzclose(record->gzHandle);
    return result == Z_OK ? nullptr : GzipReason(result, errno);
}

static const char *GzipShortReason(record_t *record, int savedErrno) {
    if (record->limited && GzipRoom(record) == 0)
        return strerror(EFBIG);
    int result;
    gzerror(record->gzHandle, &result);
    return GzipReason(result == Z_OK ? Z_ERRNO : result, savedErrno);
}

// Stored, not deflated: copying costs the frame next to nothing, where
// deflating 64 game-state blocks would cost it a large part of a second.
// The stream stays one gzip stream. Back at zlib's default level, the change
// hands the stored data to the file: a write that can fail.
static const char *GzipStore(record_t *record, bool stored) {
    errno = 0;
    const int result =
        gzsetparams(record->gzHandle, stored ? Z_NO_COMPRESSION : Z_DEFAULT_COMPRESSION, Z_DEFAULT_STRATEGY);
    return result == Z_OK ? nullptr : GzipReason(result, errno);
}

// zlib's buffers are the process's memory: a child that never closes the
// file never writes them.
static void GzipDrop(record_t *) {}

// --- The form of a file ----------------------------------------------------

// What differs between a plain and a gzip file; everything above the forms
// goes through the record's form.
struct demoForm_t {
    // Takes the descriptor (buffered with DEMO_BUFFER_SIZE bytes); false
    // with errno set, the descriptor still open.
    qboolean (*open)(record_t *record, int fd);
    // Takes up to `size` bytes, within the file's size limit; the bytes taken.
    size_t (*write)(record_t *record, const void *buffer, size_t size);
    // Hands what the file holds to the kernel; null, or why it failed.
    const char *(*flush)(record_t *record);
    // Closes the file; null, or why the last of the data was not taken.
    const char *(*close)(record_t *record);
    // Why the last write took less than it was given (`savedErrno`: errno after it).
    const char *(*shortReason)(record_t *record, int savedErrno);
    // Stores the data from now on without compressing it, or compresses
    // again; null, or why the data held was not taken.
    const char *(*store)(record_t *record, bool stored);
    // In a forked child: the data the file holds is forgotten, never written.
    void (*drop)(record_t *record);
};

static constexpr demoForm_t plainForm = {PlainOpen,        PlainWrite, PlainFlush, PlainClose,
                                         PlainShortReason, PlainStore, PlainDrop};
static constexpr demoForm_t gzipForm = {GzipOpen,        GzipWrite, GzipFlush, GzipClose,
                                        GzipShortReason, GzipStore, GzipDrop};

static const demoForm_t &FormOf(qboolean compressed) {
    return compressed ? gzipForm : plainForm;
}
static const demoForm_t &Form(const record_t *record) {
    return FormOf(record->compressed);
}

// Hands everything the file has taken to the kernel; null on success, else
// the reason.
static const char *FlushFile(record_t *record) {
    const char *reason = Form(record).flush(record);
    if (reason != nullptr)
        return reason;
    record->unflushed = 0;
    record->pending = 0;
    return nullptr;
}

qboolean SVR_Open(record_t *record, int fd, qboolean compressed) {
    if (!FormOf(compressed).open(record, fd))
        return qfalse;
    record->compressed = compressed;
    SVR_Opened(record, fd);
    return qtrue;
}

void SVR_Opened(record_t *record, int fd) {
    createdFile_t &created = record->created;
    struct stat status;
    created.known = fd >= 0 && fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    if (created.known) {
        created.device = status.st_dev;
        created.inode = status.st_ino;
    }

    struct rlimit limit;
    record->limited = static_cast<qboolean>(getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY);
    record->sizeLimit = record->limited ? static_cast<uint64_t>(limit.rlim_cur) : 0;
    record->written = 0;
    record->unflushed = 0;
    record->committed = 0;
    record->pending = 0;
    record->blocks = 0;
    record->firstSequence = 0;
    record->lastSequence = 0;
    // Recordings that start together come to their first hand-overs spread
    // over the frames up to FLUSH_EARLIEST_MS, a slot's at its place in them;
    // none in the frame that starts them (50 ms at the host's 20 frames a
    // second).
    record->flushAge = (FLUSH_EARLIEST_MS - 50) * GetClientNumber(record) / MAX_RECORDS;
}

// What the storage said of a write that took less than it was given: a file
// at its size limit is too large, else the C library's or zlib's reason.
static const char *WriteFailureReason(record_t *record) {
    const int savedErrno = errno;
    return Form(record).shortReason(record, savedErrno);
}

// How the storage failed a recording.
enum failure_t {
    FAIL_WRITE,    // a write took less than it was given
    FAIL_BUFFERED, // data the file had buffered was not taken
    FAIL_FINISH,   // the last of the data, at the close
};

// The one way a recording ends in a failure: one line, the file closed (a
// close that failed has closed it already), and the metadata told the
// storage's reason. `lost`: the bytes a write did not take. From then on
// `recording` is clear: nothing more is written, flushed or said.
static void Fail(record_t *record, failure_t failure, const char *reason, size_t lost = 0) {
    switch (failure) {
    case FAIL_WRITE:
        Com_Printf("Failed to write %d bytes into %s, stopping.\n", static_cast<int>(lost), record->filename);
        break;
    case FAIL_BUFFERED: Com_Printf("Failed to write into %s: %s, stopping.\n", record->filename, reason); break;
    case FAIL_FINISH:
        Com_Printf("Failed to finish %s: %s, the demo may be cut short.\n", record->filename, reason);
        break;
    }
    SVR_Close(record);
    SVR_MetadataFailed(record, reason);
}

void SVR_Write(record_t *record, const void *buffer, size_t size) {
    if (!record->recording)
        return;
    FileInUse use(record);

    const size_t written = Form(record).write(record, buffer, size);
    record->written += written;
    if (written >= size)
        return;

    Fail(record, FAIL_WRITE, WriteFailureReason(record), size - written);
}

// Removes the file of a recording that just ended if the recorder created it
// and not a byte of it reached the storage (a first write that failed, a
// full disk): an empty file holds nothing worth keeping. Only the very file
// that was created is removed, never another one put in its place.
static void RemoveIfEmpty(record_t *record) {
    createdFile_t &created = record->created;
    if (!created.known)
        return;
    created.known = false;
    char path[MAX_PATH_TEXT];
    const int length = snprintf(path, sizeof(path), "%s%s", svr.demoPath, record->filename);
    if (length < 0 || static_cast<size_t>(length) >= sizeof(path))
        return;
    struct stat status;
    if (stat(path, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size != 0 ||
        static_cast<uint64_t>(status.st_dev) != created.device || static_cast<uint64_t>(status.st_ino) != created.inode)
        return;
    if (unlink(path) == 0)
        SVR_MetadataRemove(record);
}

qboolean SVR_Close(record_t *record, closeMode_t mode) {
    if (!record->recording)
        return qtrue;
    SVR_KeyframesClose(record);
    const char *reason;
    {
        FileInUse use(record);
        // Cleared first: nothing may write to the handle while it is being closed.
        record->recording = qfalse;
        reason = Form(record).close(record);
    }
    RemoveIfEmpty(record);
    // After a failure that has been reported, the close says nothing more.
    if (reason == nullptr || mode == CLOSE_QUIETLY)
        return qtrue;
    Fail(record, FAIL_FINISH, reason);
    return qfalse;
}

void SVR_WriteBlock(record_t *record, int sequence, const void *data, int length) {
    // A block is written whole or cut short by a failed write (the later
    // writes then do nothing), never interrupted by the finish at exit.
    FileInUse use(record);
    SVR_Write(record, &sequence, sizeof(sequence));
    SVR_Write(record, &length, sizeof(length));
    SVR_Write(record, data, static_cast<size_t>(length));
    if (!record->recording)
        return;
    // Whole blocks only, for the metadata file: the game-state block is the first.
    if (record->blocks++ == 1)
        record->firstSequence = sequence;
    record->lastSequence = sequence;
}

void SVR_BeginStored(record_t *record) {
    if (!record->recording)
        return;
    FileInUse use(record);
    Form(record).store(record, true);
}

void SVR_EndStored(record_t *record) {
    if (!record->recording)
        return;
    // The messages after it are compressed at zlib's default level, as ever.
    FileInUse use(record);
    const char *reason = Form(record).store(record, false);
    if (reason == nullptr) {
        record->pending = 0;
        return;
    }
    Fail(record, FAIL_BUFFERED, reason);
}

void SVR_WriteGameStateBlock(record_t *record, int sequence, const void *data, int length) {
    SVR_BeginStored(record);
    SVR_WriteBlock(record, sequence, data, length);
    SVR_EndStored(record);
}

void SVR_WriteEndMarker(record_t *record) {
    // -1 where a sequence would stand and -1 where a length would, as two writes.
    FileInUse use(record);
    const int marker = -1;
    SVR_Write(record, &marker, sizeof(marker));
    SVR_Write(record, &marker, sizeof(marker));
}

// The hand-over of a gzip file compresses what it took since the last one,
// some 0.1 us a byte: with 64 gzip recordings most of a frame's time. A
// fixed number of recordings a frame (3 or 4 in slot order, whatever they
// held: 2 to 25 KB each) made the frames uneven, and after a `record all`
// with the buffer on, whose demos are caught up in slot order, a run of
// frames compressed while the next run did not. So each frame hands over
// as many recordings as keep the bytes it compresses about the bytes the
// recordings took since the last frame; a recording goes FLUSH_EARLIEST_MS
// to FLUSH_CYCLE_MS after its last hand-over (in smaller pieces zlib's
// tables of 64 recordings no longer stay in the cache, and the work grows).

// What a hand-over of the record costs, in bytes of gzip input to
// compress; a plain file's data or a gzip file's stored data is copied,
// nearly free.
static int64_t HandOverBytes(const record_t *record) {
    if (!record->recording || !record->compressed || record->catchingUp)
        return 0;
    return static_cast<int64_t>(record->pending);
}

static int64_t HeldBytes(void) {
    int64_t held = 0;
    for (const record_t &record : records)
        held += HandOverBytes(&record);
    return held;
}

// Hands one recording's buffered data to the kernel, if it has any.
static void FlushRecord(record_t *record) {
    if (!record->recording || record->unflushed == 0)
        return;
    const char *reason;
    {
        FileInUse use(record);
        reason = FlushFile(record);
    }
    if (reason != nullptr)
        Fail(record, FAIL_BUFFERED, reason);
}

void SVR_FlushTurn(int serverTime) {
    // The time since the last frame; a time that went back (a new map) or a
    // long stall counts as a whole cycle at most.
    int elapsed = WrappedDiff(serverTime, svr.flushFrameTime);
    svr.flushFrameTime = serverTime;
    if (elapsed < 0)
        elapsed = 0;
    if (elapsed > FLUSH_CYCLE_MS)
        elapsed = FLUSH_CYCLE_MS;

    // This frame's share: the bytes taken since the last turn, and a quarter
    // of what the recordings that may go hold more than that (so that about
    // a frame's worth waits, and the turn has a choice).
    const int64_t taken = HeldBytes() - flushHeld;
    const int64_t share = taken > 0 ? taken : 0;
    int64_t waiting = 0;
    for (record_t &record : records) {
        int &age = record.flushAge;
        age = age + elapsed < FLUSH_CYCLE_MS ? age + elapsed : FLUSH_CYCLE_MS;
        if (age >= FLUSH_EARLIEST_MS)
            waiting += HandOverBytes(&record);
    }
    const int64_t target = share + (waiting - share) / 4;

    // In turn from the slot after the last one handed over for the share:
    // every recording that is due, and those that may go while the share
    // lasts (one is taken when that brings the bytes nearer the share).
    int64_t handed = 0;
    bool shareDone = false;
    const int from = svr.flushSlot;
    for (int n = 0; n < MAX_RECORDS; n++) {
        const int slot = (from + n) % MAX_RECORDS;
        record_t *record = &records[slot];
        if (!record->recording || record->unflushed == 0)
            continue;
        const int64_t bytes = HandOverBytes(record);
        if (record->flushAge < FLUSH_CYCLE_MS) {
            if (shareDone || record->flushAge < FLUSH_EARLIEST_MS)
                continue;
            if (handed + bytes / 2 > target) {
                shareDone = true; // the later ones wait for it
                continue;
            }
            svr.flushSlot = (slot + 1) % MAX_RECORDS;
        }
        handed += bytes;
        record->flushAge = 0;
        FlushRecord(record);
    }
    flushHeld = HeldBytes();
}

void SVR_DropInChild(record_t *record) {
    if (record->recording)
        Form(record).drop(record);
}
