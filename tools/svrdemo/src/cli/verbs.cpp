// The table of svrdemo's verbs: name, the operands of each form, what it
// does and the function that runs it (which holds its options).
#include "verbs.h"

#include "options.h"
#include "walk.h"

namespace svrdemo::cli {

const char kArgumentNotes[] = "A DIR means every .dm_84 and .dm_84.gz file below it, in path order.\n"
                              "AGE: a number and s, m, h or d (30d, 12h, 10m). SIZE: bytes, or a number and\n"
                              "K, M, G or T (powers of 1024: 50G). TIME: ISO 8601 (2026-12-21T22:00,\n"
                              "local time; with Z or +01:00 at the end, UTC or that offset) or an age ago\n"
                              "(2h, 3d).\n"
                              "Plain and gzip files are told apart by content, not by name.\n"
                              "Exit status: 0 ok; 1 a file has a problem (not complete for verify and cat,\n"
                              "not a demo, corrupt gzip, cannot be repaired); 2 usage or I/O error (missing or\n"
                              "unreadable file, OUT exists, write failure).\n";

// Builds the table on the first call and returns the same object on each later one, so references
// to its rows stay good for the rest of the run. Being local to the function, the table does not
// depend on the order in which globals of different files are set up.
const std::vector<Verb> &verbs() {
    // Must come before the table, whose repair, ls and prune rows splice this text into their
    // summaries. A changed kDefaultMinAge thus shows in all three without touching them; a value
    // of 600 would read "10m".
    static const std::string min_age = age_text(kDefaultMinAge);
    // Members are filled by position: name, forms, summary, function. Name and forms are both
    // plain strings, so swapping them still compiles. A line break in forms starts another form of
    // the verb, while one in the summary only breaks the text. The order of the rows is the order
    // of the usage.
    static const std::vector<Verb> table = {
        {"info", "FILE|DIR...",
         "one row per file: plain or gzip, message blocks,\n"
         "sequence range, data bytes, complete or cut short",
         cmd_info},
        {"verify", "FILE|DIR...",
         "exit 0 only if every file is a complete demo;\n"
         "one line per file that is not, warnings for gaps",
         cmd_verify},
        {"repair", "IN OUT\n--in-place FILE|DIR...",
         "write OUT ending after the last whole block of IN,\n"
         "with the end marker; OUT must not exist; with --in-place,\n"
         "cut-short demos that are not locked and not modified\n"
         "within AGE (default " +
             min_age + ") repaired where they are",
         cmd_repair},
        {"cat", "FILE", "write the plain (decompressed) stream to stdout", cmd_cat},
        {"clip", "DEMO",
         "a short demo around a mark or a time: from the latest keyframe\n"
         "at or before its start (its game state, then the demo's blocks\n"
         "byte for byte) to the last whole block at or before its end;\n"
         "TIME and SPAN: 1:30, 90s, 1m30s; OUT must not exist",
         cmd_clip},
        {"ls", "FILE|DIR...\n--finished DIR",
         "one row per demo, oldest first, and totals; with --finished,\n"
         "complete demos not modified for AGE (default " +
             min_age +
             "),\n"
             "relative to DIR, one per line (NUL-separated with -0),\n"
             "each followed by its metadata file with --with-metadata",
         cmd_ls},
        {"find", "[DIR|FILE...]",
         "the demos whose metadata matches every filter, newest\n"
         "first (DIR: . when none is given); demos without metadata\n"
         "are matched on their file name",
         cmd_find},
        {"compress", "FILE|DIR...",
         "complete plain demos that no recorder holds into\n"
         "NAME.dm_84.gz (level 1-9, default 6; N files at a time);\n"
         "the metadata file NAME.dm_84.json stays as it is",
         cmd_compress},
        {"prune", "FILE|DIR...",
         "remove demos, oldest first, each with its metadata file;\n"
         "never one modified within --min-age (default " +
             min_age +
             "),\n"
             "one a recorder holds, nor (unless --include-cut-short) a\n"
             "cut-short one, nor (unless --include-marked or past\n"
             "--marked-older-than) a marked one; metadata files without\n"
             "their demo too; --strip-ip-older-than: older metadata\n"
             "rewritten without the player's address",
         cmd_prune},
        {"index", "ARCHIVE\n--html ARCHIVE [OUT]",
         "keep the SQLite index of the demos below ARCHIVE\n"
         "(new and changed files only); with --html also its\n"
         "web page (index.html and its data) in OUT",
         cmd_index},
        {"forget", "DIR|FILE...",
         "every demo of one player (the whole guid, or a name the\n"
         "player used) removed with its metadata and key frame\n"
         "files; with --pseudonymise kept, the names, guid and\n"
         "address in its metadata replaced by stable pseudonyms;\n"
         "the index of each folder named brought up to date",
         cmd_forget},
        {"watch", "DIR...",
         "follow demo folders: one line (or JSON object) per demo\n"
         "started, marked, finished, cut short or repaired, as it\n"
         "happens; with --exec, CMD run for each, one at a time",
         cmd_watch},
    };
    return table;
}

} // namespace svrdemo::cli
