// The traffic generator. A small world is simulated frame by frame: 64
// players running about (positions and velocities snapped to whole units, as
// servers send them; view angles as they come, so their low bits are noise),
// animations and events that change now and then, and movers, items and
// projectiles that change less often. Each player sees the world in an order
// of its own (its distance order, which drifts), and each frame gets a
// delta snapshot in the stand-in host's encoding:
//
//   long lastClientCommand, {byte 5, long sequence, string command} now and then,
//   byte 7, long serverTime, byte deltaNum, {short number, 9-byte mask, changed words},
//   short 0xffff
//
// filled with the changed entities nearest to the player until the
// message reaches the player's view size. The view size of each player
// wanders between 140 and 1400 bytes (a reflected random walk with a little
// jitter: 100 to 1400 bytes, about 770 on average), as a player moving
// between open and closed spaces sees more or fewer of the others. An entity
// that comes into view goes against its zero state, as a new one does.
#include "traffic.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <zlib.h>

#include "records.h"

constexpr int WORLD_ENTITIES = 400;
constexpr int PLAYERS = 64;
constexpr int MIN_LENGTH = 100;
constexpr int MAX_LENGTH = 1400;
// The view size: a mean-reverting random walk (about 250 bytes either side
// of its mean, back to it within some 20 frames).
constexpr float VIEW_MEAN = 790.0f;
constexpr float VIEW_STEP = 135.0f;
constexpr float VIEW_PULL = 0.05f;
constexpr float VIEW_SPREAD = 430.0f; // the starting sizes, spread evenly over +-this
constexpr int MASK_BYTES = (ENTITY_WORDS + 7) / 8;
constexpr int NO_MORE_ENTITIES = 0xffff;

static constexpr int Word(size_t offset) {
    return static_cast<int>(offset / 4);
}
constexpr int W_TYPE = Word(offsetof(entityState_t, eType));
constexpr int W_FLAGS = Word(offsetof(entityState_t, eFlags));
constexpr int W_TRTYPE = Word(offsetof(entityState_t, pos.trType));
constexpr int W_TRTIME = Word(offsetof(entityState_t, pos.trTime));
constexpr int W_TRBASE = Word(offsetof(entityState_t, pos.trBase));
constexpr int W_TRDELTA = Word(offsetof(entityState_t, pos.trDelta));
constexpr int W_APOS = Word(offsetof(entityState_t, apos.trBase));
constexpr int W_ORIGIN = Word(offsetof(entityState_t, origin));
constexpr int W_ANGLES = Word(offsetof(entityState_t, angles));
constexpr int W_GROUND = Word(offsetof(entityState_t, groundEntityNum));
constexpr int W_MODEL = Word(offsetof(entityState_t, modelindex));
constexpr int W_CLIENT = Word(offsetof(entityState_t, clientNum));
constexpr int W_FRAME = Word(offsetof(entityState_t, frame));
constexpr int W_EVENT = Word(offsetof(entityState_t, event));
constexpr int W_EVENTPARM = Word(offsetof(entityState_t, eventParm));
constexpr int W_EVSEQ = Word(offsetof(entityState_t, eventSequence));
constexpr int W_EVENTS = Word(offsetof(entityState_t, events));
constexpr int W_EVPARMS = Word(offsetof(entityState_t, eventParms));
constexpr int W_WEAPON = Word(offsetof(entityState_t, weapon));
constexpr int W_LEGS = Word(offsetof(entityState_t, legsAnim));
constexpr int W_TORSO = Word(offsetof(entityState_t, torsoAnim));
constexpr int W_TEAM = Word(offsetof(entityState_t, teamNum));

// A small, fast, reproducible generator (xorshift32).
struct random_t {
    uint32_t state;
    uint32_t Next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
    int Below(int n) { return static_cast<int>(Next() % static_cast<uint32_t>(n)); }
    bool Chance(double p) { return (Next() & 0xffffff) < p * 0x1000000; }
    float Uniform(float lo, float hi) { return lo + (hi - lo) * static_cast<float>(Next() & 0xffffff) / 16777216.0f; }
};

struct entity_t {
    int words[ENTITY_WORDS];
};

static int Bits(float f) {
    int i;
    std::memcpy(&i, &f, sizeof(i));
    return i;
}

struct world_t {
    entity_t now[WORLD_ENTITIES];
    float position[WORLD_ENTITIES][3];
    float velocity[WORLD_ENTITIES][3];
    float yaw[WORLD_ENTITIES];
    float pitch[WORLD_ENTITIES];
    random_t random;

    void Init(uint32_t seed) {
        random.state = seed | 1;
        std::memset(now, 0, sizeof(now));
        for (int e = 0; e < WORLD_ENTITIES; e++) {
            int *w = now[e].words;
            w[0] = e;
            const bool player = e < PLAYERS;
            w[W_TYPE] = player ? 1 : 2 + random.Below(8);
            w[W_MODEL] = player ? 0 : 1 + random.Below(120);
            w[W_CLIENT] = player ? e : 0;
            w[W_TEAM] = player ? 1 + (e & 1) : 0;
            w[W_WEAPON] = player ? 2 + random.Below(6) : 0;
            w[W_GROUND] = player ? ENTITYNUM_NONE - 1 : ENTITYNUM_NONE;
            w[W_TRTYPE] = player ? 1 : random.Below(3);
            for (int k = 0; k < 3; k++) {
                position[e][k] = random.Uniform(-3000.0f, 3000.0f);
                velocity[e][k] = 0;
            }
            position[e][2] = random.Uniform(-200.0f, 600.0f);
            yaw[e] = random.Uniform(0.0f, 360.0f);
            pitch[e] = 0;
        }
        for (int e = 0; e < WORLD_ENTITIES; e++)
            Place(e);
    }

    void Place(int e) {
        int *w = now[e].words;
        for (int k = 0; k < 3; k++) {
            const float snapped = std::floor(position[e][k]);
            w[W_TRBASE + k] = Bits(snapped);
            if (e >= PLAYERS)
                w[W_ORIGIN + k] = Bits(snapped); // players have only their trajectory
            w[W_TRDELTA + k] = Bits(std::floor(velocity[e][k]));
        }
        w[W_APOS] = Bits(pitch[e]);
        w[W_APOS + 1] = Bits(yaw[e]);
        w[W_ANGLES + 1] = Bits(yaw[e]);
    }

    // One server frame of 50 ms at serverTime.
    void Step(int serverTime) {
        for (int e = 0; e < WORLD_ENTITIES; e++) {
            int *w = now[e].words;
            const bool player = e < PLAYERS;
            // Players move every frame; other entities now and then.
            if (player || random.Chance(e < 200 ? 0.08 : 0.02)) {
                for (int k = 0; k < 2; k++) {
                    velocity[e][k] += random.Uniform(-60.0f, 60.0f);
                    velocity[e][k] = std::max(-320.0f, std::min(320.0f, velocity[e][k]));
                }
                velocity[e][2] = random.Chance(0.05) ? 270.0f : velocity[e][2] * 0.5f;
                for (int k = 0; k < 3; k++)
                    position[e][k] += velocity[e][k] * 0.05f;
                yaw[e] += random.Uniform(-12.0f, 12.0f);
                if (yaw[e] < 0)
                    yaw[e] += 360.0f;
                if (yaw[e] >= 360.0f)
                    yaw[e] -= 360.0f;
                if (player)
                    pitch[e] = std::max(-60.0f, std::min(60.0f, pitch[e] + random.Uniform(-4.0f, 4.0f)));
                w[W_TRTIME] = serverTime;
                Place(e);
            }
            if (player && random.Chance(0.3))
                w[W_LEGS] ^= 1 << random.Below(8);
            if (player && random.Chance(0.2))
                w[W_TORSO] = ((w[W_TORSO] & 0x80) ^ 0x80) | random.Below(40);
            if (player && random.Chance(0.1))
                w[W_FRAME] = random.Below(4);
            if (random.Chance(player ? 0.12 : 0.01)) {
                const int slot = w[W_EVSEQ] & 3;
                w[W_EVSEQ]++;
                w[W_EVENTS + slot] = 1 + random.Below(60);
                w[W_EVPARMS + slot] = random.Below(256);
                w[W_EVENT] = w[W_EVENTS + slot];
                w[W_EVENTPARM] = w[W_EVPARMS + slot];
            }
            if (player && random.Chance(0.02))
                w[W_FLAGS] ^= 1 << random.Below(6);
            if (player && random.Chance(0.005))
                w[W_WEAPON] = 2 + random.Below(6);
        }
    }
};

// One entity against a base: short number, change mask, changed words.
// Returns the bytes written (0 when nothing changed and force is false).
static int DeltaEntity(unsigned char *out, const entity_t *from, const entity_t &to, bool force) {
    static const entity_t zero = {};
    if (from == nullptr)
        from = &zero;
    unsigned char mask[MASK_BYTES] = {};
    int changed = 0;
    for (int i = 1; i < ENTITY_WORDS; i++) {
        if (from->words[i] != to.words[i]) {
            mask[i / 8] |= static_cast<unsigned char>(1u << (i % 8));
            changed++;
        }
    }
    if (changed == 0 && !force)
        return 0;
    int n = 0;
    out[n++] = static_cast<unsigned char>(to.words[0]);
    out[n++] = static_cast<unsigned char>(to.words[0] >> 8);
    std::memcpy(out + n, mask, sizeof(mask));
    n += sizeof(mask);
    for (int i = 1; i < ENTITY_WORDS; i++) {
        if (mask[i / 8] & (1u << (i % 8))) {
            std::memcpy(out + n, &to.words[i], 4);
            n += 4;
        }
    }
    return n;
}

struct writer_t {
    unsigned char *data;
    int size = 0;
    void Byte(int v) { data[size++] = static_cast<unsigned char>(v); }
    void Short(int v) {
        Byte(v);
        Byte(v >> 8);
    }
    void Long(int v) {
        Short(v);
        Short(v >> 16);
    }
    void String(const char *s) {
        const size_t n = std::strlen(s) + 1;
        std::memcpy(data + size, s, n);
        size += static_cast<int>(n);
    }
};

const char *const NAMES[] = {"Alice", "Bob",  "Carol", "Dave",  "Erin", "Frank", "Grace", "Heidi",
                             "Ivan",  "Judy", "Karl",  "Laura", "Mike", "Nadia", "Oscar", "Peggy"};

// A reliable command as servers send them: kill messages, chat, a changed
// configuration string.
static void ServerCommand(random_t &random, int sequence, writer_t &w) {
    char text[160];
    const char *a = NAMES[random.Below(16)], *b = NAMES[random.Below(16)];
    switch (random.Below(4)) {
    case 0:
        std::snprintf(text, sizeof(text), "print \"%s%d was hit by %s%d\n\"", a, random.Below(4), b, random.Below(4));
        break;
    case 1: std::snprintf(text, sizeof(text), "chat \"%s%d: over there, by the depot\"", a, random.Below(4)); break;
    case 2: std::snprintf(text, sizeof(text), "cs %d \"%d\"", 700 + random.Below(40), random.Below(100000)); break;
    default: std::snprintf(text, sizeof(text), "print \"%s%d picked up the case\n\"", a, random.Below(4)); break;
    }
    w.Byte(svc_serverCommand);
    w.Long(sequence);
    w.String(text);
}

traffic_t MakeTraffic(int clients, int frames, const std::vector<int> &fullFrames, uint32_t seed) {
    traffic_t t;
    t.clients = clients;
    t.frames = frames;
    t.offset.resize(static_cast<size_t>(clients) * frames);
    t.length.resize(static_cast<size_t>(clients) * frames);
    t.bytes.reserve(static_cast<size_t>(clients) * frames * 800);

    static world_t world;
    static entity_t previous[WORLD_ENTITIES];
    world.Init(seed);
    random_t random{seed * 2654435761u | 1};

    // Per player: its view order (nearest first), view size, what it saw last.
    std::vector<std::vector<int>> order(clients);
    std::vector<float> view(clients);
    std::vector<std::vector<char>> seen(clients, std::vector<char>(WORLD_ENTITIES, 0));
    std::vector<int> sequence(clients, 0);
    for (int c = 0; c < clients; c++) {
        for (int e = 0; e < WORLD_ENTITIES; e++)
            order[c].push_back(e);
        for (int e = WORLD_ENTITIES - 1; e > 0; e--)
            std::swap(order[c][e], order[c][random.Below(e + 1)]);
    }
    // View sizes start spread over their range as they will be later, so
    // that the average holds from the first frame.
    for (int c = 0; c < clients; c++)
        view[c] = VIEW_MEAN + VIEW_SPREAD * (2.0f * (c + 0.5f) / clients - 1.0f);
    for (int c = clients - 1; c > 0; c--)
        std::swap(view[c], view[random.Below(c + 1)]);

    unsigned char message[MAX_LENGTH + 64];
    unsigned char record[2 + MASK_BYTES + 4 * ENTITY_WORDS];
    struct chosen_t {
        int entity, offset, length;
        bool operator<(const chosen_t &o) const { return entity < o.entity; }
    };
    std::vector<chosen_t> chosen; // records of this message, kept in scratch
    std::vector<unsigned char> scratch;
    for (int f = 0; f < frames; f++) {
        std::memcpy(previous, world.now, sizeof(previous));
        const int serverTime = 50 * (f + 1);
        world.Step(serverTime);
        const bool full = std::find(fullFrames.begin(), fullFrames.end(), f) != fullFrames.end();
        for (int c = 0; c < clients; c++) {
            // The view size wanders about its mean and is drawn back to it;
            // some jitter on top.
            view[c] += random.Uniform(-VIEW_STEP, VIEW_STEP) - VIEW_PULL * (view[c] - VIEW_MEAN);
            int target = full ? MAX_LENGTH : static_cast<int>(view[c] + random.Uniform(-150.0f, 150.0f));
            target = std::max(MIN_LENGTH, std::min(MAX_LENGTH, target));
            // Others come nearer or go further away.
            for (int k = 0; k < 6; k++) {
                const int i = random.Below(WORLD_ENTITIES - 1);
                std::swap(order[c][i], order[c][i + 1]);
            }

            writer_t w{message};
            w.Long(1000 + c); // lastClientCommand
            if (random.Chance(0.04))
                ServerCommand(random, ++sequence[c], w);
            w.Byte(svc_snapshot);
            w.Long(serverTime);
            w.Byte(full ? 0 : 1);

            chosen.clear();
            scratch.clear();
            int size = w.size + 2; // the end marker
            std::vector<char> inView(WORLD_ENTITIES, 0);
            for (int e : order[c]) {
                const entity_t *from = full || !seen[c][e] ? nullptr : &previous[e];
                const int n = DeltaEntity(record, from, world.now[e], full);
                if (n == 0) {
                    inView[e] = 1;
                    continue;
                }
                if (size + n > target) {
                    if (target - size < 24)
                        break; // full enough
                    continue;  // a smaller change further away may fit
                }
                inView[e] = 1;
                chosen.push_back({e, static_cast<int>(scratch.size()), n});
                scratch.insert(scratch.end(), record, record + n);
                size += n;
            }
            // Entities out of view this time are new to the player when they return.
            seen[c] = inView;
            std::sort(chosen.begin(), chosen.end());
            for (const chosen_t &r : chosen) {
                std::memcpy(message + w.size, &scratch[r.offset], r.length);
                w.size += r.length;
            }
            w.Short(NO_MORE_ENTITIES);

            // Short of the minimum (a quiet moment in a small room): padded
            // after the end marker, as the sizes are what matters here.
            while (w.size < MIN_LENGTH)
                w.Byte(random.Below(4));

            t.offset[static_cast<size_t>(f) * clients + c] = static_cast<uint32_t>(t.bytes.size());
            t.length[static_cast<size_t>(f) * clients + c] = static_cast<uint16_t>(w.size);
            t.bytes.insert(t.bytes.end(), message, message + w.size);
        }
    }
    return t;
}

trafficStats_t MeasureTraffic(const traffic_t &traffic) {
    trafficStats_t s;
    s.minLength = MAX_LENGTH + 1;
    double total = 0;
    uLong raw = 0, packed = 0;
    std::vector<unsigned char> stream;
    for (int c = 0; c < traffic.clients; c++) {
        stream.clear();
        for (int f = 0; f < traffic.frames; f++) {
            const int n = traffic.Length(f, c);
            total += n;
            s.minLength = std::min(s.minLength, n);
            s.maxLength = std::max(s.maxLength, n);
            const int sequence = f + 1, length = n + 1;
            const unsigned char *p = reinterpret_cast<const unsigned char *>(&sequence);
            stream.insert(stream.end(), p, p + 4);
            p = reinterpret_cast<const unsigned char *>(&length);
            stream.insert(stream.end(), p, p + 4);
            stream.insert(stream.end(), traffic.Data(f, c), traffic.Data(f, c) + n);
            stream.push_back(svc_EOF);
        }
        uLongf size = compressBound(static_cast<uLong>(stream.size()));
        std::vector<unsigned char> out(size);
        compress2(out.data(), &size, stream.data(), static_cast<uLong>(stream.size()), Z_DEFAULT_COMPRESSION);
        raw += static_cast<uLong>(stream.size());
        packed += size;
    }
    s.meanLength = total / (static_cast<double>(traffic.clients) * traffic.frames);
    s.zlibRatio = static_cast<double>(raw) / static_cast<double>(packed);
    return s;
}
