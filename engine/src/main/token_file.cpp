#include "main/token_file.h"

#include <optional>

#include "base/random.h"
#include "base/text.h"
#include "base/text_file.h"
#include "main/data_folder.h"

namespace pelk {

namespace {

std::optional<std::string> read_token(const std::filesystem::path& file) {
  std::optional<std::string> text = read_text_file(file);
  if (!text) return std::nullopt;
  std::string token(trim(*text));
  if (token.size() < 32) return std::nullopt;
  return token;
}

}  // namespace

Result<std::string> load_or_make_token(const std::filesystem::path& data_dir) {
  auto file = data_dir / "token";
  // Whoever can write the token can sign in: it is the engine user's alone.
  if (auto st = keep_private(file, 0600, "token file"); !st) return st.error();
  if (auto token = read_token(file)) return *token;
  std::string token = random_token();
  if (auto st = write_private_file(file, token); !st) return st.error();
  return token;
}

}  // namespace pelk
