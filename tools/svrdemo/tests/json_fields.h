// The fields of the object that stands for one demo in the JSON of info, ls
// and find, as a piece of Python for the tests' checking scripts. The fields
// that info and ls had before they shared the object stay, with their
// meaning.
#pragma once

namespace demotest {

inline const char kDemoFieldsPy[] = R"PY(
INFO_FIELDS = {"file", "ok", "state", "compression", "error", "file_bytes", "stream_bytes",
               "gamestate", "message_blocks", "first_sequence", "last_sequence", "message_bytes",
               "empty_blocks", "gap_count", "gaps", "end_marker_offset", "trailing_bytes", "whole_end",
               "cut", "gzip"}
LS_FIELDS = {"file", "relative", "state", "ok", "compression", "size", "mtime", "mtime_utc",
             "message_blocks", "first_sequence", "last_sequence", "duration_seconds", "error"}
DEMO_FIELDS = INFO_FIELDS | LS_FIELDS | {"metadata", "metadata_error", "metadata_mismatch"}
)PY";

} // namespace demotest
