// compress: complete plain demos into gzip demos next to them, never losing
// one: the gzip file is written under a temporary name, checked against the
// original, and moved into place without replacing anything before the
// original is removed.
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "compress.h"
#include "keyframes.h"
#include "compress_check.h"
#include "names.h"
#include "util.h"

namespace svrdemo {

using namespace detail;

namespace {

// The temporary file, in the demo's directory: removed on every way out
// unless published. The hook hears of it from before it is created until
// it is gone.
struct TempFile {
    int dir = -1; // borrowed
    std::string name, shown;
    int fd = -1;
    const TempHook *hook = nullptr;
    bool exists = false, told = false;
    ~TempFile() {
        if (fd >= 0)
            ::close(fd);
        if (exists)
            ::unlinkat(dir, name.c_str(), 0);
        exists = false;
        gone();
    }
    void tell(TempEvent e) {
        if (hook && *hook)
            (*hook)(e, dir, name);
    }
    // Creates a new file of a free temporary name next to `target` in `in_dir`
    // (shown as `shown_dir`).
    bool create(int in_dir, const std::string &shown_dir, const std::string &target) {
        dir = in_dir;
        std::random_device rd;
        for (int tries = 0; tries < 100 && !exists; ++tries) {
            name = svrdemo_temp_name(target, (static_cast<uint64_t>(rd()) << 32) ^ rd());
            tell(TempEvent::Begin);
            fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            int e = errno;
            exists = told = fd >= 0;
            tell(exists ? TempEvent::Live : TempEvent::Fail);
            errno = e;
            if (e != EEXIST)
                break;
        }
        shown = shown_dir + "/" + name;
        return exists;
    }
    // Published under its final name: no longer ours to remove.
    void published() {
        exists = false;
        gone();
    }
    void gone() {
        if (told)
            tell(TempEvent::Gone);
        told = false;
    }
};

struct Deflater {
    z_stream zs;
    bool live = false;
    Deflater() { std::memset(&zs, 0, sizeof zs); }
    ~Deflater() {
        if (live)
            deflateEnd(&zs);
    }
};

} // namespace

// Moves `from` to `to` in `dir` unless `to` exists; never replaces it.
// renameat2 with RENAME_NOREPLACE does it in one step; where the file system
// lacks it, a hard link (which fails if `to` exists) and the removal of
// `from`.
static int publish(int dir, const std::string &from, const std::string &to) {
    if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP && errno != EPERM)
        return -1;
    if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) != 0)
        return -1;
    ::unlinkat(dir, from.c_str(), 0);
    return 0;
}

static CompressResult left_alone(int exit_code, const std::string &msg) {
    CompressResult r;
    r.outcome = CompressOutcome::LeftAlone;
    r.exit_code = exit_code;
    r.message = msg;
    return r;
}

static CompressResult failed(const std::string &msg) {
    CompressResult r;
    r.outcome = CompressOutcome::Failed;
    r.exit_code = kExitUsage;
    r.message = msg;
    return r;
}

// True (with the result to return in `out`) when the scan of `path` says it
// is not to be compressed.
static bool refuse(const std::string &path, const ScanResult &r, CompressResult &out) {
    if (r.state == State::IoError)
        out = failed(path + ": " + r.error);
    else if (r.compression == Compression::Gzip)
        out = left_alone(kExitOk, path + ": already gzip; left alone");
    else if (r.state == State::CutShort)
        out = left_alone(kExitOk,
                         path + ": not complete (" + problem(r) + "): still being recorded, or cut short; left alone");
    else if (!is_ok(r))
        out = left_alone(kExitProblem, path + ": " + problem(r) + "; left alone");
    else
        return false;
    return true;
}

// A run killed after the gzip file got its name and before the original was
// removed leaves both: finishes its work when they agree.
static CompressResult finish_earlier_run(const std::string &path, const std::string &target, const HeldFile &h,
                                         const std::string &target_name, const CompressOptions &opts) {
    const uint64_t size = static_cast<uint64_t>(h.st.st_size);
    int t = ::openat(h.dir, target_name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    std::string differs = "not readable";
    struct stat ts = {};
    if (t >= 0) {
        differs =
            ::fstat(t, &ts) == 0 && S_ISREG(ts.st_mode) ? check_copy(t, h.fd, size, nullptr) : "not a regular file";
        ::close(t);
    }
    if (!differs.empty())
        return left_alone(kExitProblem, path + ": " + target + " already exists; left alone");
    CompressResult res;
    res.in_bytes = size;
    if (opts.dry_run) {
        res.outcome = CompressOutcome::WouldCompress;
        res.message = path + ": would remove it: " + target + " already holds the same demo";
        return res;
    }
    if (!h.still_there() || ::unlinkat(h.dir, h.name.c_str(), 0) != 0)
        return failed(path + ": cannot remove: " + errno_text(errno));
    ::fsync(h.dir);
    res.outcome = CompressOutcome::Compressed;
    res.out_bytes = static_cast<uint64_t>(ts.st_size);
    res.message = path + ": removed: " + target + " already holds the same demo (an earlier run was interrupted)";
    return res;
}

// Writes the gzip stream of the `size` bytes of `src` to `out`, while a
// checker reads it back. Empty when done, else why not; `changed` when the
// original did not have `size` bytes.
static std::string deflate_into(int src, uint64_t size, int out, const std::string &out_path, int level,
                                const std::function<void(uint64_t)> &progress, uint64_t &written, bool &changed) {
    Deflater df;
    // 16 + MAX_WBITS: the gzip wrapper, as zlib's gz interface writes it.
    if (deflateInit2(&df.zs, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return "cannot start gzip stream";
    df.live = true;
    std::unique_ptr<uint8_t[]> ibuf(new uint8_t[kPiece]), obuf(new uint8_t[kPiece]);
    uint64_t off = 0;
    Checker checker(out, src, size);
    for (;;) {
        ssize_t n = read_full(src, ibuf.get(), kPiece, off);
        if (n < 0)
            return "read error: " + errno_text(errno);
        off += static_cast<uint64_t>(n);
        const bool last = off >= size || n == 0;
        df.zs.next_in = ibuf.get();
        df.zs.avail_in = static_cast<unsigned>(n);
        int ret;
        do {
            df.zs.next_out = obuf.get();
            df.zs.avail_out = kPiece;
            ret = deflate(&df.zs, last ? Z_FINISH : Z_NO_FLUSH);
            if (ret == Z_STREAM_ERROR)
                return "compression failed";
            size_t have = kPiece - df.zs.avail_out;
            if (have > 0 && !write_all(out, obuf.get(), have))
                return "cannot write " + out_path + ": " + errno_text(errno);
            written += have;
            if (have > 0)
                checker.wrote(written);
        } while (df.zs.avail_out == 0 || (last && ret != Z_STREAM_END));
        if (progress && n > 0)
            progress(static_cast<uint64_t>(n));
        if (last)
            break;
    }
    if (off != size) {
        changed = true;
        return "changed while it was being compressed";
    }
    if (::fsync(out) != 0)
        return "cannot write " + out_path + ": " + errno_text(errno);
    std::string bad = checker.result();
    return bad.empty() ? bad : "check of the compressed copy failed: " + bad + "; left alone";
}

// As gzip does: the original's permissions, owner (where allowed) and times
// on the copy, then closes it. The times come last: every write changes them.
static std::string seal(int fd, const std::string &fd_path, const struct stat &st) {
    ::fchmod(fd, st.st_mode & 07777);
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
        // Not allowed for another owner; the file stays the caller's.
    }
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(fd, times) != 0)
        return "cannot set the time of " + fd_path + ": " + errno_text(errno);
    return "";
}

// Holds the demo `d` and judges it by its content; true (with the result to
// return in `out`) when it is not to be compressed.
static bool hold_and_refuse(const DemoPath &d, HeldFile &h, CompressResult &out) {
    const std::string &path = d.path;
    std::string why, name;
    int dir = open_parent(d, name);
    struct stat lst;
    bool link = dir >= 0 && ::fstatat(dir, name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(lst.st_mode);
    if (dir >= 0)
        ::close(dir);
    if (link) {
        out = left_alone(kExitOk, path + ": a symbolic link; left alone (compress the file it points to)");
        return true;
    }
    switch (hold_file(d, h, why)) {
    case Hold::Held: break;
    case Hold::Locked: out = left_alone(kExitOk, path + ": locked: a recorder is writing it; left alone"); return true;
    case Hold::Failed: {
        // What cannot be opened is reported as the scan reports it.
        ScanResult r = scan_headers(path);
        out = failed(path + ": " + (r.state == State::IoError ? r.error : why));
        return true;
    }
    }
    ScanResult r = scan_headers(fd_path(h.fd, path));
    if (refuse(path, r, out))
        return true;
    if (static_cast<uint64_t>(h.st.st_size) != r.stream_bytes) {
        out = left_alone(kExitOk, path + ": changed while it was being read; left alone");
        return true;
    }
    return false;
}

CompressResult compress_file(const DemoPath &d, const CompressOptions &opts,
                             const std::function<void(uint64_t)> &progress) {
    const std::string &path = d.path;
    CompressResult res;
    HeldFile h;
    if (hold_and_refuse(d, h, res))
        return res;
    const std::string target = path + ".gz", target_name = h.name + ".gz";
    const uint64_t size = static_cast<uint64_t>(h.st.st_size);
    struct stat tst;
    if (::fstatat(h.dir, target_name.c_str(), &tst, AT_SYMLINK_NOFOLLOW) == 0)
        return finish_earlier_run(path, target, h, target_name, opts);
    res.in_bytes = size;
    if (opts.dry_run) {
        res.outcome = CompressOutcome::WouldCompress;
        res.message = path + ": would compress to " + target + fmt(" (%" PRIu64 " bytes)", size);
        return res;
    }

    TempFile tmp;
    tmp.hook = &opts.temp_hook;
    if (!tmp.create(h.dir, dir_of(path), target_name))
        return failed(path + ": cannot create a temporary file in " + dir_of(path) + ": " + errno_text(errno));
    uint64_t written = 0;
    bool changed = false;
    std::string bad = deflate_into(h.fd, size, tmp.fd, tmp.shown, opts.level, progress, written, changed);
    if (changed)
        return left_alone(kExitOk, path + ": " + bad + "; left alone");
    if (!bad.empty())
        return failed(path + ": " + bad);
    // Unchanged since it was opened? (A demo that was complete is never
    // written again; this guards against someone else's hand.)
    struct stat st2;
    if (::fstat(h.fd, &st2) != 0 || st2.st_size != h.st.st_size || st2.st_mtim.tv_sec != h.st.st_mtim.tv_sec ||
        st2.st_mtim.tv_nsec != h.st.st_mtim.tv_nsec)
        return left_alone(kExitOk, path + ": changed while it was being compressed; left alone");
    bad = seal(tmp.fd, tmp.shown, h.st);
    int closed = ::close(tmp.fd);
    tmp.fd = -1;
    if (bad.empty() && closed != 0)
        bad = "cannot write " + tmp.shown + ": " + errno_text(errno);
    if (!bad.empty())
        return failed(path + ": " + bad);

    if (publish(h.dir, tmp.name, target_name) != 0) {
        if (errno == EEXIST)
            return left_alone(kExitProblem, path + ": " + target + " already exists; left alone");
        return failed(path + ": cannot move " + tmp.shown + " to " + target + ": " + errno_text(errno));
    }
    tmp.published();
    ::fsync(h.dir); // the new name is on disk before the old one goes
    if (!h.still_there())
        return failed(path + ": compressed to " + target + ", but the original's name now holds another file; left");
    if (::unlinkat(h.dir, h.name.c_str(), 0) != 0)
        return failed(path + ": compressed to " + target + ", but cannot remove the original: " + errno_text(errno));
    ::fsync(h.dir);

    res.outcome = CompressOutcome::Compressed;
    res.out_bytes = written;
    res.message = path + ": compressed to " + target +
                  fmt(" (%" PRIu64 " -> %" PRIu64 " bytes, %.1f%%)", size, written,
                      size ? 100.0 * static_cast<double>(written) / static_cast<double>(size) : 0.0);
    // Its keyframe file becomes a gzip one, as the recorder writes for a gzip demo.
    std::string keys_error;
    if (!gzip_keyframes_at(h.dir, h.name, keys_error))
        res.message += "; its keyframe file stays plain: " + keys_error;
    return res;
}

CompressResult compress_file(const std::string &path, const CompressOptions &opts,
                             const std::function<void(uint64_t)> &progress) {
    return compress_file(named_file(path), opts, progress);
}

void compress_files(const std::vector<DemoPath> &files, const CompressOptions &opts, int jobs,
                    const std::function<void(uint64_t)> &progress,
                    const std::function<void(size_t index, const CompressResult &)> &done) {
    std::atomic<size_t> next{0};
    std::mutex mu;
    auto work = [&]() {
        for (;;) {
            size_t i = next.fetch_add(1);
            if (i >= files.size())
                return;
            CompressResult r = compress_file(files[i], opts, progress);
            std::lock_guard<std::mutex> lock(mu);
            done(i, r);
        }
    };
    if (jobs < 1)
        jobs = 1;
    if (static_cast<size_t>(jobs) > files.size())
        jobs = static_cast<int>(std::max<size_t>(files.size(), 1));
    std::vector<std::thread> threads;
    for (int t = 1; t < jobs; ++t)
        threads.emplace_back(work);
    work();
    for (std::thread &t : threads)
        t.join();
}

} // namespace svrdemo
