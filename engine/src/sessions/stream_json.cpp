/*
 * Turns each parsed stream-json output line of an agent process into hub effects: read_stream_json
 * dispatches on the line's "type" to handlers for the init line, live text deltas, assistant
 * messages, tool results and the turn's result. The handlers share the member's Session through
 * short holds of hub.sessions.with and reach the store through lock_db, taking the two in turn
 * rather than nested. Assistant lines leave the context token count in the Session; the result
 * line later pairs it with the context window, counts the rise in spend, posts the turn summary
 * and ends the turn. read_cut_line keeps only the spend step, for processes already cut.
 */
#include "sessions/stream_json.h"

#include <algorithm>
#include <cmath>

#include "base/json.h"
#include "base/text.h"
#include "db/queries.h"
#include "hub/hub.h"
#include "hub/member_state.h"
#include "hub/session_table.h"
#include "sessions/chat.h"
#include "sessions/tool_events.h"
#include "sessions/turn_end.h"

namespace pelk {

namespace {

// Denominator for the context fraction when no window is known yet (the Session's ctx_window is
// not above 0, or there is no Session); for example 50,000 tokens store 0.25.
constexpr double kDefaultWindow = 200000;

// JSON has no NaN or infinity, so such values are sent as null.
Json finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// The store's status is discarded: a failed write only skips this update.
void store_ctx(Hub& hub, const std::string& member_id, double fraction) {
  auto db = hub.lock_db();
  (void)set_member_ctx(*db, member_id, fraction);
}

// Only the init line is used: its session_id is saved for the member, and its apiKeySource decides
// the member's billing word.
void on_system(Hub& hub, const std::string& member_id, const Json& line) {
  if (json_string(line, "subtype") != "init") return;
  if (auto sid = json_string(line, "session_id")) {
    auto db = hub.lock_db();
    (void)set_session_id(*db, member_id, *sid);
  }
  if (auto source = json_string(line, "apiKeySource")) {
    // A source of "none" is stored as "plan"; every other source is "api", whose costs count_spend
    // adds to the spend.
    std::string word = *source == "none" ? "plan" : "api";
    bool changed = false;
    {
      auto db = hub.lock_db();
      auto key = "billing." + member_id;
      // The word is written only when it differs, and emit_crew fires only after a successful
      // write, so repeated init lines with the same source send nothing.
      if (db->get_setting(key) != word) changed = db->set_setting(key, word).ok();
    }
    if (changed) emit_crew(hub, member_id);
  }
}

// Feeds the live preview: message_start calls stream_text with no text, and only text_delta deltas
// carrying a text field pass text on; every other event or delta type is ignored.
void on_stream_event(Hub& hub, const std::string& member_id, const Json& line) {
  auto it = line.find("event");
  if (it == line.end() || !it->is_object()) return;
  const Json& e = *it;
  auto type = json_string(e, "type");
  if (type == "message_start") {
    stream_text(hub, member_id, std::nullopt);
  } else if (type == "content_block_delta") {
    auto d = e.find("delta");
    if (d == e.end() || json_string(*d, "type") != "text_delta") return;
    if (auto text = json_string(*d, "text")) stream_text(hub, member_id, *text);
  }
}

void on_assistant(Hub& hub, const std::string& member_id, const std::string& work, const Json& line) {
  stream_text(hub, member_id, std::nullopt);
  auto mit = line.find("message");
  if (mit == line.end() || !mit->is_object()) return;
  const Json& m = *mit;
  // A line Claude Code makes up itself (an API failure in words, usage all
  // zero) is neither the agent's speech nor context use; the result that
  // follows it carries the error.
  if (json_string(m, "model") == "<synthetic>") return;
  if (auto u = m.find("usage"); u != m.end() && u->is_object()) {
    // Context use is the prompt side of usage: fresh input plus cache reads plus cache writes,
    // output tokens left out; for example 1,000 + 40,000 + 9,000 = 50,000. Missing fields count as
    // 0.
    double tokens = json_number(*u, "input_tokens") + json_number(*u, "cache_read_input_tokens") +
                    json_number(*u, "cache_creation_input_tokens");
    // The count is kept in the Session so on_result can recompute the fraction once it learns the
    // window; the lambda hands back the window known so far.
    double window = hub.sessions.with(member_id, [tokens](Session* s) {
      if (!s) return 0.0;
      s->ctx_tokens = tokens;
      return s->ctx_window;
    });
    // Written as !(window > 0) so NaN also falls back to the default.
    if (!(window > 0)) window = kDefaultWindow;
    // Clamped to 1.0: 250,000 tokens over a 200,000 window store 1.0.
    store_ctx(hub, member_id, std::min(tokens / window, 1.0));
  }
  auto c = m.find("content");
  if (c == m.end() || !c->is_array()) return;
  for (const auto& block : *c) {
    if (!block.is_object()) continue;
    auto type = json_string(block, "type");
    if (type == "tool_use") {
      handle_tool_use(hub, member_id, work, block);
    } else if (type == "text") {
      // Blank text blocks are skipped; each non-blank one is posted and overwrites last_text, so
      // the turn's final words are the last text block seen.
      std::string text(trim(json_string(block, "text").value_or("")));
      if (text.empty()) continue;
      post_message(hub, member_id, Json{{"kind", "text"}, {"text", text}});
      hub.sessions.with(member_id, [&text](Session* s) {
        if (s) s->last_text = text;
      });
    }
  }
}

// Only tool_result blocks in the message content are passed on; other blocks are ignored.
void on_user(Hub& hub, const std::string& member_id, const Json& line) {
  auto mit = line.find("message");
  if (mit == line.end() || !mit->is_object()) return;
  auto c = mit->find("content");
  if (c == mit->end() || !c->is_array()) return;
  for (const auto& block : *c)
    if (block.is_object() && json_string(block, "type") == "tool_result") handle_tool_result(hub, member_id, block);
}

// Whether the member is on a plan; when not, adds `cost` (when above 0) to
// the spend and sends today's total. REQUIRES: no hub lock held.
bool count_spend(Hub& hub, const std::string& member_id, double cost) {
  // The billing word is read and the spend added in one hold of the db lock; with no billing
  // setting the member counts as not on a plan, and a failed add or spent_today sends no event.
  auto db = hub.lock_db();
  bool plan = db->get_setting("billing." + member_id) == "plan";
  if (cost > 0 && !plan && db->add_spend(member_id, cost).ok()) {
    auto today = db->spent_today();
    if (today) hub.emit(Event::spent, finite_or_null(*today));
  }
  return plan;
}

void on_result(Hub& hub, const std::string& member_id, const Json& line) {
  stream_text(hub, member_id, std::nullopt);
  // total_cost_usd is the process's running total, so the turn's cost is its rise over the
  // Session's last_cost: 0.30 then 0.42 gives 0.12; a total at or below the previous one gives 0,
  // and last_cost still takes the new total.
  double total = json_number(line, "total_cost_usd");
  double cost = 0;
  bool working = false;
  hub.sessions.with(member_id, [&](Session* s) {
    if (!s) return;
    double previous = s->last_cost;
    s->last_cost = total;
    // The status is read now, before anything below changes it, to decide at the end whether this
    // result ends a turn.
    working = s->status == MemberStatus::working;
    if (total - previous > 0) cost = total - previous;
  });
  bool plan = count_spend(hub, member_id, cost);

  bool failed = false;
  auto result_text = json_string(line, "result");
  // Only a JSON true marks the turn failed; the error text, or a stock sentence when there is no
  // result text, is cut to 400 characters.
  if (auto e = line.find("is_error"); e != line.end() && *e == true) {
    failed = true;
    auto& text = result_text;
    post_message(hub, member_id,
                 Json{{"kind", "error"}, {"text", shorten(text ? *text : "The turn ended with an error.", 400)}});
  }

  // The window is the largest contextWindow over all models in modelUsage, and stays 0 when none
  // gives one.
  double window = 0;
  if (auto mu = line.find("modelUsage"); mu != line.end() && mu->is_object())
    for (const auto& [model, usage] : mu->items())
      if (usage.is_object()) window = std::max(window, json_number(usage, "contextWindow"));

  uint32_t tools = 0, fails = 0;
  double tokens = 0;
  // The turn's tool and failure counts are read and zeroed in the same hold, so the next turn
  // starts from 0 and no count is lost between reading and clearing.
  hub.sessions.with(member_id, [&](Session* s) {
    if (!s) return;
    if (window > 0) s->ctx_window = window;
    tools = s->turn_tools;
    fails = s->turn_failures;
    tokens = s->ctx_tokens;
    s->turn_tools = 0;
    s->turn_failures = 0;
  });
  // Recomputed only with a window from this result; otherwise the fraction stored from the
  // assistant line stands.
  if (window > 0 && tokens > 0) store_ctx(hub, member_id, std::min(tokens / window, 1.0));

  // The summary needs duration_ms as a non-negative integer; a negative, fractional or missing
  // value skips it, which also keeps get<uint64_t> in range.
  if (auto d = line.find("duration_ms");
      d != line.end() && (d->is_number_unsigned() || (d->is_number_integer() && d->get<int64_t>() >= 0))) {
    post_message(hub, member_id,
                 Json{{"kind", "turn"},
                      {"ms", d->get<uint64_t>()},
                      {"tools", tools},
                      {"fail", fails},
                      {"cost", finite_or_null(cost)},
                      {"plan", plan}});
  }

  // A member that was not working only refreshes its crew entry; no turn is ended.
  if (!working) {
    emit_crew(hub, member_id);
    return;
  }
  // last_text is taken and emptied in one hold, so a later turn cannot reuse these words.
  std::string last =
      hub.sessions.with(member_id, [](Session* s) { return s ? std::exchange(s->last_text, "") : std::string(); });
  end_turn(hub, member_id, last_word(failed, result_text, last));
}

}  // namespace

// Returns 0 for a non-object, a missing key or any non-number value, so callers can add fields
// without checks.
double json_number(const Json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0;
  return it->get<double>();
}

// Lines without a string "type", or with a type not listed here, are ignored.
void read_stream_json(Hub& hub, const std::string& member_id, const std::string& work_dir, const Json& line) {
  auto type = json_string(line, "type");
  if (!type) return;
  if (*type == "system") {
    on_system(hub, member_id, line);
  } else if (*type == "stream_event") {
    on_stream_event(hub, member_id, line);
  } else if (*type == "assistant") {
    on_assistant(hub, member_id, work_dir, line);
  } else if (*type == "user") {
    on_user(hub, member_id, line);
  } else if (*type == "result") {
    on_result(hub, member_id, line);
  }
}

// Same rise-only rule as on_result, measured against the caller's last_total: totals 0.10 then
// 0.25 count 0.15, and a lower total counts 0 but still replaces last_total.
void read_cut_line(Hub& hub, const std::string& member_id, const Json& line, double& last_total) {
  if (json_string(line, "type") != "result") return;
  double total = json_number(line, "total_cost_usd");
  double cost = total - last_total > 0 ? total - last_total : 0;
  last_total = total;
  count_spend(hub, member_id, cost);
}

}  // namespace pelk
