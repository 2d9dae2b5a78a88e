#include "main/serve_engine.h"

#include "base/json.h"
#include "commands/vetting.h"
#include "hub/run_later.h"
#include "server/agent_socket.h"
#include "server/agent_threads.h"
#include "server/run_loop.h"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <optional>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

#include "base/agent_process.h"
#include "base/orphans.h"
#include "base/process.h"
#include "commands/dispatch.h"
#include "commands/radio.h"
#include "commands/todo_moves.h"
#include "detect/version_probe.h"
#include "hub/blocking_pool.h"
#include "hub/blocking_work.h"
#include "hub/dispatcher.h"
#include "hub/hub.h"
#include "hub/member_state.h"
#include "hub/run_detection.h"
#include "main/data_folder.h"
#include "server/blocking_call.h"
#include "server/serve_http.h"
#include "workspaces/git_cut.h"
#include "workspaces/merge_undo.h"
#include "workspaces/tree_gits.h"

namespace pelk {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The first reason to stop wins; later ones are ignored.
class StopLatch {
 public:
  void set(Status st) {
    std::lock_guard<std::mutex> g(m_);
    if (result_) return;
    result_ = std::move(st);
    cv_.notify_all();
  }
  Status wait() {
    std::unique_lock<std::mutex> g(m_);
    cv_.wait(g, [&] { return result_.has_value(); });
    return *result_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<Status> result_;
};

// Binds on an address literal directly, else on the resolver's addresses in
// order; the first that binds wins, else the last error.
Result<tcp::acceptor> bind_listener(asio::io_context& io, const std::string& host, uint16_t port) {
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoints.emplace_back(addr, port);
  } else {
    tcp::resolver resolver(io);
    auto results = resolver.resolve(host, std::to_string(port), ec);
    if (ec) return Error(ec.message());
    for (const auto& r : results) endpoints.push_back(r.endpoint());
    if (endpoints.empty()) return Error("could not resolve to any address");
  }
  Error last("could not resolve to any address");
  for (const auto& ep : endpoints) {
    tcp::acceptor acc(io);
    acc.open(ep.protocol(), ec);
    if (!ec) set_cloexec(acc.native_handle());
    if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      last = Error(ec.message());
      continue;
    }
    return acc;
  }
  return last;
}

// A radio command runs on the pool for blocking work: its work (a merge of
// finished work among it) must hold up neither the tool calls on the
// agents' threads nor the web door's I/O.
asio::awaitable<Result<std::string>> radio_on_pool(std::shared_ptr<BlockingPool> pool, HubPtr hub,
                                                   std::string agent, std::string token,
                                                   std::vector<std::string> words) {
  // Named before the co_await: a temporary in its expression may be let go twice.
  std::function<Result<std::string>()> run = [hub = std::move(hub), agent = std::move(agent),
                                              token = std::move(token), words = std::move(words)] {
    return radio(hub, agent, token, words);
  };
  co_return co_await on_blocking_pool<Result<std::string>>(*pool, std::move(run));
}

// The git steps that must run to their end (workspaces/git_cut.h) get this
// long after the stop; then every git is cut. What the desktop waits for an
// engine that stops is 3 s, and the rest of the stop comes after this.
constexpr auto kGitFinishGrace = std::chrono::milliseconds(1000);

// Cuts every git run once `after` has passed, unless it is let go first.
class LastGitCut {
 public:
  explicit LastGitCut(std::chrono::milliseconds after)
      : thread_([this, after] {
          std::unique_lock<std::mutex> g(m_);
          if (!cv_.wait_for(g, after, [this] { return done_; })) cut_all_git_runs();
        }) {}
  ~LastGitCut() {
    {
      std::lock_guard<std::mutex> g(m_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  LastGitCut(const LastGitCut&) = delete;
  LastGitCut& operator=(const LastGitCut&) = delete;

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;  // guarded by m_
  std::thread thread_;
};

// How a task that did not return a status of its own ended.
Status task_outcome(const char* name, std::exception_ptr e, Status st) {
  if (!e) return st;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return Error(std::string("the ") + name + " task failed: " + x.what());
  } catch (...) {
    return Error(std::string("the ") + name + " task failed");
  }
}

}  // namespace

std::string engine_up_line(const std::string& host, uint16_t port, const std::string& token) {
  return "PELK engine up: http://" + host + ":" + std::to_string(port) + "/#token=" + token + "\n";
}

Status serve_engine(const ServeOptions& opts) {
  // The store is only ever readable by its owner (its journal files take its mode).
  if (auto st = make_private_file(std::filesystem::path(opts.data) / "pelk.db"); !st) return st;
  auto opened = Hub::open(opts.data, opts.exe);
  if (!opened) return opened.error();
  HubPtr hub = *opened;
  // A merge into a main checkout that a kill cut off is put back before
  // anything can dispatch or merge there again.
  recover_checkouts(merge_journals(hub->data_dir));
  // So are git's lock files that a kill left in a member's copy.
  recover_tree_locks(tree_git_notes(hub->data_dir));
  if (opts.ui) hub->set_roster(*opts.ui);
  // What an agent leaves running when it ends comes to the engine, which ends it.
  adopt_orphans();
  start_detection(hub);

  unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  asio::io_context io(static_cast<int>(threads));
  auto listener = bind_listener(io, opts.host, opts.port);
  if (!listener) return listener.error();
  boost::system::error_code ec;
  auto local = listener->local_endpoint(ec);
  if (ec) return Error(ec.message());

  auto stop = std::make_shared<StopLatch>();
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // A hang-up (the terminal it ran in closed) stops it in order too, unless
  // it was started to ignore one.
  struct sigaction hup {};
  if (::sigaction(SIGHUP, nullptr, &hup) == 0 && hup.sa_handler != SIG_IGN) signals.add(SIGHUP);
  signals.async_wait([stop](const boost::system::error_code&, int) { stop->set({}); });
  opts.shutdown->on_ready([stop] { stop->set({}); });

  (void)write_all(STDOUT_FILENO, engine_up_line(opts.host, local.port(), opts.token));

  // The first server task to end stops the engine with its outcome.
  auto ended = [stop](const char* name) {
    return [stop, name](std::exception_ptr e, Status st) { stop->set(task_outcome(name, e, st)); };
  };
  set_run_time(*hub, io.get_executor());
  // Commands, radio commands and dispatch run git and start processes: they
  // run here, and the I/O threads above only carry I/O.
  auto blocking = std::make_shared<BlockingPool>();
  set_blocking_pool(*hub, blocking);
  // A member's turn or terminal that ends frees its todos: the sessions code
  // below hands them out again through this, not by calling up into commands/.
  set_dispatcher(*hub, [](Hub& h) { dispatch_todos(h); });
  // The agents' socket: the hook and the radio of every agent come in here.
  // Tool calls are vetted on the agents' own threads, each call on one thread.
  AgentHandler agents;
  agents.radio = [hub, blocking](std::string agent, std::string token, std::vector<std::string> words) {
    return radio_on_pool(blocking, hub, std::move(agent), std::move(token), std::move(words));
  };
  agents.vet = [hub](std::string agent, std::string token, Json event) {
    return vet_tool_call(hub, std::move(agent), std::move(token), std::move(event));
  };
  agents.check_caller = [hub](const std::string& agent, const std::string& token) {
    return unknown_caller(*hub, agent, token);
  };
  AgentThreads agent_threads;
  // Once the agents' socket is up, the dispatcher runs once: a todo in doing
  // that nobody held when the engine stopped would otherwise wait for some
  // other event while every member is at rest.
  // The closes a stop or a kill cut off are made then too: their reports
  // may wake the squad leader.
  auto serving = [hub](const std::string& addr) {
    hub->set_agent_sock(addr);
    request_dispatch(*hub);
    post_blocking(*hub, [hub] { finish_owed_closes(*hub); });
  };
  agent_threads.listen(std::move(agents), std::move(serving), ended("agents' socket"));
  std::optional<std::filesystem::path> ui;
  if (opts.ui) ui = std::filesystem::path(*opts.ui);
  asio::co_spawn(io, serve_http(std::move(*listener), hub, opts.host, opts.token, std::move(ui)), ended("web server"));

  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i) pool.emplace_back([&io] { run_loop(io); });
  agent_threads.start();
  Status result = stop->wait();
  // No stop waits for git: what may end half way is cut now, and the steps
  // that must finish soon after. A merge cut this way stays owed in the store.
  cut_git_runs();
  std::optional<LastGitCut> last_cut(std::in_place, kGitFinishGrace);
  // Drop every task where it waits: connections are cut, children of tasks end.
  opts.shutdown->close();
  agent_threads.stop();
  io.stop();
  for (auto& t : pool) t.join();
  // Blocking work under way ends first (its replies wait in the stopped
  // run time); what has not started is dropped.
  blocking->stop();
  set_blocking_pool(*hub, nullptr);
  last_cut.reset();
  cut_all_git_runs();
  // Every agent the engine started ends with it, with all it started, and so
  // does every probe.
  kill_all_agents();
  end_version_probes();
  end_orphans();
  clear_run_time(*hub);
  return result;
}

}  // namespace pelk
