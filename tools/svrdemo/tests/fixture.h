// The fixture shared by the svrdemo tests: a temporary directory, a small
// demo, and a way to run the program.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "demo_maker.h"

namespace demotest {

// A small demo: game-state block (sequence 41), five message blocks with
// sequences 100..104 (one of them empty), end marker. `ends` holds the stream
// offset after each block, the end marker last.
struct SmallDemo {
    Bytes bytes;
    std::vector<size_t> ends;
    std::vector<size_t> lengths;
    SmallDemo() {
        add(41, 30);
        const size_t lens[] = {12, 0, 25, 3, 40};
        for (int i = 0; i < 5; ++i)
            add(100 + i, lens[i]);
        add_end_marker(bytes);
        ends.push_back(bytes.size());
    }
    void add(int32_t seq, size_t len) {
        add_block(bytes, seq, pattern(len, uint8_t(seq)));
        ends.push_back(bytes.size());
        lengths.push_back(len);
    }
    size_t marker_offset() const { return ends[ends.size() - 2]; }
};

struct CliRun {
    int rc;
    std::string out, err;
};

inline std::string shell_quote(const std::string &s) {
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

constexpr int64_t kDay = 86400;

// Holds an exclusive flock on a file, as the recorder does on every demo it
// has open, until release() or the end of its scope.
struct Lock {
    int fd;
    explicit Lock(const std::string &p) : fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC)) {
        EXPECT_GE(fd, 0) << p;
        EXPECT_EQ(::flock(fd, LOCK_EX), 0) << p;
    }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
    ~Lock() { release(); }
    void release() {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

// Starts `cmd` with /bin/sh in a child process; returns its process id.
inline pid_t spawn_shell(const std::string &cmd) {
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    EXPECT_GE(pid, 0);
    return pid;
}

inline void set_age(const std::string &p, int64_t seconds_ago) {
    struct timespec t[2];
    t[0].tv_sec = t[1].tv_sec = std::time(nullptr) - seconds_ago;
    t[0].tv_nsec = t[1].tv_nsec = 0;
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), t, 0), 0) << p;
}

class SvrdemoTest : public ::testing::Test {
  protected:
    void SetUp() override { dir_ = make_temp_dir(); }
    void TearDown() override {
        std::string cmd = "chmod -R u+rwx " + shell_quote(dir_) + " && rm -rf " + shell_quote(dir_);
        if (std::system(cmd.c_str()) != 0)
            ADD_FAILURE() << "cleanup failed";
    }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    // Writes `b` at `rel` below the test's folder (making its folders),
    // gzip-compressed when the name ends in ".gz", last changed `age` seconds
    // ago; returns its path.
    std::string put(const std::string &rel, const Bytes &b, int64_t age) {
        std::string p = path(rel);
        EXPECT_EQ(std::system(("mkdir -p " + shell_quote(p.substr(0, p.rfind('/')))).c_str()), 0);
        const bool gz = p.size() > 3 && p.compare(p.size() - 3, 3, ".gz") == 0;
        gz ? write_gz(p, b) : write_file(p, b);
        set_age(p, age);
        return p;
    }
    std::string put_text(const std::string &rel, const std::string &text, int64_t age) {
        return put(rel, Bytes(text.begin(), text.end()), age);
    }

    // Runs the program with a shell command line tail; `prefix` goes before it
    // (e.g. to drop privileges).
    CliRun run(const std::string &args, const std::string &prefix = "") {
        std::string out = path(".stdout"), err = path(".stderr");
        std::string cmd =
            prefix + shell_quote(SVRDEMO_BIN) + " " + args + " >" + shell_quote(out) + " 2>" + shell_quote(err);
        int st = std::system(cmd.c_str());
        CliRun r;
        r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        Bytes o = read_file(out), e = read_file(err);
        r.out.assign(o.begin(), o.end());
        r.err.assign(e.begin(), e.end());
        return r;
    }

    std::string dir_;
    SmallDemo demo_;
};

// A demo of `blocks` message blocks (sequences 100...) of data that
// compresses about as game messages do; cut short (no end marker, half a
// block) when `complete` is false.
inline Bytes make_demo(int blocks, bool complete, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b;
    add_block(b, 41, pattern(200, 1));
    for (int i = 0; i < blocks; ++i) {
        Bytes d(50 + rng() % 900);
        for (uint8_t &c : d)
            c = rng() % 4 == 0 ? uint8_t(rng()) : uint8_t(rng() % 8);
        add_block(b, 100 + i, d);
    }
    if (complete)
        add_end_marker(b);
    else
        b.resize(b.size() - 10);
    return b;
}

inline int64_t mtime_of(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? int64_t(st.st_mtime) : -1;
}

// The permission bits of a file (07777), or -1 when it cannot be had.
inline int mode_of(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// Runs `change`, then gives `p` back the times it had before (a link itself,
// not what it names).
inline void keep_times(const std::string &p, const std::function<void()> &change) {
    struct stat st;
    ASSERT_EQ(lstat(p.c_str(), &st), 0) << p;
    change();
    struct timespec t[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << p;
}

inline bool exists(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

inline bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

inline size_t count_lines(const std::string &s) {
    size_t n = 0;
    for (char c : s)
        n += c == '\n';
    return n;
}

} // namespace demotest
