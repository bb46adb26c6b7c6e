// Tests of prune: its rules, marked demos, the addresses stripped from older
// metadata, and the plan it makes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "archive.h"
#include "archive_fixture.h"
#include "demo.h"
#include "demo_maker.h"
#include "fixture.h"
#include "index.h"
#include "meta_maker.h"

using namespace svrdemo;
using namespace demotest;

namespace {

TEST_F(ArchiveTest, PruneRules) {
    make_tree();
    Bytes small = make_demo(2, true, 7);
    write_file(root_ + "/sub/small.dm_84", small); // warm-up join, 3 days
    set_age(root_ + "/sub/small.dm_84", 3 * 86400);
    write_file(root_ + "/tiny-young.dm_84", small);
    set_age(root_ + "/tiny-young.dm_84", 30);

    // --dry-run: says what it would remove, removes nothing.
    CliRun r = run("prune --older-than 30d --dry-run " + root_);
    EXPECT_EQ(r.rc, 1) << r.err; // fake.dm_84 is not a demo: left alone, and said so
    EXPECT_NE(r.err.find(root_ + "/fake.dm_84: not a demo"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("would remove " + root_ + "/old.dm_84 (" + std::to_string(old_.size()) + " bytes, modified "),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("would remove 1 demo, would free " + std::to_string(old_.size()) + " bytes"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(count_lines(r.out), 2u) << r.out;
    EXPECT_TRUE(exists(root_ + "/old.dm_84"));

    r = run("prune --older-than 30d " + root_);
    EXPECT_NE(r.out.find("removed " + root_ + "/old.dm_84 ("), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("removed 1 demo, freed " + std::to_string(old_.size()) + " bytes"), std::string::npos);
    EXPECT_FALSE(exists(root_ + "/old.dm_84"));
    expect_foreign_untouched(root_, old_);

    // --smaller-than: the small old one; the small young one is too recent.
    r = run("prune --smaller-than 2K " + root_);
    EXPECT_NE(r.out.find("removed " + root_ + "/sub/small.dm_84 ("), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("removed 1 demo"), std::string::npos) << r.out;
    EXPECT_TRUE(exists(root_ + "/tiny-young.dm_84"));
    // ... unless --min-age allows it.
    r = run("prune --smaller-than 2K --min-age 10s " + root_);
    EXPECT_FALSE(exists(root_ + "/tiny-young.dm_84")) << r.out;

    // --keep-size: oldest first until the rest fits; young ones stay even
    // when they alone exceed it.
    const uint64_t g = read_file(root_ + "/sub/deep/g.dm_84.gz").size();
    r = run("prune --keep-size " + std::to_string(cut_.size() + young_.size() + small.size()) + " --dry-run " + root_);
    EXPECT_NE(r.out.find("would remove " + root_ + "/sub/deep/g.dm_84.gz"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("would remove 1 demo, would free " + std::to_string(g) + " bytes"), std::string::npos)
        << r.out;
    // The cut-short one stays (it was never copied) unless asked for.
    r = run("prune --keep-size 0 " + root_);
    EXPECT_NE(r.out.find("removed 1 demo,"), std::string::npos) << r.out; // g
    EXPECT_FALSE(exists(root_ + "/sub/deep/g.dm_84.gz"));
    EXPECT_NE(r.out.find("kept " + root_ + "/sub/cut.dm_84: cut short"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(root_ + "/sub/cut.dm_84"), cut_);
    r = run("prune --keep-size 0 --include-cut-short " + root_);
    EXPECT_NE(r.out.find("removed 1 demo,"), std::string::npos) << r.out; // cut
    EXPECT_FALSE(exists(root_ + "/sub/cut.dm_84"));
    EXPECT_EQ(read_file(root_ + "/young.dm_84"), young_);
    expect_foreign_untouched(root_, old_);

    // A demo named twice (on its own and below a directory) is removed once.
    write_file(path("twice.dm_84"), small);
    set_age(path("twice.dm_84"), 2 * 86400);
    r = run("prune --older-than 1d " + path("twice.dm_84") + " " + dir_ + "/./twice.dm_84");
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.out.find("removed 1 demo, freed " + std::to_string(small.size()) + " bytes"), std::string::npos)
        << r.out;
    EXPECT_FALSE(exists(path("twice.dm_84")));

    // A path that does not exist is an error, not a foreign file.
    r = run("prune --older-than 1d " + path("nowhere"));
    EXPECT_EQ(r.rc, 2);
    EXPECT_EQ(r.err, "svrdemo: " + path("nowhere") + ": cannot open: No such file or directory\n");

    // A file named on the command line that is not a demo is refused.
    r = run("prune --older-than 1s " + root_ + "/notes.txt " + root_ + "/sub/old.dm_84.bak");
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.err.find(root_ + "/notes.txt: not named like a demo (.dm_84, .dm_84.gz); left alone"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("removed 0 demos, freed 0 bytes"), std::string::npos) << r.out;
    expect_foreign_untouched(root_, old_);
}

// A dry run of prune says of each of `kept` that it keeps it as marked, and
// how to have it removed, and then how many it kept.
void expect_dry_run_keeps(const std::string &out, const std::vector<std::string> &kept) {
    for (const std::string &k : kept) {
        const size_t at = out.find("would keep " + k + ": ");
        ASSERT_NE(at, std::string::npos) << out;
        const std::string line = out.substr(at, out.find('\n', at) - at);
        EXPECT_NE(line.find("mark"), std::string::npos) << line;
        EXPECT_NE(line.find("--include-marked"), std::string::npos) << line;
    }
    if (!kept.empty()) {
        EXPECT_TRUE(has(out, "would keep demos the rules matched: " + std::to_string(kept.size()) + " marked")) << out;
    }
}

// A marked demo (a player's report, an admin's mark) is evidence: no rule
// removes it unless asked, and a dry run says it is kept and why.
TEST_F(ArchiveTest, PruneKeepsMarkedDemos) {
    const std::string d = path("marked");
    mkdir(d.c_str(), 0755);
    // (name, age in days, marks): the reported demo is the oldest, so that
    // --keep-size reaches it first.
    const struct {
        const char *name;
        int days;
        int marks;
    } demos[] = {{"h-01-Bob.dm_84", 200, 1},
                 {"h-02-Carol.dm_84", 100, 2},
                 {"h-03-Dave.dm_84", 150, 0},
                 {"h-04-Erin.dm_84", 120, -1}};
    auto make = [&] {
        for (const auto &demo : demos) {
            const std::string rel = std::string("marked/") + demo.name;
            const int64_t age = demo.days * kDay;
            put(rel, make_demo(20, true, demo.days), age);
            MetaFields f;
            f.file = demo.name;
            for (int i = 0; i < demo.marks; ++i)
                f.marks.push_back({"report by Alice (0123): wall \"hack\"", "2026-12-21T06:31:00Z"});
            if (demo.marks < 0)
                put_text(rel + ".json", "{ not json", 0); // unreadable: marks nothing
            else
                put_text(rel + ".json", f.json(), age);
        }
    };
    const std::string bob = d + "/h-01-Bob.dm_84", carol = d + "/h-02-Carol.dm_84";
    const std::string dave = d + "/h-03-Dave.dm_84", erin = d + "/h-04-Erin.dm_84";
    const struct {
        std::string options;
        std::vector<std::string> removed, kept; // kept: the marked ones a rule reached
    } cases[] = {
        {"--keep-size 0", {dave, erin}, {bob, carol}},
        {"--older-than 30d", {dave, erin}, {bob, carol}},
        {"--smaller-than 1M", {dave, erin}, {bob, carol}},
        {"--keep-size 0 --include-marked", {bob, dave, erin, carol}, {}},
        {"--marked-older-than 180d", {bob}, {}},
        {"--marked-older-than 180d --older-than 90d", {bob, dave, erin}, {carol}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options);
        make();
        CliRun dry = run("prune --dry-run " + c.options + " " + d);
        EXPECT_EQ(dry.rc, 0) << dry.err;
        expect_dry_run_keeps(dry.out, c.kept);
        for (const auto &demo : demos)
            EXPECT_TRUE(exists(d + "/" + demo.name));

        CliRun r = run("prune " + c.options + " " + d);
        EXPECT_EQ(r.rc, 0) << r.err;
        for (const auto &demo : demos) {
            const std::string p = d + "/" + demo.name;
            const bool gone = std::find(c.removed.begin(), c.removed.end(), p) != c.removed.end();
            EXPECT_EQ(exists(p), !gone) << p << "\n" << r.out;
            EXPECT_EQ(exists(p + ".json"), !gone) << p;
            if (gone) {
                EXPECT_NE(r.out.find("removed " + p + " ("), std::string::npos) << r.out;
            }
        }
        for (const std::string &k : c.kept)
            EXPECT_NE(r.out.find("kept " + k + ": "), std::string::npos) << r.out;
        if (c.options.find("--marked-older-than") != std::string::npos) {
            EXPECT_NE(r.out.find("): marked, older than the limit for marked demos\n"), std::string::npos) << r.out;
        }
        run("prune --keep-size 0 --include-marked --min-age 0s " + d);
    }
    // --marked-older-than alone is a rule; its age must be one.
    EXPECT_EQ(run("prune --marked-older-than 3w " + d).rc, 2);
}

// --strip-ip-older-than: the metadata of older demos rewritten without the
// address, every other byte kept, and the index after it without it too.
TEST_F(ArchiveTest, PruneStripsAddresses) {
    const std::string d = path("ips");
    mkdir(d.c_str(), 0755);
    auto text_of = [](const MetaFields &f) {
        std::string t = f.json();
        t.insert(t.find(", \"map\": "), ", \"ip\": \"203.0.113.5\"");
        return t;
    };
    auto write_text = [](const std::string &p, const std::string &t) { write_file(p, Bytes(t.begin(), t.end())); };
    // (name, age in days, metadata): with an address, young, without one, broken.
    MetaFields f;
    f.file = "old.dm_84";
    const std::string old_text = text_of(f), young_text = text_of(f), plain_text = f.json(), broken = "{\"ip\": 1";
    const struct {
        const char *name;
        int days;
        const std::string &json;
    } demos[] = {{"old", 40, old_text}, {"young", 2, young_text}, {"plain", 40, plain_text}, {"broken", 40, broken}};
    for (const auto &demo : demos) {
        const std::string p = d + "/" + demo.name + ".dm_84";
        write_file(p, make_demo(10, true, 9));
        write_text(p + ".json", demo.json);
        set_age(p, int64_t(demo.days) * 86400);
        set_age(p + ".json", int64_t(demo.days) * 86400);
    }
    chmod((d + "/old.dm_84.json").c_str(), 0640);
    ASSERT_EQ(run("index " + d).rc, 0);
    auto index_ips = [&] {
        std::map<std::string, std::string> ips;
        std::string error;
        EXPECT_TRUE(index_each(
            d + "/.svrdemo.sqlite", [&](const IndexedDemo &x) { ips[x.rel] = x.meta.meta.ip.value_or("-"); }, error))
            << error;
        return ips;
    };
    EXPECT_EQ(index_ips()["old.dm_84"], "203.0.113.5");

    CliRun r = run("prune --strip-ip-older-than 30d --dry-run " + d);
    EXPECT_NE(r.out.find("would strip " + d + "/old.dm_84.json: the player's address\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("would strip the address from 1 metadata file\n"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(d + "/old.dm_84.json"), Bytes(old_text.begin(), old_text.end()));

    r = run("prune --strip-ip-older-than 30d " + d);
    EXPECT_EQ(r.rc, 1) << r.err; // the broken one is reported and left alone
    EXPECT_NE(r.err.find(d + "/broken.dm_84.json: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("; the address is left in it"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("stripped " + d + "/old.dm_84.json: the player's address\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("updated the index of "), std::string::npos) << r.out;
    EXPECT_EQ(read_file(d + "/old.dm_84.json"), Bytes(plain_text.begin(), plain_text.end()));
    for (const auto &demo : demos)
        if (std::string(demo.name) != "old") {
            EXPECT_EQ(read_file(d + "/" + demo.name + ".dm_84.json"), Bytes(demo.json.begin(), demo.json.end()));
        }
    EXPECT_EQ(mode_of(d + "/old.dm_84.json"), 0640);
    EXPECT_FALSE(exists(d + "/.old.dm_84.json.tmp"));
    for (const auto &demo : demos)
        EXPECT_TRUE(exists(d + "/" + demo.name + ".dm_84"));
    const auto ips = index_ips();
    EXPECT_EQ(ips.at("old.dm_84"), "-");
    EXPECT_EQ(ips.at("young.dm_84"), "203.0.113.5");
    // Once stripped there is nothing more to do.
    r = run("prune --strip-ip-older-than 30d " + d);
    EXPECT_NE(r.out.find("stripped the address from 0 metadata files\n"), std::string::npos) << r.out;
}

TEST(ArchiveCore, PlanPruneOrderAndRules) {
    const time_t now = 1000000;
    auto demo = [&](const char *p, uint64_t size, int64_t age) {
        PruneCandidate c;
        c.path = p;
        c.size = size;
        c.mtime.tv_sec = now - age;
        return c;
    };
    std::vector<PruneCandidate> v = {demo("c", 100, 300), demo("a", 100, 5000), demo("b", 10, 4000),
                                     demo("d", 1000, 100)};
    PruneRules rules;
    rules.min_age = 200;
    rules.keep_size_set = true;
    rules.keep_size = 1050;
    plan_prune(v, rules, now);
    // Oldest first; a (5000 s) goes, then b, then c; d is too young.
    ASSERT_EQ(v[0].path, "a");
    EXPECT_TRUE(v[0].remove);
    EXPECT_TRUE(v[1].remove); // 1110 left after a: still over
    EXPECT_TRUE(v[2].remove); // 1100 after b: still over; 1000 after c
    EXPECT_FALSE(v[3].remove);
    rules.keep_size = 1110;
    for (auto &c : v)
        c.remove = false;
    plan_prune(v, rules, now);
    EXPECT_TRUE(v[0].remove);
    EXPECT_FALSE(v[1].remove);
    PruneRules older;
    older.older_than_set = true;
    older.older_than = 4000;
    for (auto &c : v)
        c.remove = false;
    plan_prune(v, older, now);
    EXPECT_TRUE(v[0].remove);
    EXPECT_FALSE(v[1].remove); // exactly 4000 s: not older
}

} // namespace
