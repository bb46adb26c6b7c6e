// Rewriting the metadata file beside a demo with a new text, atomically:
// the recorder's temporary name in the same folder, the file's mode and
// owner, synced, renamed over it unless it changed since it was read.
#pragma once

#include <string>

#include <sys/stat.h>

namespace svrdemo {

// Replaces `name` in the folder open as `dir` (read with status `st`) by
// `text`; false with `why` (one line) when it is left as it was.
bool replace_metadata_at(int dir, const std::string &name, const struct stat &st, const std::string &text,
                         std::string &why);

} // namespace svrdemo
