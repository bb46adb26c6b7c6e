// The fixture shared by the svrdemo tests: a temporary directory, a small
// demo, and a way to run the program.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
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

class SvrdemoTest : public ::testing::Test {
  protected:
    void SetUp() override { dir_ = make_temp_dir(); }
    void TearDown() override {
        std::string cmd = "chmod -R u+rwx " + shell_quote(dir_) + " && rm -rf " + shell_quote(dir_);
        if (std::system(cmd.c_str()) != 0)
            ADD_FAILURE() << "cleanup failed";
    }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }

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

inline bool exists(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

inline size_t count_lines(const std::string &s) {
    size_t n = 0;
    for (char c : s)
        n += c == '\n';
    return n;
}

} // namespace demotest
