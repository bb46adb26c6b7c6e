// The archive fixture of the svrdemo tests: a folder of complete, cut-short
// and gzip demos beside foreign files, in nested folders.
#pragma once

#include <sys/stat.h>

#include <string>

#include "demo_maker.h"
#include "fixture.h"

namespace demotest {

class ArchiveTest : public SvrdemoTest {
  protected:
    // arch/old.dm_84           complete, 40 days
    // arch/sub/cut.dm_84       cut short, 2 days
    // arch/sub/deep/g.dm_84.gz complete gzip, 5 days
    // arch/young.dm_84         complete, 1 minute
    // arch/fake.dm_84          text, 50 days
    // arch/notes.txt           text, 60 days
    // arch/sub/old.dm_84.bak   a copy of a demo under another name, 60 days
    void make_tree() {
        root_ = path("arch");
        mkdir(root_.c_str(), 0755);
        mkdir((root_ + "/sub").c_str(), 0755);
        mkdir((root_ + "/sub/deep").c_str(), 0755);
        old_ = make_demo(300, true, 1);
        cut_ = make_demo(200, false, 2);
        gz_ = make_demo(100, true, 3);
        young_ = make_demo(50, true, 4);
        write_file(root_ + "/old.dm_84", old_);
        write_file(root_ + "/sub/cut.dm_84", cut_);
        write_gz(root_ + "/sub/deep/g.dm_84.gz", gz_);
        write_file(root_ + "/young.dm_84", young_);
        std::string text = "not a demo at all\n";
        write_file(root_ + "/fake.dm_84", Bytes(text.begin(), text.end()));
        write_file(root_ + "/notes.txt", Bytes(text.begin(), text.end()));
        write_file(root_ + "/sub/old.dm_84.bak", old_);
        set_age(root_ + "/old.dm_84", 40 * 86400);
        set_age(root_ + "/sub/cut.dm_84", 2 * 86400);
        set_age(root_ + "/sub/deep/g.dm_84.gz", 5 * 86400);
        set_age(root_ + "/young.dm_84", 60);
        set_age(root_ + "/fake.dm_84", 50 * 86400);
        set_age(root_ + "/notes.txt", 60 * 86400);
        set_age(root_ + "/sub/old.dm_84.bak", 60 * 86400);
    }
    std::string root_;
    Bytes old_, cut_, gz_, young_;
};

// Non-demo names and content, the backup copy included, are never touched.
inline void expect_foreign_untouched(const std::string &root, const Bytes &old) {
    std::string text = "not a demo at all\n";
    EXPECT_EQ(read_file(root + "/fake.dm_84"), Bytes(text.begin(), text.end()));
    EXPECT_EQ(read_file(root + "/notes.txt"), Bytes(text.begin(), text.end()));
    EXPECT_EQ(read_file(root + "/sub/old.dm_84.bak"), old);
}

} // namespace demotest
