// The web server's limits on what a client may send and how long it may take.
#pragma once

#include <chrono>
#include <cstddef>

namespace pelk {

/// A request head, and the trailers of a chunked body with it, fit in this;
/// the connection's read buffer never holds more.
constexpr size_t kHeadLimit = 32u << 10;
/// The largest command body that is read (32 MiB).
constexpr size_t kApiBodyLimit = 32u << 20;
/// The read buffer never shrinks below this while a body streams through it.
constexpr size_t kMinReadStep = 4u << 10;
/// The first request head must arrive within this of the accept.
constexpr auto kHeadDeadline = std::chrono::seconds(10);
/// Each further head on a kept-alive connection must arrive within this of the reply before it.
constexpr auto kIdleLimit = std::chrono::seconds(30);
/// A reply of which the client takes no byte for this long is given up and
/// its connection closed; a client that reads, however slowly, is served.
constexpr auto kWriteStall = std::chrono::seconds(5);
/// The kernel's send buffer of a web connection (the kernel doubles it).
constexpr size_t kSendBuffer = 128u << 10;
/// A file is sent in pieces of this size, each read from the file as it goes out.
constexpr size_t kFilePiece = 64u << 10;
/// A connection closed with input unread drops what still comes for this long, up to kLingerBytes.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 64u << 20;

}  // namespace pelk
