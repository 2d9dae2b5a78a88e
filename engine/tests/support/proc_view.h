// What /proc tells about a running process: its memory, its descriptors and
// its TCP sockets. Header-only.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "wait_until.h"

namespace pelk::test {

/// A figure in KiB from /proc/<pid>/status: "VmRSS" (resident memory now)
/// or "VmHWM" (its peak so far); -1 when it cannot be read.
inline long status_kib(pid_t pid, const std::string& field = "VmRSS") {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == field + ":") {
      in >> value;
      return value;
    }
    in.ignore(1 << 20, '\n');
  }
  return -1;
}

/// The resident memory of process `pid` in KiB; -1 when it cannot be read.
inline long rss_kib(pid_t pid) { return status_kib(pid, "VmRSS"); }

/// The targets of the open descriptors of process `pid` ("socket:[123]", paths...).
inline std::vector<std::string> descriptor_targets(pid_t pid) {
  std::vector<std::string> targets;
  std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = ::opendir(fd_dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char link[256];
      ssize_t n = ::readlink((fd_dir + "/" + e->d_name).c_str(), link, sizeof link - 1);
      targets.emplace_back(link, static_cast<size_t>(n > 0 ? n : 0));
    }
    ::closedir(d);
  }
  return targets;
}

/// Whether process `pid` has ended (a zombie waiting for its reaper counts as ended).
inline bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && line.substr(close + 2, 1) == "Z";
}

/// The number of open descriptors of process `pid`.
inline int open_descriptors(pid_t pid) { return static_cast<int>(descriptor_targets(pid).size()); }

/// One IPv4 TCP socket of the machine, from /proc/net/tcp.
struct TcpSocket {
  uint16_t local_port = 0;
  uint16_t remote_port = 0;
  bool listening = false;
  std::string inode;
  uint64_t queued = 0;  // bytes in its send and receive queues
};

/// The IPv4 TCP sockets that process `pid` holds open.
inline std::vector<TcpSocket> tcp_sockets_of(pid_t pid) {
  std::set<std::string> inodes;
  for (const std::string& t : descriptor_targets(pid))
    if (t.rfind("socket:[", 0) == 0) inodes.insert(t.substr(8, t.size() - 9));
  std::vector<TcpSocket> out;
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the column names
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    in >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    // A socket that moves while the table is read can be listed twice.
    if (!inodes.erase(inode)) continue;
    auto port_of = [](const std::string& a) {
      return static_cast<uint16_t>(std::stoul(a.substr(a.find(':') + 1), nullptr, 16));
    };
    size_t colon = queues.find(':');
    uint64_t queued = std::stoull(queues.substr(0, colon), nullptr, 16) + std::stoull(queues.substr(colon + 1), nullptr, 16);
    out.push_back({port_of(local), port_of(remote), state == "0A", inode, queued});  // 0A: listening
  }
  return out;
}

/// The TCP ports on which process `pid` listens.
inline std::set<uint16_t> listening_ports(pid_t pid) {
  std::set<uint16_t> ports;
  for (const TcpSocket& s : tcp_sockets_of(pid))
    if (s.listening) ports.insert(s.local_port);
  return ports;
}

/// The connections that process `pid` holds open on its own port `port`.
inline int connections_on(pid_t pid, uint16_t port) {
  int n = 0;
  for (const TcpSocket& s : tcp_sockets_of(pid)) n += !s.listening && s.local_port == port;
  return n;
}

/// Bytes still on their way in the connections that process `pid` holds to or
/// on `port`: 0 once the side on `port` has read all that the other sent.
inline uint64_t queued_on(pid_t pid, uint16_t port) {
  uint64_t n = 0;
  for (const TcpSocket& s : tcp_sockets_of(pid))
    if (!s.listening && (s.local_port == port || s.remote_port == port)) n += s.queued;
  return n;
}

/// The engine's agents' socket: its listening port other than the web server's.
inline uint16_t agents_port(pid_t pid, uint16_t http_port) {
  uint16_t found = 0;
  wait_until([&] {
    for (uint16_t p : listening_ports(pid))
      if (p != http_port) found = p;
    return found != 0;
  }, kEventWaitMs, 20);
  return found;
}

}  // namespace pelk::test
