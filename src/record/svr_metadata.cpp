// The metadata file beside each demo: who it shows, where and when, how it
// ended, the names the player used and the marks set during the recording,
// as one JSON object in "<demo name without .gz>.json".
//
// Written after the start, when a stored name or a mark is added and after
// the end, each at the next frame (a few files a frame, so a frame that
// starts or stops many recordings writes none of them); at once after a
// write failure, before the slot's record is reused, at game shutdown and at
// process exit. Every write goes to a
// temporary name in the same directory and is renamed over the final name,
// so that name never holds a half-written file. There is no fsync: the file
// reaches the kernel as the demo's data does, which is what survives the end
// of the process; syncing 64 files at a frame would cost the server far more
// than the rest of the start.
//
// Texts from the server and the clients are hostile: each byte outside the
// printable ASCII range, and '"' and '\', is escaped, so the file is valid
// JSON for any bytes and a reader recovers them exactly.
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cassert>

#include "record.h"

#ifndef SVR_VERSION
#error "SVR_VERSION is set by the build from the project version"
#endif

constexpr int META_FORMAT_VERSION = 1;
constexpr int MAX_META_NAMES = 32;
constexpr int MAX_META_MARKS = 64;
constexpr int NAME_SIZE = PLAYER_NAME_SIZE; // client_t.name
constexpr int GUID_SIZE = 65;               // at most 64 bytes of cl_guid
constexpr int MAP_SIZE = 64;                // at most 63 bytes of the map name
constexpr int GAME_SIZE = 64;               // at most 63 bytes of the game directory
constexpr int SERVER_SIZE = 64;             // at most 63 bytes of the server's identity
constexpr int ERROR_SIZE = 128;             // the storage's reason of a write failure
constexpr int TIME_TEXT_SIZE = 32;          // "2026-12-21T07:30:12+01:00"
static_assert(MARK_TEXT_SIZE == 128, "mark texts hold at most 127 bytes");

struct metaName_t {
    char name[NAME_SIZE];
    int serverTime;
    int sequence;
};

struct metaKeyframe_t {
    int serverTime;
    int sequence;
};

struct metaMark_t {
    char text[MARK_TEXT_SIZE];
    int serverTime;
    int sequence;
    time_t wall;
};

// One recording's metadata, set up at its start.
struct metadata_t {
    qboolean active; // the recording keeps a metadata file (svr_metadata non-zero at its start)
    int slot;
    char directory[MAX_PATH_TEXT]; // the demo directory at the start, where the file goes
    qboolean withAddress;          // svr_metadata was "2": the client's address is written
    qboolean ended;                // the end has been written; nothing more is
    qboolean dirty;                // a name or mark waits for the next frame's rewrite
    qboolean failed;               // ended by a write failure; `error` holds the reason
    svrEndReason_t reason;         // what the next stop gives as its reason
    char error[ERROR_SIZE];
    char current[NAME_SIZE]; // the name as last seen, to notice a change
    char guid[GUID_SIZE];
    char map[MAP_SIZE];
    char game[GAME_SIZE];
    char server[SERVER_SIZE];
    unsigned char ip[4];
    time_t startWall;
    time_t endWall;
    int startTime;
    int endTime;
    // The demo's figures as last taken from its record (at each write while
    // it runs, and at its end), so that a rewrite still pending when the
    // slot records again is the old recording's.
    char file[MAX_PATH_TEXT];
    qboolean compressed;
    uint32_t blocks;
    int firstSequence;
    int lastSequence;
    uint64_t written;
    int prerecordMs;
    int nameCount;
    int namesDropped;
    int markCount;
    int marksDropped;
    int reportsIgnored; // players' reports of this client beyond the limits
    int keyframeCount;  // keyframes listed (svr_keyframes)
    int keyframesDropped;
    // Above: cleared at each start. The entries are used up to their
    // counts, so their pages are touched only as names, marks and keyframes
    // come.
    metaName_t names[MAX_META_NAMES];
    metaMark_t marks[MAX_META_MARKS];
    metaKeyframe_t keyframes[MAX_LISTED_KEYFRAMES];
};

// Two for each slot, side by side: its recording's, and its previous one's
// while that one's last rewrite waits for a frame (a start after a stop
// writes none). The slot's record says which is which (record_t::meta).
static metadata_t metaPool[MAX_RECORDS][2];

static void ClearEntry(metadata_t *meta) {
    memset(meta, 0, offsetof(metadata_t, names));
}

// The slot's running recording's metadata, and its previous one's.
static metadata_t *RunningMeta(int slot) {
    assert(slot >= 0 && slot < MAX_RECORDS);
    return &metaPool[slot][records[slot].meta.previous ^ 1];
}
static metadata_t *PreviousMeta(int slot) {
    assert(slot >= 0 && slot < MAX_RECORDS);
    return &metaPool[slot][records[slot].meta.previous];
}
// Server time of the last frame: the recorder's clock between frames.
static int metaClock;
// Files written at one frame at most, and the slot whose turn is next.
constexpr int META_WRITES_PER_FRAME = 4;
static int metaTurn;

// --- the JSON text ----------------------------------------------------------

// The largest file: every text at its bound with every byte escaped (6
// characters), plus the keys and numbers around them.
constexpr size_t ESCAPED = 6;
constexpr size_t ENTRY_SLACK = 160; // keys, punctuation and numbers of one entry
constexpr size_t JSON_BOUND =
    2048 + ESCAPED * (MAX_PATH_TEXT + 2 * NAME_SIZE + GUID_SIZE + MAP_SIZE + GAME_SIZE + SERVER_SIZE) +
    MAX_META_NAMES * (ENTRY_SLACK + 2 * ESCAPED * NAME_SIZE) +
    MAX_META_MARKS * (ENTRY_SLACK + TIME_TEXT_SIZE + ESCAPED * MARK_TEXT_SIZE) + MAX_LISTED_KEYFRAMES * 64;
constexpr size_t JSON_SIZE = 128 * 1024;
static_assert(JSON_BOUND <= JSON_SIZE, "the metadata buffer holds the largest file");

static char json[JSON_SIZE];
static size_t jsonUsed;

static void Put(const char *text, size_t length) {
    assert(jsonUsed + length <= JSON_BOUND); // the bound holds every file
    if (length > JSON_SIZE - jsonUsed)
        length = JSON_SIZE - jsonUsed; // cannot happen within JSON_BOUND; the write then fails
    memcpy(json + jsonUsed, text, length);
    jsonUsed += length;
}

static void PutText(const char *text) {
    Put(text, strlen(text));
}

// A JSON string of `length` bytes, escaped byte for byte.
static void PutString(const char *text, size_t length) {
    static const char hex[] = "0123456789abcdef";
    PutText("\"");
    for (size_t i = 0; i < length; i++) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            const char escaped[2] = {'\\', static_cast<char>(c)};
            Put(escaped, 2);
        } else if (c >= 0x20 && c <= 0x7e) {
            Put(reinterpret_cast<const char *>(&c), 1);
        } else {
            const char escaped[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
            Put(escaped, 6);
        }
    }
    PutText("\"");
}

static void PutCString(const char *text) {
    PutString(text, strlen(text));
}

static void PutNumber(long long value) {
    char text[24];
    snprintf(text, sizeof(text), "%lld", value);
    PutText(text);
}

// `"key": ` after the separator from the previous field.
static void PutKey(const char *key) {
    PutText(",\n  \"");
    PutText(key);
    PutText("\": ");
}

// The offset of local time from UTC at the last conversion, for the exit.
static long knownOffset;
static bool offsetKnown;

// The calendar fields of `wall` shifted by `offset` seconds, by arithmetic
// alone (days to a date in the proleptic Gregorian calendar).
static void BreakDown(time_t wall, long offset, struct tm *parts) {
    const long long t = static_cast<long long>(wall) + offset;
    long long days = t / 86400;
    long long seconds = t % 86400;
    if (seconds < 0) {
        seconds += 86400;
        days--;
    }
    const long long z = days + 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long dayOfEra = z - era * 146097;
    const long long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const long long monthPart = (5 * dayOfYear + 2) / 153;
    const long long month = monthPart < 10 ? monthPart + 3 : monthPart - 9;
    memset(parts, 0, sizeof(*parts));
    parts->tm_year = static_cast<int>(yearOfEra + era * 400 + (month <= 2 ? 1 : 0) - 1900);
    parts->tm_mon = static_cast<int>(month - 1);
    parts->tm_mday = static_cast<int>(dayOfYear - (153 * monthPart + 2) / 5 + 1);
    parts->tm_hour = static_cast<int>(seconds / 3600);
    parts->tm_min = static_cast<int>(seconds / 60 % 60);
    parts->tm_sec = static_cast<int>(seconds % 60);
    parts->tm_gmtoff = offset;
}

// "2026-12-21T06:30:12Z", or with `local` "2026-12-21T07:30:12+01:00"; a
// time the C library cannot convert gives "". At process exit nothing of
// the C library's time zone code is called: the exit may have interrupted
// a conversion that holds its lock (a signal inside localtime_r), and a
// second conversion would wait for it forever. Local time is then UTC
// shifted by the offset of the last conversion.
static void FormatTime(time_t wall, bool local, char *text) {
    struct tm parts;
    text[0] = '\0';
    if (svr.finishedAtExit) {
        BreakDown(wall, local && offsetKnown ? knownOffset : 0, &parts);
    } else {
        if ((local ? localtime_r(&wall, &parts) : gmtime_r(&wall, &parts)) == nullptr)
            return;
        if (local) {
            knownOffset = parts.tm_gmtoff;
            offsetKnown = true;
        }
    }
    const int length = snprintf(text, TIME_TEXT_SIZE, "%04d-%02d-%02dT%02d:%02d:%02d", parts.tm_year + 1900,
                                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    if (length <= 0 || length >= TIME_TEXT_SIZE - 7) {
        text[0] = '\0';
        return;
    }
    if (!local) {
        strcat(text, "Z");
        return;
    }
    long offset = parts.tm_gmtoff;
    const char sign = offset < 0 ? '-' : '+';
    offset = offset < 0 ? -offset : offset;
    snprintf(text + length, TIME_TEXT_SIZE - static_cast<size_t>(length), "%c%02ld:%02ld", sign, offset / 3600,
             offset / 60 % 60);
}

static void PutTime(time_t wall, bool local) {
    char text[TIME_TEXT_SIZE];
    FormatTime(wall, local, text);
    PutCString(text);
}

// {"utc": ..., "local": ..., "server_time": ...}
static void PutMoment(time_t wall, int serverTime) {
    PutText("{\"utc\": ");
    PutTime(wall, false);
    PutText(", \"local\": ");
    PutTime(wall, true);
    PutText(", \"server_time\": ");
    PutNumber(serverTime);
    PutText("}");
}

// A name and its cleaned form, as `"name": ..., "clean_name": ...`.
static void PutNames(const char *name, const char *separator) {
    char clean[NAME_SIZE];
    memcpy(clean, name, sizeof(clean));
    Q_CleanStr(clean);
    PutCString(name);
    PutText(separator);
    PutText("\"clean_name\": ");
    PutCString(clean);
}

static const char *EndReasonText(const metadata_t *meta) {
    if (meta->failed)
        return "write_failure";
    switch (meta->reason) {
    case END_CONSOLE: return "console";
    case END_DISCONNECT: return "disconnect";
    case END_RECONNECT: return "reconnect";
    case END_INTERMISSION: return "intermission";
    case END_SHUTDOWN: return "shutdown";
    case END_EXIT: return "exit";
    }
    return "console";
}

// The whole file into `json`; its length.
static size_t Compose(const metadata_t *meta) {
    const int slot = meta->slot;
    const uint32_t messages = meta->blocks > 0 ? meta->blocks - 1 : 0;
    jsonUsed = 0;

    PutText("{\n  \"format_version\": ");
    PutNumber(META_FORMAT_VERSION);
    PutKey("recorder");
    PutCString("svr " SVR_VERSION);
    PutKey("state");
    PutCString(!meta->ended ? "recording" : meta->failed ? "failed" : "stopped");
    PutKey("end_reason");
    if (meta->ended)
        PutCString(EndReasonText(meta));
    else
        PutText("null");
    PutKey("error");
    if (meta->failed)
        PutCString(meta->error);
    else
        PutText("null");
    PutKey("file");
    PutCString(meta->file);
    PutKey("compression");
    PutCString(meta->compressed ? "gzip" : "plain");
    PutKey("slot");
    PutNumber(slot);
    PutKey("name");
    PutNames(meta->names[0].name, ",\n  ");
    PutKey("guid");
    PutCString(meta->guid);
    if (meta->withAddress) {
        char address[16];
        snprintf(address, sizeof(address), "%d.%d.%d.%d", meta->ip[0], meta->ip[1], meta->ip[2], meta->ip[3]);
        PutKey("ip");
        PutCString(address);
    }
    PutKey("server");
    PutCString(meta->server);
    PutKey("map");
    PutCString(meta->map);
    PutKey("game");
    PutCString(meta->game);
    PutKey("start");
    PutMoment(meta->startWall, meta->startTime);
    PutKey("end");
    if (meta->ended)
        PutMoment(meta->endWall, meta->endTime);
    else
        PutText("null");
    PutKey("first_sequence");
    if (messages > 0)
        PutNumber(meta->firstSequence);
    else
        PutText("null");
    PutKey("last_sequence");
    if (messages > 0)
        PutNumber(meta->lastSequence);
    else
        PutText("null");
    PutKey("message_blocks");
    PutNumber(messages);
    PutKey("stream_bytes");
    PutNumber(static_cast<long long>(meta->written));

    PutKey("names");
    PutText("[");
    for (int i = 0; i < meta->nameCount; i++) {
        const metaName_t *entry = &meta->names[i];
        PutText(i ? ",\n    {\"name\": " : "\n    {\"name\": ");
        PutNames(entry->name, ", ");
        PutText(", \"server_time\": ");
        PutNumber(entry->serverTime);
        PutText(", \"sequence\": ");
        PutNumber(entry->sequence);
        PutText("}");
    }
    PutText(meta->nameCount ? "\n  ]" : "]");
    PutKey("names_dropped");
    PutNumber(meta->namesDropped);

    PutKey("marks");
    PutText("[");
    for (int i = 0; i < meta->markCount; i++) {
        const metaMark_t *mark = &meta->marks[i];
        PutText(i ? ",\n    {\"text\": " : "\n    {\"text\": ");
        PutCString(mark->text);
        PutText(", \"server_time\": ");
        PutNumber(mark->serverTime);
        PutText(", \"sequence\": ");
        PutNumber(mark->sequence);
        PutText(", \"utc\": ");
        PutTime(mark->wall, false);
        PutText("}");
    }
    PutText(meta->markCount ? "\n  ]" : "]");
    PutKey("marks_dropped");
    PutNumber(meta->marksDropped);
    // The keyframes (svr_keyframes), the demo's start first; the side file
    // holds them all.
    if (meta->keyframeCount > 0) {
        PutKey("keyframes");
        PutText("[");
        for (int i = 0; i < meta->keyframeCount; i++) {
            PutText(i ? ", {\"server_time\": " : "{\"server_time\": ");
            PutNumber(meta->keyframes[i].serverTime);
            PutText(", \"sequence\": ");
            PutNumber(meta->keyframes[i].sequence);
            PutText("}");
        }
        PutText("]");
        PutKey("keyframes_dropped");
        PutNumber(meta->keyframesDropped);
    }
    if (meta->prerecordMs > 0) {
        PutKey("prerecord_ms");
        PutNumber(meta->prerecordMs);
    }
    if (meta->reportsIgnored > 0) {
        PutKey("reports_ignored");
        PutNumber(meta->reportsIgnored);
    }
    PutText("\n}\n");
    return jsonUsed;
}

// --- the file ---------------------------------------------------------------

// The file name beside the demo: ".gz" dropped, ".json" added.
static qboolean MetadataName(const metadata_t *meta, char *name, size_t size) {
    size_t length = strlen(meta->file);
    if (length >= 3 && strcmp(meta->file + length - 3, ".gz") == 0)
        length -= 3;
    const int written = snprintf(name, size, "%.*s.json", static_cast<int>(length), meta->file);
    return static_cast<qboolean>(written > 0 && static_cast<size_t>(written) < size);
}

// Writes `size` bytes of `json` to `temporary` and renames it to `path`;
// 0, or the errno of the step that failed (the temporary file then removed).
static int WriteAndRename(const char *temporary, const char *path, size_t size) {
    // A write past the process's file size limit would end the server.
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && size > limit.rlim_cur)
        return EFBIG;
    // Created exclusively, as the demo is: whatever holds the name (a file
    // left by a killed server, a link to another file, a FIFO) is never
    // written into or waited on; it is unlinked, which touches nothing it
    // may point to, and the name is created anew.
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = open(temporary, flags, 0666);
    if (fd < 0 && errno == EEXIST && unlink(temporary) == 0)
        fd = open(temporary, flags, 0666);
    if (fd < 0)
        return errno;
    int error = 0;
    size_t done = 0;
    while (done < size) {
        const ssize_t written = write(fd, json + done, size - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            error = written < 0 ? errno : EIO;
            break;
        }
        done += static_cast<size_t>(written);
    }
    if (close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && rename(temporary, path) != 0)
        error = errno;
    if (error != 0)
        unlink(temporary);
    return error;
}

// The figures of the recording from its record.
static void TakeFigures(metadata_t *meta, const record_t *record) {
    memcpy(meta->file, record->filename, sizeof(meta->file));
    meta->compressed = record->compressed;
    meta->blocks = record->blocks;
    meta->firstSequence = record->firstSequence;
    meta->lastSequence = record->lastSequence;
    meta->written = record->written;
    meta->prerecordMs = record->prerecordMs;
}

// Writes the file as it stands (a recording still running with its
// record's figures of now); a failure prints one line and changes nothing
// else.
static void WriteMetadata(metadata_t *meta) {
    meta->dirty = qfalse;
    if (!meta->ended)
        TakeFigures(meta, &records[meta->slot]);
    char name[MAX_PATH_TEXT + 8];
    char path[2 * MAX_PATH_TEXT + 16];
    char temporary[2 * MAX_PATH_TEXT + 24];
    int error = ENAMETOOLONG;
    if (MetadataName(meta, name, sizeof(name))) {
        const int pathLength = snprintf(path, sizeof(path), "%s%s", meta->directory, name);
        // ".X.dm_84.json.tmp" beside the file (the map in the name may hold a '/').
        const char *slash = strrchr(name, '/');
        const int folder = slash ? static_cast<int>(slash + 1 - name) : 0;
        const int temporaryLength =
            snprintf(temporary, sizeof(temporary), "%s%.*s.%s.tmp", meta->directory, folder, name, name + folder);
        if (pathLength > 0 && static_cast<size_t>(pathLength) < sizeof(path) && temporaryLength > 0 &&
            static_cast<size_t>(temporaryLength) < sizeof(temporary)) {
            const size_t size = Compose(meta);
            error = size < JSON_SIZE ? WriteAndRename(temporary, path, size) : EFBIG;
        }
    } else {
        snprintf(name, sizeof(name), "%s.json", meta->file);
    }
    if (error != 0)
        Com_Printf("Failed to write the metadata file %s: %s\n", name, strerror(error));
}

// --- the recording's life -----------------------------------------------------

static metadata_t *MetaOf(record_t *record) {
    return RunningMeta(GetClientNumber(record));
}

// Copies at most size - 1 bytes of `text`, always terminated.
static void CopyText(char *to, const char *text, size_t size) {
    const size_t length = strnlen(text, size - 1);
    memcpy(to, text, length);
    to[length] = '\0';
}

// The server's identity: svr_server, or when that is empty the host name
// and the port, "HOST-PORT". Bytes of the host name other than letters,
// digits, '.', '-' and '_' become '_', so that the default is always a
// plain folder name; a value the operator set is kept as it is.
static void ServerIdentity(char *to, size_t size) {
    if (svr_server->string[0] != '\0') {
        CopyText(to, svr_server->string, size);
        return;
    }
    char host[SERVER_SIZE] = "";
    if (gethostname(host, sizeof(host) - 1) != 0 || host[0] == '\0')
        strcpy(host, "localhost");
    host[sizeof(host) - 1] = '\0';
    for (char *c = host; *c != '\0'; c++) {
        const bool plain = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
                           *c == '.' || *c == '-' || *c == '_';
        if (!plain)
            *c = '_';
    }
    // The port keeps its place: a long host name is cut instead.
    char port[16];
    snprintf(port, sizeof(port), "-%d", net_port->integer);
    const size_t keep = size - 1 - strlen(port);
    if (strlen(host) > keep)
        host[keep] = '\0';
    snprintf(to, size, "%s%s", host, port);
}

// Stores a name the player uses from now on, or counts it beyond the list.
static void AddName(metadata_t *meta, client_t *client) {
    CopyText(meta->current, client->name, sizeof(meta->current));
    if (meta->nameCount >= MAX_META_NAMES) {
        meta->namesDropped++;
        return;
    }
    metaName_t *entry = &meta->names[meta->nameCount++];
    memcpy(entry->name, meta->current, sizeof(entry->name));
    entry->serverTime = metaClock;
    entry->sequence = client->netchan.outgoingSequence;
    meta->dirty = qtrue;
}

void SVR_MetadataStart(record_t *record, client_t *client) {
    const int slot = GetClientNumber(record);
    metadata_t *meta = MetaOf(record);
    if (meta->active && meta->dirty) {
        // The last recording's rewrite waits for its frame, apart from this
        // one; only a third start before it is written writes it now.
        metadata_t *older = PreviousMeta(slot);
        if (older->active && older->dirty)
            WriteMetadata(older);
        record->meta.previous ^= 1; // the running one becomes the previous one
        meta = older;
    }
    ClearEntry(meta);
    meta->slot = slot;
    const int setting = svr_metadata->integer;
    if (setting == 0)
        return;
    meta->active = qtrue;
    meta->withAddress = static_cast<qboolean>(setting == 2);
    meta->reason = END_CONSOLE;
    CopyText(meta->directory, svr.demoPath, sizeof(meta->directory));
    CopyText(meta->guid, Info_ValueForKey(client->userinfo, "cl_guid"), sizeof(meta->guid));
    CopyText(meta->map, mapname->string, sizeof(meta->map));
    CopyText(meta->game, svr.gameDir, sizeof(meta->game)); // the game directory of the demo's path
    ServerIdentity(meta->server, sizeof(meta->server));
    memcpy(meta->ip, client->netchan.remoteAddress.ip, sizeof(meta->ip));
    // A demo that begins with buffered messages begins that much earlier.
    meta->startWall = time(nullptr) - (record->prerecordMs + 500) / 1000;
    if (!offsetKnown) { // for an exit before the first write
        char text[TIME_TEXT_SIZE];
        FormatTime(meta->startWall, true, text);
    }
    meta->startTime = WrappedDiff(metaClock, record->prerecordMs);
    // A demo that begins with buffered messages shows the names the player
    // had in them, the first at the real start's time and sequence.
    prerecordName_t earlier[MAX_META_NAMES];
    const int count = record->prerecordMs > 0 ? SVR_PrerecordNames(record, earlier, MAX_META_NAMES) : 0;
    for (int i = 0; i < count; i++) {
        metaName_t *entry = &meta->names[meta->nameCount++];
        memcpy(entry->name, earlier[i].name, sizeof(entry->name));
        entry->serverTime = earlier[i].serverTime;
        entry->sequence = earlier[i].sequence;
    }
    if (count > 0) {
        memcpy(meta->current, earlier[count - 1].name, sizeof(meta->current));
        meta->names[0].serverTime = meta->startTime;
        if (strncmp(client->name, meta->current, sizeof(meta->current) - 1) != 0)
            AddName(meta, client); // changed since the last frame
    } else {
        AddName(meta, client);
        meta->names[0].serverTime = meta->startTime;
    }
    TakeFigures(meta, record);
    meta->dirty = qtrue; // written at the next frame: a frame that starts 64 writes none
}

void SVR_EndReason(record_t *record, svrEndReason_t reason) {
    // A recording that has ended keeps its reason while its rewrite waits
    // for a later frame; a later event in the slot is not its end.
    metadata_t *meta = MetaOf(record);
    if (!meta->ended)
        meta->reason = reason;
}

// The end of a recording, once: its time and its last figures; the file is
// rewritten at once or, after a stop, in the frames that follow (a frame
// that stops 64 spreads their rewrites over the next ones).
static void End(record_t *record, metadata_t *meta, bool now) {
    TakeFigures(meta, record);
    meta->ended = qtrue;
    meta->endWall = time(nullptr);
    meta->endTime = metaClock;
    if (now)
        WriteMetadata(meta);
    else
        meta->dirty = qtrue;
}

void SVR_MetadataEnd(record_t *record) {
    metadata_t *meta = MetaOf(record);
    if (meta->active && !meta->ended)
        End(record, meta, false);
}

void SVR_MetadataFlushAll(void) {
    // The older of a slot's two first, so that its own file's last write
    // is its newest.
    for (int slot = 0; slot < MAX_RECORDS; slot++) {
        metadata_t *const pair[2] = {PreviousMeta(slot), RunningMeta(slot)};
        for (metadata_t *meta : pair) {
            if (meta->active && meta->dirty)
                WriteMetadata(meta);
        }
    }
}

void SVR_MetadataFailed(record_t *record, const char *reason) {
    metadata_t *meta = MetaOf(record);
    if (!meta->active || meta->ended)
        return;
    meta->failed = qtrue;
    CopyText(meta->error, reason, sizeof(meta->error));
    End(record, meta, true);
}

void SVR_MetadataRemove(record_t *record) {
    metadata_t *meta = MetaOf(record);
    if (!meta->active || meta->ended)
        return;
    meta->ended = qtrue;
    meta->dirty = qfalse;
    char name[MAX_PATH_TEXT + 8];
    char path[2 * MAX_PATH_TEXT + 16];
    TakeFigures(meta, record);
    if (!MetadataName(meta, name, sizeof(name)))
        return;
    const int length = snprintf(path, sizeof(path), "%s%s", meta->directory, name);
    if (length > 0 && static_cast<size_t>(length) < sizeof(path))
        unlink(path);
}

metaMarkResult_t SVR_MetadataMark(record_t *record, const char *text) {
    metadata_t *meta = MetaOf(record);
    if (!meta->active)
        return MARK_NO_METADATA;
    if (meta->markCount >= MAX_META_MARKS) {
        meta->marksDropped++;
    } else {
        metaMark_t *mark = &meta->marks[meta->markCount++];
        CopyText(mark->text, text, sizeof(mark->text));
        mark->serverTime = metaClock;
        client_t *client = GetClient(record);
        mark->sequence = client ? client->netchan.outgoingSequence : 0;
        mark->wall = time(nullptr);
    }
    meta->dirty = qtrue;
    return MARK_ADDED;
}

void SVR_MetadataKeyframe(record_t *record, int serverTime, int sequence) {
    metadata_t *meta = MetaOf(record);
    if (!meta->active || meta->ended)
        return;
    if (meta->keyframeCount >= MAX_LISTED_KEYFRAMES) {
        meta->keyframesDropped++;
        return;
    }
    meta->keyframes[meta->keyframeCount++] = {serverTime, sequence};
}

void SVR_MetadataReportIgnored(record_t *record) {
    metadata_t *meta = MetaOf(record);
    if (!meta->active || meta->ended)
        return;
    meta->reportsIgnored++;
    meta->dirty = qtrue;
}

void SVR_MetadataFrame(int serverTime) {
    metaClock = serverTime;
    for (int slot = 0; slot < MAX_RECORDS; slot++) {
        metadata_t *meta = RunningMeta(slot);
        if (!records[slot].recording || !meta->active || meta->ended || svs->clients == nullptr)
            continue;
        client_t *client = &svs->clients[slot];
        if (strncmp(client->name, meta->current, sizeof(meta->current) - 1) != 0)
            AddName(meta, client);
    }
    // The pending writes, a few a frame, each slot in its turn (a slot's
    // previous recording before its running one).
    for (int n = 0, written = 0; n < MAX_RECORDS && written < META_WRITES_PER_FRAME; n++) {
        const int slot = metaTurn;
        metaTurn = (metaTurn + 1) % MAX_RECORDS;
        metadata_t *const pair[2] = {PreviousMeta(slot), RunningMeta(slot)};
        for (metadata_t *meta : pair) {
            if (meta->active && meta->dirty) {
                WriteMetadata(meta);
                written++;
            }
        }
    }
}

void SVR_ClearMetadata(void) {
    for (metadata_t(&pair)[2] : metaPool)
        for (metadata_t &meta : pair)
            ClearEntry(&meta);
    metaClock = 0;
    metaTurn = 0;
}
