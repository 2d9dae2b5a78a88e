// JSON forms of the store's typed records, and who leads a squad.
#include "db/records.h"

namespace pelk {

bool is_squad_leader(const CrewMember& member) { return member.role == "Captain"; }

Json Island::serialize() const { return Json{{"id", id}, {"name", name}, {"path", path}}; }

Json island_json(const std::vector<Island>& islands) {
  Json out = Json::array();
  for (const auto& i : islands) out.push_back(i.serialize());
  return out;
}

}  // namespace pelk
