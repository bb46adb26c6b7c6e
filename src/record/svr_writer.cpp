// The demo file writer: raw bytes into a record's open file, its close, and
// one message block (sequence, length, data) straight from the host's buffer.
#include "record.h"

void SVR_Write(record_t *record, const void *buffer, size_t size) {
    if (!record->recording)
        return;

    size_t written;
    if (record->compressed) {
        int result = gzwrite(record->gzHandle, buffer, (unsigned)size);
        written = result > 0 ? (size_t)result : 0;
    } else {
        written = fwrite(buffer, 1, size, record->handle);
    }
    if (written >= size)
        return;

    Com_Printf("Failed to write %d bytes into %s, stopping.\n", (int)(size - written), record->filename);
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

void SVR_WriteDemoMessage(record_t *record, msg_t *msg) {
    client_t *client = GetClient(record);
    int sequence = client->netchan.outgoingSequence;
    int length = msg->cursize;

    // The block may be cut short by a failed write; the later writes then do nothing.
    SVR_Write(record, &sequence, sizeof(sequence));
    SVR_Write(record, &length, sizeof(length));
    SVR_Write(record, msg->data, (size_t)length);
}
