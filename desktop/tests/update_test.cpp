// Self-update against a local HTTPS server with a test certificate authority,
// and releases signed by Debian's minisign.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <set>
#include <fstream>
#include <sstream>

#include "base/process.h"
#include "shell_harness.h"
#include "base/random.h"
#include "update/manifest.h"
#include "update/minisign.h"
#include "update/release_archive.h"
#include "update/semver.h"
#include "update/update_service.h"

namespace fs = std::filesystem;
using namespace pelk;
using namespace pelk::update;

namespace {

// Reads the whole file as bytes. A file that can't be opened yields an empty string, which
// running() relies on for a process whose /proc entry is gone.
std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Parent folders are made first, and the file is truncated. The permissions are set after writing,
// so the scripts pass owner_all to be runnable; the default is read and write for the owner only.
void write_file(const fs::path& p, const std::string& text, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, perms);
}

// A spawn failure or a non-zero exit is recorded as a test failure, with the program's standard
// error, but the test goes on. The result is standard output, or an empty string when nothing
// could be run.
std::string run(std::vector<std::string> argv, const fs::path& cwd = {}) {
  SpawnOptions o;
  o.argv = std::move(argv);
  if (!cwd.empty()) o.cwd = cwd.string();
  auto r = run_process(o);
  EXPECT_TRUE(r.ok() && r->status.code == 0) << o.argv[0] << ": " << (r.ok() ? r->err : r.error().text);
  return r.ok() ? r->out : "";
}

// Standard base64 with "=" padding, which is how the settings and the manifest take the minisign
// key and signature files. Every three bytes make four characters. One byte left over gives two
// characters and "==", so "M" (0x4D) becomes indices 19 and 16, "TQ==". Two bytes left over give
// three characters and "=".
std::string base64(const std::string& data) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    uint32_t n = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    out += {t[n >> 18], t[(n >> 12) & 63], t[(n >> 6) & 63], t[n & 63]};
  }
  if (i + 1 == data.size()) {
    uint32_t n = uint8_t(data[i]) << 16;
    out += {t[n >> 18], t[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == data.size()) {
    uint32_t n = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8);
    out += {t[n >> 18], t[(n >> 12) & 63], t[(n >> 6) & 63], '='};
  }
  return out;
}

// The tools these tests need that aren't installed here (scripts/setup installs them).
std::string missing_tools() {
  // The tools are looked up at fixed absolute paths and must be executable. Their names are joined
  // with ", ", and the result is empty when all four are there.
  std::string missing;
  for (const char* t : {"/usr/bin/minisign", "/usr/bin/openssl", "/usr/bin/python3", "/usr/bin/tar"})
    if (access(t, X_OK) != 0) missing += (missing.empty() ? "" : ", ") + std::string(t);
  return missing;
}

// Keys, certificates and a running HTTPS server, shared by the tests of this file.
class UpdateTest : public ::testing::Test {
 protected:
  // A temporary folder with a random name for the whole suite. It holds the keys, certificates,
  // staging folders and program folders. It stays empty when tools are missing, so
  // TearDownTestSuite then removes nothing.
  static inline fs::path dir;
  // The server's document root: manifests and archives are published here.
  static inline fs::path www;
  // Stays -1 until the server is spawned, so TearDownTestSuite only stops a server that started.
  static inline pid_t server = -1;
  static inline int port = 0;
  // The base64 of each whole .pub file, in the form UpdateSettings takes a key. other_pubkey's
  // pair signs releases that key.pub must refuse.
  static inline std::string pubkey, other_pubkey;

  // Runs once for all UpdateTest tests. With missing tools it returns at once, and SetUp fails
  // each test instead.
  static void SetUpTestSuite() {
    if (!missing_tools().empty()) return;
    dir = fs::temp_directory_path() / ("pelk-update-" + random_token());
    www = dir / "www";
    fs::create_directories(www);
    // -W leaves the secret key unencrypted, so signing in publish_folder never prompts for a
    // password.
    run({"minisign", "-G", "-W", "-p", (dir / "key.pub").string(), "-s", (dir / "key.sec").string()});
    run({"minisign", "-G", "-W", "-p", (dir / "other.pub").string(), "-s", (dir / "other.sec").string()});
    pubkey = base64(read_file(dir / "key.pub"));
    other_pubkey = base64(read_file(dir / "other.pub"));
    // A certificate authority and a server certificate for 127.0.0.1.
    run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
         "-days", "2", "-subj", "/CN=PELK test CA"}, dir);
    // The server key and request are made in dir, because run passes dir as the working folder for
    // these relative names.
    run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", "srv.key", "-out", "srv.csr", "-subj",
         "/CN=127.0.0.1"}, dir);
    write_file(dir / "ext.cnf", "subjectAltName=IP:127.0.0.1\n");
    run({"openssl", "x509", "-req", "-in", "srv.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
         "-out", "srv.pem", "-days", "2", "-extfile", "ext.cnf"}, dir);
    // The server script's path comes from the build, and the script prints its port as its first
    // line. That line is read one byte at a time up to the newline, then the pipe is closed. atoi
    // gives 0 on anything else, which the assertion catches.
    SpawnOptions o;
    o.argv = {"python3", PELK_UPDATE_SERVER, www.string(), (dir / "srv.pem").string(), (dir / "srv.key").string()};
    o.pipe_stdout = true;
    auto c = spawn_process(o);
    ASSERT_TRUE(c.ok());
    server = c->pid;
    std::string line;
    char ch;
    while (::read(c->out_fd, &ch, 1) == 1 && ch != '\n') line += ch;
    ::close(c->out_fd);
    port = std::atoi(line.c_str());
    ASSERT_GT(port, 0);
  }

  // The server's process group gets SIGTERM and the server is reaped. Removal uses the error_code
  // overload, so a partly removed folder doesn't throw.
  static void TearDownTestSuite() {
    if (server > 0) {
      kill_process_group(server, SIGTERM);
      wait_process(server);
    }
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }

  // Missing tools fail each test rather than skip it. Every test starts from a fresh old release.
  void SetUp() override {
    if (auto missing = missing_tools(); !missing.empty())
      GTEST_FAIL() << missing << " isn't installed: scripts/setup installs it";
    make_old_release();
  }

  // A new program folder `app` that holds the release 0.2.6.
  void make_old_release() {
    // The random parent folder holds only "pelk", so names_beside shows exactly what an install
    // leaves beside the program folder.
    app = dir / ("app-" + random_token()) / "pelk";
    write_file(app / "pelk_desktop", "#!/bin/sh\necho old\n", fs::perms::owner_all);
    write_file(app / "pelk", "#!/bin/sh\n", fs::perms::owner_all);
    write_file(app / "VERSION", "0.2.6\n");
  }

  // A path on the test server over HTTPS.
  std::string url(const std::string& path) { return "https://127.0.0.1:" + std::to_string(port) + "/" + path; }

  // The key, the manifest address and the test CA's certificate, so the client trusts the server's
  // certificate.
  UpdateSettings settings(const std::string& key) { return {key, url("latest.json"), (dir / "ca.pem").string()}; }

  // A release archive for `version` (inside VERSION: `inside`), signed with `seckey`.
  void publish(const std::string& version, const std::string& inside, const std::string& seckey = "key.sec",
               const std::string& package_path = "", bool tamper = false) {
    // inside may differ from version, which makes an archive whose VERSION file doesn't match the
    // manifest.
    publish_folder(version, release_stage(inside), seckey, package_path, tamper);
  }

  // The folder `stage` as the signed release `version`.
  void publish_folder(const std::string& version, const fs::path& stage, const std::string& seckey = "key.sec",
                      const std::string& package_path = "", bool tamper = false) {
    // The random part keeps successive publishes in one test from overwriting each other.
    fs::path tarball = www / ("pelk-" + version + "-" + random_token() + ".tar.gz");
    // Packing "." from inside the stage makes every member name start with "./".
    run({"tar", "-czf", tarball.string(), "-C", stage.string(), "."});
    // The signature's trusted comment is "pelk <version>".
    run({"minisign", "-S", "-s", (dir / seckey).string(), "-m", tarball.string(), "-x",
         tarball.string() + ".minisig", "-t", "pelk " + version});
    // The signature is read before tampering, so it covers the original bytes. Tampering then
    // flips the lowest bit of the middle byte.
    std::string sig = base64(read_file(tarball.string() + ".minisig"));
    if (tamper) {
      std::string bytes = read_file(tarball);
      bytes[bytes.size() / 2] ^= 1;
      write_file(tarball, bytes);
    }
    // A package_path names a file never written to www, which the server answers with 404.
    std::string package = package_path.empty() ? url(tarball.filename().string()) : url(package_path);
    // The manifest names one package for linux-x86_64, with the base64 of the whole .minisig file
    // as its signature.
    write_file(www / "latest.json",
               "{\"version\":\"" + version + "\",\"notes\":\"Fresh paint\",\"pub_date\":\"2025-03-01T09:05:00Z\"," +
                   "\"platforms\":{\"linux-x86_64\":{\"url\":\"" + package + "\",\"signature\":\"" + sig + "\"}}}");
    // A status file left by an earlier step would make the server answer with that code instead of
    // the new manifest, as the 204 and 500 cases show.
    fs::remove(www / "latest.json.status");
    last_package = tarball;
  }

  // A release folder for `version` as publish makes it.
  fs::path release_stage(const std::string& version) {
    // Its pelk_desktop prints "new <version>", so a run shows which release is in place.
    fs::path stage = dir / ("stage-" + random_token());
    write_file(stage / "pelk_desktop", "#!/bin/sh\necho new " + version + "\n", fs::perms::owner_all);
    write_file(stage / "pelk", "#!/bin/sh\n", fs::perms::owner_all);
    write_file(stage / "ui" / "index.html", "<p>new</p>");
    write_file(stage / "VERSION", version + "\n");
    return stage;
  }

  // The release 0.3.0 as a gzip-compressed tar archive, made by Python's
  // tarfile with the `extra` members after the release's own: each one
  // {"name", "type" (file, sym, hard, fifo, chr or blk), "link", "mode"}.
  std::string release_with(const Json& extra) {
    // Python's tarfile writes headers for FIFOs, devices and links under any name without making
    // them on disk. Devices get the numbers 1,3. Only regular files carry data, and it is empty.
    // The mode is read as octal and defaults to 644.
    fs::path out = dir / ("odd-" + random_token() + ".tar.gz");
    run({"/usr/bin/python3", "-c",
         "import io, json, sys, tarfile\n"
         "out, stage, extra = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])\n"
         "kinds = {'file': tarfile.REGTYPE, 'sym': tarfile.SYMTYPE, 'hard': tarfile.LNKTYPE,\n"
         "         'fifo': tarfile.FIFOTYPE, 'chr': tarfile.CHRTYPE, 'blk': tarfile.BLKTYPE}\n"
         "with tarfile.open(out, 'w:gz', format=tarfile.GNU_FORMAT) as t:\n"
         "    t.add(stage, arcname='.')\n"
         "    for m in extra:\n"
         "        i = tarfile.TarInfo(m['name'])\n"
         "        i.type = kinds[m['type']]\n"
         "        i.linkname = m.get('link', '')\n"
         "        i.mode = int(m.get('mode', '644'), 8)\n"
         "        i.devmajor, i.devminor = 1, 3\n"
         "        t.addfile(i, io.BytesIO(b'') if i.type == tarfile.REGTYPE else None)\n",
         out.string(), release_stage("0.3.0").string(), extra.dump()});
    return read_file(out);
  }

  // The hooks count stops and starts and record the program exec would run. exec_result is what
  // the exec hook returns: empty means success, and text stands for a failed exec.
  UpdateService service(const std::string& key) {
    ShellHooks h;
    h.app_dir = app;
    h.stop_engine = [this] {
      ++stops;
      // The progress is read at the moment of the stop through `last`, so each test must point
      // `last` at its service before an install gets this far.
      progress_at_stop = last->update_progress();
    };
    h.start_engine = [this] { ++starts; };
    h.exec_program = [this](const fs::path& program) -> std::optional<std::string> {
      exec_path = program;
      return exec_result;
    };
    // The running version 0.2.6 matches the VERSION written by make_old_release.
    return UpdateService(settings(key), "0.2.6", h);
  }

  fs::path app;
  fs::path last_package;
  // Counted across a whole test, except that the progress test resets stops between its passes.
  int stops = 0, starts = 0;
  Json progress_at_stop;
  UpdateService* last = nullptr;
  fs::path exec_path;
  std::optional<std::string> exec_result;
};

// The progress while nothing installs: no phase, no bytes and an unknown total.
const Json kIdle = {{"done", 0}, {"phase", ""}, {"total", nullptr}};

// The names beside the program's folder, the folder's own too.
std::set<std::string> names_beside(const fs::path& app) {
  // The listing includes "pelk" itself, so a folder untouched by an update gives just {"pelk"}.
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(app.parent_path())) names.insert(e.path().filename().string());
  return names;
}

// True while the process runs (a zombie has ended).
bool running(pid_t pid) {
  // The state letter follows ") " after the command name. The name may itself hold ")", so the
  // last one is searched. A missing stat file reads as empty and counts as not running.
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Components compare as numbers, so 2.6 < 2.10, and numeric prerelease parts do too. A prerelease
// is below its release, and build metadata is ignored. Leading zeros and a missing patch are
// refused.
TEST(UpdateUnits, SemverOrderAndDates) {
  auto v = [](const char* s) { return *parse_semver(s); };
  EXPECT_LT(compare_semver(v("0.2.6"), v("0.2.10")), 0);
  EXPECT_LT(compare_semver(v("1.0.0-beta.2"), v("1.0.0-beta.11")), 0);
  EXPECT_LT(compare_semver(v("1.0.0-rc.1"), v("1.0.0")), 0);
  EXPECT_EQ(compare_semver(v("1.0.0+build"), v("1.0.0")), 0);
  EXPECT_FALSE(parse_semver("1.02.0"));
  EXPECT_FALSE(parse_semver("1.2"));

  // The hour loses its leading zero. Trailing zeros of the fraction are dropped, down to one
  // digit. The offset is printed with seconds.
  struct {
    const char* in;
    const char* want;
  } dates[] = {
      {"2025-03-01T09:05:00Z", "2025-03-01 9:05:00.0 +00:00:00"},
      {"2025-12-31T23:59:59.120+02:30", "2025-12-31 23:59:59.12 +02:30:00"},
      {"2025-01-02T00:00:00.000000001-05:00", "2025-01-02 0:00:00.000000001 -05:00:00"},
  };
  for (auto& d : dates) EXPECT_EQ(format_release_date(d.in).value_or("none"), d.want) << d.in;
  EXPECT_FALSE(format_release_date("yesterday"));
}

// An empty key turns updates off, and so does an endpoint of blanks. An http endpoint still
// reports "updates" as true, but checking and installing are refused, and progress stays idle.
TEST(UpdateUnits, UnconfiguredAndPlainHttpBuilds) {
  ShellHooks h;
  UpdateService none({"", "https://example.invalid/latest.json", ""}, "0.2.6", h);
  EXPECT_EQ(none.app_version(), (Json{{"failed", nullptr}, {"updates", false}, {"version", "0.2.6"}}));
  EXPECT_EQ(none.update_check().error().text, "This build doesn't check for updates.");
  EXPECT_EQ(none.update_install().error().text, "This build doesn't check for updates.");
  UpdateService blank({"key", "   ", ""}, "0.2.6", h);
  EXPECT_EQ(blank.app_version()["updates"], false);

  UpdateService http({"c29tZSBrZXk=", "http://127.0.0.1:9/latest.json", ""}, "0.2.6", h);
  EXPECT_EQ(http.app_version()["updates"], true);
  EXPECT_EQ(http.update_check().error().text, "The update address isn't HTTPS, so it isn't used.");
  EXPECT_EQ(http.update_install().error().text, "The update address isn't HTTPS, so it isn't used.");
  EXPECT_EQ(http.update_progress(), kIdle);
}

// A 204 answer from the server means no update. An equal or older version is not offered, and
// install refuses it without stopping the engine.
TEST_F(UpdateTest, NoUpdateWhenNoContentOrNotNewer) {
  auto s = service(pubkey);
  write_file(www / "latest.json.status", "204");
  EXPECT_EQ(*s.update_check(), Json(nullptr));
  for (const char* v : {"0.2.6", "0.2.5"}) {
    publish(v, v);
    EXPECT_EQ(*s.update_check(), Json(nullptr)) << v;
    EXPECT_EQ(s.update_install().error().text, "Already up to date.");
    EXPECT_EQ(s.update_progress(), kIdle);
  }
  EXPECT_EQ(stops, 0);
}

// The check returns the running version beside the release's, with its date formatted as above. A
// 500 answer is an error.
TEST_F(UpdateTest, CheckReportsTheNewerRelease) {
  auto s = service(pubkey);
  publish("0.3.0", "0.3.0");
  auto r = s.update_check();
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(*r, (Json{{"current", "0.2.6"},
                      {"date", "2025-03-01 9:05:00.0 +00:00:00"},
                      {"notes", "Fresh paint"},
                      {"version", "0.3.0"}}));
  write_file(www / "latest.json.status", "500");
  EXPECT_FALSE(s.update_check().ok());
}

// The signature and the download are checked before the engine is stopped. The error goes back to
// the page that asked, so "failed" stays null for the next page.
TEST_F(UpdateTest, DownloadFailuresLeaveTheEngineRunning) {
  struct Case {
    const char* name;
    std::string key;
    std::string seckey;
    std::string package;
    bool tamper;
    std::string want;
  } cases[] = {
      {"tampered", pubkey, "key.sec", "", true, "The update's signature doesn't match."},
      {"wrong key", pubkey, "other.sec", "", false, "The update was signed with another key."},
      {"missing package", pubkey, "key.sec", "gone.tar.gz", false, "Download request failed with status: 404 Not Found"},
  };
  // Each case gets its own service, and `last` is set before install as the stop hook needs.
  for (auto& c : cases) {
    auto s = service(c.key);
    last = &s;
    publish("0.3.0", "0.3.0", c.seckey, c.package, c.tamper);
    auto r = s.update_install();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text, c.want) << c.name;
    EXPECT_EQ(s.update_progress(), kIdle) << c.name;
    EXPECT_EQ(s.app_version()["failed"], nullptr) << c.name;
  }
  EXPECT_EQ(stops, 0);
  EXPECT_EQ(starts, 0);
  EXPECT_EQ(read_file(app / "VERSION"), "0.2.6\n");
}

// The second pass puts "chunked/" right after the port's slash in the package address.
// ".../PORT/pelk-...tar.gz" becomes ".../PORT/chunked/pelk-...". The server then sends no length,
// so the total stays null while the bytes are still counted.
TEST_F(UpdateTest, ProgressCountsEveryByteWithAndWithoutLength) {
  for (bool chunked : {false, true}) {
    make_old_release();
    auto s = service(pubkey);
    last = &s;
    publish("0.3.0", "0.3.0");
    if (chunked) {
      std::string m = read_file(www / "latest.json");
      auto at = m.find(std::to_string(port) + "/") + std::to_string(port).size() + 1;
      m.insert(at, "chunked/");
      write_file(www / "latest.json", m);
    }
    auto size = fs::file_size(last_package);
    auto r = s.update_install();
    ASSERT_TRUE(r.ok()) << r.error().text;
    // At the stop the download is complete: every byte of the archive is counted, and the phase
    // has moved on to installing.
    EXPECT_EQ(progress_at_stop["phase"], "installing");
    EXPECT_EQ(progress_at_stop["done"], size);
    EXPECT_EQ(progress_at_stop["total"], chunked ? Json(nullptr) : Json(size));
    stops = 0;
  }
}

// A signed release that is refused once unpacked is refused before the engine
// is stopped: the engine and its members go on as if no update had come.
TEST_F(UpdateTest, AReleaseRefusedOnceUnpackedLeavesTheEngineRunning) {
  struct Case {
    const char* name;
    const char* inside;  // the VERSION in the archive of the offered 0.3.0
    bool programs;       // the archive holds both programs
    std::string want;
  } cases[] = {
      {"replayed old release", "0.2.6", true, "The update's version doesn't match its release."},
      {"other version inside", "0.4.0", true, "The update's version doesn't match its release."},
      {"no programs", "0.3.0", false, "The update doesn't hold the PELK programs."},
  };
  for (const Case& c : cases) {
    auto s = service(pubkey);
    last = &s;
    fs::path stage = release_stage(c.inside);
    // Without the "pelk" engine the archive holds only pelk_desktop, which is refused as not
    // holding the programs.
    if (!c.programs) fs::remove(stage / "pelk");
    publish_folder("0.3.0", stage);
    auto r = s.update_install();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text, c.want) << c.name;
    EXPECT_EQ(s.update_progress(), kIdle) << c.name;
    EXPECT_EQ(s.app_version()["failed"], nullptr) << c.name;  // the page has the error: nothing replaced it
    EXPECT_EQ(read_file(app / "VERSION"), "0.2.6\n") << c.name;
    EXPECT_TRUE(exec_path.empty()) << c.name;
    // Nothing, neither staging folder nor archive, is left beside the program folder.
    EXPECT_EQ(names_beside(app), (std::set<std::string>{"pelk"})) << c.name;
  }
  EXPECT_EQ(stops, 0);
  EXPECT_EQ(starts, 0);
}

// exec_result makes exec fail. The install then puts the old folder back and starts the old engine
// again, so there is one stop and one start.
TEST_F(UpdateTest, NewProgramThatCannotStartIsRolledBack) {
  auto s = service(pubkey);
  last = &s;
  exec_result = "The new version couldn't be started: Exec format error.";
  publish("0.3.0", "0.3.0");
  auto r = s.update_install();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, *exec_result);
  EXPECT_EQ(read_file(app / "VERSION"), "0.2.6\n");
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(s.update_progress(), kIdle);
  // The fresh page after the restart learns of it, once.
  EXPECT_EQ(s.app_version()["failed"], *exec_result);
  EXPECT_EQ(s.app_version()["failed"], nullptr);
}

TEST_F(UpdateTest, SuccessfulInstallSwapsTheFolderAndRunsTheNewProgram) {
  auto s = service(pubkey);
  last = &s;
  publish("0.3.0", "0.3.0");
  auto r = s.update_install();
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(starts, 0);
  // exec_path is the program inside the swapped folder, and run() shows it is the new one.
  EXPECT_EQ(exec_path, app / "pelk_desktop");
  EXPECT_EQ(read_file(app / "VERSION"), "0.3.0\n");
  EXPECT_EQ(read_file(app / "ui" / "index.html"), "<p>new</p>");
  EXPECT_EQ(run({exec_path.string()}), "new 0.3.0\n");
  // The old release waits in "pelk.old" beside the folder until remove_old_release deletes it.
  fs::path old = app.parent_path() / "pelk.old";
  EXPECT_EQ(read_file(old / "VERSION"), "0.2.6\n");
  remove_old_release(app);
  EXPECT_FALSE(fs::exists(old));
}

// What an old release in the fixture's folder holds, beside things of the user's.
void add_old_release_and_more(const fs::path& app) {
  // Beside the release's own entries: a ui file the new release lacks, a note and another program.
  write_file(app / "ui" / "index.html", "<p>old</p>");
  write_file(app / "ui" / "extra.html", "<p>only in the old ui</p>");
  write_file(app / "my-notes.txt", "mine\n");
  write_file(app / "board_bench", "#!/bin/sh\necho bench\n", fs::perms::owner_all);
}

// The folder holds the whole old release and the user's things, and nothing of the update.
void expect_old_release(const fs::path& app, const std::string& label) {
  // The exact set of names shows that nothing of the update and no leftover of the swap stays in
  // the folder.
  EXPECT_EQ(read_file(app / "VERSION"), "0.2.6\n") << label;
  EXPECT_EQ(read_file(app / "pelk_desktop"), "#!/bin/sh\necho old\n") << label;
  EXPECT_EQ(read_file(app / "pelk"), "#!/bin/sh\n") << label;
  EXPECT_EQ(read_file(app / "ui" / "index.html"), "<p>old</p>") << label;
  EXPECT_TRUE(fs::exists(app / "ui" / "extra.html")) << label;
  EXPECT_EQ(read_file(app / "my-notes.txt"), "mine\n") << label;
  EXPECT_EQ(read_file(app / "board_bench"), "#!/bin/sh\necho bench\n") << label;
  EXPECT_FALSE(fs::exists(old_entries_folder(app))) << label;
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(app)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"VERSION", "board_bench", "my-notes.txt", "pelk", "pelk_desktop", "ui"}))
      << label;
}

// Only the entries the archive holds are exchanged, so the user's files stay where they are.
TEST_F(UpdateTest, AnUpdateReplacesOnlyTheEntriesItHolds) {
  add_old_release_and_more(app);
  auto s = service(pubkey);
  last = &s;
  publish("0.3.0", "0.3.0");
  auto r = s.update_install();
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(read_file(app / "VERSION"), "0.3.0\n");
  EXPECT_EQ(read_file(app / "ui" / "index.html"), "<p>new</p>");
  EXPECT_FALSE(fs::exists(app / "ui" / "extra.html"));  // ui/ is the release's: swapped whole
  EXPECT_EQ(read_file(app / "my-notes.txt"), "mine\n");
  EXPECT_EQ(read_file(app / "board_bench"), "#!/bin/sh\necho bench\n");
  // The old entries, and only they, wait beside the folder for the new program's first start.
  fs::path old = old_entries_folder(app);
  EXPECT_EQ(read_file(old / "ui" / "index.html"), "<p>old</p>");
  EXPECT_FALSE(fs::exists(old / "my-notes.txt"));
  // The first settle stands for the new program's first start: the release is on trial, not rolled
  // back.
  Settled first = settle_release(app);
  EXPECT_TRUE(first.on_trial);
  EXPECT_FALSE(first.rolled_back);
  remove_old_release(app);
  EXPECT_FALSE(fs::exists(old));
  EXPECT_EQ(read_file(app / "VERSION"), "0.3.0\n");
  EXPECT_EQ(read_file(app / "my-notes.txt"), "mine\n");
  // Once the old entries are gone, a later start has nothing on trial.
  EXPECT_FALSE(settle_release(app).on_trial);
}

TEST_F(UpdateTest, ANewReleaseThatNeverFullyStartedIsRolledBack) {
  struct Case {
    const char* name;
    bool second_start;  // true: the new program died; else its engine wouldn't start
    bool exchange;      // false: as on a file system that can't exchange names
  } cases[] = {{"a second start", true, true},
               {"an engine that won't start", false, true},
               {"a second start, no exchange", true, false},
               {"an engine that won't start, no exchange", false, false}};
  // A second settle while still on trial stands for a new program that died before settling, and
  // it rolls back. roll_back_release stands for an engine that wouldn't start. Both paths must
  // restore the old release whole, with the exchange and without it.
  for (const Case& c : cases) {
    pretend_no_name_exchange(!c.exchange);
    make_old_release();
    add_old_release_and_more(app);
    auto s = service(pubkey);
    last = &s;
    publish("0.3.0", "0.3.0");
    ASSERT_TRUE(s.update_install().ok()) << c.name;
    ASSERT_TRUE(settle_release(app).on_trial) << c.name;
    if (c.second_start) {
      Settled again = settle_release(app);
      EXPECT_TRUE(again.rolled_back) << c.name;
      EXPECT_FALSE(again.on_trial) << c.name;
      EXPECT_EQ(again.message, "The new version didn't start, so the old one was put back.") << c.name;
    } else {
      EXPECT_TRUE(roll_back_release(app).ok()) << c.name;
    }
    expect_old_release(app, c.name);
  }
  // The pretence is global, so it is turned off for the tests that follow.
  pretend_no_name_exchange(false);
}

// The update killed (SIGKILL) after each number of swaps: the next start finds
// the old release whole, whichever program was in place.
TEST_F(UpdateTest, ACrashBetweenTheSwapsLeavesOneWholeRelease) {
  // The release is checked and downloaded once, and the same verified bytes are installed in every
  // child.
  publish("0.3.0", "0.3.0");
  auto up = build_updater(settings(pubkey));
  ASSERT_TRUE(up.ok());
  auto found = up->check("0.2.6");
  ASSERT_TRUE(found.ok() && found->has_value());
  auto bytes = up->download(**found, [](uint64_t, std::optional<uint64_t>) {});
  ASSERT_TRUE(bytes.ok()) << bytes.error().text;
  // Both with an exchange of names and as on a file system without one.
  for (int run = 0; run < 8; ++run) {
    int swaps = run % 4 + 1;
    bool exchange = run < 4;
    pretend_no_name_exchange(!exchange);
    std::string label = "killed after " + std::to_string(swaps) + " swap(s)" + (exchange ? "" : ", no exchange");
    make_old_release();
    add_old_release_and_more(app);
    // The child installs, and the callback runs after each swap. At the chosen count it raises
    // SIGKILL, so nothing that would follow gets to run. _exit keeps the child from running the
    // framework's exit handlers should the install ever return.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int done = 0;
      (void)install_release(*bytes, app, "0.3.0", "0.2.6", [&](const std::string&) {
        if (++done == swaps) raise(SIGKILL);
      });
      _exit(0);
    }
    // The parent checks the child died of SIGKILL, which shows the kill came in the middle of the
    // install.
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << label;
    // The program goes in last: before it, the old program is still there to settle things.
    EXPECT_EQ(read_file(app / "pelk_desktop"), swaps < 4 ? "#!/bin/sh\necho old\n" : "#!/bin/sh\necho new 0.3.0\n")
        << label;
    // Without an exchange the old entries were moved (or linked) aside first.
    EXPECT_EQ(fs::exists(old_entries_folder(app) / ".pelk-aside"), !exchange) << label;
    // Settling reads what the interrupted install left, puts the old entries back and reports the
    // cut-short message.
    Settled settled = settle_release(app);
    EXPECT_TRUE(settled.rolled_back) << label;
    EXPECT_EQ(settled.message, "The update was cut short, so the old version was kept.") << label;
    expect_old_release(app, label);
  }
  pretend_no_name_exchange(false);
}

TEST_F(UpdateTest, AtStartOnlyWhatAnUpdateMadeIsRemoved) {
  // A backup made by hand (`mv pelk pelk.old`), as an older build's leftovers without journal look too.
  fs::path old = old_entries_folder(app);
  // A copy made by hand carries no marker and no journal. Settling reports it in `kept` and leaves
  // it alone, and remove_old_release leaves it too, as the second settle shows.
  fs::copy(app, old, fs::copy_options::recursive);
  write_file(old / "my-notes.txt", "mine\n");
  const std::string kept = old.string() + " wasn't made by an update, so it was left alone.";
  Settled s = settle_release(app);
  EXPECT_EQ(s.kept, kept);
  EXPECT_FALSE(s.on_trial || s.rolled_back);
  remove_old_release(app);
  EXPECT_EQ(settle_release(app).kept, kept);
  // An update, which needs the name, is refused and leaves the folder alone.
  auto svc = service(pubkey);
  last = &svc;
  publish("0.3.0", "0.3.0");
  auto r = svc.update_install();
  // The install needs the name "pelk.old" and refuses before stopping the engine, leaving both
  // folders as they were.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "The update needs the name " + old.string() +
                                ", which something else beside the program has; move that away, then try again.");
  EXPECT_EQ(read_file(old / "VERSION"), "0.2.6\n");
  EXPECT_EQ(read_file(old / "my-notes.txt"), "mine\n");
  EXPECT_EQ(read_file(app / "VERSION"), "0.2.6\n");
  EXPECT_EQ(names_beside(app), (std::set<std::string>{"pelk", "pelk.old"}));
  EXPECT_EQ(stops, 0);  // refused before the engine was stopped
  fs::remove_all(old);

  // What an update set aside goes: with its marker and no journal (a removal cut short),
  // and with a journal and no marker (a trial of an update by an older build).
  struct Case {
    const char* name;
    const char* drop;  // the file taken out of the update's folder
    bool on_trial;
  } cases[] = {{"marker, no journal", ".pelk-update.json", false},
               {"journal, no marker", ".pelk-made-by-update", true}};
  // The release published above is reused, and a fresh program folder frees the name. With the
  // journal gone only the marker remains, and nothing is on trial. With the marker gone the
  // journal still marks a trial. In both cases remove_old_release clears the folder.
  for (const Case& c : cases) {
    make_old_release();
    auto up = service(pubkey);
    last = &up;
    ASSERT_TRUE(up.update_install().ok()) << c.name;
    old = old_entries_folder(app);
    ASSERT_TRUE(fs::remove(old / c.drop)) << c.name;
    Settled settled = settle_release(app);
    EXPECT_EQ(settled.on_trial, c.on_trial) << c.name;
    EXPECT_EQ(settled.kept, "") << c.name;
    remove_old_release(app);
    EXPECT_EQ(names_beside(app), (std::set<std::string>{"pelk"})) << c.name;
    EXPECT_EQ(read_file(app / "VERSION"), "0.3.0\n") << c.name;
  }
}

// The process doing the update is killed (SIGKILL) while tar unpacks a
// release; tar is slowed down at each step of unpacking so that it would go
// on for about 40 s by itself.
TEST_F(UpdateTest, AnUpdateKilledWhileUnpackingIsClearedAtTheNextStart) {
  // Two MiB of random bytes don't compress, so unpacking passes many checkpoints. The script runs
  // only for extraction: it touches `started` and sleeps 0.2 s each time.
  fs::path stage = release_stage("0.3.0");
  std::string blob(2 << 20, '\0');
  random_bytes(reinterpret_cast<uint8_t*>(blob.data()), blob.size());
  write_file(stage / "ui" / "blob", blob);
  fs::path tarball = dir / ("big-" + random_token() + ".tar.gz");
  run({"tar", "-czf", tarball.string(), "-C", stage.string(), "."});
  std::string bytes = read_file(tarball);
  fs::path started = dir / ("started-" + random_token());
  fs::path slow = dir / ("slow-" + random_token());
  write_file(slow, "#!/bin/sh\n[ \"$TAR_SUBCOMMAND\" = -x ] || exit 0\n: > " + started.string() + "\nsleep 0.2\n",
             fs::perms::owner_all);
  // Things of the user's with names like the update's stay: a folder of its own name,
  // and a link with a staging folder's name to a folder elsewhere.
  fs::path mine = sibling(app, ".update-mine");
  write_file(mine / "keep.txt", "mine\n");
  fs::path elsewhere = dir / ("elsewhere-" + random_token());
  write_file(elsewhere / "keep.txt", "mine\n");
  fs::create_directory_symlink(elsewhere, sibling(app, ".update-" + std::string(32, 'a')));
  std::set<std::string> users = {"pelk", "pelk.update-mine", "pelk.update-" + std::string(32, 'a')};

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("TAR_OPTIONS", ("--checkpoint=1 --checkpoint-action=exec=" + slow.string()).c_str(), 1);
    (void)install_release(bytes, app, "0.3.0", "0.2.6");
    _exit(0);
  }
  // Waiting for `started` makes the kill land during extraction. The descendants are listed before
  // the kill, while they are still the child's.
  bool unpacking = test::eventually([&] { return fs::exists(started); }, 2 * test::kEventWaitMs);
  std::vector<pid_t> helpers = pelk::test::descendants(child);
  ::kill(child, SIGKILL);
  int st = 0;
  ASSERT_EQ(waitpid(child, &st, 0), child);
  ASSERT_TRUE(unpacking);
  // A child that ended by itself would mean the kill came too late to test anything.
  ASSERT_TRUE(WIFSIGNALED(st)) << "the update ended before it was killed";
  ASSERT_FALSE(helpers.empty());
  // Nothing the update started goes on without it.
  EXPECT_TRUE(test::eventually([&] { return std::none_of(helpers.begin(), helpers.end(), running); }, test::kEventWaitMs))
      << helpers.size() << " process(es) of the update";
  // Any helper still left is killed, so it doesn't outlive the test.
  for (pid_t p : helpers)
    if (running(p)) ::kill(p, SIGKILL);
  // Its staging folder and archive wait beside the program until the next start.
  EXPECT_EQ(names_beside(app).size(), users.size() + 2);
  // Settling removes only those two, and the user's folder and link with update-like names stay.
  Settled s = settle_release(app);
  EXPECT_FALSE(s.rolled_back || s.on_trial);
  EXPECT_EQ(names_beside(app), users);
  EXPECT_EQ(read_file(mine / "keep.txt"), "mine\n");
  EXPECT_EQ(read_file(elsewhere / "keep.txt"), "mine\n");
  EXPECT_EQ(read_file(app / "VERSION"), "0.2.6\n");
}

// 80 << 20 bytes is reported as "80 MB". The cap is 16 times the archive's size, kept between 64
// MiB and 1 GiB. So a 10 MiB archive gets 160 MiB, and 100 MiB (1600 MiB) is held to 1024 MiB.
TEST_F(UpdateTest, AReleaseBiggerThanTheCapIsRefused) {
  // 80 MiB of zeros packs into some 80 KB: far more than 16 times its archive, and more than 64 MiB.
  fs::path stage = release_stage("0.3.0");
  write_file(stage / "ui" / "zeros", "");
  // Resizing an empty file fills it with zeros, so the archive stays tiny.
  fs::resize_file(stage / "ui" / "zeros", 80 << 20);
  auto s = service(pubkey);
  last = &s;
  publish_folder("0.3.0", stage);
  auto r = s.update_install();
  ASSERT_FALSE(r.ok());
  const std::string kTooBig = "The update would take 80 MB unpacked, more than the 64 MB allowed.";
  EXPECT_EQ(r.error().text, kTooBig);
  EXPECT_EQ(s.app_version()["failed"], nullptr);
  EXPECT_EQ(stops, 0);
  EXPECT_EQ(starts, 0);
  EXPECT_EQ(names_beside(app), (std::set<std::string>{"pelk"}));
  EXPECT_EQ(read_file(app / "VERSION"), "0.2.6\n");
  // A sparse member counts at its full size, however small its archive.
  fs::path sparse = dir / ("sparse-" + random_token() + ".tar.gz");
  // -S stores the zeros as a sparse member. install_release is called directly, and the size is
  // still taken at full length.
  run({"tar", "-czSf", sparse.string(), "-C", stage.string(), "."});
  ASSERT_LT(fs::file_size(sparse), 64u << 10);
  auto sparse_install = install_release(read_file(sparse), app, "0.3.0", "0.2.6");
  ASSERT_FALSE(sparse_install.ok());
  EXPECT_EQ(sparse_install.error().text, kTooBig);
  EXPECT_EQ(names_beside(app), (std::set<std::string>{"pelk"}));
  EXPECT_EQ(unpacked_cap(100 << 20), 1024u << 20);
  EXPECT_EQ(unpacked_cap(10 << 20), 160u << 20);
}

TEST_F(UpdateTest, AReleaseHoldingAnythingButFilesFoldersAndInsideLinksIsRefused) {
  struct Case {
    const char* name;
    Json extra;
    std::string want;
  } cases[] = {
      {"fifo", {{{"name", "./ui/pipe"}, {"type", "fifo"}}},
       "The update holds ./ui/pipe, a FIFO, which a release may not hold."},
      {"character device", {{{"name", "./null"}, {"type", "chr"}}},
       "The update holds ./null, a device file, which a release may not hold."},
      {"block device", {{{"name", "./ui/disk"}, {"type", "blk"}}},
       "The update holds ./ui/disk, a device file, which a release may not hold."},
      {"link out", {{{"name", "./ui/etc"}, {"type", "sym"}, {"link", "../../etc"}}},
       "The update holds the link ./ui/etc, which points outside it."},
      {"absolute link", {{{"name", "./passwd"}, {"type", "sym"}, {"link", "/etc/passwd"}}},
       "The update holds the link ./passwd, which points outside it."},
      {"link out through a link",
       {{{"name", "./ui/up"}, {"type", "sym"}, {"link", ".."}},
        {{"name", "./ui/esc"}, {"type", "sym"}, {"link", "up/../x"}}},
       "The update holds the link ./ui/esc, which points outside it."},
      {"file behind a link",
       {{{"name", "./lnk"}, {"type", "sym"}, {"link", "ui"}}, {{"name", "./lnk/x"}, {"type", "file"}}},
       "The update holds ./lnk/x, which lies behind the link ./lnk."},
      {"hard link out", {{{"name", "./shadow"}, {"type", "hard"}, {"link", "/etc/shadow"}}},
       "The update holds the link ./shadow, whose target isn't a file in it."},
      {"dot-dot name", {{{"name", "../evil"}, {"type", "file"}}},
       "The update holds ../evil, whose name leads outside it."},
      {"absolute name", {{{"name", "/tmp/evil"}, {"type", "file"}}},
       "The update holds /tmp/evil, whose name leads outside it."},
      {"twice", {{{"name", "./VERSION"}, {"type", "file"}}}, "The update holds ./VERSION twice."},
      {"set-user-id", {{{"name", "./helper"}, {"type", "file"}, {"mode", "4755"}}},
       "The update holds ./helper, which would run with the rights of its owner or group."},
  };
  // Each odd member is refused with its message, and nothing is left beside the program folder.
  for (const Case& c : cases) {
    auto r = install_release(release_with(c.extra), app, "0.3.0", "0.2.6");
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text, c.want) << c.name;
    EXPECT_EQ(names_beside(app), (std::set<std::string>{"pelk"})) << c.name;
    EXPECT_EQ(read_file(app / "VERSION"), "0.2.6\n") << c.name;
  }
  // Links that stay inside it are taken.
  auto ok = install_release(release_with({{{"name", "./ui/latest"}, {"type", "sym"}, {"link", "index.html"}},
                                          {{"name", "./ui/copy"}, {"type", "hard"}, {"link", "./ui/index.html"}},
                                          {{"name", "./top"}, {"type", "sym"}, {"link", "ui/../VERSION"}}}),
                            app, "0.3.0", "0.2.6");
  ASSERT_TRUE(ok.ok()) << ok.error().text;
  EXPECT_EQ(fs::read_symlink(app / "ui" / "latest"), "index.html");
  EXPECT_EQ(read_file(app / "ui" / "copy"), "<p>new</p>");
  EXPECT_EQ(read_file(app / "top"), "0.3.0\n");
}

TEST(UpdateUnits, TarListingsAreReadWhole) {
  // Names are quoted, with \" and \n escapes and octal escapes that become raw bytes. A symlink's
  // target follows " -> ", a hard link's follows " link to ", and a device's size field is "1,3".
  auto entries = parse_listing(
      "drwxr-xr-x 0/0               0 2025-03-01 09:05 \"./\"\n"
      "-rwxr-xr-x 0/0            1234 2025-03-01 09:05 \"./a \\\"b\\\" -> c\\n\\303\\251\"\n"
      "lrwxrwxrwx 0/0               0 2025-03-01 09:05 \"./l\" -> \"ui/x y\"\n"
      "hrw-r--r-- 0/0               0 2025-03-01 09:05 \"./h\" link to \"./a\"\n"
      "crw-r--r-- 0/0             1,3 1970-01-01 00:00 \"./null\"\n");
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 5u);
  EXPECT_EQ((*entries)[1].name, "./a \"b\" -> c\n\xc3\xa9");
  EXPECT_EQ((*entries)[1].size, 1234u);
  EXPECT_EQ((*entries)[2].link, "ui/x y");
  EXPECT_EQ((*entries)[3].link, "./a");
  EXPECT_EQ((*entries)[4].type, 'c');
  // Refused: text after the name, an unclosed quote, a symlink without a target, a size that isn't
  // a number, and an unquoted label entry.
  for (const char* bad : {"-rw-r--r-- 0/0 12 2025-03-01 09:05 \"./a\" trailing\n",
                          "-rw-r--r-- 0/0 12 2025-03-01 09:05 \"./unclosed\n",
                          "lrwxrwxrwx 0/0 0 2025-03-01 09:05 \"./l\"\n",
                          "-rw-r--r-- 0/0 many 2025-03-01 09:05 \"./a\"\n",
                          "V--------- 0/0 0 2025-03-01 09:05 label\n"})
    EXPECT_FALSE(parse_listing(bad).ok()) << bad;
}

// The second call is made from the first call's stop hook, so it runs while the first install is
// under way and must be refused.
TEST_F(UpdateTest, OnlyOneInstallAtATime) {
  auto s = service(pubkey);
  last = &s;
  publish("0.3.0", "0.3.0");
  std::optional<Result<Json>> second;
  // The second install starts while the first one is stopping the engine.
  ShellHooks h;
  h.app_dir = app;
  UpdateService* self = nullptr;
  h.stop_engine = [&] { second = self->update_install(); };
  // The exec hook reports success, so the first install completes.
  h.exec_program = [](const fs::path&) -> std::optional<std::string> { return std::nullopt; };
  UpdateService svc(settings(pubkey), "0.2.6", h);
  self = &svc;
  ASSERT_TRUE(svc.update_install().ok());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->error().text, "An update is already being installed.");
}

// The real shell, with the real engine and a page that installs the update,
// in a test desktop whose folder holds other things too.
constexpr char kOldPage[] =
    "<!doctype html><title>old</title><script>(async () => {"
    " const v = await window.pelk.invoke('app_version');"
    " await window.pelk.invoke('app_ready');"
    " if (!v.failed) window.pelk.invoke('update_install').catch(() => {});"
    "})();</script>";
// The new release's page only reports ready, so it never installs again.
constexpr char kNewPage[] = "<!doctype html><title>new</title><script>window.pelk.invoke('app_ready');</script>";

class ShellUpdateTest : public UpdateTest {
 protected:
  void SetUp() override {
    UpdateTest::SetUp();
    // A failure in UpdateTest::SetUp, such as missing tools, stops the desktop from being built.
    if (HasFatalFailure()) return;
    PELK_NEED_XVFB();
    d = std::make_unique<test::Desktop>();
    d->place(test::bin_folder() / "pelk");
    // The program of these tests takes its release source from the variables below.
    fs::copy_file(test_program(), d->dir / "pelk_desktop", fs::copy_options::overwrite_existing);
    write_file(d->dir / "ui" / "index.html", kOldPage);
    write_file(d->dir / "VERSION", "0.2.6\n");
    write_file(d->dir / "my-notes.txt", "mine\n");
    // A second program of the user's, a copy of the engine, which an update must not touch.
    fs::copy_file(test::bin_folder() / "pelk", d->dir / "board_bench");
    d->vars["PELK_TEST_UPDATE_PUBKEY"] = pubkey;
    d->vars["PELK_TEST_UPDATE_ENDPOINT"] = url("latest.json");
    d->vars["PELK_TEST_UPDATE_CA"] = (dir / "ca.pem").string();
    // The old engine's bytes, to compare with after a rollback.
    old_engine = read_file(d->dir / "pelk");
  }
  static fs::path test_program() { return test::bin_folder() / "pelk_desktop_env_updates"; }
  // The old-entries folder's name is taken from the desktop's folder before the reset, then
  // removed afterwards. The error_code form means a folder that is already gone is no failure.
  void TearDown() override {
    if (!d) return;
    fs::path old = old_entries_folder(d->dir);
    d.reset();
    std::error_code ec;
    fs::remove_all(old, ec);
  }

  // The release 0.3.0: this build's programs (or `engine` as its engine) and the new page.
  void publish_real(const std::string& engine = "") {
    fs::path stage = dir / ("stage-" + random_token());
    fs::create_directories(stage / "ui");
    fs::copy_file(test_program(), stage / "pelk_desktop");
    // An `engine` text replaces the real engine with that script.
    if (engine.empty())
      fs::copy_file(test::bin_folder() / "pelk", stage / "pelk");
    else
      write_file(stage / "pelk", engine, fs::perms::owner_all);
    write_file(stage / "ui" / "index.html", kNewPage);
    write_file(stage / "VERSION", "0.3.0\n");
    publish_folder("0.3.0", stage);
  }

  // The old release stands whole beside the user's things, and its program runs.
  void expect_old_release_runs(const std::string& label) {
    EXPECT_EQ(read_file(d->dir / "VERSION"), "0.2.6\n") << label;
    EXPECT_EQ(read_file(d->dir / "ui" / "index.html"), kOldPage) << label;
    EXPECT_EQ(read_file(d->dir / "pelk"), old_engine) << label;
    EXPECT_EQ(read_file(d->dir / "pelk_desktop"), read_file(test_program())) << label;
    expect_user_things_kept(label);
    EXPECT_FALSE(fs::exists(old_entries_folder(d->dir))) << label;
  }

  void expect_user_things_kept(const std::string& label) {
    EXPECT_EQ(read_file(d->dir / "my-notes.txt"), "mine\n") << label;
    EXPECT_EQ(read_file(d->dir / "board_bench"), old_engine) << label;
    // Files the harness keeps in the desktop's folder must survive the swap like the user's own.
    for (const char* harness : {"xdg", "state", "home", "trace", "shell.err"})
      EXPECT_TRUE(fs::exists(d->dir / harness)) << label << ": " << harness;
  }

  // Zombie children of the shell's process.
  std::vector<pid_t> zombies() {
    std::vector<pid_t> out;
    for (auto& e : fs::directory_iterator("/proc")) {
      std::string stat = read_file(e.path() / "stat");
      size_t close = stat.rfind(')');
      if (close == std::string::npos || close + 4 > stat.size()) continue;
      if (stat[close + 2] == 'Z' && std::atoi(stat.c_str() + close + 4) == d->shell.pid)
        out.push_back(std::atoi(e.path().filename().c_str()));
    }
    return out;
  }

  void quit() {
    d->click(d->tray_name(), "Quit PELK");
    EXPECT_EQ(test::Desktop::wait_exit(d->shell.pid, test::kEventWaitMs), 0);
  }

  std::unique_ptr<test::Desktop> d;
  std::string old_engine;
};

TEST_F(ShellUpdateTest, AnUpdateKeepsEverythingElseInTheFolder) {
  publish_real();
  d->launch();
  pid_t pid = d->shell.pid;
  // The shell execs the new program in place, so the old image and the new one each reach "setup
  // done" under one pid.
  ASSERT_TRUE(d->wait_traced("update kept", 60000)) << d->err() << d->log();
  EXPECT_TRUE(d->traced("update on trial"));
  EXPECT_TRUE(d->traced("inherited children "));  // the old image's web view helpers
  EXPECT_EQ(d->count_traced("setup done"), 2u);
  EXPECT_EQ(d->shell.pid, pid);
  EXPECT_EQ(::kill(pid, 0), 0);  // the new program runs in the same process
  EXPECT_EQ(read_file(d->dir / "VERSION"), "0.3.0\n");
  EXPECT_EQ(read_file(d->dir / "ui" / "index.html"), kNewPage);
  expect_user_things_kept("updated");
  EXPECT_TRUE(test::eventually([&] { return !fs::exists(old_entries_folder(d->dir)); }, test::kEventWaitMs));
  // The helpers the new image inherits from the old one must be reaped, leaving no zombies.
  EXPECT_TRUE(test::eventually([&] { return zombies().empty(); }, test::kEventWaitMs)) << zombies().size() << " zombie(s)";
  quit();
}

// With a 204 answer no update is offered, so only the start's handling of the hand-made folder is
// seen.
TEST_F(ShellUpdateTest, AFolderBesideTheProgramMadeByHandIsKeptAndLogged) {
  fs::path backup = old_entries_folder(d->dir);
  write_file(backup / "my-notes.txt", "an older copy\n");
  write_file(www / "latest.json.status", "204");
  d->launch();
  ASSERT_TRUE(d->wait_traced("call {\"cmd\":\"app_ready\"", 60000)) << d->err() << d->log();
  EXPECT_TRUE(d->traced("update note "));
  EXPECT_NE(d->log().find("[shell] " + backup.string() + " wasn't made by an update, so it was left alone.\n"),
            std::string::npos)
      << d->log();
  EXPECT_EQ(read_file(backup / "my-notes.txt"), "an older copy\n");
  quit();
}

TEST_F(ShellUpdateTest, AReleaseWhoseEngineFailsIsRolledBack) {
  publish_real("#!/bin/sh\necho 'Error: this release is broken' >&2\nexit 1\n");
  d->launch();
  pid_t pid = d->shell.pid;
  // The new program's three tries fail; it puts the old release back and runs it.
  ASSERT_TRUE(d->wait_traced("update exec old program", 90000)) << d->err() << d->log();
  ASSERT_TRUE(d->wait_traced("setup done", test::kEventWaitMs, 2)) << d->err();
  EXPECT_EQ(d->count_traced("update rolled back The new version didn't start, so the old one was put back."), 2u);
  // The old page learns of it from app_version and doesn't install again.
  ASSERT_TRUE(d->wait_traced("navigate ", test::kEventWaitMs, 1)) << d->err() << d->log();
  ASSERT_TRUE(d->wait_traced("call {\"cmd\":\"app_ready\"", test::kEventWaitMs, 1));
  // The pause gives the old page time to try an install again. The count staying at 1 shows it
  // read "failed" and didn't.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(d->count_traced("call {\"cmd\":\"update_install\""), 1u);
  EXPECT_EQ(d->shell.pid, pid);
  expect_old_release_runs("rolled back");
  EXPECT_NE(d->log().find("Error: this release is broken"), std::string::npos);
  quit();
}

TEST_F(ShellUpdateTest, AKillBetweenTheSwapsLeavesAReleaseThatStarts) {
  publish_real();
  // The first case uses the fixture's setup. Each later case builds a fresh desktop and
  // republishes. The swap timing pauses after each swap so the kill lands in that pause, and the
  // second launch runs at normal speed.
  for (int swaps : {2, 4}) {
    std::string label = "killed after " + std::to_string(swaps) + " swap(s)";
    if (swaps != 2) SetUp();  // a fresh desktop for each case
    if (swaps != 2) publish_real();
    d->vars["PELK_TEST_TIMINGS"] = "swap=3000";  // the kill lands in the pause after a swap
    d->launch();
    // The index counts from zero, so this waits for the swaps-th "update swapped " event.
    ASSERT_TRUE(d->wait_traced("update swapped ", 2 * test::kEventWaitMs, swaps - 1)) << label << d->err() << d->log();
    ::kill(d->shell.pid, SIGKILL);
    EXPECT_EQ(test::Desktop::wait_exit(d->shell.pid, test::kEventWaitMs), 128 + SIGKILL) << label;
    d->vars.erase("PELK_TEST_TIMINGS");
    d->launch();
    ASSERT_TRUE(d->wait_traced("navigate ", 2 * test::kEventWaitMs, 1)) << label << d->err() << d->log();
    ASSERT_TRUE(d->wait_traced("call {\"cmd\":\"app_ready\"", test::kEventWaitMs, 1)) << label;
    EXPECT_TRUE(d->traced("update rolled back The update was cut short, so the old version was kept.")) << label;
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(d->count_traced("call {\"cmd\":\"update_install\""), 1u) << label;
    expect_old_release_runs(label);
    quit();
    // Leaves d empty, so the framework's own TearDown after the test returns at once.
    TearDown();
  }
}

// The program users run names its release source in its build and nowhere
// else: with the test variables set it asks the server they name for nothing.
TEST_F(ShellUpdateTest, TheShippedProgramTakesNoReleaseSourceFromItsEnvironment) {
  // The shipped program replaces the test build, while the test variables still name a new folder
  // on the server.
  fs::copy_file(test::bin_folder() / "pelk_desktop", d->dir / "pelk_desktop", fs::copy_options::overwrite_existing);
  std::string path = "unseen-" + random_token() + "/latest.json";
  d->vars["PELK_TEST_UPDATE_ENDPOINT"] = url(path);
  publish_real();
  fs::create_directories(www / path.substr(0, path.find('/')));
  fs::copy_file(www / "latest.json", www / path);
  // The page reports through the tray count: 1 when update_check is refused as unconfigured, 2
  // otherwise.
  write_file(d->dir / "ui" / "index.html",
             "<!doctype html><script>(async () => {"
             " await window.pelk.invoke('app_ready');"
             " let e = 'answered';"
             " try { await window.pelk.invoke('update_check'); } catch (x) { e = x; }"
             " window.pelk.invoke('tray_needs', {count: e === \"This build doesn't check for updates.\" ? 1 : 2});"
             "})();</script>");
  d->launch();
  ASSERT_TRUE(d->wait_traced("tray {\"item\":", 60000)) << d->err() << d->log();
  EXPECT_TRUE(d->traced("tray {\"item\":\"1 thing needs you\"")) << "update_check didn't refuse";
  // The server logs each request in .requests, and the folder's name must not appear there.
  EXPECT_EQ(read_file(www / ".requests").find(path.substr(0, path.find('/'))), std::string::npos);
  EXPECT_EQ(read_file(d->dir / "VERSION"), "0.2.6\n");
  quit();
}

// A replayed manifest (a newer version whose archive is an older signed
// release) is refused while the engine runs: the same engine process serves
// before and after, and the page that asked hears why.
TEST_F(ShellUpdateTest, AReplayedManifestIsRefusedWithoutStoppingTheEngine) {
  // The archive's VERSION is 0.2.6 while the manifest offers 0.3.0.
  fs::path stage = dir / ("stage-" + random_token());
  fs::create_directories(stage / "ui");
  fs::copy_file(test_program(), stage / "pelk_desktop");
  fs::copy_file(test::bin_folder() / "pelk", stage / "pelk");
  write_file(stage / "ui" / "index.html", kNewPage);
  write_file(stage / "VERSION", "0.2.6\n");
  publish_folder("0.3.0", stage);
  write_file(d->dir / "ui" / "index.html",
             "<!doctype html><script>(async () => {"
             " await window.pelk.invoke('app_ready');"
             " let e = 'installed';"
             " try { await window.pelk.invoke('update_install'); } catch (x) { e = x; }"
             " window.pelk.invoke('tray_needs',"
             "   {count: e === \"The update's version doesn't match its release.\" ? 1 : 2});"
             "})();</script>");
  d->launch();
  auto started = d->wait_traced("engine started ", 60000);
  ASSERT_TRUE(started) << d->err() << d->log();
  // 15 is the length of "engine started ", so the rest is the engine's pid.
  pid_t engine = std::stoi(started->event.substr(15));
  ASSERT_TRUE(d->wait_traced("tray {\"item\":", 60000)) << d->err() << d->log();
  EXPECT_TRUE(d->traced("tray {\"item\":\"1 thing needs you\"")) << "the install wasn't refused as replayed";
  EXPECT_TRUE(running(engine));
  EXPECT_EQ(d->count_traced("engine started "), 1u);
  // No stop, and a single navigation, show that the engine and its page went on untouched.
  EXPECT_FALSE(d->traced("stop"));
  EXPECT_EQ(d->count_traced("navigate "), 1u);
  EXPECT_EQ(read_file(d->dir / "VERSION"), "0.2.6\n");
  EXPECT_EQ(read_file(d->dir / "pelk"), old_engine);
  EXPECT_EQ(read_file(d->dir / "pelk_desktop"), read_file(test_program()));
  EXPECT_FALSE(fs::exists(old_entries_folder(d->dir)));
  expect_user_things_kept("refused");
  quit();
}

}  // namespace
