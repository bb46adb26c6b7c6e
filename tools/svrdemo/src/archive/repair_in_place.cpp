// repair --in-place: the repaired copy written beside the held demo, checked,
// moved over it, and the metadata file marked to match.
#include "repair_in_place.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <ctime>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "demo.h"
#include "meta_repair.h"
#include "keyframes.h"
#include "metadata.h"
#include "names.h"
#include "timeparse.h"
#include "util.h"

namespace svrdemo {

using namespace detail;

static InPlaceResult result(InPlace o, int rc, const std::string &msg) {
    return {o, rc, msg, ""};
}

// A path that reaches `name` in the directory `dir` through the descriptor,
// whatever the directory's path leads to now.
static std::string via_fd(int fd, const std::string &name = "") {
    return "/proc/self/fd/" + std::to_string(fd) + (name.empty() ? "" : "/" + name);
}

// The repaired copy, written next to the original and checked; removed
// unless it took the original's name.
struct Copy {
    int dir = -1;
    std::string name;
    bool exists = false;
    ~Copy() {
        if (exists)
            ::unlinkat(dir, name.c_str(), 0);
    }
};

// Writes and checks the copy of the held demo (scanned as `r`); empty when
// it is good, else why not.
static std::string write_copy(const HeldFile &h, const ScanResult &r, Copy &copy) {
    copy.dir = h.dir;
    std::random_device rd;
    OpResult w;
    for (int tries = 0; tries < 20; ++tries) {
        copy.name = svrdemo_temp_name(h.name, (static_cast<uint64_t>(rd()) << 32) ^ rd());
        w = repair_file(via_fd(h.fd), via_fd(h.dir, copy.name));
        copy.exists = w.exit_code == kExitOk;
        if (copy.exists || w.message.find("already exists") == std::string::npos)
            break;
    }
    if (!copy.exists)
        return "cannot write the repaired copy: " + w.message.substr(w.message.find(": ") + 2);
    ScanResult c = scan_file(via_fd(h.dir, copy.name));
    if (!is_ok(c) || c.message_blocks != r.message_blocks || c.stream_bytes != r.whole_end + 8 ||
        c.compression != r.compression)
        return "the repaired copy does not check out (" + (is_ok(c) ? "other blocks" : problem(c)) + ")";
    int fd = ::openat(h.dir, copy.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return "cannot open the repaired copy: " + errno_text(errno);
    ::fchmod(fd, h.st.st_mode & 07777);
    if (::fchown(fd, h.st.st_uid, h.st.st_gid) != 0) {
        // Not allowed for another owner; the copy stays the caller's.
    }
    // The original's times: the demo ended then, not now.
    struct timespec times[2] = {h.st.st_atim, h.st.st_mtim};
    bool ok = ::futimens(fd, times) == 0 && ::fsync(fd) == 0;
    ::close(fd);
    return ok ? "" : "cannot finish the repaired copy: " + errno_text(errno);
}

namespace {

// The metadata file beside a held demo, rewritten as "repaired": prepared
// under the recorder's temporary name before the demo is replaced, renamed
// over the file after it. The temporary file goes unless it took the name.
struct MetaUpdate {
    int dir = -1;
    std::string name, temp, shown; // in `dir`; the path to show
    struct stat st = {};
    bool pending = false; // the temporary file holds the new text
    int rc = kExitOk;
    std::string line;
    ~MetaUpdate() {
        if (pending)
            ::unlinkat(dir, temp.c_str(), 0);
    }
    void left_alone(const std::string &why) {
        rc = kExitProblem;
        line = shown + ": " + why + "; left as it is";
    }
};

// The time of the mark a repair leaves in the metadata file (always a
// time a reader accepts).
std::string repair_time(time_t t) {
    const std::string utc = utc_text(static_cast<int64_t>(t));
    return utc == "?" ? "1970-01-01T00:00:00Z" : utc;
}

// Reads the metadata file of the demo held as `h` and, when it says
// "recording", makes the text it gets for the demo `fixed` (and writes it to
// the temporary name unless `dry_run`). Nothing to do leaves `u.line` empty.
void prepare_metadata(const HeldFile &h, const std::string &demo_path, const ScanResult &fixed, time_t now,
                      bool dry_run, MetaUpdate &u) {
    u.dir = h.dir;
    u.name = metadata_path(h.name);
    u.temp = "." + u.name + ".tmp";
    u.shown = metadata_path(demo_path);
    std::string text;
    MetaRead m = read_metadata_at(h.dir, u.name, false, &text, &u.st);
    if (m.status == MetaStatus::Missing)
        return;
    if (m.status != MetaStatus::Ok)
        return u.left_alone(m.error);
    if (m.meta.state != "recording")
        return; // ended as the recorder says (a failed write keeps its record)
    std::string out, why;
    if (!repaired_metadata(text, fixed, repair_time(now), "svrdemo " SVR_VERSION, out, why))
        return u.left_alone("not marked repaired: " + why);
    if (dry_run) {
        u.line = u.shown + ": would be marked repaired";
        return;
    }
    // A temporary file of that name is what a crash of the recorder left:
    // no recorder writes this demo's metadata while the demo is held.
    ::unlinkat(h.dir, u.temp.c_str(), 0);
    int fd = ::openat(h.dir, u.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return u.left_alone("cannot create " + u.temp + ": " + errno_text(errno));
    u.pending = true;
    ::fchmod(fd, u.st.st_mode & 07777);
    if (::fchown(fd, u.st.st_uid, u.st.st_gid) != 0) {
        // Not allowed for another owner; the file becomes the caller's.
    }
    bool ok = write_all(fd, reinterpret_cast<const uint8_t *>(out.data()), out.size()) && ::fsync(fd) == 0;
    int err = errno;
    ok = ::close(fd) == 0 && ok;
    if (!ok)
        return u.left_alone("cannot write " + u.temp + ": " + errno_text(err));
    u.line = u.shown + fmt(": marked repaired: %" PRIu64 " message blocks, %" PRIu64 " stream bytes",
                           fixed.message_blocks, fixed.stream_bytes);
}

// Renames the prepared file over the metadata file, unless that changed
// since it was read.
void commit_metadata(MetaUpdate &u) {
    if (!u.pending)
        return;
    struct stat now;
    if (::fstatat(u.dir, u.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_ino != u.st.st_ino ||
        now.st_dev != u.st.st_dev || now.st_size != u.st.st_size || now.st_mtim.tv_sec != u.st.st_mtim.tv_sec ||
        now.st_mtim.tv_nsec != u.st.st_mtim.tv_nsec)
        return u.left_alone("changed while the demo was repaired");
    if (::renameat(u.dir, u.temp.c_str(), u.dir, u.name.c_str()) != 0)
        return u.left_alone("cannot replace it: " + errno_text(errno));
    u.pending = false;
    ::fsync(u.dir);
}

InPlaceResult with_metadata(InPlaceResult r, const MetaUpdate &u) {
    r.meta = u.line;
    r.exit_code = std::max(r.exit_code, u.rc);
    return r;
}

} // namespace

InPlaceResult repair_in_place(const DemoPath &d, int64_t min_age, bool dry_run, time_t now) {
    const std::string &path = d.path;
    HeldFile h;
    std::string why;
    switch (hold_file(d, h, why)) {
    case Hold::Held: break;
    case Hold::Locked:
        return result(InPlace::LeftAlone, kExitOk, path + ": locked: a recorder is writing it; left alone");
    case Hold::Failed: return result(InPlace::Failed, kExitUsage, path + ": " + why);
    }
    ScanResult r = scan_file(via_fd(h.fd));
    switch (r.state) {
    case State::Complete:
        if (is_ok(r)) {
            // Repaired before its metadata could be marked (or by an older
            // svrdemo): the metadata file alone is brought up to date.
            MetaUpdate u;
            if (now - h.st.st_mtime >= min_age) {
                prepare_metadata(h, path, r, now, dry_run, u);
                commit_metadata(u);
            }
            return with_metadata(result(InPlace::Complete, kExitOk, ""), u);
        }
        return result(InPlace::LeftAlone, kExitProblem,
                      path + ": " + problem(r) + "; not a cut-short demo, left alone");
    case State::CutShort: break;
    case State::IoError: return result(InPlace::Failed, kExitUsage, path + ": " + r.error);
    default: return result(InPlace::LeftAlone, kExitProblem, path + ": " + r.error + "; left alone");
    }
    if (now - h.st.st_mtime < min_age)
        return result(InPlace::LeftAlone, kExitOk,
                      path + ": modified within --min-age: may still be recorded; left alone");
    if (!r.has_gamestate)
        return result(InPlace::LeftAlone, kExitProblem,
                      path + ": " + cut_text(r) + "; no whole game-state block, so it cannot be repaired");
    const std::string what = fmt("%" PRIu64 " message blocks and the end marker", r.message_blocks);
    // The demo it becomes: the same whole blocks, then the end marker.
    ScanResult fixed = r;
    fixed.state = State::Complete;
    fixed.stream_bytes = r.whole_end + 8;
    MetaUpdate u;
    if (dry_run) {
        prepare_metadata(h, path, fixed, now, true, u);
        return with_metadata(
            result(InPlace::WouldRepair, kExitOk, path + ": would repair: " + cut_text(r) + "; keeps " + what), u);
    }
    Copy copy;
    std::string bad = write_copy(h, r, copy);
    if (!bad.empty())
        return result(InPlace::Failed, kExitUsage, path + ": " + bad + "; left alone");
    prepare_metadata(h, path, fixed, now, false, u);
    struct stat now_st;
    if (::fstat(h.fd, &now_st) != 0 || now_st.st_size != h.st.st_size || now_st.st_mtim.tv_sec != h.st.st_mtim.tv_sec ||
        now_st.st_mtim.tv_nsec != h.st.st_mtim.tv_nsec || !h.still_there())
        return result(InPlace::LeftAlone, kExitOk, path + ": changed while it was being repaired; left alone");
    if (::renameat(h.dir, copy.name.c_str(), h.dir, h.name.c_str()) != 0)
        return result(InPlace::Failed, kExitUsage,
                      path + ": cannot replace it by its repaired copy: " + errno_text(errno));
    copy.exists = false;
    ::fsync(h.dir);
    commit_metadata(u);
    // The keyframes whose block the repaired demo no longer holds go too.
    std::string keys_error;
    const bool keys_ok = trim_keyframes(path, "", r.whole_end, keys_error);
    return with_metadata(result(InPlace::Repaired, kExitOk,
                                path + ": repaired in place: " + cut_text(r) + "; now " + what +
                                    (keys_ok ? "" : "; its keyframes left as they were: " + keys_error)),
                         u);
}

} // namespace svrdemo
