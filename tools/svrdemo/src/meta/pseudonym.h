// Stable pseudonyms for a player's names, guid and address: a keyed hash
// (HMAC-SHA-256 with the operator's secret key), so the same player gets the
// same pseudonym in every demo and every run with that key, and nobody
// without the key can test a guess ("is it Alice?") against it.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace svrdemo {

std::array<uint8_t, 32> sha256(const std::string &data);
std::array<uint8_t, 32> hmac_sha256(const std::string &key, const std::string &data);

// "anon-" and 16 hex digits for a name (colour codes and case ignored, so
// "^1Bob" and "bob" are one player); 32 hex digits for a guid (any case),
// the form of a guid; "anon-" and 12 hex digits for an address.
std::string name_pseudonym(const std::string &key, const std::string &name);
std::string guid_pseudonym(const std::string &key, const std::string &guid);
std::string address_pseudonym(const std::string &key, const std::string &ip);

} // namespace svrdemo
