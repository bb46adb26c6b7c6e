// The records of demos and the one filter of find over them.
#include "find.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive.h"
#include "util.h"
#include "names.h"

namespace svrdemo {

using detail::errno_text;

// Size and time of a demo found below a directory, through its folder.
static FileInfo stat_demo(const DemoPath &d) {
    FileInfo fi;
    std::string name;
    // open_parent hands back a descriptor of the demo's folder and puts the last part of the path
    // in `name`, so the stat looks up one entry in that folder. A symbolic link, another
    // non-regular file or a failed call leaves `fi` as it was constructed.
    int dir = open_parent(d, name);
    struct stat st;
    if (dir >= 0 && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        fi = {true, static_cast<uint64_t>(st.st_size), st.st_mtim};
    if (dir >= 0)
        ::close(dir);
    return fi;
}

// A demo that ends early, or has no byte yet, while a recorder holds it is
// being recorded, not cut short.
static void note_recording(ScanResult &r, int fd) {
    if ((r.state == State::CutShort || r.state == State::Empty) && fd >= 0 && recorder_holds(fd))
        r.state = State::Recording;
}

ScanResult scan_demo(const DemoPath &d, bool headers_only, FileInfo *info) {
    auto scan = [headers_only](const std::string &p) { return headers_only ? scan_headers(p) : scan_file(p); };
    // A path not found by walking a directory is scanned by name. One found below a directory goes
    // through a single descriptor, so the scan, the lock question and the size all concern the
    // same file.
    if (!d.from_dir) {
        if (info)
            *info = file_info(d.path);
        ScanResult r = scan(d.path);
        if (r.state == State::CutShort || r.state == State::Empty) {
            // Opened only to ask about the recorder's lock, and only for the two states the answer
            // can change. O_NONBLOCK keeps the open from waiting if the path now leads to a FIFO.
            int fd = ::open(d.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            note_recording(r, fd);
            if (fd >= 0)
                ::close(fd);
        }
        return r;
    }
    ScanResult r;
    int fd = open_demo(d);
    struct stat st;
    if (fd < 0) {
        r.state = State::IoError;
        r.error = errno == ELOOP ? "now a symbolic link; skipped" : "cannot open: " + errno_text(errno);
    } else {
        r = scan(fd_path(fd, d.path));
        note_recording(r, fd);
        if (info && ::fstat(fd, &st) == 0)
            *info = {true, static_cast<uint64_t>(st.st_size), st.st_mtim};
        ::close(fd);
    }
    // The scan was given a path made from the descriptor, so the demo's own path is put in its
    // place; the branch that could not open needs it too.
    r.path = d.path;
    return r;
}

// The metadata beside a demo; for one found below a directory through the
// descriptor of its folder, never through a symbolic link.
static MetaRead metadata_of(const DemoPath &d) {
    if (!d.from_dir)
        return read_metadata(metadata_path(d.path));
    std::string name;
    int dir = open_parent(d, name);
    if (dir < 0) {
        MetaRead r;
        r.status = MetaStatus::IoError;
        r.error = "cannot open its directory: " + errno_text(errno);
        return r;
    }
    // The metadata name is built from the bare file name because it is looked up relative to
    // `dir`.
    MetaRead r = read_metadata_at(dir, metadata_path(name), false);
    ::close(dir);
    return r;
}

// Fills only `where` and `meta`. The callers add the size, time and scan, since whether a scan is
// needed can depend on the metadata read here.
static DemoRecord unscanned(const DemoPath &demo) {
    DemoRecord r;
    r.where = demo;
    r.meta = metadata_of(demo);
    return r;
}

static void add_scan(DemoRecord &r, ScanResult scan) {
    // read_record has usually had `info` filled by scan_demo already; record_of brings a finished
    // scan without it, so the stat is made here.
    if (!r.info.ok)
        r.info = r.where.from_dir ? stat_demo(r.where) : file_info(r.where.path);
    r.scan = std::move(scan);
    r.scanned = true;
    if (r.has_meta())
        r.mismatch = compare_metadata(r.meta.meta, r.scan);
}

DemoRecord read_record(const DemoPath &demo, bool scan_all) {
    DemoRecord r = unscanned(demo);
    // Metadata that says "recording" is the recorder's last word before it
    // stopped or died: the demo and its lock tell which.
    if (scan_all || !r.has_meta() || r.meta.meta.state == "recording") {
        ScanResult s = scan_demo(demo, true, &r.info);
        add_scan(r, std::move(s));
    } else {
        r.info = demo.from_dir ? stat_demo(demo) : file_info(demo.path);
    }
    return r;
}

DemoRecord record_of(const DemoPath &demo, ScanResult scan) {
    DemoRecord r = unscanned(demo);
    add_scan(r, std::move(scan));
    return r;
}

std::vector<DemoRecord> read_records(const std::vector<DemoPath> &demos, bool scan_all) {
    // Reading and parsing thousands of small files: on several threads, each
    // taking the next demo not yet taken.
    std::vector<DemoRecord> out(demos.size());
    // fetch_add gives each index to one thread alone, so no two threads write the same element of
    // `out` and the records keep the order of `demos` without a lock.
    std::atomic<size_t> next{0};
    auto work = [&]() {
        for (size_t i; (i = next.fetch_add(1)) < demos.size();)
            out[i] = read_record(demos[i], scan_all);
    };
    // hardware_concurrency may return 0 when it cannot tell, hence the lower bound of 1; 8 is the
    // upper bound.
    const size_t threads = std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), 8);
    std::vector<std::thread> pool;
    // The calling thread is the first worker, so counting starts at 1. Helper t starts only when
    // there are more than t * 64 demos: 64 demos get no helper, 65 get one, 200 get three if the
    // machine has the threads.
    for (size_t t = 1; t < threads && t * 64 < demos.size(); ++t)
        pool.emplace_back(work);
    work();
    for (std::thread &t : pool)
        t.join();
    return out;
}

bool demo_span(const DemoRecord &r, double fps, int64_t &start, int64_t &end, bool *estimated) {
    const int64_t mtime = r.info.ok ? static_cast<int64_t>(r.info.mtime.tv_sec) : 0;
    if (estimated)
        *estimated = !r.has_meta();
    if (r.has_meta()) {
        const Metadata &m = r.meta.meta;
        start = m.start.epoch;
        // With no end recorded the last write stands for it, but never earlier than the start, so
        // a file time set back cannot turn the span around.
        end = m.end ? m.end->epoch : r.info.ok ? std::max(mtime, start) : start;
        return true;
    }
    if (!r.info.ok)
        return false;
    end = mtime;
    const uint64_t blocks = r.scanned ? r.scan.message_blocks : 0;
    // Adding 0.5 before the cast rounds to the nearest second: 1010 blocks at 20 fps are 50.5
    // seconds and count as 51. The cap of 1e15 keeps a huge block count within what int64_t can
    // hold.
    start = end - static_cast<int64_t>(std::min(static_cast<double>(blocks) / fps + 0.5, 1e15));
    return true;
}

std::optional<double> demo_duration(const DemoRecord &r, double fps) {
    const Metadata *m = r.has_meta() ? &r.meta.meta : nullptr;
    // Differences in double: figures from an index or a file are not
    // trusted to be small.
    if (m && m->end)
        return (static_cast<double>(m->end->server_time) - static_cast<double>(m->start.server_time)) / 1000;
    if (m && r.info.ok) // not ended (yet): up to the last write
        return std::max(0.0, static_cast<double>(r.info.mtime.tv_sec) - static_cast<double>(m->start.epoch));
    // Also reached when metadata has no end and the stat failed; a record that was not scanned
    // then has no duration.
    if (r.scanned)
        return static_cast<double>(r.scan.message_blocks) / fps;
    return std::nullopt;
}

// Changes only A to Z, whatever the locale, so the bytes of other characters stay as they are.
static std::string lower(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string name_key(const std::string &s) {
    return lower(strip_colours(s));
}

// An empty needle is found in every text, so a filter whose key comes out empty excludes nothing
// here.
static bool holds(const std::string &hay, const std::string &needle) {
    return hay.find(needle) != std::string::npos;
}

// `key` must already have gone through name_key, as the names do here; otherwise capitals or
// colour codes in it would never match.
static bool name_matches(const Metadata &m, const std::string &key) {
    if (holds(name_key(m.name), key) || holds(name_key(m.clean_name), key))
        return true;
    for (const MetaName &n : m.names)
        if (holds(name_key(n.name), key) || holds(name_key(n.clean_name), key))
            return true;
    return false;
}

bool matches(const FindQuery &q, const DemoRecord &r) {
    int64_t start, end;
    // When `span` is false the two times may be unset, so each test below asks for `span` first,
    // and a demo of unknown time fails every time filter. Both ends count as inside.
    const bool span = demo_span(r, q.fps, start, end);
    if (q.at && !(span && start <= *q.at && *q.at <= end))
        return false;
    if (q.since && !(span && end >= *q.since))
        return false;
    if (q.until && !(span && start <= *q.until))
        return false;

    if (q.server) {
        const std::string &rel = r.where.rel;
        // The slash must follow directly: server "srv1" takes "srv1/a.dm_84" but not
        // "srv10/a.dm_84". The size test comes first so that the index lies within `rel`.
        const bool in_folder = rel.size() > q.server->size() && rel.compare(0, q.server->size(), *q.server) == 0 &&
                               rel[q.server->size()] == '/';
        const bool named = r.has_meta() && r.meta.meta.server && *r.meta.meta.server == *q.server;
        if (!in_folder && !named)
            return false;
    }
    if (!r.has_meta()) {
        // What the file name tells: the naming template may hold the
        // player's name, guid and the map.
        const std::string file = name_key(base_of(r.where.path));
        if (q.slot || q.marked || q.mark_text)
            return false;
        // All three are looked for as substrings of the file name, the map included, whereas with
        // metadata the map must be equal as a whole.
        for (const auto *text : {&q.name, &q.guid, &q.map})
            if (*text && !holds(file, name_key(**text)))
                return false;
        return true;
    }
    const Metadata &m = r.meta.meta;
    if (q.name && !name_matches(m, name_key(*q.name)))
        return false;
    if (q.guid && !holds(lower(m.guid), lower(*q.guid)))
        return false;
    if (q.map && lower(m.map) != lower(*q.map))
        return false;
    if (q.slot && m.slot != *q.slot)
        return false;
    // A demo whose mark list is empty still counts as marked when marks_dropped is not zero. The
    // text filter below can only search the marks that are listed.
    if (q.marked && m.marks.empty() && m.marks_dropped == 0)
        return false;
    if (q.mark_text) {
        const std::string key = name_key(*q.mark_text);
        if (std::none_of(m.marks.begin(), m.marks.end(),
                         [&key](const MetaMark &k) { return holds(name_key(k.text), key); }))
            return false;
    }
    return true;
}

std::vector<DemoRecord> find_demos(const FindQuery &q, std::vector<DemoRecord> records) {
    struct Keyed {
        int64_t start;
        size_t index;
    };
    std::vector<Keyed> keyed;
    for (size_t i = 0; i < records.size(); ++i)
        if (matches(q, records[i])) {
            // Stays at the lowest value when demo_span knows no time, which puts such demos last
            // in the newest-first order.
            int64_t start = INT64_MIN, end;
            demo_span(records[i], q.fps, start, end);
            keyed.push_back({start, i});
        }
    // Sorts small keys instead of whole records. The comparison reads paths out of `records`, so
    // the records may be moved out only after the sort is done.
    std::sort(keyed.begin(), keyed.end(), [&records](const Keyed &a, const Keyed &b) {
        if (a.start != b.start)
            return a.start > b.start;
        return records[a.index].where.path < records[b.index].where.path;
    });
    std::vector<DemoRecord> out;
    out.reserve(keyed.size());
    for (const Keyed &k : keyed)
        out.push_back(std::move(records[k.index]));
    return out;
}

} // namespace svrdemo
