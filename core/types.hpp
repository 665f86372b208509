// Records shared by the workspace store, the status detectors, the pane events and the
// provenance recorder: the agent status and the stored rows. IdentityInfo, FriendRecord and
// QueueItemRow travel to the front end as compact JSON with their keys in a fixed order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace zindo::core::types {

// The order is part of the contract: the number of a status is its position here.
enum class AgentStatus { Idle, Working, AwaitingInput, Blocked, Done, Failed };

// "idle", "working", "awaiting_input", "blocked", "done", "failed".
std::string_view agent_status_text(AgentStatus status);
// The status a text names exactly (case-sensitive); anything else is idle.
AgentStatus agent_status_from_str(std::string_view text);

struct Workspace {
  std::string id;
  std::string name;
  std::string repo_path;
  std::string branch;
  int64_t created_at = 0;
  bool operator==(const Workspace&) const = default;
};

struct Agent {
  std::string id;
  std::string workspace_id;
  std::optional<std::string> parent_agent_id;
  std::string kind;
  AgentStatus status = AgentStatus::Idle;
  int64_t last_status_at = 0;
  bool operator==(const Agent&) const = default;
};

struct IdentityInfo {
  std::string id;
  std::string handle;
  bool operator==(const IdentityInfo&) const = default;
};

struct FriendRecord {
  std::string id;
  std::string handle;
  std::string friend_status;
  std::string presence;
  int64_t agent_count = 0;
  std::optional<int64_t> last_seen;
  int64_t added_at = 0;
  bool operator==(const FriendRecord&) const = default;
};

struct QueueItemRow {
  std::string id;
  std::string text;
  std::string image_paths;  // the stored JSON array text, carried as one string
  std::string status;
  std::optional<std::string> workspace_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> target_label;
  int64_t created_at = 0;
  std::optional<int64_t> launched_at;
  bool operator==(const QueueItemRow&) const = default;
};

// JSON forms with every key present and absent values as null; `dump()` gives the compact
// text the front end receives.
void to_json(OrderedJson& j, const IdentityInfo& v);
void to_json(OrderedJson& j, const FriendRecord& v);
void to_json(OrderedJson& j, const QueueItemRow& v);

}  // namespace zindo::core::types
