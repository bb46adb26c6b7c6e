// The keyframe file beside a demo (X.dm_84.keys, docs/demo-keyframes.md):
// reading it (plain, or gzip members), and writing it again, whole or in
// part, for the verbs that make or change a demo (repair, compress, clip).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace svrdemo {

constexpr int32_t kStateSame = 0;    // the game state of the keyframe before
constexpr int32_t kStateInDemo = -1; // the demo's own game-state block

struct Keyframe {
    int32_t server_time = 0;
    int32_t sequence = 0;  // of the keyframe's full snapshot block
    uint64_t position = 0; // of that block in the demo's byte stream
    int32_t state_sequence = 0;
    int32_t state_kind = 0; // > 0: bytes stored here; kStateSame; kStateInDemo
    uint32_t state_crc = 0;
    std::string state; // the bytes stored here (state_kind > 0)
};

enum class KeysStatus {
    Ok,      // read (a torn last entry is left out: `torn`)
    Missing, // no side file
    Broken,  // not a keyframe file, or an entry that contradicts the ones before
    IoError,
};

struct KeysRead {
    KeysStatus status = KeysStatus::Missing;
    std::string error;
    bool gzip = false;
    bool torn = false; // bytes after the last whole entry (a crash during a write)
    std::vector<Keyframe> keyframes;
};

// X.dm_84 and X.dm_84.gz: X.dm_84.keys.
std::string keyframes_path(const std::string &demo_path);
bool is_keyframes_name(const std::string &name);
// The recorder's temporary name of a keyframe file: ".X.dm_84.keys.tmp".
bool is_keyframes_temp_name(const std::string &name);

KeysRead parse_keyframes(const std::string &plain);
KeysRead read_keyframes(const std::string &path);
// The keyframe file `name` in the folder `dir`, never through a link.
KeysRead read_keyframes_at(int dir, const std::string &name);

// The game state of keyframe `index`: its own, or the one it refers to
// (kStateInDemo: `demo_state`, the demo's first block). False when an entry
// refers to nothing.
bool keyframe_state(const std::vector<Keyframe> &keys, size_t index, int32_t demo_sequence,
                    const std::string &demo_state, int32_t &sequence, std::string &state);

// The entries `keys` as a side file's bytes: plain, or one gzip member. The
// first keeps its game state's reference (a first entry that refers to an
// earlier one has its game state stored instead, given by the caller).
std::string encode_keyframes(const std::vector<Keyframe> &keys, bool gzip);

// The plain keyframe file of the demo `demo_name` in the directory `dir`
// made a gzip one (as a gzip demo has), through a temporary name renamed
// over it. True when there was nothing to do or it was done; else `err`.
bool gzip_keyframes_at(int dir, const std::string &demo_name, std::string &err);

// The keyframe file of `demo_path` (a demo just repaired into `out_path`, or
// in place with an empty `out_path`) keeping only the entries whose block
// lies before `whole_end`, the end of the demo's last whole block. True
// when there was nothing to do or it was done; else `err`.
bool trim_keyframes(const std::string &demo_path, const std::string &out_path, uint64_t whole_end, std::string &err);

} // namespace svrdemo
