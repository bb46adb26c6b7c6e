// The fake host: see fakehost.h.
#include "fakehost.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sys/stat.h>

#include "record/svr_settings.h"

namespace fakehost {
namespace {

// A cvar_t as the host keeps it, with storage for its name and value.
struct FakeCvar {
    cvar_t cvar; // first, so that a cvar_t* leads back to its FakeCvar
    std::string name;
    std::string value;
};

// Holds everything the fake host owns. The three host records come from calloc and must go back
// through free before the State is deleted; the rest frees itself.
struct State {
    client_t *clients = nullptr;
    server_t *server = nullptr;
    serverStatic_t *statics = nullptr;
    std::deque<FakeCvar> cvars; // a deque: records never move once made
    std::string configstrings[MAX_CONFIGSTRINGS];
    std::string console;
    std::map<std::string, xcommand_t> commands;
    std::vector<std::string> args;
    std::string infoValue; // the text Info_ValueForKey last gave
    Calls calls;
};

// Null outside Install and Uninstall. Apart from those two, the functions here use it unchecked,
// so a test must install first.
State *state;
// A writable array rather than a literal, since host strings are handed out as char *. It is
// shared by every unset configuration string, so nothing may write to it.
char emptyText[1] = "";

// Valid only for a cvar_t made by MakeCvar; any other would be read as a larger record than it is.
FakeCvar *AsFake(cvar_t *cvar) {
    return reinterpret_cast<FakeCvar *>(cvar);
}

// Adds a record without looking for one of the same name; FindCvar would go on giving the older
// one. The record is put into the deque before SetCvar runs, because cvar.string must point into
// the value at its final place.
cvar_t *MakeCvar(const std::string &name, const std::string &value) {
    state->cvars.emplace_back();
    FakeCvar &fake = state->cvars.back();
    memset(&fake.cvar, 0, sizeof(fake.cvar));
    fake.name = name;
    SetCvar(&fake.cvar, value);
    return &fake.cvar;
}

// --- host operations -------------------------------------------------------

void FakeCom_Printf(const char *fmt, ...) {
    char text[4096];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    state->console += text;
}

cvar_t *FakeCvar_Get(const char *name, const char *value, int /*flags*/) {
    // An existing variable keeps its value; the default counts only for a new one.
    if (cvar_t *cvar = FindCvar(name))
        return cvar;
    return MakeCvar(name, value);
}

void FakeCmd_AddCommand(const char *name, xcommand_t function) {
    state->commands[name] = function;
}

int FakeCmd_Argc(void) {
    return (int)state->args.size();
}

char *FakeCmd_Argv(int arg) {
    if (arg < 0 || arg >= (int)state->args.size())
        return emptyText;
    // Points into the current words, so the next SetArgs makes it invalid.
    return &state->args[arg][0];
}

// "\key\value\key\value...": the value of `key`, "" when it is missing.
char *FakeInfo_ValueForKey(const char *s, const char *key) {
    std::string info = s;
    std::vector<std::string> parts;
    // Skipping the leading backslash puts keys at even and values at odd positions:
    // "\name\bob\rate\5" splits into name, bob, rate, 5.
    size_t pos = info[0] == '\\' ? 1 : 0;
    // The bound includes size() so that an empty last value still becomes a part: "\name\" gives
    // "name" and "".
    while (pos <= info.size()) {
        size_t next = info.find('\\', pos);
        if (next == std::string::npos)
            next = info.size();
        parts.push_back(info.substr(pos, next - pos));
        pos = next + 1;
    }
    state->infoValue.clear();
    // Steps over pairs, so a value equal to the key is never taken for it. A last key without a
    // value is ignored, and of duplicate keys the first wins.
    for (size_t i = 0; i + 1 < parts.size(); i += 2) {
        if (parts[i] == key) {
            state->infoValue = parts[i + 1];
            break;
        }
    }
    // The text lies in one shared buffer: a caller that needs two values must copy the first
    // before asking for the second.
    return &state->infoValue[0];
}

void FakeMSG_Init(msg_t *buf, unsigned char *data, int length) {
    memset(buf, 0, sizeof(*buf));
    buf->data = data;
    buf->maxsize = length;
    state->calls.msgInitSize = length;
}

void Append(msg_t *msg, const void *bytes, int count) {
    // A write goes in whole or not at all, and overflowed then stays set. With maxsize 4 and
    // cursize 3, a short is refused, yet a byte after it still fits.
    if (msg->cursize + count > msg->maxsize) {
        msg->overflowed = qtrue;
        return;
    }
    memcpy(msg->data + msg->cursize, bytes, count);
    msg->cursize += count;
}

// Takes the low bytes first, whatever the machine's byte order: 0x1234 with count 2 gives 34 12.
// The count must not exceed 4, the size of the buffer.
void AppendLE(msg_t *msg, uint32_t value, int count) {
    unsigned char bytes[4];
    for (int i = 0; i < count; i++)
        bytes[i] = (unsigned char)(value >> (8 * i));
    Append(msg, bytes, count);
}

void FakeMSG_WriteByte(msg_t *msg, int c) {
    AppendLE(msg, (uint32_t)c, 1);
}
void FakeMSG_WriteShort(msg_t *msg, int c) {
    AppendLE(msg, (uint32_t)c, 2);
}
void FakeMSG_WriteLong(msg_t *msg, int c) {
    AppendLE(msg, (uint32_t)c, 4);
}
void FakeMSG_WriteBigString(msg_t *msg, const char *s) {
    Append(msg, s, (int)strlen(s) + 1);
}

void FakeMSG_WriteDeltaEntity(msg_t *msg, entityState_t *from, entityState_t *to, qboolean force) {
    static const entityState_t zero = {};
    // Tag 1, base flag 1, number 4, opaque bytes 4, force flag 1: 11 bytes, appended in one piece
    // so that an overflow cannot leave half an entity.
    unsigned char encoded[11];
    encoded[0] = ENTITY_TAG;
    encoded[1] = memcmp(from, &zero, sizeof(zero)) == 0 ? 1 : 0;
    for (int i = 0; i < 4; i++)
        encoded[2 + i] = (unsigned char)((uint32_t)to->number >> (8 * i));
    memcpy(encoded + 6, to->opaque, 4);
    encoded[10] = (unsigned char)force;
    Append(msg, encoded, sizeof(encoded));
}

// --- trampolines of the detoured functions ----------------------------------

void FakeSV_Init(void) {
    state->calls.svInit++;
}

void FakeSV_Netchan_Transmit(client_t *client, msg_t *msg) {
    // Notes the size at the time of the call, as the caller may reuse the message afterwards.
    state->calls.transmitted.emplace_back(client, msg->cursize);
}

void FakeSV_ExecuteClientMessage(client_t *cl, msg_t *msg) {
    state->calls.executed.emplace_back(cl, msg->cursize);
}

int FakeVM_Call(vm_t * /*vm*/, int callnum, ...) {
    std::vector<int> call{callnum};
    va_list args;
    va_start(args, callnum);
    // Reads 12 words whatever the call number, so every caller must pass that many after callnum.
    // Each entry then has 13 elements, the call number at index 0.
    for (int i = 0; i < 12; i++)
        call.push_back(va_arg(args, int));
    va_end(args);
    state->calls.vmCalls.push_back(call);
    return state->calls.vmCallResult;
}

void ResetRecorder() {
    for (record_t &record : records)
        SVR_Close(&record);
    SVR_PrerecordClearAll();
    SVR_ReportsClearAll();
    memset(records, 0, sizeof(records));
    memset(&svr, 0, sizeof(svr));
    SVR_ClearMetadata();
}

} // namespace

void Install() {
    if (state)
        Uninstall();
    state = new State;
    state->clients = static_cast<client_t *>(calloc(CLIENT_SLOTS, sizeof(client_t)));
    state->server = static_cast<server_t *>(calloc(1, sizeof(server_t)));
    state->statics = static_cast<serverStatic_t *>(calloc(1, sizeof(serverStatic_t)));
    state->statics->clients = state->clients;
    for (int i = 0; i < MAX_CONFIGSTRINGS; i++)
        state->server->configstrings[i] = emptyText;

    svs = state->statics;
    sv = state->server;
    // Every host function of the table is the fake of its name.
#define FAKE_DETOURED(name, address, replacement) name = Fake##name;
#define FAKE_BOUND(name, address) name = Fake##name;
    HOST_FUNCTIONS(FAKE_DETOURED, FAKE_BOUND)
#undef FAKE_DETOURED
#undef FAKE_BOUND

    // The host's variables with the values of a game in play; the
    // recorder's settings with their defaults.
    const std::map<std::string, std::string> inPlay = {
        {"sv_maxclients", "64"}, {"fs_basegame", "etmain"}, {"fs_basepath", "/tmp"}, {"fs_homepath", "/tmp"},
        {"fs_game", "etmain"},   {"gamestate", "0"},        {"mapname", "canyon"},
    };
    for (const setting_t &setting : SETTINGS) {
        const auto value = inPlay.find(setting.name);
        *setting.handle = MakeCvar(setting.name, value != inPlay.end() ? value->second : setting.defaultValue);
    }
    settingsFetched = qtrue;

    ResetRecorder();
}

void Uninstall() {
    if (!state)
        return;
    ResetRecorder();
    free(state->clients);
    free(state->server);
    free(state->statics);
    delete state;
    state = nullptr;

    UnbindHost();
    for (const setting_t &setting : SETTINGS)
        *setting.handle = nullptr;
    settingsFetched = qfalse;
}

client_t *Client(int slot) {
    return &state->clients[slot];
}
server_t *Server() {
    return state->server;
}

client_t *MakeRecordable(int slot) {
    client_t *client = Client(slot);
    client->state = CS_ACTIVE;
    // The last client slot, MAX_RECORDS, has a client but no record; the check keeps the write
    // inside the array.
    if (slot < MAX_RECORDS)
        records[slot].connected = qtrue;
    return client;
}

void SetDemoPath(const std::string &path) {
    memset(svr.demoPath, 0, sizeof(svr.demoPath));
    snprintf(svr.demoPath, sizeof(svr.demoPath), "%s", path.c_str());
    svr.demoPathComplete = path.size() < sizeof(svr.demoPath) ? qtrue : qfalse;
    // The game directory as a game start derives it (the path itself is the test's).
    const char *game = fs_gamedirvar->string[0] ? fs_gamedirvar->string : DEFAULT_GAME_DIR;
    snprintf(svr.gameDir, sizeof(svr.gameDir), "%.*s", static_cast<int>(sizeof(svr.gameDir) - 1), game);
}

void SetCvar(cvar_t *cvar, const std::string &value) {
    FakeCvar *fake = AsFake(cvar);
    fake->value = value;
    // Taken anew on each change, because assigning may move the text; a string pointer read
    // earlier must not be kept.
    fake->cvar.string = &fake->value[0];
    fake->cvar.integer = atoi(fake->value.c_str());
}

cvar_t *FindCvar(const std::string &name) {
    for (FakeCvar &fake : state->cvars)
        if (fake.name == name)
            return &fake.cvar;
    return nullptr;
}

void SetConfigString(int index, const std::string &text) {
    state->configstrings[index] = text;
    state->server->configstrings[index] = &state->configstrings[index][0];
}

void SetUserinfo(int slot, const std::string &info) {
    client_t *client = Client(slot);
    memset(client->userinfo, 0, sizeof(client->userinfo));
    snprintf(client->userinfo, sizeof(client->userinfo), "%s", info.c_str());
}

void SetName(int slot, const std::string &name) {
    client_t *client = Client(slot);
    memset(client->name, 0, sizeof(client->name));
    snprintf(client->name, sizeof(client->name), "%s", name.c_str());
}

std::string Console() {
    return state->console;
}

std::vector<std::string> ConsoleLines() {
    std::vector<std::string> lines;
    size_t pos = 0;
    // Empty lines are kept, and text after the last newline becomes a line of its own: "a\n\nb"
    // gives "a", "" and "b".
    for (size_t end; (end = state->console.find('\n', pos)) != std::string::npos; pos = end + 1)
        lines.push_back(state->console.substr(pos, end - pos));
    if (pos < state->console.size())
        lines.push_back(state->console.substr(pos));
    return lines;
}

void ClearConsole() {
    state->console.clear();
}

xcommand_t FindCommand(const std::string &name) {
    auto found = state->commands.find(name);
    return found == state->commands.end() ? nullptr : found->second;
}

void SetArgs(const std::vector<std::string> &words) {
    state->args = words;
}

// The words are set before the handler runs and stay set afterwards. An unknown command or an
// empty list calls nothing, but still replaces the words.
void RunCommand(const std::vector<std::string> &words) {
    SetArgs(words);
    xcommand_t handler = words.empty() ? nullptr : FindCommand(words[0]);
    if (handler)
        handler();
}

// A reference, so that a test can also set vmCallResult or clear the lists. It ends with
// Uninstall.
Calls &Seen() {
    return state->calls;
}

TempDir::TempDir() {
    // An array, since mkdtemp writes the final name over the X's. If it fails, path_ stays empty
    // and the destructor removes nothing.
    char pattern[] = "/tmp/svr-test-XXXXXX";
    if (mkdtemp(pattern))
        path_ = pattern;
}

TempDir::~TempDir() {
    if (path_.empty())
        return;
    // The overload with an error code reports a failure there instead of throwing out of a
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::vector<uint8_t> ReadFileBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool FileExists(const std::string &path) {
    struct stat info;
    // lstat does not follow links, so a symbolic link whose target is missing still counts as
    // existing.
    return lstat(path.c_str(), &info) == 0;
}

} // namespace fakehost
