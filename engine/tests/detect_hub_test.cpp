#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include "base/json.h"
#include "commands/snapshot.h"
#include "hub/broadcast.h"
#include "hub/guarded.h"
#include "hub/run_detection.h"
#include "detect_fixture.h"
#include "hub/hub.h"
#include "workspaces/sandbox.h"

namespace pelk {
namespace {

using testing::TempDir;

const std::string kSecret = "sk-hub-test-5ec2e7-never-shown";

// A hub whose engine sees only a private PATH, HOME and key.
class DetectHub : public ::testing::Test {
 protected:
  void SetUp() override {
    // A slow tool that would print the key if it saw it.
    bin.script("claude", "echo start >> " + runs() + "; /bin/sleep 0.3; echo end >> " + runs() +
                             "\necho \"$ANTHROPIC_API_KEY\"; echo 2.1.0");
    ::setenv("PATH", bin.str().c_str(), 1);
    ::setenv("HOME", home.str().c_str(), 1);
    ::setenv("ANTHROPIC_API_KEY", kSecret.c_str(), 1);
    auto h = Hub::open(data.path(), PELK_BIN);
    ASSERT_TRUE(h.ok()) << h.error().full();
    hub = *h;
    sub = hub->events->subscribe();
  }

  // The "detect" events sent so far, once `n` of them have come.
  std::vector<Json> detect_events(size_t n) {
    std::vector<Json> got;
    test::wait_until([&] {
      for (;;) {
        auto item = sub->try_next();
        auto* text = std::get_if<std::shared_ptr<const std::string>>(&item);
        if (!text) break;
        Json e = Json::parse(**text);
        if (e["type"] == "detect") got.push_back(e["data"]);
      }
      return got.size() >= n;
    }, test::kEventWaitMs, 20);
    return got;
  }

  std::string runs() const { return (home.path() / "runs.log").string(); }

  TempDir data, bin, home;
  std::shared_ptr<Hub> hub;
  std::unique_ptr<Subscription> sub;
};

TEST_F(DetectHub, EveryScanGivesOneReportAndRunsNeverOverlap) {
  EXPECT_TRUE(hub->detect.get().is_null());
  start_detection(hub);
  start_detection(hub);  // arrives during the first run
  auto events = detect_events(2);
  ASSERT_EQ(events.size(), 2u);
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_TRUE(std::holds_alternative<Subscription::Empty>(sub->try_next()));  // no third run
  // The probes of the two runs came one after the other.
  std::ifstream log(runs());
  std::string all((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, "start\nend\nstart\nend\n");
  for (const auto& r : events) {
    EXPECT_EQ(r["engines"][0]["version"], "2.1.0");
    EXPECT_EQ(r["engines"][0]["signed_in"], "api key");
    EXPECT_EQ(r["engines"][0]["caged"], sandbox_ok());
    EXPECT_EQ(r["keys"][0]["set"], true);
  }
  Json kept = hub->detect.get();
  EXPECT_EQ(kept, events[1]);
  auto snap = snapshot(*hub);
  ASSERT_TRUE(snap.ok()) << snap.error().full();
  EXPECT_EQ((*snap)["engines"], events[1]["engines"]);
  EXPECT_EQ((*snap)["detect"], events[1]);
  // Presence only: the key's value is in no event and not in the snapshot.
  for (const auto& r : events) EXPECT_EQ(dump_json(r).find(kSecret), std::string::npos);
  EXPECT_EQ(dump_json(*snap).find(kSecret), std::string::npos);
}

}  // namespace
}  // namespace pelk
