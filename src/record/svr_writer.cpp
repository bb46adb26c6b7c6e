// The demo file writer: raw bytes into a record's open file, its close, one
// block (sequence, length, data) and the end marker.
#include "record.h"

void SVR_Write(record_t *record, const void *buffer, size_t size) {
    if (!record->recording)
        return;

    size_t written;
    if (record->compressed) {
        const int result = gzwrite(record->gzHandle, buffer, static_cast<unsigned>(size));
        written = result > 0 ? static_cast<size_t>(result) : 0;
    } else {
        written = fwrite(buffer, 1, size, record->handle);
    }
    if (written >= size)
        return;

    Com_Printf("Failed to write %d bytes into %s, stopping.\n", static_cast<int>(size - written), record->filename);
    SVR_Close(record);
}

void SVR_Close(record_t *record) {
    if (!record->recording)
        return;

    // Cleared first: nothing may write to the handle while it is being closed.
    record->recording = qfalse;
    if (record->compressed)
        gzclose(record->gzHandle);
    else
        fclose(record->handle);
}

void SVR_WriteBlock(record_t *record, int sequence, const void *data, int length) {
    // The block may be cut short by a failed write; the later writes then do nothing.
    SVR_Write(record, &sequence, sizeof(sequence));
    SVR_Write(record, &length, sizeof(length));
    SVR_Write(record, data, static_cast<size_t>(length));
}

void SVR_WriteEndMarker(record_t *record) {
    // -1 where a sequence would stand and -1 where a length would, as two writes.
    const int marker = -1;
    SVR_Write(record, &marker, sizeof(marker));
    SVR_Write(record, &marker, sizeof(marker));
}
