#include "main/engine_main.h"

#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/process.h"
#include "main/agent_client.h"
#include "main/data_folder.h"
#include "main/fatal_error.h"
#include "base/open_files.h"
#include "main/serve_engine.h"
#include "main/serve_options.h"
#include "main/stdin_watch.h"
#include "main/token_file.h"
#include "main/usage.h"
#include "db/db.h"
#include "workspaces/engine_path.h"
#include "workspaces/git.h"
#include "workspaces/git_settings.h"

namespace pelk {

namespace {

void write_text(FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

int fatal(const Error& e) {
  write_text(stderr, format_fatal_error(e));
  return 1;
}

// Takes the folders that lie in a stored mission off the engine's PATH,
// saying so on standard error.
Status keep_missions_off_engine_path(const std::filesystem::path& data) {
  const auto file = data / "pelk.db";
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return {};
  if (auto st = make_private_file(file); !st) return st;
  auto db = Db::open(file);
  if (!db) return db.error();
  auto islands = db->list_islands();
  if (!islands) return islands.error();
  std::vector<std::filesystem::path> missions;
  for (const auto& i : *islands) missions.emplace_back(i.path);
  for (const auto& folder : keep_missions_off_path(missions))
    write_text(stderr, "The engine leaves " + folder + " off its PATH: it lies in a mission, where members write.\n");
  return {};
}

int run_serve(const std::vector<std::string>& args) {
  // The board's texts ("state" replies, "tasks" events) run to megabytes and
  // are made on every worker thread. With a heap per thread each one keeps
  // its own freed copies; two heaps shared by all reuse them.
  mallopt(M_ARENA_MAX, 2);
  ServeOptions opts = read_serve_options(args);
  raise_open_file_limit();
  if (auto st = make_data_folder(opts.data); !st) return fatal(st.error());
  if (opts.ui) {
    if (auto st = check_ui_folder(*opts.ui, opts.data); !st) return fatal(st.error());
  }
  auto token = load_or_make_token(opts.data);
  if (!token) return fatal(token.error());
  opts.token = *token;
  // Before any program is looked up on PATH: no folder a member can write is
  // on it, and git is found once.
  if (auto st = keep_missions_off_engine_path(opts.data); !st) return fatal(st.error());
  find_git_program();
  // Before any git run: what a member can write never steers the engine's git.
  if (auto st = use_own_git_settings(opts.data); !st) return fatal(st.error());
  auto exe = own_program_path();
  if (!exe) return fatal(exe.error());
  opts.exe = *exe;
  // Without the lifeline nothing ever sends: the signal never fires.
  opts.shutdown = std::make_shared<ShutdownSignal>();
  if (opts.exit_with_stdin) std::thread(stdin_watch, opts.shutdown).detach();
  Status st = serve_engine(opts);
  if (!st) return fatal(st.error());
  return 0;
}

}  // namespace

int engine_main(const std::vector<std::string>& args) {
  // A peer that goes away must fail a write, not end the engine.
  std::signal(SIGPIPE, SIG_IGN);
  // A word that is exactly -h or --help, anywhere (a radio command's words
  // and an option's value among them), asks for the usage and nothing else.
  for (const auto& a : args) {
    if (a == "-h" || a == "--help") {
      write_text(stdout, usage_text());
      return 0;
    }
  }
  const std::string first = args.empty() ? "" : args[0];
  if (first == "todo" || first == "crew" || first == "order" || first == "squad" || first == "bottle") {
    return radio_client(args);
  }
  if (first == "hook") return hook_client();
  if (first == "serve") return run_serve(args);
  write_text(stderr, usage_text());
  return 2;
}

}  // namespace pelk
