// svrdemo watch: follows demo folders (inotify) and tells of each demo
// started, marked, finished, cut short or repaired, one line or JSON object
// each, as it happens; --exec runs a command for each, one at a time.
//
// Where each event comes from: "started" is the recorder creating a demo
// file under its own name (copies and compressed forms arrive by rename and
// start nothing); "marked", "repaired" and a write failure's "cut short"
// from the metadata file, which the recorder and repair --in-place only ever
// rename into place whole; "finished" from the metadata's "stopped" after the
// demo was closed (so the marks of its last write come first), or from the
// demo itself when it has no metadata; "cut short" also from a demo closed
// without its end marker by a recorder that no longer holds it (killed). A
// demo a recorder still holds is never reported finished or cut short.
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <dirent.h>
#include <unistd.h>

#include "cli.h"
#include "json.h"
#include "metadata.h"
#include "names.h"
#include "options.h"
#include "util.h"
#include "verbs.h"

namespace svrdemo::cli {

using detail::errno_text;
using detail::escape_bytes;
using detail::fmt;

namespace {

volatile sig_atomic_t stopping = 0;

void on_signal(int) {
    stopping = 1;
}

// How long a closed, complete demo waits for its metadata to say "stopped"
// before it is reported finished anyway.
constexpr double kFinishWait = 3.0;

struct Tracked {
    bool started = false, ended = false, repaired = false;
    size_t marks = 0;
    double closed_at = 0; // closed complete, waiting for the metadata's "stopped"
};

struct Event {
    std::string kind, path, mark, reason;
    std::optional<Metadata> meta;
};

struct Watch {
    bool json = false;
    std::string exec;
    int64_t exec_timeout = 10;
    int fd = -1;
    std::map<int, std::string> dirs;      // watch descriptor -> folder
    std::map<std::string, Tracked> demos; // "FOLDER/X.dm_84" (no .gz) -> what was told
};

double now_seconds() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

std::string utc_now() {
    time_t t = std::time(nullptr);
    struct tm tm;
    char buf[32];
    if (!gmtime_r(&t, &tm) || !std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm))
        return "";
    return buf;
}

bool ends_with(const std::string &s, const char *tail) {
    const size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// "X.dm_84" for "X.dm_84" and "X.dm_84.gz"; empty for other names.
std::string base_of_demo(const std::string &name) {
    if (ends_with(name, ".dm_84"))
        return name;
    if (ends_with(name, ".dm_84.gz"))
        return name.substr(0, name.size() - 3);
    return "";
}

// The demo's path as it is now: the plain or the gzip form, whichever is there.
std::string demo_path(const std::string &base) {
    struct stat st;
    if (::stat(base.c_str(), &st) != 0 && ::stat((base + ".gz").c_str(), &st) == 0)
        return base + ".gz";
    return base;
}

void add_folder(Watch &w, const std::string &dir, bool quiet_existing);

// Sets up what is known of a folder's demos at the start, so that nothing
// that happened before is told.
void learn_existing(Watch &w, const std::string &dir) {
    DIR *d = ::opendir(dir.c_str());
    if (!d)
        return;
    while (struct dirent *e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == ".." || name[0] == '.')
            continue;
        const std::string path = dir + "/" + name;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            add_folder(w, path, true);
            continue;
        }
        std::string base = base_of_demo(name);
        if (base.empty() && is_metadata_name(name))
            base = name.substr(0, name.size() - 5);
        if (base.empty())
            continue;
        Tracked &t = w.demos[dir + "/" + base];
        t.started = true;
        const MetaRead m = read_metadata(dir + "/" + base + ".json");
        if (m.status == MetaStatus::Ok) {
            t.marks = m.meta.marks.size();
            t.ended = m.meta.state != "recording";
            t.repaired = m.meta.state == "repaired";
        }
    }
    ::closedir(d);
}

void add_folder(Watch &w, const std::string &dir, bool quiet_existing) {
    const int wd =
        ::inotify_add_watch(w.fd, dir.c_str(), IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW);
    if (wd < 0) {
        err_line(dir + ": cannot watch: " + errno_text(errno));
        return;
    }
    w.dirs[wd] = dir;
    if (quiet_existing)
        learn_existing(w, dir);
}

// One environment entry of the command's.
void put_env(const char *name, const std::string &value) {
    ::setenv(name, value.c_str(), 1);
}

std::string event_json(const Event &e) {
    Json j;
    j.object().key("event").text(e.kind).key("time").text(utc_now()).key("path").text(e.path);
    const size_t slash = e.path.rfind('/');
    j.key("file").text(slash == std::string::npos ? e.path : e.path.substr(slash + 1));
    if (!e.mark.empty())
        j.key("mark").bytes(e.mark);
    if (!e.reason.empty())
        j.key("reason").text(e.reason);
    if (e.meta) {
        j.key("player").bytes(e.meta->name).key("clean_player").bytes(e.meta->clean_name);
        j.key("guid").bytes(e.meta->guid).key("map").bytes(e.meta->map).key("slot").integer(e.meta->slot);
    }
    j.end();
    return j.str();
}

// Runs the command for one event and waits for it, at most the time limit.
void run_exec(const Watch &w, const Event &e, const std::string &json) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) {
        err_line("--exec: " + errno_text(errno));
        return;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        err_line("--exec: " + errno_text(errno));
        ::close(in[0]);
        ::close(in[1]);
        return;
    }
    if (pid == 0) {
        ::setpgid(0, 0);
        ::dup2(in[0], 0);
        ::dup2(2, 1); // its output goes with ours to the log, apart from the events
        put_env("SVRDEMO_EVENT", e.kind);
        put_env("SVRDEMO_PATH", e.path);
        put_env("SVRDEMO_MARK", e.mark);
        put_env("SVRDEMO_PLAYER", e.meta ? e.meta->clean_name : "");
        put_env("SVRDEMO_GUID", e.meta ? e.meta->guid : "");
        put_env("SVRDEMO_MAP", e.meta ? e.meta->map : "");
        put_env("SVRDEMO_JSON", json);
        ::signal(SIGPIPE, SIG_DFL);
        ::execl("/bin/sh", "sh", "-c", w.exec.c_str(), static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::setpgid(pid, pid);
    ::close(in[0]);
    const std::string body = json + "\n";
    if (!detail::write_all(in[1], reinterpret_cast<const uint8_t *>(body.data()), body.size())) {
        // It did not read its input; its status says the rest.
    }
    ::close(in[1]);
    const double deadline = now_seconds() + static_cast<double>(w.exec_timeout);
    int status = 0;
    for (;;) {
        const pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid)
            break;
        if (got < 0 && errno != EINTR)
            return;
        if (now_seconds() >= deadline) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            err_line(fmt("--exec: stopped after %" PRId64 " s: ", w.exec_timeout) + e.kind + " " + e.path);
            return;
        }
        ::usleep(20000);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        err_line(fmt("--exec: exit status %d: ", WEXITSTATUS(status)) + e.kind + " " + e.path);
    else if (WIFSIGNALED(status))
        err_line(fmt("--exec: ended by signal %d: ", WTERMSIG(status)) + e.kind + " " + e.path);
}

void tell(const Watch &w, const Event &e) {
    const std::string json = event_json(e);
    if (w.json) {
        std::printf("%s\n", json.c_str());
    } else {
        std::string line = e.kind + " " + escape_bytes(e.path);
        if (!e.mark.empty())
            line += ": " + escape_bytes(e.mark);
        if (!e.reason.empty())
            line += ": " + escape_bytes(e.reason);
        std::printf("%s\n", line.c_str());
    }
    std::fflush(stdout);
    if (!w.exec.empty())
        run_exec(w, e, json);
}

// A recorder still holds the demo (its lock is taken).
bool held(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return locked;
}

std::optional<Metadata> meta_of(const std::string &base) {
    const MetaRead m = read_metadata(base + ".json");
    if (m.status == MetaStatus::Ok)
        return m.meta;
    return std::nullopt;
}

void demo_created(Watch &w, const std::string &base, const std::string &path) {
    Tracked &t = w.demos[base];
    if (t.started)
        return;
    t = Tracked();
    t.started = true;
    tell(w, {"started", path, "", "", std::nullopt});
}

void demo_closed(Watch &w, const std::string &base, const std::string &path) {
    Tracked &t = w.demos[base];
    if (t.ended || held(path))
        return;
    const ScanResult scan = scan_headers(path);
    if (scan.state == State::IoError)
        return; // gone (a demo that received nothing is removed)
    const MetaRead m = read_metadata(base + ".json");
    if (scan.state == State::Complete) {
        if (m.status == MetaStatus::Ok && m.meta.state == "recording") {
            t.closed_at = now_seconds(); // the metadata's "stopped" follows
            return;
        }
        if (m.status == MetaStatus::Ok && m.meta.state != "stopped")
            return; // the metadata tells
        t.ended = true;
        tell(w,
             {"finished", path, "", "", m.status == MetaStatus::Ok ? std::optional<Metadata>(m.meta) : std::nullopt});
        return;
    }
    if (scan.state == State::Empty)
        return;
    t.ended = true;
    tell(w, {"cut short", path, "", "closed without its end marker",
             m.status == MetaStatus::Ok ? std::optional<Metadata>(m.meta) : std::nullopt});
}

void metadata_written(Watch &w, const std::string &base) {
    const MetaRead m = read_metadata(base + ".json");
    if (m.status != MetaStatus::Ok)
        return;
    Tracked &t = w.demos[base];
    const std::string path = demo_path(base);
    if (!t.started && m.meta.state == "recording") {
        t.started = true;
        tell(w, {"started", path, "", "", m.meta});
    }
    t.started = true;
    for (; t.marks < m.meta.marks.size(); ++t.marks)
        tell(w, {"marked", path, m.meta.marks[t.marks].text, "", m.meta});
    if (m.meta.state == "stopped" && !t.ended) {
        t.ended = true;
        tell(w, {"finished", path, "", "", m.meta});
    } else if (m.meta.state == "failed" && !t.ended) {
        t.ended = true;
        tell(w, {"cut short", path, "", "write failure: " + m.meta.error.value_or(""), m.meta});
    } else if (m.meta.state == "repaired" && !t.repaired) {
        t.repaired = t.ended = true;
        tell(w, {"repaired", path, "", "", m.meta});
    }
}

// Closed complete demos whose metadata did not say "stopped" in time.
void finish_waiting(Watch &w) {
    const double now = now_seconds();
    for (auto &[base, t] : w.demos) {
        if (t.ended || t.closed_at == 0 || now - t.closed_at < kFinishWait)
            continue;
        t.ended = true;
        tell(w, {"finished", demo_path(base), "", "", meta_of(base)});
    }
}

void handle(Watch &w, const struct inotify_event *ev) {
    auto dir = w.dirs.find(ev->wd);
    if (dir == w.dirs.end() || ev->len == 0)
        return;
    const std::string name = ev->name;
    if (name.empty() || name[0] == '.')
        return; // temporary files of the recorder, svrdemo, rsync
    const std::string path = dir->second + "/" + name;
    if (ev->mask & IN_ISDIR) {
        if (ev->mask & (IN_CREATE | IN_MOVED_TO))
            add_folder(w, path, false);
        return;
    }
    const std::string base = base_of_demo(name);
    if (!base.empty()) {
        if (ev->mask & IN_CREATE)
            demo_created(w, dir->second + "/" + base, path);
        if (ev->mask & IN_CLOSE_WRITE)
            demo_closed(w, dir->second + "/" + base, path);
        return;
    }
    if (is_metadata_name(name) && (ev->mask & (IN_MOVED_TO | IN_CLOSE_WRITE)))
        metadata_written(w, dir->second + "/" + name.substr(0, name.size() - 5));
}

} // namespace

int cmd_watch(const Verb &verb, const std::vector<std::string> &args) {
    Watch w;
    const Options opts = {
        flag({"--json"}, "one JSON object a line", w.json),
        valued({"--exec"}, "CMD",
               "run CMD (with /bin/sh) for each event, one at a time: the event in its environment "
               "(SVRDEMO_EVENT, SVRDEMO_PATH, ...) and as JSON on its standard input",
               [&w](const std::string &v) {
                   if (v.empty())
                       return std::string("a command");
                   w.exec = v;
                   return std::string();
               }),
        valued({"--exec-timeout"}, "SECONDS", "stop a command that runs longer (default 10)",
               [&w](const std::string &v) {
                   char *end = nullptr;
                   const long n = std::strtol(v.c_str(), &end, 10);
                   if (v.empty() || *end || n < 1 || n > 3600)
                       return std::string("seconds, 1 to 3600");
                   w.exec_timeout = n;
                   return std::string();
               })
            .with("--exec"),
    };
    std::vector<std::string> dirs;
    if (int rc = parse(verb, opts, args, dirs); rc >= 0)
        return rc;
    if (dirs.empty())
        return usage_error("watch needs at least one DIR", verb.name);
    for (const std::string &d : dirs) {
        struct stat st;
        if (::stat(d.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return usage_error(d + ": not a folder", verb.name);
    }
    w.fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (w.fd < 0) {
        err_line("cannot watch: " + errno_text(errno));
        return kExitUsage;
    }
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    for (std::string d : dirs) {
        while (d.size() > 1 && d.back() == '/')
            d.pop_back();
        add_folder(w, d, true);
    }
    if (w.dirs.empty())
        return kExitUsage;
    alignas(struct inotify_event) char buf[64 * 1024];
    while (!stopping) {
        struct pollfd p = {w.fd, POLLIN, 0};
        const int n = ::poll(&p, 1, 250);
        if (n > 0) {
            for (;;) {
                const ssize_t got = ::read(w.fd, buf, sizeof buf);
                if (got <= 0)
                    break;
                for (ssize_t at = 0; at < got;) {
                    const auto *ev = reinterpret_cast<const struct inotify_event *>(buf + at);
                    if (ev->mask & IN_Q_OVERFLOW)
                        err_line("too many changes at once: some events may be missing");
                    else if (ev->mask & IN_IGNORED)
                        w.dirs.erase(ev->wd);
                    else
                        handle(w, ev);
                    at += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
                }
            }
        }
        finish_waiting(w);
    }
    return kExitOk;
}

} // namespace svrdemo::cli
