// The same bytes written by the C library or zlib directly: 64 files, each
// given the game-state block first, then the matches' frames, three writes
// a message (sequence, length, data), then the end marker and the close.
#include <cstring>
#include <zlib.h>

#include "timing.h"

// Static because setvbuf keeps the pointer instead of copying: each buffer must stay valid until
// its FILE is closed.
static char bareBuffers[PLAYERS][FILE_BUFFER];
static unsigned char stage[PLAYERS][1500];

bare_t RunBare(recMode_t mode, const traffic_t &traffic) {
    const std::string dir = opt.dir + "/bare";
    RemoveTree(dir);
    MakeDirectories(dir);
    FILE *plain[PLAYERS] = {};
    gzFile packed[PLAYERS] = {};
    for (int c = 0; c < PLAYERS; c++) {
        const std::string path = Format("%s/%02d.dm_84%s", dir.c_str(), c, mode == GZIP ? ".gz" : "");
        if (mode == GZIP) {
            packed[c] = gzopen(path.c_str(), "wb");
            if (packed[c] == nullptr)
                Fail("cannot open %s", path.c_str());
            // zlib accepts a buffer size only before the first write to the file.
            gzbuffer(packed[c], FILE_BUFFER);
        } else {
            plain[c] = std::fopen(path.c_str(), "wb");
            if (plain[c] == nullptr)
                Fail("cannot open %s", path.c_str());
            std::setvbuf(plain[c], bareBuffers[c], _IOFBF, FILE_BUFFER);
        }
    }
    auto write = [&](int c, const void *data, size_t n) {
        if (mode == GZIP)
            gzwrite(packed[c], data, static_cast<unsigned>(n));
        else
            std::fwrite(data, 1, n, plain[c]);
    };
    // EncodeGameState refills the one shared gameStateBuffer, so each slot's block is written
    // before the next slot is encoded.
    const int header[2] = {0, gameStateLength};
    for (int c = 0; c < PLAYERS; c++) {
        EncodeGameState(c);
        write(c, header, sizeof(header));
        write(c, gameStateBuffer, gameStateLength);
    }

    bare_t b;
    for (int f = layout.start; f < layout.stop; f++) {
        // The data is copied and its end byte added before the clock starts, so that only the
        // writes are timed.
        for (int c = 0; c < PLAYERS; c++) {
            std::memcpy(stage[c], traffic.Data(f, c), traffic.Length(f, c));
            stage[c][traffic.Length(f, c)] = svc_EOF;
        }
        const double t0 = WallSeconds();
        for (int c = 0; c < PLAYERS; c++) {
            // The length counts the end byte: a message of 100 bytes gets length 101 and takes 4 +
            // 4 + 101 = 109 bytes in the stream.
            const int block[2] = {f, traffic.Length(f, c) + 1};
            write(c, &block[0], 4);
            write(c, &block[1], 4);
            write(c, stage[c], block[1]);
        }
        const double t = WallSeconds() - t0;
        // Earlier frames are written all the same, but their times are left out.
        if (f >= layout.firstSteady)
            b.steady.push_back(t);
    }
    // Closing is timed apart because it writes out whatever the buffers still hold.
    const double t0 = WallSeconds();
    const int marker = -1;
    for (int c = 0; c < PLAYERS; c++) {
        write(c, &marker, 4);
        write(c, &marker, 4);
        if (mode == GZIP)
            gzclose(packed[c]);
        else
            std::fclose(plain[c]);
    }
    b.close = WallSeconds() - t0;
    RemoveTree(dir);
    return b;
}
