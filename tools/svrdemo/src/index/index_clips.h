// The clips of the marks: cut by `index --html` beside each marked demo
// (clip_name), kept while the demo and its metadata file stay as they were
// when cut, removed when the demo goes or changes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "index.h"

namespace svrdemo {

struct ClipStats {
    uint64_t cut = 0;     // clips cut in this run
    uint64_t kept = 0;    // clips of unchanged demos left as they were
    uint64_t removed = 0; // clips of demos gone or changed
    uint64_t without = 0; // marks that have no clip (the index says why)
};

// Brings the clips of the demos of the index `db` of `archive` up to date:
// for each mark of a demo that changed since its clips were cut (or has
// none yet), the clip from the latest keyframe at or before 30 s before the
// mark (the demo's start when the mark is nearer to it) to 30 s after it,
// ending earlier at a map change, in the demo's form, without a keyframe
// file of its own. A mark that gets no clip has the reason kept instead. A
// file is removed only when the index cut it and it is as it was cut. Runs
// under the index's lock (`on_wait` as update_index). False with one line
// in `error` when the index cannot be read or written.
bool update_clips(const std::string &archive, const std::string &db, ClipStats &stats, std::string &error,
                  void (*on_wait)(const std::string &db) = nullptr);

// The clips the index holds, by the demo's path; false with `error`.
bool read_clips(const std::string &db, std::map<std::string, std::vector<MarkClip>> &out, std::string &error);

} // namespace svrdemo
