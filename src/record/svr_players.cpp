// Which player a console command means: a slot number, `all`, or a player
// by name, so that an operator need not look up slots.
#include <cctype>
#include <cstring>
#include <strings.h>

#include "record.h"

constexpr int PLAYER_LIST_TEXT = 3072; // the line that lists 64 matching players

qboolean SlotIsActive(int slot) {
    if (slot < 0 || slot >= sv_maxclients->integer || slot >= MAX_RECORDS)
        return qfalse;
    return ClientIsRecordable(ClientOfSlot(slot));
}

// Digits, with an optional leading '-': the numeric form, converted as ever.
qboolean IsSlotNumber(const char *text) {
    if (*text == '-')
        text++;
    if (*text == '\0')
        return qfalse;
    for (; *text; text++) {
        if (*text < '0' || *text > '9')
            return qfalse;
    }
    return qtrue;
}

// `text` without colour codes and unprintable characters, cut to fit `size`
// (what a line shows of a name).
static void Cleaned(const char *text, char *out, size_t size) {
    size_t length = 0;
    while (length < size - 1 && text[length] != '\0') {
        out[length] = text[length];
        length++;
    }
    out[length] = '\0';
    Q_CleanStr(out);
}

// ... and in lower case: the form in which names are compared.
static void Comparable(const char *text, char *out, size_t size) {
    Cleaned(text, out, size);
    for (char *c = out; *c; c++)
        *c = static_cast<char>(tolower(static_cast<unsigned char>(*c)));
}

int MatchPlayers(const char *text, int matches[MAX_RECORDS]) {
    char wanted[MAX_PATH_TEXT];
    Comparable(text, wanted, sizeof(wanted));

    int containing[MAX_RECORDS];
    int exactCount = 0, containingCount = 0;
    if (wanted[0] != '\0') {
        for (int slot = 0; slot < MAX_RECORDS; slot++) {
            if (!SlotIsActive(slot))
                continue;
            char name[PLAYER_NAME_SIZE];
            Comparable(ClientOfSlot(slot)->name, name, sizeof(name));
            if (strcmp(name, wanted) == 0)
                matches[exactCount++] = slot;
            else if (strstr(name, wanted) != nullptr)
                containing[containingCount++] = slot;
        }
    }
    if (exactCount > 0)
        return exactCount;
    memcpy(matches, containing, sizeof(int) * static_cast<size_t>(containingCount));
    return containingCount;
}

int FindPlayer(const char *text) {
    int matches[MAX_RECORDS];
    const int count = MatchPlayers(text, matches);
    if (count == 1)
        return matches[0];

    // The text as it is compared, printable whatever the operator typed.
    char shown[MAX_PATH_TEXT];
    Cleaned(text, shown, sizeof(shown));
    if (count == 0) {
        Com_Printf("No active player matches \"%s\".\n", shown);
        return -1;
    }

    // Several: the exact matches if there are any, else all that contain it.
    char line[PLAYER_LIST_TEXT];
    size_t used = 0;
    for (int i = 0; i < count; i++) {
        char name[PLAYER_NAME_SIZE];
        Cleaned(ClientOfSlot(matches[i])->name, name, sizeof(name));
        const int n = snprintf(line + used, sizeof(line) - used, "%s%d %s", i ? ", " : "", matches[i], name);
        if (n < 0 || static_cast<size_t>(n) >= sizeof(line) - used)
            break; // cannot happen with 64 names of 35 characters
        used += static_cast<size_t>(n);
    }
    Com_Printf("Several players match \"%s\": %s; give the slot.\n", shown, line);
    return -1;
}

playerArgument_t GetArgPlayer(const char *command, int *slot) {
    if (Cmd_Argc() < 2) {
        Com_Printf("Usage: %s <slot|name|all>\n", command);
        return PLAYER_NONE;
    }
    const char *text = Cmd_Argv(1);
    if (IsSlotNumber(text))
        return GetArgClientNum(command, slot) ? PLAYER_SLOT : PLAYER_NONE;
    if (strcasecmp(text, "all") == 0) // names are matched without case, so is the word
        return PLAYER_ALL;
    *slot = FindPlayer(text);
    return *slot >= 0 ? PLAYER_SLOT : PLAYER_NONE;
}
