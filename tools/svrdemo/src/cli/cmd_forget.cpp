// svrdemo forget: every demo of one player below the folders given, removed
// with its metadata, key frame and clip files, or its metadata pseudonymised.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli.h"
#include "find.h"
#include "index.h"
#include "keyframes.h"
#include "meta_edit.h"
#include "meta_rewrite.h"
#include "metadata.h"
#include "names.h"
#include "options.h"
#include "pseudonym.h"
#include "util.h"
#include "verbs.h"

namespace svrdemo::cli {

using detail::errno_text;

namespace {

// The option lambdas in cmd_forget fill this. Once its checks pass, exactly one of guid and name
// is set, and is_players relies on that. key stays empty unless --pseudonymise is given.
struct Forget {
    std::optional<std::string> guid, name;
    bool dry_run = false, pseudonymise = false;
    std::string key_file;
    // The key's raw bytes as read from key_file, a trailing newline included. It is the text "dry
    // run" when a dry run finds no key file.
    std::string key;
};

std::string lower_text(std::string s) {
    // The cast to unsigned char matters: tolower on a negative char, such as a byte of 0x80 and up
    // where char is signed, is undefined.
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The demo is the player's: the whole guid, or one of the names used (colour
// codes and case aside), exactly; never a part of one.
bool is_players(const Forget &f, const Metadata &m) {
    // A demo whose metadata has no guid never matches here, even if its name would. Case is
    // dropped on both sides, so "AB12" given finds "ab12" stored.
    if (f.guid)
        return !m.guid.empty() && lower_text(m.guid) == lower_text(*f.guid);
    // This dereferences f.name without a test: with guid unset, cmd_forget has made sure that name
    // is set.
    const std::string wanted = name_key(*f.name);
    if (name_key(m.name) == wanted)
        return true;
    // A player who renamed during the demo is found by each name in the list, not just by m.name.
    for (const MetaName &n : m.names)
        if (name_key(n.name) == wanted)
            return true;
    return false;
}

// The secret key of the pseudonyms: the file's bytes, made (32 random bytes
// as hex, mode 0600, its folder 0700) when there is none yet.
bool load_key(Forget &f) {
    // The default path needs HOME; a path from --key skips this block, and no folder is made for
    // it.
    if (f.key_file.empty()) {
        const char *home = std::getenv("HOME");
        if (!home || !*home) {
            err_line("no HOME for the key of the pseudonyms: give --key FILE");
            return false;
        }
        // The results of both mkdir calls are ignored, as the folders usually exist already. If
        // one really could not be made, opening the key file below fails and reports it. Mode 0700
        // applies only to folders made here.
        const std::string dir = std::string(home) + "/.config/svrdemo";
        ::mkdir((std::string(home) + "/.config").c_str(), 0700);
        ::mkdir(dir.c_str(), 0700);
        f.key_file = dir + "/pseudonym.key";
    }
    int fd = ::open(f.key_file.c_str(), O_RDONLY | O_CLOEXEC);
    // Only a file that does not exist leads to a new key. Any other error, such as no permission,
    // falls through to the read error below, so a key that is there but unreadable is not
    // replaced: a new one would change every pseudonym. A dry run makes no key.
    if (fd < 0 && errno == ENOENT && !f.dry_run) {
        uint8_t raw[32];
        int random = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        // All 32 bytes must arrive in the one read; a short read counts as a failure, so a partly
        // filled buffer never becomes a key.
        const bool got = random >= 0 && ::read(random, raw, sizeof raw) == static_cast<ssize_t>(sizeof raw);
        if (random >= 0)
            ::close(random);
        // O_EXCL makes the open fail if another run has made the file since the test above, rather
        // than overwrite a key that run may already be using.
        fd = got ? ::open(f.key_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600) : -1;
        if (fd < 0) {
            err_line(f.key_file + ": cannot make the key of the pseudonyms: " + errno_text(errno));
            return false;
        }
        // The 32 bytes become 64 hex digits, 65 bytes with the newline.
        std::string text;
        for (uint8_t b : raw)
            text += detail::fmt("%02x", b);
        text += "\n";
        const bool ok = detail::write_all(fd, reinterpret_cast<const uint8_t *>(text.data()), text.size());
        ::close(fd);
        // A half-written file has to go: with 16 bytes or more in it, the next run would take it
        // for a whole key.
        if (!ok) {
            err_line(f.key_file + ": cannot write the key of the pseudonyms");
            ::unlink(f.key_file.c_str());
            return false;
        }
        std::printf("made the key of the pseudonyms, %s: keep it (the same key gives the same pseudonyms)\n",
                    f.key_file.c_str());
        // The descriptor used for writing cannot be read from, so the file is opened again. The
        // new key then takes the same path as an old one, and this run and later ones use the same
        // bytes.
        fd = ::open(f.key_file.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0) {
        // A dry run goes on with a placeholder, so that the rest can still be tried. The
        // pseudonyms it prints come from that text, not from the key a real run will make.
        if (errno == ENOENT && f.dry_run) {
            f.key = "dry run";
            return true;
        }
        err_line(f.key_file + ": cannot read the key of the pseudonyms: " + errno_text(errno));
        return false;
    }
    char buf[256];
    // One read of at most 256 bytes: of a longer file only the first 256 count. The newline is not
    // stripped, so adding or removing one at the end of a shorter file changes the key.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    // A failed read gives -1 and is refused here as well.
    if (n < 16) {
        err_line(f.key_file + ": not a key (at least 16 bytes)");
        return false;
    }
    f.key.assign(buf, static_cast<size_t>(n));
    return true;
}

// The metadata text with the player's names, guid and address replaced by
// their pseudonyms.
bool pseudonymised(const Forget &f, const std::string &text, const Metadata &m, std::string &out, std::string &why) {
    // Builds the new value of each identifying field as JSON text and lets edit_metadata put them
    // into the text read from the file. Nothing is written here: the result goes to `out`, and on
    // failure `why` says what went wrong.
    const std::string name = name_pseudonym(f.key, m.name);
    std::string names = "[";
    // The array is rebuilt entry by entry. Each name gets its own pseudonym, for name and
    // clean_name alike, while server_time and sequence stay, so it still shows when a rename
    // happened. Two names give "[", an entry, a comma, an entry and a closing bracket on its own
    // line; no names give "[]".
    for (size_t i = 0; i < m.names.size(); ++i) {
        const std::string p = meta_json_text(name_pseudonym(f.key, m.names[i].name));
        names += detail::fmt("%s\n    {\"name\": %s, \"clean_name\": %s, \"server_time\": %" PRId64
                             ", \"sequence\": %" PRId64 "}",
                             i ? "," : "", p.c_str(), p.c_str(), m.names[i].server_time, m.names[i].sequence);
    }
    names += m.names.empty() ? "]" : "\n  ]";
    // The clean name gets the same pseudonym as the name, since leaving it would still show who it
    // was. An empty guid stays empty instead of turning into the pseudonym of nothing.
    std::vector<MetaEdit> edits = {
        {"name", meta_json_text(name)},
        {"clean_name", meta_json_text(name)},
        {"guid", meta_json_text(m.guid.empty() ? "" : guid_pseudonym(f.key, m.guid))},
        {"names", names},
    };
    // Edited only when the metadata holds an address, so no address is made up for a demo without
    // one.
    if (m.ip)
        edits.push_back({"ip", meta_json_text(address_pseudonym(f.key, *m.ip))});
    return edit_metadata(text, edits, out, why);
}

// Removes `name` in `dir` when it is a plain file; says so.
void remove_beside(int dir, const std::string &name, const std::string &shown, bool dry_run, int &rc) {
    struct stat st;
    // A missing file is normal, as a demo need not have every side file, so it passes in silence.
    // With AT_SYMLINK_NOFOLLOW a symbolic link is seen as a link and not as a plain file, and is
    // left alone.
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return;
    // A dry run stops at the first test and never reaches unlinkat. A failure is reported and sets
    // rc, but the caller goes on with the other files.
    if (!dry_run && ::unlinkat(dir, name.c_str(), 0) != 0) {
        err_line(shown + ": cannot remove: " + errno_text(errno));
        rc = kExitUsage;
        return;
    }
    std::printf("%s %s\n", dry_run ? "would remove" : "removed", shown.c_str());
}

// One demo of the player: removed, or its metadata pseudonymised; false
// when it stays as it was.
bool forget_one(const Forget &f, const DemoRecord &r, int &rc) {
    // The work below goes through h.dir and h.name, the folder's descriptor and the name in it,
    // while r.where.path serves for messages only.
    HeldFile h;
    std::string why;
    switch (hold_file(r.where, h, why)) {
    case Hold::Held: break;
    case Hold::Locked:
        std::printf("kept %s: locked: a recorder is writing it (stop it, then run forget again)\n",
                    r.where.path.c_str());
        // std::max keeps a higher status that an earlier demo may have left in rc.
        rc = std::max(rc, static_cast<int>(kExitProblem));
        return false;
    case Hold::Failed:
        err_line(r.where.path + ": " + why);
        rc = kExitUsage;
        return false;
    }
    // The same file twice: the bare name for calls relative to h.dir, and the path for messages.
    const std::string meta_name = metadata_path(h.name), meta_shown = metadata_path(r.where.path);
    if (f.pseudonymise) {
        std::string text, out;
        struct stat st;
        // Read again now that the demo is held: cmd_forget read the records of all demos before it
        // changed the first, and the file may have changed since. The edits then apply to exactly
        // the text checked here.
        const MetaRead m = read_metadata_at(h.dir, meta_name, false, &text, &st);
        if (m.status != MetaStatus::Ok || !is_players(f, m.meta)) {
            err_line(meta_shown + ": changed since it was read; left as it is");
            rc = std::max(rc, static_cast<int>(kExitProblem));
            return false;
        }
        // A dry run still builds the edited text, so metadata that cannot be edited is reported
        // there too; only the replacement is skipped.
        if (!pseudonymised(f, text, m.meta, out, why) ||
            (!f.dry_run && !replace_metadata_at(h.dir, meta_name, st, out, why))) {
            err_line(meta_shown + ": " + why + "; left as it is");
            rc = std::max(rc, static_cast<int>(kExitProblem));
            return false;
        }
        std::printf("%s %s: %s\n", f.dry_run ? "would pseudonymise" : "pseudonymised", meta_shown.c_str(),
                    name_pseudonym(f.key, m.meta.name).c_str());
        return true;
    }
    // The demo goes first. If that fails, its side files stay, and the metadata, which is what
    // ties the demo to the player, is still there for another run.
    if (!f.dry_run && ::unlinkat(h.dir, h.name.c_str(), 0) != 0) {
        err_line(r.where.path + ": cannot remove: " + errno_text(errno));
        rc = kExitUsage;
        return false;
    }
    std::printf("%s %s (%" PRIu64 " bytes)\n", f.dry_run ? "would remove" : "removed", r.where.path.c_str(),
                static_cast<uint64_t>(h.st.st_size));
    // Its clips go with it; the metadata and key frames unless the demo's
    // other form (plain or gzip) is still there; that one is the player's
    // too and goes in its turn.
    const std::string dir_shown = r.where.path.substr(0, r.where.path.size() - base_of(r.where.path).size());
    // A clip that cannot be removed is reported through rc and does not stop the rest.
    for (const std::string &clip : clips_at(h.dir, h.name))
        remove_beside(h.dir, clip, dir_shown + clip, f.dry_run, rc);
    // Cuts the last five characters off the metadata name, which leaves the name of the demo's
    // plain form; adding ".gz" gives the other one.
    const std::string plain = meta_name.substr(0, meta_name.size() - 5);
    struct stat other;
    // The form being removed is skipped by name, as a dry run leaves it in place. If the other
    // form is found, the return comes before the metadata is touched: without it, that demo could
    // no longer be told to be the player's.
    for (const std::string &form : {plain, plain + ".gz"})
        if (form != h.name && ::fstatat(h.dir, form.c_str(), &other, AT_SYMLINK_NOFOLLOW) == 0)
            return true;
    remove_beside(h.dir, meta_name, meta_shown, f.dry_run, rc);
    remove_beside(h.dir, keyframes_path(h.name), keyframes_path(r.where.path), f.dry_run, rc);
    return true;
}

} // namespace

int cmd_forget(const Verb &verb, const std::vector<std::string> &args) {
    Forget f;
    // Each lambda returns an empty string to accept a value, or else the text of what is needed.
    const Options opts = {
        valued({"--guid"}, "GUID", "the player of this guid (the whole guid, any case)",
               [&f](const std::string &v) {
                   if (v.empty())
                       return std::string("a guid");
                   f.guid = v;
                   return std::string();
               })
            .required(),
        valued({"--name"}, "NAME", "the player who used this name (the whole name, any case, colour codes aside)",
               [&f](const std::string &v) {
                   // A name that name_key reduces to nothing is refused, as it would equal every
                   // stored name that is reduced to nothing too.
                   if (name_key(v).empty())
                       return std::string("a name");
                   f.name = v;
                   return std::string();
               })
            .required()
            .apart_from("--guid"),
        flag({"--pseudonymise", "--pseudonymize"},
             "keep the demos: replace the player's names, guid and address in their metadata by stable pseudonyms",
             f.pseudonymise),
        valued({"--key"}, "FILE", "the secret key of the pseudonyms (default ~/.config/svrdemo/pseudonym.key)",
               [&f](const std::string &v) {
                   f.key_file = v;
                   return std::string();
               })
            .with("--pseudonymise"),
        flag({"--dry-run", "-n"}, "say what would be done, change nothing", f.dry_run),
    };
    std::vector<std::string> files;
    // A negative result means go on; anything from 0 up is the exit status to end with.
    if (int rc = parse(verb, opts, args, files); rc >= 0)
        return rc;
    // The two are equal when both are given or neither is, so this one test refuses both cases.
    if (f.guid.has_value() == f.name.has_value())
        return usage_error("forget needs one of --guid and --name", verb.name);
    if (files.empty())
        return usage_error("forget needs at least one DIR or FILE", verb.name);
    // The key is loaded before any demo is looked at, so a run without a usable key stops with all
    // demos unchanged.
    if (f.pseudonymise && !load_key(f))
        return kExitUsage;

    int rc = kExitOk;
    // From the files themselves, not the index: what is forgotten is what
    // the files hold.
    const std::vector<DemoRecord> records = read_records(expand(files, rc, true), false);
    size_t without_meta = 0, forgotten = 0;
    std::set<std::pair<dev_t, ino_t>> seen;
    for (const DemoRecord &r : records) {
        // Without readable metadata the player cannot be told, so the demo is left alone and
        // counted for the closing note. Only metadata that is there but unreadable gets an error
        // line and raises rc.
        if (r.meta.status != MetaStatus::Ok) {
            if (r.meta.status != MetaStatus::Missing) {
                err_line(metadata_path(r.where.path) + ": " + r.meta.error + "; not looked at");
                rc = std::max(rc, static_cast<int>(kExitProblem));
            }
            ++without_meta;
            continue;
        }
        // forget_one runs only for a match, and its false (locked, changed or failed) keeps the
        // demo out of the count.
        if (is_players(f, r.meta.meta) && forget_one(f, r, rc))
            ++forgotten;
    }
    // Once, after the last demo, and also after pseudonymising, which changes the metadata and not
    // the set of demos.
    if (!f.dry_run && forgotten > 0)
        refresh_indexes(files, rc);
    std::printf("%s %zu demo%s of that player\n",
                f.pseudonymise ? (f.dry_run ? "would pseudonymise" : "pseudonymised")
                               : (f.dry_run ? "would remove" : "removed"),
                forgotten, forgotten == 1 ? "" : "s");
    std::printf("note: the demos themselves still hold the game's own view: the names the server sent to "
                "every client%s, and what the player did; demos of other players and their marks (a report "
                "by this player) are not changed\n",
                f.pseudonymise ? ", and the demo file names made from the name or guid" : "");
    if (without_meta > 0)
        std::printf("note: %zu demo%s without readable metadata %s not looked at (a name in a file name is "
                    "not enough to tell the player)\n",
                    without_meta, without_meta == 1 ? "" : "s", without_meta == 1 ? "was" : "were");
    if (!f.dry_run && forgotten > 0)
        std::printf("note: a web page made with index --html shows what it showed until it is written again\n");
    return rc;
}

} // namespace svrdemo::cli
