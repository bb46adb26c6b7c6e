/*
 * Decodes demo bytes into blocks and puts recorder slots into known states, so that tests can
 * compare what was written with what was sent. ReadDemo loads a file and hands it to ParseDemo,
 * which needs plain bytes, so a gzip demo has to pass through Inflate first. The fixture methods
 * work on the global records table, and SetUp sets the demo path and name that Start relies on.
 */
#include "demo_file.h"

#include <cstring>

#include <zlib.h>

int32_t ReadLE32(const uint8_t *bytes) {
    // Each byte is widened to uint32_t before the shift, since an int could not hold 0x80 or more
    // moved up by 24 bits. FF FF FF FF gives -1.
    return (int32_t)((uint32_t)bytes[0] | (uint32_t)bytes[1] << 8 | (uint32_t)bytes[2] << 16 |
                     (uint32_t)bytes[3] << 24);
}

DemoFile ParseDemo(const std::vector<uint8_t> &bytes) {
    DemoFile demo;
    size_t pos = 0;
    while (pos < bytes.size()) {
        // pos never passes the end, so the subtraction cannot wrap. Data that stops exactly after
        // a block leaves both flags false.
        if (bytes.size() - pos < 8) {
            demo.truncated = true;
            break;
        }
        DemoBlock block;
        block.sequence = ReadLE32(&bytes[pos]);
        block.length = ReadLE32(&bytes[pos + 4]);
        if (block.sequence == -1 && block.length == -1) {
            // The marker counts only as the last eight bytes; with anything behind it the file is
            // reported as truncated instead.
            demo.endMarker = pos + 8 == bytes.size();
            demo.truncated = !demo.endMarker;
            break;
        }
        pos += 8;
        if (block.length < 0 || bytes.size() - pos < (size_t)block.length) {
            demo.truncated = true;
            break;
        }
        block.data.assign(bytes.begin() + pos, bytes.begin() + pos + block.length);
        pos += block.length;
        demo.blocks.push_back(block);
    }
    return demo;
}

DemoFile ReadDemo(const std::string &path) {
    return ParseDemo(fakehost::ReadFileBytes(path));
}

msg_t MakeMessage(std::vector<uint8_t> &storage) {
    static uint8_t none; // a host message always points into a buffer
    msg_t msg = {};
    msg.data = storage.empty() ? &none : storage.data();
    msg.maxsize = (int)storage.size();
    msg.cursize = (int)storage.size();
    return msg;
}

std::vector<uint8_t> Pattern(size_t length, int seed) {
    std::vector<uint8_t> bytes(length);
    // With a step of 7 the values repeat only after 256 bytes: seed 1 gives 1, 8, 15.
    for (size_t i = 0; i < length; i++)
        bytes[i] = (uint8_t)(i * 7 + seed);
    return bytes;
}

void RecorderTest::SetUp() {
    FakeHostTest::SetUp();
    ASSERT_FALSE(dir.path().empty());
    fakehost::SetDemoPath(DemoDir());
    fakehost::SetCvar(svr_demoName, "demo");
}

bool RecorderTest::Start(int slot) {
    SVR_Record(fakehost::MakeRecordable(slot));
    return slot < MAX_RECORDS && records[slot].recording;
}

void RecorderTest::RecordIntoFullDevice(int slot, bool compressed) {
    fakehost::MakeRecordable(slot);
    record_t *record = &records[slot];
    record->compressed = static_cast<qboolean>(compressed);
    if (compressed) {
        record->gzHandle = gzopen("/dev/full", "wb");
        ASSERT_NE(record->gzHandle, nullptr);
        gzbuffer(record->gzHandle, DEMO_BUFFER_SIZE);
    } else {
        record->handle = fopen("/dev/full", "wb");
        ASSERT_NE(record->handle, nullptr);
        // setvbuf has to come before the first write, and the buffer is a fixture member because
        // it must outlive the open stream.
        setvbuf(record->handle, deviceBuffer, _IOFBF, sizeof(deviceBuffer));
    }
    SVR_Opened(record);
    record->recording = qtrue;
    strcpy(record->filename, compressed ? "full.dm_84.gz" : "full.dm_84");
}

void RecorderTest::Send(int slot, std::vector<uint8_t> body, int sequence) {
    fakehost::Client(slot)->netchan.outgoingSequence = sequence;
    msg_t msg = MakeMessage(body);
    SVR_WriteBlock(&records[slot], sequence, msg.data, msg.cursize);
}

// The plain stream a gzip file holds, as far as it can be inflated; *ended:
// the gzip stream is whole, trailer included, and nothing follows it.
std::vector<uint8_t> Inflate(const std::vector<uint8_t> &compressed, bool *ended) {
    z_stream stream = {};
    EXPECT_EQ(inflateInit2(&stream, 16 + MAX_WBITS), Z_OK);
    std::vector<uint8_t> out;
    uint8_t chunk[65536];
    stream.next_in = const_cast<uint8_t *>(compressed.data());
    stream.avail_in = static_cast<uInt>(compressed.size());
    int result = Z_OK;
    while (result == Z_OK) {
        stream.next_out = chunk;
        stream.avail_out = sizeof(chunk);
        result = inflate(&stream, Z_SYNC_FLUSH);
        out.insert(out.end(), chunk, chunk + (sizeof(chunk) - stream.avail_out));
        // Output space left over and no input left means nothing more can come. A full chunk needs
        // another round, as inflate may still hold output.
        if (stream.avail_out != 0 && stream.avail_in == 0)
            break;
    }
    if (ended)
        *ended = result == Z_STREAM_END && stream.avail_in == 0;
    inflateEnd(&stream);
    return out;
}
