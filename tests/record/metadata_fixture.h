// The fixture of the tests of the metadata file beside a demo: a recorder
// over the fake host with one player, Alice, and the file read back with a
// real JSON parser.
#pragma once

#include <nlohmann/json.hpp>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <random>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "demo_file.h"

namespace metatest {

using fakehost::Client;
using fakehost::ConsoleLines;
using fakehost::FileExists;
using fakehost::RunCommand;
using fakehost::SetCvar;
using json = nlohmann::json;
using Lines = std::vector<std::string>;

inline int Call(int callnum, int a1 = 0, int a2 = 0, int a3 = 0) {
    return SVR_VM_Call(reinterpret_cast<vm_t *>(0x1234), callnum, a1, a2, a3, 0, 0, 0, 0, 0, 0, 0, 0, 0);
}

// The bytes a JSON text stands for, each code point below 256 one byte.
inline std::string Bytes(const std::string &utf8) {
    std::string bytes;
    for (size_t i = 0; i < utf8.size();) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            bytes += static_cast<char>(c);
            i++;
        } else {
            EXPECT_EQ(c & 0xe0, 0xc0) << "a code point above 255";
            EXPECT_LT(i + 1, utf8.size());
            bytes += static_cast<char>(((c & 0x1f) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3f));
            i += 2;
        }
    }
    return bytes;
}

class MetadataTest : public RecorderTest {
  protected:
    void SetUp() override {
        RecorderTest::SetUp();
        SVR_Init();
        fakehost::SetDemoPath(DemoDir());
        SetCvar(svr_demoName, "demo");
        fakehost::SetName(0, "Alice");
        fakehost::SetUserinfo(0, "\\name\\Alice\\cl_guid\\0123456789ABCDEF0123456789ABCDEF");
        unsigned char *ip = Client(0)->netchan.remoteAddress.ip;
        ip[0] = 203, ip[1] = 0, ip[2] = 113, ip[3] = 5;
    }

    std::string MetaPath(const std::string &name = "demo.dm_84.json") const { return DemoPath(name); }

    // The file parsed once the pending writes are done (which a frame does
    // a few at a time); it must be ASCII, end in a newline and parse.
    json Read(const std::string &name = "demo.dm_84.json") {
        SVR_MetadataFlushAll();
        return ReadAsItIs(name);
    }
    json ReadAsItIs(const std::string &name = "demo.dm_84.json") {
        std::vector<uint8_t> bytes = fakehost::ReadFileBytes(MetaPath(name));
        EXPECT_FALSE(bytes.empty()) << name;
        if (bytes.empty())
            return json();
        for (uint8_t b : bytes)
            EXPECT_TRUE(b == '\n' || (b >= 0x20 && b < 0x7f)) << "byte " << int(b) << " in " << name;
        EXPECT_EQ(bytes.back(), '\n');
        return json::parse(bytes.begin(), bytes.end());
    }

    // Frames of 50 ms at play, from `from`; returns the time reached.
    int Frames(int from, int count) {
        for (int i = 1; i <= count; i++)
            Call(GAME_RUN_FRAME, from + 50 * i);
        return from + 50 * count;
    }
};

} // namespace metatest
