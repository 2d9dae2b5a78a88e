// Times one sandboxed start of a program that does nothing (/bin/true) on an
// edit-lane plan, to its end. Beside it, in the same run: bare `bwrap true`,
// and the same plan started the older way (every name bound by path, no
// capability dropped, the kernel's files left as they are, no socket scope).
//
//   build/bin/sandbox_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/random.h"
#include "sessions/agent_command.h"
#include "workspaces/sandbox.h"

namespace fs = std::filesystem;
using namespace pelk;

namespace {

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

struct Spread {
  std::vector<double> ms;
  double median() {
    std::sort(ms.begin(), ms.end());
    return ms.empty() ? 0 : ms[ms.size() / 2];
  }
};

// Runs `o` to its end; the time it took, or -1 when it failed.
double timed(SpawnOptions o) {
  o.pipe_stdout = o.pipe_stderr = true;
  auto t0 = std::chrono::steady_clock::now();
  auto r = run_process(std::move(o), {}, 60000);
  double ms = ms_since(t0);
  if (!r || r->status.code != 0) {
    std::fprintf(stderr, "a start failed: %s\n", r ? r->err.c_str() : r.error().text.c_str());
    return -1;
  }
  return ms;
}

// The older command line of the same plan: names bound by path, nothing of
// the capability drop or the kernel files.
std::vector<std::string> older(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  bool kernel = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--ro-bind-fd") {
      out.insert(out.end(), {"--ro-bind", args[i + 2], args[i + 2]});
      i += 2;
    } else if (args[i] == "--cap-drop") {
      ++i;
    } else if (args[i] == "--proc") {
      out.insert(out.end(), {"--proc", args[++i]});
      kernel = true;
    } else if (args[i] == "--unshare-pid") {
      kernel = false;
      out.push_back(args[i]);
    } else if (!kernel) {
      out.push_back(args[i]);
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 40;
  if (!sandbox_ok()) {
    std::fprintf(stderr, "no sandbox here: %s\n", sandbox_why().c_str());
    return 1;
  }
  const fs::path tmp = fs::temp_directory_path() / ("pelk-sandbox-bench-" + random_token());
  SandboxPlan plan;
  plan.engine_word = "claude";
  plan.work = tmp / "work";
  plan.home = tmp / "home";
  plan.data_dir = tmp / "data";
  plan.private_home = plan.data_dir / "agents/m1/home";
  plan.read_only_files = {"/bin/true"};
  plan.env = {{"PATH", "/usr/bin:/bin"}};
  plan.writable = true;
  fs::create_directories(plan.work / ".git");
  fs::create_directories(plan.home);
  std::ofstream(plan.work / ".mcp.json") << "{}";

  Spread bare, before, after, build;
  for (int i = 0; i < rounds; ++i) {
    SpawnOptions ref;
    ref.argv = {"bwrap", "--ro-bind", "/", "/", "--", "/bin/true"};
    bare.ms.push_back(timed(ref));

    auto t0 = std::chrono::steady_clock::now();
    auto cmd = sandbox_command(plan);
    build.ms.push_back(ms_since(t0));
    if (!cmd) {
      std::fprintf(stderr, "no plan: %s\n", cmd.error().text.c_str());
      return 1;
    }
    SpawnOptions now;
    set_agent_command(now, SandboxLaunch{cmd->args, cmd->fds, "/bin/true", sandbox_env(plan, {})}, "/bin/true", {});
    after.ms.push_back(timed(now));

    SpawnOptions old;
    old.argv = {"bwrap"};
    for (auto& a : older(cmd->args)) old.argv.push_back(a);
    old.argv.push_back("/bin/true");
    old.env = now.env;
    before.ms.push_back(timed(old));
  }
  std::error_code ec;
  fs::remove_all(tmp, ec);
  std::printf("sandboxed start of /bin/true, median of %d (ms)\n", rounds);
  std::printf("  bare bwrap --ro-bind / / true (reference)  %7.2f\n", bare.median());
  std::printf("  the older command line                     %7.2f\n", before.median());
  std::printf("  as started now                             %7.2f\n", after.median());
  std::printf("  building the plan (sandbox_command)        %7.2f\n", build.median());
  std::printf("  the socket scope is %s\n", sandbox_scopes_sockets() ? "on" : "off (the kernel can't)");
  return 0;
}
