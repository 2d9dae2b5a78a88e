// The web interface's files from the UI folder, on a real engine.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <future>

#include "support/engine_test.h"
#include "support/http_client.h"
#include "server/static_files.h"
#include "support/temp_dir.h"

namespace pelk::test {
namespace {

void write_file(const std::filesystem::path& p, const std::string& s) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

const char kIndex[] = "<!doctype html><title>PELK</title>";

class StaticTest : public EngineTest {
 protected:
  std::vector<std::string> extra_args() override { return {"--ui", ui_.string()}; }
  void SetUp() override {
    ui_ = tmp_ / "ui";
    write_file(ui_ / "index.html", kIndex);
    write_file(ui_ / "img/ship.png", "\x89PNG0123456789");
    write_file(ui_ / "app.js", "console.log(1)");
    write_file(ui_ / "data.bin.xyz", "raw");
    write_file(ui_ / "packs/default/index.html", "pack page");
    write_file(tmp_ / "secret.txt", "outside");
    std::filesystem::create_symlink(tmp_ / "secret.txt", ui_ / "leak.txt");
    std::filesystem::create_symlink(tmp_.path(), ui_ / "up");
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
  for (const auto& c : cases) {
    auto r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.header("content-type"), c.type) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  auto redirect = get("/img?x=1");
  EXPECT_EQ(redirect.status, 307);
  EXPECT_EQ(redirect.header("location"), "/img/?x=1");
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
  auto first = get("/img/ship.png");
  std::string modified = first.header("last-modified");
  ASSERT_FALSE(modified.empty());
  EXPECT_EQ(get("/img/ship.png", {{"If-Modified-Since", modified}}).status, 304);
  EXPECT_EQ(get("/img/ship.png", {{"If-Modified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}}).status, 200);
}

TEST(StaticFallback, MissingIndexAnswers404) {
  TempDir tmp;
  write_file(tmp / "ui/a.txt", "a");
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
  for (const Case& c : cases) {
    std::filesystem::remove(tmp / "ui/a.txt");
    write_file(tmp / "ui/a.txt", "abcdef");
    rep = serve_static(tmp / "ui", req);
    ASSERT_TRUE(rep.file) << c.what;
    std::filesystem::remove(tmp / "ui/a.txt");
    c.replace(tmp / "ui/a.txt");
    auto read = std::async(std::launch::async, [&] { return read_piece(*rep.file, 0, 6, piece); });
    if (read.wait_for(std::chrono::milliseconds(kEventWaitMs)) != std::future_status::ready) {
      // Unblock the reader so the test can end, then fail.
      int w = ::open((tmp / "ui/a.txt").c_str(), O_WRONLY | O_CLOEXEC);
      if (w >= 0) ::close(w);
      ADD_FAILURE() << c.what << ": the read waited";
    }
    EXPECT_FALSE(read.get()) << c.what;
  }
}

}  // namespace
}  // namespace pelk::test
