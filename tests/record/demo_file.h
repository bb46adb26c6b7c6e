// Reading demo files back in tests: the blocks of a demo file, and the
// recorder's usual setup of one recordable client with a demo directory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fakehost.h"

struct DemoBlock {
    int32_t sequence;
    int32_t length;
    std::vector<uint8_t> data;
};

struct DemoFile {
    std::vector<DemoBlock> blocks;
    bool endMarker = false; // the file ends in eight 0xFF bytes
    bool truncated = false; // a block runs past the end of the file
};

int32_t ReadLE32(const uint8_t *bytes);
DemoFile ParseDemo(const std::vector<uint8_t> &bytes);
DemoFile ReadDemo(const std::string &path);

// The plain stream a gzip file holds, as far as it can be inflated; *ended:
// the gzip stream is whole, trailer included, and nothing follows it.
std::vector<uint8_t> Inflate(const std::vector<uint8_t> &compressed, bool *ended = nullptr);

// A message over `storage` holding `bytes`, as the host would hand it over.
msg_t MakeMessage(std::vector<uint8_t> &storage);

// Bytes 0, 1, 2, ... of a message body of `length` bytes, offset by `seed`.
std::vector<uint8_t> Pattern(size_t length, int seed = 0);

// A fake host with a demo directory "<temp>/demos/" (not yet created) and
// the naming template "demo", so slot recordings are named demo.dm_84,
// demo(001).dm_84, ...
class RecorderTest : public FakeHostTest {
  protected:
    void SetUp() override;
    std::string DemoDir() const { return dir.path() + "/demos/"; }
    std::string DemoPath(const std::string &name) const { return DemoDir() + name; }

    // Starts the recording of `slot`, made recordable first; true when it runs.
    bool Start(int slot);
    // Sends one message of `body` to `slot`'s demo as the capture would.
    void Send(int slot, std::vector<uint8_t> body, int sequence);
    // `slot` (made recordable) recording into /dev/full, named full.dm_84 or
    // full.dm_84.gz, opened and buffered as the recorder opens its files:
    // every byte is taken until the buffer is handed over, which fails with
    // ENOSPC.
    void RecordIntoFullDevice(int slot, bool compressed);

    fakehost::TempDir dir;
    char deviceBuffer[DEMO_BUFFER_SIZE];
};
