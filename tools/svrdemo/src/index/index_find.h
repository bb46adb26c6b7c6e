// find's records from the archive's index, when it is current for every
// folder asked (see index_lookup); find reads the files otherwise.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "find.h"

namespace svrdemo {

// The records of the demos below `args` (directories, each at or below an
// archive whose index is current for it) as read_records would make them
// from the files, `q.name` used to leave out demos it cannot match;
// `searched` gets the number of demos below the folders. False, with the
// reason in why_not, when an argument is not such a folder or holds no demo:
// the caller then reads the files.
bool index_records(const std::vector<std::string> &args, const FindQuery &q, std::vector<DemoRecord> &out,
                   size_t &searched, std::string &why_not);

} // namespace svrdemo
