// The index of an archive kept in a bucket: the demos its listing names,
// from their metadata files.

#include <cstring>
#include <map>

#include "fixture.h"
#include "index.h"
#include "index_fixture.h"
#include "meta_maker.h"

using namespace demotest;
using namespace svrdemo;

namespace {

// An archive kept in a bucket: its listing (rclone lsjson) names the demos,
// the folder holds only their metadata files. A demo whose metadata says it
// ended and agrees with its size is indexed without its file, with the
// same metadata columns as from the files; the others are to be fetched,
// and are read once they are there. Paths that could leave the archive are
// left out with a line.
TEST_F(IndexTest, ListedDemosFromTheirMetadata) {
    ScanResult whole = scan_file([&] {
        demo("probe.dm_84", nullptr);
        return root_ + "/probe.dm_84";
    }());
    ASSERT_EQ(whole.state, State::Complete);
    std::remove((root_ + "/probe.dm_84").c_str());
    MetaFields agree;
    agree.stream_bytes = demo_.bytes.size();
    agree.message_blocks = whole.message_blocks;
    agree.first_sequence = whole.first_sequence;
    agree.last_sequence = whole.last_sequence;
    MetaFields recording = agree, other_size = agree;
    recording.recording();
    other_size.stream_bytes += 1;
    demo("s1/2026-12-21/agree.dm_84", &agree);
    demo("s1/2026-12-21/zipped.dm_84.gz", &agree, true);
    demo("s1/2026-12-21/recording.dm_84", &recording);
    demo("s1/2026-12-21/size.dm_84", &other_size);
    demo("s2/2026-12-22/nometa.dm_84", nullptr);
    // What the files say, as a folder index finds it.
    update();
    std::map<std::string, std::string> from_files = indexed(db_);
    ASSERT_EQ(from_files.size(), 5u);
    std::remove(db_.c_str());

    std::string listing = "[\n";
    for (const auto &kv : from_files) {
        struct stat st;
        ASSERT_EQ(stat((root_ + "/" + kv.first).c_str(), &st), 0);
        listing += "{\"Path\":\"" + kv.first + "\",\"Name\":\"x\",\"Size\":" + std::to_string(st.st_size) +
                   ",\"ModTime\":\"2026-12-22T10:00:00.5+01:00\",\"IsDir\":false},\n";
        std::remove((root_ + "/" + kv.first).c_str());
    }
    for (const char *bad : {"../up.dm_84", "/abs.dm_84", "s1/./x.dm_84", "s1//x.dm_84", "s1/a\\nb.dm_84",
                            "s1/notes.txt", "svrdemo-data/x.dm_84"})
        listing += std::string("{\"Path\":\"") + bad + "\",\"Size\":1,\"ModTime\":\"2026-12-22T10:00:00Z\"},\n";
    listing += "{\"Path\":\"s1\",\"Size\":-1,\"IsDir\":true}\n]\n";
    write_file(path("listing.json"), Bytes(listing.begin(), listing.end()));

    Listing l;
    std::vector<std::string> problems;
    std::string error;
    ASSERT_TRUE(read_listing(path("listing.json"), l, problems, error)) << error;
    ASSERT_EQ(l.demos.size(), 5u);
    EXPECT_EQ(l.demos[0].mtime_ns, 1797930000'500'000'000); // 2026-12-22T09:00:00.5Z
    ASSERT_EQ(problems.size(), 6u);                         // the page's own data is left out without a word
    EXPECT_NE(problems[0].find("../up.dm_84: has an empty, \".\" or \"..\" part; left out"), std::string::npos)
        << problems[0];
    EXPECT_NE(problems[4].find("holds a line break"), std::string::npos) << problems[4];
    EXPECT_NE(problems[5].find("s1/notes.txt: not a demo's name"), std::string::npos) << problems[5];

    IndexStats st;
    ASSERT_TRUE(update_index(root_, db_, st, error, nullptr, &l)) << error;
    EXPECT_EQ(l.fetch, (std::vector<std::string>{"s1/2026-12-21/recording.dm_84", "s1/2026-12-21/size.dm_84",
                                                 "s2/2026-12-22/nometa.dm_84"}));
    EXPECT_EQ(st.demos, 2u);
    std::map<std::string, std::string> got = indexed(db_);
    ASSERT_EQ(got.size(), 2u);
    for (const char *rel : {"s1/2026-12-21/agree.dm_84", "s1/2026-12-21/zipped.dm_84.gz"}) {
        const std::string &g = got[rel], &f = from_files[rel];
        EXPECT_EQ(g.substr(g.find("|meta ")), f.substr(f.find("|meta "))) << rel;
        EXPECT_NE(g.find("\"state\": \"complete\""), std::string::npos) << g;
    }

    // The fetched demos are there now: read as the files say.
    for (const std::string &rel : l.fetch)
        demo(rel, rel.find("nometa") != std::string::npos ? nullptr
                  : rel.find("size") != std::string::npos ? &other_size
                                                          : &recording);
    ASSERT_TRUE(read_listing(path("listing.json"), l, problems, error)) << error;
    ASSERT_TRUE(update_index(root_, db_, st, error, nullptr, &l)) << error;
    EXPECT_TRUE(l.fetch.empty());
    EXPECT_EQ(st.added, 3u);
    got = indexed(db_);
    EXPECT_EQ(got["s2/2026-12-22/nometa.dm_84"], direct(root_, "s2/2026-12-22/nometa.dm_84"));

    // Not a listing: one line, nothing read.
    for (const char *text : {"", "{}\n", "[\n{\"Path\": 1}\n]\n", "[\n{\"Path\":\"a.dm_84\",\"Size\":1}\n]\n", "[\n"}) {
        write_file(path("bad.json"), Bytes(text, text + std::strlen(text)));
        EXPECT_FALSE(read_listing(path("bad.json"), l, problems, error)) << text;
        EXPECT_NE(error.find("not rclone's lsjson of the demos"), std::string::npos) << error;
    }
}

// A listing of only the folders that can have changed (--listed-only) gives
// the index a listing of the whole bucket gives: rows outside the listed
// folders stay, those inside follow the listing (added, changed, removed).
TEST_F(IndexTest, PartialListingGivesWhatTheWholeOneGives) {
    MetaFields m;
    m.stream_bytes = demo_.bytes.size();
    m.message_blocks = 5;
    m.first_sequence = 100;
    m.last_sequence = 104;
    auto listing = [&](const std::vector<std::string> &rels) {
        std::string text = "[\n";
        for (const std::string &rel : rels)
            text += "{\"Path\":\"" + rel + "\",\"Size\":" + std::to_string(demo_.bytes.size()) +
                    ",\"ModTime\":\"2026-12-22T10:00:00Z\"},\n";
        text += "]\n";
        write_file(path("listing.json"), Bytes(text.begin(), text.end()));
    };
    auto run_index = [&](const std::string &db, const std::vector<std::string> &covers) {
        Listing l;
        l.covers = covers;
        std::vector<std::string> problems;
        std::string error;
        EXPECT_TRUE(read_listing(path("listing.json"), l, problems, error)) << error;
        IndexStats st;
        EXPECT_TRUE(update_index(root_, db, st, error, nullptr, &l)) << error;
        EXPECT_TRUE(l.fetch.empty());
        return st;
    };
    // The metadata files of the bucket, copied down; the demos only listed.
    auto meta = [&](const std::string &rel, const std::string &name) {
        MetaFields f = m;
        f.name = name;
        demo(rel, &f);
        std::remove((root_ + "/" + rel).c_str());
    };
    const std::vector<std::string> before = {"s1/2026-12-20/a.dm_84", "s1/2026-12-22/b.dm_84", "s2/2026-12-22/c.dm_84",
                                             "s2/2026-12-20/d.dm_84", "top.dm_84"};
    for (const std::string &rel : before)
        meta(rel, "Alice");
    listing(before);
    run_index(db_, {});

    // In the listed day: one removed, one added, one whose metadata changed.
    std::remove((root_ + "/" + metadata_path("s1/2026-12-22/b.dm_84")).c_str());
    meta("s1/2026-12-22/new.dm_84", "Bob");
    meta("s2/2026-12-22/c.dm_84", "Carol^1Changed");
    listing({"s1/2026-12-22/new.dm_84", "s2/2026-12-22/c.dm_84"});
    IndexStats st = run_index(db_, {"*/2026-12-22/*", "*/2026-12-23/*"});
    EXPECT_EQ(st.added, 1u);
    EXPECT_EQ(st.changed, 1u);
    EXPECT_EQ(st.removed, 1u);
    EXPECT_EQ(st.unchanged, 3u); // outside: a, d and top
    EXPECT_EQ(st.demos, 5u);

    // The whole listing, into an index of its own: the same rows.
    listing({"s1/2026-12-20/a.dm_84", "s1/2026-12-22/new.dm_84", "s2/2026-12-22/c.dm_84", "s2/2026-12-20/d.dm_84",
             "top.dm_84"});
    const std::string whole = path("whole.sqlite");
    run_index(whole, {});
    const std::map<std::string, std::string> got = indexed(db_), want = indexed(whole);
    EXPECT_EQ(got, want);
    EXPECT_EQ(got.size(), 5u);
    EXPECT_NE(got.at("s2/2026-12-22/c.dm_84").find("Carol^1Changed"), std::string::npos);

    // A pattern's * stays within a folder: "*/2026-12-20/*" does not cover
    // a demo a folder deeper, nor one at the top.
    Listing l;
    l.covers = {"*/2026-12-20/*"};
    EXPECT_TRUE(l.covered("s1/2026-12-20/a.dm_84"));
    for (const char *rel : {"s1/2026-12-20/x/a.dm_84", "top.dm_84", "s1/2026-12-22/new.dm_84", "x/s1/2026-12-20/a"})
        EXPECT_FALSE(l.covered(rel)) << rel;
    // The folders a run walks: those that may hold a covered path.
    for (const char *dir : {"s1", "s1/2026-12-20", "anything"})
        EXPECT_TRUE(l.may_hold(dir)) << dir;
    for (const char *dir : {"s1/2026-12-22", "s1/2026-12-20/x", "s1/2026-12-2"})
        EXPECT_FALSE(l.may_hold(dir)) << dir;
    l.covers.clear();
    EXPECT_TRUE(l.covered("top.dm_84"));
    EXPECT_TRUE(l.may_hold("s1/2026-12-20/x"));

    // A listing with a demo outside what it says it covers: that one is
    // left out with a line, the rest is read.
    listing({"s1/2026-12-22/new.dm_84", "s1/2026-12-20/a.dm_84"});
    l.covers = {"*/2026-12-22/*"};
    std::vector<std::string> problems;
    std::string error;
    ASSERT_TRUE(read_listing(path("listing.json"), l, problems, error)) << error;
    ASSERT_EQ(l.demos.size(), 1u);
    EXPECT_EQ(l.demos[0].rel, "s1/2026-12-22/new.dm_84");
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("s1/2026-12-20/a.dm_84: outside --listed-only; left out"), std::string::npos)
        << problems[0];
}

} // namespace
