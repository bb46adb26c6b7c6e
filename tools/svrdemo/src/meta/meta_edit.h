// Edits of a metadata file's text that keep every other byte as it was:
// top-level fields removed or given new values (forget, prune
// --strip-ip-older-than), and the walk over the top-level fields that the
// edits and repair --in-place's marking share.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace svrdemo {

// One field: removed (no value) or given `value`, a JSON text, in place; a
// field the file does not have is added at the end only when `add` is set.
struct MetaEdit {
    std::string key;
    std::optional<std::string> value;
    bool add = false;
};

// `text` with the edits made; false with `why` (one line) when the text is
// not a metadata file the reader accepts, names an edited field twice, or
// would not be one afterwards.
bool edit_metadata(const std::string &text, const std::vector<MetaEdit> &edits, std::string &out, std::string &why);

// `bytes` as one JSON string the way the recorder writes texts: printable
// ASCII as it is, '"' and '\' escaped, every other byte as \u00XX.
std::string meta_json_text(const std::string &bytes);

namespace detail {

struct Member {
    std::string key;      // as written between the quotes
    size_t begin, end;    // of the value
    size_t key_begin = 0; // of the key's opening quote
};

// The members of the top-level object of a text the JSON parser accepted
// (a byte order mark before it is skipped); false for any other text.
bool top_members(const std::string &t, std::vector<Member> &out);

} // namespace detail

} // namespace svrdemo
