// svrdemo prune: remove demos by age and size, oldest first, each with its
// metadata, keyframe and clip files; and such files left without their demo.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli.h"
#include "index.h"
#include "keyframes.h"
#include "meta_edit.h"
#include "meta_rewrite.h"
#include "metadata.h"
#include "names.h"
#include "walk.h"
#include "options.h"
#include "prune.h"
#include "timeparse.h"
#include "units.h"
#include "util.h"
#include "verbs.h"

namespace svrdemo::cli {

using detail::fmt;

namespace {

struct Run {
    PruneRules rules;
    bool strip_ip_set = false;
    int64_t strip_ip_older_than = 0; // seconds
    bool dry_run = false, verbose = false;
    std::string list_file;        // --only-listed
    std::set<std::string> listed; // its paths, relative to the one DIR
    bool allowed(const DemoPath &d) const { return list_file.empty() || (d.from_dir && listed.count(d.rel)); }
    const char *doing() const { return dry_run ? "would remove" : "removed"; }
};

// Reads the NUL-separated list of --only-listed; false after an error line.
bool read_list(Run &run) {
    FILE *f = std::fopen(run.list_file.c_str(), "rb");
    if (!f) {
        err_line(run.list_file + ": cannot open: " + detail::errno_text(errno));
        return false;
    }
    std::string item;
    for (int c; (c = std::fgetc(f)) != EOF;) {
        if (c != '\0') {
            item += static_cast<char>(c);
            continue;
        }
        while (item.compare(0, 2, "./") == 0)
            item.erase(0, 2);
        if (!item.empty())
            run.listed.insert(item);
        item.clear();
    }
    bool bad = std::ferror(f);
    std::fclose(f);
    if (bad || !item.empty()) {
        err_line(run.list_file + (bad ? ": read error" : ": not a NUL-separated list (ls --finished -0 writes one)"));
        return false;
    }
    return true;
}

// Whether a recorder holds `c`, whether it is cut short and how many marks
// its metadata holds; only asked of what is old enough to be removed at all.
// Metadata that cannot be read marks nothing (verify reports it).
void look_closer(PruneCandidate &c) {
    HeldFile h;
    std::string why;
    Hold got = hold_file(c.where, h, why);
    c.locked = got == Hold::Locked;
    if (got != Hold::Held)
        return;
    c.cut_short = scan_headers(fd_path(h.fd, c.path)).state == State::CutShort;
    const MetaRead meta = read_metadata_at(h.dir, metadata_path(h.name), false);
    if (meta.status == MetaStatus::Ok)
        c.marks = meta.meta.marks.size() + meta.meta.marks_dropped;
}

// The demos among `found` that prune may consider; what is not a demo is
// reported and left alone.
std::vector<PruneCandidate> candidates(const std::vector<DemoPath> &found, const Run &run, int &rc) {
    std::vector<PruneCandidate> demos;
    std::set<std::pair<dev_t, ino_t>> seen; // a file named twice is counted once
    const time_t now = std::time(nullptr);
    for (const DemoPath &d : found) {
        std::string why;
        struct stat st;
        int fd = open_demo(d);
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            err_line(d.path + ": cannot open: " + detail::errno_text(errno));
            if (fd >= 0)
                ::close(fd);
            rc = kExitUsage;
            continue;
        }
        // Judged by what the descriptor reads, whatever the name leads to now.
        const bool demo = is_demo_name(d.path) && looks_like_demo(fd_path(fd, d.path), why);
        ::close(fd);
        if (!seen.insert({st.st_dev, st.st_ino}).second)
            continue;
        if (!is_demo_name(d.path)) {
            err_line(d.path + ": not named like a demo (.dm_84, .dm_84.gz); left alone");
            rc = std::max(rc, static_cast<int>(kExitProblem));
            continue;
        }
        if (!demo) {
            err_line(d.path + ": " + why + "; left alone");
            rc = std::max(rc,
                          why.rfind("cannot", 0) == 0 ? static_cast<int>(kExitUsage) : static_cast<int>(kExitProblem));
            continue;
        }
        PruneCandidate c;
        c.path = d.path;
        c.size = static_cast<uint64_t>(st.st_size);
        c.mtime = st.st_mtim;
        c.where = d;
        c.unlisted = !run.allowed(d);
        if (now - st.st_mtime >= run.rules.min_age)
            look_closer(c);
        demos.push_back(c);
    }
    return demos;
}

// Removes `name` beside the demo just removed from `h` (`rel` and `shown`
// its path relative to the DIR and as shown) when it is a plain file that
// --only-listed allows; `what` says what it was.
void remove_beside(const HeldFile &h, const PruneCandidate &c, const Run &run, const std::string &name,
                   const std::string &rel, const std::string &shown, const char *what) {
    struct stat st;
    if (::fstatat(h.dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return;
    DemoPath m = c.where;
    m.rel = rel;
    if (!run.allowed(m))
        return;
    if (!run.dry_run && ::unlinkat(h.dir, name.c_str(), 0) != 0) {
        err_line(shown + ": cannot remove: " + detail::errno_text(errno));
        return;
    }
    std::printf("%s %s: %s\n", run.doing(), shown.c_str(), what);
}

// The files beside the demo just removed from `h`: its clips, and its
// metadata and keyframe files unless the demo's other form (plain or gzip)
// is still there and needs them.
void remove_sides_of(const HeldFile &h, const PruneCandidate &c, const Run &run) {
    const std::string dir_rel = c.where.rel.substr(0, c.where.rel.size() - base_of(c.where.rel).size());
    const std::string dir_shown = c.path.substr(0, c.path.size() - base_of(c.path).size());
    for (const std::string &clip : clips_at(h.dir, h.name))
        remove_beside(h, c, run, clip, dir_rel + clip, dir_shown + clip, "a clip of that demo");
    const std::string json = metadata_path(h.name);
    const std::string plain = json.substr(0, json.size() - 5);
    struct stat st;
    for (const std::string &form : {plain, plain + ".gz"})
        if (form != h.name && ::fstatat(h.dir, form.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            return;
    remove_beside(h, c, run, json, metadata_path(c.where.rel), metadata_path(c.path), "the metadata of that demo");
    remove_beside(h, c, run, keyframes_path(h.name), keyframes_path(c.where.rel), keyframes_path(c.path),
                  "the keyframes of that demo");
}

// Removes one planned demo (with dry_run, checks that it could); false when
// it stays.
bool remove_one(const PruneCandidate &c, const Run &run, int &rc) {
    HeldFile h;
    std::string why;
    switch (hold_file(c.where, h, why)) {
    case Hold::Held: break;
    case Hold::Locked: std::printf("kept %s: locked: a recorder is writing it\n", c.path.c_str()); return false;
    case Hold::Failed:
        err_line(c.path + ": cannot remove: " + why);
        rc = kExitUsage;
        return false;
    }
    // Touched since it was looked at? Then it is not as old as it was.
    if (h.st.st_mtim.tv_sec != c.mtime.tv_sec || h.st.st_mtim.tv_nsec != c.mtime.tv_nsec || !h.still_there()) {
        std::printf("kept %s: changed since it was looked at\n", c.path.c_str());
        return false;
    }
    if (!run.dry_run && ::unlinkat(h.dir, h.name.c_str(), 0) != 0) {
        err_line(c.path + ": cannot remove: " + detail::errno_text(errno));
        rc = kExitUsage;
        return false;
    }
    std::printf("%s %s (%" PRIu64 " bytes, modified %s): %s\n", run.doing(), c.path.c_str(), c.size,
                local_text(static_cast<int64_t>(c.mtime.tv_sec)).c_str(), c.why.c_str());
    remove_sides_of(h, c, run);
    return true;
}

const char *kept_text(Kept k) {
    switch (k) {
    case Kept::Locked: return "locked: a recorder is writing it";
    case Kept::Young: return "modified within --min-age";
    case Kept::CutShort: return "cut short (no end marker): repair it first, or --include-cut-short";
    case Kept::NotListed: return "not in the list of --only-listed";
    case Kept::Marked: return "marked: evidence, kept unless --include-marked or --marked-older-than";
    case Kept::No: break;
    }
    return "";
}

// The demos a rule matched that stay, one line each (those kept for their
// age only with --dry-run), then how many of each and why.
void report_kept(const std::vector<PruneCandidate> &demos, const Run &run) {
    size_t n[kKeptReasons] = {};
    for (const PruneCandidate &c : demos) {
        if (c.kept == Kept::No)
            continue;
        ++n[static_cast<int>(c.kept)];
        if (!run.dry_run && (c.kept == Kept::Young || c.kept == Kept::NotListed))
            continue;
        if (c.kept == Kept::Marked)
            std::printf("%s %s: %" PRIu64 " mark%s: %s\n", run.dry_run ? "would keep" : "kept", c.path.c_str(), c.marks,
                        c.marks == 1 ? "" : "s", kept_text(c.kept));
        else
            std::printf("%s %s: %s\n", run.dry_run ? "would keep" : "kept", c.path.c_str(), kept_text(c.kept));
    }
    std::string line;
    auto add = [&](Kept k, const std::string &what) {
        size_t count = n[static_cast<int>(k)];
        if (count)
            line += fmt("%s%zu %s", line.empty() ? "" : ", ", count, what.c_str());
    };
    add(Kept::CutShort, "cut short (not complete; repair them first, or --include-cut-short)");
    add(Kept::Young, "modified within --min-age (" + age_text(run.rules.min_age) + ")");
    add(Kept::Locked, "locked (a recorder is writing them)");
    add(Kept::NotListed, "not in the list of --only-listed");
    add(Kept::Marked, "marked (--include-marked or --marked-older-than AGE to remove them)");
    if (!line.empty())
        std::printf("%s demos the rules matched: %s\n", run.dry_run ? "would keep" : "kept", line.c_str());
}

enum class DemoThere { No, Yes, Recording };

// Whether the demo `name` (and, for a plain name, its gzip form) is in `dir`,
// and whether a recorder holds it.
DemoThere demo_there(int dir, const std::string &name, bool both_forms) {
    DemoThere there = DemoThere::No;
    for (const std::string &form : {name, both_forms ? name + ".gz" : name}) {
        const int fd = ::openat(dir, form.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat st;
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
            there = recorder_holds(fd) ? DemoThere::Recording : std::max(there, DemoThere::Yes);
        ::close(fd);
        if (there == DemoThere::Recording)
            break;
    }
    return there;
}

// Why the side file `name` is an orphan, or null when it is not one: a
// metadata, keyframe or clip file whose demo is gone, or a temporary file
// the recorder left, unless its demo is being recorded.
const char *orphan_reason(int dir, const std::string &name) {
    const auto cut = [&](size_t front, size_t back) { return name.substr(front, name.size() - front - back); };
    std::string demo;
    // ".X.dm_84.json.tmp", ".X.dm_84.keys.tmp": the demo X.dm_84.
    if (is_metadata_temp_name(name) || is_keyframes_temp_name(name))
        return demo_there(dir, cut(1, 9), true) == DemoThere::Recording ? nullptr
               : is_metadata_temp_name(name) ? "left by an interrupted write of a metadata file"
                                             : "left by an interrupted write of a keyframe file";
    if (is_metadata_name(name))
        return demo_there(dir, cut(0, 5), true) == DemoThere::No ? "metadata without its demo" : nullptr;
    if (is_keyframes_name(name))
        return demo_there(dir, cut(0, 5), true) == DemoThere::No ? "keyframes without their demo" : nullptr;
    if (is_clip_name(name, &demo))
        return demo_there(dir, demo, false) == DemoThere::No ? "a clip without its demo" : nullptr;
    return nullptr;
}

// Metadata, keyframe and clip files below the DIRs whose demo is gone, and
// temporary ones the recorder left, once older than --min-age.
void remove_orphans(const std::vector<DemoPath> &sides, const Run &run) {
    const time_t now = std::time(nullptr);
    for (const DemoPath &m : sides) {
        std::string name;
        int dir = open_parent(m, name);
        struct stat st;
        const char *why = nullptr;
        if (dir >= 0 && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            now - st.st_mtime >= run.rules.min_age && run.allowed(m))
            why = orphan_reason(dir, name);
        if (why && (run.dry_run || ::unlinkat(dir, name.c_str(), 0) == 0))
            std::printf("%s %s: %s\n", run.doing(), m.path.c_str(), why);
        else if (why)
            err_line(m.path + ": cannot remove: " + detail::errno_text(errno));
        if (dir >= 0)
            ::close(dir);
    }
}

// The metadata files of the demos older than --strip-ip-older-than that
// stay, rewritten without the player's address; how many were (or would be).
size_t strip_addresses(const std::vector<PruneCandidate> &demos, const Run &run, int &rc) {
    const time_t now = std::time(nullptr);
    size_t stripped = 0;
    for (const PruneCandidate &c : demos) {
        if (c.remove || c.unlisted || now - c.mtime.tv_sec <= run.strip_ip_older_than)
            continue;
        HeldFile h;
        std::string why;
        if (hold_file(c.where, h, why) != Hold::Held)
            continue; // a recorder writes it (it is not that old), or it is gone
        const std::string name = metadata_path(h.name), shown = metadata_path(c.path);
        std::string text, out;
        struct stat st;
        const MetaRead m = read_metadata_at(h.dir, name, false, &text, &st);
        if (m.status == MetaStatus::Missing || (m.status == MetaStatus::Ok && !m.meta.ip))
            continue;
        if (m.status != MetaStatus::Ok || !edit_metadata(text, {{"ip", std::nullopt}}, out, why)) {
            err_line(shown + ": " + (m.status != MetaStatus::Ok ? m.error : why) + "; the address is left in it");
            rc = std::max(rc, static_cast<int>(kExitProblem));
            continue;
        }
        if (!run.dry_run && !replace_metadata_at(h.dir, name, st, out, why)) {
            err_line(shown + ": " + why + "; the address is left in it");
            rc = std::max(rc, static_cast<int>(kExitUsage));
            continue;
        }
        std::printf("%s %s: the player's address\n", run.dry_run ? "would strip" : "stripped", shown.c_str());
        ++stripped;
    }
    return stripped;
}

} // namespace

int cmd_prune(const Verb &verb, const std::vector<std::string> &args) {
    Run run;
    PruneRules &rules = run.rules;
    const Options opts = {
        age_option({"--older-than"}, "remove demos not modified for AGE", rules.older_than, &rules.older_than_set),
        size_option({"--keep-size"}, "remove the oldest demos until the rest fit in SIZE", rules.keep_size,
                    &rules.keep_size_set),
        size_option({"--smaller-than"}, "remove demos smaller than SIZE", rules.smaller_than, &rules.smaller_than_set),
        age_option({"--min-age"},
                   "never remove one modified within AGE, nor an orphan metadata file (default " +
                       age_text(kDefaultMinAge) + ")",
                   rules.min_age),
        flag({"--include-cut-short"}, "remove cut-short demos too (they are kept by default)", rules.include_cut_short),
        age_option({"--strip-ip-older-than"},
                   "rewrite the metadata of demos not modified for AGE without the player's address",
                   run.strip_ip_older_than, &run.strip_ip_set),
        flag({"--include-marked"}, "remove marked demos too (reports, admins' marks; kept by default)",
             rules.include_marked),
        age_option({"--marked-older-than"}, "remove marked demos not modified for AGE", rules.marked_older_than,
                   &rules.marked_older_than_set),
        valued({"--only-listed"}, "FILE", "remove only files listed in FILE (NUL-separated, relative to the one DIR)",
               [&run](const std::string &v) {
                   run.list_file = v;
                   return std::string();
               }),
        flag({"--dry-run", "-n"}, "say what would be removed, remove nothing", run.dry_run),
        verbose_option(run.verbose),
    };
    std::vector<std::string> files;
    if (int rc = parse(verb, opts, args, files); rc >= 0)
        return rc;
    if (!rules.older_than_set && !rules.keep_size_set && !rules.smaller_than_set && !rules.marked_older_than_set &&
        !run.strip_ip_set)
        return usage_error("prune needs at least one of --older-than, --keep-size, --smaller-than, "
                           "--marked-older-than, --strip-ip-older-than",
                           verb.name);
    if (files.empty())
        return usage_error("prune needs at least one FILE or DIR", verb.name);
    struct stat dir_st;
    if (!run.list_file.empty() &&
        (files.size() != 1 || ::stat(files[0].c_str(), &dir_st) != 0 || !S_ISDIR(dir_st.st_mode)))
        return usage_error("--only-listed goes with exactly one DIR", verb.name);
    if (!run.list_file.empty() && !read_list(run))
        return kExitUsage;

    int rc = kExitOk;
    const Expansion x = expand_all(files, rc, false, run.verbose);
    std::vector<PruneCandidate> demos = candidates(x.demos, run, rc);
    plan_prune(demos, rules, std::time(nullptr));
    remove_orphans(x.sides, run);
    size_t removed = 0;
    uint64_t freed = 0;
    for (const PruneCandidate &c : demos)
        if (c.remove && remove_one(c, run, rc)) {
            ++removed;
            freed += c.size;
        }
    std::printf("%s %zu demo%s, %s %" PRIu64 " bytes (%s)\n", run.doing(), removed, removed == 1 ? "" : "s",
                run.dry_run ? "would free" : "freed", freed, human_size(freed).c_str());
    report_kept(demos, run);
    if (run.strip_ip_set) {
        const size_t stripped = strip_addresses(demos, run, rc);
        std::printf("%s the address from %zu metadata file%s\n", run.dry_run ? "would strip" : "stripped", stripped,
                    stripped == 1 ? "" : "s");
    }
    if (!run.dry_run && run.strip_ip_set)
        refresh_indexes(files, rc);
    return rc;
}

} // namespace svrdemo::cli
