/*
 * Lexical, component-wise containment test, and canonicalization that falls back to the given path
 * on any error.
 */
#include "workspaces/paths.h"

#include <system_error>

namespace pelk {
namespace fs = std::filesystem;

bool path_within(const fs::path& outer, const fs::path& inner) {
  auto o = outer.begin(), i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    // An outer "a/b/" ends in an empty component; stopping there lets inner "a/b" match.
    if (o->empty() && std::next(o) == outer.end()) break;  // trailing separator
    if (i == inner.end() || *o != *i) return false;
  }
  return true;
}

fs::path canon_or_as_is(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

}  // namespace pelk
