// An in-process stand-in for the host server, for unit tests of the recorder.
//
// Install() allocates a client array of CLIENT_SLOTS records (one more than
// the recorder serves, so a slot beyond 63 exists), a server_t and a
// serverStatic_t, points the host globals (svs, sv, the host operations and
// the trampolines) at fakes, points the console variable handles at
// fake cvar_t records, and clears the recorder's state (records, svr).
// Uninstall() closes every recording still open and frees it all again.
// FakeHostTest does both around every test.
//
// Message encoding of the fake MSG_* operations (the real host's is a bit
// stream; any stand-in encoding will do, as the recorder never decodes it):
//   MSG_WriteByte         1 byte
//   MSG_WriteShort        2 bytes, little-endian
//   MSG_WriteLong         4 bytes, little-endian
//   MSG_WriteBigString    the text's bytes followed by a NUL
//   MSG_WriteDeltaEntity  1 byte ENTITY_TAG, 1 byte: 1 if the base state is
//                         all zero bytes, else 0; 4 bytes LE: the new state's
//                         number; 4 bytes: the first 4 opaque bytes of the new
//                         state; 1 byte: the force flag
// A write that does not fit into maxsize sets overflowed and writes nothing.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "record/record.h"

namespace fakehost {

constexpr int CLIENT_SLOTS = MAX_RECORDS + 1;
constexpr unsigned char ENTITY_TAG = 0xE5;

void Install();
void Uninstall();

// Host records.
client_t *Client(int slot);
server_t *Server();

// Puts the client of `slot` into CS_ACTIVE and marks its record connected,
// as the game's connect event would: the slot can then be recorded.
client_t *MakeRecordable(int slot);

// Sets the demo directory as a game start would (it must end in '/').
void SetDemoPath(const std::string &path);

// Console variables: every fake cvar_t keeps `integer` = atoi(`string`).
// Install() makes a handle for each variable of SETTINGS (svr_settings.h):
// the recorder's settings with their defaults, the host's variables as in a
// game in play: sv_maxclients "64", fs_basegame "etmain", fs_basepath
// "/tmp", fs_homepath "/tmp", fs_game "etmain", gamestate "0" (playing),
// mapname "canyon", net_port "27960".
void SetCvar(cvar_t *cvar, const std::string &value);
cvar_t *FindCvar(const std::string &name); // null when the host has none of that name

// Configuration strings: every index holds "" until set.
void SetConfigString(int index, const std::string &text);

// The userinfo string of a client, "\key\value\key\value...".
void SetUserinfo(int slot, const std::string &info);
void SetName(int slot, const std::string &name);

// Console output through Com_Printf.
std::string Console();
std::vector<std::string> ConsoleLines(); // one entry per "\n"-ended line
void ClearConsole();

// Console commands: what Cmd_AddCommand registered, and the words that
// Cmd_Argc/Cmd_Argv give while a handler runs.
xcommand_t FindCommand(const std::string &name);
void SetArgs(const std::vector<std::string> &words);
void RunCommand(const std::vector<std::string> &words); // sets the words, runs the handler

// What the fakes have seen.
struct Calls {
    int msgInitSize = -1; // length given to the last MSG_Init
    int svInit = 0;
    std::vector<std::pair<client_t *, int>> transmitted; // client, cursize
    std::vector<std::pair<client_t *, int>> executed;    // client, cursize
    std::vector<std::vector<int>> vmCalls;               // call number, then 12 argument words
    int vmCallResult = 0;                                // what the fake VM_Call returns
};
Calls &Seen();

// A fresh directory under /tmp, removed with all its contents on destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// The whole contents of a file; empty when it cannot be read.
std::vector<uint8_t> ReadFileBytes(const std::string &path);
bool FileExists(const std::string &path);

} // namespace fakehost

class FakeHostTest : public ::testing::Test {
  protected:
    void SetUp() override { fakehost::Install(); }
    void TearDown() override { fakehost::Uninstall(); }
};
