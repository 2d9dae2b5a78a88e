/*
 * Draws bytes from getrandom and turns them into hex tokens, and compares texts without stopping
 * at the first difference.
 */
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace pelk {

void random_bytes(uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    // getrandom may fill fewer bytes than asked or be interrupted, so the loop repeats until all n
    // are filled.
    ssize_t r = getrandom(out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::fputs("os random\n", stderr);
      std::abort();
    }
    got += static_cast<size_t>(r);
  }
}

void hex_bytes(const uint8_t* bytes, size_t n, std::string& out) {
  static const char digits[] = "0123456789abcdef";
  out.reserve(out.size() + 2 * n);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
}

std::string random_token() {
  uint8_t b[16];
  random_bytes(b, sizeof b);
  std::string s;
  hex_bytes(b, sizeof b, s);
  return s;
}

bool constant_time_equal(const std::string& a, const std::string& b) {
  size_t n = a.size() > b.size() ? a.size() : b.size();
  // Unequal lengths start diff at 1, and the shorter text is padded with zeros, so the loop always
  // runs to the longer length.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= x ^ y;
  }
  return diff == 0;
}

}  // namespace pelk
