// The names of the files in a demo directory: demos, and the temporary files
// of svrdemo and of the recorder. Each name is built and recognised here
// only (the metadata file's own name in metadata.h).
#pragma once

#include <cstdint>
#include <string>

namespace svrdemo {

// True for names ending in ".dm_84" or ".dm_84.gz".
bool is_demo_name(const std::string &name);

// The metadata file of a demo is named in metadata.h (metadata_path,
// is_metadata_name).
// True for the recorder's temporary metadata file ".X.dm_84.json.tmp".
bool is_metadata_temp_name(const std::string &name);

// The name of the temporary file of compress or repair --in-place for the
// file `target` ("X.dm_84.gz", "X.dm_84"): ".X.dm_84.gz.svrdemo-" and six
// letters or digits from `random`. It is not a demo name, so an interrupted
// run leaves no file the verbs take for a demo.
std::string svrdemo_temp_name(const std::string &target, uint64_t random);
// True for the base names that gives.
bool is_svrdemo_temp_name(const std::string &name);

// The clip of a demo's mark that the index cuts (1 is the first mark):
// "X.dm_84.clip1" for "X.dm_84", "X.dm_84.gz.clip1" for "X.dm_84.gz" (a
// clip has its demo's form). No demo, metadata, keyframe or temporary name
// ends so, and none of them is taken for a demo.
std::string clip_name(const std::string &demo, uint64_t mark);
// True for the names clip_name gives; `demo` (may be null) gets the demo's
// name and `mark` its number.
bool is_clip_name(const std::string &name, std::string *demo = nullptr, uint64_t *mark = nullptr);

// The directory part ("." when there is none) and the last part of a path.
std::string dir_of(const std::string &path);
std::string base_of(const std::string &path);

} // namespace svrdemo
