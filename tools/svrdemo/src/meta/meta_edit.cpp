// Edits of a metadata file's text in place: the top-level fields found by a
// walk over the text the JSON parser accepted, each edit a splice.
#include "meta_edit.h"

#include <algorithm>

#include "metadata.h"

namespace svrdemo {

namespace {

// Edits JSON text by offsets instead of parsing and rewriting it. The skip helpers take an index
// and return the one just past a run of spaces, a string or a value; top_members uses them to
// record where each top-level key and value lies. edit_metadata turns the requested edits into
// splices on those offsets and applies them to a copy. The helpers check little themselves, so the
// text has to pass parse_metadata before the walk, and the result is parsed again at the end.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

size_t skip_space(const std::string &t, size_t i) {
    while (i < t.size() && is_space(t[i]))
        ++i;
    return i;
}

// Past the string that starts at `i` (its opening quote).
size_t skip_string(const std::string &t, size_t i) {
    // A backslash takes the next character with it, so the escaped quote in "a\"b" does not end
    // the string.
    for (++i; i < t.size(); ++i) {
        if (t[i] == '\\')
            ++i;
        else if (t[i] == '"')
            return i + 1;
    }
    return t.size();
}

// Past the value that starts at `i`.
size_t skip_value(const std::string &t, size_t i) {
    if (i >= t.size())
        return i;
    if (t[i] == '"')
        return skip_string(t, i);
    if (t[i] == '{' || t[i] == '[') {
        // One counter serves both bracket kinds, as the parser has already checked that they pair
        // up. Strings are jumped whole, so a brace inside one, as in {"a": "}"}, does not change
        // the depth.
        int depth = 0;
        while (i < t.size()) {
            char c = t[i];
            if (c == '"') {
                i = skip_string(t, i);
                continue;
            }
            if (c == '{' || c == '[')
                ++depth;
            else if ((c == '}' || c == ']') && --depth == 0)
                return i + 1;
            ++i;
        }
        return i;
    }
    while (i < t.size() && !is_space(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']')
        ++i;
    return i;
}

} // namespace

namespace detail {

bool top_members(const std::string &t, std::vector<Member> &out) {
    size_t i = skip_space(t, t.compare(0, 3, "\xef\xbb\xbf") == 0 ? 3 : 0); // a byte order mark stays
    if (i >= t.size() || t[i] != '{')
        return false;
    i = skip_space(t, i + 1);
    while (i < t.size() && t[i] == '"') {
        size_t key_end = skip_string(t, i);
        Member m;
        m.key_begin = i;
        // key_end is past the closing quote, so 2 is taken off for the two quotes: "ab" at 0 has
        // key_end 4 and length 2. Escapes stay undecoded.
        m.key = t.substr(i + 1, key_end - i - 2);
        i = skip_space(t, key_end);
        if (i >= t.size() || t[i] != ':')
            return false;
        m.begin = skip_space(t, i + 1);
        m.end = skip_value(t, m.begin);
        out.push_back(m);
        i = skip_space(t, m.end);
        if (i < t.size() && t[i] == ',')
            i = skip_space(t, i + 1);
    }
    return i < t.size() && t[i] == '}';
}

} // namespace detail

std::string meta_json_text(const std::string &bytes) {
    static const char hex[] = "0123456789abcdef";
    std::string o = "\"";
    for (unsigned char c : bytes) {
        if (c == '"' || c == '\\') {
            o += '\\';
            o += static_cast<char>(c);
        } else if (c >= 0x20 && c <= 0x7e) {
            o += static_cast<char>(c);
        } else {
            o += "\\u00";
            o += hex[c >> 4];
            o += hex[c & 15];
        }
    }
    return o + "\"";
}

bool edit_metadata(const std::string &text, const std::vector<MetaEdit> &edits, std::string &out, std::string &why) {
    MetaRead r = parse_metadata(text);
    if (r.status != MetaStatus::Ok) {
        why = r.error.empty() ? "not a metadata file" : r.error;
        return false;
    }
    std::vector<detail::Member> members;
    if (!detail::top_members(text, members) || members.empty()) {
        why = "not a metadata file: not a JSON object";
        return false;
    }
    // Splices [from, to) -> with, made from the end of the text so that
    // earlier offsets hold.
    struct Splice {
        size_t from, to;
        std::string with;
    };
    std::vector<Splice> splices;
    for (const MetaEdit &e : edits) {
        // The member count stands for "not found".
        size_t found = members.size();
        for (size_t i = 0; i < members.size(); ++i) {
            if (members[i].key != e.key)
                continue;
            if (found != members.size()) {
                why = "the field \"" + e.key + "\" is written twice";
                return false;
            }
            found = i;
        }
        if (found == members.size()) {
            if (e.value && e.add)
                splices.push_back({members.back().end, members.back().end, ", \"" + e.key + "\": " + *e.value});
            continue;
        }
        const detail::Member &m = members[found];
        // In {"a": 1, "b": 2}, removing b cuts from the end of a's value at 7 to 15 and leaves
        // {"a": 1}. Removing a, which has no separator before it, cuts from its key at 1 to b's
        // key at 9 and leaves {"b": 2}.
        if (e.value)
            splices.push_back({m.begin, m.end, *e.value});
        else if (found > 0) // the separator before it goes with it
            splices.push_back({members[found - 1].end, m.end, ""});
        else if (members.size() > 1)
            splices.push_back({m.key_begin, members[1].key_begin, ""});
        else
            splices.push_back({m.key_begin, m.end, ""});
    }
    std::stable_sort(splices.begin(), splices.end(), [](const Splice &a, const Splice &b) { return a.from > b.from; });
    // From here on out is overwritten, also when the check below fails, so callers may use it only
    // on true.
    out = text;
    for (const Splice &s : splices)
        out.replace(s.from, s.to - s.from, s.with);
    MetaRead check = parse_metadata(out);
    if (check.status != MetaStatus::Ok) {
        why = "the edited file would not be a metadata file (" + check.error + ")";
        return false;
    }
    return true;
}

} // namespace svrdemo
