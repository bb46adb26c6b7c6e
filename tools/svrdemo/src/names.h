// The names of the files in a demo directory: demos, the metadata file
// beside a demo, and the temporary files of compress and of the recorder.
// Each name is built and recognised here only.
#pragma once

#include <string>

namespace svrdemo {

// True for names ending in ".dm_84" or ".dm_84.gz".
bool is_demo_name(const std::string &name);

// The metadata file of a demo: "X.dm_84.json" for "X.dm_84" and for
// "X.dm_84.gz" (so compress keeps its name valid).
std::string metadata_name(const std::string &demo);
// True for "X.dm_84.json"; `demo` becomes "X.dm_84", the plain demo name.
bool is_metadata_name(const std::string &name, std::string *demo = nullptr);
// True for the recorder's temporary metadata file ".X.dm_84.json.tmp".
bool is_metadata_temp_name(const std::string &name);

// The mkostemp template of compress's temporary file for the gzip file
// `target` ("DIR/X.dm_84.gz"): "DIR/.X.dm_84.gz.svrdemo-XXXXXX". It is not a
// demo name, so an interrupted run leaves no file the verbs take for a demo.
std::string compress_temp_template(const std::string &target);
// True for the base names that template gives.
bool is_compress_temp_name(const std::string &name);

// The directory part ("." when there is none) and the last part of a path.
std::string dir_of(const std::string &path);
std::string base_of(const std::string &path);

} // namespace svrdemo
