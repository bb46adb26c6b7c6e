// Tests of compress: directories of demos, kills and signals at any moment,
// the progress bar, a full file system.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "archive.h"
#include "archive_fixture.h"
#include "demo.h"
#include "demo_maker.h"
#include "fixture.h"

using namespace svrdemo;
using namespace demotest;

namespace {

// Each original demo is whole under exactly one of its two names, with the
// same content.
void expect_readable(const std::string &plain, const Bytes &want) {
    bool p = exists(plain), g = exists(plain + ".gz");
    ASSERT_TRUE(p || g) << plain << ": neither name exists";
    if (p) {
        EXPECT_EQ(read_file(plain), want) << plain;
    }
    if (g) {
        ScanResult r = scan_file(plain + ".gz");
        if (!p) { // both may exist between the rename and the removal
            EXPECT_TRUE(is_ok(r)) << plain << ".gz: " << problem(r);
        }
        if (is_ok(r)) {
            EXPECT_EQ(gunzip_file(plain + ".gz"), want) << plain;
        }
    }
}

TEST_F(ArchiveTest, CompressDirectory) {
    make_tree();
    const int64_t old_mtime = mtime_of(root_ + "/old.dm_84");
    chmod((root_ + "/old.dm_84").c_str(), 0640);
    Bytes gz_before = read_file(root_ + "/sub/deep/g.dm_84.gz");

    CliRun r = run("compress --dry-run " + root_);
    EXPECT_EQ(r.rc, 1) << r.err; // the fake demo
    EXPECT_NE(r.out.find(root_ + "/old.dm_84: would compress to " + root_ + "/old.dm_84.gz"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("would compress 2 files"), std::string::npos) << r.out;
    EXPECT_TRUE(exists(root_ + "/old.dm_84"));
    EXPECT_FALSE(exists(root_ + "/old.dm_84.gz"));

    r = run("compress -j 2 " + root_);
    EXPECT_EQ(r.rc, 1) << r.err;
    EXPECT_NE(r.out.find(root_ + "/old.dm_84: compressed to " + root_ + "/old.dm_84.gz ("), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(root_ + "/sub/cut.dm_84: not complete (cut short at byte"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("still being recorded, or cut short; left alone"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(root_ + "/fake.dm_84: not a demo"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("compressed 2 files: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("; 2 left alone; 0 failed; 1 already gzip\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\r'), std::string::npos); // no progress bar off a terminal
    for (const char *n : {"/old.dm_84", "/young.dm_84"})
        EXPECT_FALSE(exists(root_ + n)) << n;
    EXPECT_EQ(gunzip_file(root_ + "/old.dm_84.gz"), old_);
    EXPECT_EQ(gunzip_file(root_ + "/young.dm_84.gz"), young_);
    EXPECT_TRUE(is_ok(scan_file(root_ + "/old.dm_84.gz")));
    EXPECT_EQ(mtime_of(root_ + "/old.dm_84.gz"), old_mtime);
    EXPECT_EQ(mode_of(root_ + "/old.dm_84.gz"), 0640);
    EXPECT_EQ(read_file(root_ + "/sub/cut.dm_84"), cut_);
    EXPECT_EQ(read_file(root_ + "/sub/deep/g.dm_84.gz"), gz_before);
    expect_foreign_untouched(root_, old_);
    // The system's gzip reads what compress wrote.
    EXPECT_EQ(std::system(("gzip -t " + root_ + "/old.dm_84.gz").c_str()), 0);
}

// Never replaces an existing file; one that already holds the same demo (a
// run killed between the rename and the removal) finishes that run.
TEST_F(ArchiveTest, CompressReplacesNoFile) {
    make_tree();
    write_gz(root_ + "/old.dm_84.gz", old_);
    write_file(root_ + "/a.dm_84", old_);
    write_file(root_ + "/a.dm_84.gz", Bytes{'k', 'e', 'e', 'p'});
    write_file(root_ + "/b.dm_84", young_);
    write_gz(root_ + "/b.dm_84.gz", young_);
    CliRun r = run("compress " + root_ + "/a.dm_84 " + root_ + "/b.dm_84 " + root_ + "/old.dm_84.gz");
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.out.find(root_ + "/a.dm_84: " + root_ + "/a.dm_84.gz already exists; left alone"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(root_ + "/b.dm_84: removed: " + root_ + "/b.dm_84.gz already holds the same demo"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(root_ + "/old.dm_84.gz: already gzip; left alone"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(root_ + "/a.dm_84.gz"), (Bytes{'k', 'e', 'e', 'p'}));
    EXPECT_EQ(read_file(root_ + "/a.dm_84"), old_);
    EXPECT_FALSE(exists(root_ + "/b.dm_84"));
}

// Temporary files of killed runs: not demos for any verb; removed by
// compress once untouched for an hour.
TEST_F(ArchiveTest, CompressRemovesStaleTemporaryFiles) {
    make_tree();
    std::string stale = root_ + "/sub/.x.dm_84.gz.svrdemo-AbC123", fresh = root_ + "/.y.dm_84.gz.svrdemo-XyZ789";
    write_file(stale, Bytes(100, 1));
    write_file(fresh, Bytes(100, 1));
    set_age(stale, 2 * 3600);
    EXPECT_EQ(run("ls " + root_).out.find(".dm_84.gz.svrdemo-"), std::string::npos);
    CliRun r = run("compress --dry-run " + root_);
    EXPECT_NE(r.out.find("would remove " + stale + ": left by an interrupted compress"), std::string::npos) << r.out;
    EXPECT_TRUE(exists(stale));
    r = run("compress " + root_);
    EXPECT_NE(r.out.find("removed " + stale + ": left by an interrupted compress"), std::string::npos) << r.out;
    EXPECT_FALSE(exists(stale));
    EXPECT_TRUE(exists(fresh));
    EXPECT_EQ(r.out.find(fresh), std::string::npos) << r.out;
}

// A symbolic link is left alone (its target stays where it is); a file
// named twice is compressed once; --level 1 and 9 both give the same demo
// back, level 1 larger than the default.
TEST_F(ArchiveTest, CompressLinksNamesTwiceAndLevels) {
    make_tree();
    write_file(path("target.dm_84"), young_);
    ASSERT_EQ(symlink(path("target.dm_84").c_str(), path("link.dm_84").c_str()), 0);
    CliRun r = run("compress -j 2 " + path("link.dm_84") + " " + path("target.dm_84") + " " + dir_ + "/./target.dm_84");
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(path("link.dm_84") + ": a symbolic link; left alone"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("compressed 1 file: "), std::string::npos) << r.out;
    EXPECT_EQ(gunzip_file(path("target.dm_84.gz")), young_);

    for (const char *level : {"1", "6", "9"}) {
        const std::string name = path(std::string("l") + level + ".dm_84");
        write_file(name, old_);
        EXPECT_EQ(run(std::string("compress --level ") + level + " " + name).rc, 0) << level;
        EXPECT_EQ(gunzip_file(name + ".gz"), old_) << level;
    }
    EXPECT_GT(read_file(path("l1.dm_84.gz")).size(), read_file(path("l6.dm_84.gz")).size());
}

// The temporary files of compress below dir.
std::vector<std::string> temps_below(const std::string &dir) {
    std::vector<DemoPath> found;
    std::vector<std::string> errors, temps;
    expand_args({dir}, found, errors, &temps);
    return temps;
}

// Killed at random moments (SIGKILL, or SIGTERM, which it handles by
// removing its temporary files), compress leaves every demo readable under
// one of its names; a second run finishes the work.
TEST_F(SvrdemoTest, CompressKilledAtRandomMoments) {
    std::string dir = path("k");
    std::vector<Bytes> demos;
    for (int i = 0; i < 6; ++i)
        demos.push_back(make_demo(1500 + 300 * i, true, 100 + i));
    auto name = [&](int i) { return dir + "/sub" + std::to_string(i % 2) + "/d" + std::to_string(i) + ".dm_84"; };
    // How long one full run takes, to spread the kills over it.
    auto reset = [&]() {
        ASSERT_EQ(std::system(("rm -rf " + shell_quote(dir)).c_str()), 0);
        mkdir(dir.c_str(), 0755);
        mkdir((dir + "/sub0").c_str(), 0755);
        mkdir((dir + "/sub1").c_str(), 0755);
        for (int i = 0; i < 6; ++i)
            write_file(name(i), demos[i]);
    };
    reset();
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(run("compress -j 2 " + dir).rc, 0);
    const long full_us =
        long(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count());

    std::mt19937 rng(42);
    for (int round = 0; round < 12; ++round) {
        reset();
        long delay = long(rng() % uint32_t(full_us + 1));
        const int sig = round % 2 ? SIGTERM : SIGKILL;
        SCOPED_TRACE("signal " + std::to_string(sig) + " after " + std::to_string(delay) + " us");
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int null = ::open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execl(SVRDEMO_BIN, SVRDEMO_BIN, "compress", "-j", "2", dir.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delay));
        kill(pid, sig);
        int st;
        waitpid(pid, &st, 0);
        for (int i = 0; i < 6; ++i)
            expect_readable(name(i), demos[i]);
        if (sig == SIGTERM) {
            // Ended by the signal (or done before it came), nothing left over.
            EXPECT_TRUE((WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) || (WIFEXITED(st) && WEXITSTATUS(st) == 0)) << st;
            EXPECT_EQ(temps_below(dir), std::vector<std::string>());
        }
        // Whatever the kill left, a new run completes the job.
        CliRun r = run("compress " + dir);
        EXPECT_EQ(r.rc, 0) << r.out << r.err;
        for (int i = 0; i < 6; ++i) {
            EXPECT_FALSE(exists(name(i))) << name(i);
            EXPECT_EQ(gunzip_file(name(i) + ".gz"), demos[i]) << i;
        }
    }
}

// The moment that once left a temporary file: SIGTERM right after compress
// created its temporary file and before it noted the name for the signal
// handler. strace holds every openat on its way back (the file exists, the
// program does not know it yet) and the signal is sent then.
TEST_F(SvrdemoTest, CompressSignalledAsItCreatesItsTemporaryFile) {
    if (std::system("command -v strace >/dev/null") != 0)
        GTEST_SKIP() << "needs strace";
    const std::string dir = path("s"), log = path("strace.log");
    mkdir(dir.c_str(), 0755);
    const Bytes demo = make_demo(300, true, 5);
    write_file(dir + "/a.dm_84", demo);
    std::string cmd = "exec strace -f -qq -o " + shell_quote(log) +
                      " -e trace=openat -e inject=openat:delay_exit=300000 " + shell_quote(SVRDEMO_BIN) + " compress " +
                      shell_quote(dir) + " >/dev/null 2>&1";
    const pid_t pid = spawn_shell(cmd);
    ASSERT_GE(pid, 0);
    long target = 0;
    for (int i = 0; i < 3000 && !target; ++i) {
        Bytes l = read_file(log);
        std::string text(l.begin(), l.end());
        size_t at = text.find(".svrdemo-");
        if (at != std::string::npos) {
            size_t line = text.rfind('\n', at);
            target = std::strtol(text.c_str() + (line == std::string::npos ? 0 : line + 1), nullptr, 10);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ASSERT_GT(target, 0) << "compress never created its temporary file";
    kill(pid_t(target), SIGTERM);
    int st;
    waitpid(pid, &st, 0);
    EXPECT_EQ(temps_below(dir), std::vector<std::string>());
    expect_readable(dir + "/a.dm_84", demo);
}

// On a terminal (here the pseudo-terminal of script(1)) compress draws its
// progress bar on stderr and clears it before each line and at the end.
TEST_F(SvrdemoTest, CompressProgressBarOnATerminal) {
    if (std::system("command -v script >/dev/null") != 0)
        GTEST_SKIP() << "no script(1)";
    mkdir(path("t").c_str(), 0755);
    for (int i = 0; i < 2; ++i)
        write_file(path("t/m" + std::to_string(i) + ".dm_84"), make_demo(1000, true, uint32_t(20 + i)));
    std::string cmd = std::string(SVRDEMO_BIN) + " compress " + path("t");
    int st = std::system(("script -qec " + shell_quote(cmd) + " /dev/null > " + path("tty.out")).c_str());
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    CliRun r;
    Bytes o = read_file(path("tty.out"));
    r.out.assign(o.begin(), o.end());
    EXPECT_NE(r.out.find("\r\033[K["), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" files, "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("/s, "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" left"), std::string::npos) << r.out;
    size_t summary = r.out.find("compressed 2 files: ");
    ASSERT_NE(summary, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('[', summary), std::string::npos) << "bar drawn after the summary";
    EXPECT_EQ(gunzip_file(path("t/m1.dm_84.gz")), make_demo(1000, true, 21));
}

// On a full file system compress fails, says why, and loses nothing: the
// original stays, no temporary file is left.
TEST_F(SvrdemoTest, CompressOnAFullFileSystem) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to mount a small tmpfs";
    std::string mnt = path("mnt");
    mkdir(mnt.c_str(), 0755);
    if (std::system(("mount -t tmpfs -o size=96k tmpfs " + mnt).c_str()) != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    struct Unmount {
        std::string m;
        ~Unmount() {
            if (std::system(("umount " + m).c_str()) != 0)
                ADD_FAILURE() << "umount " << m;
        }
    } unmount{mnt};
    Bytes d = make_demo(150, true, 5); // about 75 KiB; its gzip form does not fit beside it
    std::string f = mnt + "/full.dm_84";
    write_file(f, d);
    CliRun r = run("compress " + f);
    EXPECT_EQ(r.rc, 2) << r.out;
    EXPECT_NE(r.err.find("svrdemo: " + f + ": cannot write " + mnt + "/.full.dm_84.gz.svrdemo-"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("0 left alone; 1 failed"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(f), d);
    EXPECT_FALSE(exists(f + ".gz"));
    int st = std::system(("ls -A " + mnt + " > " + path("list")).c_str());
    EXPECT_EQ(st, 0);
    Bytes l = read_file(path("list"));
    EXPECT_EQ(std::string(l.begin(), l.end()), "full.dm_84\n");
}

} // namespace
