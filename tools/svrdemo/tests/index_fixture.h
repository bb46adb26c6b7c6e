// The index fixture of the svrdemo tests: an archive of every kind of demo
// and metadata, its index, and the text of each demo as the index and as the
// files give it.
#pragma once

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <map>
#include <string>
#include <vector>

#include "fixture.h"
#include "index.h"
#include "meta_maker.h"
#include "names.h"
#include "util.h"

namespace demotest {

using namespace svrdemo;

// Every field of a demo as the index gives it, one text to compare.
inline std::string dump(const IndexedDemo &d) {
    const Metadata &m = d.meta.meta;
    // Everything that depends on the demo file itself comes before "|meta ". The listing test cuts
    // its texts at that marker to compare the metadata part alone, so a new file column belongs
    // ahead of it and a metadata column after it.
    std::string o = d.rel + "|" + d.server + "|" + std::to_string(d.size) + "|" + std::to_string(d.mtime_ns) + "|" +
                    to_json(d.scan) + "|meta " + std::to_string(static_cast<int>(d.meta.status)) + " " + d.meta.error;
    // Without readable metadata the text ends at status and error, so the remaining fields of m
    // play no part in the comparison.
    if (d.meta.status != MetaStatus::Ok)
        return o;
    // An absent number becomes "null", which keeps it apart from a stored 0.
    auto opt = [](const std::optional<int64_t> &v) { return v ? std::to_string(*v) : std::string("null"); };
    auto time = [](const MetaTime &t) {
        return t.utc + "/" + t.local + "/" + std::to_string(t.epoch) + "/" + std::to_string(t.server_time);
    };
    o += "|" + std::to_string(m.format_version) + m.recorder + "|" + m.state + "|" + m.end_reason.value_or("null") +
         "|" + m.error.value_or("null") + "|" + m.file + "|" + m.compression + "|" + std::to_string(m.slot) + "|" +
         m.name + "|" + m.clean_name + "|" + m.guid + "|" + m.ip.value_or("noip") + "|" + m.map + "|" + m.game + "|" +
         time(m.start) + "|" + (m.end ? time(*m.end) : "null") + "|" + opt(m.first_sequence) + "|" +
         opt(m.last_sequence) + "|" + std::to_string(m.message_blocks) + "|" + std::to_string(m.stream_bytes) + "|" +
         std::to_string(m.names_dropped) + "|" + std::to_string(m.marks_dropped) + "|" + opt(m.prerecord_ms);
    // Names, and marks below, are added in the order they are held, so the same entries in another
    // order give a different text.
    for (const MetaName &n : m.names)
        o += "|name " + n.name + "/" + n.clean_name + "/" + std::to_string(n.server_time) + "/" +
             std::to_string(n.sequence);
    for (const MetaMark &k : m.marks)
        o += "|mark " + k.text + "/" + std::to_string(k.server_time) + "/" + std::to_string(k.sequence) + "/" + k.utc +
             "/" + std::to_string(k.epoch);
    return o;
}

// What reading the files gives for the demo at root/rel.
inline std::string direct(const std::string &root, const std::string &rel) {
    // Filled by hand from the file and passed through the same dump(), so that the result can be
    // compared directly with a value from indexed().
    IndexedDemo d;
    d.rel = rel;
    size_t slash = rel.find('/');
    // The server is the first folder of rel: "us-1/deep/er/still.dm_84" gives "us-1", and
    // "top.dm_84" gives an empty one.
    d.server = slash == std::string::npos ? "" : rel.substr(0, slash);
    std::string path = root + "/" + rel;
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    d.size = static_cast<uint64_t>(st.st_size);
    d.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    d.scan = scan_headers(path);
    // The path is cleared so that the temporary folder cannot make the text differ; rel already
    // names the demo.
    d.scan.path.clear();
    d.meta = read_metadata(metadata_path(path));
    return dump(d);
}

inline std::map<std::string, std::string> indexed(const std::string &db) {
    // Keyed by rel, so a loop over the result runs in path order, whatever order index_each hands
    // the rows over in.
    std::map<std::string, std::string> out;
    std::string error;
    EXPECT_TRUE(index_each(
        db, [&](const IndexedDemo &d) { out[d.rel] = dump(d); }, error))
        << error;
    return out;
}

// Every byte a client could put into its name, colour codes included.
inline std::string all_bytes() {
    std::string s = "^1<img src=x onerror=alert(1)>\"'\\&";
    // Zero is left out. The counter is an int because one byte could not reach 256 to end the
    // loop. The run from 128 up is not valid UTF-8.
    for (int c = 1; c < 256; ++c)
        s += static_cast<char>(c);
    return s;
}

// The rows of a query of an SQLite database (the index, the page's), each
// column as text ("NULL" for null).
inline std::vector<std::vector<std::string>> db_rows(const std::string &db, const std::string &sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3 *h = nullptr;
    sqlite3_stmt *st = nullptr;
    // Read-only and without the create flag, so a missing database fails here instead of being
    // made empty.
    EXPECT_EQ(sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK) << db;
    EXPECT_EQ(sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
    while (st && sqlite3_step(st) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
            const unsigned char *t = sqlite3_column_text(st, i);
            // The text is fetched before its byte count, since fetching may convert the value.
            // Using the count keeps zero bytes inside a value, and the copy is needed because
            // SQLite's pointer does not outlast the next step.
            row.push_back(t ? std::string(reinterpret_cast<const char *>(t), sqlite3_column_bytes(st, i)) : "NULL");
        }
        out.push_back(row);
    }
    // The statement goes first: sqlite3_close refuses to close a connection that still has one.
    sqlite3_finalize(st);
    sqlite3_close(h);
    return out;
}

// An archive folder (root_) and the path of its index (db_).
class ArchiveRootTest : public SvrdemoTest {
  protected:
    void SetUp() override {
        // The base class must run first, as path() needs the temporary folder it makes. The
        // archive lies inside that folder, so the base TearDown removes it too.
        SvrdemoTest::SetUp();
        root_ = path("archive");
        db_ = root_ + "/" + kIndexFileName;
        mkdir(root_.c_str(), 0755);
    }

    // Every directory below the archive an hour old, so that a lookup may
    // count it as settled.
    void age_dirs() {
        // Call this after the files are in place, because adding or removing an entry makes its
        // directory new again.
        std::string cmd = "find " + shell_quote(root_) + " -type d -exec touch -h -d '1 hour ago' {} +";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }

    std::string root_, db_;
};

class IndexTest : public ArchiveRootTest {
  protected:
    void demo(const std::string &rel, const MetaFields *meta, bool gzip = false, bool cut = false) {
        std::string p = root_ + "/" + rel;
        // Makes each parent in turn, here "eu-1" and then "eu-1/2026-12-21". One that exists
        // already makes mkdir fail, which is ignored.
        for (size_t at = root_.size() + 1; (at = p.find('/', at)) != std::string::npos; ++at)
            mkdir(p.substr(0, at).c_str(), 0755);
        Bytes b = demo_.bytes;
        // ends[0] closes the game state, so ends[3] closes sequence 102; five bytes of block 103
        // remain after it.
        if (cut)
            b.resize(demo_.ends[3] + 5);
        if (gzip)
            write_gz(p, b);
        else
            write_file(p, b);
        if (meta) {
            std::string j = meta->json();
            write_file(metadata_path(p), Bytes(j.begin(), j.end()));
        }
    }

    // A small archive of every kind of demo and metadata.
    void fill() {
        MetaFields alice;
        alice.renames = {{"^3Ali", 140000}, {all_bytes(), 150000}};
        alice.marks = {{"reported: <script>alert(1)</script>", "2026-12-21T06:30:40Z"},
                       {all_bytes(), "2026-12-21T06:30:50Z"}};
        alice.extra = ", \"ip\": \"203.0.113.5\", \"prerecord_ms\": 5000, \"unknown_field\": [1, {\"a\": 2}]";
        demo("eu-1/2026-12-21/alice.dm_84", &alice);
        MetaFields bob;
        bob.name = "Bob";
        bob.map = "depot";
        bob.recording();
        bob.sequences = false;
        demo("eu-1/2026-12-21/bob.dm_84", &bob, false, true);
        MetaFields carol;
        carol.name = all_bytes();
        carol.compression = "gzip";
        demo("us-1/carol.dm_84.gz", &carol, true);
        demo("us-1/nometa.dm_84", nullptr);
        demo("us-1/deep/er/still.dm_84", nullptr, false, true);
        demo("top.dm_84", nullptr);
        demo("us-1/broken.dm_84", nullptr);
        write_file(root_ + "/us-1/broken.dm_84.json", Bytes{'{', 'x'});
        MetaFields newer;
        newer.extra = "";
        std::string j = newer.json();
        // The 19 is the length of the text searched for, which must match what json() writes: if
        // it is not found, replace throws.
        j.replace(j.find("\"format_version\": 1"), 19, "\"format_version\": 9");
        demo("us-1/newer.dm_84", nullptr);
        write_file(root_ + "/us-1/newer.dm_84.json", Bytes(j.begin(), j.end()));
        write_file(root_ + "/us-1/orphan.dm_84.json", Bytes{'{', '}'});
        write_file(root_ + "/us-1/notes.txt", Bytes{'x'});
        // The target is relative to the link's own folder. Following it would reach the demos of
        // eu-1 a second time.
        symlink("eu-1", (root_ + "/link-to-dir").c_str());
    }

    IndexStats update(bool expect_ok = true) {
        IndexStats st;
        std::string error;
        EXPECT_EQ(update_index(root_, db_, st, error), expect_ok) << error;
        return st;
    }

    std::vector<std::string> demos_below() {
        std::vector<DemoPath> out;
        std::vector<std::string> errors;
        expand_args({root_}, out, errors);
        std::vector<std::string> rels;
        for (const DemoPath &d : out)
            rels.push_back(d.rel);
        return rels;
    }

    void expect_same_as_files() {
        std::map<std::string, std::string> got = indexed(db_);
        std::vector<std::string> rels = demos_below();
        // Compared before the loop, because got[r] adds an empty entry for a missing demo. That
        // empty text then fails against direct(), so equal sizes and equal texts together rule out
        // both missing and surplus rows.
        EXPECT_EQ(got.size(), rels.size());
        for (const std::string &r : rels)
            EXPECT_EQ(got[r], direct(root_, r)) << r;
    }
};

} // namespace demotest
