// A real temporary mission folder for the lanes tests: links that leave it,
// files that steer the crew, and an engine data folder beside it.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace pelk::testing {

namespace fs = std::filesystem;

//   root/m             the working folder
//        src/main.c, README.md, .git/config, .claude/settings.json,
//        .mcp.json, docs/.mcp.json, data/pelk.db (a data folder inside it)
//        link_out   -> ../outside          (folder outside)
//        link_secret -> ../outside/secret.txt
//        "sec ret"  -> ../outside/secret.txt
//        a;b        -> ../outside/secret.txt
//        dangling   -> ../outside/new.txt  (does not exist yet)
//        hop        -> dangling            (a link to the dangling link)
//        loop       -> loop
//        inner      -> src                 (stays inside)
//   root/m2/x          a neighbour whose name begins like the folder's
//   root/outside/secret.txt
//   root/data/pelk.db, root/data/token   the engine's data folder
class LaneFolder {
 public:
  LaneFolder() {
    std::string tmpl = (fs::temp_directory_path() / "lanes-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    root = fs::canonical(tmpl);
    m = root / "m";
    data = root / "data";
    outside = root / "outside";
    for (const char* d : {"m/src", "m/.git", "m/.claude", "m/docs", "m/data", "m2", "outside",
                          "data"}) {
      fs::create_directories(root / d);
    }
    for (const char* f : {"m/src/main.c", "m/README.md", "m/.git/config", "m/.claude/settings.json",
                          "m/.mcp.json", "m/docs/.mcp.json", "m/data/pelk.db", "m2/x",
                          "outside/secret.txt", "data/pelk.db", "data/token"}) {
      std::ofstream(root / f) << "x\n";
    }
    fs::create_directory_symlink("../outside", m / "link_out");
    fs::create_symlink("../outside/secret.txt", m / "link_secret");
    fs::create_symlink("../outside/secret.txt", m / "sec ret");
    fs::create_symlink("../outside/secret.txt", m / "a;b");
    fs::create_symlink("../outside/new.txt", m / "dangling");
    fs::create_symlink("dangling", m / "hop");
    fs::create_symlink("loop", m / "loop");
    fs::create_directory_symlink("src", m / "inner");
  }
  ~LaneFolder() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  LaneFolder(const LaneFolder&) = delete;
  LaneFolder& operator=(const LaneFolder&) = delete;

  /// Replaces "{root}", "{m}", "{data}" in a text with the real paths.
  std::string fill(std::string s) const {
    for (auto [key, value] : {std::pair<std::string, std::string>{"{root}", root.string()},
                              {"{m}", m.string()},
                              {"{data}", data.string()}}) {
      for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), value);
    }
    return s;
  }

  fs::path root, m, data, outside;
};

}  // namespace pelk::testing
