// A demo as the index reads it (index_demo.cpp): from its files, or, for a
// demo a bucket's listing names, from its metadata file; and the listing's
// demos in place of the walk's.
#pragma once

#include <memory>
#include <string>

#include "index.h"
#include "index_walk.h"
#include "walk.h"

namespace svrdemo::idx {

// Reads the demo and its metadata file as they are now, through the
// folder's descriptor (held as `top`), as the other verbs read them.
IndexedDemo read_demo(const std::string &root, const std::shared_ptr<DirHandle> &top, const Found &f);

// A listed demo that is not in the folder, from its metadata file: false
// when there is none, it cannot be read, the demo has not ended, or its size
// disagrees.
bool read_listed_demo(const std::string &root, const Found &f, IndexedDemo &d);

// The demos of the listing in place of the walk's: a listed demo that is in
// the folder (copied there to be read) as the walk found it, every other
// with the listing's size and time and the metadata file in the folder.
void take_listing(Walk &w, const Listing &listing);

} // namespace svrdemo::idx
