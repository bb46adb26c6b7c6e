/*
 * Turns a cut-short demo into a complete one under the same name. repair_in_place takes hold of
 * the file, scans it and goes on only if the scan finds it cut short; write_copy then builds a
 * repaired copy in the same directory and checks it, and a rename puts it in the original's place.
 * Scan and copy both read through the descriptors in HeldFile, so they see one file even if its
 * path changes meanwhile. Each return before the rename leaves the original as it was.
 */
#include "repair_in_place.h"

#include <cerrno>
#include <cinttypes>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "demo.h"
#include "names.h"
#include "util.h"

namespace svrdemo {

using namespace detail;

static InPlaceResult result(InPlace o, int rc, const std::string &msg) {
    return {o, rc, msg};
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
    // Set only once repair_file has written the copy, and cleared after the rename, so the
    // destructor cannot unlink a file another program put under this name.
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
        // Only a taken name is worth another try with fresh random bits; other errors end the loop
        // at once.
        if (copy.exists || w.message.find("already exists") == std::string::npos)
            break;
    }
    if (!copy.exists)
        return "cannot write the repaired copy: " + w.message.substr(w.message.find(": ") + 2);
    ScanResult c = scan_file(via_fd(h.dir, copy.name));
    // The copy must hold the original's whole part and 8 bytes more for the end marker: a
    // whole_end of 1000 calls for 1008 stream bytes.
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
    // Times first, then the sync, so data and times are on disk before the caller renames the
    // copy; otherwise a crash could leave the demo's name on an incomplete file.
    bool ok = ::futimens(fd, times) == 0 && ::fsync(fd) == 0;
    ::close(fd);
    return ok ? "" : "cannot finish the repaired copy: " + errno_text(errno);
}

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
        if (is_ok(r))
            return result(InPlace::Complete, kExitOk, "");
        return result(InPlace::LeftAlone, kExitProblem,
                      path + ": " + problem(r) + "; not a cut-short demo, left alone");
    case State::CutShort: break;
    case State::IoError: return result(InPlace::Failed, kExitUsage, path + ": " + r.error);
    default: return result(InPlace::LeftAlone, kExitProblem, path + ": " + r.error + "; left alone");
    }
    // An age of 500 s against a min_age of 600 stops here. Complete demos have already returned
    // above, whatever their age.
    if (now - h.st.st_mtime < min_age)
        return result(InPlace::LeftAlone, kExitOk,
                      path + ": modified within --min-age: may still be recorded; left alone");
    if (!r.has_gamestate)
        return result(InPlace::LeftAlone, kExitProblem,
                      path + ": " + cut_text(r) + "; no whole game-state block, so it cannot be repaired");
    const std::string what = fmt("%" PRIu64 " message blocks and the end marker", r.message_blocks);
    if (dry_run)
        return result(InPlace::WouldRepair, kExitOk, path + ": would repair: " + cut_text(r) + "; keeps " + what);
    // Declared after h and so destroyed before it: the cleanup runs while the held directory still
    // exists.
    Copy copy;
    std::string bad = write_copy(h, r, copy);
    if (!bad.empty())
        return result(InPlace::Failed, kExitUsage, path + ": " + bad + "; left alone");
    struct stat now_st;
    // Writing the copy takes time; had the original grown or been replaced meanwhile, the rename
    // would throw away the newer data.
    if (::fstat(h.fd, &now_st) != 0 || now_st.st_size != h.st.st_size || now_st.st_mtim.tv_sec != h.st.st_mtim.tv_sec ||
        now_st.st_mtim.tv_nsec != h.st.st_mtim.tv_nsec || !h.still_there())
        return result(InPlace::LeftAlone, kExitOk, path + ": changed while it was being repaired; left alone");
    if (::renameat(h.dir, copy.name.c_str(), h.dir, h.name.c_str()) != 0)
        return result(InPlace::Failed, kExitUsage,
                      path + ": cannot replace it by its repaired copy: " + errno_text(errno));
    copy.exists = false;
    ::fsync(h.dir);
    return result(InPlace::Repaired, kExitOk, path + ": repaired in place: " + cut_text(r) + "; now " + what);
}

} // namespace svrdemo
