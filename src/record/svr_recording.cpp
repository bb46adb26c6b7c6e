// Starting and stopping one client's recording: the free-name search, the
// demo directory, the exclusive open with 32768-byte buffering, and the
// game-state block that every demo file begins with.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "record.h"

constexpr int MAX_DEMO_ORDER = 1000; // orders 0 .. 999 are tried

// Gives up a file just created that could not be handed to stdio or zlib:
// it is closed and removed, as nothing was written into it.
static void DiscardCreated(int fd, const char *path) {
    const int error = errno;
    unlink(path);
    close(fd);
    errno = error;
}

int SVR_BuildGameState(msg_t *msg, client_t *client, int slot) {
    entityState_t nullState;
    memset(&nullState, 0, sizeof(nullState));

    MSG_WriteLong(msg, client->lastClientCommand);
    MSG_WriteByte(msg, svc_gamestate);
    MSG_WriteLong(msg, client->reliableSequence);

    for (int i = 0; i < MAX_CONFIGSTRINGS; i++) {
        const char *text = sv->configstrings[i];
        if (!text[0])
            continue;
        MSG_WriteByte(msg, svc_configstring);
        MSG_WriteShort(msg, i);
        MSG_WriteBigString(msg, text);
    }

    for (int i = 0; i < MAX_GENTITIES; i++) {
        entityState_t *baseline = &sv->svEntities[i].baseline;
        if (!baseline->number)
            continue;
        MSG_WriteByte(msg, svc_baseline);
        MSG_WriteDeltaEntity(msg, &nullState, baseline, qtrue);
    }

    MSG_WriteByte(msg, svc_EOF);
    MSG_WriteLong(msg, slot);
    MSG_WriteLong(msg, sv->checksumFeed);
    MSG_WriteByte(msg, svc_EOF);
    return client->reliableSequence - 1;
}

static void WriteGameState(record_t *record, client_t *client) {
    unsigned char buffer[DEMO_BUFFER_SIZE];
    msg_t msg;
    MSG_Init(&msg, buffer, sizeof(buffer));
    const int sequence = SVR_BuildGameState(&msg, client, GetClientNumber(record));
    SVR_KeyframesStart(record, msg.data, msg.cursize);
    SVR_WriteGameStateBlock(record, sequence, msg.data, msg.cursize);
}

// The demo directory, held open by a start of many (`record all`, the
// automatic start of every player: 64 starts in one frame), so that their
// name checks and opens look up the demo's name in it rather than walking
// the whole path three times a start. It is held only for those starts:
// held longer, a directory removed meanwhile would be released (its blocks
// freed) by the recorder's own close, inside a frame.
static int heldDemoDir = -1;
static bool holdingDemoDir;
static off_t heldDemoDirSize; // st_size of the held directory

// The names in the held directory, read once by a start of many after its
// first starts: a name that is not there costs the file system a lookup of
// some 5 us, two for each start (the other form and the metadata file),
// where the listing of a directory of a few hundred names costs less than
// ten. Only whether a name may be there is kept (a hash); one that may be is
// looked up, so the answer is the file system's. Names the starts create
// are added. A directory of more than LISTED_MAX names (or of more than
// LISTED_DIRECTORY_BYTES) is not listed: its names are looked up each.
constexpr int LISTED_SLOTS = 2048;              // a power of two
constexpr int LISTED_MAX = LISTED_SLOTS / 2;    // names a listing holds at most
constexpr off_t LISTED_DIRECTORY_BYTES = 65536; // some 1000 names of demos
constexpr int LOOKUPS_BEFORE_LISTING = 16;      // a start of a few players looks its names up
static uint64_t listedNames[LISTED_SLOTS];      // hashes; 0: empty
static int listedCount;
static bool listed;         // listedNames holds the held directory's names
static int lookupsInStarts; // names looked up since SVR_BeginStarts

static uint64_t NameHash(const char *name) {
    uint64_t hash = 14695981039346656037ull; // FNV-1a
    for (const char *c = name; *c != '\0'; c++)
        hash = (hash ^ static_cast<unsigned char>(*c)) * 1099511628211ull;
    return hash | 1; // never 0, the empty slot
}

static bool ListName(const char *name) {
    if (listedCount >= LISTED_MAX)
        return false;
    const uint64_t hash = NameHash(name);
    for (unsigned i = static_cast<unsigned>(hash);; i++) {
        uint64_t &slot = listedNames[i % LISTED_SLOTS];
        if (slot == hash)
            return true;
        if (slot == 0) {
            slot = hash;
            listedCount++;
            return true;
        }
    }
}

// The name may be in the listing (false: it was not there when listed, and
// no start has created it since).
static bool MayBeListed(const char *name) {
    const uint64_t hash = NameHash(name);
    for (unsigned i = static_cast<unsigned>(hash);; i++) {
        const uint64_t slot = listedNames[i % LISTED_SLOTS];
        if (slot == hash)
            return true;
        if (slot == 0)
            return false;
    }
}

// Reads the held directory's names; `listed` says whether it could.
static void ListDemoDirectory(void) {
    listed = false;
    if (heldDemoDir < 0 || heldDemoDirSize > LISTED_DIRECTORY_BYTES || lseek(heldDemoDir, 0, SEEK_SET) != 0)
        return;
    memset(listedNames, 0, sizeof(listedNames));
    listedCount = 0;
    alignas(8) char buffer[8192];
    for (;;) {
        const ssize_t got = getdents64(heldDemoDir, buffer, sizeof(buffer));
        if (got < 0)
            return;
        if (got == 0)
            break;
        for (ssize_t at = 0; at < got;) {
            const struct dirent64 *entry = reinterpret_cast<const struct dirent64 *>(buffer + at);
            at += entry->d_reclen;
            if (!ListName(entry->d_name))
                return; // too many: looked up each
        }
    }
    listed = true;
}

// The held demo directory, or -1 (whole paths are used).
static int DemoDirectory(void) {
    return heldDemoDir;
}

// Holds the demo directory at svr.demoPath, if it is there.
static void HoldDemoDirectory(void) {
    struct stat status, held;
    if (stat(svr.demoPath, &status) != 0 || !S_ISDIR(status.st_mode))
        return;
    const int fd = open(svr.demoPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The very directory just looked at, not one put there in between.
    if (fd >= 0 && fstat(fd, &held) == 0 && held.st_dev == status.st_dev && held.st_ino == status.st_ino) {
        heldDemoDir = fd;
        heldDemoDirSize = held.st_size;
    } else if (fd >= 0) {
        close(fd);
    }
}

void SVR_BeginStarts(void) {
    SVR_EndStarts();
    holdingDemoDir = true;
    HoldDemoDirectory();
}

void SVR_EndStarts(void) {
    if (heldDemoDir >= 0)
        close(heldDemoDir);
    heldDemoDir = -1;
    holdingDemoDir = false;
    listed = false;
    lookupsInStarts = 0;
}

// The demo directory was made by a start: the starts after it hold it.
static void DemoDirectoryMade(void) {
    if (holdingDemoDir && heldDemoDir < 0)
        HoldDemoDirectory();
}

// A demo path's name within the demo directory, for the held directory.
static const char *InDemoDirectory(const char *path) {
    return path + strlen(svr.demoPath);
}

// Opens the demo file with exclusive creation, so that an existing file is
// never truncated, with an advisory lock that tells other programs (svrdemo)
// the file is being recorded, and sets its buffering. The lock is taken
// without waiting: a file system that refuses it costs only the lock. The
// descriptor is not inherited by programs the server starts, so the lock
// ends with the server. On success the record holds the file; on failure
// the record is unchanged and errno tells why.
static qboolean OpenDemoFile(record_t *record, const char *path, qboolean compressed) {
    const int directory = DemoDirectory();
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
    const int fd = directory >= 0 ? openat(directory, InDemoDirectory(path), flags, 0666) : open(path, flags, 0666);
    if (fd < 0)
        return qfalse;
    if (listed && !ListName(InDemoDirectory(path)))
        listed = false; // the listing is full: looked up from now on
    flock(fd, LOCK_EX | LOCK_NB);
    if (!SVR_Open(record, fd, compressed)) {
        DiscardCreated(fd, path);
        return qfalse;
    }
    return qtrue;
}

// The directory that holds the file is missing or is no directory: the
// failures that mean the directory cannot be used as it stands.
static qboolean DirectoryUnusable(int error) {
    return static_cast<qboolean>(error == ENOENT || error == ENOTDIR);
}

// Something of the name exists (a symbolic link counts, whatever it points to).
static qboolean Exists(const char *path) {
    struct stat status;
    const int directory = DemoDirectory();
    if (directory < 0)
        return static_cast<qboolean>(lstat(path, &status) == 0);
    const char *name = InDemoDirectory(path);
    if (!listed && ++lookupsInStarts == LOOKUPS_BEFORE_LISTING)
        ListDemoDirectory();
    if (listed && strchr(name, '/') == nullptr && !MayBeListed(name))
        return qfalse;
    return static_cast<qboolean>(fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) == 0);
}

// A demo name is taken when the demo exists plain or compressed, or its
// metadata file does: a later demo of the same name must not take over the
// metadata of one that svrdemo compressed, nor sit beside its other form.
// The path given is the one about to be created (its own existence is the
// exclusive open's test); a failure other than "nothing there" counts as
// free, so that the open says what is wrong.
static qboolean NameTaken(const char *path) {
    char other[MAX_PATH_TEXT + 8];
    size_t length = strlen(path);
    const qboolean compressed = static_cast<qboolean>(length >= 3 && strcmp(path + length - 3, ".gz") == 0);
    if (compressed)
        length -= 3;
    // The metadata file first: a name taken by an earlier demo has one (a
    // name repeats within a game), so one look finds it.
    snprintf(other, sizeof(other), "%.*s.json", static_cast<int>(length), path);
    if (Exists(other))
        return qtrue;
    snprintf(other, sizeof(other), "%.*s%s", static_cast<int>(length), path, compressed ? "" : ".gz");
    return Exists(other);
}

// Creates the demo file of `path` when the name is free: true when it is
// open; false with errno EEXIST when the name is taken, else the open's errno.
static qboolean OpenIfFree(record_t *record, const char *path, qboolean compressed) {
    if (NameTaken(path)) {
        errno = EEXIST;
        return qfalse;
    }
    return OpenDemoFile(record, path, compressed);
}

void SVR_Record(client_t *client, recordStart_t start) {
    if (!ClientIsRecordable(client) || !GameIsRunning(gamestate->integer))
        return;
    record_t *record = GetRecord(client);
    if (record->recording)
        return;

    if (!svr.demoPathComplete) {
        Com_Printf("Not recording: the demo directory does not fit into 255 characters.\n");
        return;
    }

    char path[MAX_PATH_TEXT];
    char directory[MAX_PATH_TEXT];
    // The setting is read once a start: the name and the file agree.
    const qboolean compressed = SVR_CompressDemos();
    int order = 0;
    for (;;) {
        if (order >= MAX_DEMO_ORDER) {
            Com_Printf("Could not find a non-existent demo file %s\n", record->filename);
            return;
        }

        memset(path, 0, sizeof(path));
        if (!SVR_DemoName(record, order++, compressed))
            return;
        if (!SVR_SCatF(path, sizeof(path), "%s", svr.demoPath))
            return;
        if (!SVR_SCatF(path, sizeof(path), "%s", record->filename))
            return;

        // The exclusive open is the test for a free name: no file is ever
        // truncated, and a name taken (also since an earlier attempt) makes
        // the search go on. Only a directory that cannot hold the file makes
        // it create one; if it still cannot, the failure names the path.
        if (OpenIfFree(record, path, compressed))
            break;
        if (errno == EEXIST)
            continue;
        if (DirectoryUnusable(errno)) {
            // The directory that holds the file: the path up to its last '/'.
            // A name that exists there already (a plain file, say) is taken
            // to be the directory, and the open that follows says it failed.
            memcpy(directory, path, sizeof(directory));
            char *slash = strrchr(directory, '/');
            if (slash)
                *slash = '\0';
            if (mkdir(directory, 0700) != 0 && errno != EEXIST) {
                Com_Printf("Failed to create %s: %s\n", path, strerror(errno));
                return;
            }
            DemoDirectoryMade();
            if (OpenIfFree(record, path, compressed))
                break;
            if (errno == EEXIST)
                continue;
        }
        Com_Printf("Could not open demo file: %s\n", record->filename);
        return;
    }

    record->recording = qtrue;
    record->waiting = qtrue;
    record->catchingUp = qfalse;
    // A start from the console begins at the oldest keyframe of the
    // player's buffer, when there is one.
    record->prerecordMs = start == START_EARLIER ? SVR_PrerecordEarlierMs(record) : 0;
    if (!svr_noPrint->integer && record->prerecordMs > 0)
        Com_Printf("Recording to %s (from %d s earlier)\n", record->filename, (record->prerecordMs + 500) / 1000);
    else if (!svr_noPrint->integer)
        Com_Printf("Recording to %s\n", record->filename);

    SVR_MetadataStart(record, client);
    if (record->prerecordMs > 0)
        SVR_WritePrerecorded(record);
    else
        WriteGameState(record, client);
}

// Writes the end marker and closes the file; false when a failure of the
// storage to take the last of the data was said instead.
static qboolean EndRecording(record_t *record) {
    SVR_WriteEndMarker(record);
    return SVR_Close(record, CLOSE_FINISH);
}

void SVR_StopRecord(client_t *client) {
    if (client == nullptr)
        return;
    record_t *record = GetRecord(client);
    if (record)
        SVR_StopRecording(record);
}

void SVR_StopRecording(record_t *record) {
    if (!record->recording)
        return;
    SVR_PrerecordFinish(record); // a demo from the buffer holds all of it

    // A failure to store the last of the data is said instead of the stop.
    if (!EndRecording(record))
        return;

    if (!svr_noPrint->integer)
        Com_Printf("Stopped demo %s\n", record->filename);
    SVR_MetadataEnd(record);
}

// The process that registered the finish at exit: a child the server forks
// shares the demo files' descriptors and must never finish them.
static pid_t exitOwner;

// In a child the server forks: the child's copies of the plain demos'
// stdio buffers are dropped, and no record of it records. Its exit() (or
// any flush of its streams) would otherwise write the buffered bytes a
// second time into the files it shares with the server.
static void ForgetRecordingsInChild(void) {
    for (record_t &record : records) {
        SVR_DropInChild(&record);
        record.recording = qfalse;
        record.buffering = qfalse;
    }
}

void SVR_RegisterFinishAtExit(void) {
    if (exitOwner != 0)
        return;
    if (atexit(SVR_FinishAtExit) == 0)
        exitOwner = getpid();
    pthread_atfork(nullptr, nullptr, ForgetRecordingsInChild);
}

void SVR_FinishAtExit(void) {
    if (svr.finishedAtExit || (exitOwner != 0 && getpid() != exitOwner))
        return;
    svr.finishedAtExit = qtrue;
    // Only the recorder's own records and files: the host may be half torn
    // down (an exit from a fatal error or a signal handler), so neither its
    // client array nor its settings are read, and nothing but the failure
    // lines is printed.
    for (record_t &record : records) {
        if (SVR_WriterIsUsing(&record)) {
            // The exit interrupted a write into this file, or its close (a
            // stop, which cleared `recording` first): the file is left as it
            // is, cut short, for the kernel to close; its metadata says so.
            record.recording = qfalse;
            Com_Printf("Failed to finish %s: the server exited during a write, the demo may be cut short.\n",
                       record.filename);
            SVR_MetadataFailed(&record, "the server exited during a write");
            continue;
        }
        if (!record.recording)
            continue;
        SVR_PrerecordFinish(&record);
        // A recording that has not yet written its game-state block has
        // nothing to keep: its empty file goes with the close.
        if (record.written == 0) {
            SVR_Close(&record);
            continue;
        }
        // The end of a recording at exit (the reason "exit" of its metadata).
        SVR_EndReason(&record, END_EXIT);
        if (EndRecording(&record))
            SVR_MetadataEnd(&record);
    }
    SVR_MetadataFlushAll();
}
