/*
 * Buffers reads from the descriptor and hands out one line per call to next. The partial data, the
 * overlong flag and the end-of-input flag are kept between calls.
 */
#include "sessions/line_reader.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pelk {

namespace asio = boost::asio;

asio::awaitable<std::optional<std::string>> LineReader::next() {
  for (;;) {
    size_t nl = buf_.find('\n', scanned_);
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      scanned_ = 0;
      // The rest of a dropped overlong line ends at this line feed, so it is discarded too.
      if (overlong_) {
        overlong_ = false;
        continue;
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      co_return line;
    }
    // The next search starts where this one stopped, not at the start of the buffer.
    scanned_ = buf_.size();
    if (buf_.size() > kMaxLine) {
      // Keep reading the line, but not keeping it.
      overlong_ = true;
      buf_.clear();
      scanned_ = 0;
    }
    if (eof_) {
      if (buf_.empty() || overlong_) co_return std::nullopt;
      std::string line = std::move(buf_);
      buf_.clear();
      scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      co_return line;
    }
    char chunk[8192];
    boost::system::error_code ec;
    size_t n = co_await fd_.async_read_some(asio::buffer(chunk),
                                            asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) buf_.append(chunk, n);
    if (ec) {
      // A read error other than end of input ends the input at once and drops any unterminated
      // tail still buffered.
      if (ec != asio::error::eof) co_return std::nullopt;
      eof_ = true;
    }
  }
}

}  // namespace pelk
