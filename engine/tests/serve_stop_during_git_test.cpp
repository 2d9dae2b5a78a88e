// The real engine stopped or killed while git works for it, on a repository
// whose git waits at a gated filter: a stop is over within the desktop's
// grace whatever git does, and a todo's merge that a stop or a kill cut off
// is made at the next start and reported to the squad leader once.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <map>
#include <thread>

#include "base/process_tree.h"
#include "squad_engine_fixture.h"
#include "support/proc_view.h"
#include "support/wait_until.h"
#include "workspaces/worktree.h"
#include "workspaces_gated_repo.h"

namespace pelk::test {
namespace {

namespace fs = std::filesystem;
namespace repo = pelk::testing_repo;

// What the desktop waits for an engine that stops (desktop/src/shell/timings.h).
constexpr int64_t kDesktopGraceMs = 3000;

// The ways the engine is told to end.
enum class End { stdin_closed, term, hangup, kill, kill_group };

class StopDuringGit : public SquadEngineTest {
 protected:
  explicit StopDuringGit(int per_side = 1000) : gated{tmp.path / "mission", tmp.path / "gate", per_side} {}

  void SetUp() override {
    SquadEngineTest::SetUp();
    call("settings.set", {{"key", "sandbox"}, {"value", "off"}});
    island = call("island.add", {{"name", "Alpha"}, {"path", gated.dir().string()}})["id"];
  }
  void TearDown() override {
    gated.open();
    SquadEngineTest::TearDown();
  }

  std::string hire(const std::string& name, const char* role = nullptr) {
    Json args = {{"name", name}, {"engine", "claude"}, {"island_id", island}, {"lane", "WRITE"}};
    if (role) args["role"] = role;
    return call("crew.hire", args)["id"];
  }

  // Tells the engine to end and gives how long it took to be gone.
  int64_t end_engine(End how) {
    int64_t t0 = steady_ms();
    if (how == End::stdin_closed) engine->close_stdin();
    if (how == End::term) ::kill(engine->pid(), SIGTERM);
    if (how == End::hangup) ::kill(engine->pid(), SIGHUP);
    auto code = engine->wait_exit();
    EXPECT_EQ(code, 0);
    int64_t took = steady_ms() - t0;
    ws.reset();
    engine.reset();
    return took;
  }

  // The todo's row in the commander's state.
  Json todo(int64_t id) {
    Json state = call("state", Json::object());
    for (const auto& t : state["tasks"])
      if (t["id"] == id) return t;
    return nullptr;
  }

  // The reports about todo `id` in the leader's chat.
  std::vector<std::string> reports(const std::string& leader, int64_t id) {
    std::vector<std::string> out;
    const std::string about = "] #" + std::to_string(id) + " ";
    for (const auto& m : call("messages", {{"crew_id", leader}}))
      if (m.value("text", "").rfind("[Report from ", 0) == 0 && m["text"].get<std::string>().find(about) !=
                                                                       std::string::npos)
        out.push_back(m["text"]);
    return out;
  }

  // Waits for the leader's report of todo `id`: it comes once.
  std::string one_report(const std::string& leader, int64_t id) {
    EXPECT_TRUE(wait_until([&] { return !reports(leader, id).empty(); }));
    EXPECT_FALSE(wait_until([&] { return reports(leader, id).size() > 1; }, 1000));
    auto got = reports(leader, id);
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? std::string() : got[0];
  }

  repo::GatedRepo gated;
  std::string island;
};

// A member's first start makes its worktree; git waits at the gate in the
// middle of the checkout. Each way of ending the engine is over within the
// grace, the main checkout is as it was, and the tree that was cut off is
// made again at the next start.
TEST_F(StopDuringGit, EndsWithinTheGraceWhileATreeIsBeingMade) {
  std::string ann = hire("Ann");
  const std::string head = repo::git(gated.dir(), {"rev-parse", "HEAD"});
  for (End how : {End::stdin_closed, End::term, End::hangup}) {
    SCOPED_TRACE(static_cast<int>(how));
    gated.close();
    std::thread say([port = engine->port(), token = engine->token(), ann] {
      Socket s(port);
      std::string buf;
      if (s.send_all(request_text(port, "POST", "/api/crew.say", {bearer(token), {"Content-Type", "application/json"}},
                                  dump_json(Json{{"id", ann}, {"text", "stand by"}}))))
        (void)read_reply(s, buf, false, 60000);
    });
    ASSERT_TRUE(gated.wait_entered()) << "git never reached the gate";
    int64_t took = end_engine(how);
    say.join();
    EXPECT_LT(took, kDesktopGraceMs);
    EXPECT_EQ(repo::git(gated.dir(), {"rev-parse", "HEAD"}), head);
    EXPECT_EQ(repo::git(gated.dir(), {"status", "--porcelain"}), "");
    EXPECT_FALSE(fs::exists(worktree_path(gated.dir(), "Ann") / gated.last_file()));
    gated.open();
    ASSERT_NO_FATAL_FAILURE(start());
  }
  call("crew.say", {{"id", ann}, {"text", "go on"}});
  fs::path tree = worktree_path(gated.dir(), "Ann");
  EXPECT_TRUE(fs::exists(tree / gated.last_file()));
  EXPECT_EQ(repo::git(tree, {"status", "--porcelain"}), "");
}

// Ann's merge waits at the gate while it commits her work (holding the
// repository), Bob's waits for the repository. The engine is stopped, or
// killed with every git it runs; at the next start both closes are made and
// the leader gets one report of each. Bob's work is on main either way;
// Ann's too after a stop (git tidied up when it was cut); after a kill it is,
// or her report says why not.
TEST_F(StopDuringGit, AMergeCutOffIsMadeAtTheNextStart) {
  std::string cap = hire("Cap", "Captain");
  for (bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "killed" : "stopped");
    const std::string tag = kill ? "k" : "s";
    std::string ann = hire("Ann" + tag), bob = hire("Bob" + tag);
    int64_t for_ann = call("task.add", {{"title", "Middle " + tag}, {"island_id", island}, {"want", ann}})["id"];
    int64_t for_bob = call("task.add", {{"title", "Side " + tag}, {"island_id", island}, {"want", bob}})["id"];
    call("task.move", {{"id", for_ann}, {"col", "doing"}});
    call("task.move", {{"id", for_bob}, {"col", "doing"}});
    auto a = wait_started(ann), b = wait_started(bob);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(wait_until([&] { return fs::exists(b->tree / gated.last_file()); }));
    repo::write_file(a->tree / "m-gate.txt", "the middle, by Ann " + tag + "\n");
    repo::write_file(b->tree / ("bob-" + tag + ".txt"), "Bob's side\n");
    // From here git waits at the gate when it reads Ann's file, too.
    repo::git(gated.dir(), {"config", "filter.gate.clean", (tmp.path / "gate" / "gate.sh").string()});

    gated.close();
    std::vector<std::thread> moves;
    auto move_done = [&, port = engine->port(), token = engine->token()](int64_t id) {
      moves.emplace_back([port, token, id] {
        Socket s(port);
        std::string buf;
        Json args = {{"id", id}, {"col", "done"}, {"proof", "cat the file: it prints the new line"}};
        if (s.send_all(request_text(port, "POST", "/api/task.move",
                                    {bearer(token), {"Content-Type", "application/json"}}, dump_json(args))))
          (void)read_reply(s, buf, false, 60000);
      });
    };
    move_done(for_ann);
    ASSERT_TRUE(gated.wait_entered()) << "Ann's merge never reached the gate";
    move_done(for_bob);
    ASSERT_TRUE(wait_until([&] { return todo(for_bob)["col"] == "done"; }));
    if (kill) {
      kill_group();
    } else {
      EXPECT_LT(end_engine(End::stdin_closed), kDesktopGraceMs);
    }
    for (auto& t : moves) t.join();
    EXPECT_FALSE(fs::exists(gated.dir() / ("bob-" + tag + ".txt")));
    gated.open();
    repo::git(gated.dir(), {"config", "--unset", "filter.gate.clean"});

    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(wait_until([&] { return reports(cap, for_ann).size() + reports(cap, for_bob).size() >= 2; }));
    auto of_bob = reports(cap, for_bob), of_ann = reports(cap, for_ann);
    ASSERT_EQ(of_bob.size(), 1u);
    ASSERT_EQ(of_ann.size(), 1u);
    EXPECT_NE(of_bob[0].find("Their checkout: Merged into "), std::string::npos) << of_bob[0];
    EXPECT_EQ(repo::read_file(gated.dir() / ("bob-" + tag + ".txt")), "Bob's side\n");
    // A kill leaves git's lock file in Ann's tree: the start clears it, and
    // her close is made.
    EXPECT_NE(of_ann[0].find("Their checkout: Merged into "), std::string::npos) << of_ann[0];
    EXPECT_EQ(repo::read_file(gated.dir() / "m-gate.txt"), "the middle, by Ann " + tag + "\n");
    EXPECT_FALSE(fs::exists(worktree_admin_dir(gated.dir(), "Ann" + tag).admin / "index.lock"));
    EXPECT_EQ(todo(for_ann)["col"], "done");
    EXPECT_EQ(todo(for_bob)["col"], "done");
    // Nothing more comes once both are made: each was reported once.
    EXPECT_FALSE(wait_until([&] { return reports(cap, for_ann).size() + reports(cap, for_bob).size() > 2; }, 1000));
    EXPECT_EQ(repo::git(gated.dir(), {"status", "--porcelain"}), "");
  }
}

// The engine's whole group is killed while git commits a member's work in
// its copy (holding the copy's index lock): the lock file git leaves there
// is cleared at the next start, and the close that was cut lands then,
// reported once.
TEST_F(StopDuringGit, AKillDuringAMembersCommitLeavesNoLockInTheWayOfItsClose) {
  std::string cap = hire("Cap", "Captain");
  std::string ann = hire("Ann");
  int64_t id = call("task.add", {{"title", "Middle"}, {"island_id", island}, {"want", ann}})["id"];
  call("task.move", {{"id", id}, {"col", "doing"}});
  auto a = wait_started(ann);
  ASSERT_TRUE(a);
  ASSERT_TRUE(wait_until([&] { return fs::exists(a->tree / gated.last_file()); }));
  repo::write_file(a->tree / "m-gate.txt", "the middle, by Ann\n");
  // git waits at the gate when it reads Ann's file while it holds her
  // copy's index lock: in her commit's "add", not before.
  const fs::path lock = worktree_admin_dir(gated.dir(), "Ann").admin / "index.lock", gate = tmp.path / "gate";
  const fs::path script = tmp.path / "commit-gate.sh";
  repo::write_file(script, "#!/bin/sh\nif [ -e '" + lock.string() + "' ]; then echo in >> '" +
                               (gate / "entered").string() + "'; while [ ! -e '" + (gate / "open").string() +
                               "' ]; do sleep 0.02; done; fi\nexec cat\n");
  fs::permissions(script, fs::perms::owner_all);
  repo::git(gated.dir(), {"config", "filter.gate.clean", script.string()});

  gated.close();
  std::thread mover([port = engine->port(), token = engine->token(), id] {
    (void)api(port, token, "task.move",
              dump_json(Json{{"id", id}, {"col", "done"}, {"proof", "cat the file: it prints the new line"}}));
  });
  bool reached = gated.wait_entered();
  if (reached) kill_group();
  gated.open();
  mover.join();
  ASSERT_TRUE(reached) << "the commit never reached the gate";
  repo::git(gated.dir(), {"config", "--unset", "filter.gate.clean"});
  ASSERT_TRUE(fs::exists(lock)) << "the kill left no lock file to clear";

  ASSERT_NO_FATAL_FAILURE(start());
  const std::string got = one_report(cap, id);
  EXPECT_NE(got.find("Their checkout: Merged into main."), std::string::npos) << got;
  EXPECT_EQ(repo::read_file(gated.dir() / "m-gate.txt"), "the middle, by Ann\n");
  EXPECT_FALSE(fs::exists(lock));
  EXPECT_EQ(todo(id)["col"], "done");
}

// Every working file of a checkout with its bytes, its git folder and the
// engine's folder aside.
std::map<std::string, std::string> working_files(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().lexically_relative(dir).generic_string();
    if (rel == ".git" || rel == ".pelk") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) out[rel] = repo::read_file(it->path());
  }
  return out;
}

// The first path whose bytes differ between two listings, or "".
std::string first_difference(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
  for (const auto& [rel, bytes] : a) {
    auto other = b.find(rel);
    if (other == b.end()) return rel + " is gone";
    if (other->second != bytes) return rel + " holds " + other->second;
  }
  for (const auto& [rel, bytes] : b)
    if (!a.count(rel)) return rel + " is new";
  return "";
}

// The git processes the engine `engine` started that still run.
std::vector<pid_t> gits_of(pid_t engine) {
  std::vector<pid_t> out;
  for (const auto& p : list_processes())
    if (p.parent == engine && trim(repo::read_file("/proc/" + std::to_string(p.pid) + "/comm")) == "git")
      out.push_back(p.pid);
  return out;
}

// A mission of 300 files, the gated one and 300 more, in path order; Ann
// changes every one of them.
class MergeCutOff : public StopDuringGit {
 protected:
  MergeCutOff() : StopDuringGit(300) {}

  // A member's close whose merge waits at the gate, the files before it written.
  struct HeldClose {
    int64_t id = 0;
    fs::path tree;
    std::thread mover;  // the close's command, whose reply may never come
    ~HeldClose() {
      if (mover.joinable()) mover.join();
    }
  };
  // Hires Ann<tag>, who changes every file of her copy (and does `more`
  // there), and holds her todo's close at the gate.
  void hold_close(const std::string& tag, HeldClose& held, const std::function<void(const fs::path&)>& more = {}) {
    std::string ann = hire("Ann" + tag);
    held.id = call("task.add", {{"title", "Everything " + tag}, {"island_id", island}, {"want", ann}})["id"];
    call("task.move", {{"id", held.id}, {"col", "doing"}});
    auto a = wait_started(ann);
    ASSERT_TRUE(a);
    held.tree = a->tree;
    ASSERT_TRUE(wait_until([&] { return fs::exists(a->tree / gated.last_file()); }));
    for (const auto& [rel, bytes] : working_files(a->tree))
      if (rel != ".gitattributes") repo::write_file(a->tree / rel, "Ann " + tag + ": " + bytes);
    if (more) more(a->tree);
    gated.close();
    held.mover = std::thread([port = engine->port(), token = engine->token(), id = held.id] {
      (void)api(port, token, "task.move",
                dump_json(Json{{"id", id}, {"col", "done"}, {"proof", "cat a file: it prints the new line"}}));
    });
    bool reached = gated.wait_entered();
    if (!reached) gated.open();
    ASSERT_TRUE(reached) << "the merge never reached the gate";
    // The files before the gate are written: the cut lands half way.
    EXPECT_EQ(repo::read_file(gated.dir() / gated.first_file()).rfind("Ann " + tag, 0), 0u);
  }
};

// Ann's merge into the main checkout waits at the gate with the files
// before it written. Right after a stop the main checkout holds what it
// held; after a kill of the engine alone, once its git has ended, what it
// held or the whole merge (a kill of the whole group leaves nothing of the
// engine to put it back: the next start does). At the next start the merge
// is made, the checkout is clean, no lock file is left, and the leader gets
// one report that says it merged.
TEST_F(MergeCutOff, LeavesTheMainCheckoutAsItWasOrWholeAndIsMadeAtTheNextStart) {
  std::string cap = hire("Cap", "Captain");
  const fs::path main_dir = gated.dir();
  for (End how : {End::stdin_closed, End::term, End::kill, End::kill_group}) {
    const std::string tag = std::to_string(static_cast<int>(how));
    SCOPED_TRACE("end " + tag);
    const std::string head = repo::git(main_dir, {"rev-parse", "HEAD"});
    const auto before = working_files(main_dir);
    HeldClose held;
    hold_close(tag, held);
    ASSERT_FALSE(HasFatalFailure());
    std::thread& mover = held.mover;
    const int64_t id = held.id;
    const fs::path& tree = held.tree;
    if (how == End::kill) {
      auto gits = gits_of(engine->pid());
      EXPECT_FALSE(gits.empty());
      ::kill(engine->pid(), SIGKILL);
      EXPECT_TRUE(engine->wait_exit().has_value());
      ws.reset();
      engine.reset();
      gated.open();
      EXPECT_TRUE(wait_until([&] {
        return std::all_of(gits.begin(), gits.end(), [](pid_t p) { return process_ended(p); });
      })) << "the engine's git never ended";
    } else if (how == End::kill_group) {
      kill_group();
    } else {
      EXPECT_LT(end_engine(how), kDesktopGraceMs);
    }
    mover.join();
    if (how != End::kill_group) {
      const auto after = working_files(main_dir);
      if (repo::git(main_dir, {"rev-parse", "HEAD"}) == head) {
        EXPECT_EQ(first_difference(before, after), "");
      } else {
        EXPECT_EQ(repo::git(main_dir, {"rev-parse", "HEAD^1"}), head);
        EXPECT_EQ(first_difference(working_files(tree), after), "");
      }
    }

    gated.open();
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string got = one_report(cap, id);
    EXPECT_NE(got.find("Their checkout: Merged into main."), std::string::npos) << got;
    EXPECT_EQ(got.find("the commander's own"), std::string::npos) << got;
    EXPECT_EQ(todo(id)["col"], "done");
    EXPECT_EQ(first_difference(working_files(tree), working_files(main_dir)), "");
    EXPECT_EQ(repo::git(main_dir, {"status", "--porcelain"}).substr(0, 200), "");
    for (const char* lock : {"index.lock", "HEAD.lock", "ORIG_HEAD.lock", "refs/heads/main.lock"})
      EXPECT_FALSE(fs::exists(main_dir / ".git" / lock)) << lock;
  }
}

// Ann's merge waits at the gate with the files before it written when the
// engine's whole group is killed. While no engine runs, the commander edits
// a file the merge wrote, makes one the merge adds and stages a change (or
// stashes, then edits). At the next start every byte of the commander's is
// there, nothing the merge half wrote is left, and the leader gets one
// report: merged, or not merged with why.
TEST_F(MergeCutOff, WhatTheCommanderDidWhileTheEngineWasDownStays) {
  std::string cap = hire("Cap", "Captain");
  const fs::path main_dir = gated.dir();
  struct Case {
    const char* what;
    std::function<void()> while_down;
    std::map<std::string, std::string> commanders;  // the commander's files afterwards
  } cases[] = {
      {"edits, a new file and a staged change",
       [&] {
         repo::write_file(main_dir / gated.first_file(), "the commander's first\n");
         repo::write_file(main_dir / "z-new.txt", "the commander's new\n");
         repo::write_file(main_dir / "staged.txt", "staged\n");
         repo::git(main_dir, {"add", "staged.txt"});
       },
       {{gated.first_file().string(), "the commander's first\n"}, {"z-new.txt", "the commander's new\n"},
        {"staged.txt", "staged\n"}}},
      {"a stash, then an edit",
       [&] {
         repo::git(main_dir, {"stash", "-q"});
         repo::write_file(main_dir / gated.first_file(), "the commander's, after the stash\n");
       },
       {{gated.first_file().string(), "the commander's, after the stash\n"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string tag = std::to_string(++n);
    const auto before = working_files(main_dir);
    HeldClose held;
    hold_close(tag, held, [](const fs::path& tree) { repo::write_file(tree / "z-new.txt", "Ann's new\n"); });
    ASSERT_FALSE(HasFatalFailure());
    const int64_t id = held.id;
    kill_group();
    held.mover.join();
    gated.open();
    // What git's message asks of a person whose git finds the lock file.
    fs::remove(main_dir / ".git/index.lock");
    c.while_down();

    ASSERT_NO_FATAL_FAILURE(start());
    const std::string got = one_report(cap, id);
    ASSERT_FALSE(got.empty());
    const auto after = working_files(main_dir);
    for (const auto& [rel, bytes] : c.commanders) {
      auto it = after.find(rel);
      ASSERT_NE(it, after.end()) << rel << " is gone";
      EXPECT_EQ(it->second, bytes) << rel;
    }
    if (got.find("Their checkout: Merged into main.") != std::string::npos) {
      EXPECT_EQ(repo::read_file(main_dir / gated.last_file()), repo::read_file(held.tree / gated.last_file()));
    } else {
      EXPECT_NE(got.find("Their checkout: Not merged: "), std::string::npos) << got;
      // Nothing of the merge is left half written: each other file is as before.
      for (const auto& [rel, bytes] : after) {
        if (c.commanders.count(rel)) continue;
        auto was = before.find(rel);
        ASSERT_NE(was, before.end()) << rel << " is new";
        EXPECT_EQ(bytes, was->second) << rel;
      }
    }
    for (const char* lock : {"index.lock", "HEAD.lock", "ORIG_HEAD.lock", "refs/heads/main.lock"})
      EXPECT_FALSE(fs::exists(main_dir / ".git" / lock)) << lock;
    // The next todo starts from a checkout of the commander's own: it is
    // left as the commander has it.
    repo::git(main_dir, {"reset", "-q", "--hard"});
    repo::git(main_dir, {"clean", "-qfd", "--", ".", ":!.pelk"});
  }
}

}  // namespace
}  // namespace pelk::test
