// The server console: printing, console variables, the command table with
// the tokenised current command line, and info strings.
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "standin.h"

namespace {

// Variables live in a fixed pool, so a cvar_t pointer stays valid for the
// life of the process.
constexpr int MAX_CVARS = 1024;
// Slots fill from the front and are never given back, so numCvars is both the count and the index
// of the next free slot. The pool starts zeroed, and SetValue relies on that: a new slot has a
// null string.
cvar_t cvars[MAX_CVARS];
int numCvars;

constexpr int MAX_COMMANDS = 256;
struct command_t {
    char *name;
    xcommand_t function;
};
command_t commands[MAX_COMMANDS];
int numCommands;

// The current command line, split into words: at most MAX_ARGS of them,
// held with their terminators in argText.
constexpr int MAX_ARGS = 1024;
constexpr int ARG_TEXT = MAX_STRING_CHARS * 8;
char argText[ARG_TEXT + MAX_ARGS];
char *argWords[MAX_ARGS];
int argCount;
char emptyArg[1] = "";

char *CopyString(const char *s) {
    char *copy = strdup(s);
    if (copy == nullptr) {
        std::fprintf(stderr, "standin-host: out of memory\n");
        std::exit(3);
    }
    return copy;
}

// Text equal to the current value changes nothing, so modified and modificationCount report real
// changes only. A new variable has no string yet, so its first value counts as one change.
void SetValue(cvar_t *var, const char *value) {
    if (var->string != nullptr && std::strcmp(var->string, value) == 0)
        return;
    std::free(var->string);
    var->string = CopyString(value);
    // Both numbers come from the same text: "0.5" gives value 0.5 and integer 0, and text that
    // does not start with a number gives 0 for both.
    var->value = static_cast<float>(std::atof(value));
    var->integer = std::atoi(value);
    var->modified = qtrue;
    var->modificationCount++;
}

cvar_t *Create(const char *name, const char *value, int flags) {
    if (numCvars == MAX_CVARS) {
        std::fprintf(stderr, "standin-host: too many console variables\n");
        std::exit(3);
    }
    cvar_t *var = &cvars[numCvars];
    var->name = CopyString(name);
    var->resetString = CopyString(value);
    var->flags = flags;
    SetValue(var, value);
    // Links the variables in creation order starting at cvars[0]; the newest one's next stays null
    // and ends the list.
    if (numCvars > 0)
        cvars[numCvars - 1].next = var;
    numCvars++;
    return var;
}

} // namespace

extern "C" {

HOST_FUNCTION(Com_Printf) void Com_Printf(const char *fmt, ...) {
    char text[8192];
    va_list ap;
    va_start(ap, fmt);
    int length = std::vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    if (length < 0)
        return;
    // The length leaves out the terminator: 8191 characters still fit in the buffer, while 8192
    // need the second pass.
    if (length < static_cast<int>(sizeof(text))) {
        std::fputs(text, stdout);
        return;
    }
    std::vector<char> big(length + 1);
    // The first pass used up the argument list, so it has to be started again before it is read a
    // second time.
    va_start(ap, fmt);
    std::vsnprintf(big.data(), big.size(), fmt, ap);
    va_end(ap);
    std::fputs(big.data(), stdout);
}

HOST_FUNCTION(Cvar_Get) cvar_t *Cvar_Get(const char *name, const char *value, int flags) {
    if (value == nullptr)
        value = "";
    cvar_t *var = Cvar_Find(name);
    if (var != nullptr) {
        var->flags |= flags; // an existing variable keeps its value
        return var;
    }
    return Create(name, value, flags);
}

HOST_FUNCTION(Cmd_AddCommand) void Cmd_AddCommand(const char *name, xcommand_t function) {
    // Names compare without case and the first registration stays in force.
    for (int i = 0; i < numCommands; i++) {
        if (strcasecmp(commands[i].name, name) == 0) {
            Com_Printf("Cmd_AddCommand: %s already defined\n", name);
            return;
        }
    }
    if (numCommands == MAX_COMMANDS) {
        Com_Printf("Cmd_AddCommand: too many commands, %s not added\n", name);
        return;
    }
    commands[numCommands].name = CopyString(name);
    commands[numCommands].function = function;
    numCommands++;
}

HOST_FUNCTION(Cmd_Argc) int Cmd_Argc(void) {
    return argCount;
}

HOST_FUNCTION(Cmd_Argv) char *Cmd_Argv(int arg) {
    if (arg < 0 || arg >= argCount)
        return emptyArg;
    return argWords[arg];
}

// Info strings are "\key\value\key\value"; keys compare without case.
HOST_FUNCTION(Info_ValueForKey) char *Info_ValueForKey(const char *s, const char *key) {
    static char values[2][8192]; // two, so that two results can be used together
    static int which;
    char *value = values[which];
    // Switches buffers on each call, so a result lasts through one further call and is overwritten
    // by the one after that.
    which ^= 1;
    value[0] = '\0';
    if (s == nullptr || key == nullptr)
        return value;
    const char *p = s;
    if (*p == '\\')
        p++;
    while (*p) {
        const char *keyStart = p;
        while (*p && *p != '\\')
            p++;
        size_t keyLength = p - keyStart;
        if (*p == '\\')
            p++;
        const char *valueStart = p;
        while (*p && *p != '\\')
            p++;
        size_t valueLength = p - valueStart;
        // The lengths must match as well, since strncasecmp looks at keyLength characters only:
        // without the check, a key "na" in the string would answer a search for "name". The first
        // matching key wins.
        if (keyLength == std::strlen(key) && strncasecmp(keyStart, key, keyLength) == 0) {
            if (valueLength > sizeof(values[0]) - 1)
                valueLength = sizeof(values[0]) - 1;
            std::memcpy(value, valueStart, valueLength);
            value[valueLength] = '\0';
            return value;
        }
        if (*p == '\\')
            p++;
    }
    return value;
}

} // extern "C"

cvar_t *Cvar_Find(const char *name) {
    for (int i = 0; i < numCvars; i++)
        if (strcasecmp(cvars[i].name, name) == 0)
            return &cvars[i];
    return nullptr;
}

void Cvar_Set(const char *name, const char *value) {
    cvar_t *var = Cvar_Find(name);
    if (var == nullptr) {
        Create(name, value, 0);
        return;
    }
    // While the game runs, a latched variable keeps its value and the new one waits in
    // latchedString for Cvar_ApplyLatched. Any earlier waiting value is dropped first, so setting
    // the current value again cancels a pending change: with "a" current, "b" and then "a" leaves
    // nothing waiting.
    if ((var->flags & CVAR_LATCH) && svs.gameRunning) {
        std::free(var->latchedString);
        var->latchedString = nullptr;
        if (std::strcmp(var->string, value) == 0)
            return;
        var->latchedString = CopyString(value);
        Com_Printf("%s will be changed upon restarting.\n", var->name);
        return;
    }
    SetValue(var, value);
}

void Cvar_ForceSet(const char *name, const char *value) {
    cvar_t *var = Cvar_Get(name, value, 0);
    // The forced value goes past the latch, and a value still waiting is discarded, or the next
    // Cvar_ApplyLatched would overwrite the forced one.
    std::free(var->latchedString);
    var->latchedString = nullptr;
    SetValue(var, value);
}

void Cvar_ApplyLatched(void) {
    for (int i = 0; i < numCvars; i++) {
        if (cvars[i].latchedString != nullptr) {
            char *latched = cvars[i].latchedString;
            cvars[i].latchedString = nullptr;
            SetValue(&cvars[i], latched);
            // SetValue stores its own copy, so the waiting string is still owned here and is freed
            // only after that call.
            std::free(latched);
        }
    }
}

int Cvar_Integer(const char *name) {
    cvar_t *var = Cvar_Find(name);
    // An unknown name reads as 0, the same as a variable set to 0.
    return var ? var->integer : 0;
}

std::vector<std::string> SplitWords(const char *text) {
    std::vector<std::string> words;
    const char *p = text;
    for (;;) {
        while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')
            p++;
        if (*p == '\0')
            return words;
        std::string word;
        while (*p && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') {
            // Quotes may open anywhere in a word and only keep blanks from ending it: say "a b"c
            // gives the two words say and a bc. A pair of quotes with nothing between them gives
            // an empty word, and a missing closing quote runs to the end of the text.
            if (*p == '"') {
                p++;
                while (*p && *p != '"')
                    word += *p++;
                if (*p == '"')
                    p++;
            } else {
                word += *p++;
            }
        }
        words.push_back(word);
    }
}

namespace {

// A blank between words: every byte up to the space, control bytes too.
bool IsBlank(unsigned char c) {
    return c != '\0' && c <= ' ';
}

} // namespace

// The command line split as the server splits what the console and clients
// send: words between blanks; a word that begins with a double quote runs to
// the next quote (or the end), blanks and all; a quote inside a word ends
// that word and begins a quoted one; "//" and "/* ... */" outside quotes are
// comments ("//" to the end of the line). The text is cut at ARG_TEXT bytes.
void Cmd_TokenizeString(const char *text) {
    argCount = 0;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text ? text : "");
    const unsigned char *end = p + strnlen(reinterpret_cast<const char *>(p), ARG_TEXT);
    char *out = argText;
    while (argCount < MAX_ARGS) {
        while (p < end && IsBlank(*p))
            p++;
        if (p + 1 < end && p[0] == '/' && p[1] == '/')
            return;
        if (p + 1 < end && p[0] == '/' && p[1] == '*') {
            p += 2;
            while (p < end && !(p + 1 < end && p[0] == '*' && p[1] == '/'))
                p++;
            p = p < end ? p + 2 : end;
            continue;
        }
        if (p >= end)
            return;
        argWords[argCount++] = out;
        if (*p == '"') {
            for (p++; p < end && *p != '"'; p++)
                *out++ = static_cast<char>(*p);
            if (p < end)
                p++;
        } else {
            for (; p < end && !IsBlank(*p) && *p != '"'; p++) {
                if (p + 1 < end && p[0] == '/' && (p[1] == '/' || p[1] == '*'))
                    break;
                *out++ = static_cast<char>(*p);
            }
        }
        *out++ = '\0';
    }
}

// Runs a console command line: a registered command, else a variable (shown
// with one word, set with two), else "Unknown command".
void Cmd_ExecuteString(const char *text) {
    Cmd_TokenizeString(text);
    if (argCount == 0)
        return;
    for (int i = 0; i < numCommands; i++) {
        if (strcasecmp(commands[i].name, argWords[0]) == 0) {
            commands[i].function();
            return;
        }
    }
    if (cvar_t *var = Cvar_Find(argWords[0])) {
        if (argCount == 1)
            Com_Printf("\"%s\" is:\"%s\" default:\"%s\"\n", var->name, var->string, var->resetString);
        else
            Cvar_Set(var->name, argWords[1]);
        return;
    }
    Com_Printf("Unknown command \"%s\"\n", argWords[0]);
}
