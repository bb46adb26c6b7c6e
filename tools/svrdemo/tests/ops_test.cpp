// Tests of what keeps an archive job from losing a demo: cut-short demos
// kept by prune and repaired in place, removal restricted to what a copy
// confirmed, a demo and its metadata file as a pair, demos a recorder holds
// (locked) left alone; and, as root in a directory another user owns, no
// swapped-in symbolic link leading a verb outside.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "demo.h"
#include "demo_maker.h"
#include "fixture.h"

using namespace svrdemo;
using namespace demotest;

namespace {

// The names in a directory (not below it), sorted, dot files included.
std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> v;
    std::string cmd = "ls -A " + shell_quote(dir) + " > " + shell_quote(dir + "/../.names");
    if (std::system(cmd.c_str()) != 0)
        return v;
    Bytes b = read_file(dir + "/../.names");
    std::string s(b.begin(), b.end()), line;
    for (char c : s) {
        if (c == '\n') {
            v.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    return v;
}

// A repaired demo: the stream up to its last whole block, then the end marker.
Bytes repaired(const Bytes &cut, const std::string &scratch) {
    write_file(scratch, cut);
    ScanResult r = scan_file(scratch);
    Bytes b(cut.begin(), cut.begin() + long(r.whole_end));
    add_end_marker(b);
    return b;
}

class OpsTest : public SvrdemoTest {
  protected:
};

// The measured loss: a cut-short demo, 40 days old, is left alone by
// compress and by ls --finished (so the job never copies it), and then
// removed by prune --older-than. Now prune keeps it, says so and why, and
// removes it only when asked; --dry-run also names what --min-age keeps.
TEST_F(OpsTest, PruneKeepsCutShortDemos) {
    const Bytes cut = make_demo(200, false, 2), done = make_demo(100, true, 3);
    const std::string d = path("d");
    put("d/cut.dm_84", cut, 40 * kDay);
    put("d/cutgz.dm_84.gz", cut, 40 * kDay);
    put("d/done.dm_84", done, 40 * kDay);
    put("d/fresh.dm_84", done, 60);

    CliRun r = run("compress " + d);
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(read_file(d + "/cut.dm_84"), cut);
    r = run("ls --finished " + d);
    EXPECT_EQ(r.out, "done.dm_84.gz\n");

    r = run("prune --older-than 30d --dry-run " + d);
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(has(r.out, "would remove " + d + "/done.dm_84.gz (")) << r.out;
    EXPECT_TRUE(has(r.out, "would keep " + d + "/cut.dm_84: cut short")) << r.out;
    EXPECT_TRUE(has(r.out, "would keep " + d + "/cutgz.dm_84.gz: cut short")) << r.out;
    EXPECT_TRUE(has(r.out, "would keep demos the rules matched: 2 cut short")) << r.out;
    r = run("prune --smaller-than 1T --dry-run " + d);
    EXPECT_TRUE(has(r.out, "would keep " + d + "/fresh.dm_84.gz: modified within --min-age")) << r.out;
    EXPECT_TRUE(has(r.out, "2 cut short (not complete; repair them first, or --include-cut-short), 1 modified "
                           "within --min-age (10m)"))
        << r.out;

    r = run("prune --older-than 30d " + d);
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(has(r.out, "removed 1 demo,")) << r.out;
    EXPECT_TRUE(has(r.out, "kept " + d + "/cut.dm_84: cut short")) << r.out;
    EXPECT_TRUE(has(r.out, "kept demos the rules matched: 2 cut short")) << r.out;
    EXPECT_EQ(read_file(d + "/cut.dm_84"), cut);
    EXPECT_EQ(gunzip_file(d + "/cutgz.dm_84.gz"), cut);
    EXPECT_FALSE(exists(d + "/done.dm_84.gz"));

    r = run("prune --older-than 30d --include-cut-short " + d);
    EXPECT_TRUE(has(r.out, "removed 2 demos,")) << r.out;
    EXPECT_FALSE(exists(d + "/cut.dm_84"));
    EXPECT_FALSE(exists(d + "/cutgz.dm_84.gz"));
    EXPECT_TRUE(exists(d + "/fresh.dm_84.gz"));
}

// repair --in-place repairs exactly the cut-short demos nobody records any
// more, plain and gzip, keeping name, mode and times; leaves everything
// else as it was, and no temporary file behind.
TEST_F(OpsTest, RepairInPlace) {
    const Bytes cut = make_demo(200, false, 2), cut2 = make_demo(50, false, 5), done = make_demo(80, true, 3);
    const Bytes fixed = repaired(cut, path("scratch")), fixed2 = repaired(cut2, path("scratch"));
    const std::string d = path("d");
    put("d/cut.dm_84", cut, 40 * kDay);
    ASSERT_EQ(chmod((d + "/cut.dm_84").c_str(), 0640), 0);
    put("d/sub/cut.dm_84.gz", cut2, 40 * kDay);
    put("d/done.dm_84", done, 40 * kDay);
    put("d/young.dm_84", cut, 60);
    put("d/locked.dm_84", cut, 40 * kDay);
    Bytes head(cut.begin(), cut.begin() + 20); // inside the game-state block
    put("d/stub.dm_84", head, 40 * kDay);
    put_text("d/fake.dm_84", "not a demo at all\n", 40 * kDay);
    const std::vector<std::string> before = names_in(d);
    struct stat was;
    ASSERT_EQ(stat((d + "/cut.dm_84").c_str(), &was), 0);

    Lock lock(d + "/locked.dm_84");
    CliRun r = run("repair --in-place --dry-run " + d);
    EXPECT_EQ(r.rc, 1) << r.err; // stub and fake cannot be repaired
    EXPECT_TRUE(has(r.out, d + "/cut.dm_84: would repair: cut short at byte")) << r.out;
    EXPECT_TRUE(has(r.out, d + "/sub/cut.dm_84.gz: would repair:")) << r.out;
    EXPECT_EQ(read_file(d + "/cut.dm_84"), cut);
    EXPECT_EQ(names_in(d), before);

    r = run("repair --in-place " + d);
    EXPECT_EQ(r.rc, 1) << r.err;
    EXPECT_TRUE(has(r.out, d + "/cut.dm_84: repaired in place: cut short at byte")) << r.out;
    EXPECT_TRUE(has(r.out, d + "/young.dm_84: modified within --min-age")) << r.out;
    EXPECT_TRUE(has(r.out, d + "/locked.dm_84: locked: a recorder is writing it; left alone")) << r.out;
    EXPECT_TRUE(has(r.out, d + "/stub.dm_84: cut short at byte 20 in the game-state block: 12 of 200 data bytes; no "
                               "whole game-state block, so it cannot be repaired\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, d + "/fake.dm_84: not a demo")) << r.out;
    EXPECT_TRUE(has(r.out, "repaired 2 demos; 1 complete; 4 left alone; 0 failed\n")) << r.out;

    EXPECT_EQ(read_file(d + "/cut.dm_84"), fixed);
    struct stat st;
    ASSERT_EQ(stat((d + "/cut.dm_84").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // The original's time to the nanosecond, not the clock's now (each
    // repair syncs its copy: on a busy disk the runs take seconds).
    EXPECT_EQ(st.st_mtim.tv_sec, was.st_mtim.tv_sec);
    EXPECT_EQ(st.st_mtim.tv_nsec, was.st_mtim.tv_nsec);
    EXPECT_TRUE(is_ok(scan_file(d + "/sub/cut.dm_84.gz")));
    EXPECT_EQ(gunzip_file(d + "/sub/cut.dm_84.gz"), fixed2);
    EXPECT_EQ(read_file(d + "/done.dm_84"), done);
    EXPECT_EQ(read_file(d + "/young.dm_84"), cut);
    EXPECT_EQ(read_file(d + "/locked.dm_84"), cut);
    EXPECT_EQ(read_file(d + "/stub.dm_84"), head);
    EXPECT_EQ(names_in(d), before);             // no temporary file left
    EXPECT_EQ(names_in(d + "/sub").size(), 1u); // the gzip one, in place

    // Now finished, so the job copies them.
    r = run("ls --finished " + d);
    EXPECT_EQ(r.out, "cut.dm_84\ndone.dm_84\nsub/cut.dm_84.gz\n");
    // A younger --min-age takes the young one too; a second run has nothing to do.
    r = run("repair --in-place --min-age 30s " + d + "/young.dm_84 " + d + "/cut.dm_84");
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, d + "/young.dm_84: repaired in place: " + r.out.substr(r.out.find("cut short at byte")));
    EXPECT_TRUE(has(r.out, "repaired 1 demo; 1 complete; 0 left alone; 0 failed\n")) << r.out;
    EXPECT_EQ(read_file(d + "/young.dm_84"), fixed);
    // A directory with no demo yet (a new server) is nothing to repair.
    mkdir(path("none").c_str(), 0755);
    r = run("repair --in-place " + path("none"));
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "repaired 0 demos; 0 complete; 0 left alone; 0 failed\n");
}

// prune --only-listed removes only what the list (as ls --finished -0
// --with-metadata wrote it, and a copy confirmed) names; a demo that came
// after the list stays.
TEST_F(OpsTest, PruneOnlyListed) {
    const Bytes done = make_demo(80, true, 3);
    const std::string d = path("d"), list = path("copied");
    put("d/a.dm_84", done, 40 * kDay);
    put_text("d/a.dm_84.json", "{}\n", 40 * kDay);
    put("d/sub/b.dm_84", done, 40 * kDay);
    CliRun r = run("ls --finished -0 --with-metadata " + d);
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, std::string("a.dm_84\0a.dm_84.json\0sub/b.dm_84\0", 33));
    write_file(list, Bytes(r.out.begin(), r.out.end()));
    put("d/c.dm_84", done, 40 * kDay); // arrived after the copy
    put_text("d/c.dm_84.json", "{}\n", 40 * kDay);

    r = run("prune --older-than 30d --only-listed " + list + " " + d);
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(has(r.out, "removed " + d + "/a.dm_84 (")) << r.out;
    EXPECT_TRUE(has(r.out, "removed " + d + "/a.dm_84.json: the metadata of that demo")) << r.out;
    EXPECT_TRUE(has(r.out, "removed 2 demos,")) << r.out;
    EXPECT_TRUE(has(r.out, "kept demos the rules matched: 1 not in the list of --only-listed")) << r.out;
    EXPECT_EQ(names_in(d), (std::vector<std::string>{"c.dm_84", "c.dm_84.json", "sub"}));

    write_file(path("bad-list"), Bytes{'c', '.', 'd', 'm'});
    const struct {
        std::string args, error;
    } bad[] = {
        {"--only-listed " + list + " " + d + " " + d, "--only-listed goes with exactly one DIR"},
        {"--only-listed " + list + " " + d + "/c.dm_84", "--only-listed goes with exactly one DIR"},
        {"--only-listed " + path("nothing") + " " + d, path("nothing") + ": cannot open: No such file"},
        {"--only-listed " + path("bad-list") + " " + d, path("bad-list") + ": not a NUL-separated list"},
    };
    for (const auto &c : bad) {
        r = run("prune --older-than 1s " + c.args);
        EXPECT_EQ(r.rc, 2) << c.args;
        EXPECT_EQ(r.err.rfind("svrdemo: " + c.error, 0), 0u) << c.args << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.args;
    }
    EXPECT_TRUE(exists(d + "/c.dm_84"));
}

// A demo and its metadata file stay a pair: compress keeps the file (its
// name holds for the gzip demo too), prune removes both, and a metadata
// file without its demo, or the recorder's temporary one, goes once it is
// older than --min-age.
TEST_F(OpsTest, DemoAndMetadataArePairs) {
    const Bytes done = make_demo(80, true, 3);
    const std::string d = path("d"), meta = "{\"format_version\": 1}\n";
    put("d/p.dm_84", done, 40 * kDay);
    put_text("d/p.dm_84.json", meta, 40 * kDay);
    put("d/both.dm_84", done, 40 * kDay); // an interrupted compress left both forms
    put("d/both.dm_84.gz", done, 1 * kDay);
    put_text("d/both.dm_84.json", meta, 40 * kDay);
    put_text("d/orphan.dm_84.json", meta, 40 * kDay);
    put_text("d/young-orphan.dm_84.json", meta, 60);
    put_text("d/.t.dm_84.json.tmp", "{\"form", 40 * kDay);
    put_text("d/.u.dm_84.json.tmp", "{\"form", 60);
    put_text("d/notes.json", meta, 40 * kDay);

    CliRun r = run("compress " + d + "/p.dm_84");
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(read_file(d + "/p.dm_84.json"), Bytes(meta.begin(), meta.end()));
    r = run("ls --finished --with-metadata " + d);
    EXPECT_TRUE(has(r.out, "p.dm_84.gz\np.dm_84.json\n")) << r.out;

    r = run("prune --older-than 30d --dry-run " + d);
    EXPECT_TRUE(has(r.out, "would remove " + d + "/orphan.dm_84.json: metadata without its demo")) << r.out;
    EXPECT_TRUE(has(r.out, "would remove " + d + "/.t.dm_84.json.tmp: left by an interrupted write")) << r.out;
    EXPECT_TRUE(exists(d + "/orphan.dm_84.json"));

    r = run("prune --older-than 30d " + d);
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(has(r.out, "removed " + d + "/p.dm_84.json: the metadata of that demo")) << r.out;
    EXPECT_TRUE(has(r.out, "removed 2 demos,")) << r.out; // p.dm_84.gz, both.dm_84
    // both.dm_84.gz still needs its metadata; the young orphans may still be
    // written; other names are not ours.
    EXPECT_EQ(names_in(d), (std::vector<std::string>{".u.dm_84.json.tmp", "both.dm_84.gz", "both.dm_84.json",
                                                     "notes.json", "young-orphan.dm_84.json"}));
}

// A demo a recorder holds (it keeps an exclusive flock on every demo it has
// open, however old its modification time) is left alone by every verb
// that changes or removes files, with one line.
TEST_F(OpsTest, LockedDemosAreLeftAlone) {
    const Bytes cut = make_demo(200, false, 2), done = make_demo(80, true, 3);
    const std::string d = path("d");
    put("d/rec.dm_84", done, 40 * kDay);
    put("d/cut.dm_84", cut, 40 * kDay);
    auto lines_naming = [](const std::string &out, const std::string &what) {
        size_t n = 0;
        for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1))
            ++n;
        return n;
    };
    {
        Lock a(d + "/rec.dm_84"), b(d + "/cut.dm_84");
        CliRun r = run("compress " + d);
        EXPECT_EQ(r.out.rfind(d + "/cut.dm_84: locked: a recorder is writing it; left alone\n" + d +
                                  "/rec.dm_84: locked: a recorder is writing it; left alone\n",
                              0),
                  0u)
            << r.out;
        r = run("prune --smaller-than 1T --include-cut-short " + d);
        EXPECT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(lines_naming(r.out, "rec.dm_84"), 1u) << r.out;
        EXPECT_TRUE(has(r.out, "kept " + d + "/rec.dm_84: locked: a recorder is writing it\n")) << r.out;
        EXPECT_TRUE(has(r.out, "2 locked (a recorder is writing them)")) << r.out;
        r = run("repair --in-place " + d);
        EXPECT_EQ(r.out, d + "/cut.dm_84: locked: a recorder is writing it; left alone\n" + d +
                             "/rec.dm_84: locked: a recorder is writing it; left alone\n" +
                             "repaired 0 demos; 0 complete; 2 left alone; 0 failed\n");
        EXPECT_EQ(read_file(d + "/rec.dm_84"), done);
        EXPECT_EQ(read_file(d + "/cut.dm_84"), cut);
    }
    // Released (the recorder stopped, or died): each does its job.
    EXPECT_EQ(run("repair --in-place " + d).rc, 0);
    EXPECT_EQ(run("compress " + d).rc, 0);
    EXPECT_TRUE(exists(d + "/rec.dm_84.gz"));
    EXPECT_TRUE(has(run("prune --smaller-than 1T " + d).out, "removed 2 demos,"));
}

// In a walk, symbolic links are passed by (said with --verbose): a link to
// a file the caller may read but the directory's owner (uid 65534 when the
// test runs as root) may not never gets into the output. A link named on
// the command line is still followed.
TEST_F(OpsTest, WalkPassesSymbolicLinksBy) {
    const Bytes done = make_demo(80, true, 3);
    const std::string d = path("d");
    put("d/mine.dm_84", done, 40 * kDay);
    put_text("private/secret", "top secret: the admin password\n", 40 * kDay);
    put("private/other.dm_84", done, 40 * kDay);
    ASSERT_EQ(chmod(path("private").c_str(), 0700), 0);
    ASSERT_EQ(symlink(path("private/secret").c_str(), (d + "/key.dm_84").c_str()), 0);
    ASSERT_EQ(symlink(path("private/other.dm_84").c_str(), (d + "/theirs.dm_84").c_str()), 0);
    ASSERT_EQ(symlink(path("private").c_str(), (d + "/dir").c_str()), 0);
    if (geteuid() == 0) { // as root, in a directory another user owns
        ASSERT_EQ(std::system(("chown -hR 65534:65534 " + shell_quote(d)).c_str()), 0);
    }
    for (const std::string verb : {"verify", "info", "ls", "ls --finished", "compress --dry-run",
                                   "prune --smaller-than 1T --dry-run", "repair --in-place --dry-run"}) {
        CliRun r = run(verb + " " + d);
        EXPECT_EQ(r.rc, 0) << verb << ": " << r.err;
        for (const char *leak : {"key.dm_84", "theirs.dm_84", "other.dm_84", "block 0 at byte 0"})
            EXPECT_FALSE(has(r.out + r.err, leak)) << verb << ": " << r.out << r.err;
        r = run(verb + " --verbose " + d);
        EXPECT_TRUE(has(r.err, "svrdemo: " + d + "/key.dm_84: a symbolic link; skipped\n")) << verb << ": " << r.err;
        EXPECT_TRUE(has(r.err, "svrdemo: " + d + "/dir: a symbolic link; skipped\n")) << verb << ": " << r.err;
    }
    EXPECT_TRUE(exists(path("private/other.dm_84")));
    CliRun r = run("verify " + d + "/key.dm_84");
    EXPECT_EQ(r.rc, 1);
    EXPECT_TRUE(has(r.out + r.err, "not a demo")) << r.out << r.err;
}

// The 32-bit program reads, lists and prunes a demo past 2 GiB (large-file
// support): a sparse file of full-size message blocks whose data are holes,
// ending with the end marker.
TEST_F(OpsTest, DemoPastTwoGibibytes) {
    Bytes b;
    add_block(b, 41, pattern(100, 1));
    const std::string f = path("big.dm_84");
    write_file(f, b);
    int fd = ::open(f.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const uint32_t len = 32768, blocks = uint32_t((uint64_t(9) << 28) / (len + 8)) + 1; // past 2.25 GiB
    uint64_t off = b.size();
    for (uint32_t i = 0; i < blocks; ++i, off += 8 + len) {
        Bytes h;
        put32(h, int32_t(100 + i));
        put32(h, int32_t(len));
        ASSERT_EQ(::pwrite(fd, h.data(), 8, off_t(off)), 8);
    }
    const uint8_t marker[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    ASSERT_EQ(::pwrite(fd, marker, 8, off_t(off)), 8);
    ::close(fd);
    const uint64_t size = off + 8;
    ASSERT_GT(size, uint64_t(1) << 31);
    set_age(f, 40 * kDay);
    Bytes elf = read_file(SVRDEMO_BIN);
    ASSERT_GT(elf.size(), 5u);
    EXPECT_EQ(elf[4], 1) << "svrdemo is not a 32-bit program";

    CliRun r = run("verify " + f);
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    r = run("info " + f);
    EXPECT_TRUE(has(r.out, std::to_string(blocks) + " message blocks after the game-state block, seq 100..")) << r.out;
    r = run("ls " + f);
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(has(r.out, " complete ")) << r.out;
    EXPECT_TRUE(has(r.out, std::to_string(size) + " ")) << r.out;
    r = run("ls --finished " + dir_);
    EXPECT_EQ(r.out, "big.dm_84\n");
    r = run("prune --smaller-than 3G --dry-run " + f);
    EXPECT_TRUE(has(r.out, "would remove " + f + " (" + std::to_string(size) + " bytes,")) << r.out;
    r = run("prune --smaller-than 2G --dry-run " + f);
    EXPECT_TRUE(has(r.out, "would remove 0 demos")) << r.out;
}

// As root in a directory another user (uid 65534) owns: that user swaps the
// demo's folder for a symbolic link to a root-owned folder while the verb is
// held at its first removal (strace delays the system call). The verb must
// not remove root's file of the same name.
TEST_F(OpsTest, SwappedFolderNeverLeadsOutside) {
    if (geteuid() != 0 || std::system("command -v strace >/dev/null && command -v setpriv >/dev/null") != 0)
        GTEST_SKIP() << "needs root, strace and setpriv";
    const Bytes done = make_demo(80, true, 3), theirs = make_demo(90, true, 9);
    for (const std::string verb : {"prune --older-than 30d", "compress"}) {
        SCOPED_TRACE(verb);
        const std::string base = path("race"), demos = base + "/demos", victim = path("victim");
        ASSERT_EQ(std::system(("rm -rf " + shell_quote(base) + " " + shell_quote(victim)).c_str()), 0);
        put("race/demos/sub/harbor-Alice.dm_84", done, 40 * kDay);
        put("victim/harbor-Alice.dm_84", theirs, 40 * kDay);
        ASSERT_EQ(chmod(victim.c_str(), 0700), 0);
        ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
        ASSERT_EQ(std::system(("chown -R 65534:65534 " + shell_quote(base)).c_str()), 0);

        const std::string log = path("strace.log");
        ::unlink(log.c_str());
        std::string cmd = "strace -f -qq -o " + shell_quote(log) +
                          " -e trace=unlink,unlinkat -e inject=unlink,unlinkat:delay_enter=1500000:when=1 " +
                          shell_quote(SVRDEMO_BIN) + " " + verb + " " + shell_quote(demos) + " >/dev/null 2>&1";
        const pid_t pid = spawn_shell(cmd);
        ASSERT_GE(pid, 0);
        // Held at its first removal: the other user swaps the folder.
        bool held = false;
        for (int i = 0; i < 500 && !held; ++i) {
            Bytes l = read_file(log);
            held = std::string(l.begin(), l.end()).find("unlink") != std::string::npos;
            if (!held)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(held);
        std::string swap =
            "setpriv --reuid=65534 --regid=65534 --clear-groups sh -c " +
            shell_quote("mv " + demos + "/sub " + demos + "/sub.old && ln -s " + victim + " " + demos + "/sub");
        EXPECT_EQ(std::system(swap.c_str()), 0);
        int st;
        waitpid(pid, &st, 0);
        EXPECT_EQ(read_file(victim + "/harbor-Alice.dm_84"), theirs);
        EXPECT_FALSE(exists(victim + "/harbor-Alice.dm_84.gz"));
    }
}

} // namespace
