// JSON forms of the store's typed records.
#include "db/records.h"

#include "base/json.h"

namespace pelk {

Json Island::serialize() const { return Json{{"id", id}, {"name", name}, {"path", path}}; }

Json island_json(const std::vector<Island>& islands) {
  Json out = Json::array();
  for (const auto& i : islands) out.push_back(i.serialize());
  return out;
}

}  // namespace pelk
