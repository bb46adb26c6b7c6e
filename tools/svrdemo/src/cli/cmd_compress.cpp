// svrdemo compress: complete plain demos into gzip demos, with a progress bar
// on a terminal and a summary.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <memory>
#include <set>
#include <thread>
#include <ctime>

#include <pthread.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli.h"
#include "compress.h"
#include "names.h"
#include "options.h"
#include "units.h"
#include "util.h"
#include "verbs.h"

namespace svrdemo::cli {

using detail::fmt;

namespace {

// Age after which a temporary file of compress is taken as left behind.
constexpr int64_t kStaleTemp = 3600;

// The bar on stderr: redrawn a few times a second from its own thread;
// lines printed meanwhile first clear it.
class ProgressBar {
  public:
    ProgressBar(size_t files, uint64_t bytes) : files_(files), bytes_(bytes) {
        start_ = std::chrono::steady_clock::now();
        thread_ = std::thread([this] { run(); });
    }
    ~ProgressBar() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
        std::lock_guard<std::mutex> lock(out_);
        clear();
    }
    void add_bytes(uint64_t n) { done_bytes_ += n; }
    void file_done() { ++done_files_; }
    // Prints a line on stdout without mixing it with the bar.
    void line(const std::string &s) {
        std::lock_guard<std::mutex> lock(out_);
        clear();
        std::printf("%s\n", s.c_str());
        std::fflush(stdout);
    }
    void err(const std::string &s) {
        std::lock_guard<std::mutex> lock(out_);
        clear();
        err_line(s);
    }

  private:
    void clear() {
        if (shown_)
            std::fputs("\r\033[K", stderr);
        shown_ = false;
    }
    void draw() {
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        uint64_t done = std::min<uint64_t>(done_bytes_.load(), bytes_);
        double rate = secs > 0 ? static_cast<double>(done) / secs : 0;
        const int width = 24;
        int fill = bytes_ ? static_cast<int>(static_cast<double>(done) * width / static_cast<double>(bytes_)) : 0;
        std::string bar(static_cast<size_t>(fill), '#');
        bar.resize(width, '.');
        std::string left = "?";
        if (rate > 0) {
            uint64_t s = static_cast<uint64_t>(static_cast<double>(bytes_ - done) / rate);
            left = s >= 3600 ? fmt("%" PRIu64 "h%02um", s / 3600, static_cast<unsigned>(s / 60 % 60))
                             : fmt("%um%02us", static_cast<unsigned>(s / 60), static_cast<unsigned>(s % 60));
        }
        std::fprintf(stderr, "\r\033[K[%s] %zu/%zu files, %s of %s, %s/s, %s left", bar.c_str(), done_files_.load(),
                     files_, human_size(done).c_str(), human_size(bytes_).c_str(),
                     human_size(static_cast<uint64_t>(rate)).c_str(), left.c_str());
        shown_ = true;
    }
    void run() {
        // Drawn at once, then four times a second.
        std::unique_lock<std::mutex> lock(mu_);
        while (!stop_) {
            {
                std::lock_guard<std::mutex> o(out_);
                draw();
            }
            cv_.wait_for(lock, std::chrono::milliseconds(250));
        }
    }

    size_t files_;
    uint64_t bytes_;
    std::atomic<uint64_t> done_bytes_{0};
    std::atomic<size_t> done_files_{0};
    std::chrono::steady_clock::time_point start_;
    std::mutex mu_, out_;
    std::condition_variable cv_;
    bool stop_ = false, shown_ = false;
    std::thread thread_;
};

// Temporary files in flight, for the handler of SIGINT, SIGTERM and SIGHUP:
// it removes them and ends the program as the signal would have. The slots
// are plain memory and atomics, which is all a signal handler may touch.
// From before a file is created until its slot is filled, the thread doing
// it blocks those signals and counts itself in g_creating; a handler running
// on another thread waits for that count to drop (and stops new ones with
// g_dying), so no moment leaves a file behind.
constexpr size_t kSlots = 256; // at most one file per job
constexpr int kHandled[] = {SIGINT, SIGTERM, SIGHUP};
struct TempSlot {
    std::atomic<int> state{0}; // 0 free, 1 being filled, 2 holds a name
    int dir = -1;
    char name[256];
};
TempSlot g_slots[kSlots];
std::atomic<int> g_creating{0};
std::atomic<bool> g_dying{false};
thread_local sigset_t t_saved;

sigset_t handled_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kHandled)
        sigaddset(&set, sig);
    return set;
}

void fill_slot(int dir, const std::string &name) {
    if (name.size() >= sizeof g_slots[0].name)
        return; // a run killed now leaves it, as SIGKILL would
    for (TempSlot &s : g_slots) {
        int free_state = 0;
        if (s.state.compare_exchange_strong(free_state, 1)) {
            s.dir = dir;
            std::memcpy(s.name, name.c_str(), name.size() + 1);
            s.state.store(2);
            return;
        }
    }
}

void note_temp(TempEvent e, int dir, const std::string &name) {
    switch (e) {
    case TempEvent::Begin: {
        sigset_t set = handled_set();
        pthread_sigmask(SIG_BLOCK, &set, &t_saved);
        g_creating.fetch_add(1);
        while (g_dying.load()) // the handler is at work: this file is never made
            pause();
        break;
    }
    case TempEvent::Live:
    case TempEvent::Fail:
        if (e == TempEvent::Live)
            fill_slot(dir, name);
        g_creating.fetch_sub(1);
        pthread_sigmask(SIG_SETMASK, &t_saved, nullptr);
        break;
    case TempEvent::Gone:
        for (TempSlot &s : g_slots)
            if (s.state.load() == 2 && s.dir == dir && std::strcmp(s.name, name.c_str()) == 0) {
                s.state.store(0);
                return;
            }
        break;
    }
}

extern "C" void remove_temps_and_die(int sig) {
    g_dying.store(true);
    // A creation under way on another thread ends in a moment with its slot
    // filled (or no file).
    for (int spins = 0; g_creating.load() != 0 && spins < 2000; ++spins) {
        struct timespec ms = {0, 1000000};
        nanosleep(&ms, nullptr);
    }
    for (TempSlot &s : g_slots)
        if (s.state.load() == 2)
            ::unlinkat(s.dir, s.name, 0);
    std::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    std::raise(sig);
    _exit(128 + sig);
}

} // namespace

// A run that was killed leaves its temporary file behind (the demo itself is
// whole under one of its names). Removes those no run can still be writing:
// untouched for an hour.
static void remove_stale_temps(const std::vector<DemoPath> &temps, bool dry_run) {
    const time_t now = std::time(nullptr);
    for (const DemoPath &t : temps) {
        std::string name;
        int dir = open_parent(t, name);
        struct stat st;
        if (dir >= 0 && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            now - st.st_mtime >= kStaleTemp) {
            if (dry_run)
                std::printf("would remove %s: left by an interrupted compress\n", t.path.c_str());
            else if (::unlinkat(dir, name.c_str(), 0) == 0)
                std::printf("removed %s: left by an interrupted compress\n", t.path.c_str());
        }
        if (dir >= 0)
            ::close(dir);
    }
}

// The files to compress, with their sizes.
struct Work {
    std::vector<DemoPath> files;
    std::vector<uint64_t> sizes;
    uint64_t bytes = 0;
    size_t skipped_gzip = 0;
};

static Work select_work(const std::vector<DemoPath> &found) {
    Work w;
    // A file named twice, or also found in a directory given, is done once.
    std::set<std::pair<dev_t, ino_t>> seen;
    for (const DemoPath &d : found) {
        struct stat st;
        if (::lstat(d.path.c_str(), &st) == 0 && !seen.insert({st.st_dev, st.st_ino}).second)
            continue;
        // Below a directory, gzip demos are what compress makes: pass them by.
        if (d.from_dir && d.rel.size() > 3 && d.rel.compare(d.rel.size() - 3, 3, ".gz") == 0) {
            ++w.skipped_gzip;
            continue;
        }
        w.files.push_back(d);
        w.sizes.push_back(file_info(d.path).size);
        w.bytes += w.sizes.back();
    }
    return w;
}

// What the run did, for the summary.
struct Tally {
    size_t compressed = 0, left = 0, failed = 0;
    uint64_t in_bytes = 0, out_bytes = 0;
};

static std::string summary(const Tally &t, const Work &w, bool dry_run, double secs) {
    std::string s;
    if (dry_run) {
        s = fmt("would compress %zu file%s (%s)", t.compressed, t.compressed == 1 ? "" : "s",
                human_size(t.in_bytes).c_str());
    } else {
        s = fmt("compressed %zu file%s: %s -> %s", t.compressed, t.compressed == 1 ? "" : "s",
                human_size(t.in_bytes).c_str(), human_size(t.out_bytes).c_str());
        if (t.in_bytes > 0)
            s += fmt(" (%.1f%%)", 100.0 * static_cast<double>(t.out_bytes) / static_cast<double>(t.in_bytes));
        s += fmt(" in %.1f s", secs);
    }
    s += fmt("; %zu left alone; %zu failed", t.left, t.failed);
    if (w.skipped_gzip)
        s += fmt("; %zu already gzip", w.skipped_gzip);
    return s;
}

// Compresses the work on `jobs` threads, a line for each file (and the bar
// on a terminal); returns the exit status.
static int run_work(const Work &w, const CompressOptions &opts, int jobs, Tally &t) {
    int rc = kExitOk;
    std::unique_ptr<ProgressBar> bar;
    if (!opts.dry_run && isatty(STDERR_FILENO) && !w.files.empty())
        bar.reset(new ProgressBar(w.files.size(), w.bytes));
    auto print = [&](const std::string &s, bool error) {
        if (bar)
            error ? bar->err(s) : bar->line(s);
        else if (error)
            err_line(s);
        else
            std::printf("%s\n", s.c_str());
    };
    compress_files(
        w.files, opts, jobs,
        [&](uint64_t n) {
            if (bar)
                bar->add_bytes(n);
        },
        [&](size_t i, const CompressResult &r) {
            if (bar) {
                // What was not compressed counts as done too, for the bar.
                if (r.outcome != CompressOutcome::Compressed)
                    bar->add_bytes(w.sizes[i]);
                bar->file_done();
            }
            rc = std::max(rc, r.exit_code);
            switch (r.outcome) {
            case CompressOutcome::Compressed:
            case CompressOutcome::WouldCompress:
                ++t.compressed;
                t.in_bytes += r.in_bytes;
                t.out_bytes += r.out_bytes;
                break;
            case CompressOutcome::LeftAlone: ++t.left; break;
            case CompressOutcome::Failed: ++t.failed; break;
            }
            print(r.message, r.outcome == CompressOutcome::Failed);
        });
    return rc;
}

int cmd_compress(const Verb &verb, const std::vector<std::string> &args) {
    CompressOptions opts;
    int jobs = 1;
    bool verbose = false;
    const Options table = {
        valued({"--level"}, "N",
               "gzip level, 1 (fastest) to 9 (smallest); default " + std::to_string(CompressOptions().level),
               [&opts](const std::string &v) {
                   if (v.size() != 1 || v[0] < '1' || v[0] > '9')
                       return std::string("1 (fastest) to 9 (smallest)");
                   opts.level = v[0] - '0';
                   return std::string();
               }),
        valued({"-j", "--jobs"}, "N", "compress N files at a time (1 to 256; default 1)",
               [&jobs](const std::string &v) {
                   char *end = nullptr;
                   long n = std::strtol(v.c_str(), &end, 10);
                   if (v.empty() || *end != '\0' || n < 1 || n > 256)
                       return std::string("a number of jobs from 1 to 256");
                   jobs = static_cast<int>(n);
                   return std::string();
               }),
        flag({"--dry-run", "-n"}, "say what would be compressed, change nothing", opts.dry_run),
        verbose_option(verbose),
    };
    std::vector<std::string> files;
    if (int rc = parse(verb, table, args, files); rc >= 0)
        return rc;
    if (files.empty())
        return usage_error("compress needs at least one FILE or DIR", verb.name);

    int rc = kExitOk;
    const Expansion x = expand_all(files, rc, false, verbose);
    remove_stale_temps(x.temps, opts.dry_run);
    const Work w = select_work(x.demos);
    if (!opts.dry_run) {
        opts.temp_hook = note_temp;
        struct sigaction sa = {};
        sa.sa_handler = remove_temps_and_die;
        sa.sa_mask = handled_set(); // one handler at a time
        for (int sig : kHandled)
            sigaction(sig, &sa, nullptr);
    }
    Tally t;
    auto t0 = std::chrono::steady_clock::now();
    rc = std::max(rc, run_work(w, opts, jobs, t));
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%s\n", summary(t, w, opts.dry_run, secs).c_str());
    return rc;
}

} // namespace svrdemo::cli
