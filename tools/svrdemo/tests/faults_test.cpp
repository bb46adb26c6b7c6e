// What an operator trying the tool met: live recordings shown as broken, an
// index found above the folder asked, root's index reading and writing
// through symbolic links in an archive another user owns, figures and bytes
// from hostile files, and find disagreeing with the index.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "demo.h"
#include "demo_maker.h"
#include "find.h"
#include "fixture.h"
#include "index.h"
#include "index_fixture.h"
#include "meta_maker.h"
#include "metadata.h"

using namespace svrdemo;
using namespace demotest;

namespace {

// The line of `text` that holds `part` ("" when none does).
std::string line_with(const std::string &text, const std::string &part) {
    size_t at = text.find(part);
    if (at == std::string::npos)
        return "";
    size_t from = text.rfind('\n', at);
    from = from == std::string::npos ? 0 : from + 1;
    return text.substr(from, text.find('\n', at) - from);
}

class Faults : public ArchiveRootTest {
  protected:
    // A demo below the archive (cut short with `cut`), its metadata file
    // when given, both `age` seconds old.
    std::string demo(const std::string &rel, const MetaFields *meta, bool cut = false, int64_t age = 40 * kDay,
                     bool gzip = false) {
        std::string p = root_ + "/" + rel;
        EXPECT_EQ(std::system(("mkdir -p " + shell_quote(p.substr(0, p.rfind('/')))).c_str()), 0);
        Bytes b = demo_.bytes;
        if (cut)
            b.resize(demo_.ends[3] + 5);
        gzip ? write_gz(p, b) : write_file(p, b);
        set_age(p, age);
        if (meta) {
            std::string j = meta->json();
            write_file(metadata_path(p), Bytes(j.begin(), j.end()));
            set_age(metadata_path(p), age);
        }
        return p;
    }

    // An index current for every folder: made, the folders aged, made again.
    void index_settled() {
        ASSERT_EQ(run("index " + shell_quote(root_)).rc, 0);
        age_dirs();
        CliRun r = run("index " + shell_quote(root_));
        ASSERT_EQ(r.rc, 0) << r.err;
    }

    // find's answer with the index, and the same question to the files (the
    // index moved away for it).
    std::pair<CliRun, CliRun> both(const std::string &args) {
        CliRun with = run("find " + args);
        std::string away = path("away.sqlite");
        EXPECT_EQ(rename(db_.c_str(), away.c_str()), 0);
        CliRun without = run("find " + args);
        EXPECT_EQ(rename(away.c_str(), db_.c_str()), 0);
        return {with, without};
    }

    static MetaFields recording_meta(const std::string &name) {
        MetaFields m;
        m.recording();
        m.name = name;
        m.sequences = false;
        m.message_blocks = 0;
        return m;
    }
};

// A demo a recorder holds (its flock) is being recorded, not cut short: ls,
// verify, info, find and the index say "recording"; once the lock is gone
// (a recorder that died) the same file is cut short. A metadata file that
// says "recording" for a file nobody holds is a crash, not a recording.
TEST_F(Faults, LiveRecordingsShowAsRecording) {
    const MetaFields live_meta = recording_meta("Alice"), dead_meta = recording_meta("Bob");
    const std::string live = demo("s/live.dm_84", nullptr, true, 5);
    const std::string live2 = demo("s/live-meta.dm_84", &live_meta, true, 5);
    const std::string dead = demo("s/dead.dm_84", &dead_meta, true, 40 * kDay);
    const std::string fresh = root_ + "/s/fresh.dm_84"; // just opened: nothing written yet
    write_file(fresh, Bytes());
    Lock a(live), b(live2), c(fresh);

    CliRun r = run("ls " + shell_quote(root_));
    EXPECT_EQ(r.rc, 0) << r.err;
    for (const std::string &p : {live, live2, fresh})
        EXPECT_TRUE(has(line_with(r.out, p), " recording ")) << r.out;
    EXPECT_TRUE(has(line_with(r.out, dead), " cut_short ")) << r.out;
    EXPECT_TRUE(has(r.out, ": 1 cut_short, 3 recording\n")) << r.out;
    r = run("ls --json " + shell_quote(root_));
    EXPECT_TRUE(has(r.out, "\"states\": {\"cut_short\": 1, \"recording\": 3}")) << r.out;
    EXPECT_TRUE(has(r.out, "\"state\": \"recording\"")) << r.out;

    r = run("verify " + shell_quote(root_ + "/s/live.dm_84") + " " + shell_quote(live2) + " " + shell_quote(fresh));
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    EXPECT_FALSE(has(r.out, "FAIL")) << r.out;
    EXPECT_TRUE(has(r.out, live + ": recording: a recorder is writing it\n")) << r.out;
    EXPECT_EQ(r.err, "");
    r = run("verify " + shell_quote(root_));
    EXPECT_EQ(r.rc, 1);
    EXPECT_TRUE(has(r.out, dead + ": FAIL: cut short")) << r.out;
    EXPECT_EQ(line_with(r.out, "FAIL"), line_with(r.out, dead + ": FAIL")) << r.out; // the only one

    r = run("info " + shell_quote(live) + " " + shell_quote(fresh));
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(has(r.out, live + ": plain, 3 message blocks after the game-state block, seq 100..102, 37 bytes of "
                                  "message data, recording: a recorder is writing it"))
        << r.out;
    EXPECT_TRUE(has(r.out, fresh + ": recording: a recorder is writing it\n")) << r.out;

    r = run("find " + shell_quote(root_));
    EXPECT_EQ(r.rc, 0) << r.err;
    for (const std::string &p : {live, live2, fresh})
        EXPECT_TRUE(has(line_with(r.out, p), " recording ")) << r.out;
    EXPECT_TRUE(has(line_with(r.out, dead), " cut_short ")) << r.out;

    // The index keeps what it saw, and find from it still asks the lock.
    index_settled();
    auto [with, without] = both(shell_quote(root_));
    EXPECT_EQ(with.out, without.out);
    a.release();
    b.release();
    auto [with2, without2] = both(shell_quote(root_));
    EXPECT_EQ(with2.out, without2.out);
    EXPECT_TRUE(has(line_with(with2.out, live2), " cut_short ")) << with2.out;
    EXPECT_TRUE(has(line_with(with2.out, fresh), " recording ")) << with2.out;
}

// find uses the index of the archive it is given (or --db), never one in a
// folder above it: a stray or planted one there changes nothing.
TEST_F(Faults, FindUsesOnlyTheArchivesOwnIndex) {
    MetaFields alice;
    demo("eu-1/alice.dm_84", &alice);
    demo("eu-1/other.dm_84", nullptr);
    const std::string want = run("find --name alice -0 " + shell_quote(root_ + "/eu-1")).out;
    ASSERT_TRUE(has(want, "alice.dm_84")) << want;

    // An empty file above, and an index above whose rows hide the demo.
    write_file(path(kIndexFileName), Bytes());
    CliRun r = run("find --name alice -0 " + shell_quote(root_ + "/eu-1"));
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
    ::unlink(path(kIndexFileName).c_str());
    // The archive's own index, and one named with --db, are used.
    index_settled();
    r = run("find --json --name alice " + shell_quote(root_));
    EXPECT_EQ(r.rc, 0) << r.err;
    r = run("find --name alice -0 --db " + shell_quote(db_) + " " + shell_quote(root_ + "/eu-1"));
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, want);
}

// forget and prune --strip-ip-older-than bring up to date the index of the
// folder they are given, never one in a folder above it (another user's,
// planted to be written with what is below it).
TEST_F(Faults, ForgetAndStripIpLeaveAnIndexAboveAlone) {
    MetaFields alice;
    demo("eu-1/alice.dm_84", &alice);
    index_settled();
    const Bytes above = read_file(db_);
    const std::string sub = shell_quote(root_ + "/eu-1");
    CliRun r = run("prune --strip-ip-older-than 30d " + sub);
    EXPECT_EQ(r.rc, 0) << r.err;
    r = run("forget --guid " + alice.guid + " " + sub);
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_FALSE(has(r.out, "updated the index of")) << r.out;
    EXPECT_FALSE(exists(root_ + "/eu-1/alice.dm_84"));
    EXPECT_EQ(read_file(db_), above);
}

void put_text_at(const std::string &p, const std::string &text) {
    write_file(p, Bytes(text.begin(), text.end()));
}

// Alice's metadata with her name, in both places, replaced by a name of the
// same length.
std::string renamed_zelda(const MetaFields &alice) {
    std::string j = alice.json();
    j.replace(j.find("Alice"), 5, "Zelda");
    j.replace(j.find("Alice"), 5, "Zelda");
    return j;
}

// Cases where the index once gave other answers than the files: a file
// replaced by one of the same size and time, a link to a demo of the
// archive, a folder named like the page's data below a server, a demo
// copied (with its old time) into a folder that held one, a finished demo
// appended to; and what find's walk takes from the index unread (a folder
// whose stamp is the one the index saw holds the same names; a file whose
// status-change time is older than the index is as the index saw it; a demo
// the question cannot match needs no stat). find answers the same with the
// index as without it, with every file settled before the index was made.
TEST_F(Faults, FindAndTheIndexAgree) {
    MetaFields alice, bob;
    bob.name = "Bob";
    struct Case {
        const char *what;
        std::function<void(const std::string &root)> change;
        std::string ask;
        std::function<void(const std::string &root)> before = [](const std::string &) {};
    };
    auto append = [](const std::string &p) {
        int fd = open(p.c_str(), O_WRONLY | O_APPEND);
        ASSERT_EQ(write(fd, "\x01\x02\x03", 3), 3);
        close(fd);
    };
    auto alice_of = [](const std::string &root) { return root + "/eu-1/2026-12/alice.dm_84"; };
    const Case cases[] = {
        {"metadata rewritten in place, same size and time",
         [&](const std::string &root) {
             const std::string m = metadata_path(alice_of(root));
             keep_times(m, [&] { put_text_at(m, renamed_zelda(alice)); });
         },
         "--name zelda"},
        {"metadata renamed over by another of the same size and time",
         [&](const std::string &root) {
             const std::string a = alice_of(root), other = root + "/eu-1/2026-12/.new.json";
             keep_times(root + "/eu-1/2026-12", [&] {
                 put_text_at(other, renamed_zelda(alice));
                 struct stat st;
                 ASSERT_EQ(stat(metadata_path(a).c_str(), &st), 0);
                 struct timespec t[2] = {st.st_atim, st.st_mtim};
                 ASSERT_EQ(utimensat(AT_FDCWD, other.c_str(), t, 0), 0);
                 ASSERT_EQ(rename(other.c_str(), metadata_path(a).c_str()), 0);
             });
         },
         "--name zelda"},
        {"a finished demo appended to in place", [&](const std::string &root) { append(alice_of(root)); },
         "--name alice --json"},
        {"a demo the question cannot match appended to in place",
         [&](const std::string &root) { append(alice_of(root)); }, "--name bob --json"},
        {"a demo without metadata written in place, matched on its file name",
         [&](const std::string &root) {
             const std::string c = root + "/eu-1/2026-12/carol.dm_84";
             keep_times(c, [&] { put_text_at(c, std::string(40, 'x')); });
         },
         "--name carol --json"},
        {"a link to a demo of the archive", [](const std::string &) {}, "",
         [&](const std::string &root) {
             ASSERT_EQ(symlink(alice_of(root).c_str(), (root + "/eu-1/l.dm_84").c_str()), 0);
         }},
        {"a folder named like the page's data below a server",
         [&](const std::string &root) {
             keep_times(root + "/eu-1", [&] { demo("eu-1/svrdemo-data/x.dm_84", &bob, false, 40 * kDay); });
         },
         "--name bob"},
        {"a demo copied with its old time into a folder that held one",
         [&](const std::string &root) {
             keep_times(root + "/eu-1/2026-12", [&] { demo("eu-1/2026-12/bob.dm_84", &bob, false, 40 * kDay); });
         },
         "--name bob"},
        {"a metadata file removed, the folder's time set back",
         [&](const std::string &root) {
             keep_times(root + "/eu-1/2026-12", [&] { ASSERT_EQ(unlink(metadata_path(alice_of(root)).c_str()), 0); });
         },
         "--name alice"},
        {"a demo renamed in its folder, the folder's time set back",
         [&](const std::string &root) {
             keep_times(root + "/eu-1/2026-12", [&] {
                 ASSERT_EQ(rename(alice_of(root).c_str(), (root + "/eu-1/2026-12/alice2.dm_84").c_str()), 0);
             });
         },
         "--name alice"},
        {"a folder put in the place of another, with its times",
         [&](const std::string &root) {
             const std::string d = root + "/eu-1/2026-12", copy = root + "/eu-1/copy";
             ASSERT_EQ(std::system(("cp -a " + shell_quote(d) + " " + shell_quote(copy)).c_str()), 0);
             put_text_at(metadata_path(copy + "/alice.dm_84"), renamed_zelda(alice));
             keep_times(root + "/eu-1", [&] {
                 ASSERT_EQ(std::system(("rm -r " + shell_quote(d)).c_str()), 0);
                 ASSERT_EQ(rename(copy.c_str(), d.c_str()), 0);
             });
         },
         "--name zelda"},
    };
    // Every case's archive made first, then one wait until all are settled.
    const std::string top = root_;
    auto at = [&](size_t i) {
        root_ = top + "/case" + std::to_string(i);
        db_ = root_ + "/" + kIndexFileName;
        return root_;
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        mkdir(at(i).c_str(), 0755);
        demo("eu-1/2026-12/alice.dm_84", &alice);
        demo("eu-1/2026-12/carol.dm_84", nullptr);
        demo("us-1/dave.dm_84", &bob);
        cases[i].before(root_);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.what);
        ASSERT_EQ(run("index " + shell_quote(at(i))).rc, 0);
        c.change(root_);
        auto [with, without] = both(shell_quote(root_) + " " + c.ask);
        EXPECT_EQ(with.out, without.out) << with.err << without.err;
        EXPECT_EQ(with.err, without.err);
        EXPECT_EQ(with.rc, without.rc);
    }
}

// As root, `svrdemo index` of an archive another user owns (uid 65534)
// follows no symbolic link that user planted: no root-only file read into
// the index, the page or find's answers, and nothing outside created,
// removed or rewritten. The archive holds a link to root's demo, to its
// metadata (also beside a demo of the archive) and to root's folder.
class RootAndLinks : public Faults {
  protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root";
        Faults::SetUp();
        ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
        // Root's own folder, outside the archive, with a demo and its
        // metadata naming a secret player and address.
        secret_ = path("secret");
        MetaFields hidden;
        hidden.name = "SecretPlayer";
        hidden.extra = ", \"ip\": \"198.51.100.77\"";
        mkdir(secret_.c_str(), 0700);
        write_file(secret_ + "/x.dm_84", demo_.bytes);
        put_text_at(secret_ + "/x.dm_84.json", hidden.json());
        put_text_at(secret_ + "/precious", "keep");

        MetaFields alice;
        demo("s/alice.dm_84", &alice);
        demo("s/plain.dm_84", nullptr);
        ASSERT_EQ(symlink((secret_ + "/x.dm_84").c_str(), (root_ + "/s/leak.dm_84").c_str()), 0);
        ASSERT_EQ(symlink((secret_ + "/x.dm_84.json").c_str(), (root_ + "/s/leak.dm_84.json").c_str()), 0);
        ASSERT_EQ(symlink((secret_ + "/x.dm_84.json").c_str(), (root_ + "/s/plain.dm_84.json").c_str()), 0);
        ASSERT_EQ(symlink(secret_.c_str(), (root_ + "/t").c_str()), 0);
        ASSERT_EQ(std::system(("chown -hR 65534:65534 " + shell_quote(root_)).c_str()), 0);
    }

    static bool leaked(const std::string &text) { return has(text, "SecretPlayer") || has(text, "198.51.100.77"); }

    void expect_secret_untouched() {
        EXPECT_EQ(read_file(secret_ + "/precious"), (Bytes{'k', 'e', 'e', 'p'}));
        std::string cmd = "test $(ls -A " + shell_quote(secret_) + " | wc -l) -eq 3";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << "a file appeared in or vanished from root's folder";
    }

    std::string secret_;
};

// The index as a dangling link into root's folder: refused, nothing made.
TEST_F(RootAndLinks, IndexDatabaseAsALinkRefused) {
    ASSERT_EQ(symlink((secret_ + "/made.sqlite").c_str(), db_.c_str()), 0);
    CliRun r = run("index " + shell_quote(root_));
    EXPECT_EQ(r.rc, 2) << r.out;
    EXPECT_TRUE(has(r.err, db_ + ": a symbolic link")) << r.err;
    expect_secret_untouched();
}

// The page's data folder as a link to root's folder: refused.
TEST_F(RootAndLinks, PageDataFolderAsALinkRefused) {
    ASSERT_EQ(symlink(secret_.c_str(), (root_ + "/svrdemo-data").c_str()), 0);
    CliRun r = run("index --html " + shell_quote(root_));
    EXPECT_EQ(r.rc, 2) << r.out;
    EXPECT_TRUE(has(r.err, root_ + "/svrdemo-data: ") && has(r.err, "link")) << r.err;
    expect_secret_untouched();
}

// The page's temporary files named in advance for the run's process id, as
// links to root's file: the page is written all the same, and nothing of
// root's files is in the database, the page or find's answers.
TEST_F(RootAndLinks, NothingLeaksThroughTheLinks) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The run keeps this process id: its temporary names are known.
        const std::string id = std::to_string(getpid());
        mkdir((root_ + "/svrdemo-data").c_str(), 0755);
        for (const std::string &t : {root_ + "/index.html.tmp-" + id, root_ + "/.index.html.tmp-" + id + "-0",
                                     root_ + "/svrdemo-data/manifest.json.tmp-" + id, root_ + "/svrdemo.css.tmp-" + id,
                                     root_ + "/svrdemo.js.tmp-" + id})
            if (symlink((secret_ + "/precious").c_str(), t.c_str()) != 0 || lchown(t.c_str(), 65534, 65534) != 0)
                _exit(126);
        if (chown((root_ + "/svrdemo-data").c_str(), 65534, 65534) != 0)
            _exit(126);
        int out = ::open(path("page.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(out, 2);
        execl(SVRDEMO_BIN, SVRDEMO_BIN, "index", "--html", root_.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int st;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    Bytes ob = read_file(path("page.out"));
    const std::string out(ob.begin(), ob.end());
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
    expect_secret_untouched();
    EXPECT_FALSE(leaked(out)) << out;

    const Bytes dbb = read_file(db_);
    EXPECT_FALSE(leaked(std::string(dbb.begin(), dbb.end())));
    std::string cmd = "cat " + shell_quote(root_) + "/svrdemo-data/* > " + shell_quote(path("page.data"));
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    Bytes pd = read_file(path("page.data"));
    EXPECT_FALSE(leaked(std::string(pd.begin(), pd.end())));
    age_dirs();
    ASSERT_EQ(run("index " + shell_quote(root_)).rc, 0);
    CliRun r = run("find --json " + shell_quote(root_));
    EXPECT_TRUE(has(r.err, "plain.dm_84.json: the metadata file is a symbolic link; not followed")) << r.err;
    EXPECT_FALSE(leaked(r.out)) << r.out;
    EXPECT_TRUE(has(r.out, "alice.dm_84")) << r.out;
    EXPECT_FALSE(has(r.out, "leak.dm_84")) << r.out;
    struct stat ls;
    ASSERT_EQ(lstat((root_ + "/index.html").c_str(), &ls), 0);
    EXPECT_TRUE(S_ISREG(ls.st_mode));
}

// Figures at the 64-bit extremes are refused as out of range, and every
// byte outside printable ASCII that a file name or a metadata file brings
// is escaped in every line info, verify, ls, find and index print.
TEST_F(Faults, ExtremeFiguresAndTerminalBytes) {
    MetaFields m;
    m.start_ms = INT64_MIN;
    m.end_ms = INT64_MAX;
    demo("s/extreme.dm_84", &m);
    const std::string evil = "e\xe2\x80\xae"
                             "4pm.\x9b"
                             "31m\x1b[2J";
    demo("s/" + evil + ".dm_84", nullptr, true);
    MetaFields bad;
    std::string j = bad.json();
    j.replace(j.find("\"slot\": 3"), 9, "\"slot\": \"\\u009b\\u202e\"");
    demo("s/badmeta.dm_84", nullptr);
    write_file(root_ + "/s/badmeta.dm_84.json", Bytes(j.begin(), j.end()));

    CliRun r = run("info " + shell_quote(root_ + "/s/extreme.dm_84"));
    EXPECT_TRUE(has(r.out, "server_time: out of range")) << r.out << r.err;
    r = run("find " + shell_quote(root_));
    EXPECT_TRUE(has(r.err, "server_time: out of range")) << r.out << r.err;

    auto clean = [](const std::string &s) {
        for (unsigned char c : s)
            if ((c < 0x20 && c != '\n') || c > 0x7e)
                return false;
        return true;
    };
    index_settled();
    for (const std::string verb :
         {"info", "verify", "ls", "find", "index", "info --json", "ls --json", "find --json"}) {
        CliRun v = run(verb + " " + shell_quote(root_));
        EXPECT_TRUE(clean(v.out)) << verb << ": " << v.out;
        EXPECT_TRUE(clean(v.err)) << verb << ": " << v.err;
    }
    r = run("verify " + shell_quote(root_));
    EXPECT_TRUE(has(r.out, "/s/e\\xe2\\x80\\xae4pm.\\x9b31m\\x1b[2J.dm_84: FAIL: cut short")) << r.out;
}

// find --name with a folder's name and no folder: most likely the folder was
// meant; said in one line.
TEST_F(Faults, FindNameThatIsAFolder) {
    MetaFields alice;
    demo("eu-1/alice.dm_84", &alice);
    CliRun r = run("find --name " + shell_quote(root_), "cd " + shell_quote(dir_) + " && ");
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(has(r.err, "svrdemo: warning: --name " + root_ +
                               " is a folder, taken as a name; to search the folder, give it after the options "
                               "(svrdemo find " +
                               root_ + ")\n"))
        << r.err;
    r = run("find --name alice " + shell_quote(root_));
    EXPECT_EQ(r.err, "");
}

} // namespace
