#include "base/text_file.h"

#include <fstream>
#include <sstream>

#include "base/text.h"

namespace pelk {

std::optional<std::string> read_text_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string s = buf.str();
  if (!valid_utf8(s)) return std::nullopt;
  return s;
}

}  // namespace pelk
