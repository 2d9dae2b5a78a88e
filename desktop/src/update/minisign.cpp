/*
 * Decodes base64 and checks minisign signatures with libsodium. parse_public_key unwraps a key
 * file given as base64 of the whole file, whose second line is itself base64 of the algorithm tag,
 * key id and Ed25519 key. verify_signature splits a signature file into lines, checks the
 * prehashed signature over a BLAKE2b-512 hash of the data, then the global signature over that
 * signature and the trusted comment. Both rely on lines_of and base64_decode, and ensure_sodium
 * runs before any libsodium call.
 */
#include "update/minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace pelk::update {
namespace {

// The value of one standard-alphabet character, or -1 for any other, including '-', '_' and '='.
int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The lines of a text, without their line endings.
std::vector<std::string_view> lines_of(std::string_view text) {
  // Empty text gives no lines, and a final newline adds no empty line: "a\r\nb\n" gives "a" and
  // "b".
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

bool ensure_sodium() {
  // sodium_init runs once, on first use; a failure is remembered and reported by every later call.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

}  // namespace

Result<std::string> base64_decode(std::string_view text) {
  // Trailing newlines, carriage returns and spaces are dropped, so a line or file read with its
  // ending still decodes.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.remove_suffix(1);
  if (text.size() % 4 != 0) return Error("The text isn't base64.");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      // '=' counts as padding only in the third or fourth place of the last group; anything after
      // a '=' is refused, so "QQ=A" fails.
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad) return Error("The text isn't base64.");
      v[k] = b64_value(c);
      if (v[k] < 0) return Error("The text isn't base64.");
    }
    // Four 6-bit values make 24 bits, written out as up to three bytes; one '=' leaves two bytes,
    // two leave one.
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

Result<MinisignKey> parse_public_key(std::string_view base64_file) {
  auto file = base64_decode(base64_file);
  if (!file) return Error("The update key isn't a minisign public key.");
  auto lines = lines_of(*file);
  // The key file needs a comment line and a key line; further lines are ignored.
  if (lines.size() < 2 || lines[0].rfind("untrusted comment:", 0) != 0)
    return Error("The update key isn't a minisign public key.");
  auto raw = base64_decode(lines[1]);
  // 42 bytes: the two-byte "Ed" tag, the 8-byte key id at offset 2 and the 32-byte key at offset
  // 10.
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
    return Error("The update key isn't a minisign public key.");
  MinisignKey k;
  std::memcpy(k.key_id.data(), raw->data() + 2, 8);
  std::memcpy(k.key.data(), raw->data() + 10, 32);
  return k;
}

Status verify_signature(const MinisignKey& key, std::string_view signature_file, std::string_view data) {
  if (!ensure_sodium()) return Error("The signature can't be checked.");
  auto lines = lines_of(signature_file);
  if (lines.size() < 4 || lines[0].rfind("untrusted comment:", 0) != 0)
    return Error("The update's signature isn't a minisign signature.");
  auto sig = base64_decode(lines[1]);
  // 74 bytes: the two-byte tag, the 8-byte key id and the 64-byte Ed25519 signature at offset 10.
  if (!sig || sig->size() != 74) return Error("The update's signature isn't a minisign signature.");
  if ((*sig)[0] != 'E' || (*sig)[1] != 'D')
    return Error("The update's signature uses the legacy form, which isn't accepted.");
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0)
    return Error("The update was signed with another key.");
  const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);

  // crypto_generichash_BYTES_MAX is 64, so this is the unkeyed 512-bit BLAKE2b hash that the "ED"
  // form signs.
  unsigned char hash[crypto_generichash_BYTES_MAX];
  crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                     nullptr, 0);
  if (crypto_sign_verify_detached(sig_bytes, hash, sizeof hash, key.key.data()) != 0)
    return Error("The update's signature doesn't match.");

  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines[2].rfind(kTrusted, 0) != 0) return Error("The update's signature isn't a minisign signature.");
  std::string_view comment = lines[2].substr(kTrusted.size());
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) return Error("The update's signature isn't a minisign signature.");
  // The global signature covers the 64 signature bytes followed by the trusted comment without its
  // "trusted comment: " prefix, so a changed comment fails this check.
  std::string signed_part(reinterpret_cast<const char*>(sig_bytes), 64);
  signed_part.append(comment);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_part.data()),
                                  signed_part.size(), key.key.data()) != 0)
    return Error("The update's signature doesn't match.");
  return {};
}

}  // namespace pelk::update
