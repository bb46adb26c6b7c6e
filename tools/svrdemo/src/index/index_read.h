// The reads of an archive's index for find: the index that answers for a
// folder, opened in one read transaction (a run that commits meanwhile is
// not seen half), its rows' stamps, its folders and the rows themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "index.h"
#include "index_db.h"
#include "index_walk.h"

namespace svrdemo::idx {

// A demo's row as find compares it with the files.
struct ViewRow {
    std::string rel; // relative to the folder asked
    int64_t id = 0;
    FileStamp demo;
    std::optional<FileStamp> meta;
    bool live = false;  // being recorded, or its metadata says so: the lock decides, now
    bool wanted = true; // the query's name can match it (always without a name)
};

class IndexReader {
  public:
    // The index of q.dir: q.db, or dir's own (never one above it), not
    // through a symbolic link; one of this svrdemo's schema, made by a
    // finished run, of an archive at or above q.dir. False with why_not.
    bool open(const IndexQuery &q, std::string &why_not);
    int64_t run_started_ns() const { return started_; }

    // Every row below the folder, in path order (bytewise, as std::string
    // compares); with `wanted_only`, those q.name can match and those being
    // recorded.
    bool rows(std::vector<ViewRow> &out, bool wanted_only, std::string &error);
    // The row of the demo at `rel` below the folder, if any (`wanted` not
    // set); false on an error.
    bool row(const std::string &rel, std::optional<ViewRow> &out, std::string &error);
    // Every folder the last finished run walked below the folder, as it saw
    // them (path relative to the folder, "" for it), in path order; none
    // while a run is writing.
    bool folders(std::vector<WalkedDir> &out, std::string &error);
    // The whole rows of `ids` (ascending), with their names and marks, each
    // with its path relative to the folder.
    bool demos(const std::vector<int64_t> &ids, const std::function<void(IndexedDemo &, const std::string &rel)> &each,
               std::string &error);

  private:
    Db db_;
    std::unique_ptr<Stmt> row_;
    std::string path_;   // of the database, for messages
    std::string prefix_; // the folder relative to the archive ("" for the archive)
    std::string name_;   // the name filter as a LIKE pattern; empty: none
    int64_t started_ = 0;
    size_t cut() const { return prefix_.empty() ? 0 : prefix_.size() + 1; }
    // The rows' condition "below the folder" on the column `col`, with its parameters.
    std::string below(const char *col, std::vector<std::string> &params) const;
};

// The rows of demos matching `where` (an SQL condition on demos with ?1,
// ?2, ... bound to `params`), with their names and marks, in id order.
bool read_rows(Db &db, const std::string &where, const std::vector<std::string> &params,
               const std::function<void(IndexedDemo &)> &each, std::string &error);

} // namespace svrdemo::idx
