/*
 * Finds the engine's listening socket by walking /proc/<pid>/fd. Each socket descriptor is copied
 * into the shell through the pidfd, and the first copy listening at the port is kept.
 */
#include "shell/engine_listener.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace pelk {
namespace {

// True when `fd` is a socket listening at `port`.
bool listens_at(int fd, uint16_t port) {
  // SO_ACCEPTCONN rejects sockets that aren't listening. The bound port is then compared for IPv4
  // and IPv6 only.
  int listening = 0;
  socklen_t len = sizeof listening;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) return false;
  sockaddr_storage addr{};
  len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return false;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port) == port;
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port) == port;
  return false;
}

}  // namespace

// Entries whose link can't be read, that aren't sockets, whose names aren't whole decimal numbers,
// or whose copy is refused are skipped. A listing error ends the loop with -1.
int copy_engine_listener(EngineProcess& process, uint16_t port) {
  std::error_code ec;
  std::filesystem::path fds = "/proc/" + std::to_string(process.pid()) + "/fd";
  for (auto it = std::filesystem::directory_iterator(fds, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::error_code link_ec;
    auto target = std::filesystem::read_symlink(it->path(), link_ec);
    // In /proc a socket descriptor's link reads "socket:[inode]".
    if (link_ec || target.string().rfind("socket:", 0) != 0) continue;
    char* end = nullptr;
    std::string name = it->path().filename().string();
    long n = std::strtol(name.c_str(), &end, 10);
    if (end == name.c_str() || *end != '\0') continue;
    int copy = process.copy_fd(static_cast<int>(n));
    if (copy < 0) continue;
    // A copy that listens elsewhere is closed before trying the next entry, so only the returned
    // copy stays open.
    if (listens_at(copy, port)) return copy;
    ::close(copy);
  }
  return -1;
}

}  // namespace pelk
