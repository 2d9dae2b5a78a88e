#include "main/token_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

Status write_token(const std::filesystem::path& file, const std::string& token) {
  auto tmp = file;
  tmp += ".tmp-" + random_token();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Error(std::strerror(errno));
  size_t done = 0;
  while (done < token.size()) {
    ssize_t n = ::write(fd, token.data() + done, token.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Error(std::strerror(err));
    }
    done += static_cast<size_t>(n);
  }
  int err = ::fsync(fd) == 0 ? 0 : errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return Error(std::strerror(err));
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Error(std::strerror(err));
  }
  return {};
}

}  // namespace

Result<std::string> load_or_make_token(const std::filesystem::path& data_dir) {
  auto file = data_dir / "token";
  // Whoever can write the token can sign in: it is the engine user's alone.
  if (auto st = keep_private(file, 0600, "token file"); !st) return st.error();
  if (auto token = read_token(file)) return *token;
  std::string token = random_token();
  if (auto st = write_token(file, token); !st) return st.error();
  return token;
}

}  // namespace pelk
