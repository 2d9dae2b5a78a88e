// What /proc tells a test about a running engine: its listening ports, its
// memory, its open descriptors. Header-only.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace pelk::test {

/// The TCP ports on which process `pid` listens, read from /proc.
inline std::set<uint16_t> listening_ports(pid_t pid) {
  std::set<std::string> inodes;
  std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = ::opendir(fd_dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      char link[256];
      ssize_t n = ::readlink((fd_dir + "/" + e->d_name).c_str(), link, sizeof link - 1);
      if (n <= 0) continue;
      std::string target(link, static_cast<size_t>(n));
      if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    }
    ::closedir(d);
  }
  std::set<uint16_t> ports;
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the column names
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    in >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (state != "0A" || !inodes.count(inode)) continue;  // 0A: listening
    ports.insert(static_cast<uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16)));
  }
  return ports;
}

/// The engine's agents' socket: its listening port other than the web server's; 0 when none shows.
inline uint16_t agents_port(pid_t pid, uint16_t http_port) {
  for (int i = 0; i < 200; ++i) {
    for (uint16_t p : listening_ports(pid))
      if (p != http_port) return p;
    ::usleep(20 * 1000);
  }
  return 0;
}

/// A figure in KiB from /proc/<pid>/status: "VmRSS" (resident memory now)
/// or "VmHWM" (its peak so far); -1 when it is not there.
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

/// The resident memory of a process in KiB.
inline long rss_kib(pid_t pid) { return status_kib(pid, "VmRSS"); }

/// The open descriptors of process `pid`.
inline int open_descriptors(pid_t pid) {
  int n = 0;
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

}  // namespace pelk::test
