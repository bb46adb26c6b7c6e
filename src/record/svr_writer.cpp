// The demo file writer: raw bytes into a record's open file, its close, one
// block (sequence, length, data), the end marker, and the periodic hand-over
// of buffered data to the kernel.
//
// A write never crosses the process's file size limit (a write past it would
// raise SIGXFSZ and end the server): the writer counts what each file has
// taken and treats the limit as storage that is full.
#include <cerrno>
#include <cstring>
#include <sys/resource.h>

#include "record.h"

// What `size` more bytes of input can add to a gzip file, at most, once
// compressed, flushed and closed: deflate's stored blocks cost 5 bytes per
// 16 KiB at worst; header, flush markers and trailer stay within the rest.
static uint64_t GzipBound(uint64_t size) {
    return size + (size >> 10) + 64;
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

// Hands everything the file has taken to the kernel; null on success, else
// the reason. A gzip stream gets a sync flush, so it stays one valid stream.
static const char *FlushFile(record_t *record) {
    if (record->compressed) {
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
    } else if (fflush(record->handle) != 0) {
        return strerror(errno);
    }
    record->unflushed = 0;
    record->pending = 0;
    return nullptr;
}

// How many of `size` bytes a plain file may take before its size limit.
static size_t PlainRoom(const record_t *record, size_t size) {
    const uint64_t left = record->sizeLimit - record->written;
    return size > left ? static_cast<size_t>(left) : size;
}

// How many more bytes of input a gzip file may take before its size limit,
// going by the bound of what they can become.
static uint64_t GzipRoom(const record_t *record) {
    if (record->committed + GzipBound(0) >= record->sizeLimit)
        return 0;
    const uint64_t input = (record->sizeLimit - record->committed - GzipBound(0)) * 1024 / 1025;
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

void SVR_Opened(record_t *record) {
    struct rlimit limit;
    record->limited = static_cast<qboolean>(getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY);
    record->sizeLimit = record->limited ? static_cast<uint64_t>(limit.rlim_cur) : 0;
    record->written = 0;
    record->unflushed = 0;
    record->committed = 0;
    record->pending = 0;
}

void SVR_Write(record_t *record, const void *buffer, size_t size) {
    if (!record->recording)
        return;

    size_t written;
    if (record->compressed) {
        written = GzipWrite(record, buffer, size);
    } else {
        const size_t room = record->limited ? PlainRoom(record, size) : size;
        written = room ? fwrite(buffer, 1, room, record->handle) : 0;
        record->unflushed += written;
    }
    record->written += written;
    if (written >= size)
        return;

    Com_Printf("Failed to write %d bytes into %s, stopping.\n", static_cast<int>(size - written), record->filename);
    SVR_Close(record);
}

// Ends the recording and closes its file; null on success, else the reason
// the storage gave for not taking the last of the data.
static const char *CloseFile(record_t *record) {
    // Cleared first: nothing may write to the handle while it is being closed.
    record->recording = qfalse;
    if (record->compressed) {
        errno = 0;
        const int result = gzclose(record->gzHandle);
        return result == Z_OK ? nullptr : GzipReason(result, errno);
    }
    return fclose(record->handle) == 0 ? nullptr : strerror(errno);
}

void SVR_Close(record_t *record) {
    if (!record->recording)
        return;
    // Only after a failure that has been reported: the close says nothing more.
    CloseFile(record);
}

qboolean SVR_Finish(record_t *record) {
    if (!record->recording)
        return qtrue;
    const char *reason = CloseFile(record);
    if (reason == nullptr)
        return qtrue;
    Com_Printf("Failed to finish %s: %s, the demo may be cut short.\n", record->filename, reason);
    return qfalse;
}

void SVR_WriteBlock(record_t *record, int sequence, const void *data, int length) {
    // The block may be cut short by a failed write; the later writes then do nothing.
    SVR_Write(record, &sequence, sizeof(sequence));
    SVR_Write(record, &length, sizeof(length));
    SVR_Write(record, data, static_cast<size_t>(length));
}

void SVR_BeginStored(record_t *record) {
    // Stored, not deflated: copying costs the frame next to nothing, where
    // deflating 64 game-state blocks would cost it a large part of a second.
    // The stream stays one gzip stream.
    if (record->recording && record->compressed)
        gzsetparams(record->gzHandle, Z_NO_COMPRESSION, Z_DEFAULT_STRATEGY);
}

void SVR_EndStored(record_t *record) {
    if (!record->recording || !record->compressed)
        return;
    // The messages after it are compressed at zlib's default level, as ever.
    // Changing the level back hands the stored data to the file.
    errno = 0;
    const int result = gzsetparams(record->gzHandle, Z_DEFAULT_COMPRESSION, Z_DEFAULT_STRATEGY);
    if (result == Z_OK) {
        record->pending = 0;
        return;
    }
    Com_Printf("Failed to write into %s: %s, stopping.\n", record->filename, GzipReason(result, errno));
    SVR_Close(record);
}

void SVR_WriteGameStateBlock(record_t *record, int sequence, const void *data, int length) {
    SVR_BeginStored(record);
    SVR_WriteBlock(record, sequence, data, length);
    SVR_EndStored(record);
}

void SVR_WriteEndMarker(record_t *record) {
    // -1 where a sequence would stand and -1 where a length would, as two writes.
    const int marker = -1;
    SVR_Write(record, &marker, sizeof(marker));
    SVR_Write(record, &marker, sizeof(marker));
}

// Hands one recording's buffered data to the kernel, if it has any.
static void FlushRecord(record_t *record) {
    if (!record->recording || record->unflushed == 0)
        return;
    const char *reason = FlushFile(record);
    if (reason == nullptr)
        return;
    Com_Printf("Failed to write into %s: %s, stopping.\n", record->filename, reason);
    SVR_Close(record);
}

void SVR_FlushTurn(int serverTime) {
    // The time since the last frame; a time that went back (a new map) or a
    // long stall counts as a whole cycle at most.
    int elapsed = static_cast<int>(static_cast<unsigned>(serverTime) - static_cast<unsigned>(svr.flushFrameTime));
    svr.flushFrameTime = serverTime;
    if (elapsed < 0)
        elapsed = 0;
    if (elapsed > FLUSH_CYCLE_MS)
        elapsed = FLUSH_CYCLE_MS;

    // Every slot once per cycle: this frame's share of the 64.
    svr.flushCredit += elapsed * MAX_RECORDS;
    while (svr.flushCredit >= FLUSH_CYCLE_MS) {
        svr.flushCredit -= FLUSH_CYCLE_MS;
        FlushRecord(&records[svr.flushSlot]);
        svr.flushSlot = (svr.flushSlot + 1) % MAX_RECORDS;
    }
}
