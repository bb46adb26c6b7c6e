// The verbs of svrdemo: one table (verbs.cpp) that main dispatches on and
// the usage texts are built from. To add a verb, write its function (see
// options.h for its option table) and add one row to that table.
#pragma once

#include <string>
#include <vector>

namespace svrdemo::cli {

struct Verb {
    const char *name;
    // The operands of each of its forms, one per line ("IN OUT\n--in-place
    // FILE|DIR..."): a line that starts with an option of the verb's table is
    // the form that option chooses. The options come from the table.
    const char *forms;
    std::string summary; // what it does, one or more lines
    int (*run)(const Verb &verb, const std::vector<std::string> &args);
};

// Every verb, in the order the usage lists them.
const std::vector<Verb> &verbs();

// The usage of all verbs, for svrdemo --help.
std::string usage();

// Texts the usage of every verb ends with.
extern const char kArgumentNotes[];

int cmd_info(const Verb &, const std::vector<std::string> &);
int cmd_verify(const Verb &, const std::vector<std::string> &);
int cmd_repair(const Verb &, const std::vector<std::string> &);
int cmd_cat(const Verb &, const std::vector<std::string> &);
int cmd_ls(const Verb &, const std::vector<std::string> &);
int cmd_find(const Verb &, const std::vector<std::string> &);
int cmd_compress(const Verb &, const std::vector<std::string> &);
int cmd_prune(const Verb &, const std::vector<std::string> &);
int cmd_index(const Verb &, const std::vector<std::string> &);
int cmd_forget(const Verb &, const std::vector<std::string> &);
int cmd_watch(const Verb &, const std::vector<std::string> &);
int cmd_clip(const Verb &, const std::vector<std::string> &);

} // namespace svrdemo::cli
