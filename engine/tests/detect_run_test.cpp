/*
 * Checks detect_all, which finds each spec's program on PATH, runs it for a version, works out its
 * sign-in state, reports which provider keys are set and probes local model servers. It returns a
 * result that to_json turns into the report. Also checks engine_list, a lighter listing without
 * paths, versions or sign-in, and SerialRunner, which in these tests runs one job at a time and
 * folds requests made during a run into one more run. The DetectRun fixture gives each test fake
 * tools in a bin folder, a home with one credential file, an engines.json adding "mine", and one
 * secret value under several key variables.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "base/clock.h"
#include "base/json.h"
#include "detect/detection.h"
#include "detect/serial_runner.h"
#include "detect_fixture.h"
#include "detect_server_fixture.h"

namespace pelk {
namespace {

using testing::FakeServer;
using testing::http_answer;
using testing::TempDir;

// This value is searched for in the whole report: only whether a key is set may leave the engine,
// never the key itself.
const std::string kSecret = "sk-test-d0c0ffee-never-shown";

// A machine with a few agent tools installed, a home folder and some keys.
class DetectRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // Output with text after the number still yields just "2.0.14".
    bin.script("bin/claude", "echo '2.0.14 (Claude Code)'");
    // The exit code 1 does not stop the version 0.46.0 from being read.
    bin.script("bin/codex", "echo 'codex-cli 0.46.0'; exit 1");
    // A tool that would show the commander's key if it could see one.
    bin.script("bin/aider", "echo \"$ANTHROPIC_API_KEY$OPENAI_API_KEY$MOONSHOT_API_KEY\"; echo aider 0.86.1");
    bin.script("bin/mine", "echo v1.2");
    // Written without chmod, so it is not executable and "goose" counts as not found, while its
    // sign-in is still checked.
    bin.write("bin/goose", "not executable");
    home.write(".codex/auth.json", "{}");
    data.write("engines.json", R"([{"id":"mine","name":"Mine","bin":"mine","site":"https://mine.example"}])");
    // Only the absolute bin folder can match: the relative first entry is never searched and the
    // last one does not exist. MISTRAL_API_KEY is present but empty, so the keys list shows it as
    // unset.
    setup.env = {{"PATH", "relative:" + bin.str() + "/bin:/nonexistent"},
                 {"HOME", home.str()},
                 {"ANTHROPIC_API_KEY", kSecret},
                 {"OPENAI_API_KEY", kSecret},
                 {"GOOGLE_API_KEY", kSecret},
                 {"MOONSHOT_API_KEY", kSecret},
                 {"MISTRAL_API_KEY", ""}};
  }

  // Returns the report entry with the given id. A miss records a failure and returns null, so the
  // comparison that follows fails clearly.
  Json engine(const Json& report, const std::string& id) {
    for (const auto& e : report["engines"])
      if (e["id"] == id) return e;
    ADD_FAILURE() << "no engine " << id;
    return nullptr;
  }

  TempDir bin, home, data;
  DetectSetup setup;
};

TEST_F(DetectRun, ReportsEveryEngineKeyAndServer) {
  FakeServer ollama(http_answer(R"({"models":[{"name":"llama3:8b"}]})"));
  // Nothing listens here, so the second server must come back with up false and an empty models
  // list.
  int lm = FakeServer::closed_port();
  setup.servers = {{"Ollama", ollama.port(), "/api/tags", "models", "name"},
                   {"LM Studio", lm, "/v1/models", "data", "id"}};
  // scanned is compared with unix_now taken before and after the run, so it must fall within the
  // run.
  uint64_t before = unix_now();
  auto run = detect_all(data.path(), true, setup);
  ASSERT_TRUE(run.ok());
  Json r = to_json(*run);
  EXPECT_GE(r["scanned"].get<uint64_t>(), before);
  EXPECT_LE(r["scanned"].get<uint64_t>(), unix_now());

  std::vector<std::string> ids;
  for (const auto& e : r["engines"]) ids.push_back(e["id"]);
  // Built-ins keep their table order, and engines.json entries follow them.
  EXPECT_EQ(ids, (std::vector<std::string>{"claude", "codex", "gemini", "opencode", "cursor-agent", "aider",
                                           "qwen", "amp", "goose", "copilot", "kimi", "grok", "mine"}));
  const std::string dir = bin.str() + "/bin/";
  // The home has no credential file for "claude", so its "api key" comes from the key variable.
  EXPECT_EQ(engine(r, "claude"), (Json{{"caged", true},
                                       {"chat", true},
                                       {"found", true},
                                       {"id", "claude"},
                                       {"name", "Claude Code"},
                                       {"path", dir + "claude"},
                                       {"signed_in", "api key"},
                                       {"site", builtin_specs()[0].site},
                                       {"version", "2.0.14"}}));
  // Files come before keys; a failing exit code still gives the version.
  EXPECT_EQ(engine(r, "codex")["signed_in"], "account");
  EXPECT_EQ(engine(r, "codex")["version"], "0.46.0");
  EXPECT_EQ(engine(r, "codex")["chat"], false);
  // Not installed: no path or version, sign-in still checked.
  EXPECT_EQ(engine(r, "gemini"), (Json{{"caged", true},
                                       {"chat", false},
                                       {"found", false},
                                       {"id", "gemini"},
                                       {"name", "Gemini CLI"},
                                       {"path", nullptr},
                                       {"signed_in", "api key"},
                                       {"site", builtin_specs()[2].site},
                                       {"version", nullptr}}));
  EXPECT_EQ(engine(r, "goose")["found"], false);  // not executable
  EXPECT_EQ(engine(r, "goose")["signed_in"], "api key");
  // "opencode" is not sure, yet a set key still gives "api key". None of the keys that "amp" lists
  // are set, so it gets "none".
  EXPECT_EQ(engine(r, "opencode")["signed_in"], "api key");
  EXPECT_EQ(engine(r, "amp")["signed_in"], "none");
  EXPECT_EQ(engine(r, "aider")["version"], "0.86.1");  // the keys were kept from it
  // A user entry that lists neither files nor keys reports signed_in as null, and its site comes
  // from engines.json.
  EXPECT_EQ(engine(r, "mine"), (Json{{"caged", true},
                                     {"chat", false},
                                     {"found", true},
                                     {"id", "mine"},
                                     {"name", "Mine"},
                                     {"path", dir + "mine"},
                                     {"signed_in", nullptr},
                                     {"site", "https://mine.example"},
                                     {"version", "1.2"}}));

  // A provider counts as set when any of its variables is non-empty. The entry with two variables
  // is set through GOOGLE_API_KEY alone, and the empty Mistral value counts as unset.
  Json keys = Json::parse(R"([
    {"provider":"Anthropic","set":true,"vars":["ANTHROPIC_API_KEY"]},
    {"provider":"OpenAI","set":true,"vars":["OPENAI_API_KEY"]},
    {"provider":"Google Gemini","set":true,"vars":["GEMINI_API_KEY","GOOGLE_API_KEY"]},
    {"provider":"OpenRouter","set":false,"vars":["OPENROUTER_API_KEY"]},
    {"provider":"Groq","set":false,"vars":["GROQ_API_KEY"]},
    {"provider":"Mistral","set":false,"vars":["MISTRAL_API_KEY"]},
    {"provider":"xAI","set":false,"vars":["XAI_API_KEY"]},
    {"provider":"DeepSeek","set":false,"vars":["DEEPSEEK_API_KEY"]},
    {"provider":"Moonshot","set":true,"vars":["MOONSHOT_API_KEY"]}])");
  EXPECT_EQ(r["keys"], keys);
  EXPECT_EQ(r["local"],
            Json::parse(dump_json(Json::array(
                {{{"models", {"llama3:8b"}}, {"name", "Ollama"}, {"port", ollama.port()}, {"up", true}},
                 {{"models", Json::array()}, {"name", "LM Studio"}, {"port", lm}, {"up", false}}}))));
  // Presence only: no key value anywhere in what leaves the engine.
  EXPECT_EQ(dump_json(r).find(kSecret), std::string::npos);
}

TEST_F(DetectRun, WithoutHomeNoFileIsRead) {
  // With HOME removed, the codex credential file is never read, so the OPENAI key decides.
  setup.env.erase("HOME");
  setup.servers = {};
  auto run = detect_all(data.path(), false, setup);
  ASSERT_TRUE(run.ok());
  Json r = to_json(*run);
  EXPECT_EQ(engine(r, "codex")["signed_in"], "api key");  // the key still counts
  EXPECT_EQ(engine(r, "codex")["caged"], false);
  // With HOME empty and that key removed, nothing is left to go on, and the answer becomes "none".
  setup.env["HOME"] = "";  // empty counts as unset
  setup.env.erase("OPENAI_API_KEY");
  EXPECT_EQ(engine(to_json(*detect_all(data.path(), false, setup)), "codex")["signed_in"], "none");
}

// The report says which engines.json entries are left out, and why.
TEST_F(DetectRun, ReportNamesEntriesLeftOut) {
  setup.servers = {};
  // With only usable entries the skipped list is an empty array.
  EXPECT_EQ(to_json(*detect_all(data.path(), false, setup))["skipped"], Json::array());
  // An absolute bin leaves "uni" out with its reason, while "mine" is still used.
  data.write("engines.json", R"([{"id":"mine","name":"Mine","bin":"mine"},{"id":"uni","name":"Uni","bin":"/opt/uni"}])");
  Json r = to_json(*detect_all(data.path(), false, setup));
  EXPECT_EQ(engine(r, "mine")["found"], true);
  EXPECT_EQ(r["skipped"],
            Json::array({{{"id", "uni"}, {"why", "its bin is a path; give the program's name, which is looked up on PATH"}}}));
}

// "caged" claims a sandboxed start only when one can work: a script whose
// interpreter is nowhere on the PATH can't start inside either.
TEST_F(DetectRun, CagedOnlyWhereTheSandboxedStartCanWork) {
  // The file is executable, so "mine" is found, but its env shebang names an interpreter that
  // exists nowhere, so caged is false.
  bin.write("bin/mine", "#!/usr/bin/env pelk-no-such-interpreter\necho v1.2\n");
  ::chmod((bin.path() / "bin/mine").c_str(), 0755);
  // codex becomes a relative link into a package folder whose script is started through env and
  // sh.
  bin.write("pkg/node_modules/tool/bin/codex.js", "#!/usr/bin/env sh\necho 0.9.1\n");
  ::chmod((bin.path() / "pkg/node_modules/tool/bin/codex.js").c_str(), 0755);
  std::filesystem::remove(bin.path() / "bin/codex");
  std::filesystem::create_symlink("../pkg/node_modules/tool/bin/codex.js", bin.path() / "bin/codex");
  // /usr/bin and /bin are added so that env and sh are on the PATH the check uses.
  setup.env["PATH"] = bin.str() + "/bin:/usr/bin:/bin";
  setup.servers = {};
  Json r = to_json(*detect_all(data.path(), true, setup));
  EXPECT_EQ(engine(r, "mine")["found"], true);
  EXPECT_EQ(engine(r, "mine")["caged"], false);
  EXPECT_EQ(engine(r, "codex")["caged"], true);  // a link into a package, run by sh through env
  EXPECT_EQ(engine(r, "codex")["version"], "0.9.1");
  EXPECT_EQ(engine(r, "gemini")["caged"], true);  // not installed: nothing to say against it
  // engine_list gives the same caged verdicts: index 12 is "mine" and index 1 is "codex".
  Json list = engine_list(data.path(), true, setup.env);
  EXPECT_EQ(list[12]["caged"], false);
  EXPECT_EQ(list[1]["caged"], true);
}

TEST_F(DetectRun, ProbesRunInParallel) {
  TempDir all;
  // Each built-in gets a two-second script that prints "1.0." plus the first letter of its id, so
  // "claude" gives "1.0.c". Twelve such scripts run one after another would take at least 24 s.
  for (const auto& s : builtin_specs())
    all.script("bin/" + s.bin, "/bin/sleep 2; echo " + s.id + " 1.0." + s.id.substr(0, 1));
  setup.env["PATH"] = all.str() + "/bin";
  setup.servers = {{"Ollama", FakeServer::closed_port(), "/api/tags", "models", "name"}};
  int64_t start = steady_ms();
  auto run = detect_all(data.path(), false, setup);
  int64_t took = steady_ms() - start;
  ASSERT_TRUE(run.ok());
  // There are thirteen engines: the twelve built-ins, all found here, plus "mine". "mine" has no
  // program on this PATH, so the loop leaves it out.
  ASSERT_EQ(run->engines.size(), 13u);
  for (size_t i = 0; i < 12; ++i) {
    EXPECT_TRUE(run->engines[i].found);
    EXPECT_EQ(run->engines[i].version, "1.0." + run->engines[i].id.substr(0, 1));
  }
  EXPECT_LT(took, 12000) << "twelve two-second probes took " << took << " ms";  // half of one after another
}

TEST_F(DetectRun, EngineListIsCheap) {
  // engine_list omits path, version and signed_in, but still reports found and caged.
  Json list = engine_list(data.path(), true, setup.env);
  ASSERT_EQ(list.size(), 13u);
  EXPECT_EQ(list[0], (Json{{"caged", true},
                           {"chat", true},
                           {"found", true},
                           {"id", "claude"},
                           {"name", "Claude Code"},
                           {"site", builtin_specs()[0].site}}));
  // Index 2 is "gemini", which has no program in the fixture's bin folder.
  EXPECT_EQ(list[2]["found"], false);
  EXPECT_EQ(list[12], (Json{{"caged", true},
                            {"chat", false},
                            {"found", true},
                            {"id", "mine"},
                            {"name", "Mine"},
                            {"site", "https://mine.example"}}));
}

// A job that blocks until released, counting how many run at once.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  int started = 0, finished = 0, running = 0, most = 0;
  bool open = false;
  // Counts a start and raises most to the highest number of jobs running at once. It then blocks
  // until release or until kEventWaitMs passes, so a stuck runner ends the test instead of hanging
  // it.
  void run() {
    std::unique_lock g(m);
    ++started;
    most = std::max(most, ++running);
    cv.notify_all();
    cv.wait_for(g, std::chrono::milliseconds(test::kEventWaitMs), [&] { return open; });
    --running;
    ++finished;
    cv.notify_all();
  }
  // Waits until the given counter reaches n; false means the time ran out.
  bool wait_for(int* counter, int n) {
    std::unique_lock g(m);
    return cv.wait_for(g, std::chrono::milliseconds(test::kEventWaitMs), [&] { return *counter >= n; });
  }
  void release() {
    std::lock_guard g(m);
    open = true;
    cv.notify_all();
  }
};

// The first job blocks inside the gate while the second request arrives. After release, exactly
// two runs finish and most stays 1, so the second run started only after the first returned.
TEST(SerialRunner, ScanDuringARunMakesOneMoreRunAfterIt) {
  auto runner = std::make_shared<SerialRunner>();
  auto gate = std::make_shared<Gate>();
  runner->request([gate] { gate->run(); });
  ASSERT_TRUE(gate->wait_for(&gate->started, 1));
  runner->request([gate] { gate->run(); });  // arrives during the first run
  gate->release();
  ASSERT_TRUE(gate->wait_for(&gate->finished, 2));
  // Polled, so the check does not depend on when the runner clears busy after the second job.
  test::wait_until([&] { return !runner->busy(); });
  EXPECT_FALSE(runner->busy());
  EXPECT_EQ(gate->finished, 2);
  EXPECT_EQ(gate->most, 1);
}

// Five requests during one run collapse into a single extra run, and last == 5 shows that the
// newest of them is the one kept.
TEST(SerialRunner, ManyScansDuringOneRunMakeOneMore) {
  auto runner = std::make_shared<SerialRunner>();
  auto gate = std::make_shared<Gate>();
  std::atomic<int> last{0};
  runner->request([gate] { gate->run(); });
  ASSERT_TRUE(gate->wait_for(&gate->started, 1));
  for (int i = 1; i <= 5; ++i)
    runner->request([gate, &last, i] {
      last = i;
      gate->run();
    });
  gate->release();
  ASSERT_TRUE(gate->wait_for(&gate->finished, 2));
  test::wait_until([&] { return !runner->busy(); });
  EXPECT_EQ(gate->finished, 2);
  EXPECT_EQ(last, 5);  // the newest request is the one that runs
  EXPECT_EQ(gate->most, 1);
  // Idle again: the next request runs at once.
  runner->request([gate] { gate->run(); });
  ASSERT_TRUE(gate->wait_for(&gate->finished, 3));
}

}  // namespace
}  // namespace pelk
