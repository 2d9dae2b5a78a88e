// Sandboxed members live until they are stopped, through the real engine and
// real bwrap: a terminal member opened by pty.open, and Claude Code members
// whose turn, started by crew.say or by a todo, outlasts every idle thread of
// the engine's pool for blocking work (the threads that started them).
//
// The pool's idle limit is cut to half a second here, so a few seconds prove
// the point; PELK_TEST_FULL_LIFE=1 keeps the engine's own limit and runs the
// whole case (a terminal alive 90 s later, turns of 60 s).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/clock.h"
#include "base/json.h"
#include "support/api_call.h"
#include "support/sandbox_needed.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace pelk::test {
namespace {

namespace fs = std::filesystem;

const fs::path kFakes = fs::path(PELK_TEST_DATA).parent_path();

bool full_life() {
  const char* v = std::getenv("PELK_TEST_FULL_LIFE");
  return v && std::string(v) == "1";
}

TEST(LongLife, SandboxedMembersOutliveThePoolThreadsThatStartedThem) {
  PELK_NEED_SANDBOX();
  const bool full = full_life();
  const int life_ms = full ? 90000 : 4000;  // how long the terminal is left alone
  const int turn_s = full ? 60 : 4;         // how long each turn works
  TempDir data, home, term_dir, chat_dir, job_dir;
  std::ofstream(data / "engines.json") << R"([{"id":"faketerm","name":"Fake Term","bin":"fake_term"}])";
  // In the sandbox the fake agent reads its script from its working folder.
  for (const TempDir* d : {&chat_dir, &job_dir}) std::ofstream(*d / "script.json") << R"([{"orders": true}])";
  EnvChanges env{{"PATH", (kFakes / "fake_claude").string() + ":" + (kFakes / "fake_terminal").string() + ":/usr/bin:/bin"},
                 {"HOME", home.path().string()}};
  if (!full) env["PELK_TEST_POOL_IDLE_MS"] = "500";
  Engine engine({"--port", "0", "--data", data.path().string(), "--exit-with-stdin"}, env);
  ASSERT_TRUE(engine.wait_up()) << engine.out();
  auto call = api_caller(engine);
  call("settings.set", {{"key", "sandbox"}, {"value", "on"}});
  struct Hired {
    std::string island, id;
  };
  auto hire = [&](const std::string& name, const std::string& agent, const TempDir& folder) {
    Hired h;
    h.island = call("island.add", {{"name", name}, {"path", folder.path().string()}})["id"];
    h.id = call("crew.hire", {{"name", name}, {"engine", agent}, {"island_id", h.island}, {"lane", "WRITE"}})["id"];
    return h;
  };
  Hired term = hire("Term", "faketerm", term_dir);
  Hired chat = hire("Chat", "claude", chat_dir);
  Hired job = hire("Job", "claude", job_dir);
  ASSERT_FALSE(term.id.empty() || chat.id.empty() || job.id.empty());

  // "#" ends the command wherever the todo's text goes on.
  const std::string work = "run: sleep " + std::to_string(turn_s) + " #";
  const int64_t start = steady_ms();
  call("pty.open", {{"id", term.id}});
  call("crew.say", {{"id", chat.id}, {"text", work}});
  int64_t todo = call("task.add", {{"title", work}, {"island_id", job.island}, {"want", job.id}})["id"];
  call("task.move", {{"id", todo}, {"col", "doing"}});

  // Nothing asks the engine anything meanwhile, so every pool thread goes idle
  // and ends long before.
  while (steady_ms() - start < life_ms) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  call("pty.input", {{"id", term.id}, {"data", "run touch alive\r"}});
  EXPECT_TRUE(wait_until([&] { return fs::exists(term_dir / "alive"); })) << "the terminal member is gone";

  auto replied = [&](const Hired& h) {
    Json msgs = call("messages", {{"crew_id", h.id}});
    for (const auto& m : msgs)
      if (dump_json(m).find("Ran: sleep " + std::to_string(turn_s)) != std::string::npos) return true;
    return false;
  };
  for (const Hired* h : {&chat, &job}) {
    EXPECT_TRUE(wait_until([&] { return replied(*h); }, turn_s * 1000 + kEventWaitMs, 200))
        << "no reply: " << dump_json(call("messages", {{"crew_id", h->id}}));
  }
  for (const Hired* h : {&term, &chat, &job}) call("crew.stop", {{"id", h->id}});
  engine.close_stdin();
  EXPECT_EQ(engine.wait_exit(), 0);
}

}  // namespace
}  // namespace pelk::test
