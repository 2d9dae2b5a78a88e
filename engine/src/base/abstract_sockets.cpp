#include "base/abstract_sockets.h"

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace pelk {
namespace {

// The kernel's Landlock interface from version 6 on, which older headers lack.
constexpr unsigned kCreateRulesetVersion = 1U << 0;
constexpr uint64_t kScopeAbstractUnixSocket = 1ULL << 0;
constexpr long kScopeAbi = 6;

struct RulesetAttr {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;
  uint64_t scoped;
};

long landlock_abi() {
#ifdef SYS_landlock_create_ruleset
  long v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
  return v < 0 ? 0 : v;
#else
  return 0;
#endif
}

}  // namespace

bool abstract_socket_scope_ok() {
  static const bool ok = landlock_abi() >= kScopeAbi;
  return ok;
}

int scope_abstract_sockets() {
#if defined(SYS_landlock_create_ruleset) && defined(SYS_landlock_restrict_self)
  RulesetAttr attr = {0, 0, kScopeAbstractUnixSocket};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  long fd = ::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0);
  if (fd < 0) return errno;
  long r = ::syscall(SYS_landlock_restrict_self, fd, 0);
  int e = r < 0 ? errno : 0;
  ::close(static_cast<int>(fd));
  return e;
#else
  return ENOSYS;
#endif
}

}  // namespace pelk
