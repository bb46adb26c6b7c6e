// Generated snapshot traffic for the timing host: what a busy server sends
// its players, frame by frame, in the stand-in host's snapshot encoding.
#pragma once

#include <cstdint>
#include <vector>

struct traffic_t {
    int clients = 0;
    int frames = 0;
    std::vector<uint32_t> offset; // [frame * clients + client]: start in bytes
    std::vector<uint16_t> length; // [frame * clients + client]: message length
    std::vector<unsigned char> bytes;

    const unsigned char *Data(int frame, int client) const { return &bytes[offset[frame * clients + client]]; }
    int Length(int frame, int client) const { return length[frame * clients + client]; }
};

// The messages of `frames` server frames to `clients` players. Frames listed
// in `fullFrames` carry full snapshots (every entity in view, every field);
// the others are delta snapshots. The same arguments give the same bytes.
traffic_t MakeTraffic(int clients, int frames, const std::vector<int> &fullFrames, uint32_t seed);

// Sizes and compressibility of a traffic sample, as the demo file holds it
// (8-byte block header, the message, the end-of-message byte).
struct trafficStats_t {
    double meanLength = 0;
    int minLength = 0;
    int maxLength = 0;
    double zlibRatio = 0; // uncompressed / compressed at zlib's default level, per player stream
};
trafficStats_t MeasureTraffic(const traffic_t &traffic);
