// The columns of a demo's row in the index and the schema they make: one
// table (kColumns) from which the writes, the reads and CREATE TABLE come.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "index.h"

namespace svrdemo::idx {

// The schema's version, in SQLite's user_version. An index of a greater one
// is refused; a lower one is rebuilt.
constexpr int kSchema = 5;

using Value = std::variant<std::monostate, int64_t, std::string>;

struct Column {
    const char *name;
    const char *type; // "INTEGER" or "TEXT"
    Value (*get)(const IndexedDemo &);
    void (*set)(IndexedDemo &, const Value &);
};

// Every column after id, path, server, size, mtime_ns and the metadata
// file's size and time, in their order in the row.
struct Columns {
    const Column *first, *last;
    const Column *begin() const { return first; }
    const Column *end() const { return last; }
    size_t size() const { return static_cast<size_t>(last - first); }
};
extern const Columns kColumns;
constexpr size_t kFixedColumns = 8; // id path server size mtime_ns meta_size meta_mtime_ns name_folded

// The names of every column of demos, in row order, separated by commas.
std::string column_list();

// The CREATE statements of the whole schema.
std::string schema_sql();

} // namespace svrdemo::idx
