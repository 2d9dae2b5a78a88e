// The command API and sign-in, on a real engine over loopback.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "support/engine_test.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace pelk::test {
namespace {

// Every 401 in SignIn must carry exactly this body, compared byte for byte.
const char kNotSignedIn[] = R"({"error":"Not signed in to the engine."})";

using ApiTest = EngineTest;

// A fresh engine has default settings, empty lists and nothing spent, plus the start-up scan's
// detect report and its engines list.
TEST_F(ApiTest, StateOfAFreshEngine) {
  auto r = http_request(port_, "POST", "/api/state", {bearer(token_)});
  ASSERT_EQ(r.status, 200) << r.body;
  // The empty expectation means the reply carries no access-control-allow-origin value for any
  // page to rely on.
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.header("access-control-allow-origin"), "");
  auto j = parse_json(r.body);
  ASSERT_TRUE(j) << r.body;
  // Re-dumping the parsed body reproduces it exactly only if the engine writes JSON in dump_json's
  // own form: compact, with sorted keys.
  EXPECT_EQ(dump_json(*j), r.body);  // compact, keys sorted
  auto& s = (*j)["settings"];
  EXPECT_EQ(s["ship"], "PELK");
  EXPECT_EQ(s["budget"], 18);
  EXPECT_EQ(s["breaker"], true);
  EXPECT_EQ(s["version"], "0.2.6");
  // The list name is streamed with each check, so a failure says which of the five lists was not
  // empty.
  for (const char* list : {"islands", "crew", "tasks", "log", "needs"}) EXPECT_EQ((*j)[list], Json::array()) << list;
  EXPECT_EQ((*j)["spent"], 0);
  EXPECT_TRUE((*j)["detect"].is_object());  // the start-up scan's report
  EXPECT_TRUE((*j)["engines"].is_array());

  // GET and HEAD run it too; HEAD drops the body.
  EXPECT_EQ(http_request(port_, "GET", "/api/state", {bearer(token_)}).body, r.body);
  // HEAD keeps the status and a content-length equal to the POST body's size (a body of N bytes
  // gives "N") but sends none of the body.
  auto head = http_request(port_, "HEAD", "/api/state", {bearer(token_)});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("content-length"), std::to_string(r.body.size()));
}

// Each case sends one POST and checks its status; any case expecting 401 must also get
// kNotSignedIn as its body.
TEST_F(ApiTest, SignIn) {
  std::string port = std::to_string(port_);
  // The wrong token differs only in its first character ('a' becomes 'b', anything else becomes
  // 'a'), so it has the right length and the engine must compare content, not just size.
  std::string wrong = token_;
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  using H = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* what;
    std::string target;
    H headers;
    int status;
  } cases[] = {
      {"bearer", "/api/state", {bearer(token_)}, 200},
      {"query token", "/api/state?token=" + token_, {}, 200},
      {"wrong bearer beats right query", "/api/state?token=" + token_, {bearer(wrong)}, 401},
      {"wrong token", "/api/state", {bearer(wrong)}, 401},
      {"one character short", "/api/state", {bearer(token_.substr(1))}, 401},
      {"token with a space after it", "/api/state", {{"Authorization", "Bearer " + token_ + " x"}}, 401},
      {"lower-case bearer", "/api/state", {{"Authorization", "bearer " + token_}}, 401},
      {"no token", "/api/state", {}, 401},
      {"origin 127.0.0.1 with port", "/api/state", {bearer(token_), {"Origin", "http://127.0.0.1:" + port}}, 200},
      {"origin localhost any port", "/api/state", {bearer(token_), {"Origin", "http://localhost:1"}}, 200},
      {"shell pages", "/api/state", {bearer(token_), {"Origin", "pelk://localhost"}}, 200},
      {"origin of another host", "/api/state", {bearer(token_), {"Origin", "http://evil.example"}}, 401},
      {"origin null", "/api/state", {bearer(token_), {"Origin", "null"}}, 401},
      {"good origin, then another host's", "/api/state",
       {bearer(token_), {"Origin", "http://127.0.0.1"}, {"Origin", "http://evil.example"}}, 401},
      {"origin not visible text", "/api/state", {bearer(token_), {"Origin", "http://evil\xc3\xa9"}}, 200},
  };
  for (const auto& c : cases) {
    auto r = http_request(port_, "POST", c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.what;
    if (c.status == 401) {
      EXPECT_EQ(r.body, kNotSignedIn) << c.what;
    }
  }
}

TEST_F(ApiTest, RefusedCommandsAnswer400WithTheirSentence) {
  // A Content-Type is added only when type is non-empty, so an empty type sends the request with
  // no such field.
  auto post = [&](const std::string& cmd, const std::string& body, const std::string& type) {
    std::vector<std::pair<std::string, std::string>> h = {bearer(token_)};
    if (!type.empty()) h.push_back({"Content-Type", type});
    return http_request(port_, "POST", "/api/" + cmd, h, body);
  };
  // If the engine cut the path at the NUL, this existing folder would be accepted and the two NUL
  // cases would get 200 instead of the folder refusal.
  const std::string proj = (tmp_ / "proj").string();  // a folder that exists: the part before a NUL
  std::filesystem::create_directories(proj);
  struct Case {
    const char* what;
    std::string cmd, body, type;
    std::string want;
  } cases[] = {
      {"unknown command", "State", "", "", R"({"error":"Unknown command: State"})"},
      {"percent-decoded name", "st%61te%20", "", "", R"({"error":"Unknown command: state "})"},
      {"missing argument", "settings.set", "{}", "application/json", R"({"error":"Missing key."})"},
      {"JSON without a JSON type is ignored", "settings.set", R"({"key":"ship","value":"x"})", "text/plain",
       R"({"error":"Missing key."})"},
      {"unreadable JSON", "settings.set", R"({"key":)", "application/json", R"({"error":"Missing key."})"},
      {"an array body reaches the command", "settings.set", R"(["key"])", "application/json",
       R"({"error":"Missing key."})"},
      {"a NUL inside a mission's path", "island.add", R"({"name":"x","path":")" + proj + R"(\u0000/no/such"})",
       "application/json", R"({"error":"That folder doesn't exist."})"},
      {"a NUL ending a mission's path", "island.add", R"({"name":"x","path":")" + proj + R"(\u0000"})",
       "application/json", R"({"error":"That folder doesn't exist."})"},
  };
  // Bodies with no JSON type, unreadable JSON and an array all reach settings.set as if empty, so
  // they end in the same "Missing key." refusal.
  for (const auto& c : cases) {
    auto r = post(c.cmd, c.body, c.type);
    EXPECT_EQ(r.status, 400) << c.what;
    EXPECT_EQ(r.body, c.want) << c.what;
  }
  // Even after the refusals, state still lists no islands, so neither NUL path was stored.
  EXPECT_EQ((*parse_json(post("state", "", "").body))["islands"], Json::array()) << "nothing was stored";
  // The same body with a JSON type (parameters allowed) is read.
  auto ok = post("settings.set", R"({"key":"ship","value":"Hull"})", "application/json; charset=utf-8");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, "{}");
  // "state" works with any body.
  EXPECT_EQ(post("state", "[1,2]", "application/vnd.pelk+json").status, 200);
}

// A Content-Length of 33554433 is one byte over 32 MiB (33554432). The engine answers at once and
// treats the body as empty, so settings.set finds no key.
TEST_F(ApiTest, OversizedBodyIsNotReadAndCountsAsEmpty) {
  Socket s(port_);
  ASSERT_TRUE(s.send_all("POST /api/settings.set HTTP/1.1\r\n" + host_field(port_) + "Authorization: Bearer " + token_ +
                         "\r\nContent-Type: application/json\r\nContent-Length: 33554433\r\n\r\n"));
  std::string buf;
  auto r = read_reply(s, buf);  // answered without waiting for the 32 MiB
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"Missing key."})");
}

// The body is sent only after the interim 100 arrives, waiting up to kEventWaitMs; the final 200
// is then read through the same buffer.
TEST_F(ApiTest, BodyAfter100Continue) {
  Socket s(port_);
  std::string body = R"({"key":"ship","value":"Hull"})";
  ASSERT_TRUE(s.send_all("POST /api/settings.set HTTP/1.1\r\n" + host_field(port_) + "Authorization: Bearer " + token_ +
                         "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n"));
  std::string buf;
  EXPECT_EQ(read_reply(s, buf, false, kEventWaitMs).status, 100);
  ASSERT_TRUE(s.send_all(body));
  auto r = read_reply(s, buf);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{}");
}

// One kept-alive connection carries every request, and the last 200 shows that the 405, 404 and
// 400 answers did not close it.
TEST_F(ApiTest, RoutesMethodsAndKeepAlive) {
  HttpConnection c(port_);
  ASSERT_TRUE(c.ok());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(c.request("POST", "/api/state", {bearer(token_)}).status, 200) << i;
  EXPECT_EQ(c.request("PUT", "/api/state", {bearer(token_)}).status, 405);
  // OPTIONS gets 405 even when it carries an Origin, so no preflight request succeeds.
  EXPECT_EQ(c.request("OPTIONS", "/api/state", {{"Origin", "http://localhost"}}).status, 405);
  EXPECT_EQ(c.request("POST", "/ws", {bearer(token_)}).status, 405);
  // A path below a command name is not taken as a command.
  EXPECT_EQ(c.request("POST", "/api/state/x", {bearer(token_)}).status, 404);  // no UI folder
  EXPECT_EQ(c.request("GET", "/", {}).status, 404);
  // %zz is not a valid percent escape, so the target is refused with 400 before any routing.
  EXPECT_EQ(c.request("GET", "/api/%zz", {bearer(token_)}).status, 400);
  EXPECT_EQ(c.request("POST", "/api/state", {bearer(token_)}).status, 200);  // still open
}

}  // namespace
}  // namespace pelk::test
