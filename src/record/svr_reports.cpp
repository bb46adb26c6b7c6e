// Players' reports: a client command named by svr_reportcmd ("report Bob
// cheating") starts recording the player it names, from the buffer of the
// last seconds when there is one, and marks the demo with who reported and
// why. The recorder only watches: the command goes on to the game module
// unchanged, whether or not it acted on it.
//
// Limits, so that reports cannot be used to flood the server with demos or a
// demo with marks: a reporter's report counts once every 60 s of server
// time; reports of one player start one recording of that player in a game
// at most (one an admin stopped is not started again by reports). A report
// beyond the limits is not acted on; it is counted in the metadata of the
// named player's running recording, if there is one.
//
// A text that matches several players names none of them: marking every
// match would let one report with a single letter record a whole server.
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "record.h"

constexpr int REPORT_INTERVAL_MS = 60000;
constexpr int REPORT_GUID_TEXT = 33; // the guid as the mark shows it: at most 32 bytes
constexpr int REPORT_SHOWN_TEXT = 48;

void SVR_ReportsClear(int slot) {
    if (slot >= 0 && slot < MAX_RECORDS)
        memset(&records[slot].reports, 0, sizeof(records[slot].reports));
}

void SVR_ReportsClearAll(void) {
    for (record_t &record : records)
        memset(&record.reports, 0, sizeof(record.reports));
}

// `text` cut to `size` - 1 bytes, without colour codes and unprintable bytes.
static void CleanCopy(const char *text, char *out, size_t size) {
    const size_t length = strnlen(text, size - 1);
    memcpy(out, text, length);
    out[length] = '\0';
    Q_CleanStr(out);
}

// The reporter may report now: no counted report in the last 60 s.
static qboolean MayReport(const reportState_t *reporter, int now) {
    if (!reporter->reported)
        return qtrue;
    // Server time wraps as the host's does; a time that went back (a new
    // map) is far from the last report.
    const unsigned elapsed = static_cast<unsigned>(now) - static_cast<unsigned>(reporter->reportTime);
    return static_cast<qboolean>(elapsed >= static_cast<unsigned>(REPORT_INTERVAL_MS));
}

// The mark: "report by <name> (<guid>): <reason>", every part cleaned, the
// whole at most MARK_TEXT_SIZE - 1 bytes.
static void ReportMark(client_t *reporter, char *mark) {
    char name[PLAYER_NAME_SIZE], guid[REPORT_GUID_TEXT];
    CleanCopy(reporter->name, name, sizeof(name));
    CleanCopy(Info_ValueForKey(reporter->userinfo, "cl_guid"), guid, sizeof(guid));

    // The reason's words joined by single spaces, then cleaned.
    char reason[MARK_TEXT_SIZE] = "";
    for (int i = 2; i < Cmd_Argc(); i++) {
        const size_t used = strlen(reason);
        snprintf(reason + used, sizeof(reason) - used, i > 2 ? " %s" : "%s", Cmd_Argv(i));
    }
    Q_CleanStr(reason);
    if (reason[0] != '\0')
        snprintf(mark, MARK_TEXT_SIZE, "report by %s (%s): %s", name, guid, reason);
    else
        snprintf(mark, MARK_TEXT_SIZE, "report by %s (%s)", name, guid);
}

// The slot of the one active player `text` names, as the console's commands
// find one (a slot number, the exact name, the only name containing it);
// -1 when there is none, with *several set when more than one match.
static int ReportedSlot(const char *text, bool *several) {
    *several = false;
    if (IsSlotNumber(text)) {
        const int slot = atoi(text);
        return SlotIsActive(slot) ? slot : -1;
    }
    int matches[MAX_RECORDS];
    const int count = MatchPlayers(text, matches);
    *several = count > 1;
    return count == 1 ? matches[0] : -1;
}

static void Report(int reporterSlot) {
    client_t *reporter = ClientOfSlot(reporterSlot);
    if (reporter == nullptr || Cmd_Argc() < 2)
        return; // nobody named: the game module answers its own usage
    char who[PLAYER_NAME_SIZE];
    CleanCopy(reporter->name, who, sizeof(who));
    char shown[REPORT_SHOWN_TEXT];
    CleanCopy(Cmd_Argv(1), shown, sizeof(shown));

    bool several;
    const int slot = ReportedSlot(Cmd_Argv(1), &several);
    record_t *target = slot >= 0 ? &records[slot] : nullptr;

    reportState_t *state = &records[reporterSlot].reports;
    const int now = svr.frameTime;
    if (!MayReport(state, now)) {
        if (target != nullptr && target->recording)
            SVR_MetadataReportIgnored(target);
        return;
    }
    state->reported = qtrue;
    state->reportTime = now;

    if (target == nullptr) {
        if (several)
            Com_Printf("Report by %s: several players match \"%s\"; nothing recorded.\n", who, shown);
        else
            Com_Printf("Report by %s: no active player matches \"%s\".\n", who, shown);
        return;
    }
    if (!target->recording) {
        if (records[slot].reports.recordedByReport) {
            Com_Printf("Report by %s: slot %d was recorded on a report in this game already.\n", who, slot);
            return;
        }
        if (!GameIsRunning(gamestate->integer)) {
            Com_Printf("Report by %s: the game is not running; nothing recorded.\n", who);
            return;
        }
        SVR_Record(ClientOfSlot(slot), START_EARLIER);
        if (!target->recording)
            return; // the start said why
        records[slot].reports.recordedByReport = qtrue;
    }
    char mark[MARK_TEXT_SIZE];
    ReportMark(reporter, mark);
    if (SVR_MetadataMark(target, mark) == MARK_NO_METADATA)
        Com_Printf("Report by %s: no metadata file for %s: svr_metadata was 0 at its start.\n", who, target->filename);
    else if (!svr_noPrint->integer)
        Com_Printf("Report by %s: marked demo %s\n", who, target->filename);
}

void SV_ClientCommand(int clientNum) {
    // The words are the host's tokens of the command the client sent.
    if (strcasecmp(Cmd_Argv(0), svr_reportCmd->string) != 0)
        return;
    if (clientNum < 0 || clientNum >= MAX_RECORDS || !SlotIsActive(clientNum))
        return;
    Report(clientNum);
}
