// The web interface's files from the UI folder, on a real engine.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <future>

#include "support/agent_exchange.h"
#include "support/engine_test.h"
#include "support/http_client.h"
#include "server/host_check.h"
#include "server/static_files.h"
#include "support/temp_dir.h"

namespace pelk::test {
namespace {

// Tests how a running engine serves its web interface's files from the folder given by --ui. It
// checks content types, the fallback to index.html, folder redirects, and that neither "..",
// encoded separators, symbolic links nor NUL leave the folder. It also covers byte ranges,
// conditional requests, Host checks and cache-control. StaticTest writes a fixed folder under tmp_
// and only then calls EngineTest::SetUp, so every file exists before the engine starts. Two tests
// skip HTTP and call serve_static, read_piece and listener_host_names directly.
void write_file(const std::filesystem::path& p, const std::string& s) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

// The body that every fallback case compares against, so it must stay equal to what SetUp writes
// to index.html.
const char kIndex[] = "<!doctype html><title>PELK</title>";

class StaticTest : public EngineTest {
 protected:
  // Reads ui_, which SetUp fills before it calls EngineTest::SetUp.
  std::vector<std::string> extra_args() override { return {"--ui", ui_.string()}; }
  void SetUp() override {
    ui_ = tmp_ / "ui";
    write_file(ui_ / "index.html", kIndex);
    // Fourteen bytes: one byte 0x89, "PNG" and ten digits. The range cases and their "/14" totals
    // depend on this length.
    write_file(ui_ / "img/ship.png", "\x89PNG0123456789");
    write_file(ui_ / "app.js", "console.log(1)");
    write_file(ui_ / "data.bin.xyz", "raw");
    write_file(ui_ / "packs/default/index.html", "pack page");
    // A dot file inside the folder. The Host test asks for it to show that a refused request reads
    // nothing at all.
    write_file(ui_ / ".env", "KEY=1");
    // This file lies outside the folder. The symbolic links below point at it and at tmp_ itself,
    // and every path through them must fall back to the index.
    write_file(tmp_ / "secret.txt", "outside");
    std::filesystem::create_symlink(tmp_ / "secret.txt", ui_ / "leak.txt");
    std::filesystem::create_symlink(tmp_.path(), ui_ / "up");
    // The base SetUp runs last, once the folder is complete.
    EngineTest::SetUp();
  }
  HttpReply get(const std::string& target, std::vector<std::pair<std::string, std::string>> h = {}) {
    return http_request(port_, "GET", target, h);
  }
  std::filesystem::path ui_;
};

TEST_F(StaticTest, FilesWithTheirTypesAndTheIndexFallback) {
  struct Case {
    std::string target;
    int status;
    std::string type, body;
  } cases[] = {
      {"/", 200, "text/html", kIndex},
      {"/img/ship.png", 200, "image/png", "\x89PNG0123456789"},
      {"/app.js", 200, "text/javascript", "console.log(1)"},
      {"/data.bin.xyz", 200, "application/octet-stream", "raw"},
      {"/packs/default/", 200, "text/html", "pack page"},
      {"/im%67/ship.png", 200, "image/png", "\x89PNG0123456789"},
      {"/settings", 200, "text/html", kIndex},            // a page route of the interface
      {"/img/none.png?x=1", 200, "text/html", kIndex},
      {"/../secret.txt", 200, "text/html", kIndex},       // ".." never leaves the folder
      {"/img/%2e%2e/%2e%2e/secret.txt", 200, "text/html", kIndex},
      {"/leak.txt", 200, "text/html", kIndex},            // a symbolic link out of the folder
      {"/up/secret.txt", 200, "text/html", kIndex},
      {"/img%5c..%5c..%5csecret.txt", 200, "text/html", kIndex},  // backslashes
      {"/index.html%00.png", 200, "text/html", kIndex},   // NUL
  };
  // Each target is streamed into its failure messages, so a failing case names itself.
  for (const auto& c : cases) {
    auto r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.header("content-type"), c.type) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  // A folder named without its slash gets a 307 to the slashed form, and the query string is
  // carried over.
  auto redirect = get("/img?x=1");
  EXPECT_EQ(redirect.status, 307);
  EXPECT_EQ(redirect.header("location"), "/img/?x=1");
  // The body "console.log(1)" is 14 characters, so HEAD must report content-length 14 and send no
  // body.
  EXPECT_EQ(http_request(port_, "POST", "/app.js").status, 405);
  auto head = http_request(port_, "HEAD", "/app.js");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "14");
  EXPECT_EQ(head.body, "");
}

TEST_F(StaticTest, FolderRedirectsStayOnThisHost) {
  struct Case {
    std::string target, location;
  } cases[] = {
      {"//img", "/img/"},  // not "//img/", which names the host "img"
      {"///img?x=1", "/img/?x=1"},
      {"//packs//default", "/packs/default/"},
      {"/./img", "/img/"},
      {"/%2Fimg", "/%2Fimg/"},  // an encoded "/" stays encoded
  };
  // Repeated and leading slashes and "." segments collapse before the Location is built. A
  // Location starting with "//" would name another host.
  for (const auto& c : cases) {
    auto r = get(c.target);
    EXPECT_EQ(r.status, 307) << c.target;
    EXPECT_EQ(r.header("location"), c.location) << c.target;
  }
}

TEST_F(StaticTest, SingleRangesAndConditionalRequests) {
  struct Case {
    std::string range;
    int status;
    std::string body, content_range;
  } cases[] = {
      {"bytes=2-5", 206, "NG01", "bytes 2-5/14"},
      {"bytes=10-", 206, "6789", "bytes 10-13/14"},
      {"bytes=-3", 206, "789", "bytes 11-13/14"},
      {"bytes=10-99", 206, "6789", "bytes 10-13/14"},
      {"bytes=14-", 416, "", "bytes */14"},
      {"bytes=0-1,4-5", 200, "\x89PNG0123456789", ""},  // several ranges: the whole file
      {"lines=1-2", 200, "\x89PNG0123456789", ""},
  };
  for (const auto& c : cases) {
    auto r = get("/img/ship.png", {{"Range", c.range}});
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.body, c.body) << c.range;
    EXPECT_EQ(r.header("content-range"), c.content_range) << c.range;
  }
  // Sending back the file's own Last-Modified gives 304, and an epoch date older than the file
  // gives the full 200.
  auto first = get("/img/ship.png");
  std::string modified = first.header("last-modified");
  ASSERT_FALSE(modified.empty());
  EXPECT_EQ(get("/img/ship.png", {{"If-Modified-Since", modified}}).status, 304);
  EXPECT_EQ(get("/img/ship.png", {{"If-Modified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}}).status, 200);
}

TEST(StaticFallback, MissingIndexAnswers404) {
  TempDir tmp;
  write_file(tmp / "ui/a.txt", "a");
  // There is no index.html here, so an unknown path has nothing to fall back to and must get 404
  // with an empty body.
  Engine e({"--port", "0", "--data", (tmp / "data").string(), "--ui", (tmp / "ui").string(), "--exit-with-stdin"});
  ASSERT_TRUE(e.wait_up());
  EXPECT_EQ(http_request(e.port(), "GET", "/a.txt").status, 200);
  auto r = http_request(e.port(), "GET", "/nothing");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "");
}

// A file that turns into something else between its choice and its reading
// cuts the reply short at once; a FIFO in its place never holds the reader.
TEST(StaticPieces, FileReplacedAfterItWasChosen) {
  TempDir tmp;
  write_file(tmp / "ui/a.txt", "abcdef");
  StaticRequest req;
  req.raw_path = "/a.txt";
  // serve_static chooses the file and returns rep.file. read_piece then reads from it by offset
  // and length: offset 2 and length 3 of "abcdef" give "cde".
  StaticReply rep = serve_static(tmp / "ui", req);
  ASSERT_EQ(rep.status, 200);
  ASSERT_TRUE(rep.file);
  std::string piece;
  ASSERT_TRUE(read_piece(*rep.file, 2, 3, piece));
  EXPECT_EQ(piece, "cde");
  struct Case {
    const char* what;
    void (*replace)(const std::filesystem::path&);
  } cases[] = {
      {"gone", [](const std::filesystem::path& p) { std::filesystem::remove(p); }},
      {"rewritten", [](const std::filesystem::path& p) { write_file(p, "ABCDEFGH"); }},
      {"a FIFO", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  // Each case writes a.txt again and has it chosen anew. Only then is the path replaced, so the
  // read meets a changed file.
  for (const Case& c : cases) {
    std::filesystem::remove(tmp / "ui/a.txt");
    write_file(tmp / "ui/a.txt", "abcdef");
    rep = serve_static(tmp / "ui", req);
    ASSERT_TRUE(rep.file) << c.what;
    std::filesystem::remove(tmp / "ui/a.txt");
    c.replace(tmp / "ui/a.txt");
    // The read runs on another thread with a bounded wait, so a read stuck on the FIFO fails the
    // test instead of hanging it.
    auto read = std::async(std::launch::async, [&] { return read_piece(*rep.file, 0, 6, piece); });
    if (read.wait_for(std::chrono::milliseconds(kEventWaitMs)) != std::future_status::ready) {
      // Unblock the reader so the test can end, then fail.
      int w = ::open((tmp / "ui/a.txt").c_str(), O_WRONLY | O_CLOEXEC);
      if (w >= 0) ::close(w);
      ADD_FAILURE() << c.what << ": the read waited";
    }
    // In every case, whether gone, rewritten or a FIFO, read_piece must report failure rather than
    // return bytes.
    EXPECT_FALSE(read.get()) << c.what;
  }
}

// A page of another site whose name was pointed at this machine names that
// site in Host: it must read nothing, on any path.
TEST_F(StaticTest, OnlyRequestsNamingThisListenerAreAnswered) {
  const std::string p = std::to_string(port_);
  // The port wraps from 65535 to 1, so the "other port" is always a valid and different number.
  const std::string other_port = std::to_string(port_ == 65535 ? 1 : port_ + 1);
  struct Case {
    std::string fields;  // the Host fields, each with its line end
    bool answered;
  } cases[] = {
      {"Host: 127.0.0.1:" + p + "\r\n", true},
      {"Host: localhost:" + p + "\r\n", true},
      {"Host: LocalHost:" + p + "\r\n", true},
      {"Host: [::1]:" + p + "\r\n", true},
      {"Host: 127.0.0.1\r\n", false},  // no port: port 80, another listener
      {"Host: localhost\r\n", false},
      {"Host: [::1]\r\n", false},
      {"Host: 127.0.0.1:" + other_port + "\r\n", false},
      {"Host: 127.0.0.1:0" + p + "\r\n", false},
      {"Host: evil.example:" + p + "\r\n", false},
      {"Host: evil.example\r\n", false},
      {"Host: 2130706433:" + p + "\r\n", false},
      {"Host: 0x7f.1:" + p + "\r\n", false},
      {"Host: 127.1:" + p + "\r\n", false},
      {"Host: [::ffff:127.0.0.1]:" + p + "\r\n", false},
      {"Host: localhost.:" + p + "\r\n", false},
      {"Host: \r\n", false},
      {"", false},
      {"Host: 127.0.0.1:" + p + "\r\nHost: 127.0.0.1:" + p + "\r\n", false},
      {"Host: evil.example\r\nHost: 127.0.0.1:" + p + "\r\n", false},
  };
  // These fields turn /ws into a WebSocket handshake, whose success is 101 rather than 200.
  const std::string upgrade =
      "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  struct Path {
    std::string target, fields;
    int status;
  } paths[] = {
      {"/index.html", "", 200},
      {"/.env", "", 200},
      {"/api/state?token=" + token_, "", 200},
      {"/ws?token=" + token_, upgrade, 101},
  };
  // Every Host case is tried on every path, including the API and WebSocket, so a refusal cannot
  // depend on the route.
  for (const Case& c : cases) {
    for (const Path& path : paths) {
      // Only eight characters of the target go into messages, which keeps the token out of failure
      // output.
      std::string what = path.target.substr(0, 8) + " with [" + c.fields + "]";
      Socket s(port_);
      ASSERT_TRUE(s.send_all("GET " + path.target + " HTTP/1.1\r\n" + c.fields + path.fields + "\r\n")) << what;
      std::string buf;
      HttpReply r = read_reply(s, buf);
      if (c.answered) {
        EXPECT_EQ(r.status, path.status) << what;
        continue;
      }
      // A refusal is 421 with no body and no content type, and the server then closes the
      // connection.
      EXPECT_EQ(r.status, 421) << what;
      EXPECT_EQ(r.body, "") << what;
      EXPECT_EQ(r.header("content-type"), "") << what;
      EXPECT_EQ(read_to_end(s), "") << what << ": the connection ends with the refusal";
    }
  }
}

TEST(ListenerHostNames, BareNamesOnlyForPortEighty) {
  struct Case {
    std::string host;
    uint16_t port;
    std::vector<std::string> names;
  } cases[] = {
      {"127.0.0.1", 7799, {"127.0.0.1:7799", "localhost:7799", "[::1]:7799"}},
      {"Localhost", 7799, {"127.0.0.1:7799", "localhost:7799", "[::1]:7799"}},
      {"::1", 7799, {"127.0.0.1:7799", "localhost:7799", "[::1]:7799"}},
      {"pelk.internal", 7799, {"127.0.0.1:7799", "localhost:7799", "[::1]:7799", "pelk.internal:7799"}},
      {"127.0.0.2", 80, {"127.0.0.1:80", "127.0.0.1", "localhost:80", "localhost", "[::1]:80", "[::1]",
                         "127.0.0.2:80", "127.0.0.2"}},
  };
  // Loopback names always come with the port. Bare names appear only for port 80, and a host that
  // is not loopback is added after the loopback names.
  for (const Case& c : cases) EXPECT_EQ(listener_host_names(c.host, c.port), c.names) << c.host;
}

// The web interface is opened at an address that carries the token: neither
// its page nor a command's reply may be kept by a cache.
TEST_F(StaticTest, PagesAndCommandRepliesAreNotStored) {
  struct Case {
    std::string target;
    std::string cache_control;
  } cases[] = {
      {"/", "no-store"},
      {"/settings", "no-store"},
      {"/packs/default/index.html", "no-store"},
      {"/app.js", ""},
      {"/img/ship.png", ""},
      {"/api/state?token=" + token_, "no-store"},
      {"/api/state", "no-store"},  // refused, and still not stored
      {"/api/no.such?token=" + token_, "no-store"},
  };
  // Pages, including a page route and a pack's index, and every API reply, even a refused or
  // unknown command, must carry no-store. Scripts and images carry no cache-control.
  for (const Case& c : cases) EXPECT_EQ(get(c.target).header("cache-control"), c.cache_control) << c.target;
  // The 304 for the page must still say no-store.
  auto again = get("/", {{"If-Modified-Since", get("/").header("last-modified")}});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.header("cache-control"), "no-store");
}

}  // namespace
}  // namespace pelk::test
