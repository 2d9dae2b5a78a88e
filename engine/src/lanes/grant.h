// Grants: answers of the commander made permanent for one squad member.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"
#include "base/result.h"
#include "db/records.h"

namespace pelk {

/// Write: may write inside its working folder. Command(text): the text's
/// prefix says what it covers ("web:", "read:", "exact:", "rigging:",
/// "tool:", else any shell command beginning with the text).
struct Grant {
  enum class Kind { Write, Command };
  Kind kind = Kind::Write;
  std::string text;  // empty for Write

  static Grant write();
  static Grant command(std::string text);

  /// The stored form: "\"Write\"" or {"Command":text} as compact JSON.
  /// Fails only when the text is not valid UTF-8 (it could not read back).
  Result<std::string> serialize() const;

  /// Reads a stored form (white space between tokens allowed); none when the
  /// text is not exactly one of the two forms.
  static std::optional<Grant> parse(std::string_view stored);

  /// As parse, with a sentence when the text is not a stored grant.
  static Result<Grant> deserialize(std::string_view stored);

  /// Both Write, or both Command with byte-equal texts.
  bool operator==(const Grant& other) const;
};

/// Each stored text through Grant::parse, in order; unreadable ones dropped.
std::vector<Grant> parse_grants(const std::vector<std::string>& stored);

/// True when some grant of the list equals `grant`.
bool grants_contain(const std::vector<Grant>& grants, const Grant& grant);

/// One line for the commander saying what the grant permits.
std::string describe_grant(const Grant& grant);

/// The grants list for the web interface: one object per row, in row order,
/// {"crew_id","mission","name","raw","what"}. Never fails.
Json grant_entries(const std::vector<GrantRow>& rows);

}  // namespace pelk
