#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/json.h"
#include "detect/local_server.h"
#include "detect_server_fixture.h"

namespace pelk {
namespace {

using testing::FakeServer;
using testing::http_answer;
using Names = std::optional<std::vector<std::string>>;

// Uses the path and keys of the first entry of local_servers.
Names ollama(int port) { return probe_local_server(port, "/api/tags", "models", "name"); }

TEST(LocalServer, Table) {
  auto servers = local_servers();
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0].name, "Ollama");
  EXPECT_EQ(servers[0].port, 11434);
  EXPECT_EQ(servers[0].path, "/api/tags");
  EXPECT_EQ(servers[0].list_key, "models");
  EXPECT_EQ(servers[0].name_key, "name");
  EXPECT_EQ(servers[1].name, "LM Studio");
  EXPECT_EQ(servers[1].port, 1234);
  EXPECT_EQ(servers[1].path, "/v1/models");
  EXPECT_EQ(servers[1].list_key, "data");
  EXPECT_EQ(servers[1].name_key, "id");
}

TEST(LocalServer, ListsModelNames) {
  FakeServer s(http_answer(R"({"models":[{"name":"llama3:8b"},{"name":"qwen2.5"}]})"));
  EXPECT_EQ(ollama(s.port()), (std::vector<std::string>{"llama3:8b", "qwen2.5"}));
  EXPECT_EQ(s.requests(), std::vector<std::string>{
                              "GET /api/tags HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"});
}

TEST(LocalServer, AnswersThatCountAndAnswersThatDont) {
  // The list mixes usable and unusable entries: a 100-character name, an entry without "name", a
  // numeric name and a bare string, then m1 to m79. The three bad ones are skipped, the long name
  // is cut to 60 and only the first 50 names remain.
  Json many = Json::array();
  many.push_back({{"name", std::string(100, 'x')}});
  many.push_back({{"model", "no name"}});
  many.push_back({{"name", 7}});
  many.push_back("plain");
  for (int i = 1; i < 80; ++i) many.push_back({{"name", "m" + std::to_string(i)}});
  // The expected names are the cut long name plus m1 to m49, so 1 + 49 = 50.
  std::vector<std::string> first50 = {std::string(60, 'x')};
  for (int i = 1; i < 50; ++i) first50.push_back("m" + std::to_string(i));

  // A 404 status still parses and an invalid byte becomes U+FFFD. The body must come after a blank
  // line and be exactly one JSON object holding an array at list_key.
  struct Case {
    std::string what;
    std::string answer;
    Names want;
  } cases[] = {
      {"empty list is still up", http_answer(R"({"models":[]})"), std::vector<std::string>{}},
      {"status not looked at", http_answer(R"({"models":[{"name":"a"}]})", "404 Not Found"),
       std::vector<std::string>{"a"}},
      {"at most 50 names, cut to 60, others skipped", http_answer(dump_json(Json{{"models", many}})),
       first50},
      {"invalid UTF-8 replaced",
       http_answer("{\"models\":[{\"name\":\"a\xff"
                   "b\"}]}"),
       std::vector<std::string>{"a\uFFFDb"}},
      {"body not JSON", http_answer("<html>"), std::nullopt},
      {"trailing text", http_answer(R"({"models":[]} x)"), std::nullopt},
      {"list is an object", http_answer(R"({"models":{"name":"a"}})"), std::nullopt},
      {"list key missing", http_answer(R"({"data":[]})"), std::nullopt},
      {"top level an array", http_answer(R"([{"name":"a"}])"), std::nullopt},
      {"no blank line", "HTTP/1.1 200 OK\r\n{\"models\":[]}", std::nullopt},
      {"nothing sent", "", std::nullopt},
      // Reading stops near 2 MB, so a longer answer arrives cut and does not parse.
      {"answer of 3 MB", http_answer("{\"models\":[{\"name\":\"" + std::string(3000000, 'z') + "\"}]}"),
       std::nullopt},
  };
  for (const auto& c : cases) {
    FakeServer s(c.answer);
    EXPECT_EQ(ollama(s.port()), c.want) << c.what;
  }
}

TEST(LocalServer, UnreachableOrSilentServers) {
  int64_t start = steady_ms();
  // Nothing listens on the closed port, so the probe must fail well within five seconds.
  EXPECT_EQ(ollama(FakeServer::closed_port()), std::nullopt);
  EXPECT_LT(steady_ms() - start, 5000);

  // Headers, then silence: given up 500 ms later, and the cut body fails,
  // long before the server would close.
  FakeServer silent("HTTP/1.1 200 OK\r\n\r\n{\"models\":[", 60000);
  // The server holds the line for 60 s after the partial body, so a result within 30 s shows that
  // the probe stopped on its own.
  start = steady_ms();
  EXPECT_EQ(ollama(silent.port()), std::nullopt);
  int64_t took = steady_ms() - start;
  EXPECT_GE(took, 450);
  EXPECT_LT(took, 30000);

  // A server that never stops talking (a minute of bytes) is cut off after 2 s.
  FakeServer chatty(http_answer("{\"models\":[{\"name\":\"" + std::string(12000, 'y') + "\"}]}"), 0, 5);
  // At 5 ms per byte, an answer of about 12,000 bytes would take about a minute. The lower bound
  // of 1950 ms together with nullopt shows the probe stops at its two-second limit with the body
  // still incomplete.
  start = steady_ms();
  EXPECT_EQ(ollama(chatty.port()), std::nullopt);
  took = steady_ms() - start;
  EXPECT_GE(took, 1950);
  EXPECT_LT(took, 30000);
}

}  // namespace
}  // namespace pelk
