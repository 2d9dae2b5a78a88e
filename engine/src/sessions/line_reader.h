// Reading a pipe line by line on the asynchronous run time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <optional>
#include <string>

namespace pelk {

/// Splits what a descriptor yields into lines. A line ends at a line feed, a
/// carriage return before it is removed, and the last line may lack the line
/// feed. A line longer than kMaxLine is read to its end and dropped.
class LineReader {
 public:
  static constexpr size_t kMaxLine = 64u << 20;

  explicit LineReader(boost::asio::posix::stream_descriptor& fd) : fd_(fd) {}

  /// The next line; none at the end of the input or on a read error.
  boost::asio::awaitable<std::optional<std::string>> next();

 private:
  boost::asio::posix::stream_descriptor& fd_;
  std::string buf_;
  size_t scanned_ = 0;
  bool overlong_ = false;
  bool eof_ = false;
};

}  // namespace pelk
