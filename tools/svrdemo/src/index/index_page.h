// The helpers of the archive's web page that its files share: what the page
// shows of a demo (index_page_text.cpp) and the writing of the page's files
// without following links (index_page_files.cpp); index_html.cpp builds the
// page's database with them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "index.h"

namespace svrdemo::page {

// ---- what the page shows (index_page_text.cpp) ----------------------------

// Percent-encodes a relative path for a URL, byte by byte, keeping '/'.
std::string url_path(const std::string &rel);
// A text of the recorder (bytes of ISO 8859-1) as UTF-8, control bytes as U+FFFD.
std::string latin1_text(const std::string &s);
// A file or folder name as shown: as it is when UTF-8, otherwise as ISO 8859-1.
std::string path_text(const std::string &s);
// The state the page shows for a demo.
std::string shown_state(const IndexedDemo &d);
// Milliseconds from a signed difference that may not fit.
std::optional<int64_t> diff_ms(int64_t a, int64_t b);
// The download name of a mark's clip ("Alice.dm_84" -> "Alice-mark2.dm_84").
std::string clip_download_name(const std::string &demo_rel, int64_t pos);

// Where a demo starts and ends (seconds since 1970), as find has it, its
// duration by the server's clock, and the longest span so far in `longest`.
struct Span {
    int64_t start = 0, end = 0;
    bool estimated = false;
    std::optional<int64_t> duration_ms;
};
Span span_of(const IndexedDemo &d, int64_t &longest);

// ---- the page's files (index_page_files.cpp) ------------------------------

// The folder `name` below dirfd, made when missing; -1 (and `error`) for a link.
int open_subdir(int dirfd, const char *name, const std::string &shown, std::string &error);
// Makes the folder `path` and those above it, as mkdir -p.
bool make_dir(const std::string &path, std::string &error);
// The archive as a relative URL from the page's directory ("" or ending in '/').
std::string root_from(const std::string &out_abs, const std::string &archive_abs);
// Writes the page's own files that differ; their bytes are added to `bytes`.
bool write_assets(int outfd, int libfd, const std::string &out, uint64_t &bytes, std::string &error);
// Removes the JSON data of earlier versions of the page.
void remove_old_data(int datafd);

// A private folder for building the database below the data folder (held
// by dirfd, reached through /proc so that no name on the way is looked up
// again), removed with what is left in it when this goes out of scope.
struct BuildDir {
    std::string path;
    int parent = -1;
    std::string name;
    bool make(int dirfd, const std::string &fallback, std::string &error);
    ~BuildDir();
};

// A file descriptor closed when this goes out of scope.
struct Fd {
    int fd = -1;
    ~Fd();
};

} // namespace svrdemo::page
