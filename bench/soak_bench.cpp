// A soak of the done road through stops and kills, against a real `pelk serve`
// with fake Claude Code members on a real repository. Members close todos
// through the radio, each todo's work written in their worktrees, while the
// engine is stopped (its standard input ended, or SIGTERM) or killed (SIGKILL
// of the engine, or of its whole group) every half minute or so, most often
// while a merge into the main checkout runs or, every other end, while a
// member's close commits in its copy: the mission's checkout passes a file in the middle of each merge
// through a slow filter, as large-file storage does, so merges take long
// enough to be cut. After each end the engine starts again on the same data
// and the commander sends back what the stop put in wait.
//
//   build/bin/soak_bench [minutes] [members] [--keep]      (default 20 8)
//
// The sandbox is off: the fake members record their starts outside their
// trees, which the sandbox walls off (cli_road_bench runs the real CLI in it).
//
// It prints each end (its kind, whether a merge ran, how long the stop took,
// and whether the main checkout was clean once no git of the engine ran),
// the engine's resident memory, and at the end: the todos closed, lost
// (not on main), reported to the leader once, twice or never, "Not merged"
// reports, and the main checkout's state (clean, no lock file of git's, no
// merge under way). Beside it, the same repository's merge made by hand with
// plain git, for the time one merge takes with the slow filter.
// Exits 0 when nothing was lost, the checkout is clean and every stop ended
// within 3 s; 1 otherwise.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "bench_api.h"
#include "bench_repo.h"
#include "support/agent_exchange.h"
#include "support/engine.h"
#include "support/http_client.h"
#include "support/proc_view.h"

namespace {

using namespace pelk;
using namespace pelk::test;
using namespace pelk::bench;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Files each todo writes before and after its slow file, in path order.
constexpr int kFilesPerSide = 40;
// The slow filter's two sides.
constexpr const char* kSlowClean = "sh -c 'sleep 0.1; cat'";
constexpr const char* kSlowSmudge = "sh -c 'sleep 1.5; cat'";
// What a stop may take: the desktop's grace before it kills the engine.
constexpr double kStopGraceS = 3.0;

// "f<k>.txt", built by appending (GCC 12 warns wrongly on "f" + to_string).
std::string file_name(int k) {
  std::string s = "f";
  s += std::to_string(k);
  s += ".txt";
  return s;
}

double secs_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Runs git in `dir`; its trimmed standard output, or none when it failed.
std::optional<std::string> git_out(const fs::path& dir, std::vector<std::string> args) {
  SpawnOptions o;
  o.argv = {"git", "-C", dir.string()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.pipe_stdout = o.pipe_stderr = true;
  auto r = run_process(o);
  if (!r || r->status.code != 0) return std::nullopt;
  std::string out = r->out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// A file of /proc read plainly: a process that ends meanwhile fails the read
// (ESRCH), which a stream would throw on. Empty when it can't be read.
std::string proc_file(pid_t pid, const char* name) {
  std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// One field of /proc/<pid>/stat after the name: 0 is the state, 1 the parent.
long stat_field(pid_t pid, int field) {
  std::string s = proc_file(pid, "stat");
  auto close = s.rfind(')');
  if (close == std::string::npos || close + 2 > s.size()) return -1;
  std::istringstream f(s.substr(close + 2));
  std::string v;
  for (int i = 0; i <= field && f >> v; ++i) {
  }
  try {
    return std::stol(v);
  } catch (...) {
    return -1;
  }
}

std::string cmdline(pid_t pid) {
  std::string s = proc_file(pid, "cmdline");
  for (char& c : s)
    if (c == '\0') c = ' ';
  return s;
}

// The processes whose command line holds `needle`.
std::vector<pid_t> processes_with(const std::string& needle) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    pid_t pid = static_cast<pid_t>(std::stol(e->d_name));
    if (pid != ::getpid() && cmdline(pid).find(needle) != std::string::npos) out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

// True while the engine `engine` runs a merge of a member's branch into the
// main checkout `top`.
bool merge_running(pid_t engine, const fs::path& top) {
  for (pid_t p : processes_with(top.string()))
    if (stat_field(p, 1) == engine) {
      std::string c = cmdline(p);
      if (c.find(" merge ") != std::string::npos && c.find("--no-ff") != std::string::npos &&
          c.find("worktrees") == std::string::npos)
        return true;
    }
  return false;
}

// True while the engine `engine` commits a member's work in its copy (the
// add or the commit of a close), which holds the copy's index lock.
bool commit_running(pid_t engine, const fs::path& top) {
  for (pid_t p : processes_with((top / ".pelk" / "worktrees").string()))
    if (stat_field(p, 1) == engine) {
      std::string c = cmdline(p);
      if (c.find(" add -A ") != std::string::npos || c.find(" commit -q ") != std::string::npos) return true;
    }
  return false;
}

struct Start {
  std::string token;
  fs::path tree;
  uint16_t agent_port = 0;
};

// The last start of each member as the fake Claude Code recorded it.
std::map<std::string, Start> last_starts(const fs::path& record) {
  std::map<std::string, Start> out;
  std::ifstream in(record / "calls.jsonl");
  for (std::string line; std::getline(in, line);) {
    auto j = parse_json(line);
    if (!j || !(*j)["env"].contains("PELK_AGENT")) continue;
    Start s;
    s.token = (*j)["env"]["PELK_TOKEN"];
    s.tree = (*j)["cwd"].get<std::string>();
    std::string sock = (*j)["env"]["PELK_SOCK"];
    s.agent_port = static_cast<uint16_t>(std::stoi(sock.substr(sock.rfind(':') + 1)));
    out[(*j)["env"]["PELK_AGENT"]] = s;
  }
  return out;
}

// POST /api/<command> signed in; the reply's JSON, null when it failed.
Json call(uint16_t port, const std::string& token, const std::string& cmd, const Json& args) {
  auto r = post(port, token, cmd, args);
  if (r.status != 200) return nullptr;
  return Json::parse(r.body, nullptr, false);
}

// The engine of one run: started on the shared data folder, ended by the
// soak's disruptions.
struct Run {
  std::unique_ptr<Engine> engine;
  uint16_t port = 0;
  std::string token;
};

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  double minutes = 20;
  int count = 8;
  bool keep = false;
  std::vector<std::string> plain;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--keep") keep = true;
    else plain.push_back(a);
  }
  if (!plain.empty()) minutes = std::atof(plain[0].c_str());
  if (plain.size() > 1) count = std::atoi(plain[1].c_str());

  std::string tmpl = (fs::temp_directory_path() / "pelk-soak-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 2;
  const fs::path root = tmpl;
  fs::path cfg = root / "gitconfig";
  write(cfg, "");
  setenv("GIT_CONFIG_GLOBAL", cfg.c_str(), 1);
  setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  fs::path project = root / "project";
  if (!make_repo(project, 2000)) return 2;
  // The slow file of each todo goes through this filter both ways.
  // The checkout's side is slower than a stop's grace for git steps (1 s).
  git(project, {"config", "filter.slow.clean", kSlowClean});
  git(project, {"config", "filter.slow.smudge", kSlowSmudge});
  git(project, {"config", "filter.slow.required", "true"});
  git(project, {"config", "gc.auto", "0"});
  write(project / ".gitattributes", "m/** filter=slow\n");
  write(project / "m" / "seed.txt", "seed\n");
  if (!git(project, {"add", "-A"}) || !git(project, {"commit", "-q", "-m", "slow files"})) return 2;

  // The same merge by hand, for scale: one todo's files on a branch.
  double by_hand_s = 0;
  {
    fs::path copy = root / "by-hand";
    if (!git(root, {"clone", "-q", project.string(), copy.string()})) return 2;
    git(copy, {"config", "filter.slow.clean", kSlowClean});
    git(copy, {"config", "filter.slow.smudge", kSlowSmudge});
    git(copy, {"checkout", "-q", "-b", "side"});
    for (int k = 0; k < kFilesPerSide; ++k) {
      write(copy / "a" / "t0" / file_name(k), "x\n");
      write(copy / "z" / "t0" / file_name(k), "x\n");
    }
    write(copy / "m" / "t0.txt", "x\n");
    git(copy, {"add", "-A"});
    git(copy, {"commit", "-q", "-m", "side"});
    git(copy, {"checkout", "-q", "main"});
    auto t0 = Clock::now();
    git(copy, {"merge", "-q", "--no-ff", "-m", "by hand", "side"});
    by_hand_s = secs_since(t0);
  }

  fs::path record = root / "claude";  // no script: each start answers each line with a turn
  fs::create_directories(record);
  fs::path data = root / "data";
  const char* path = getenv("PATH");
  std::string fake = (fs::path(PELK_TEST_DATA_DIR).parent_path() / "fake_claude").string();
  EnvChanges env = {{"PATH", fake + ":" + (path ? path : "")}, {"FAKE_CLAUDE_DIR", record.string()}};

  Run run;
  auto start_engine = [&]() -> bool {
    run.engine = std::make_unique<Engine>(
        std::vector<std::string>{"--port", "0", "--data", data.string(), "--exit-with-stdin"}, env);
    if (!run.engine->wait_up(60000)) return false;
    run.port = run.engine->port();
    run.token = run.engine->token();
    return true;
  };
  if (!start_engine()) {
    std::fprintf(stderr, "the engine didn't come up\n");
    return 2;
  }
  auto api = [&](const std::string& cmd, const Json& args) { return call(run.port, run.token, cmd, args); };
  api("settings.set", {{"key", "sandbox"}, {"value", "off"}});
  Json island = api("island.add", {{"name", "Soak"}, {"path", project.string()}});
  if (island.is_null()) return 2;
  std::string island_id = island["id"];
  Json leader = api("crew.hire", {{"name", "Lead"}, {"engine", "claude"}, {"island_id", island_id},
                                  {"lane", "WRITE"}, {"role", "Captain"}});
  std::vector<std::string> crew;
  for (int i = 0; i < count; ++i) {
    Json m = api("crew.hire", {{"name", "Hand" + std::to_string(i)}, {"engine", "claude"}, {"island_id", island_id},
                               {"lane", "WRITE"}});
    if (m.is_null()) return 2;
    crew.push_back(m["id"]);
  }
  const std::set<std::string> hands(crew.begin(), crew.end());

  std::mutex mu;                    // guards what follows
  std::set<int64_t> closed;         // todos a member's "todo done" was answered ok
  std::map<int64_t, int> attempts;  // "todo done" sent per todo
  std::atomic<bool> stopping{false}, down{false};
  std::atomic<long> max_rss{0};
  std::vector<std::string> faults;
  auto fault = [&](const std::string& f) {
    std::lock_guard<std::mutex> g(mu);
    faults.push_back(f);
    std::printf("FAULT: %s\n", f.c_str());
  };

  // The board as "state" gives it.
  auto board = [&]() -> Json {
    Json s = api("state", Json::object());
    return s.is_object() ? s["tasks"] : Json();
  };

  // Each member closes the todo it holds: its files written in its tree,
  // then "todo done" over the radio as its agent would.
  auto worker = [&](const std::string& id) {
    while (!stopping) {
      if (down) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      Json tasks = board();
      std::optional<int64_t> mine;
      if (tasks.is_array())
        for (auto& t : tasks)
          if (t.value("col", "") == "doing" && t["crew_id"].is_string() && t["crew_id"] == id) mine = t["id"].get<int64_t>();
      auto starts = last_starts(record);
      // A hand started in the main checkout (no copy of its own) is a fault
      // of the engine's, counted at the end; its work goes nowhere.
      if (starts.count(id) && starts[id].tree == project) starts.erase(id);
      if (!mine || !starts.count(id)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        continue;
      }
      const Start& s = starts[id];
      const std::string tag = "t" + std::to_string(*mine);
      for (int k = 0; k < kFilesPerSide; ++k) {
        write(s.tree / "a" / tag / file_name(k), tag + " " + std::to_string(k) + "\n");
        write(s.tree / "z" / tag / file_name(k), tag + " " + std::to_string(k) + "\n");
      }
      write(s.tree / "m" / (tag + ".txt"), tag + "\n");
      Json words = Json::array({"todo", "done", std::to_string(*mine), "--proof",
                                "cat m/" + tag + ".txt prints " + tag});
      std::string line =
          dump_json(Json{{"op", "cli"}, {"agent", id}, {"token", s.token}, {"args", words}}) + "\n";
      {
        std::lock_guard<std::mutex> g(mu);
        ++attempts[*mine];
      }
      std::string reply = agent_exchange(s.agent_port, line, 600000);
      if (reply.find("\"ok\":true") != std::string::npos) {
        std::lock_guard<std::mutex> g(mu);
        closed.insert(*mine);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
    }
  };

  // The commander keeps a todo for each member on the board and sends back
  // what a stop put in wait.
  int64_t added = 0;
  auto commander_round = [&](bool add) {
    Json tasks = board();
    if (!tasks.is_array()) return;
    int open = 0;
    for (auto& t : tasks) {
      std::string col = t.value("col", "");
      if (col == "wait") api("task.move", {{"id", t["id"]}, {"col", "doing"}});
      if (col == "doing" || col == "wait") ++open;
    }
    for (; add && open < count; ++open) {
      Json r = api("task.add", {{"title", "Soak job " + std::to_string(++added)}, {"island_id", island_id}});
      if (r.is_object()) api("task.move", {{"id", r["id"]}, {"col", "doing"}});
    }
  };

  std::vector<std::thread> workers;
  for (auto& id : crew) workers.emplace_back(worker, id);

  std::mt19937 rng(static_cast<unsigned>(::getpid()));
  // A kill of the whole group ends the engine's git with it, as a logout does.
  const char* kinds[] = {"stdin", "SIGTERM", "SIGKILL", "group"};
  int ends = 0, mid_merge = 0, mid_commit = 0, dirty_after = 0;
  double worst_stop = 0;
  auto t_start = Clock::now();
  auto next_end = Clock::now() + std::chrono::seconds(20 + rng() % 25);
  while (secs_since(t_start) < minutes * 60) {
    commander_round(true);
    max_rss = std::max<long>(max_rss, rss_kib(run.engine->pid()));
    if (Clock::now() < next_end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      continue;
    }
    // An end, once a merge into the main checkout runs, or every other end a
    // commit in a member's copy (or after 15 s of none).
    const bool at_commit = ends % 2 == 1;
    auto wait_t0 = Clock::now();
    bool merging = false;
    while (secs_since(wait_t0) < 15 &&
           !(merging = at_commit ? commit_running(run.engine->pid(), project)
                                 : merge_running(run.engine->pid(), project)))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (merging) std::this_thread::sleep_for(std::chrono::milliseconds(rng() % (at_commit ? 50 : 250)));
    // Each kind of end lands once on a merge and once on a commit.
    const char* kind = kinds[(ends / 2) % 4];
    ++ends;
    mid_merge += merging && !at_commit;
    mid_commit += merging && at_commit;
    down = true;
    pid_t old = run.engine->pid();
    auto t0 = Clock::now();
    const bool killed = kind == std::string("SIGKILL") || kind == std::string("group");
    if (kind == std::string("stdin")) run.engine->close_stdin();
    else if (kind == std::string("group")) ::kill(-run.engine->pid(), SIGKILL);
    else run.engine->signal(kind == std::string("SIGTERM") ? SIGTERM : SIGKILL);
    auto code = run.engine->wait_exit(30000);
    double took = secs_since(t0);
    if (!killed) worst_stop = std::max(worst_stop, took);
    if (!code) fault(std::string("the engine didn't end after ") + kind);
    if (!killed && took > kStopGraceS)
      fault("a stop by " + std::string(kind) + " took " + std::to_string(took) + " s");
    // Once no git of the old engine runs: the checkout as the end left it.
    for (int i = 0; i < 300; ++i) {
      bool left = false;
      for (pid_t p : processes_with(project.string()))
        if (cmdline(p).rfind("git", 0) == 0 && stat_field(p, 1) != ::getpid()) left = true;
      if (!left) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    auto status = git_out(project, {"status", "--porcelain", "--untracked-files=all"});
    bool clean = status && status->empty();
    dirty_after += !clean;
    const char* during = !merging ? (at_commit ? "no commit," : "no merge, ") : (at_commit ? "mid-commit," : "mid-merge,");
    std::printf("[%6.0f s] end %d by %-7s %-11s stop %.2f s, checkout %s, engine RSS max %ld KiB\n",
                secs_since(t_start), ends, kind, during, took, clean ? "clean" : "NOT CLEAN", max_rss.load());
    if (!clean && status) std::printf("           %s\n", status->substr(0, 300).c_str());
    (void)old;
    if (!start_engine()) {
      fault("the engine didn't start again");
      break;
    }
    down = false;
    next_end = Clock::now() + std::chrono::seconds(20 + rng() % 25);
  }

  // The end: no more todos; every one on the board is closed and merged.
  std::printf("[%6.0f s] winding down\n", secs_since(t_start));
  auto wind_t0 = Clock::now();
  size_t left = 1;
  while (secs_since(wind_t0) < 300) {
    commander_round(false);
    Json tasks = board();
    left = 0;
    if (tasks.is_array())
      for (auto& t : tasks)
        if (t.value("col", "") != "done") ++left;
    if (left == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  stopping = true;
  for (auto& t : workers) t.join();
  // The owed merges and reports go out: an idle second after the last.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  Json tasks = board();
  run.engine->close_stdin();
  run.engine->wait_exit(30000);

  int lost = 0, done = 0;
  std::vector<int64_t> ids;
  if (tasks.is_array())
    for (auto& t : tasks) {
      int64_t id = t["id"];
      ids.push_back(id);
      if (t.value("col", "") != "done") {
        ++lost;
        fault("#" + std::to_string(id) + " is still in " + t.value("col", "?"));
        continue;
      }
      ++done;
      std::string tag = "t" + std::to_string(id);
      if (!git_out(project, {"cat-file", "-e", "HEAD:m/" + tag + ".txt"}) ||
          !git_out(project, {"cat-file", "-e", "HEAD:a/" + tag + "/f0.txt"}) ||
          !git_out(project, {"cat-file", "-e", "HEAD:z/" + tag + "/" + file_name(kFilesPerSide - 1)})) {
        ++lost;
        fault("#" + std::to_string(id) + " is done but its work isn't on main");
      }
    }
  // Every start of a hand was in its own copy, never in the main checkout.
  {
    std::ifstream in(record / "calls.jsonl");
    int in_main = 0;
    for (std::string line; std::getline(in, line);) {
      auto j = parse_json(line);
      if (j && (*j)["env"].contains("PELK_AGENT") && hands.count((*j)["env"]["PELK_AGENT"]) &&
          fs::path((*j)["cwd"].get<std::string>()) == project)
        ++in_main;
    }
    if (in_main) fault(std::to_string(in_main) + " starts of a hand were in the main checkout");
  }
  // The leader's reports, as its program read them.
  std::map<int64_t, int> reports;
  int not_merged = 0, commanders_own = 0;
  {
    std::ifstream in(record / "stdin.jsonl");
    for (std::string line; std::getline(in, line);) {
      if (line.find("[Report from") == std::string::npos) continue;
      if (line.find("Not merged") != std::string::npos) ++not_merged;
      if (line.find("of the commander's own") != std::string::npos) ++commanders_own;
      auto hash = line.find("] #");
      if (hash != std::string::npos) ++reports[std::atoll(line.c_str() + hash + 3)];
    }
  }
  int once = 0, twice = 0, never = 0;
  for (int64_t id : ids) {
    int n = reports.count(id) ? reports[id] : 0;
    once += n == 1;
    twice += n > 1;
    never += n == 0;
  }
  auto status = git_out(project, {"status", "--porcelain", "--untracked-files=all"});
  bool clean = status && status->empty();
  std::vector<std::string> locks;
  for (const char* l : {"index.lock", "HEAD.lock", "ORIG_HEAD.lock", "refs/heads/main.lock", "MERGE_HEAD"})
    if (fs::exists(project / ".git" / l)) locks.push_back(l);
  // Nor any in a member's copy: a lock left there fails every later close.
  {
    std::error_code ec;
    for (fs::directory_iterator it(project / ".git" / "worktrees", ec), end; !ec && it != end; it.increment(ec))
      if (fs::exists(it->path() / "index.lock")) locks.push_back(it->path().filename().string() + "/index.lock");
  }
  if (!clean) fault("the main checkout isn't clean at the end: " + status.value_or("?").substr(0, 300));
  for (auto& l : locks) fault("the main checkout's git folder holds " + l);
  if (twice) fault(std::to_string(twice) + " todos were reported to the leader more than once");
  if (not_merged) fault(std::to_string(not_merged) + " reports say \"Not merged\"");

  std::printf("\n%.0f min, %d members: %d ends (%d mid-merge, %d mid-commit in a member's copy), worst stop %.2f s "
              "(grace %.0f s)\n",
              secs_since(t_start) / 60, count, ends, mid_merge, mid_commit, worst_stop, kStopGraceS);
  std::printf("todos: %zu on the board, %d done, %d lost; reports to the leader: %d once, %d more than once, %d never\n",
              ids.size(), done, lost, once, twice, never);
  std::printf("reports saying \"Not merged\": %d, naming the commander's own changes: %d\n", not_merged, commanders_own);
  std::printf("main checkout right after an end: dirty %d of %d times; at the end: %s%s\n", dirty_after, ends,
              clean ? "clean" : "NOT CLEAN", locks.empty() ? ", no lock" : ", LOCK FILES LEFT");
  std::printf("engine RSS max %ld KiB; one such merge by hand with plain git: %.2f s\n", max_rss.load(), by_hand_s);
  if (keep) {
    std::printf("kept: %s\n", root.c_str());
  } else {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  return faults.empty() ? 0 : 1;
}
