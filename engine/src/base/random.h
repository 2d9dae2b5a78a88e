// Tokens and ids from the operating system's random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pelk {

/// Fills `out` with `n` random bytes (getrandom); aborts with "os random" on failure.
void random_bytes(uint8_t* out, size_t n);

/// Appends the two lowercase hexadecimal digits of each byte to `out`.
void hex_bytes(const uint8_t* bytes, size_t n, std::string& out);

/// 32 lowercase hexadecimal characters from 16 random bytes.
std::string random_token();

/// Compares two texts in time that depends only on their lengths.
bool constant_time_equal(const std::string& a, const std::string& b);

}  // namespace pelk
