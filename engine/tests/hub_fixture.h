// A real hub on a temporary data folder, with helpers to put rows in its
// store and to read the events it sends.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.h"
#include "commands/commands.h"
#include "db/db.h"
#include "hub/broadcast.h"
#include "hub/session_table.h"
#include "support/hub_parts.h"
#include "support/wait_until.h"

namespace pelk::testing {

namespace fs = std::filesystem;

/// A temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "hub-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path = fs::canonical(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

/// A copy of the member's Session; throws std::out_of_range when it has none.
inline Session session_copy(Hub& hub, const std::string& member_id) {
  return test::sessions_of(hub).with(member_id, [&](const Session* s) {
    if (!s) throw std::out_of_range("no session of " + member_id);
    return *s;
  });
}

/// Every event text waiting for the subscriber, parsed, in order.
inline std::vector<Json> drain(Subscription& sub) {
  std::vector<Json> out;
  for (;;) {
    auto item = sub.try_next();
    if (auto* text = std::get_if<std::shared_ptr<const std::string>>(&item)) {
      out.push_back(Json::parse(**text));
    } else if (std::holds_alternative<Subscription::Lagged>(item)) {
      out.push_back(Json{{"type", "lagged"}});
    } else {
      return out;
    }
  }
}

/// The events of one kind among `events`.
inline std::vector<Json> of_kind(const std::vector<Json>& events, const std::string& kind) {
  std::vector<Json> out;
  for (const auto& e : events)
    if (e.value("type", "") == kind) out.push_back(e);
  return out;
}

/// Whether thread `tid` of this process is blocked in a futex wait (as on a
/// mutex another thread holds).
inline bool blocked_on_futex(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  return in >> nr && nr == SYS_futex;
}

/// Runs `send`, which must emit one event, and tells whether the db lock was
/// held while the event went out: another thread that asks for the lock from
/// inside the send blocks on it rather than getting it.
inline bool sent_under_db_lock(Hub& hub, const std::function<void()>& send) {
  auto sub = test::events_of(hub).subscribe();
  std::atomic<bool> got{false};
  std::atomic<pid_t> tid{0};
  bool held = false;
  std::thread prober;
  sub->keep_waker([&] {
    prober = std::thread([&] {
      tid = static_cast<pid_t>(::syscall(SYS_gettid));
      auto db = test::lock_db(hub);
      got = true;
    });
    test::wait_until([&] { return got || (tid != 0 && blocked_on_futex(tid)); }, test::kEventWaitMs, 1);
    held = !got;
  });
  sub->arm();
  send();
  if (prober.joinable()) prober.join();
  EXPECT_FALSE(drain(*sub).empty()) << "nothing was sent";
  return held;
}

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }

  /// Opens (again) a hub on the same data folder.
  void reopen() {
    hub.reset();
    auto h = test::open_hub(dir.path / "data", PELK_BIN);
    ASSERT_TRUE(h.ok()) << h.error().full();
    hub = *h;
  }

  /// Runs one statement on the hub's store; fails the test on error.
  void sql(const std::string& stmt, const std::vector<SqlValue>& params = {}) {
    auto db = test::lock_db(*hub);
    auto st = db->exec(stmt, params);
    ASSERT_TRUE(st.ok()) << stmt << ": " << st.error().full();
  }

  void add_island(const std::string& id, const std::string& name, int64_t created = 1) {
    sql("INSERT INTO islands(id,name,path,created) VALUES(?1,?2,?3,?4)", {id, name, "/tmp/" + name, created});
  }

  void add_member(const std::string& id, const std::string& name, const std::string& engine = "claude",
                  const std::string& island = "i1", int64_t created = 1) {
    sql("INSERT INTO crew(id,name,engine,role,island_id,lane,face,created) VALUES(?1,?2,?3,'Builder',?4,'WRITE',"
        "'gunner',?5)",
        {id, name, engine, island, created});
  }

  /// Runs a command that must succeed.
  Json ok(const std::string& name, const Json& args = Json::object()) {
    auto r = command(*hub, name, args);
    EXPECT_TRUE(r.ok()) << name << ": " << r.error().full();
    return r.ok() ? *r : Json();
  }

  /// The sentence a command that must fail replies with.
  std::string refused(const std::string& name, const Json& args = Json::object()) {
    auto r = command(*hub, name, args);
    EXPECT_FALSE(r.ok()) << name << " answered " << (r.ok() ? dump_json(*r) : "");
    return r.ok() ? "" : r.error().text;
  }

  TempDir dir;
  std::shared_ptr<Hub> hub;
};

}  // namespace pelk::testing
