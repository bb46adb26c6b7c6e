// repair --in-place: cut-short demos that no recorder is writing any more
// replaced by their repaired copy, checked before the original goes.
#pragma once

#include <cstdint>
#include <string>

#include "walk.h"

namespace svrdemo {

enum class InPlace {
    Repaired,    // the name now holds the repaired demo
    WouldRepair, // --dry-run: it would have been
    Complete,    // nothing to repair
    LeftAlone,   // locked, too young, or cannot be repaired
    Failed,      // an I/O error; the original is untouched
};

struct InPlaceResult {
    InPlace outcome = InPlace::Failed;
    int exit_code = 0;
    std::string message; // one line (empty for Complete)
    std::string meta;    // one line about the demo's metadata file, or empty
};

// Repairs the demo `d` in place when it is cut short, not locked by a
// recorder and not modified within `min_age` seconds before `now`: writes
// the repaired copy (plain stays plain, gzip stays gzip) to a temporary file
// next to it, checks it, gives it the original's mode, owner and times, and
// renames it over the original while still holding the original's lock. At
// every moment the name holds either the original or the checked copy.
// Its metadata file, while it still says "recording", is then marked
// "repaired" with the repaired demo's figures (the same for a demo already
// complete whose metadata was left saying "recording"), written to the
// recorder's temporary name and renamed over it; a metadata file that cannot
// be read or does not fit the demo is left as it is, with one line.
InPlaceResult repair_in_place(const DemoPath &d, int64_t min_age, bool dry_run, time_t now);

} // namespace svrdemo
