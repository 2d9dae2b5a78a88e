// A hub for the benchmarks: one mission, one member on the edit lane with a
// live session, as a running Claude Code member has.
#pragma once

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>

#include "db/db.h"
#include "hub/hub.h"
#include "hub/session_table.h"

namespace pelk::bench {

struct BenchHub {
  HubPtr hub;
  std::string token;  // the member's session token
};

/// Opens a hub in `data` with mission "i1" at `mission` and member "m1"
/// ("Gunner", Builder, WRITE); exits the program when the hub cannot open.
inline BenchHub open_bench_hub(const std::filesystem::path& data, const std::filesystem::path& mission) {
  auto hub = Hub::open(data, PELK_BIN);
  if (!hub.ok()) {
    std::fprintf(stderr, "%s\n", hub.error().text.c_str());
    std::exit(1);
  }
  BenchHub b{*hub, ""};
  {
    auto db = b.hub->lock_db();
    (void)db->exec("INSERT INTO islands(id,name,path,created) VALUES('i1','Reef',?1,1)", {mission.string()});
    (void)db->exec("INSERT INTO crew(id,name,engine,role,island_id,lane,face,created) "
                   "VALUES('m1','Gunner','claude','Builder','i1','WRITE','gunner',1)");
  }
  Session s = Session::make();
  b.token = s.token;
  b.hub->sessions.insert_session("m1", [&](Session& in) { in = s; });
  return b;
}

}  // namespace pelk::bench
