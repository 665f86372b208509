// The event log: one kg_event row per tool call, grounding pass and turn end. Writing an
// event never disturbs the work it records: `log_event` is a single insert whose failure is
// only logged as a warning.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kg/lib.hpp"

namespace zindo::kg {

enum class EventKind { Read, Write, Ground, Turn };
// "read", "write", "ground" or "turn", as stored in kg_event.kind.
std::string_view to_string(EventKind kind);

// One event row; field names are the kg_event columns they fill.
struct EventReq {
  std::string operation;
  EventKind kind;
  std::optional<std::string> workspace_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> person_id;
  std::optional<std::string> org_id;
  std::optional<std::string> team_id;
  std::optional<int32_t> node_count;
  std::optional<int32_t> grounding_hits;
  std::vector<std::string> fact_ids;  // stored only for grounding events
  std::optional<int32_t> latency_ms;
  bool ok = true;
  std::optional<std::string> error;

  // ok, an empty fact list and every optional field unset.
  EventReq(std::string operation, EventKind kind) : operation(std::move(operation)), kind(kind) {}
};

// Inserts the row; on any failure logs "kg_event log dropped: <error>" and returns.
void log_event(const KnowledgeGraph& kg, EventReq event);

}  // namespace zindo::kg
