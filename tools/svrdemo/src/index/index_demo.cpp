// A demo as the index reads it: from its files through the archive's
// descriptors, a gzip one from agreeing metadata without decompressing it,
// a listed one (in a bucket) from its metadata file alone, and its
// keyframes; and a bucket's listing in place of the walk's demos.
#include "index_demo.h"

#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "find.h"
#include "keyframes.h"
#include "names.h"
#include "util.h"

namespace svrdemo::idx {

namespace {

// The keyframes of a demo: its side file's (read in the folder `dir`,
// never through a link), else those its metadata lists. A side file that
// cannot be read leaves the metadata's.
void read_keys(int dir, const std::string &name, IndexedDemo &d) {
    d.keyframes.clear();
    d.keyframes_from.clear();
    if (dir >= 0) {
        const KeysRead k = read_keyframes_at(dir, keyframes_path(name));
        if (k.status == KeysStatus::Ok && !k.keyframes.empty()) {
            for (const Keyframe &f : k.keyframes)
                d.keyframes.push_back({f.server_time, f.sequence, static_cast<int64_t>(f.position)});
            d.keyframes_from = "file";
            return;
        }
    }
    if (d.meta.status == MetaStatus::Ok && d.meta.meta.keyframes && !d.meta.meta.keyframes->empty()) {
        for (const MetaKeyframe &f : *d.meta.meta.keyframes)
            d.keyframes.push_back({f.server_time, f.sequence, -1});
        d.keyframes_from = "metadata";
    }
}

// A gzip demo whose metadata says it ended, and whose gzip trailer gives
// the length of stream the metadata counted: what a scan would find, made
// from the metadata, without decompressing the file. False for anything
// else (plain demos are read by their block headers alone, quickly).
bool scan_from_metadata(const DemoPath &where, const Metadata &m, int64_t size, ScanResult &s) {
    if ((m.state != "stopped" && m.state != "repaired") || m.stream_bytes < 16 || size < 18 ||
        m.first_sequence.has_value() != (m.message_blocks > 0) ||
        m.last_sequence.has_value() != m.first_sequence.has_value())
        return false;
    int fd = open_demo(where);
    if (fd < 0)
        return false;
    uint8_t head[3], tail[8];
    const bool read = ::pread(fd, head, 3, 0) == 3 && ::pread(fd, tail, 8, size - 8) == 8;
    ::close(fd);
    const uint32_t isize =
        uint32_t(tail[4]) | uint32_t(tail[5]) << 8 | uint32_t(tail[6]) << 16 | uint32_t(tail[7]) << 24;
    if (!read || head[0] != 0x1f || head[1] != 0x8b || head[2] != 8 || isize != uint32_t(m.stream_bytes))
        return false;
    s = ScanResult();
    s.compression = Compression::Gzip;
    s.state = State::Complete;
    s.file_bytes = static_cast<uint64_t>(size);
    s.stream_bytes = m.stream_bytes;
    s.has_gamestate = true;
    s.message_blocks = m.message_blocks;
    s.first_sequence = static_cast<int32_t>(m.first_sequence.value_or(0));
    s.last_sequence = static_cast<int32_t>(m.last_sequence.value_or(0));
    s.end_marker = true;
    s.end_marker_offset = s.whole_end = m.stream_bytes - 8;
    s.gzip_complete = true;
    return true;
}

bool ends_with(const std::string &s, const char *tail) {
    size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

} // namespace

// Reads the demo and its metadata file as they are now, through the
// folder's descriptor (held as `top`), as the other verbs read them.
IndexedDemo read_demo(const std::string &root, const std::shared_ptr<DirHandle> &top, const Found &f) {
    DemoPath where{root == "/" ? "/" + f.rel : root + "/" + f.rel, f.rel, true, 0, top, f.rel};
    // The metadata first (and the demo when it has none, or says it is
    // being recorded); then the demo, unless its metadata tells it.
    DemoRecord r = read_record(where, false);
    if (!r.scanned) {
        if (!scan_from_metadata(where, r.meta.meta, f.demo.size, r.scan))
            r.scan = scan_demo(where, true);
        r.scanned = true;
    }
    IndexedDemo d;
    d.rel = f.rel;
    d.server = server_of(f.rel);
    d.size = static_cast<uint64_t>(f.demo.size);
    d.mtime_ns = f.demo.mtime_ns;
    d.ctime_ns = f.demo.ctime_ns;
    d.ino = f.demo.ino;
    if (f.meta) {
        d.meta_size = f.meta->size;
        d.meta_mtime_ns = f.meta->mtime_ns;
        d.meta_ctime_ns = f.meta->ctime_ns;
        d.meta_ino = f.meta->ino;
    }
    d.scan = std::move(r.scan);
    d.scan.path.clear();
    d.meta = std::move(r.meta);
    if (d.meta.status != MetaStatus::Ok)
        d.meta.meta = Metadata();
    std::string name;
    const int dir = open_parent(where, name);
    read_keys(dir, name, d);
    if (dir >= 0)
        ::close(dir);
    return d;
}

// A listed demo that is not in the folder, from its metadata file: false
// when there is none, it cannot be read, the demo has not ended, or its size
// disagrees.
bool read_listed_demo(const std::string &root, const Found &f, IndexedDemo &d) {
    d.rel = f.rel;
    d.server = server_of(f.rel);
    d.size = static_cast<uint64_t>(f.demo.size);
    d.mtime_ns = f.demo.mtime_ns;
    if (!f.meta)
        return false;
    d.meta_size = f.meta->size;
    d.meta_mtime_ns = f.meta->mtime_ns;
    d.meta_ctime_ns = f.meta->ctime_ns;
    d.meta_ino = f.meta->ino;
    d.meta = read_metadata(metadata_path(root + "/" + f.rel));
    if (d.meta.status != MetaStatus::Ok)
        return false;
    read_keys(-1, "", d);
    const Metadata &m = d.meta.meta;
    const bool gz = ends_with(f.rel, ".gz");
    if ((m.state != "stopped" && m.state != "repaired") || m.stream_bytes < 16)
        return false;
    // deflate's worst case adds 5 bytes a 16 KiB block; gzip's header and
    // trailer, 18 and a name or comment.
    const uint64_t size = d.size;
    if (gz ? size < 20 || size > m.stream_bytes + 5 * (m.stream_bytes / 16384 + 1) + 18 + 1024 : size != m.stream_bytes)
        return false;
    ScanResult &r = d.scan;
    r.compression = gz ? Compression::Gzip : Compression::Plain;
    r.state = State::Complete;
    r.file_bytes = size;
    r.stream_bytes = m.stream_bytes;
    r.has_gamestate = true;
    r.message_blocks = m.message_blocks;
    r.first_sequence = static_cast<int32_t>(m.first_sequence.value_or(0));
    r.last_sequence = static_cast<int32_t>(m.last_sequence.value_or(0));
    r.end_marker = true;
    r.end_marker_offset = m.stream_bytes - 8;
    r.whole_end = m.stream_bytes - 8;
    r.gzip_complete = gz;
    return true;
}

// The demos of the listing in place of the walk's: a listed demo that is in
// the folder (copied there to be read) as the walk found it, every other
// with the listing's size and time and the metadata file in the folder.
void take_listing(Walk &w, const Listing &listing) {
    std::unordered_map<std::string, size_t> here;
    for (size_t i = 0; i < w.demos.size(); ++i)
        here.emplace(w.demos[i].rel, i);
    std::vector<Found> demos;
    demos.reserve(listing.demos.size());
    for (const Listed &l : listing.demos) {
        auto it = here.find(l.rel);
        if (it != here.end()) {
            demos.push_back(w.demos[it->second]);
            continue;
        }
        Found f;
        f.rel = l.rel;
        f.demo.size = static_cast<int64_t>(l.size);
        f.demo.mtime_ns = l.mtime_ns;
        f.elsewhere = true;
        struct stat st;
        if (lstat((w.root + "/" + metadata_path(l.rel)).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            f.meta = stamp_of(st);
        demos.push_back(std::move(f));
    }
    w.demos = std::move(demos);
}

} // namespace svrdemo::idx
