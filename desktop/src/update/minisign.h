// Verification of minisign signatures (Ed25519 over a BLAKE2b-512 prehash).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace pelk::update {

/// A minisign public key: its 8-byte key id and 32-byte Ed25519 key.
struct MinisignKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

/// Decodes standard base64 (padding required, no line breaks); none on bad input.
Result<std::string> base64_decode(std::string_view text);

/// Reads a public key from the base64 text of a minisign public-key file
/// (its "untrusted comment:" line and its key line).
Result<MinisignKey> parse_public_key(std::string_view base64_file);

/// Verifies `data` against a minisign signature file's text: the prehashed
/// ("ED") signature and the global signature over it and the trusted comment.
/// The legacy (non-prehashed) form and a signature by another key are refused.
Status verify_signature(const MinisignKey& key, std::string_view signature_file, std::string_view data);

}  // namespace pelk::update
