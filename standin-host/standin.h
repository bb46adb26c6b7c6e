// How the parts of the stand-in host reach each other (console, messages,
// game module, server, script interpreter). The host functions at fixed
// addresses and the records are declared in records.h.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "records.h"

// ---------------------------------------------------------------------------
// console.cpp: console output, variables, commands, info strings.

cvar_t *Cvar_Find(const char *name);
// Sets a variable, creating it when missing. A latched variable keeps its
// value while a game runs and takes the new one at the next map start.
void Cvar_Set(const char *name, const char *value);
void Cvar_ForceSet(const char *name, const char *value); // ignores latching
void Cvar_ApplyLatched(void);
int Cvar_Integer(const char *name); // 0 when missing

// Splits a command line into the words Cmd_Argc/Cmd_Argv give, as the
// server splits the console's and the clients' commands (console.cpp).
void Cmd_TokenizeString(const char *text);
void Cmd_ExecuteString(const char *text);

// Splits a script line into words: whitespace separates, double quotes
// group (and are dropped). No escapes.
std::vector<std::string> SplitWords(const char *text);

// ---------------------------------------------------------------------------
// msg.cpp: the reading side of the message encoding.

void MSG_BeginReading(msg_t *msg);
int MSG_ReadByte(msg_t *msg);  // -1 past the end
int MSG_ReadShort(msg_t *msg); // 0 to 65535, -1 past the end
int MSG_ReadLong(msg_t *msg);  // -1 past the end
std::string MSG_ReadBigString(msg_t *msg);

// ---------------------------------------------------------------------------
// exit.cpp: leaving on SIGTERM or SIGINT, or on a fatal error, through exit()
// without a game shutdown, as the production server does.

constexpr int EXIT_SIGNAL = 0;        // exit() after SIGTERM or SIGINT
constexpr int EXIT_FATAL = 3;         // exit() after a fatal error
constexpr int EXIT_SECOND_SIGNAL = 4; // _exit() at a signal during the exit
void Sys_InstallSignalHandlers(void);
[[noreturn]] void Sys_Fatal(const std::string &text);
// The text of the fatal error that the game module's next frame runs into
// (the script's `fatal`); empty: none.
extern std::string pendingFatal;

// ---------------------------------------------------------------------------
// game.cpp: the game module and the host's calls into it.

extern vm_t gvm;
extern FILE *gameLog;    // --game-log, or null
extern FILE *commandLog; // --command-log, or null
// Calls the game module through VM_Call with 12 argument words.
int GameCall(int callnum, int a1 = 0, int a2 = 0, int a3 = 0);
int GameCallWords(int callnum, const int args[VM_CALL_ARGS]);

// ---------------------------------------------------------------------------
// format.cpp: printf into a std::string (up to 1023 characters).

std::string Format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// ---------------------------------------------------------------------------
// server.cpp: the host functions at fixed addresses (records.h) and the log
// of what SV_Netchan_Transmit sends.

extern FILE *transmitLog; // --transmit-log, or null

// ---------------------------------------------------------------------------
// server_messages.cpp: the game-state message for a client: last command,
// svc_gamestate, the configuration strings and baselines, then the slot and
// the checksum feed.

void SV_WriteGamestate(msg_t *msg, const client_t *cl, int slot);

// ---------------------------------------------------------------------------
// server_actions.cpp: the server's actions, as the script drives them. Each
// returns an empty string on success, else a description of what is wrong
// (and then changes nothing).

void SV_Startup(void); // process start: file-system variables, empty configstrings
std::string SV_InitCommand(void);
std::string SV_MapCommand(const std::string &mapname);
std::string SV_MapRestartCommand(void);
std::string SV_ShutdownCommand(void);
std::string SV_SetConfigstring(int index, const std::string &text);
std::string SV_SetBaseline(int number, const std::vector<std::string> &fields);
std::string SV_ConnectCommand(int slot, const std::string &name, const std::string &guid, const std::string &ip);
std::string SV_BeginCommand(int slot);
std::string SV_DisconnectCommand(int slot);
std::string SV_RenameCommand(int slot, const std::string &name);
std::string SV_FrameCommand(int count);
std::string SV_AckCommand(int slot, ackMode_t mode, int lag);
std::string SV_SayCommand(const std::string &text);
std::string SV_ClientCommandCommand(int slot, const std::string &text);
// Clients carried over a map change re-enter the game (connect, game state,
// begin) before the next command that involves clients or time.
void SV_FinishReconnects(void);

// ---------------------------------------------------------------------------
// script.cpp: the script interpreter. Returns the process exit status.

int RunScript(FILE *in, const std::string &name);
