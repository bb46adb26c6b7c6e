// Demo file names: the bounded formatted append, colour stripping, and the
// expansion of the naming template into a record's file name.
#include <cstdarg>
#include <cstring>
#include <ctime>

#include "record.h"

qboolean SVR_SCatF(char *buffer, size_t size, const char *format, ...) {
    size_t len = strlen(buffer);
    if (len >= size - 1) {
        Com_Printf("SVR_SCatF: Buffer full.\n");
        return qfalse;
    }

    va_list args;
    va_start(args, format);
    int written = vsnprintf(buffer + len, size - len, format, args);
    va_end(args);

    if (written < 0) {
        Com_Printf("SVR_SCatF: Encoding error.\n");
        return qfalse;
    }
    if (static_cast<size_t>(written) >= size - len) {
        Com_Printf("SVR_SCatF: Buffer overflow.\n");
        return qfalse;
    }
    buffer[size - 1] = '\0';
    return qtrue;
}

void SVR_LocalTime(char *out, size_t size) {
    time_t now = time(nullptr);
    struct tm *local = localtime(&now);
    if (local == nullptr || strftime(out, size, "%Y-%m-%d-%H%M%S", local) == 0)
        out[0] = '\0';
}

char *Q_CleanStr(char *string) {
    char *read = string;
    char *write = string;
    while (*read) {
        char c = *read;
        if (c == '^' && read[1] && read[1] != '^') {
            read += 2; // a colour code
            continue;
        }
        const signed char value = static_cast<signed char>(c);
        if (value >= 32 && value <= 126)
            *write++ = c;
        read++;
    }
    *write = '\0';
    return string;
}

static qboolean IsHexDigit(char c) {
    return static_cast<qboolean>((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
}

static qboolean IsAlphanumeric(char c) {
    return static_cast<qboolean>((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
}

// Positions first .. last of the client's 32-character identifier: its hex
// digits as they are, '0' for every other character and past its end.
static void GuidPart(client_t *client, int first, int last, char *scratch) {
    const char *guid = Info_ValueForKey(client->userinfo, "cl_guid");
    size_t length = strlen(guid);
    int out = 0;
    for (int i = first; i <= last; i++)
        scratch[out++] = (static_cast<size_t>(i) < length && IsHexDigit(guid[i])) ? guid[i] : '0';
    scratch[out] = '\0';
}

// Appends the value of placeholder `letter`; false when it is no placeholder
// letter (*known cleared) or when the append fails.
static qboolean AppendPlaceholder(record_t *record, client_t *client, char letter, char *expansion, bool *known) {
    char scratch[64];
    *known = true;
    switch (letter) {
    case 'G':
        memset(scratch, 0, sizeof(scratch));
        GuidPart(client, 0, 31, scratch);
        return SVR_SCatF(expansion, MAX_PATH_TEXT, "%s", scratch);
    case 'g':
        memset(scratch, 0, sizeof(scratch));
        GuidPart(client, 24, 31, scratch);
        return SVR_SCatF(expansion, MAX_PATH_TEXT, "%s", scratch);
    case 'T': return SVR_SCatF(expansion, MAX_PATH_TEXT, "%s", svr.gameTime);
    case 't': SVR_LocalTime(scratch, sizeof(scratch)); return SVR_SCatF(expansion, MAX_PATH_TEXT, "%s", scratch);
    case 'c': {
        // The counter advances whether or not the append succeeds.
        int counter = svr.demoCounter++;
        return SVR_SCatF(expansion, MAX_PATH_TEXT, "%04d", counter);
    }
    case 'i': {
        const unsigned char *ip = client->netchan.remoteAddress.ip;
        return SVR_SCatF(expansion, MAX_PATH_TEXT, "%d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]);
    }
    case 'm':
        // The map name is the one value taken unfiltered.
        return SVR_SCatF(expansion, MAX_PATH_TEXT, "%s", mapname->string);
    case 'n': {
        char name[PLAYER_NAME_SIZE];
        memset(name, 0, sizeof(name));
        memset(scratch, 0, sizeof(scratch));
        memcpy(name, client->name, sizeof(name) - 1);
        Q_CleanStr(name);
        for (int i = 0; name[i]; i++)
            scratch[i] = IsAlphanumeric(name[i]) ? name[i] : '_';
        if (!scratch[0])
            return qtrue;
        return SVR_SCatF(expansion, MAX_PATH_TEXT, "%s", scratch);
    }
    case 'p': return SVR_SCatF(expansion, MAX_PATH_TEXT, "%02d", GetClientNumber(record));
    default: *known = false; return qfalse;
    }
}

// The last setting a line was printed for, so that a start of 64 (or the
// 1000 tries of one) prints it once; cleared when the setting is sound again.
static char warnedTemplate[2];
static char warnedCompress[MAX_PATH_TEXT];

// The naming template; an empty one would give hidden files named ".dm_84",
// so the default is used then, and said once.
static const char *DemoTemplate(void) {
    const char *templ = svr_demoName->string;
    if (templ[0] != '\0') {
        warnedTemplate[0] = '\0';
        return templ;
    }
    if (warnedTemplate[0] == '\0') {
        warnedTemplate[0] = '1';
        Com_Printf("svr_demoname is empty: naming demos by the default, %s.\n", DEFAULT_DEMO_NAME);
    }
    return DEFAULT_DEMO_NAME;
}

// A number as the host reads one: optional blanks and sign, then a digit.
static qboolean IsNumber(const char *text) {
    while (*text == ' ' || *text == '\t')
        text++;
    if (*text == '-' || *text == '+')
        text++;
    return static_cast<qboolean>(*text >= '0' && *text <= '9');
}

qboolean SVR_CompressDemos(void) {
    const char *value = svr_compress->string;
    if (value[0] == '\0' || IsNumber(value)) {
        warnedCompress[0] = '\0';
        return static_cast<qboolean>(svr_compress->integer != 0);
    }
    // A word ("yes", "on") reads as 0: plain, as by default, but said once.
    if (strncmp(warnedCompress, value, sizeof(warnedCompress) - 1) != 0) {
        snprintf(warnedCompress, sizeof(warnedCompress), "%s", value);
        Com_Printf("svr_compress \"%.32s\" is not a number: recording plain demos (0 plain, 1 gzip).\n", value);
    }
    return qfalse;
}

qboolean SVR_DemoName(record_t *record, int order, qboolean compressed) {
    char expansion[MAX_PATH_TEXT];
    memset(expansion, 0, sizeof(expansion));
    client_t *client = GetClient(record);
    const char *templ = DemoTemplate();
    size_t length = strlen(templ);

    size_t i = 0;
    while (i < length) {
        char c = templ[i];
        if (c == '/') {
            i++; // never a subdirectory from the template itself
            continue;
        }
        if (c != '%') {
            if (!SVR_SCatF(expansion, sizeof(expansion), "%c", c))
                return qfalse;
            i++;
            continue;
        }
        if (i + 1 >= length)
            break; // a '%' at the end is dropped
        bool known;
        qboolean ok = AppendPlaceholder(record, client, templ[i + 1], expansion, &known);
        if (!known) {
            i++; // the '%' alone is dropped; the next character is taken as it comes
            continue;
        }
        if (!ok)
            return qfalse;
        i += 2;
    }

    memset(record->filename, 0, sizeof(record->filename));
    qboolean ok;
    if (order == 0)
        ok = SVR_SCatF(record->filename, sizeof(record->filename), "%s.dm_%d", expansion, DEMO_PROTOCOL);
    else
        ok = SVR_SCatF(record->filename, sizeof(record->filename), "%s(%03d).dm_%d", expansion, order, DEMO_PROTOCOL);
    if (!ok)
        return qfalse;
    if (compressed && !SVR_SCatF(record->filename, sizeof(record->filename), "%s", ".gz"))
        return qfalse;
    return qtrue;
}
