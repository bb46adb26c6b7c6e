// Tests of `svrdemo ls` over more demos than it reads at a time: the rows
// come oldest first across the reads, ties in path order, the JSON document
// stays one document, and the lines about unreadable demos come in the
// order of the arguments.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "demo_maker.h"
#include "fixture.h"
#include "meta_maker.h"

using namespace demotest;

namespace {

class LsTest : public SvrdemoTest {
  protected:
    // 1,100 demos below arch/: their ages a permutation of 275 values, each
    // taken by four demos (ties), so that the oldest-first order is neither
    // the path order nor the order of any one read. Every third demo's
    // metadata names server "s<n mod 3>".
    void SetUp() override {
        SvrdemoTest::SetUp();
        const int64_t now = std::time(nullptr);
        ASSERT_EQ(mkdir(path("arch").c_str(), 0755), 0);
        for (int d = 0; d < 7; ++d)
            ASSERT_EQ(mkdir(path("arch/d" + std::to_string(d)).c_str(), 0755), 0);
        for (int i = 0; i < kDemos; ++i) {
            const int age_rank = (i * 97) % 275; // 97 and 275 are coprime: each rank four times
            const std::string rel = "arch/d" + std::to_string(i % 7) + "/demo" + std::to_string(i) + ".dm_84";
            const int64_t when = now - 1000 - 60 * int64_t(age_rank);
            write_file(path(rel), demo_.bytes);
            set_time(path(rel), when);
            std::string server;
            if (i % 3 == 0) {
                MetaFields m;
                m.stream_bytes = demo_.bytes.size();
                server = "s" + std::to_string(i % 9 / 3);
                m.extra = ", \"server\": " + meta_text(server);
                const std::string text = m.json();
                write_file(path(rel + ".json"), Bytes(text.begin(), text.end()));
                set_time(path(rel + ".json"), when);
            }
            demos_.push_back({when, path(rel), server});
        }
        std::sort(demos_.begin(), demos_.end());
    }
    static void set_time(const std::string &p, int64_t when) {
        struct timespec t[2];
        t[0].tv_sec = t[1].tv_sec = when;
        t[0].tv_nsec = t[1].tv_nsec = 0;
        ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), t, 0), 0) << p;
    }
    struct Row {
        int64_t mtime;
        std::string path, server;
        bool operator<(const Row &o) const { return mtime != o.mtime ? mtime < o.mtime : path < o.path; }
    };
    static constexpr int kDemos = 1100;
    std::vector<Row> demos_; // oldest first, then by path
};

// The PATH column of a table's rows (the header and the totals line left out).
std::vector<std::string> table_paths(const std::string &out) {
    std::vector<std::string> paths;
    size_t p = out.find('\n') + 1;
    for (size_t q; (q = out.find('\n', p)) != std::string::npos && out.find('\n', q + 1) != std::string::npos;
         p = q + 1) {
        const std::string line = out.substr(p, q - p);
        paths.push_back(line.substr(line.rfind("  ") + 2));
    }
    return paths;
}

TEST_F(LsTest, OldestFirstAcrossReadsTiesInPathOrder) {
    std::vector<std::string> want;
    for (const Row &r : demos_)
        want.push_back(r.path);
    CliRun r = run("ls " + shell_quote(path("arch")));
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out.rfind("MODIFIED ", 0), 0u);
    EXPECT_EQ(table_paths(r.out), want);
    const uint64_t bytes = uint64_t(kDemos) * demo_.bytes.size();
    EXPECT_TRUE(has(r.out, "\n1100 files, " + std::to_string(bytes) + " bytes (")) << r.out.substr(r.out.size() - 99);

    r = run("ls --json " + shell_quote(path("arch")));
    ASSERT_EQ(r.rc, 0) << r.err;
    const nlohmann::json d = nlohmann::json::parse(r.out);
    ASSERT_EQ(d["files"].size(), want.size());
    for (size_t i = 0; i < want.size(); ++i)
        ASSERT_EQ(d["files"][i]["file"], want[i]) << i;
    EXPECT_EQ(d["totals"]["files"], kDemos);
    EXPECT_EQ(d["totals"]["bytes"], bytes);
    EXPECT_EQ(d["totals"]["states"], nlohmann::json({{"complete", kDemos}}));
}

TEST_F(LsTest, ServerKeepsTheOrderAndTheDocumentsShape) {
    for (const std::string server : {"s1", "", "nobody"}) {
        std::vector<std::string> want;
        for (const Row &r : demos_)
            if (r.server == server)
                want.push_back(r.path);
        const std::string args = "--server " + shell_quote(server) + " " + shell_quote(path("arch"));
        CliRun r = run("ls " + args);
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(table_paths(r.out), want) << server;
        r = run("ls --json " + args);
        ASSERT_EQ(r.rc, 0) << r.err;
        const nlohmann::json d = nlohmann::json::parse(r.out);
        ASSERT_EQ(d["files"].size(), want.size()) << server;
        for (size_t i = 0; i < want.size(); ++i)
            ASSERT_EQ(d["files"][i]["file"], want[i]) << server << " " << i;
        EXPECT_EQ(d["totals"]["files"], want.size());
        if (want.empty()) { // the writer's own form of an empty list, and no table header
            EXPECT_EQ(r.out.rfind("{\"fps\": 20, \"files\": [], \"totals\": {\"files\": 0, \"bytes\": 0", 0), 0u)
                << r.out;
            EXPECT_EQ(run("ls " + args).out, "0 files, 0 bytes (0 bytes)\n");
        }
    }
}

TEST_F(LsTest, UnreadableDemosSaidInArgumentOrderAfterTheRows) {
    // Named files that cannot be read, given newest name first, around a
    // folder of readable demos.
    const std::string b = path("b-missing.dm_84"), a = path("a-missing.dm_84");
    CliRun r = run("ls " + shell_quote(b) + " " + shell_quote(path("arch/d3")) + " " + shell_quote(a));
    EXPECT_EQ(r.rc, 2);
    EXPECT_EQ(r.err, "svrdemo: " + b + ": cannot open: No such file or directory\nsvrdemo: " + a +
                         ": cannot open: No such file or directory\n");
    EXPECT_TRUE(has(r.out, "\n157 files, ")) << r.out.substr(r.out.size() - 99);
}

} // namespace
