// find's records from the archive's index and what changed since it was
// made; find reads the files where there is no index.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "find.h"

namespace svrdemo {

// The records of the demos below `args` (folders: each an archive with its
// own index, or with `db` folders at or below the archive of that index)
// as read_records would make them from the files, handed to `each` one at a
// time (in no particular order; memory does not grow with them): each
// folder is walked, and a demo whose files are as the index saw them (their
// stamps, settled before the run began, and not being recorded) is taken
// from the index, any other is read from its files. `q.name` leaves out
// demos of the index it cannot match; `searched` gets the number of demos
// below the folders. False, with the reason in why_not, when an argument is
// not such a folder (or one cannot be walked; `each` may have had some
// records then): the caller then reads the files.
bool index_records(const std::vector<std::string> &args, const FindQuery &q, const std::string &db,
                   const std::function<void(DemoRecord &&)> &each, size_t &searched, std::string &why_not);

} // namespace svrdemo
