// prune: which demos the rules remove.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "walk.h"

namespace svrdemo {

struct PruneRules {
    bool older_than_set = false;
    int64_t older_than = 0; // seconds
    bool keep_size_set = false;
    uint64_t keep_size = 0;
    bool smaller_than_set = false;
    uint64_t smaller_than = 0;
    int64_t min_age = kDefaultMinAge; // never remove what was modified more recently
    bool include_cut_short = false;   // cut-short demos too (not yet copied, most likely)
    // A marked demo (a report, an admin's mark) is evidence: no rule removes
    // it unless include_marked, or it is older than marked_older_than.
    bool include_marked = false;
    bool marked_older_than_set = false;
    int64_t marked_older_than = 0; // seconds
};

// Why a demo that a rule matched is kept.
enum class Kept { No, Locked, Young, CutShort, NotListed, Marked };
constexpr int kKeptReasons = 6;

struct PruneCandidate {
    std::string path;
    uint64_t size = 0;
    struct timespec mtime = {};
    bool locked = false;    // a recorder holds it
    bool cut_short = false; // not complete: no end marker
    bool unlisted = false;  // not in the list of --only-listed
    uint64_t marks = 0;     // marks its metadata holds (counted ones too): 0, not marked
    bool remove = false;
    std::string why;      // the rule that removes it
    Kept kept = Kept::No; // or why a rule that matched it did not
    DemoPath where;       // how to reach it again
};

// True when the content of `path` is, as far as its first block header
// goes, a demo (an empty file or one cut inside that header counts, as the
// recorder leaves them); otherwise why not. Reads only that header.
bool looks_like_demo(const std::string &path, std::string &why);

// Marks which demos the rules remove, at time `now`, and which ones a rule
// matched but are kept (locked, modified within min_age, cut short, marked).
// Oldest first: `demos` is sorted by modification time (then path) on
// return.
void plan_prune(std::vector<PruneCandidate> &demos, const PruneRules &rules, time_t now);

} // namespace svrdemo
