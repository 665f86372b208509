/*
 * Converts agent statuses to and from their stored texts and writes records as JSON objects. The
 * order of the assignments in each to_json is the order of the keys in the output, so moving a
 * line changes the text the front end receives.
 */
#include "core/types.hpp"

#include <array>

namespace zindo::core::types {
namespace {

// Indexed by the enum's numeric value, so the order must match AgentStatus: Blocked is 3 and gives
// "blocked".
constexpr std::array<std::string_view, 6> kStatusTexts = {"idle",    "working", "awaiting_input",
                                                          "blocked", "done",    "failed"};

// Keeps the key present with null when there is no value.
template <class T>
OrderedJson or_null(const std::optional<T>& v) {
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

}  // namespace

// The index is not checked, so status must be one of the declared enumerators.
std::string_view agent_status_text(AgentStatus status) {
  return kStatusTexts[static_cast<size_t>(status)];
}

AgentStatus agent_status_from_str(std::string_view text) {
  for (size_t i = 0; i < kStatusTexts.size(); ++i)
    if (kStatusTexts[i] == text) return static_cast<AgentStatus>(i);
  return AgentStatus::Idle;
}

void to_json(OrderedJson& j, const IdentityInfo& v) {
  j = OrderedJson::object();
  j["id"] = v.id;
  j["handle"] = v.handle;
}

void to_json(OrderedJson& j, const FriendRecord& v) {
  j = OrderedJson::object();
  j["id"] = v.id;
  j["handle"] = v.handle;
  j["friend_status"] = v.friend_status;
  j["presence"] = v.presence;
  j["agent_count"] = v.agent_count;
  j["last_seen"] = or_null(v.last_seen);
  j["added_at"] = v.added_at;
}

void to_json(OrderedJson& j, const QueueItemRow& v) {
  j = OrderedJson::object();
  j["id"] = v.id;
  j["text"] = v.text;
  // Written as a string, not parsed into a nested array.
  j["image_paths"] = v.image_paths;
  j["status"] = v.status;
  j["workspace_id"] = or_null(v.workspace_id);
  j["agent_id"] = or_null(v.agent_id);
  j["target_label"] = or_null(v.target_label);
  j["created_at"] = v.created_at;
  j["launched_at"] = or_null(v.launched_at);
}

}  // namespace zindo::core::types
