// The console variables the recorder fetches at server start, in the order
// it fetches them: the host's own that it reads, with the defaults and flags
// the host gives them, and the recorder's settings. Server start-up, the
// tests' fake host and the check of the manual page and the README all go
// by this one table.
#pragma once

#include "record.h"

// The host's console variable flag bits.
constexpr int CVAR_ARCHIVE = 0x1;    // kept in the host's configuration
constexpr int CVAR_SERVERINFO = 0x4; // part of the server's info string
constexpr int CVAR_SYSTEMINFO = 0x8; // sent to clients as system information
constexpr int CVAR_INIT = 0x10;      // set only from the command line
constexpr int CVAR_LATCH = 0x20;     // a change applies at the next map
constexpr int CVAR_ROM = 0x40;       // read-only for the operator
constexpr int CVAR_GAMEINFO = 0x800; // the game module's state
static_assert((CVAR_SERVERINFO | CVAR_LATCH) == 0x24 && (CVAR_INIT | CVAR_SYSTEMINFO) == 0x18 &&
                  (CVAR_ROM | CVAR_GAMEINFO) == 0x840 && (CVAR_SERVERINFO | CVAR_ROM) == 0x44,
              "the host's flag combinations");

enum settingOwner_t : int {
    SETTING_HOST, // the host's variable: fetched to be read
    SETTING_OWN,  // the recorder's setting, kept in the host's configuration
};

struct setting_t {
    const char *name;
    cvar_t **handle;
    const char *defaultValue;
    int flags;
    settingOwner_t owner;
    const char *help; // one line: what the recorder takes it for
};

// clang-format off
inline constexpr setting_t SETTINGS[] = {
    {"sv_maxclients",  &sv_maxclients,  "20",              CVAR_SERVERINFO | CVAR_LATCH, SETTING_HOST, "client slots: the players the commands and automatic recording reach"},
    {"fs_basegame",    &fs_basegame,    "",                CVAR_INIT,                    SETTING_HOST, "fetched only"},
    {"fs_basepath",    &fs_basepath,    "",                CVAR_INIT,                    SETTING_HOST, "fetched only"},
    {"fs_homepath",    &fs_homepath,    "",                CVAR_INIT,                    SETTING_HOST, "the first part of the demo directory"},
    {"fs_game",        &fs_gamedirvar,  "",                CVAR_INIT | CVAR_SYSTEMINFO,  SETTING_HOST, "the game directory of the demo directory (etmain when empty)"},
    {"gamestate",      &gamestate,      "-1",              CVAR_ROM | CVAR_GAMEINFO,     SETTING_HOST, "the game's phase: when recordings may start and stop"},
    {"mapname",        &mapname,        "nomap",           CVAR_SERVERINFO | CVAR_ROM,   SETTING_HOST, "the map, for %m and the metadata"},
    {"svr_autorecord", &svr_autoRecord, "0",               CVAR_ARCHIVE,                 SETTING_OWN,  "non-zero: every player is recorded automatically"},
    {"svr_demoname",   &svr_demoName,   DEFAULT_DEMO_NAME, CVAR_ARCHIVE,                 SETTING_OWN,  "the template of demo file names"},
    {"svr_compress",   &svr_compress,   "0",               CVAR_ARCHIVE,                 SETTING_OWN,  "non-zero: new recordings are gzip files"},
    {"svr_prerecord",  &svr_prerecord,  "0",               CVAR_ARCHIVE,                 SETTING_OWN,  "seconds of every player's game kept for a record from the console"},
    {"svr_noprint",    &svr_noPrint,    "0",               CVAR_ARCHIVE,                 SETTING_OWN,  "non-zero: no lines for a start, a stop or a mark"},
    {"svr_metadata",   &svr_metadata,   "1",               CVAR_ARCHIVE,                 SETTING_OWN,  "1: a metadata file beside each demo, 2: with the IP address, 0: none"},
    // The server's identity in the metadata files: empty means the host
    // name and the port the server listens on (net_port).
    {"net_port",       &net_port,       "27960",           CVAR_LATCH,                   SETTING_HOST, "the port the server listens on, for the server's name"},
    {"svr_server",     &svr_server,     "",                CVAR_ARCHIVE,                 SETTING_OWN,  "this server's name in the metadata files; empty: host name and port"},
    {"svr_reportcmd",  &svr_reportCmd,  "",                CVAR_ARCHIVE,                 SETTING_OWN,  "the client command with which players report a player; empty: off"},
    {"svr_keyframes",  &svr_keyframes,  "90",              CVAR_ARCHIVE,                 SETTING_OWN,  "seconds between a recording's keyframes, where a clip can begin; 0: none"},
};
// clang-format on
