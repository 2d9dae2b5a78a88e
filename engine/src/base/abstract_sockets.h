// Keeping a process away from the abstract Unix sockets of the programs
// around it (an X server, a session bus), with a Landlock scope. Sockets its
// own descendants open stay reachable to them, and so does the network.
#pragma once

namespace pelk {

/// True when this kernel can scope a process away from abstract Unix sockets
/// made outside it. Computed once.
bool abstract_socket_scope_ok();

/// Scopes the calling process (and all it starts) away from abstract Unix
/// sockets made outside it; sets no_new_privs first, as the kernel requires.
/// Async-signal-safe, for a child between fork and exec. Gives 0, or an errno.
int scope_abstract_sockets();

}  // namespace pelk
