// The host's secret files that only root can read, hidden from an agent
// that runs as root (without capabilities, but still their owner).
#pragma once

#include <string>
#include <vector>

namespace pelk {

/// Appends bwrap arguments that show the host's root-only secrets (password
/// hashes, sudo rules, ssh host keys, TLS private keys) as empty, when the
/// engine runs as root; nothing otherwise.
void hide_root_secrets(std::vector<std::string>& args);

}  // namespace pelk
