// Small store reads of the command module.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "db/db.h"
#include "lanes/grant.h"

namespace pelk {

/// Every grant with its member's name and mission name (null mission first),
/// by mission name, then member name. REQUIRES: db lock held.
Result<std::vector<GrantRow>> query_grants(Db& db);

/// Number of members of the mission. REQUIRES: db lock held.
Result<int64_t> island_member_count(Db& db, const std::string& island_id);

/// Number of todos in 'doing' that the member holds. REQUIRES: db lock held.
Result<int64_t> doing_count(Db& db, const std::string& member_id);

/// The todo's column; a missing todo is an error. REQUIRES: db lock held.
Result<std::string> todo_col(Db& db, int64_t todo_id);

}  // namespace pelk
