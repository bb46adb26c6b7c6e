// The object that stands for a demo in the output of info, ls and find,
// written with the one JSON writer.
#pragma once

#include "json.h"

namespace svrdemo {

struct DemoRecord;
struct Metadata;

// The metadata record as its file has it (unknown fields left out).
void metadata_object(Json &j, const Metadata &m);

// The object of one demo in info, ls and find: the scan's fields, then
// relative, size, mtime, mtime_utc, duration_seconds, metadata,
// metadata_error and metadata_mismatch (documented in README.md).
void demo_object(Json &j, const DemoRecord &r, double fps);

} // namespace svrdemo
