// Probing the local model servers (Ollama, LM Studio) on 127.0.0.1.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace pelk {

/// One local model server and how to ask it for its models.
struct LocalServer {
  std::string name;
  int port = 0;
  std::string path;      // request path
  std::string list_key;  // member of the answer holding the list
  std::string name_key;  // member of each element holding the model's name
};

/// Ollama, then LM Studio, at their usual ports.
std::vector<LocalServer> local_servers();

/// Asks the server at 127.0.0.1:`port` for `path` over HTTP/1.0 and returns
/// the model names it lists (at most 50, each cut to 60 characters), possibly
/// none; nothing when it cannot be reached or its answer is unusable.
/// Connecting takes at most 300 ms, reading at most 2 s (500 ms of silence ends it).
std::optional<std::vector<std::string>> probe_local_server(int port, const std::string& path,
                                                           const std::string& list_key,
                                                           const std::string& name_key);

}  // namespace pelk
